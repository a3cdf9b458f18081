// The relay doubles' program for tests: started in a scratch directory, its ports read from
// its first line, its admin port driven over plain HTTP on loopback, and ended by closing
// its standard input.
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

extern char** environ;

namespace frptest {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class RelayDouble {
 public:
  // An empty `program` (no Go at configuration) leaves `started()` false.
  explicit RelayDouble(const std::string& program) {
    if (program.empty()) return;
    std::string tmpl = (fs::temp_directory_path() / "lk-control-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return;
    dir_ = tmpl;
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ / "events.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "err.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string dir = dir_.string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--dir"), dir.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    stdin_ = in[1];
    // The first line names the ports; a long bound that a loaded machine still meets.
    for (int i = 0; i < 600 && pid_ > 0; ++i) {
      std::string log = slurp(dir_ / "events.log");
      if (auto nl = log.find('\n'); nl != std::string::npos) {
        auto ports = nlohmann::json::parse(log.substr(0, nl));
        admin_ = ports.at("admin").get<int>();
        control_ = ports.at("control").get<int>();
        gateway_ = ports.at("gateway").get<int>();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~RelayDouble() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (::kill(pid_, 0) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  RelayDouble(const RelayDouble&) = delete;
  RelayDouble& operator=(const RelayDouble&) = delete;

  bool started() const { return control_ > 0; }
  int control_port() const { return control_; }
  int gateway_port() const { return gateway_; }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(control_) + "/p2p/frp/v1/"; }
  std::string ca(const char* name = "control-ca") const { return slurp(dir_ / (std::string(name) + ".pem")); }
  const fs::path& dir() const { return dir_; }

  // One admin request; the reply's status and body.
  std::pair<long, std::string> admin(const std::string& method, const std::string& path, const std::string& body = "") {
    CURL* h = curl_easy_init();
    std::string out;
    const std::string url = "http://127.0.0.1:" + std::to_string(admin_) + path;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!body.empty()) curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
      static_cast<std::string*>(u)->append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
    long status = 0;
    if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    return {status, out};
  }
  void script(const std::string& rules) {
    auto [status, body] = admin("POST", "/script", rules);
    ASSERT_EQ(status, 200) << rules << ": " << body;
  }
  void faults(const std::string& switches) {
    auto [status, body] = admin("POST", "/faults", switches);
    ASSERT_EQ(status, 200) << switches << ": " << body;
  }
  void reset() {
    admin("DELETE", "/script");
    admin("DELETE", "/faults");
    admin("DELETE", "/log");
  }
  nlohmann::json log() { return nlohmann::json::parse(admin("GET", "/log").second); }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int admin_ = 0, control_ = 0, gateway_ = 0;
};

#ifdef LK_RELAY_DOUBLE
// A suite of tests sharing one relay double per process (each test case runs in a process
// of its own under ctest), reset before every test; skipped when Go was missing.
class RelayDoubleSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { double_ = new RelayDouble(LK_RELAY_DOUBLE); }
  static void TearDownTestSuite() {
    delete double_;
    double_ = nullptr;
  }
  void SetUp() override {
    if (std::string_view(LK_RELAY_DOUBLE).empty()) GTEST_SKIP() << "relay-double is not built (no Go)";
    ASSERT_TRUE(double_->started()) << "relay-double did not start: " << slurp(double_->dir() / "err.log");
    double_->reset();
  }
  static inline RelayDouble* double_ = nullptr;
};
#endif

}  // namespace frptest
