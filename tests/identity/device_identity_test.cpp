#include "frp-client/src/identity.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <regex>

#include "fixture.hpp"
#include "kit/base64.hpp"
#include "kit/files.hpp"

using namespace idtest;
using frp_client::DeviceIdentity;

namespace {

const std::regex kNewRecord(R"(\{"schema":1,"deviceId":"[1-9][0-9]{5}","seed":"[A-Za-z0-9+/]{43}=","registered":false\})");
constexpr const char* kVectorPublicKey = "MCowBQYDK2VwAyEAA6EHv/POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg=";

std::string record(const std::string& id, const std::string& seed_b64, bool registered) {
  return R"({"schema":1,"deviceId":")" + id + R"(","seed":")" + seed_b64 + R"(","registered":)" +
         (registered ? "true" : "false") + "}";
}

std::string b64(const std::string& bytes) { return kit::base64::encode(bytes); }

// The PKCS#8 form of an Ed25519 seed (RFC 8410): a fixed 16-byte header, then the seed.
std::string pem_of(const std::string& seed) {
  const std::string header("\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16);
  return "-----BEGIN PRIVATE KEY-----\n" + b64(header + seed) + "\n-----END PRIVATE KEY-----\n";
}

bool tmp_files_in(const fs::path& dir) {
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("identity.tmp-")) return true;
  return false;
}

}  // namespace

TEST(DeviceIdentity, NewIdentityIsSavedOnceAndSignsForOpenssl) {
  TempDir t;
  auto dir = t / "state" / "frp";
  std::string id, pub, file;
  {
    auto made = DeviceIdentity::load_or_create(dir, std::nullopt);
    ASSERT_TRUE(made) << made.error();
    id = made->id();
    pub = made->public_key();
    file = read_file(dir / "identity.json");
    EXPECT_TRUE(std::regex_match(file, kNewRecord)) << file;
    EXPECT_NE(file.find("\"" + id + "\""), std::string::npos);
    EXPECT_EQ(mode_of(dir / "identity.json"), 0600u);
    EXPECT_EQ(mode_of(dir / "identity.lock"), 0600u);
    EXPECT_FALSE(made->registered());
    EXPECT_EQ(pub.size(), 60u);
    EXPECT_FALSE(tmp_files_in(dir));

    std::string message = "label\nnonce\n" + std::string(64, 'a');
    auto sig = made->sign(message);
    ASSERT_TRUE(sig) << sig.error();
    ASSERT_EQ(sig->size(), 88u);
    write_file(t / "msg", message);
    auto raw = kit::base64::decode(*sig);
    ASSERT_TRUE(raw);
    write_file(t / "sig", std::string(raw->begin(), raw->end()));
    write_file(t / "pub.pem", "-----BEGIN PUBLIC KEY-----\n" + pub + "\n-----END PUBLIC KEY-----\n");
    sh("cd '" + t.path().string() + "' && openssl pkeyutl -verify -pubin -inkey pub.pem -rawin -in msg -sigfile sig");
  }
  auto again = DeviceIdentity::load_or_create(dir, std::nullopt);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->id(), id);
  EXPECT_EQ(again->public_key(), pub);
  EXPECT_EQ(read_file(dir / "identity.json"), file);
}

TEST(DeviceIdentity, StoredRecordLoadsAsItStands) {
  TempDir t;
  auto text = record("12345678", b64(seed_00_1f()), true);
  write_file(t / "identity.json", text);
  auto id = DeviceIdentity::load_or_create(t.path(), std::nullopt);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->id(), "12345678");
  EXPECT_EQ(id->public_key(), kVectorPublicKey);
  EXPECT_TRUE(id->registered());
  EXPECT_EQ(read_file(t / "identity.json"), text);
}

TEST(DeviceIdentity, LockHeldByAnotherProcessOrInstance) {
  TempDir t;
  {
    auto first = DeviceIdentity::load_or_create(t.path(), std::nullopt);
    ASSERT_TRUE(first) << first.error();
    // flock belongs to the open file: a second open in this very process conflicts.
    auto second = DeviceIdentity::load_or_create(t.path(), std::nullopt);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "设备身份已被其他 FRP 实例使用");
  }
  ASSERT_TRUE(DeviceIdentity::load_or_create(t.path(), std::nullopt));

  // flock(1) holds the lock until we tell it to let go; it says when it has it.
  int to_holder[2], from_holder[2];
  ASSERT_EQ(::pipe(to_holder), 0);
  ASSERT_EQ(::pipe(from_holder), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(to_holder[0], 0);
    ::dup2(from_holder[1], 1);
    ::close(to_holder[1]);
    ::close(from_holder[0]);
    auto lock = (t / "identity.lock").string();
    ::execl("/usr/bin/flock", "flock", "-n", lock.c_str(), "sh", "-c", "echo held; read x", nullptr);
    ::_exit(127);
  }
  ::close(to_holder[0]);
  ::close(from_holder[1]);
  char buf[5] = {};
  ASSERT_EQ(::read(from_holder[0], buf, 5), 5);
  ASSERT_EQ(std::string(buf, 5), "held\n");
  auto blocked = DeviceIdentity::load_or_create(t.path(), std::nullopt);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "设备身份已被其他 FRP 实例使用");
  ::close(to_holder[1]);  // its read ends, flock lets go
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(from_holder[0]);
  EXPECT_TRUE(DeviceIdentity::load_or_create(t.path(), std::nullopt));
}

