#include "keystore.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <regex>

#include "fixture.hpp"
#include "kit/files.hpp"

using namespace idtest;
using larkspire_tunnel::FileKeyStore;

namespace {

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new LogCapture);
constexpr const char* kTarget = "larkspire_tunnel::keystore";

bool six_digit_code(const std::string& s) {
  return std::regex_match(s, std::regex("[1-9][0-9]{5}")) && std::stoi(s) >= 100000 && std::stoi(s) <= 999999;
}

std::string pem_path_pub_der_b64(const fs::path& pem) {
  return sh("openssl pkey -in '" + pem.string() + "' -pubout -outform DER | base64 -w0");
}

}  // namespace

TEST(KeyStore, NewStoreIsMadeOnceAndThenReadAsItStands) {
  TempDir t;
  auto dir = t / "home" / ".datachannel";  // parents missing too
  FileKeyStore store(dir);
  auto first = store.load_or_create();
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(six_digit_code(first->device_id)) << first->device_id;
  EXPECT_EQ(read_file(dir / "device.id"), first->device_id + "\n");
  EXPECT_EQ(read_file(dir / "device.key").size(), 32u);
  EXPECT_EQ(mode_of(dir / "device.key"), 0600u);
  EXPECT_EQ(read_file(dir / "device.key"), std::string(first->signing_key.seed().view()));
  EXPECT_FALSE(fs::exists(dir / "device.key.tmp"));
  EXPECT_FALSE(fs::exists(dir / "device.pem"));
  EXPECT_TRUE(messages(kTarget).empty());

  auto key_inode = inode_of(dir / "device.key");
  auto second = store.load_or_create();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->device_id, first->device_id);
  EXPECT_EQ(second->signing_key.public_key(), first->signing_key.public_key());
  EXPECT_EQ(inode_of(dir / "device.key"), key_inode);  // not rewritten
  EXPECT_EQ(read_file(dir / "device.id"), first->device_id + "\n");
  EXPECT_TRUE(messages(kTarget).empty());
}

TEST(KeyStore, KnownSeedGivesTheRfc8410PublicKeyText) {
  TempDir t;
  write_file(t / "device.key", seed_00_1f());
  write_file(t / "device.id", "123456\n");
  auto keys = FileKeyStore(t.path()).load_or_create();
  ASSERT_TRUE(keys) << keys.error();
  auto text = larkspire_tunnel::pubkey_b64(keys->signing_key.public_key());
  EXPECT_EQ(text, "MCowBQYDK2VwAyEAA6EHv/POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg=");
  EXPECT_EQ(text.size(), 60u);
}

TEST(KeyStore, DamagedKeyIsRecoveredFromOpensslPemAndSignsVerifiably) {
  TempDir t;
  sh("openssl genpkey -algorithm ed25519 -out '" + (t / "device.pem").string() + "'");
  auto pem_before = read_file(t / "device.pem");
  write_file(t / "device.key", std::string(31, 'x'));
  auto keys = FileKeyStore(t.path()).load_or_create();
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(messages(kTarget), (std::vector<std::string>{"device.key 损坏(31 字节),尝试从 device.pem 恢复",
                                                         "已从 device.pem 导入设备密钥"}));
  EXPECT_EQ(read_file(t / "device.pem"), pem_before);
  EXPECT_EQ(read_file(t / "device.key"), std::string(keys->signing_key.seed().view()));
  EXPECT_EQ(mode_of(t / "device.key"), 0600u);
  EXPECT_EQ(larkspire_tunnel::pubkey_b64(keys->signing_key.public_key()), pem_path_pub_der_b64(t / "device.pem"));

  // A signature by the stored key verifies with openssl against the PEM's public key.
  std::string message = "challenge-Ä\n";
  auto sig = keys->signing_key.sign(message);
  ASSERT_TRUE(sig);
  write_file(t / "msg", message);
  write_file(t / "sig", std::string(reinterpret_cast<const char*>(sig->data()), sig->size()));
  sh("cd '" + t.path().string() +
     "' && openssl pkey -in device.pem -pubout -out pub.pem && "
     "openssl pkeyutl -verify -pubin -inkey pub.pem -rawin -in msg -sigfile sig");
  write_file(t / "msg", message + "x");
  EXPECT_NE(lk::test::runProgram("/bin/sh", {"-c", "cd '" + t.path().string() +
                                                       "' && openssl pkeyutl -verify -pubin -inkey pub.pem "
                                                       "-rawin -in msg -sigfile sig"})
                .status,
            0);
}

