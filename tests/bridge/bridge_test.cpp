// The core's bridge into the desktop engine: limits, freeing, error mapping, and calls
// that never hold up the event loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <unistd.h>

#include "bridge.hpp"
#include "fake_desktop.h"
#include "test_support.hpp"

namespace {

using namespace lk;
using kit::json::Json;
using namespace std::chrono_literals;

// A C engine whose next reply a test sets, and which counts what comes back to it.
struct Script {
  enum { null, bytes } kind = bytes;
  std::string body;
  std::size_t length = 0;  // bytes: reply length (body repeated or padded with 'x')
  std::string lastRequest;
  int frees = 0;
  std::size_t lastFreedLength = 0;
} g;

uint8_t* scriptedRequest(const uint8_t* req, size_t len, size_t* out) {
  g.lastRequest.assign(reinterpret_cast<const char*>(req), len);
  if (g.kind == Script::null) return nullptr;
  auto* p = static_cast<uint8_t*>(std::malloc(g.length ? g.length : 1));
  std::memset(p, 'x', g.length);
  std::memcpy(p, g.body.data(), std::min(g.body.size(), g.length));
  *out = g.length;
  return p;
}

void scriptedFree(uint8_t* p, size_t len) {
  ++g.frees;
  g.lastFreedLength = len;
  std::free(p);
}

// A fresh script (counters at zero) with the next reply.
Script script(decltype(Script::kind) kind, std::string body = "", std::size_t length = 0) {
  Script s;
  s.kind = kind;
  s.body = std::move(body);
  s.length = length;
  return s;
}

void reply(const std::string& body) { g = script(Script::bytes, body, body.size()); }

std::shared_ptr<Desktop> scripted() { return std::make_shared<NativeDesktop>(&scriptedRequest, &scriptedFree); }

// co_spawn wants a default-constructible result; Result is not one.
template <class T>
kit::awaitable<void> store(kit::awaitable<T> aw, std::optional<T>* out) {
  out->emplace(co_await std::move(aw));
}

template <class T>
T run(kit::awaitable<T> aw) {
  kit::asio::io_context io;
  std::optional<T> out;
  kit::test::run(io, store(std::move(aw), &out));
  return std::move(*out);
}

TEST(NativeDesktop, OffersHevcThenJpeg) {
  EXPECT_EQ(scripted()->formats(), (std::vector<MediaFormat>{MediaFormat::hevc_fmp4, MediaFormat::jpeg}));
  EXPECT_EQ(media_format_name(MediaFormat::hevc_fmp4), "hevc-fmp4");
  EXPECT_EQ(parse_media_format("jpeg"), MediaFormat::jpeg);
  EXPECT_EQ(parse_media_format("hevc-fmp4"), MediaFormat::hevc_fmp4);
  for (auto bad : {"JPEG", "hevc", "", "png"}) EXPECT_FALSE(parse_media_format(bad)) << bad;
}

TEST(NativeDesktop, ReleasesEveryReplyOnceAndRefusesOversizedOnes) {
  auto d = scripted();
  std::vector<std::uint8_t> req = {'{', '}'};

  g = script(Script::null);
  auto r = d->call(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "原生桌面后台不可用");
  EXPECT_EQ(g.frees, 0);

  g = script(Script::bytes, "", 0);
  r = d->call(req);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(g.frees, 1);
  EXPECT_EQ(g.lastFreedLength, 0u);

  g = script(Script::bytes, "", kDesktopReplyLimit);
  r = d->call(req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 16'777'216u);
  EXPECT_EQ(g.frees, 1);

  g = script(Script::bytes, "", kDesktopReplyLimit + 1);
  r = d->call(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "原生响应超过大小限制");
  EXPECT_EQ(g.frees, 1);
  EXPECT_EQ(g.lastFreedLength, 16'777'217u);
}

TEST(CallDesktop, WritesCompactSortedJson) {
  kit::BlockingPool pool("desk");
  reply(R"({"ok":true})");
  auto r = run(call_desktop(scripted(), pool, Json{{"type", "begin"}, {"format", "jpeg"}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(g.lastRequest, R"({"format":"jpeg","type":"begin"})");
  EXPECT_EQ(std::string(r->begin(), r->end()), R"({"ok":true})");
  // A text that is not UTF-8 cannot be written; the writer's own text comes back.
  auto bad = run(call_desktop(scripted(), pool, Json{{"type", "\xff"}}));
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().empty());
  EXPECT_NE(bad.error(), "桌面后台异常");
}

TEST(CallDesktopJson, MapsOnlyATextErrorToAFailure) {
  kit::BlockingPool pool("desk");
  struct Case {
    std::string reply;
    std::optional<std::string> error;
  };
  for (const Case& c : {Case{R"({"error":"x"})", "x"}, Case{R"({"error":1})", {}}, Case{"[1]", {}},
                        Case{R"({"ok":true})", {}}, Case{"", "桌面后台响应无效"}, Case{"nope", "桌面后台响应无效"}}) {
    reply(c.reply);
    auto r = run(call_desktop_json(scripted(), pool, Json{{"type", "status"}}));
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.reply;
      EXPECT_EQ(r.error(), *c.error) << c.reply;
    } else {
      ASSERT_TRUE(r.ok()) << c.reply;
      EXPECT_EQ(*r, kit::json::parse(c.reply)) << c.reply;
    }
  }
  g = script(Script::null);
  auto r = run(call_desktop_json(scripted(), pool, Json{{"type", "status"}}));
  EXPECT_EQ(r.error(), "原生桌面后台不可用");
}

struct Throwing final : Desktop {
  std::vector<MediaFormat> formats() const override { return {}; }
  kit::Result<std::vector<std::uint8_t>> call(std::span<const std::uint8_t>) override {
    throw std::runtime_error("broken");
  }
};

struct Slow final : Desktop {
  std::vector<MediaFormat> formats() const override { return {}; }
  kit::Result<std::vector<std::uint8_t>> call(std::span<const std::uint8_t>) override {
    std::this_thread::sleep_for(300ms);
    return std::vector<std::uint8_t>{'{', '}'};
  }
};

TEST(CallDesktop, AJobThatFailsOrIsCancelledIsABackendFault) {
  kit::BlockingPool pool("desk");
  auto r = run(call_desktop(std::make_shared<Throwing>(), pool, Json{{"type", "status"}}));
  EXPECT_EQ(r.error(), "桌面后台异常");

  kit::asio::io_context io;
  kit::asio::cancellation_signal cancel;
  std::optional<kit::Result<std::vector<std::uint8_t>>> got;
  kit::asio::co_spawn(io, store(call_desktop(std::make_shared<Slow>(), pool, Json{{"type", "status"}}), &got),
                      kit::asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr e) { ASSERT_FALSE(e); }));
  kit::asio::steady_timer t(io, 30ms);
  t.async_wait([&](kit::error_code) { cancel.emit(kit::asio::cancellation_type::terminal); });
  io.run();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->error(), "桌面后台异常");
  pool.shutdown(2s);
}