TEST(DeviceIdentity, DamagedOrUnsafeRecordsStopTheStartAndStay) {
  const std::string good_seed = b64(seed_00_1f());
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    const char* error;
  } cases[] = {
      {"group readable", record("123456", good_seed, false), 0644, "设备身份文件权限不安全，需要仅当前用户可读写"},
      {"other writable", record("123456", good_seed, false), 0602, "设备身份文件权限不安全，需要仅当前用户可读写"},
      {"too large", std::string(16385, ' '), 0600, "设备身份文件过大"},
      {"not json", "{\"schema\":1,", 0600, "设备身份损坏，不会自动更换身份"},
      {"not an object", "[1,2,3,4]", 0600, "设备身份损坏，不会自动更换身份"},
      {"not utf-8", record("12\xff" "456", good_seed, false), 0600, "设备身份损坏，不会自动更换身份"},
      {"extra key", record("123456", good_seed, false).substr(0, 80) + ",\"x\":1}", 0600,
       "设备身份损坏，不会自动更换身份"},
      {"missing key", R"({"schema":1,"deviceId":"123456","seed":")" + good_seed + "\"}", 0600,
       "设备身份损坏，不会自动更换身份"},
      {"key given twice", R"({"schema":1,"schema":1,"deviceId":"123456","seed":")" + good_seed + "\"}", 0600,
       "设备身份损坏，不会自动更换身份"},
      {"registered as text", R"({"schema":1,"deviceId":"123456","seed":")" + good_seed + R"(","registered":"true"})",
       0600, "设备身份损坏，不会自动更换身份"},
      {"number as number", R"({"schema":1,"deviceId":123456,"seed":")" + good_seed + R"(","registered":true})", 0600,
       "设备身份损坏，不会自动更换身份"},
      {"schema 2", R"({"schema":2,"deviceId":"123456","seed":")" + good_seed + R"(","registered":true})", 0600,
       "设备身份格式无效"},
      {"seven digits", record("1234567", good_seed, false), 0600, "设备身份格式无效"},
      {"seed not base64", record("123456", "not base64!", false), 0600, "设备私钥无效"},
      {"seed with a line break", record("123456", good_seed.substr(0, 20) + "\\n" + good_seed.substr(20), false),
       0600, "设备私钥无效"},
      {"seed of 31 bytes", record("123456", b64(std::string(31, 'a')), false), 0600, "设备私钥长度无效"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    write_file(t / "identity.json", c.content, c.mode);
    auto id = DeviceIdentity::load_or_create(t.path(), std::nullopt);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), c.error);
    EXPECT_EQ(read_file(t / "identity.json"), c.content);
    EXPECT_EQ(mode_of(t / "identity.json"), c.mode);
    // The failed start let go of the lock.
    write_file(t / "identity.json", record("123456", good_seed, false));
    EXPECT_TRUE(DeviceIdentity::load_or_create(t.path(), std::nullopt));
  }
}

TEST(DeviceIdentity, FilesThatAreNotWhatTheySeem) {
  const char* unsafe = "设备身份文件权限不安全，需要仅当前用户可读写";
  {
    TempDir t;  // a symbolic link to a good record is refused, not followed
    write_file(t / "real.json", record("123456", b64(seed_00_1f()), false));
    fs::create_symlink(t / "real.json", t / "identity.json");
    auto id = DeviceIdentity::load_or_create(t.path(), std::nullopt);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), unsafe);
  }
  {
    TempDir t;  // a FIFO is refused without waiting for a writer
    ASSERT_EQ(::mkfifo((t / "identity.json").c_str(), 0600), 0);
    auto id = DeviceIdentity::load_or_create(t.path(), std::nullopt);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), unsafe);
  }
  {
    TempDir t;
    fs::create_directory(t / "identity.json");
    EXPECT_EQ(DeviceIdentity::load_or_create(t.path(), std::nullopt).error(), unsafe);
  }
  {
    TempDir t;
    write_file(t / "file", "x");
    EXPECT_EQ(DeviceIdentity::load_or_create(t / "file" / "frp", std::nullopt).error(), "无法创建设备身份目录");
  }
  {
    TempDir t;  // the lock is never taken through a link
    write_file(t / "elsewhere", "");
    fs::create_symlink(t / "elsewhere", t / "identity.lock");
    EXPECT_EQ(DeviceIdentity::load_or_create(t.path(), std::nullopt).error(), "无法打开设备身份锁");
  }
  if (::geteuid() != 0) {
    TempDir t;  // private but unreadable by its owner
    write_file(t / "identity.json", record("123456", b64(seed_00_1f()), false), 0200);
    EXPECT_EQ(DeviceIdentity::load_or_create(t.path(), std::nullopt).error(), "无法读取设备身份");
  }
}

