#include "memory_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "../kit/test_support.hpp"
#include "two_loops.hpp"

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;
using boost::system::error_code;
using kit::awaitable;
using lk::MemoryStream;
using lk::make_memory_duplex;
using lk::test::TwoLoops;

namespace {

std::vector<unsigned char> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> v(n);
  for (auto& b : v) b = static_cast<unsigned char>(rng());
  return v;
}

// Runs what is ready; restart() first because poll() leaves a loop that ran out of work stopped.
void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Completion record of a callback-style operation, for tests that poll one io_context.
struct Outcome {
  bool done = false;
  error_code ec;
  std::size_t n = 0;
  auto handler() {
    return [this](error_code e, std::size_t k) {
      done = true;
      ec = e;
      n = k;
    };
  }
};

// Writes `data` in random chunks, each split over up to three buffers (gather), then
// shuts the sending side down. Counts completions seen off the stream's own loop.
awaitable<void> send_all(MemoryStream& s, const std::vector<unsigned char>& data, unsigned seed,
                         TwoLoops& loops, int loop, std::atomic<int>& off_loop) {
  std::mt19937 rng(seed);
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t chunk = std::min<std::size_t>(data.size() - pos, 1 + rng() % 100000);
    std::size_t cut1 = rng() % (chunk + 1), cut2 = cut1 + rng() % (chunk - cut1 + 1);
    std::array<asio::const_buffer, 3> bufs{asio::buffer(data.data() + pos, cut1),
                                           asio::buffer(data.data() + pos + cut1, cut2 - cut1),
                                           asio::buffer(data.data() + pos + cut2, chunk - cut2)};
    auto [ec, n] = co_await s.async_write_some(bufs, asio::as_tuple(asio::use_awaitable));
    if (!loops.on_loop(loop)) ++off_loop;
    if (ec) throw boost::system::system_error(ec);
    if (n == 0 || n > chunk) throw std::runtime_error("write_some moved " + std::to_string(n) + " of " + std::to_string(chunk));
    pos += n;
  }
  s.shutdown_send();
}

// Reads until end of stream into random scatter buffers (two at a time).
awaitable<std::vector<unsigned char>> receive_all(MemoryStream& s, unsigned seed, TwoLoops& loops, int loop,
                                                  std::atomic<int>& off_loop) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> got, one(70000), two(70000);
  for (;;) {
    std::array<asio::mutable_buffer, 2> bufs{asio::buffer(one.data(), 1 + rng() % one.size()),
                                             asio::buffer(two.data(), rng() % two.size())};
    auto [ec, n] = co_await s.async_read_some(bufs, asio::as_tuple(asio::use_awaitable));
    if (!loops.on_loop(loop)) ++off_loop;
    if (ec == asio::error::eof && n == 0) co_return got;
    if (ec) throw boost::system::system_error(ec);
    std::size_t first = std::min(n, bufs[0].size());
    got.insert(got.end(), one.begin(), one.begin() + first);
    got.insert(got.end(), two.begin(), two.begin() + (n - first));
  }
}

}  // namespace

struct RoundTripCase {
  std::size_t capacity;
  std::size_t bytes;
};

class MemoryStreamRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Both directions at once, the ends on two io_contexts run by two threads: every byte
// arrives once and in order, and every operation completes on its own end's loop.
TEST_P(MemoryStreamRoundTrip, BothDirectionsAcrossTwoThreadsKeepDataAndOrder) {
  auto [capacity, bytes] = GetParam();
  TwoLoops loops;
  auto [a, b] = make_memory_duplex(loops.ex(0), loops.ex(1), capacity);
  auto a_data = random_bytes(bytes, 1), b_data = random_bytes(bytes + 17, 2);
  std::atomic<int> off_loop{0};
  auto a_sends = loops.spawn(0, [&] { return send_all(a, a_data, 11, loops, 0, off_loop); });
  auto b_sends = loops.spawn(1, [&] { return send_all(b, b_data, 12, loops, 1, off_loop); });
  auto a_gets = loops.spawn(0, [&] { return receive_all(a, 13, loops, 0, off_loop); });
  auto b_gets = loops.spawn(1, [&] { return receive_all(b, 14, loops, 1, off_loop); });
  a_sends.get();
  b_sends.get();
  auto at_a = a_gets.get(), at_b = b_gets.get();
  EXPECT_EQ(at_b.size(), a_data.size());
  EXPECT_TRUE(at_b == a_data);
  EXPECT_EQ(at_a.size(), b_data.size());
  EXPECT_TRUE(at_a == b_data);
  EXPECT_EQ(off_loop.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Capacities, MemoryStreamRoundTrip,
                         ::testing::Values(RoundTripCase{65536, 10 << 20},  // the server's size
                                           RoundTripCase{4099, 1 << 20},    // the ring wraps at odd places
                                           RoundTripCase{7, 64 << 10}));

// A direction holds exactly 65,536 bytes: a write beyond that is partial, the next one
// waits until the reader makes room and then takes only the room made.
TEST(MemoryStream, BackPressureAtExactlyTheCapacity) {
  asio::io_context io;
  auto [a, b] = make_memory_duplex(io.get_executor(), io.get_executor());
  std::vector<char> big(100000, 'x');

  Outcome first;
  a.async_write_some(asio::buffer(big), first.handler());
  EXPECT_FALSE(first.done);  // posted, never inline
  settle(io);
  ASSERT_TRUE(first.done);
  EXPECT_FALSE(first.ec);
  EXPECT_EQ(first.n, 65536u);

  Outcome parked;
  a.async_write_some(asio::buffer(big.data(), 10), parked.handler());
  settle(io);
  EXPECT_FALSE(parked.done);

  std::vector<char> sink(1000);
  Outcome read;
  b.async_read_some(asio::buffer(sink), read.handler());
  settle(io);
  EXPECT_EQ(read.n, 1000u);
  ASSERT_TRUE(parked.done);
  EXPECT_EQ(parked.n, 10u);

  // 990 bytes of room are left: a 2,000-byte write takes exactly those.
  Outcome topping;
  a.async_write_some(asio::buffer(big.data(), 2000), topping.handler());
  settle(io);
  EXPECT_EQ(topping.n, 990u);

  std::size_t drained = 0;
  std::vector<char> large(200000);
  Outcome r;
  b.async_read_some(asio::buffer(large), r.handler());
  settle(io);
  drained += r.n;
  EXPECT_EQ(drained, 65536u);
  Outcome empty;
  b.async_read_some(asio::buffer(large), empty.handler());
  settle(io);
  EXPECT_FALSE(empty.done);  // nothing buffered: the read waits
  a.close();
  settle(io);
  EXPECT_EQ(empty.ec, asio::error::eof);
}

// Half-close: the peer reads what was buffered, then end of stream, while the other
// direction keeps working; the half-closed side can no longer write.
TEST(MemoryStream, HalfCloseGivesEofAfterBufferedDataOtherDirectionWorks) {
  asio::io_context io;
  auto [a, b] = make_memory_duplex(io.get_executor(), io.get_executor());
  kit::test::run(io, [&]() -> awaitable<void> {
    co_await asio::async_write(a, asio::buffer(std::string("hello")), asio::use_awaitable);
    a.shutdown_send();
    auto [wec, wn] = co_await a.async_write_some(asio::buffer("x", 1), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(wec, asio::error::broken_pipe);
    EXPECT_EQ(wn, 0u);

    std::string got(16, '\0');
    auto n = co_await b.async_read_some(asio::buffer(got), asio::use_awaitable);
    EXPECT_EQ(got.substr(0, n), "hello");
    auto [ec, zero] = co_await b.async_read_some(asio::buffer(got), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(zero, 0u);

    co_await asio::async_write(b, asio::buffer(std::string("back")), asio::use_awaitable);
    n = co_await a.async_read_some(asio::buffer(got), asio::use_awaitable);
    EXPECT_EQ(got.substr(0, n), "back");
  }());
}

// A read already waiting when the writer shuts down wakes with end of stream.
TEST(MemoryStream, HalfCloseWakesAWaitingReader) {
  TwoLoops loops;
  auto [a, b] = make_memory_duplex(loops.ex(0), loops.ex(1));
  auto reader = loops.spawn(1, [&]() -> awaitable<error_code> {
    std::array<char, 8> buf;
    auto [ec, n] = co_await b.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    co_return ec;
  });
  std::this_thread::sleep_for(20ms);  // lets the read park (either order must work)
  asio::post(loops.io[0], [&] { a.shutdown_send(); });
  EXPECT_EQ(reader.get(), asio::error::eof);
}

enum class Ending { close, destroy };

class MemoryStreamClose : public ::testing::TestWithParam<Ending> {};

// Closing an end (or destroying it) wakes what waits on both ends: its own operations
// are aborted, the peer reads end of stream after the buffered bytes and cannot write.
TEST_P(MemoryStreamClose, WakesPendingReadsOnBothEnds) {
  asio::io_context io;
  auto pair = std::make_unique<std::pair<MemoryStream, MemoryStream>>(
      make_memory_duplex(io.get_executor(), io.get_executor(), 16));
  auto& [a, b] = *pair;
  std::array<char, 8> abuf, bbuf;
  Outcome a_read, b_read;
  a.async_read_some(asio::buffer(abuf), a_read.handler());
  b.async_read_some(asio::buffer(bbuf), b_read.handler());
  settle(io);
  ASSERT_FALSE(a_read.done || b_read.done);

  if (GetParam() == Ending::close) {
    a.close();
  } else {
    MemoryStream gone(std::move(a));
  }
  EXPECT_FALSE(a_read.done || b_read.done);  // completions are posted
  settle(io);
  EXPECT_EQ(a_read.ec, asio::error::operation_aborted);
  EXPECT_EQ(b_read.ec, asio::error::eof);

  Outcome b_write, a_after;
  b.async_write_some(asio::buffer("x", 1), b_write.handler());
  a.async_read_some(asio::buffer(abuf), a_after.handler());  // closed or moved-from
  settle(io);
  EXPECT_EQ(b_write.ec, asio::error::broken_pipe);
  EXPECT_EQ(a_after.ec, asio::error::bad_descriptor);
  EXPECT_FALSE(a.is_open());
  EXPECT_TRUE(b.is_open());
}

TEST_P(MemoryStreamClose, WakesPendingWritesOnBothEndsAndKeepsWhatWasSent) {
  asio::io_context io;
  auto pair = std::make_unique<std::pair<MemoryStream, MemoryStream>>(
      make_memory_duplex(io.get_executor(), io.get_executor(), 16));
  auto& [a, b] = *pair;
  const std::string sent = "0123456789abcdef";
  Outcome fill_a, fill_b, a_write, b_write;
  a.async_write_some(asio::buffer(sent), fill_a.handler());
  b.async_write_some(asio::buffer(sent), fill_b.handler());
  settle(io);
  ASSERT_EQ(fill_a.n, 16u);
  ASSERT_EQ(fill_b.n, 16u);
  a.async_write_some(asio::buffer(sent), a_write.handler());
  b.async_write_some(asio::buffer(sent), b_write.handler());
  settle(io);
  ASSERT_FALSE(a_write.done || b_write.done);

  if (GetParam() == Ending::close) {
    a.close();
  } else {
    MemoryStream gone(std::move(a));
  }
  settle(io);
  EXPECT_EQ(a_write.ec, asio::error::operation_aborted);
  EXPECT_EQ(a_write.n, 0u);
  EXPECT_EQ(b_write.ec, asio::error::broken_pipe);
  EXPECT_EQ(b_write.n, 0u);

  std::string got(32, '\0');
  Outcome r1, r2;
  b.async_read_some(asio::buffer(got), r1.handler());
  settle(io);
  EXPECT_EQ(got.substr(0, r1.n), sent);
  b.async_read_some(asio::buffer(got), r2.handler());
  settle(io);
  EXPECT_EQ(r2.ec, asio::error::eof);
}

INSTANTIATE_TEST_SUITE_P(Endings, MemoryStreamClose, ::testing::Values(Ending::close, Ending::destroy));

// A read that loses a race against a timer completes with operation_aborted and takes
// no bytes: what arrives later goes whole to the next read. The same holds for writes.
TEST(MemoryStream, CancelledOperationsTransferNothing) {
  asio::io_context io;
  auto [a, b] = make_memory_duplex(io.get_executor(), io.get_executor());
  kit::test::run(io, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::array<char, 16> buf{};
    asio::steady_timer timer(ex, 20ms);
    auto first = co_await (b.async_read_some(asio::buffer(buf), asio::use_awaitable) ||
                           timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u);
    co_await asio::async_write(a, asio::buffer(std::string("abc")), asio::use_awaitable);
    auto n = co_await b.async_read_some(asio::buffer(buf), asio::use_awaitable);
    EXPECT_EQ(std::string(buf.data(), n), "abc");

    // Fill the direction, then let a write of "XYZ" lose against a timer.
    std::vector<char> fill(65536, 'f');
    co_await asio::async_write(a, asio::buffer(fill), asio::use_awaitable);
    timer.expires_after(20ms);
    auto second = co_await (a.async_write_some(asio::buffer(std::string("XYZ")), asio::use_awaitable) ||
                            timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(second.index(), 1u);
    std::string rest;
    std::vector<char> chunk(100000);
    auto drain = [&]() -> awaitable<void> {
      for (;;) {
        auto [ec, k] = co_await b.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        rest.append(chunk.data(), k);
      }
    };
    std::size_t k = co_await b.async_read_some(asio::buffer(chunk), asio::use_awaitable);
    rest.append(chunk.data(), k);
    EXPECT_EQ(k, 65536u);
    co_await asio::async_write(a, asio::buffer(std::string("Q")), asio::use_awaitable);
    a.shutdown_send();
    co_await drain();
    EXPECT_EQ(rest.size(), 65537u);
    EXPECT_EQ(rest.substr(65530), "ffffffQ");
  }());
}

// Cancellations racing with data from another thread: each read either takes bytes or
// is aborted having taken none, so the bytes that reads returned are the whole stream.
TEST(MemoryStream, CancellationRacingDataNeverLosesOrDuplicatesBytes) {
  TwoLoops loops;
  auto [a, b] = make_memory_duplex(loops.ex(0), loops.ex(1), 4096);
  auto data = random_bytes(1 << 20, 3);
  std::atomic<int> off_loop{0};
  // Small writes with random pauses, so that reads often wait when their cancellation comes.
  auto sends = loops.spawn(0, [&]() -> awaitable<void> {
    std::mt19937 rng(21);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (std::size_t pos = 0; pos < data.size();) {
      std::size_t chunk = std::min<std::size_t>(data.size() - pos, 1 + rng() % 4096);
      pos += co_await a.async_write_some(asio::buffer(data.data() + pos, chunk), asio::use_awaitable);
      if (!loops.on_loop(0)) ++off_loop;
      if (rng() % 2) {
        pause.expires_after(std::chrono::microseconds(rng() % 80));
        co_await pause.async_wait(asio::use_awaitable);
      }
    }
    a.shutdown_send();
  });
  auto gets = loops.spawn(1, [&]() -> awaitable<std::pair<std::vector<unsigned char>, int>> {
    std::mt19937 rng(22);
    std::vector<unsigned char> got, buf(8192);
    asio::cancellation_signal signal;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    int aborted = 0;
    for (;;) {
      // The signal is emitted on this loop's thread, as cancellation slots require.
      timer.expires_after(std::chrono::microseconds(rng() % 40));
      timer.async_wait([&](error_code ec) {
        if (!ec) signal.emit(asio::cancellation_type::terminal);
      });
      auto [ec, n] = co_await b.async_read_some(asio::buffer(buf.data(), 1 + rng() % buf.size()),
                                                asio::bind_cancellation_slot(signal.slot(),
                                                                             asio::as_tuple(asio::use_awaitable)));
      timer.cancel();
      if (ec == asio::error::operation_aborted) {
        if (n != 0) throw std::runtime_error("an aborted read moved bytes");
        ++aborted;
        continue;
      }
      if (ec == asio::error::eof) break;
      if (ec) throw boost::system::system_error(ec);
      got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    // A timer handler already queued may still emit: keep the signal alive until it ran.
    co_await kit::test::sleep_for(1ms);
    co_return std::pair{std::move(got), aborted};
  });
  sends.get();
  auto [got, aborted] = gets.get();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_GT(aborted, 0);
  EXPECT_EQ(off_loop.load(), 0);
}

// An io_context destroyed while one of its coroutines waits on its end (a server that
// drops what it still serves with its run time): the waiting coroutine is destroyed with
// the context, as it would be with a socket, which closes its end; the other end, on a
// context that lives on, sees the close and nothing is posted into the dead context.
TEST(MemoryStream, DestroyedContextDropsItsWaitingOperations) {
  asio::io_context survivor;
  auto io = std::make_unique<asio::io_context>();
  auto [a, b] = make_memory_duplex(io->get_executor(), survivor.get_executor(), 16);
  struct FrameGone {
    bool* flag;
    ~FrameGone() { *flag = true; }
  };
  bool frame_gone = false;
  asio::co_spawn(*io, [end = std::move(a), &frame_gone]() mutable -> awaitable<void> {
    FrameGone guard{&frame_gone};
    std::array<char, 8> buf;
    co_await end.async_read_some(asio::buffer(buf), asio::use_awaitable);
    ADD_FAILURE() << "the read completed";
  }, asio::detached);
  io->poll();
  ASSERT_FALSE(frame_gone);
  io.reset();
  EXPECT_TRUE(frame_gone);

  Outcome write, read;
  std::array<char, 8> buf;
  b.async_write_some(asio::buffer("x", 1), write.handler());
  b.async_read_some(asio::buffer(buf), read.handler());
  settle(survivor);
  EXPECT_EQ(write.ec, asio::error::broken_pipe);
  EXPECT_EQ(read.ec, asio::error::eof);
}

// The small cases of the operation contract.
TEST(MemoryStream, EdgeCompletions) {
  asio::io_context io;
  auto [a, b] = make_memory_duplex(io.get_executor(), io.get_executor());
  EXPECT_EQ(a.local_endpoint(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 8787));
  EXPECT_EQ(b.remote_endpoint(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 8787));

  Outcome zero_read, zero_write;
  b.async_read_some(asio::mutable_buffer(), zero_read.handler());  // nothing buffered, still at once
  a.async_write_some(asio::const_buffer(), zero_write.handler());
  settle(io);
  EXPECT_TRUE(zero_read.done && !zero_read.ec && zero_read.n == 0);
  EXPECT_TRUE(zero_write.done && !zero_write.ec && zero_write.n == 0);

  // Move assignment closes the end it replaces.
  auto [c, d] = make_memory_duplex(io.get_executor(), io.get_executor());
  Outcome d_read;
  std::array<char, 4> buf;
  d.async_read_some(asio::buffer(buf), d_read.handler());
  c = std::move(a);
  settle(io);
  EXPECT_EQ(d_read.ec, asio::error::eof);
  Outcome via_c;
  c.async_write_some(asio::buffer("hi", 2), via_c.handler());
  b.async_read_some(asio::buffer(buf), d_read.handler());
  settle(io);
  EXPECT_EQ(via_c.n, 2u);
  EXPECT_EQ(std::string(buf.data(), d_read.n), "hi");

  EXPECT_THROW(make_memory_duplex(io.get_executor(), io.get_executor(), 0), std::invalid_argument);
}
