// The transport against a loopback HTTPS feed server (feed_server.py) with a test CA:
// the real https://<host>/ addresses reach it through the transport's connection seam.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "updater/transport.hpp"
#include "feed_server.hpp"

extern char** environ;

namespace quorvel::updater {
namespace {

namespace fs = std::filesystem;
using Case = MacUpdateFailure::Case;

using test_support::FeedServer;
using test_support::kPatience;

// Counts every completion of every request, so a second call shows.
class Completions {
 public:
  template <class T>
  std::function<void(UpdateResult<T>)> expect(const std::string& name) {
    {
      std::lock_guard<std::mutex> g(m_);
      calls_[name] = 0;
    }
    return [this, name](UpdateResult<T> r) {
      std::lock_guard<std::mutex> g(m_);
      ++calls_[name];
      if (r) {
        if constexpr (std::is_same_v<T, std::string>)
          values_[name] = r.value();
        else
          values_[name] = r.value().string();
      } else {
        errors_.insert_or_assign(name, r.error());
      }
      cv_.notify_all();
    };
  }
  void waitAll() {
    std::unique_lock<std::mutex> g(m_);
    const bool done = cv_.wait_for(g, kPatience, [&] {
      for (auto& [n, c] : calls_)
        if (c == 0) return false;
      return true;
    });
    ASSERT_TRUE(done) << "a completion never came";
  }
  int calls(const std::string& n) {
    std::lock_guard<std::mutex> g(m_);
    return calls_[n];
  }
  std::map<std::string, int> allCalls() {
    std::lock_guard<std::mutex> g(m_);
    return calls_;
  }
  // The value, or the error described.
  std::string result(const std::string& n) {
    std::lock_guard<std::mutex> g(m_);
    if (auto it = errors_.find(n); it != errors_.end()) return "error: " + it->second.describe();
    return values_[n];
  }
  std::optional<UpdateError> error(const std::string& n) {
    std::lock_guard<std::mutex> g(m_);
    if (auto it = errors_.find(n); it != errors_.end()) return it->second;
    return std::nullopt;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, int> calls_;
  std::map<std::string, std::string> values_;
  std::map<std::string, UpdateError> errors_;
};

std::string failed(UpdateError e) { return "error: " + e.describe(); }

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/updater-transport-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    root_ = tmpl;
    fs::create_directories(root_ / "server");
    fs::create_directories(root_ / "tmp");
    // The downloads land here, so "no file left" can be checked.
    setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    server_ = std::make_unique<FeedServer>(root_ / "server");
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(root_);
  }
  UpdateTransportSeam seam(bool trustTestCA = true) const {
    UpdateTransportSeam s;
    if (trustTestCA) s.caFile = server_->caFile().string();
    const std::string to = ":443:127.0.0.1:" + std::to_string(server_->port());
    s.connectTo = {"primary.updates.test" + to, "mirror.updates.test" + to};
    return s;
  }
  std::vector<fs::path> temporaryFiles() const {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(root_ / "tmp")) out.push_back(e.path());
    return out;
  }

  fs::path root_;
  std::unique_ptr<FeedServer> server_;
};

const std::string kHost = "https://primary.updates.test";

TEST_F(TransportTest, ManifestAnswers) {
  MacUpdateTransport transport(seam());
  Completions done;
  for (const char* p : {"/m/exact", "/m/missing", "/m/redirect", "/m/announce-large", "/m/unannounced-large"})
    transport.dataRequest(kHost + p, done.expect<std::string>(p));
  done.waitAll();

  EXPECT_EQ(done.result("/m/exact"), std::string(262144, 'a'));
  EXPECT_EQ(done.result("/m/missing"), failed(MacUpdateFailure::http(404)));
  EXPECT_EQ(done.result("/m/redirect"), failed(MacUpdateFailure::http(302)));
  EXPECT_EQ(done.result("/m/announce-large"), failed(Case::tooLarge));
  EXPECT_EQ(done.result("/m/unannounced-large"), failed(Case::tooLarge));
  // Cut at the announcement: the server, which never sends the body, sees the close.
  EXPECT_TRUE(server_->sawCut("/m/announce-large"));

  transport.invalidateAndCancel();  // after this no callback can come
  EXPECT_TRUE(server_->requestsFor("/target").empty()) << "the redirect was followed";
  for (auto& [name, calls] : done.allCalls()) EXPECT_EQ(calls, 1) << name;
}

TEST_F(TransportTest, RequestHeadersWithoutCookiesOrProxies) {
  // Proxies of the environment are never used: these point at a port nobody serves.
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "http_proxy"})
    setenv(v, "http://127.0.0.1:1", 1);
  MacUpdateTransport transport(seam());
  Completions done;
  transport.dataRequest(kHost + "/m/cookie", done.expect<std::string>("cookie"));
  done.waitAll();
  transport.dataRequest(kHost + "/m/echo", done.expect<std::string>("echo"));
  done.waitAll();
  EXPECT_EQ(done.result("cookie"), "{}");
  EXPECT_EQ(done.result("echo"), "{}");

  for (const char* path : {"/m/cookie", "/m/echo"}) {
    const auto seen = server_->requestsFor(path);
    ASSERT_EQ(seen.size(), 1u) << path;
    const auto& h = seen[0]["headers"];
    EXPECT_EQ(h.value("user-agent", ""), "Quorvel-macOS-Updater/1") << path;
    EXPECT_EQ(h.value("cache-control", ""), "no-cache") << path;
    EXPECT_EQ(h.value("accept-encoding", ""), "identity") << path;
    EXPECT_FALSE(h.contains("cookie")) << path;
    EXPECT_EQ(h.value("host", ""), "primary.updates.test") << path;
  }
  transport.invalidateAndCancel();
  EXPECT_EQ(done.calls("cookie"), 1);
  EXPECT_EQ(done.calls("echo"), 1);
}

