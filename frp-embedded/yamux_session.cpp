#include "yamux_session.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/error.hpp>

namespace quorvel::frp::yamux {

namespace asio = kit::asio;
using kit::awaitable;
using kit::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kMaxPingAnswers = 16;
constexpr std::size_t kMaxControlFrames = 1024;
// The reader lets the strand's other work run after this many frames: a transport that
// has bytes buffered completes reads without suspending, and a flood of small frames
// would otherwise hold off the keep-alive, the writer and a stop.
constexpr int kFramesPerTurn = 32;

awaitable<bool> cancelled_by_caller() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

}  // namespace

awaitable<void> Signal::wait() {
  error_code ec;
  co_await t_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// ---- Stream ----

Stream::Stream(std::shared_ptr<Session> s, std::uint32_t id)
    : session_(s), id_(id), recv_window_(s->opt_.max_window), readable_(s->strand_), writable_(s->strand_),
      timer_(s->strand_) {}

std::size_t Stream::take_locked(asio::mutable_buffer b, bool& update_due) {
  std::size_t n = std::min(valid_ - head_, b.size());
  if (n == 0) return 0;
  std::memcpy(b.data(), buf_.data() + head_, n);
  head_ += n;
  // Never while a frame arrives: then the buffer is longer than what is valid.
  if (head_ == valid_ && valid_ == buf_.size()) {
    buf_.clear();
    head_ = valid_ = 0;
  }
  if (auto s = session_.lock()) update_due = update_due_locked(s->opt_.max_window);
  return n;
}

bool Stream::update_due_locked(std::uint32_t max) const {
  std::size_t buffered = valid_ - head_;
  if (buffered + recv_window_ >= max) return false;
  // Small updates cost a frame each for little gain; wait until half the window is free.
  return max - buffered - recv_window_ >= max / 2;
}

bool Stream::read_ready() const {
  if (remote_fin_ || reset_) return true;
  std::lock_guard lk(in_m_);
  return valid_ > head_;
}

std::size_t Stream::try_read(asio::mutable_buffer b) {
  bool due = false;
  std::size_t n = 0;
  {
    std::lock_guard lk(in_m_);
    n = take_locked(b, due);
  }
  if (due) {
    if (auto s = session_.lock()) asio::post(s->strand_, [self = shared_from_this()] { self->maybe_send_window_update(); });
  }
  return n;
}

awaitable<std::size_t> Stream::read_some(asio::mutable_buffer b, error_code& ec) {
  ec = {};
  for (;;) {
    if (b.size() > 0) {
      bool due = false;
      std::size_t n = 0;
      {
        std::lock_guard lk(in_m_);
        n = take_locked(b, due);
      }
      if (n > 0) {
        if (due) maybe_send_window_update();
        co_return n;
      }
    }
    if (reset_) {
      ec = asio::error::connection_reset;
      co_return 0;
    }
    if (remote_fin_) {
      ec = asio::error::eof;
      co_return 0;
    }
    auto s = session_.lock();
    if (!s || s->closing_) {
      ec = asio::error::connection_reset;
      co_return 0;
    }
    co_await readable_.wait();
    if (co_await cancelled_by_caller()) {
      ec = asio::error::operation_aborted;
      co_return 0;
    }
  }
}

std::size_t Stream::queue_locked(Session& s, asio::const_buffer b) {
  // One frame per call, as large as the window allows: the batch may go past its size
  // by one frame, which keeps frames whole.
  std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(send_window_, b.size()));
  send_window_ -= n;
  if (s.append_frame_locked({FrameType::data, 0, id_, n}, static_cast<const std::uint8_t*>(b.data())))
    s.wake_writer_from_any_thread();
  return n;
}

std::size_t Stream::try_write(asio::const_buffer b) {
  auto s = session_.lock();
  if (!s) return 0;
  std::size_t done = 0;
  std::lock_guard lk(s->out_m_);
  while (done < b.size() && !reset_ && !local_fin_ && !s->closing_ && send_window_ > 0 && s->batch_has_room())
    done += queue_locked(*s, b + done);
  return done;
}

awaitable<std::size_t> Stream::write(asio::const_buffer b, error_code& ec) {
  ec = {};
  std::size_t done = 0;
  while (done < b.size()) {
    auto s = session_.lock();
    if (reset_ || !s || s->closing_) {
      ec = asio::error::connection_reset;
      co_return done;
    }
    Signal* wait = nullptr;
    {
      std::lock_guard lk(s->out_m_);
      if (local_fin_) {
        ec = asio::error::broken_pipe;
        co_return done;
      }
      if (send_window_ == 0)
        wait = &writable_;
      else if (!s->batch_has_room())
        wait = &s->batch_room_;
      else
        done += queue_locked(*s, b + done);
    }
    if (wait) {
      co_await wait->wait();
      if (co_await cancelled_by_caller()) {
        ec = asio::error::operation_aborted;
        co_return done;
      }
    }
  }
  co_return done;
}

