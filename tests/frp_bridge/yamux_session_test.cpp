// The multiplexer's frames as a raw peer on loopback sees them.
#include "yamux_session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

using namespace quorvel::frp;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

struct Fixture {
  asio::io_context io;
  yamux::Strand strand{asio::make_strand(io.get_executor())};
  asio::io_context peer_io;
  tcp::acceptor acceptor{peer_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  tcp::socket peer{peer_io};
  std::shared_ptr<yamux::Session> session;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread runner;

  // Small socket buffers make a peer that stops reading hold the session's writer at
  // once, so what the session keeps for it stays in the session.
  explicit Fixture(yamux::Options o = {}, bool small_buffers = false) {
    tcp::socket client(io);
    client.open(tcp::v4());
    if (small_buffers) {
      client.set_option(asio::socket_base::send_buffer_size(4096));
      acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
    }
    client.connect(acceptor.local_endpoint());
    acceptor.accept(peer);
    session = yamux::Session::start(strand, tcp_transport(std::move(client)), o);
    runner = std::thread([this] { io.run(); });
  }
  ~Fixture() {
    asio::post(strand, [s = session] { s->close(); });
    session.reset();
    peer.close();
    work.reset();
    runner.join();
  }
  std::array<std::uint8_t, 12> read_header() {
    std::array<std::uint8_t, 12> h{};
    asio::read(peer, asio::buffer(h));
    return h;
  }
  // The peer's writes from several threads (a flood, and answers to the session's pings)
  // go through here. A blocking write of many frames lets the kernel take another thread's
  // write while it waits for room, in the middle of a frame, so each piece is whole frames
  // and is written under the lock.
  void send(const yamux::Header& h) {
    std::lock_guard lk(peer_write_m);
    asio::write(peer, asio::buffer(yamux::encode(h)));
  }
  void send_frames(const std::vector<std::uint8_t>& bytes, boost::system::error_code& ec) {
    constexpr std::size_t kPiece = 1024 * 12;  // whole frames of 12 bytes (pings, window updates)
    for (std::size_t at = 0; at < bytes.size() && !ec;) {
      const std::size_t n = std::min(kPiece, bytes.size() - at);
      std::lock_guard lk(peer_write_m);
      asio::write(peer, asio::buffer(bytes.data() + at, n), ec);
      at += n;
    }
  }
  std::mutex peer_write_m;
  std::shared_ptr<yamux::Stream> open() {
    std::promise<std::shared_ptr<yamux::Stream>> p;
    asio::post(strand, [&] { p.set_value(session->open_stream()); });
    return p.get_future().get();
  }
};

}  // namespace

TEST(YamuxSession, NewStreamOpensWithItsWindowInTheSynAndIdsAreOdd) {
  Fixture f;
  auto s1 = f.open();
  auto s2 = f.open();
  std::array<std::uint8_t, 12> first{0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x5c, 0x00, 0x00};
  EXPECT_EQ(f.read_header(), first);
  auto h2 = yamux::decode(f.read_header().data());
  ASSERT_TRUE(h2);
  EXPECT_EQ(h2->stream_id, 3u);
  EXPECT_EQ(h2->flags, yamux::syn);
}

TEST(YamuxSession, AnswersPingsAndRefusesServerStreams) {
  Fixture f;
  f.send({yamux::FrameType::ping, yamux::syn, 0, 0x01020304});
  auto pong = yamux::decode(f.read_header().data());
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->type, yamux::FrameType::ping);
  EXPECT_EQ(pong->flags, yamux::ack);
  EXPECT_EQ(pong->length, 0x01020304u);

  f.send({yamux::FrameType::window_update, yamux::syn, 2, 0});
  auto rst = yamux::decode(f.read_header().data());
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->stream_id, 2u);
  EXPECT_EQ(rst->flags, yamux::rst);
}

