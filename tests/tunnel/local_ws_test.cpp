// The WebSocket bridge's open requests, close arguments and frames, and both bridges
// (HTTP replay and WebSocket) against the real host web server on loopback.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <fstream>
#include <mutex>
#include <thread>

#include "back_pressure.hpp"
#include "fake_channel.hpp"
#include "kit/json.hpp"
#include "desktop/fake_engine/fake_desktop.h"
#include "larkspire.h"
#include "local_http.hpp"
#include "local_ws.hpp"
#include "process.hpp"

namespace {

using namespace larkspire_tunnel;
using Json = kit::json::Json;

frames::ByteView bytes(const std::string& s) {
  return frames::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

TEST(WsOpenMeta, Table) {
  struct Case {
    std::string payload;
    std::string path;
    std::optional<std::string> cookie;
    std::vector<std::string> protocols;
  };
  const Case cases[] = {
      {"{}", "/", std::nullopt, {}},
      {R"({"path":"/ws?x=1","cookie":"s=1","protocols":["a",5,"b",null]})", "/ws?x=1", "s=1", {"a", "b"}},
      {R"({"path":7,"cookie":false,"protocols":"a"})", "/", std::nullopt, {}},
      {"[1,2]", "/", std::nullopt, {}},
      {"\"text\"", "/", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto m = parse_ws_open_meta(bytes(c.payload));
    ASSERT_TRUE(m) << c.payload;
    EXPECT_EQ(m->path, c.path) << c.payload;
    EXPECT_EQ(m->cookie, c.cookie) << c.payload;
    EXPECT_EQ(m->protocols, c.protocols) << c.payload;
  }
  EXPECT_FALSE(parse_ws_open_meta(bytes("{not json")));
  EXPECT_FALSE(parse_ws_open_meta(bytes("")));
}

TEST(WsBridge, PathsThatStayOnTheLocalServer) {
  for (const char* ok : {"/", "/ws", "/ws?a=b&c=%20", "/a/b@c"}) EXPECT_TRUE(valid_ws_path(ok)) << ok;
  for (const char* bad : {"", "ws", "@127.0.0.2/", "//evil/x", "/a b", "/a#b", "/a\r\nX: 1", "/a\x7f", "/\t"})
    EXPECT_FALSE(valid_ws_path(bad)) << bad;
}

TEST(WsBridge, CloseArgsAndFrames) {
  struct Case {
    std::optional<std::string> json;
    std::uint16_t code;
    std::string reason;
  };
  const Case cases[] = {
      {std::nullopt, 1000, ""},
      {R"({"code":4000,"reason":"bye"})", 4000, "bye"},
      {R"({"code":70000})", 4464, ""},
      {R"({"code":-5,"reason":7})", 1000, ""},
      {R"({"code":1001.5,"reason":"x"})", 1000, "x"},
      {R"({"code":"4000"})", 1000, ""},
      {"[4000]", 1000, ""},
  };
  for (const auto& c : cases) {
    std::optional<Json> v;
    if (c.json) v = kit::json::parse(*c.json);
    auto [code, reason] = close_args(v ? &*v : nullptr);
    EXPECT_EQ(code, c.code) << c.json.value_or("none");
    EXPECT_EQ(reason, c.reason) << c.json.value_or("none");
  }

  auto one = ws_event_frames(WsEvent{3, 1, ws_event::Closed{Json{{"reason", "eof"}, {"code", 1000}}}});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], frames::encode(frames::WS_CLOSE, 3, R"({"code":1000,"reason":"eof"})"));
  EXPECT_EQ(ws_event_frames(WsEvent{3, 1, ws_event::Opened{Json{{"protocol", ""}}}})[0],
            frames::encode(frames::WS_OPENED, 3, R"({"protocol":""})"));
  // A long message is one fragmented frame: bit 7 on every piece but the last.
  auto pieces = ws_event_frames(WsEvent{9, 1, ws_event::Binary{std::string(frames::kPiecePayload + 1, 'b')}});
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0][0], frames::WS_MSG_BIN | frames::kMoreBit);
  EXPECT_EQ(pieces[1][0], frames::WS_MSG_BIN);
}

