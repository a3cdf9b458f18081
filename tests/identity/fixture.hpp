// What the identity tests share: a scratch directory, small file helpers, a shell for the
// openssl checks, and the records the stores log.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kit/log.hpp"
#include "process.hpp"

namespace idtest {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "lk-identity-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // Tests take permissions away; give them back so the tree can go.
    for (auto it = fs::recursive_directory_iterator(path_, ec); it != fs::recursive_directory_iterator(); ++it)
      if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const char* name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& p, const std::string& bytes, mode_t mode = 0600) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(p.c_str(), mode);
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

inline ino_t inode_of(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_ino;
}

inline std::string seed_00_1f() {
  std::string s(32, '\0');
  for (int i = 0; i < 32; ++i) s[i] = static_cast<char>(i);
  return s;
}

// Runs a shell line; expects it to succeed and gives its standard output.
inline std::string sh(const std::string& line) {
  auto r = lk::test::runProgram("/bin/sh", {"-c", line});
  EXPECT_EQ(r.status, 0) << line << "\n" << r.err;
  return r.out;
}

struct Logged {
  kit::log::Level level;
  std::string target;
  std::string message;
};

inline std::vector<Logged>& logged() {
  static std::vector<Logged> records;
  return records;
}

// Every record of every level is kept for the test that is running to read.
class LogCapture : public ::testing::Environment {
 public:
  struct ClearEachTest : ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { logged().clear(); }
  };
  void SetUp() override {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ClearEachTest);
    kit::log::install(kit::log::fd_logger(::open("/dev/null", O_WRONLY | O_CLOEXEC), kit::log::Filter::parse("trace")));
    kit::log::set_tap([](const kit::log::Record& r) {
      logged().push_back({r.level, std::string(r.target), std::string(r.message)});
    });
  }
};

inline std::vector<std::string> messages(std::string_view target) {
  std::vector<std::string> out;
  for (auto& r : logged())
    if (r.target == target) out.push_back(r.message);
  return out;
}

}  // namespace idtest