bool Stream::write_ready(std::size_t n) const {
  if (reset_) return true;
  auto s = session_.lock();
  if (!s || s->closing_) return true;
  std::lock_guard lk(s->out_m_);
  return local_fin_ || (send_window_ >= n && s->batch_has_room());
}

void Stream::maybe_send_window_update() {
  auto s = session_.lock();
  if (!s || s->closing_ || reset_ || remote_fin_) return;
  std::uint32_t max = s->opt_.max_window;
  std::uint32_t delta = 0;
  {
    std::lock_guard lk(in_m_);
    if (!update_due_locked(max)) return;
    delta = max - static_cast<std::uint32_t>(valid_ - head_) - recv_window_;
    recv_window_ += delta;
  }
  s->send_control({FrameType::window_update, 0, id_, delta});
}

void Stream::close() {
  auto s = session_.lock();
  if (reset_ || !s || s->closing_) return;
  {
    std::lock_guard lk(s->out_m_);
    if (local_fin_) return;
    local_fin_ = true;
    // Behind the stream's data still in the batch, never in front of it.
    if (s->append_frame_locked({FrameType::window_update, fin, id_, 0}, nullptr)) s->to_write_.notify();
  }
  writable_.notify();
  if (remote_fin_) {
    terminate();
    s->forget(id_);
    return;
  }
  timer_.expires_after(s->opt_.close_timeout);
  timer_.async_wait([w = weak_from_this()](error_code ec) {
    if (ec) return;
    if (auto st = w.lock(); st && !st->remote_fin_) st->reset();
  });
}

void Stream::reset() {
  if (reset_) return;
  auto s = session_.lock();
  bool fully_closed = local_fin_ && remote_fin_;
  reset_ = !fully_closed;
  if (s && !s->closing_ && !fully_closed) s->send_control({FrameType::window_update, rst, id_, 0});
  terminate();
  if (s) s->forget(id_);
}

void Stream::terminate() {
  timer_.cancel();
  readable_.notify();
  writable_.notify();
}

// ---- Session ----

Session::Session(Strand strand, std::unique_ptr<ByteTransport> t, Options o)
    : strand_(std::move(strand)), transport_(std::move(t)), opt_(o), to_write_(strand_), batch_room_(strand_),
      closed_signal_(strand_), ping_deadline_(strand_), keepalive_timer_(strand_), write_watch_(strand_) {}

Session::~Session() {
  if (transport_) transport_->close();
}

std::shared_ptr<Session> Session::start(Strand strand, std::unique_ptr<ByteTransport> t, Options o) {
  auto s = std::make_shared<Session>(strand, std::move(t), o);
  asio::co_spawn(strand, [s]() -> awaitable<void> { co_await s->read_loop(); }, asio::detached);
  asio::co_spawn(strand, [s]() -> awaitable<void> { co_await s->write_loop(); }, asio::detached);
  asio::co_spawn(strand, [s]() -> awaitable<void> { co_await s->keepalive_loop(); }, asio::detached);
  asio::co_spawn(strand, [s]() -> awaitable<void> { co_await s->write_watchdog(); }, asio::detached);
  return s;
}

std::shared_ptr<Stream> Session::open_stream() {
  if (closing_ || next_id_ > 0xfffffffdu) return nullptr;
  std::uint32_t id = next_id_;
  next_id_ += 2;
  auto st = std::make_shared<Stream>(shared_from_this(), id);
  streams_[id] = st;
  // The SYN also grows our receive window from the protocol's initial one to ours.
  send_control({FrameType::window_update, syn, id, opt_.max_window - kInitialWindow});
  st->timer_.expires_after(opt_.open_timeout);
  st->timer_.async_wait([w = st->weak_from_this()](error_code ec) {
    if (ec) return;
    if (auto s = w.lock(); s && !s->acked_) s->reset();
  });
  return st;
}

void Session::close() { shutdown(asio::error::operation_aborted, GoAway::normal); }

void Session::abort() {
  shutdown(asio::error::operation_aborted);
  finish();
}

awaitable<void> Session::wait_closed() {
  while (!closed_) co_await closed_signal_.wait();
}

bool Session::append_frame_locked(const Header& h, const std::uint8_t* payload) {
  auto header = encode(h);
  const std::size_t n = h.type == FrameType::data ? h.length : 0;
  const std::size_t old = batch_.size();
  batch_.resize(old + kHeaderSize + n);
  std::memcpy(batch_.data() + old, header.data(), kHeaderSize);
  if (n) std::memcpy(batch_.data() + old + kHeaderSize, payload, n);
  bool wake = writer_idle_;
  writer_idle_ = false;
  return wake;
}