TEST(YamuxSession, DataBeyondTheWindowEndsTheSessionWithProtocolError) {
  Fixture f;
  auto s = f.open();
  f.read_header();  // the SYN
  f.send({yamux::FrameType::data, yamux::ack, 1, 6291456 + 1});
  auto goaway = yamux::decode(f.read_header().data());
  ASSERT_TRUE(goaway);
  EXPECT_EQ(goaway->type, yamux::FrameType::go_away);
  EXPECT_EQ(goaway->length, 1u);
  char b;
  boost::system::error_code ec;
  f.peer.read_some(asio::buffer(&b, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST(YamuxSession, UnansweredKeepAliveEndsTheSession) {
  yamux::Options o;
  o.keepalive_interval = std::chrono::milliseconds(50);
  o.keepalive_timeout = std::chrono::milliseconds(200);
  Fixture f(o);
  auto ping = yamux::decode(f.read_header().data());
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->type, yamux::FrameType::ping);
  EXPECT_EQ(ping->flags, yamux::syn);
  // Never answered: the session ends the connection by itself.
  char b[64];
  boost::system::error_code ec;
  while (!ec) f.peer.read_some(asio::buffer(b), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST(YamuxSession, ReadsDataSendsWindowUpdatesAndHonoursThePeersWindow) {
  Fixture f;
  auto s = f.open();
  f.read_header();
  // The peer acknowledges and sends 4 MiB: once half the window is read again, one
  // update gives it back.
  std::string payload(4 << 20, 'x');
  f.send({yamux::FrameType::data, yamux::ack, 1, static_cast<std::uint32_t>(payload.size())});
  asio::write(f.peer, asio::buffer(payload));
  std::promise<std::size_t> got;
  asio::co_spawn(f.strand, [&]() -> kit::awaitable<void> {
    std::vector<char> buf(1 << 20);
    std::size_t total = 0;
    while (total < payload.size()) {
      kit::error_code ec;
      total += co_await s->read_some(asio::buffer(buf), ec);
      if (ec) break;
    }
    got.set_value(total);
  }, asio::detached);
  EXPECT_EQ(got.get_future().get(), payload.size());
  auto upd = yamux::decode(f.read_header().data());
  ASSERT_TRUE(upd);
  EXPECT_EQ(upd->type, yamux::FrameType::window_update);
  EXPECT_EQ(upd->length, 3u << 20);

  // Our writes stop at the peer's initial window of 256 KiB until it grows it.
  std::promise<std::size_t> wrote;
  std::string out(300 * 1024, 'y');
  asio::co_spawn(f.strand, [&]() -> kit::awaitable<void> {
    kit::error_code ec;
    wrote.set_value(co_await s->write(asio::buffer(out), ec));
  }, asio::detached);
  auto d = yamux::decode(f.read_header().data());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->type, yamux::FrameType::data);
  EXPECT_EQ(d->length, 256u * 1024);
  std::string sink(d->length, '\0');
  asio::read(f.peer, asio::buffer(sink));
  f.send({yamux::FrameType::window_update, 0, 1, 1 << 20});
  auto d2 = yamux::decode(f.read_header().data());
  ASSERT_TRUE(d2);
  EXPECT_EQ(d2->length, 300u * 1024 - 256u * 1024);
  sink.resize(d2->length);
  asio::read(f.peer, asio::buffer(sink));
  EXPECT_EQ(wrote.get_future().get(), out.size());
}

TEST(YamuxSession, FinFollowsTheStreamsDataStillQueued) {
  Fixture f;
  auto s = f.open();
  f.read_header();  // SYN
  // Data taken off the strand's path, more from the strand, then the stream's FIN, all
  // before the writer runs: the FIN must come after every byte.
  std::string out(1000, 'z');
  std::promise<void> done;
  asio::post(f.strand, [&] {
    EXPECT_EQ(s->try_write(asio::buffer(out)), out.size());
    asio::co_spawn(f.strand, [&]() -> kit::awaitable<void> {
      kit::error_code ec;
      std::string more = "tail";
      EXPECT_EQ(co_await s->write(asio::buffer(more), ec), more.size());
      s->close();
      done.set_value();
    }, asio::detached);
  });
  done.get_future().get();
  std::string got;
  for (bool fin = false; !fin;) {
    auto h = yamux::decode(f.read_header().data());
    ASSERT_TRUE(h);
    ASSERT_EQ(h->stream_id, 1u);
    if (h->type == yamux::FrameType::data) {
      std::string part(h->length, '\0');
      asio::read(f.peer, asio::buffer(part));
      got += part;
    }
    fin = h->flags & yamux::fin;
  }
  EXPECT_EQ(got, out + "tail");
}

namespace {

std::vector<std::uint8_t> frames(std::size_t n, const std::function<yamux::Header(std::size_t)>& make) {
  std::vector<std::uint8_t> out;
  out.reserve(n * 12);
  for (std::size_t i = 0; i < n; ++i) {
    auto f = yamux::encode(make(i));
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

yamux::Header ping(std::size_t i) { return {yamux::FrameType::ping, yamux::syn, 0, static_cast<std::uint32_t>(i + 1)}; }

}  // namespace

// A peer that floods pings gets answers only as fast as it reads them: while it does not
// read, the session keeps a few answers, not one per ping. Meanwhile the session's own
// keep-alive goes on, and a stop ends it at once.
TEST(YamuxSession, PingFloodKeepsTheAnswersFewAndTheKeepAliveAndStopPrompt) {
  yamux::Options o;
  o.keepalive_interval = std::chrono::milliseconds(100);
  o.keepalive_timeout = std::chrono::seconds(60);
  o.write_timeout = std::chrono::seconds(60);
  Fixture f(o, true);
  auto s = f.open();
  constexpr std::size_t kFlood = 100000;
  // The flood, then one data byte on our stream: once it is read, every ping before it was.
  auto flood = frames(kFlood, ping);
  auto marker = yamux::encode({yamux::FrameType::data, yamux::ack, 1, 1});
  flood.insert(flood.end(), marker.begin(), marker.end());
  flood.push_back('x');
  std::promise<void> read_marker;
  asio::co_spawn(f.strand, [&]() -> kit::awaitable<void> {
    char b;
    kit::error_code ec;
    co_await s->read_some(asio::buffer(&b, 1), ec);
    read_marker.set_value();
    s->close();  // its FIN goes out behind every answer queued so far
  }, asio::detached);
  asio::write(f.peer, asio::buffer(flood));
  ASSERT_EQ(read_marker.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the session never read the byte behind the flood";

  // Now the peer reads: the answers it gets up to the FIN are what the session kept.
  std::size_t answers = 0;
  for (;;) {
    auto h = yamux::decode(f.read_header().data());
    ASSERT_TRUE(h);
    if (h->type == yamux::FrameType::window_update && (h->flags & yamux::fin)) break;
    ASSERT_NE(h->type, yamux::FrameType::go_away);
    if (h->type == yamux::FrameType::ping && h->flags == yamux::ack) ++answers;
    if (h->type == yamux::FrameType::ping && h->flags == yamux::syn) f.send({yamux::FrameType::ping, yamux::ack, 0, h->length});
  }
  EXPECT_LT(answers, kFlood / 10);

  // A second flood while the peer reads and answers the session's own pings.
  std::atomic<int> our_pings{0};
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    for (;;) {
      std::array<std::uint8_t, 12> raw{};
      boost::system::error_code ec;
      asio::read(f.peer, asio::buffer(raw), ec);
      if (ec) break;
      auto h = yamux::decode(raw.data());
      if (!h || h->type == yamux::FrameType::go_away) break;
      if (h->type == yamux::FrameType::ping && h->flags == yamux::syn) {
        ++our_pings;
        f.send({yamux::FrameType::ping, yamux::ack, 0, h->length});
      }
    }
    ended = true;
  });
  boost::system::error_code wec;
  f.send_frames(frames(kFlood, ping), wec);
  EXPECT_FALSE(wec) << "the second flood: " << wec.message();
  int seen = our_pings;
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (our_pings < seen + 3 && !ended && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(our_pings, seen + 3) << "the session's keep-alive pings stopped after the flood";
  EXPECT_FALSE(ended) << "the session ended under the flood";

  // A stop in the middle of a third flood.
  std::thread flooder([&] {
    boost::system::error_code ec;
    auto more = frames(kFlood, ping);
    for (int i = 0; i < 50 && !ec && !ended; ++i) f.send_frames(more, ec);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::promise<void> closed;
  asio::post(f.strand, [&] {
    f.session->abort();
    asio::co_spawn(f.strand, [&, s = f.session]() -> kit::awaitable<void> {
      co_await s->wait_closed();
      closed.set_value();
    }, asio::detached);
  });
  EXPECT_EQ(closed.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the stop did not end the session";
  reader.join();
  boost::system::error_code ignored;
  f.peer.shutdown(tcp::socket::shutdown_both, ignored);
  flooder.join();
}

// A peer that opens streams (which we refuse) faster than it reads the refusals fills the
// control queue: the session ends at once with no_buffer_space, without a GoAway (one would
// wait behind the same unread writes), instead of holding them all.
TEST(YamuxSession, ControlQueuePastItsBoundEndsTheSession) {
  Fixture f({}, true);
  constexpr std::size_t kFlood = 50000;
  std::thread flooder([&] {
    boost::system::error_code ec;
    asio::write(f.peer, asio::buffer(frames(kFlood, [](std::size_t i) {
      return yamux::Header{yamux::FrameType::window_update, yamux::syn, static_cast<std::uint32_t>(2 * i + 2), 0};
    })), ec);
  });
  std::promise<kit::error_code> ended;
  asio::co_spawn(f.strand, [&, s = f.session]() -> kit::awaitable<void> {
    co_await s->wait_closed();
    ended.set_value(s->error());
  }, asio::detached);
  auto fut = ended.get_future();
  bool done = fut.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  f.peer.close();
  flooder.join();
  ASSERT_TRUE(done) << "the session still holds the refusals of a peer that does not read them";
  EXPECT_EQ(fut.get(), asio::error::no_buffer_space);
}
