#include "bridge_session.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/system_timer.hpp>

namespace quorvel::frp {

namespace asio = kit::asio;
using kit::awaitable;
using kit::error_code;

std::string FrpStatus::to_json() const {
  // Every value is one of a fixed vocabulary of plain words, so no escaping is needed.
  std::string j = "{\"phase\":\"" + phase + "\"";
  if (!reason.empty()) j += ",\"reason\":\"" + reason + "\"";
  j += ",\"streams\":" + std::to_string(streams);
  j += ",\"backend\":\"in-process-memory\",\"publicReady\":false}";
  return j;
}

namespace {

struct Entry {
  explicit Entry(std::shared_ptr<yamux::Stream> c) : conn(std::move(c)) {}
  std::shared_ptr<yamux::Stream> conn;  // on the session's strand, but for try_read and try_write
  std::mutex read_lock;
  std::mutex write_lock;
};

IoResult outcome(std::size_t n, const error_code& ec) {
  if (n > 0) return {n, IoEnd::none};
  if (!ec || ec == asio::error::operation_aborted) return {0, IoEnd::timed_out};
  if (ec == asio::error::eof) return {0, IoEnd::end_of_stream};
  return {0, IoEnd::connection};
}

}  // namespace

// The io thread. It runs until the session is destroyed, so that an operation a caller
// hands to the strand always completes, even after the client has ended.
struct Session::Runner {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread;