// A notify posted to the strand runs only after the writer's wait has begun: it set
// writer_idle_ and started waiting in one step on the strand.
void Session::wake_writer_from_any_thread() {
  asio::post(strand_, [self = shared_from_this()] { self->to_write_.notify(); });
}

void Session::send_control(const Header& h) {
  if (closing_) return;
  if (h.type == FrameType::ping && (h.flags & ack)) {
    if (ping_answers_ >= kMaxPingAnswers) return;
    ++ping_answers_;
  }
  if (control_.size() >= kMaxControlFrames * kHeaderSize) {
    // The writer is held up by a peer that does not read what it asked for: a GoAway
    // would wait behind the same writes, so the session ends at once.
    shutdown(asio::error::no_buffer_space);
    return;
  }
  auto f = encode(h);
  control_.insert(control_.end(), f.begin(), f.end());
  to_write_.notify();
}

void Session::forget(std::uint32_t id) { streams_.erase(id); }

void Session::shutdown(error_code ec, std::optional<GoAway> code) {
  if (closing_) return;
  if (code) {
    auto f = encode({FrameType::go_away, 0, 0, static_cast<std::uint32_t>(*code)});
    control_.insert(control_.end(), f.begin(), f.end());
  }
  closing_ = true;
  error_ = ec;
  {
    std::lock_guard lk(out_m_);
    batch_.resize(kControlRoom);
  }
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, st] : streams) {
    if (!(st->local_fin_ && st->remote_fin_)) st->reset_ = true;
    st->terminate();
  }
  ping_deadline_.cancel();
  keepalive_timer_.cancel();
  batch_room_.notify();
  to_write_.notify();
  if (!code) finish();
}

void Session::finish() {
  if (closed_) return;
  closing_ = true;
  closed_ = true;
  transport_->close();
  write_watch_.cancel();
  batch_room_.notify();
  closed_signal_.notify();
}

awaitable<bool> Session::read_exact(std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    error_code ec;
    std::size_t got = co_await transport_->read_some(asio::buffer(p, n), ec);
    if (closing_) co_return false;
    if (ec) {
      shutdown(ec);
      co_return false;
    }
    p += got;
    n -= got;
  }
  co_return true;
}

awaitable<void> Session::read_loop() {
  std::uint8_t raw[kHeaderSize];
  std::vector<std::uint8_t> scratch;
  int frames = 0;
  while (!closing_) {
    if (++frames == kFramesPerTurn) {
      frames = 0;
      co_await asio::post(strand_, asio::use_awaitable);
      if (closing_) co_return;
    }
    if (!co_await read_exact(raw, kHeaderSize)) co_return;
    auto h = decode(raw);
    if (!h) {
      shutdown(asio::error::invalid_argument, GoAway::protocol_error);
      co_return;
    }
    if (h->type == FrameType::ping) {
      if (h->flags & syn) send_control({FrameType::ping, ack, 0, h->length});
      if ((h->flags & ack) && h->length == ping_id_) ping_deadline_.cancel();
      continue;
    }
    if (h->type == FrameType::go_away) {
      shutdown(asio::error::connection_aborted);
      co_return;
    }
    auto it = streams_.find(h->stream_id);
    std::shared_ptr<Stream> st = it == streams_.end() ? nullptr : it->second;
    if (h->type == FrameType::data) {
      if (st) {
        std::uint8_t* into = nullptr;
        {
          std::lock_guard lk(st->in_m_);
          if (h->length > st->recv_window_) {
            into = nullptr;
          } else {
            // The unread rest moves to the front only once at least as much has been
            // read: moving it on every frame would copy a window's worth of bytes per
            // frame while the reader lags behind.
            if (st->head_ > 0 && st->head_ >= st->valid_ - st->head_) {
              st->buf_.erase(st->buf_.begin(), st->buf_.begin() + static_cast<std::ptrdiff_t>(st->head_));
              st->valid_ -= st->head_;
              st->head_ = 0;
            }
            std::size_t old = st->buf_.size();
            st->buf_.resize(old + h->length);
            into = st->buf_.data() + old;
          }
        }
        if (!into) {
          shutdown(asio::error::message_size, GoAway::protocol_error);
          co_return;
        }
        // The bytes count as received only once the whole frame is in: a reader running
        // meanwhile sees just what came before.
        if (!co_await read_exact(into, h->length)) co_return;
        {
          std::lock_guard lk(st->in_m_);
          st->valid_ = st->buf_.size();
          st->recv_window_ -= h->length;
        }
        if (h->length) st->readable_.notify();
      } else {
        // A stream we no longer know (reset, or opened by the server): its bytes are
        // read and dropped, up to what a window could have allowed.
        if (h->length > opt_.max_window) {
          shutdown(asio::error::message_size, GoAway::protocol_error);
          co_return;
        }
        scratch.resize(h->length);
        if (!co_await read_exact(scratch.data(), h->length)) co_return;
      }
    }
    if (!st) {
      // The server may not open streams here: refuse them.
      if ((h->flags & syn) && h->stream_id % 2 == 0 && h->stream_id != 0)
        send_control({FrameType::window_update, rst, h->stream_id, 0});
      continue;
    }
    if (h->flags & ack) {
      st->acked_ = true;
      if (!st->local_fin_) st->timer_.cancel();
    }
    if (h->type == FrameType::window_update && h->length) {
      {
        std::lock_guard lk(out_m_);
        st->send_window_ = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(std::uint64_t(st->send_window_) + h->length, 0xffffffffu));
      }
      st->writable_.notify();
    }
    if (h->flags & rst) {
      st->reset_ = true;
      st->terminate();
      forget(st->id_);
      continue;
    }
    if (h->flags & fin) {
      st->remote_fin_ = true;
      st->readable_.notify();
      if (st->local_fin_) {
        st->terminate();
        forget(st->id_);
      }
    }
  }
}