TEST(KeyStore, UnusablePemGivesANewKeyWithTheParserWarning) {
  struct Case {
    const char* name;
    std::string pem_command;  // shell line writing device.pem in the directory, or a text
    std::string pem_text;
  } cases[] = {
      {"garbage", "", "-----BEGIN PRIVATE KEY-----\nnot base64\n-----END PRIVATE KEY-----\n"},
      // Must fail at once rather than ask for a password on a terminal.
      {"encrypted", "openssl genpkey -algorithm ed25519 -aes-256-cbc -pass pass:pw -out device.pem", ""},
      {"rsa", "openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:1024 -out device.pem", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    logged().clear();
    if (!c.pem_command.empty()) sh("cd '" + t.path().string() + "' && " + c.pem_command);
    else write_file(t / "device.pem", c.pem_text);
    auto keys = FileKeyStore(t.path()).load_or_create();
    ASSERT_TRUE(keys) << keys.error();
    auto m = messages(kTarget);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_TRUE(m[0].starts_with("device.pem 解析失败(") && m[0].ends_with("),生成新密钥") &&
                m[0].size() > std::string("device.pem 解析失败(),生成新密钥").size())
        << m[0];
    EXPECT_EQ(read_file(t / "device.key"), std::string(keys->signing_key.seed().view()));
  }
}

TEST(KeyStore, KeyThatCannotBeReadIsReplacedSilently) {
  TempDir t;
  // A FIFO must neither hang the start nor count as a damaged key with a byte count.
  ASSERT_EQ(::mkfifo((t / "device.key").c_str(), 0600), 0);
  auto keys = FileKeyStore(t.path()).load_or_create();
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_TRUE(messages(kTarget).empty());
  EXPECT_EQ(read_file(t / "device.key").size(), 32u);
}

TEST(KeyStore, StaleTemporaryFileDoesNotLendItsModeToTheKey) {
  TempDir t;
  write_file(t / "device.key.tmp", "old", 0644);
  ASSERT_TRUE(FileKeyStore(t.path()).load_or_create());
  EXPECT_EQ(mode_of(t / "device.key"), 0600u);
  EXPECT_EQ(read_file(t / "device.key").size(), 32u);
}

TEST(KeyStore, DeviceIdForms) {
  struct Case {
    const char* name;
    std::string content;
    std::string code;      // expected code; empty: a new six-digit code
    std::string message;   // expected log line; empty: none
  } cases[] = {
      {"padded six digits", "  123456\n", "123456", ""},
      {"eight digits", "12345678", "12345678", ""},
      {"unicode blanks", "\u00a0123456\u3000", "123456", ""},
      {"seven digits", "1234567", "", "旧版设备标识(1234567…)已弃用,自动换发 6 位数字设备码"},
      {"letters", "abcdef\n", "", "旧版设备标识(abcdef…)已弃用,自动换发 6 位数字设备码"},
      {"ten digits", "1234567890", "", "旧版设备标识(12345678…)已弃用,自动换发 6 位数字设备码"},
      {"characters, not bytes", "设备标识是一二三四五六", "", "旧版设备标识(设备标识是一二三…)已弃用,自动换发 6 位数字设备码"},
      {"empty", "", "", ""},
      {"blanks only", " \t\n ", "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    write_file(t / "device.key", seed_00_1f());
    write_file(t / "device.id", c.content, 0644);
    logged().clear();
    auto keys = FileKeyStore(t.path()).load_or_create();
    ASSERT_TRUE(keys) << keys.error();
    auto m = messages(kTarget);
    if (c.message.empty()) EXPECT_TRUE(m.empty()) << (m.empty() ? "" : m[0]);
    else EXPECT_EQ(m, std::vector<std::string>{c.message});
    if (!c.code.empty()) {
      EXPECT_EQ(keys->device_id, c.code);
      EXPECT_EQ(read_file(t / "device.id"), c.content);  // left as it is
    } else {
      EXPECT_TRUE(six_digit_code(keys->device_id)) << keys->device_id;
      EXPECT_EQ(read_file(t / "device.id"), keys->device_id + "\n");
    }
  }
}

TEST(KeyStore, DeviceIdThatIsNotUtf8FailsAfterTheKeyIsSettled) {
  TempDir t;
  write_file(t / "device.id", "12\xff\xfe" "34");
  auto keys = FileKeyStore(t.path()).load_or_create();
  ASSERT_FALSE(keys);
  EXPECT_NE(keys.error().find("device.id"), std::string::npos) << keys.error();
  EXPECT_EQ(read_file(t / "device.key").size(), 32u);
  EXPECT_EQ(read_file(t / "device.id"), "12\xff\xfe" "34");
}

TEST(KeyStore, DirectoryThatCannotBeMadeIsTheError) {
  TempDir t;
  write_file(t / "file", "x");
  auto keys = FileKeyStore(t / "file" / ".datachannel").load_or_create();
  ASSERT_FALSE(keys);
  EXPECT_NE(keys.error().find("file"), std::string::npos) << keys.error();
}

TEST(KeyStore, RotateWritesAndLogsANewCode) {
  TempDir t;
  FileKeyStore store(t.path());
  ASSERT_TRUE(store.load_or_create());
  logged().clear();
  auto code = store.rotate_id();
  ASSERT_TRUE(code) << code.error();
  EXPECT_TRUE(six_digit_code(*code));
  EXPECT_EQ(read_file(t / "device.id"), *code + "\n");
  EXPECT_EQ(messages(kTarget), std::vector<std::string>{"设备码已被占用,已换发 " + *code});
  EXPECT_EQ(store.load_or_create()->device_id, *code);

  FileKeyStore gone(t / "removed");
  logged().clear();
  auto failed = gone.rotate_id();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("device.id"), std::string::npos) << failed.error();
  EXPECT_TRUE(messages(kTarget).empty());
  EXPECT_FALSE(fs::exists(t / "removed"));
}

TEST(KeyStore, DefaultDirectoryFollowsHome) {
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(FileKeyStore::default_dir(), fs::path("/home/someone/.datachannel"));
  ::setenv("HOME", "/home/\xff", 1);
  EXPECT_EQ(FileKeyStore::default_dir(), fs::path("./.datachannel"));
  ::unsetenv("HOME");
  EXPECT_EQ(FileKeyStore::default_dir(), fs::path("./.datachannel"));
}

TEST(KeyStore, CodesSpanTheWholeRange) {
  // 4000 draws: each half of the range is hit, and nothing falls outside it.
  int low = 0, high = 0;
  for (int i = 0; i < 4000; ++i) {
    auto c = larkspire_tunnel::generate_device_code();
    ASSERT_TRUE(c);
    ASSERT_TRUE(six_digit_code(*c)) << *c;
    (std::stoi(*c) < 550000 ? low : high)++;
  }
  EXPECT_GT(low, 1600);
  EXPECT_GT(high, 1600);
}

TEST(KeyStore, KeySaveKilledBeforeRenameLeavesTheOldFile) {
  TempDir t;
  write_file(t / "device.key", std::string(31, 'k'));
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    kit::files::set_before_commit([] { ::raise(SIGKILL); });
    (void)FileKeyStore(t.path()).load_or_create();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(read_file(t / "device.key"), std::string(31, 'k'));
  // The new key was whole on disk before the rename would have made it current.
  EXPECT_EQ(read_file(t / "device.key.tmp").size(), 32u);
  EXPECT_EQ(mode_of(t / "device.key.tmp"), 0600u);
  // The next start finishes the job.
  auto keys = FileKeyStore(t.path()).load_or_create();
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(read_file(t / "device.key").size(), 32u);
}