TEST(DeviceIdentity, LegacyImport) {
  const std::string seed = seed_00_1f();
  const std::string other_seed(32, '\x42');
  struct File {
    const char* name;
    std::string content;
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    const char* fifo;     // a file made a FIFO, or null
    const char* error;    // null: imported
    std::string number;   // of the import
  } cases[] = {
      {"nothing there", {}, nullptr, nullptr, ""},
      {"code without a key", {{"device.id", "123456\n"}}, nullptr, "发现旧设备码但未找到私钥；请恢复原设备身份", ""},
      {"numeric code without a key", {{"numeric-code", "123456"}}, nullptr,
       "发现旧设备码但未找到私钥；请恢复原设备身份", ""},
      {"key, seven-digit id, six-digit numeric code",
       {{"device.key", seed}, {"device.id", "1234567\n"}, {"numeric-code", " 654321 \n"}}, nullptr, nullptr, "654321"},
      {"eight digits", {{"device.key", seed}, {"device.id", "12345678"}}, nullptr, nullptr, "12345678"},
      {"pem alone", {{"device.pem", pem_of(seed)}, {"device.id", "123456"}}, nullptr, nullptr, "123456"},
      {"key wins over pem", {{"device.key", seed}, {"device.pem", pem_of(other_seed)}, {"device.id", "123456"}},
       nullptr, nullptr, "123456"},
      {"matching public key", {{"device.key", seed}, {"device.id", "123456"}, {"device.pub", std::string(kVectorPublicKey) + "\n"}},
       nullptr, nullptr, "123456"},
      {"key of 31 bytes", {{"device.key", seed.substr(1)}, {"device.id", "123456"}}, nullptr,
       "旧设备密钥损坏，不会生成替代密钥", ""},
      {"key of 33 bytes, damaged key beside a good pem",
       {{"device.key", seed + "x"}, {"device.pem", pem_of(seed)}, {"device.id", "123456"}}, nullptr,
       "旧设备密钥损坏，不会生成替代密钥", ""},
      {"key is a fifo", {{"device.id", "123456"}}, "device.key", "无法读取旧设备密钥", ""},
      {"pem too large", {{"device.pem", pem_of(seed) + std::string(16384, '\n')}, {"device.id", "123456"}}, nullptr,
       "旧设备密钥文件过大", ""},
      {"pem not a key", {{"device.pem", "hello\n"}, {"device.id", "123456"}}, nullptr,
       "旧设备 PEM 无效，不会生成替代密钥", ""},
      {"pem not utf-8", {{"device.pem", "\xff\xfe"}, {"device.id", "123456"}}, nullptr, "无法读取旧设备身份", ""},
      {"pem is a fifo", {{"device.id", "123456"}}, "device.pem", "无法读取旧设备身份", ""},
      {"no usable code", {{"device.key", seed}, {"device.id", "abc"}, {"numeric-code", "1234567"}}, nullptr,
       "旧身份没有可用的 6/8 位设备码，不能静默换号", ""},
      {"key but no code", {{"device.key", seed}}, nullptr, "旧身份没有可用的 6/8 位设备码，不能静默换号", ""},
      {"code is a fifo", {{"device.key", seed}}, "device.id", "无法读取旧设备码", ""},
      {"public key of another key",
       {{"device.key", other_seed}, {"device.id", "123456"}, {"device.pub", kVectorPublicKey}}, nullptr,
       "旧设备公私钥不匹配", ""},
      {"public key is a fifo", {{"device.key", seed}, {"device.id", "123456"}}, "device.pub", "无法读取旧设备公钥", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    auto legacy = t / "legacy";
    fs::create_directory(legacy);
    for (auto& f : c.files) write_file(legacy / f.name, f.content);
    if (c.fifo) {
      ASSERT_EQ(::mkfifo((legacy / c.fifo).c_str(), 0600), 0);
    }
    auto id = DeviceIdentity::load_or_create(t / "frp", legacy);
    if (c.error) {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error(), c.error);
      EXPECT_FALSE(fs::exists(t / "frp" / "identity.json"));
      continue;
    }
    ASSERT_TRUE(id) << id.error();
    if (c.number.empty()) {  // nothing to import: a new, unregistered identity
      EXPECT_FALSE(id->registered());
      EXPECT_TRUE(std::regex_match(read_file(t / "frp" / "identity.json"), kNewRecord));
      continue;
    }
    EXPECT_EQ(id->id(), c.number);
    EXPECT_TRUE(id->registered());
    EXPECT_EQ(id->public_key(), kVectorPublicKey);
    EXPECT_EQ(read_file(t / "frp" / "identity.json"), record(c.number, b64(seed), true));
    EXPECT_EQ(mode_of(t / "frp" / "identity.json"), 0600u);
    // A registered identity keeps its number when the service says it is taken.
    EXPECT_EQ(id->rotate_unregistered_id().error(), "已注册设备不能自动换号");
    EXPECT_EQ(id->id(), c.number);
  }
  // A legacy directory that does not exist holds nothing to import.
  TempDir t;
  auto id = DeviceIdentity::load_or_create(t / "frp", t / "no-such-dir");
  ASSERT_TRUE(id) << id.error();
  EXPECT_FALSE(id->registered());
}

