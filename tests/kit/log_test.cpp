#include "kit/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

using namespace kit::log;

TEST(LogFilter, LevelsAndTargets) {
  struct Case {
    const char* spec;
    Level level;
    const char* target;
    bool on;
  } cases[] = {
      {"", Level::info, "x", true},
      {"", Level::debug, "x", false},
      {"warn", Level::warn, "x", true},
      {"warn", Level::info, "x", false},
      {"warn,larkspire_tunnel=debug", Level::debug, "larkspire_tunnel::webrtc", true},
      {"warn,larkspire_tunnel=debug", Level::debug, "larkspire_tunnelx", false},
      {"info,webrtc=off", Level::error, "webrtc", false},
      {"off", Level::error, "x", false},
      {"TRACE", Level::trace, "x", true},
      {"a=error,a::b=trace", Level::trace, "a::b", true},
      {"a=error,a::b=trace", Level::warn, "a::c", false},
  };
  for (auto& c : cases)
    EXPECT_EQ(Filter::parse(c.spec).enabled(c.level, c.target), c.on) << c.spec << " " << c.target;
}

TEST(LogFormat, OneLinePerRecordWithIndentedContinuations) {
  Record r{Level::warn, "larkspire_tunnel", "first\nsecond", std::chrono::system_clock::from_time_t(1767323045)};
  EXPECT_EQ(format_line(r), "[2026-01-02T03:04:05Z WARN  larkspire_tunnel] first\n    second\n");
  Record e{Level::error, "t", "x", std::chrono::system_clock::from_time_t(0)};
  EXPECT_EQ(format_line(e), "[1970-01-01T00:00:00Z ERROR t] x\n");
}

TEST(LogInstall, OnlyTheFirstLoggerStays) {
  char path[] = "/tmp/lk-log-test-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(install(fd_logger(fd, Filter::parse("info"))));
  int other = ::open("/dev/null", O_WRONLY);
  EXPECT_FALSE(install(fd_logger(other, Filter::parse("trace"))));
  LK_LOG_INFO("kit::test", "hello {}", 1);
  LK_LOG_DEBUG("kit::test", "filtered out");
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find(" INFO  kit::test] hello 1\n"), std::string::npos);
  EXPECT_EQ(ss.str().find("filtered"), std::string::npos);
  std::remove(path);
}