awaitable<void> Session::write_loop() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> controls;
  while (!closed_) {
    bool data = false;
    {
      std::lock_guard lk(out_m_);
      data = !closing_ && batch_.size() > kControlRoom;
      writer_idle_ = control_.empty() && !data && !closing_;
      if (data) {
        // The whole batch goes, and streams fill the other buffer meanwhile.
        sending_.swap(batch_);
        batch_.resize(kControlRoom);
      }
    }
    if (control_.empty() && !data) {
      if (closing_) {
        finish();
        co_return;
      }
      co_await to_write_.wait();
      continue;
    }
    if (data)
      batch_room_.notify();
    else
      sending_.resize(kControlRoom);
    // Control frames go first so that a window update or a ping answer never waits
    // behind bulk data; all that are queued go in this write, in the room in front of
    // the batch's data when they fit there, else in a write of their own before it.
    controls.swap(control_);
    control_.clear();
    ping_answers_ = 0;
    std::size_t first = kControlRoom;
    if (controls.size() <= kControlRoom) {
      first -= controls.size();
      std::memcpy(sending_.data() + first, controls.data(), controls.size());
      controls.clear();
    }
    error_code ec;
    // The write watchdog ends the session when one write takes longer than the write
    // time-out; a timer per write would cost more than the write's own system calls.
    // The batch goes in slices no larger than one caller's write, so that a slow but
    // moving link gets the same time per byte as when every frame went on its own.
    auto timed_write = [&](asio::const_buffer b) -> awaitable<void> {
      write_since_ = std::chrono::steady_clock::now();
      writing_ = true;
      co_await transport_->write_all(b, {}, ec);
      writing_ = false;
    };
    if (!controls.empty()) {
      const asio::const_buffer piece(controls.data(), controls.size());
      co_await timed_write(piece);
    }
    for (std::size_t at = first; at < sending_.size() && !ec;) {
      const std::size_t n = std::min(kWriteSlice, sending_.size() - at);
      const asio::const_buffer piece(sending_.data() + at, n);
      co_await timed_write(piece);
      at += n;
    }
    if (ec && write_timed_out_) ec = asio::error::timed_out;
    if (ec) {
      shutdown(ec);
      finish();
      co_return;
    }
  }
}

awaitable<void> Session::write_watchdog() {
  auto self = shared_from_this();
  const auto tick = std::max(opt_.write_timeout / 8, std::chrono::milliseconds(1));
  while (!closed_) {
    error_code ec;
    write_watch_.expires_after(tick);
    co_await write_watch_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (closed_) co_return;
    if (writing_ && std::chrono::steady_clock::now() - write_since_ >= opt_.write_timeout) {
      // Closing the transport ends the stuck write; the writer then ends the session.
      write_timed_out_ = true;
      transport_->close();
      co_return;
    }
  }
}

awaitable<void> Session::keepalive_loop() {
  auto self = shared_from_this();
  auto& t = keepalive_timer_;
  while (!closing_) {
    error_code ec;
    t.expires_after(opt_.keepalive_interval);
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (closing_) co_return;
    ++ping_id_;
    send_control({FrameType::ping, syn, 0, ping_id_});
    ping_deadline_.expires_after(opt_.keepalive_timeout);
    co_await ping_deadline_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (closing_) co_return;
    if (!ec) {  // the deadline passed without an answer
      shutdown(asio::error::timed_out);
      co_return;
    }
  }
}

}  // namespace quorvel::frp::yamux