TEST(DeviceIdentity, SymlinkToDevZeroIsNotReadAsALegacyKey) {
  TempDir t;
  fs::create_directory(t / "legacy");
  fs::create_symlink("/dev/zero", t / "legacy" / "device.key");
  write_file(t / "legacy" / "device.id", "123456");
  EXPECT_EQ(DeviceIdentity::load_or_create(t / "frp", t / "legacy").error(), "无法读取旧设备密钥");
}

TEST(DeviceIdentity, RotationAndConfirmation) {
  TempDir t;
  auto id = DeviceIdentity::load_or_create(t.path(), std::nullopt);
  ASSERT_TRUE(id) << id.error();
  auto pub = id->public_key();
  auto old_id = id->id();
  ASSERT_TRUE(id->rotate_unregistered_id());
  EXPECT_NE(id->id(), old_id);  // 1 in 900000 to fail
  EXPECT_EQ(id->public_key(), pub);
  EXPECT_TRUE(std::regex_match(read_file(t / "identity.json"), kNewRecord));
  EXPECT_NE(read_file(t / "identity.json").find("\"" + id->id() + "\""), std::string::npos);

  // A save that cannot be committed (a directory holds the name) puts the old state back.
  auto current = read_file(t / "identity.json");
  fs::remove(t / "identity.json");
  fs::create_directories(t / "identity.json" / "inside");
  auto before = id->id();
  EXPECT_EQ(id->rotate_unregistered_id().error(), "无法提交设备身份文件");
  EXPECT_EQ(id->id(), before);
  EXPECT_EQ(id->confirm().error(), "无法提交设备身份文件");
  EXPECT_FALSE(id->registered());
  EXPECT_FALSE(tmp_files_in(t.path()));
  fs::remove_all(t / "identity.json");

  ASSERT_TRUE(id->confirm());
  EXPECT_TRUE(id->registered());
  auto saved = read_file(t / "identity.json");
  EXPECT_TRUE(saved.ends_with(R"(,"registered":true})")) << saved;
  EXPECT_EQ(mode_of(t / "identity.json"), 0600u);
  EXPECT_EQ(id->rotate_unregistered_id().error(), "已注册设备不能自动换号");
  EXPECT_EQ(read_file(t / "identity.json"), saved);
}

TEST(DeviceIdentity, SaveKilledBeforeRenameLeavesTheOldFileByteIdentical) {
  TempDir t;
  std::string before;
  {
    auto id = DeviceIdentity::load_or_create(t.path(), std::nullopt);
    ASSERT_TRUE(id) << id.error();
    before = read_file(t / "identity.json");
  }
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto id = DeviceIdentity::load_or_create(t.path(), std::nullopt);
    if (!id) ::_exit(1);
    kit::files::set_before_commit([] { ::raise(SIGKILL); });
    (void)id->confirm();
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(read_file(t / "identity.json"), before);
  // The killed save's temporary file was complete and private.
  int temporaries = 0;
  for (auto& e : fs::directory_iterator(t.path())) {
    auto name = e.path().filename().string();
    if (!name.starts_with("identity.tmp-")) continue;
    ++temporaries;
    EXPECT_TRUE(std::regex_match(name, std::regex("identity\\.tmp-[0-9a-f]{16}"))) << name;
    EXPECT_EQ(mode_of(e.path()), 0600u);
    EXPECT_TRUE(read_file(e.path()).ends_with(R"(,"registered":true})"));
  }
  EXPECT_EQ(temporaries, 1);
  // The lock died with the process; the old record is still the identity.
  auto id = DeviceIdentity::load_or_create(t.path(), std::nullopt);
  ASSERT_TRUE(id) << id.error();
  EXPECT_FALSE(id->registered());
}