  void finish() {
    work.reset();
    // What is left after a stop (yamux loops on closed sockets, timers) is dropped.
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

struct Session::State : std::enable_shared_from_this<State> {
  State(asio::io_context& io, BridgeConfig c, SessionOptions o)
      : strand(asio::make_strand(io.get_executor())), config(std::move(c)), opt(std::move(o)), deadline(strand),
        expiry(config.lease_expires_at) {}

  yamux::Strand strand;
  BridgeConfig config;
  SessionOptions opt;
  std::shared_ptr<ConnectionDiagnostics> diag = std::make_shared<ConnectionDiagnostics>();
  std::shared_ptr<FrpClient> client;
  asio::system_timer deadline;  // the lease's end; cancelled to wake the watcher

  // The session lock: never held while waiting, doing network work or closing streams.
  mutable std::mutex m;
  std::string phase = "registering";
  std::string reason;
  bool stopped = false;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::shared_ptr<Entry>> streams;
  std::int64_t expiry;

  // Admitted identifiers not yet accepted; taken inside the session lock, never around it.
  std::mutex pending_m;
  std::condition_variable pending_cv;
  std::deque<std::uint64_t> pending;
  bool pending_closed = false;

  std::mutex done_m;
  std::condition_variable done_cv;
  bool done = false;

  // On the strand: a work connection the client was given by the relay server.
  void admit(std::shared_ptr<yamux::Stream> conn, const StartWorkConn& swc) {
    if (swc.proxy_name != config.proxy_name) return conn->reset();
    bool kept = false;
    {
      std::lock_guard lk(m);
      if (!stopped && streams.size() < kMaxStreams) {
        std::uint64_t id = ++next_id;
        streams.emplace(id, std::make_shared<Entry>(conn));
        std::lock_guard pl(pending_m);
        if (pending.size() < kMaxStreams) {
          pending.push_back(id);
          kept = true;
        } else {
          streams.erase(id);
        }
      }
    }
    if (kept) {
      pending_cv.notify_one();
    } else {
      conn->reset();
    }
  }

  using Table = std::map<std::uint64_t, std::shared_ptr<Entry>>;

  // Under the session lock: the table goes empty at once, so the status never counts a
  // stream of an ended session. The connections are closed afterwards, outside the lock.
  Table take_streams() {
    Table old;
    old.swap(streams);
    return old;
  }

  void close_streams(Table old) {
    if (old.empty()) return;
    asio::post(strand, [old = std::move(old)] {
      for (auto& [id, e] : old) e->conn->reset();
    });
  }

  // After a stop or the lease's end: nothing is admitted or accepted any more.
  void cancel(Table old) {
    client->stop();
    close_streams(std::move(old));
    {
      std::lock_guard pl(pending_m);
      pending_closed = true;
      pending.clear();
    }
    pending_cv.notify_all();
    asio::post(strand, [self = shared_from_this()] { self->deadline.cancel(); });
  }

  void client_ended(bool failed) {
    Table old;
    {
      std::lock_guard lk(m);
      if (!stopped) {
        phase = failed ? "failed" : "closed";
        reason = failed ? "connection-failed" : "client-stopped";
      }
      old = take_streams();
    }
    close_streams(std::move(old));
    {
      std::lock_guard dl(done_m);
      done = true;
    }
    done_cv.notify_all();
  }

  awaitable<void> watch_deadline() {
    auto self = shared_from_this();
    for (;;) {
      std::int64_t until = 0;
      {
        std::lock_guard lk(m);
        if (stopped) co_return;
        until = expiry;
      }
      deadline.expires_at(std::chrono::system_clock::time_point(std::chrono::seconds(until)));
      error_code ec;
      co_await deadline.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      bool expired = false;
      Table old;
      {
        std::lock_guard lk(m);
        if (stopped) co_return;
        // A wake (a renewal) or a timer that ran out early: start over with the expiry.
        if (!ec && unix_now() >= expiry) {
          stopped = true;
          phase = "closed";
          reason = "lease-expired";
          expired = true;
          old = take_streams();
        }
      }
      if (expired) {
        cancel(std::move(old));
        co_return;
      }
    }
  }

  std::variant<std::shared_ptr<Entry>, IoEnd> find(std::uint64_t id) {
    std::lock_guard lk(m);
    if (stopped) return IoEnd::session_closed;
    auto it = streams.find(id);
    if (it == streams.end()) return IoEnd::unknown_stream;
    return it->second;
  }

  // Runs `op` on the strand and waits for it; at `until` the operation is cancelled
  // (a yamux read or write then gives back what it did so far). `ready` tells on the
  // strand whether the operation will finish at once, which spares the deadline timer
  // (and the system calls that re-arm it) on a busy stream. The caller's buffer stays in
  // use only until this returns, and nothing is copied on the way.
  template <class Ready, class Op>
  IoResult on_strand(std::chrono::steady_clock::time_point until, Ready ready, Op op) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto result = std::make_shared<std::promise<IoResult>>();
    auto fut = result->get_future();
    asio::co_spawn(
        strand,
        [this, signal, until, ready = std::move(ready), op = std::move(op)]() -> awaitable<IoResult> {
          if (ready()) co_return co_await op();
          // A cancelled wait inside the operation must end it with a count, not a throw.
          co_await asio::this_coro::throw_if_cancelled(false);
          auto timer = std::make_shared<asio::steady_timer>(strand, until);
          timer->async_wait([signal, timer](error_code ec) {
            if (!ec) signal->emit(asio::cancellation_type::terminal);
          });
          IoResult r = co_await op();
          timer->cancel();
          co_return r;
        },
        asio::bind_cancellation_slot(signal->slot(), [result](std::exception_ptr e, IoResult r) {
          result->set_value(e ? IoResult{0, IoEnd::connection} : r);
        }));
    return fut.get();
  }
};

kit::Result<std::unique_ptr<Session>> Session::start(BridgeConfig config, SessionOptions options) {
  if (!validate_bridge_config(config, unix_now())) return kit::fail(kConfigError);
  std::unique_ptr<Session> s(new Session());
  s->runner_ = std::make_unique<Runner>();
  auto st = std::make_shared<State>(s->runner_->io, std::move(config), std::move(options));
  s->state_ = st;

  std::weak_ptr<State> weak = st;
  auto connectors = [strand = st->strand, cfg = st->config, diag = st->diag, resolver = st->opt.resolver,
                     tls = st->opt.tls]() -> std::unique_ptr<RelayConnector> {
    return std::make_unique<TlsConnector>(strand, cfg, diag, resolver, tls);
  };
  auto on_work_conn = [weak](std::shared_ptr<yamux::Stream> conn, const StartWorkConn& swc) {
    if (auto self = weak.lock()) return self->admit(std::move(conn), swc);
    conn->reset();
  };
  st->client = std::make_shared<FrpClient>(st->strand, st->config, connectors, on_work_conn, st->opt.client);

  try {
    s->runner_->thread = std::thread([r = s->runner_.get()] { r->io.run(); });
  } catch (...) {
    return kit::fail(kConfigError);
  }
  asio::co_spawn(st->strand, st->watch_deadline(), asio::detached);
  st->client->start([weak](bool failed) {
    if (auto self = weak.lock()) self->client_ended(failed);
  });
  return s;
}

Session::~Session() {
  stop();
  runner_->finish();
  // The state goes before the io context whose strand and timers it holds; handlers the
  // context still keeps release their share when it is destroyed.
  state_.reset();
  runner_.reset();
}

kit::Result<std::uint64_t> Session::accept(std::chrono::milliseconds wait) {
  wait = std::clamp(wait, std::chrono::milliseconds(1), kMaxWait);
  auto until = std::chrono::steady_clock::now() + wait;
  auto& s = *state_;
  for (;;) {
    std::uint64_t id = 0;
    {
      std::unique_lock pl(s.pending_m);
      if (!s.pending_cv.wait_until(pl, until, [&] { return s.pending_closed || !s.pending.empty(); })) return 0;
      if (s.pending_closed) return kit::fail(kSessionClosed);
      id = s.pending.front();
      s.pending.pop_front();
    }
    std::lock_guard lk(s.m);
    if (s.stopped) return kit::fail(kSessionClosed);
    // A stream closed while it was queued is skipped within the same wait.
    if (s.streams.count(id)) return id;
  }
}

IoResult Session::read(std::uint64_t stream, std::span<std::uint8_t> buffer) {
  if (buffer.empty() || buffer.size() > kMaxIoBytes) return {0, IoEnd::bad_buffer};
  auto found = state_->find(stream);
  if (auto* end = std::get_if<IoEnd>(&found)) return {0, *end};
  auto& e = std::get<0>(found);
  std::lock_guard lk(e->read_lock);
  // Bytes already received are taken here, without a round trip through the strand.
  if (std::size_t n = e->conn->try_read(asio::buffer(buffer.data(), buffer.size()))) return {n, IoEnd::none};
  auto until = std::chrono::steady_clock::now() + kMaxWait;
  auto ready = [conn = e->conn] { return conn->read_ready(); };
  return state_->on_strand(until, ready, [conn = e->conn, buffer]() -> awaitable<IoResult> {
    error_code ec;
    std::size_t n = co_await conn->read_some(asio::buffer(buffer.data(), buffer.size()), ec);
    co_return outcome(n, ec);
  });
}

IoResult Session::write(std::uint64_t stream, std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > kMaxIoBytes) return {0, IoEnd::bad_buffer};
  auto found = state_->find(stream);
  if (auto* end = std::get_if<IoEnd>(&found)) return {0, *end};
  auto& e = std::get<0>(found);
  std::lock_guard lk(e->write_lock);
  // What the window and the outgoing batch take now is queued here, off the strand.
  if (std::size_t n = e->conn->try_write(asio::buffer(bytes.data(), bytes.size()))) return {n, IoEnd::none};
  auto until = std::chrono::steady_clock::now() + kMaxWait;
  // A write that fits the peer's window waits only for our own writer, never the peer.
  auto ready = [conn = e->conn, n = bytes.size()] { return conn->write_ready(n); };
  return state_->on_strand(until, ready, [conn = e->conn, bytes]() -> awaitable<IoResult> {
    error_code ec;
    std::size_t n = co_await conn->write(asio::buffer(bytes.data(), bytes.size()), ec);
    co_return outcome(n, ec);
  });
}

void Session::close_stream(std::uint64_t stream) {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lk(state_->m);
    auto it = state_->streams.find(stream);
    if (it == state_->streams.end()) return;
    e = std::move(it->second);
    state_->streams.erase(it);
  }
  // A FIN, not a reset: what the caller wrote last still reaches the visitor, and the
  // relay server closes the visitor's connection when it sees it.
  asio::post(state_->strand, [e] { e->conn->close(); });
}

