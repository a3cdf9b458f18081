// The multiplexer's frames as a raw peer on loopback sees them.
#include "yamux_session.hpp"

#include <gtest/gtest.h>

#include <future>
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
  std::thread runner;

  explicit Fixture(yamux::Options o = {}) {
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(peer);
    session = yamux::Session::start(strand, tcp_transport(std::move(client)), o);
    runner = std::thread([this] { io.run(); });
  }
  ~Fixture() {
    asio::post(strand, [s = session] { s->close(); });
    session.reset();
    peer.close();
    runner.join();
  }
  std::array<std::uint8_t, 12> read_header() {
    std::array<std::uint8_t, 12> h{};
    asio::read(peer, asio::buffer(h));
    return h;
  }
  void send(const yamux::Header& h) { asio::write(peer, asio::buffer(yamux::encode(h))); }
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
