// The bridge wrapper over a scripted bridge: start, status and renewal checks, the release
// thread, the accepting task's hand-over to the stream queue, and the pump, whose far end
// a test drives on the relay run time as the web server would.
#include <pthread.h>

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <random>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "fake_bridge.hpp"
#include "frp-embedded/include/quorvel_frp.h"
#include "frp-client/src/frp_embedded.hpp"

using frp_client::EmbeddedFrp;
using fakebridge::State;
namespace asio = kit::asio;

namespace {

// The relay run time as the lifecycle builds it: two threads and a blocking pool.
class Relay {
 public:
  Relay() {
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] {
        pthread_setname_np(pthread_self(), "relay-io");
        io_.run();
      });
  }
  ~Relay() { shutdown(); }
  // As the lifecycle does: the session stops first, so that every bridge call returns at
  // once and the tasks end; only then do the threads go. (Stopping the io_context while a
  // blocking job is in flight would leave the job posting to a destroyed io_context.)
  void shutdown() {
    quorvel_frp_stop(0);
    guard_.reset();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  frp_client::RelayContext context() { return {io_.get_executor(), pool_}; }
  // Runs a coroutine on the run time and waits for its result.
  template <class T>
  T run(kit::awaitable<T> a) {
    return asio::co_spawn(io_, std::move(a), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_{io_.get_executor()};
  std::shared_ptr<kit::BlockingPool> pool_ = std::make_shared<kit::BlockingPool>("relay-blocking");
  std::vector<std::thread> threads_;
};

class Wrapper : public ::testing::Test {
 protected:
  void SetUp() override { fakebridge::reset(); }
  // A started session ends with a release on a thread of its own: let it finish.
  void TearDown() override {
    fakebridge::wait_until([](State& s) { return s.start_calls == 0 || s.start_result == 0 || s.release_calls > 0; },
                           std::chrono::seconds(10));
  }
  static void with(const std::function<void(State&)>& f) {
    auto& s = fakebridge::state();
    std::lock_guard lk(s.m);
    f(s);
    s.cv.notify_all();
  }
  static EmbeddedFrp started() {
    auto frp = EmbeddedFrp::start("{}");
    EXPECT_TRUE(frp) << frp.error();
    return std::move(frp).value();
  }
};

kit::awaitable<std::string> read_to_end(lk::MemoryStream& s) {
  std::string out;
  char buf[8192];
  for (;;) {
    kit::error_code ec;
    const std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return out;
    out.append(buf, n);
  }
}

kit::awaitable<bool> write_all(lk::MemoryStream& s, std::string bytes) {
  kit::error_code ec;
  co_await asio::async_write(s, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

kit::awaitable<std::optional<lk::MemoryStream>> pop(frp_client::StreamReceiver& r) { co_return co_await r.async_pop(); }

std::string pattern(std::size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

}  // namespace

TEST_F(Wrapper, StartRefusesInOrder) {
  struct Case {
    const char* name;
    std::size_t size;
    std::int32_t abi;
    std::uint64_t start_result;
    const char* error;  // null: started
    int abi_calls, start_calls;
  };
  const Case cases[] = {
      {"empty", 0, 2, 1, "FRP 内存配置大小无效", 0, 0},
      {"65,537 bytes", 65537, 2, 1, "FRP 内存配置大小无效", 0, 0},
      {"interface 3", 10, 3, 1, "FRP ABI 不兼容", 1, 0},
      {"refused", 10, 2, 0, "FRP 受限配置无效或已有活动租约", 1, 1},
      {"65,536 bytes", 65536, 2, 7, nullptr, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakebridge::reset();
    with([&](State& s) {
      s.abi = c.abi;
      s.start_result = c.start_result;
      });
    const std::string config = pattern(c.size, 1);
    auto frp = EmbeddedFrp::start(config);
    with([&](State& s) {
      EXPECT_EQ(s.abi_calls, c.abi_calls);
      EXPECT_EQ(s.start_calls, c.start_calls);
    });
    if (c.error) {
      ASSERT_FALSE(frp);
      EXPECT_EQ(frp.error(), c.error);
    } else {
      ASSERT_TRUE(frp) << frp.error();
      EXPECT_EQ(frp->handle(), 7u);
      with([&](State& s) { EXPECT_EQ(s.config_seen, config); });
    }
  }
}

TEST_F(Wrapper, StatusTextAndRenewal) {
  auto frp = started();
  const std::string head = R"({"phase":"registering","reason":")";
  const std::string tail = R"(","streams":0,"backend":"in-process-memory","publicReady":false})";
  const std::string exact = head + std::string(1024 - head.size() - tail.size(), 'r') + tail;
  ASSERT_EQ(exact.size(), 1024u);
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::int32_t> result;
    const char* error;
  };
  const Case cases[] = {
      {"1,024 bytes", exact, std::nullopt, nullptr},
      {"no reason", R"({"phase":"proxy-registered","streams":2,"backend":"b","publicReady":false})", std::nullopt, nullptr},
      {"result 0", "", 0, "FRP 状态不可用"},
      {"result -3", "", -3, "FRP 状态不可用"},
      {"result 1,025", "", 1025, "FRP 状态不可用"},
      {"not JSON", "{phase", std::nullopt, "FRP 状态格式错误"},
      {"extra key", R"({"phase":"x","streams":0,"backend":"b","publicReady":false,"more":1})", std::nullopt,
       "FRP 状态格式错误"},
      {"no backend", R"({"phase":"x","streams":0,"publicReady":false})", std::nullopt, "FRP 状态格式错误"},
      {"publicReady a string", R"({"phase":"x","streams":0,"backend":"b","publicReady":"false"})", std::nullopt,
       "FRP 状态格式错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    with([&](State& s) {
      s.status_text = c.text;
      s.status_result = c.result;
    });
    auto st = frp.status();
    if (c.error) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), c.error);
    } else {
      ASSERT_TRUE(st) << st.error();
    }
  }
  with([&](State& s) { s.status_text = exact; s.status_result.reset(); });
  auto st = frp.status();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->phase, "registering");
  EXPECT_EQ(st->reason->size(), 1024 - head.size() - tail.size());

  // Renewal: an expiry beyond the signed range never reaches the bridge.
  EXPECT_EQ(frp.renew(std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1).error(), "FRP 运行中续期被拒绝");
  EXPECT_TRUE(frp.renew(1'900'000'000));
  with([](State& s) { s.renew_result = -3; });
  EXPECT_EQ(frp.renew(1'900'000'100).error(), "FRP 运行中续期被拒绝");
  with([](State& s) { EXPECT_EQ(s.renewals, (std::vector<std::int64_t>{1'900'000'000, 1'900'000'100})); });
}

TEST_F(Wrapper, ReleaseRetriesAtMostOneHundredTimes) {
  struct Case {
    std::deque<std::int32_t> results;
    std::int32_t otherwise;
    int calls;
  };
  const Case cases[] = {{{}, -2, 100}, {{-2, -2}, 0, 3}, {{}, -3, 1}, {{}, 0, 1}};
  for (const auto& c : cases) {
    fakebridge::reset();
    with([&](State& s) {
      s.release_results = c.results;
      s.release_otherwise = c.otherwise;
    });
    EXPECT_EQ(frp_client::release_with_retry(5), c.calls);
    with([&](State& s) { EXPECT_EQ(s.release_calls, c.calls); });
  }
}

TEST_F(Wrapper, LastCopyStopsThenReleasesOnItsOwnThread) {
  with([](State& s) { s.release_results = {-2}; });
  {
    auto frp = started();
    auto copy = frp;
    frp.stop();  // repeatable; the handle stays
  }
  ASSERT_TRUE(fakebridge::wait_until([](State& s) { return s.release_calls == 2; }));
  with([](State& s) {
    EXPECT_EQ(s.events, (std::vector<std::string>{"stop", "stop", "release", "release"}));
    EXPECT_EQ(s.release_threads, (std::vector<std::string>{"frp-release", "frp-release"}));
  });
}

TEST_F(Wrapper, BytesPassWholeBothWaysAndPartialWritesOfferTheRest) {
  const std::string up = pattern(300'000, 2), down = pattern(200'000, 3);
  with([&](State& s) {
    s.accepts = {1};
    s.inbound[1] = down;
    // 10 of the first 100 bytes, then whatever the pattern gives.
    s.write_caps = {10, 90, 1, 65536, 7000, -2, 30000, 3};
  });
  Relay relay;
  auto frp = started();
  auto streams = frp.into_streams(relay.context());
  auto far = relay.run(pop(*streams));
  ASSERT_TRUE(far);
  ASSERT_TRUE(relay.run(write_all(*far, up.substr(0, 100))));
  ASSERT_TRUE(fakebridge::wait_until([](State& s) { return s.writes.size() >= 2; }));
  with([&](State& s) {
    EXPECT_EQ(s.writes[0].offered, up.substr(0, 100));
    EXPECT_EQ(s.writes[0].result, 10);
    EXPECT_EQ(s.writes[1].offered, up.substr(10, 90));  // exactly the remainder
  });
  ASSERT_TRUE(relay.run(write_all(*far, up.substr(100))));
  ASSERT_TRUE(fakebridge::wait_until([&](State& s) {
    std::size_t n = 0;
    for (const auto& w : s.writes) n += w.result > 0 ? static_cast<std::size_t>(w.result) : 0;
    return n == up.size();
  }));
  EXPECT_TRUE(fakebridge::written(1) == up);

  // The bridge ends its side: the far end reads every byte, then end of stream.
  with([](State& s) { s.ended.insert(1); });
  EXPECT_TRUE(relay.run(read_to_end(*far)) == down);
  ASSERT_TRUE(fakebridge::wait_until([](State& s) { return s.closes[1] == 1; }));
  with([](State& s) {
    // Waiting calls ran on the blocking pool, never on the run time's threads.
    EXPECT_EQ(s.waiting_threads.count("relay-io"), 0u);
    EXPECT_FALSE(s.waiting_threads.empty());
  });
}

TEST_F(Wrapper, LocalHalfCloseEndsTheStreamAtOnce) {
  with([](State& s) {
    s.accepts = {4};
    s.endless.insert(4);  // the bridge always has more to deliver
  });
  Relay relay;
  auto frp = started();
  auto streams = frp.into_streams(relay.context());
  auto far = relay.run(pop(*streams));
  ASSERT_TRUE(far);
  // The pump has filled the far end's direction and waits for room.
  ASSERT_TRUE(fakebridge::wait_until([](State& s) { return s.delivered[4] >= 2 * frp_client::kPumpBlock; }));
  far->shutdown_send();
  ASSERT_TRUE(fakebridge::wait_until([](State& s) { return s.closes[4] == 1; }));
  // The near end is gone: what was buffered, then end of stream.
  const std::string rest = relay.run(read_to_end(*far));
  EXPECT_LE(rest.size(), 2 * frp_client::kPumpBlock);
  EXPECT_EQ(rest.find_first_not_of('e'), std::string::npos);
  relay.shutdown();
  with([](State& s) { EXPECT_EQ(s.closes[4], 1); });
}

TEST_F(Wrapper, ClosedQueueDuringHandOverClosesThatStreamAndStops) {
  with([](State& s) {
    for (int id = 1; id <= 17; ++id) s.accepts.push_back(id);
  });
  Relay relay;
  auto frp = started();
  auto streams = frp.into_streams(relay.context());
  // Sixteen queued, the seventeenth waiting for room.
  ASSERT_TRUE(fakebridge::wait_until([&](State& s) { return s.accepts.empty() && streams->size() == 16; }));
  with([](State& s) { EXPECT_EQ(s.stop_calls, 0); });
  streams.reset();
  ASSERT_TRUE(fakebridge::wait_until([](State& s) { return s.stop_calls >= 1 && s.closes[17] >= 1; }));
  // The queued far ends went with the queue: every stream ends on the bridge.
  ASSERT_TRUE(fakebridge::wait_until([](State& s) {
    for (int id = 1; id <= 17; ++id)
      if (s.closes[id] == 0) return false;
    return true;
  })) << [] {
    std::string open;
    with([&](State& s) {
      for (int id = 1; id <= 17; ++id)
        if (s.closes[id] == 0) open.append(" ").append(std::to_string(id));
    });
    return "still open:" + open;
  }();
}

TEST_F(Wrapper, AcceptFailureStopsAndEndsTheQueue) {
  for (std::int64_t failure : {0, -3, -4, -9}) {
    SCOPED_TRACE(failure);
    fakebridge::reset();
    with([&](State& s) {
      s.accepts = {3, failure};
      s.ended.insert(3);
      });
    Relay relay;
    auto frp = started();
    auto streams = frp.into_streams(relay.context());
    EXPECT_TRUE(relay.run(pop(*streams)));
    EXPECT_FALSE(relay.run(pop(*streams)));  // no more streams: the queue has ended
    ASSERT_TRUE(fakebridge::wait_until([](State& s) { return s.stop_calls >= 1; }));
  }
}