TEST_F(TransportTest, Downloads) {
  constexpr std::int64_t size = 300001;
  MacUpdateTransport transport(seam());
  Completions done;
  std::mutex pm;
  std::vector<std::int64_t> progress;
  transport.downloadRequest(
      kHost + "/d/" + std::to_string(size) + "/exact", size,
      [&](std::int64_t w) {
        std::lock_guard<std::mutex> g(pm);
        progress.push_back(w);
      },
      done.expect<fs::path>("exact"));
  const auto d = std::to_string(size);
  transport.downloadRequest(kHost + "/d/" + d + "/over", size, nullptr, done.expect<fs::path>("over"));
  transport.downloadRequest(kHost + "/d/" + d + "/short", size, nullptr, done.expect<fs::path>("short"));
  transport.downloadRequest(kHost + "/d/redirect", size, nullptr, done.expect<fs::path>("redirect"));
  transport.downloadRequest(kHost + "/m/missing", size, nullptr, done.expect<fs::path>("missing"));
  done.waitAll();

  EXPECT_EQ(done.result("over"), failed(Case::tooLarge));
  EXPECT_EQ(done.result("short"), failed(Case::invalidSize));
  EXPECT_EQ(done.result("redirect"), failed(Case::invalidURL));
  EXPECT_EQ(done.result("missing"), failed(MacUpdateFailure::http(404)));

  const fs::path file = done.result("exact");
  EXPECT_EQ(file.parent_path(), root_ / "tmp");
  EXPECT_TRUE(std::regex_match(file.filename().string(),
                               std::regex("quorvel-download-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                                          "[0-9A-F]{12}\\.dmg")))
      << file;
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(file, std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(body.size(), static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < body.size(); i += 4999) ASSERT_EQ(static_cast<unsigned char>(body[i]), i % 251) << i;
  {
    std::lock_guard<std::mutex> g(pm);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), size);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  }
  // Only the finished download is left; the failed ones took their files with them.
  EXPECT_EQ(temporaryFiles(), std::vector<fs::path>{file});

  transport.invalidateAndCancel();
  EXPECT_TRUE(server_->requestsFor("/target").empty()) << "the redirect was followed";
  for (auto& [name, calls] : done.allCalls()) EXPECT_EQ(calls, 1) << name;
}

TEST_F(TransportTest, UnknownCertificateIsRefused) {
  MacUpdateTransport transport(seam(/*trustTestCA=*/false));
  Completions done;
  transport.dataRequest(kHost + "/m/echo", done.expect<std::string>("m"));
  transport.downloadRequest(kHost + "/d/10/exact", 10, nullptr, done.expect<fs::path>("d"));
  done.waitAll();
  for (const char* n : {"m", "d"}) {
    const auto e = done.error(n);
    ASSERT_TRUE(e) << n << ": " << done.result(n);
    ASSERT_TRUE(e->system()) << e->describe();
    EXPECT_EQ(e->system()->source, SystemError::Source::transfer);
    EXPECT_EQ(e->recorded(), MacUpdateFailure(Case::network));
  }
  EXPECT_TRUE(server_->requestsFor("/m/echo").empty());
  EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(TransportTest, StopEndsEveryRequestOnce) {
  auto transport = std::make_unique<MacUpdateTransport>(seam());
  Completions done;
  std::mutex pm;
  std::condition_variable started;
  bool writing = false;
  transport->dataRequest(kHost + "/m/hang", done.expect<std::string>("manifest"));
  transport->downloadRequest(
      kHost + "/d/200000/hang", 200000,
      [&](std::int64_t) {
        std::lock_guard<std::mutex> g(pm);
        writing = true;
        started.notify_all();
      },
      done.expect<fs::path>("download"));
  {
    std::unique_lock<std::mutex> g(pm);
    ASSERT_TRUE(started.wait_for(g, kPatience, [&] { return writing; }));
  }
  ASSERT_EQ(temporaryFiles().size(), 1u);  // the half-written download
  transport->invalidateAndCancel();
  for (const char* n : {"manifest", "download"}) {
    EXPECT_EQ(done.calls(n), 1) << n;
    const auto e = done.error(n);
    ASSERT_TRUE(e && e->system()) << n;
    EXPECT_EQ(e->system()->source, SystemError::Source::cancelled);
  }
  EXPECT_TRUE(temporaryFiles().empty());
  // Later requests end at once, each once.
  transport->dataRequest(kHost + "/m/echo", done.expect<std::string>("late"));
  EXPECT_EQ(done.calls("late"), 1);
  transport.reset();
  EXPECT_EQ(done.calls("manifest"), 1);
  EXPECT_EQ(done.calls("download"), 1);
}

}  // namespace
}  // namespace quorvel::updater