TEST(CallDesktop, SlowCallsLeaveTheEventLoopFree) {
  char tmpl[] = "/tmp/lk-bridge-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::ofstream(dir + "/s.json") << R"({"replies":{"slow":{"delay_ms":2000,"json":{"ok":true}}}})";
  ASSERT_EQ(fakeDesktopConfigure((dir + "/s.json").c_str(), ""), 0);
  auto desk = std::make_shared<NativeDesktop>(&fakeDesktopRequest, &fakeDesktopFree);

  kit::BlockingPool pool("desk", 8);
  kit::asio::io_context io;
  int done = 0, okCount = 0;
  std::vector<std::optional<kit::Result<std::vector<std::uint8_t>>>> results(4);
  for (int i = 0; i < 4; ++i)
    kit::asio::co_spawn(io, store(call_desktop(desk, pool, Json{{"type", "slow"}}), &results[std::size_t(i)]),
                        [&, i](std::exception_ptr) {
                          ++done;
                          okCount += results[std::size_t(i)] && results[std::size_t(i)]->ok();
                        });
  double worstLateMs = 0;
  int ticks = 0;
  auto started = std::chrono::steady_clock::now();
  kit::asio::co_spawn(
      io,
      [&]() -> kit::awaitable<void> {
        kit::asio::steady_timer t(co_await kit::asio::this_coro::executor);
        while (done < 4) {
          auto before = std::chrono::steady_clock::now();
          t.expires_after(10ms);
          co_await t.async_wait(kit::asio::use_awaitable);
          double late = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count() - 10;
          worstLateMs = std::max(worstLateMs, late);
          ++ticks;
        }
      },
      kit::asio::detached);
  io.run();
  double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // A call run on the loop would hold a tick back for its whole 2 s, and leave a handful of
  // ticks in all; a busy machine only makes a tick late by a scheduler's slice.
  EXPECT_EQ(okCount, 4);
  EXPECT_LT(worstLateMs, 1000.0);
  EXPECT_GT(ticks, 20);
  EXPECT_LT(total, 3.9);  // the four ran side by side
  std::remove((dir + "/s.json").c_str());
  rmdir(dir.c_str());
}

}  // namespace