// The host web server of this process on an ephemeral loopback port, with the scripted
// desktop engine: enough for a viewer session to start.
void configure_desktop() {
  std::string path = ::testing::TempDir() + "tunnel_desktop_script.json";
  std::ofstream(path) << R"({"replies":{"begin":{"json":{"ok":true}},)"
                         R"("status":{"json":{"capture":true,"input":true,"ready":true,"control":false,"media":"jpeg"}}},)"
                         R"("default":{"empty":true}})";
  ASSERT_EQ(fakeDesktopConfigure(path.c_str(), nullptr), 0);
}

constexpr const char* kPassword = "tunnel-secret-1";

class RealHost : public ::testing::Test {
 protected:
  void SetUp() override {
    Json cfg = {{"port", 0}, {"lan", false}, {"password", kPassword}, {"fps", 30}};
    configure_desktop();
    char* err = lk_start(kit::json::dump(cfg).c_str(), fakeDesktopRequest, fakeDesktopFree);
    ASSERT_EQ(err, nullptr) << err;
    char* st = lk_status();
    port_ = kit::json::parse(st)["port"].get<std::uint16_t>();
    lk_string_free(st);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    guard_.reset();
    thread_.join();
    lk_stop();
  }

  struct Reply {
    int status = 0;
    Json headers;
    std::string body;
  };
  // One request through the replay, as the main loop would start it.
  Reply through_replay(const std::string& method, const std::string& path, const Json& browser_headers,
                       const std::string& body = "") {
    auto slot = std::make_shared<DcSlot>();
    auto ch = lk::test::fake_into(*slot);
    PendingRequests pending;
    Json head = {{"method", method}, {"path", path}, {"headers", browser_headers}};
    std::string h = head.dump();
    pending.head(11, bytes(h));
    pending.body(11, bytes(body));
    auto req = pending.end(11, port_);
    std::promise<void> done;
    kit::asio::co_spawn(io_, replay_http_request(std::move(*req), port_, BpSender(slot, io_.get_executor(), slot->generation())),
                        [&](std::exception_ptr) { done.set_value(); });
    done.get_future().wait();
    Reply r;
    for (auto& f : ch->taken()) {
      auto p = frames::parse(f);
      std::string payload(p->payload.begin(), p->payload.end());
      if (p->type == frames::HTTP_RESP) {
        auto j = kit::json::parse(payload);
        r.status = j["status"].get<int>();
        r.headers = j["headers"];
      } else if (p->type == frames::HTTP_RESP_BODY) {
        r.body += payload;
      }
    }
    return r;
  }

