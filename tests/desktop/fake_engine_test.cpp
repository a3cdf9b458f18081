// The scripted fake engine that the core's tests drive.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "fake_desktop.h"
#include "kit/json.hpp"

namespace {

using kit::json::Json;

struct Answer {
  bool null = false;
  std::string bytes;
};

Answer call(const std::string& req) {
  size_t n = 777;
  uint8_t* p = fakeDesktopRequest(reinterpret_cast<const uint8_t*>(req.data()), req.size(), &n);
  Answer a;
  if (!p) {
    a.null = true;
    return a;
  }
  a.bytes.assign(reinterpret_cast<char*>(p), n);
  fakeDesktopFree(p, n);
  return a;
}

class FakeEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lk-fake-desktop-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::remove((dir_ + "/script.json").c_str());
    std::remove((dir_ + "/log.jsonl").c_str());
    rmdir(dir_.c_str());
  }
  void script(const std::string& text) {
    std::ofstream(dir_ + "/script.json") << text;
    ASSERT_EQ(fakeDesktopConfigure((dir_ + "/script.json").c_str(), (dir_ + "/log.jsonl").c_str()), 0);
  }
  std::vector<Json> log() {
    std::ifstream in(dir_ + "/log.jsonl");
    std::vector<Json> out;
    for (std::string line; std::getline(in, line);) out.push_back(kit::json::parse(line));
    return out;
  }
  std::string dir_;
};

TEST_F(FakeEngine, AnswersFromItsScript) {
  script(R"({"replies":{
    "status":{"json":{"ready":true}},
    "frame":[{"empty":true},{"raw":"AB"}],
    "gone":{"null":true},
    "big":{"size":5},
    "control":{"error":"x"}},
    "default":{"error":"nope"}})");
  EXPECT_EQ(call(R"({"type":"status"})").bytes, R"({"ready":true})");
  EXPECT_EQ(call(R"({"type":"frame"})").bytes, "");
  EXPECT_FALSE(call(R"({"type":"frame"})").null);
  EXPECT_EQ(call(R"({"type":"frame"})").bytes, "AB");  // the last entry repeats
  EXPECT_EQ(call(R"({"type":"frame"})").bytes, "AB");
  EXPECT_TRUE(call(R"({"type":"gone"})").null);
  EXPECT_EQ(call(R"({"type":"big"})").bytes, "xxxxx");
  EXPECT_EQ(call(R"({"type":"control"})").bytes, R"({"error":"x"})");
  EXPECT_EQ(call(R"({"type":"other"})").bytes, R"({"error":"nope"})");
  EXPECT_EQ(call("{").bytes, R"({"error":"桌面请求无效"})");

  auto l = log();
  ASSERT_EQ(l.size(), 20u);
  EXPECT_EQ(l[0]["event"], "request");
  EXPECT_EQ(l[0]["request"], Json({{"type", "status"}}));
  EXPECT_EQ(l[1]["event"], "reply");
  EXPECT_EQ(l[1]["type"], "status");
  EXPECT_EQ(l[1]["length"], 14);
  EXPECT_TRUE(l[11]["length"].is_null());  // "gone"
  EXPECT_EQ(l[18]["request"], "{");
}

TEST_F(FakeEngine, ServesAJpegWithItsTimingComment) {
  script(R"({"replies":{"frame":{"jpeg":{"width":32,"height":16,"rgb":[255,0,0]}}}})");
  auto before = std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch()).count());
  std::string j = call(R"({"type":"frame"})").bytes;
  ASSERT_GT(j.size(), 18u);
  EXPECT_EQ(j.substr(0, 10), std::string("\xFF\xD8\xFF\xFE\x00\x0E" "QVRT", 10));
  std::uint64_t t = 0;
  for (int i = 10; i < 18; ++i) t = (t << 8) | std::uint8_t(j[std::size_t(i)]);
  EXPECT_GE(t, before);
  EXPECT_LT(t, before + 5000);

  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  ASSERT_EQ(tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(j.data()), j.size(), &w, &h, &sub, &cs), 0);
  EXPECT_EQ(w, 32);
  EXPECT_EQ(h, 16);
  std::vector<unsigned char> rgb(std::size_t(w) * h * 3);
  ASSERT_EQ(tjDecompress2(tj, reinterpret_cast<const unsigned char*>(j.data()), j.size(), rgb.data(), w, 0, h, TJPF_RGB, 0), 0);
  tjDestroy(tj);
  EXPECT_GT(rgb[0], 240);
  EXPECT_LT(rgb[1], 16);
}

TEST_F(FakeEngine, RefusesAScriptItCannotRead) {
  std::ofstream(dir_ + "/script.json") << R"({"replies":{"frame":{"raw":"a","empty":true}}})";
  EXPECT_EQ(fakeDesktopConfigure((dir_ + "/script.json").c_str(), ""), -1);
  std::ofstream(dir_ + "/script.json") << R"({"replys":{}})";
  EXPECT_EQ(fakeDesktopConfigure((dir_ + "/script.json").c_str(), ""), -1);
}

TEST(FakeEngineCalls, NullOnlyForTheCallersMistakes) {
  size_t n = 0;
  EXPECT_EQ(fakeDesktopRequest(reinterpret_cast<const uint8_t*>("{}"), 2, nullptr), nullptr);
  EXPECT_EQ(fakeDesktopRequest(nullptr, 3, &n), nullptr);
  uint64_t freed = fakeDesktopFreedCount();
  uint8_t* p = fakeDesktopRequest(nullptr, 0, &n);
  ASSERT_NE(p, nullptr);
  fakeDesktopFree(p, n);
  EXPECT_EQ(fakeDesktopFreedCount(), freed + 1);
}

}  // namespace