kit::Status Session::renew(std::int64_t expires_at) {
  auto& s = *state_;
  {
    std::lock_guard lk(s.m);
    std::int64_t now = unix_now();
    if (s.stopped || now >= s.expiry || expires_at < s.expiry || expires_at > now + kMaxLeaseAheadSeconds)
      return kit::fail(kConfigError);
    s.expiry = expires_at;
  }
  asio::post(s.strand, [self = state_] { self->deadline.cancel(); });
  return kit::ok();
}

void Session::stop() {
  State::Table old;
  {
    std::lock_guard lk(state_->m);
    state_->stopped = true;
    state_->phase = "closed";
    state_->reason = "application-stop";
    old = state_->take_streams();
  }
  state_->cancel(std::move(old));
}

bool Session::wait(std::chrono::milliseconds d) {
  std::unique_lock dl(state_->done_m);
  return state_->done_cv.wait_for(dl, d, [&] { return state_->done; });
}

FrpStatus Session::status() const {
  auto& s = *state_;
  FrpStatus st;
  bool stopped = false;
  {
    std::lock_guard lk(s.m);
    st.streams = s.streams.size();
    st.phase = s.phase;
    st.reason = s.reason;
    stopped = s.stopped;
  }
  if (!stopped && st.phase != "closed" && st.phase != "failed") {
    switch (s.client->proxy_state()) {
      case ProxyState::running:
        st.phase = "proxy-registered";
        break;
      case ProxyState::start_error:
        st.phase = "failed";
        st.reason = "proxy-rejected";
        break;
      default:
        st.phase = "registering";
    }
  }
  if (!stopped && st.phase == "registering") st.reason = s.diag->reason();
  return st;
}

}  // namespace quorvel::frp