  std::string login() {
    auto r = through_replay("POST", "/api/login",
                            {{"Content-Type", "application/json"}, {"Origin", "https://outer.example"}, {"Host", "outer.example"}},
                            Json{{"password", kPassword}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return kit::json::parse(r.body).value("sessionToken", "");
  }

  // Collects a bridge's events.
  struct Events {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<WsEvent> seen;
    WsEventSink sink() {
      return [this](WsEvent e) {
        std::lock_guard lk(mutex);
        seen.push_back(std::move(e));
        cv.notify_all();
      };
    }
    // The first event that `pred` accepts; the wait is long, for a loaded machine.
    template <class F>
    std::optional<WsEvent> wait(F pred) {
      std::unique_lock lk(mutex);
      std::optional<WsEvent> found;
      cv.wait_for(lk, std::chrono::seconds(60), [&] {
        for (auto& e : seen)
          if (pred(e)) {
            found = e;
            return true;
          }
        return false;
      });
      return found;
    }
  };

  kit::Result<WsEntry> open(WsOpenMeta meta, Events& ev, std::uint32_t id = 21) {
    std::promise<kit::Result<WsEntry>> p;
    kit::asio::co_spawn(
        io_,
        [&]() -> kit::awaitable<void> {
          auto r = co_await spawn_local_ws(io_.get_executor(), id, port_, std::move(meta), ev.sink());
          p.set_value(std::move(r));
        },
        kit::asio::detached);
    return p.get_future().get();
  }

  static bool closed(const WsEvent& e) { return std::holds_alternative<ws_event::Closed>(e.what); }

  kit::asio::io_context io_;
  kit::asio::executor_work_guard<kit::asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread thread_;
  std::uint16_t port_ = 0;
};

TEST_F(RealHost, ReplayedFileEqualsCurls) {
  auto r = through_replay("GET", "/vendor/three.module.js",
                          {{"Host", "outer.example"}, {"Accept-Encoding", "gzip, br"}, {"Connection", "keep-alive"}});
  ASSERT_EQ(r.status, 200);
  auto curl = lk::test::runProgram("/usr/bin/curl", {"-sS", "--fail", "http://127.0.0.1:" + std::to_string(port_) + "/vendor/three.module.js"});
  ASSERT_EQ(curl.status, 0) << curl.err;
  EXPECT_GT(curl.out.size(), 100'000u);
  EXPECT_TRUE(r.body == curl.out) << r.body.size() << " bytes against curl's " << curl.out.size();
}

TEST_F(RealHost, ViewerWebSocketThroughTheBridge) {
  std::string token = login();
  ASSERT_EQ(token.size(), 64u);

  Events ev;
  WsOpenMeta meta;
  meta.path = "/ws";
  meta.protocols = {"larkspire.v1", "auth." + token};
  auto entry = open(meta, ev);
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_GE(entry->token, 1u);
  auto opened = ev.wait([](const WsEvent& e) { return std::holds_alternative<ws_event::Opened>(e.what); });
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::get<ws_event::Opened>(opened->what).info, (Json{{"protocol", "larkspire.v1"}}));
  EXPECT_EQ(opened->stream_id, 21u);
  EXPECT_EQ(opened->token, entry->token);
  auto hello = ev.wait([](const WsEvent& e) {
    auto* t = std::get_if<ws_event::Text>(&e.what);
    return t && kit::json::try_parse(t->bytes) && kit::json::parse(t->bytes).value("type", "") == "hello";
  });
  ASSERT_TRUE(hello);

  // A second viewer takes over: the first one's bridge reports the server's close as 1000,
  // the server's own code and reason (this host sends none) in the text.
  Events ev2;
  auto entry2 = open(meta, ev2, 22);
  ASSERT_TRUE(entry2) << entry2.error();
  EXPECT_GT(entry2->token, entry->token);
  auto first_closed = ev.wait(closed);
  ASSERT_TRUE(first_closed);
  auto info = std::get<ws_event::Closed>(first_closed->what).info;
  EXPECT_EQ(info["code"], 1000);
  auto reason = info["reason"].get<std::string>();
  EXPECT_TRUE(reason == "no close frame" || reason.starts_with("code=")) << info.dump();

  // The browser's close: the local connection closes, the browser gets its own code back.
  ASSERT_TRUE(ev2.wait([](const WsEvent& e) { return std::holds_alternative<ws_event::Opened>(e.what); }));
  entry2->commands.try_push(ws_command::Close{Json{{"code", 4000}, {"reason", "bye"}}});
  auto second_closed = ev2.wait(closed);
  ASSERT_TRUE(second_closed);
  EXPECT_EQ(std::get<ws_event::Closed>(second_closed->what).info, (Json{{"code", 4000}, {"reason", "bye"}}));
}

TEST_F(RealHost, BridgeRefusesWhatIsNotAPathOrAHeaderValue) {
  std::string token = login();
  struct Case {
    std::string path;
    std::optional<std::string> cookie;
    std::vector<std::string> protocols;
  };
  const Case cases[] = {
      {"@127.0.0.2/", std::nullopt, {"larkspire.v1"}},
      {"//127.0.0.2/ws", std::nullopt, {"larkspire.v1"}},
      {"/ws#x", std::nullopt, {"larkspire.v1"}},
      {"/ws", "a=1\r\nX-Injected: 1", {"larkspire.v1"}},
      {"/ws", std::nullopt, {"larkspire.v1\r\nX: 1"}},
  };
  for (const auto& c : cases) {
    Events ev;
    WsOpenMeta meta{c.path, c.cookie, c.protocols};
    auto r = open(meta, ev);
    EXPECT_FALSE(r) << c.path;
    std::lock_guard lk(ev.mutex);
    EXPECT_TRUE(ev.seen.empty());
  }
  // Without the session the server refuses the upgrade, which is a failed open too.
  Events ev;
  auto r = open(WsOpenMeta{"/ws", std::nullopt, {"larkspire.v1"}}, ev);
  EXPECT_FALSE(r);
}

}  // namespace
