#include "send_queue.hpp"

#include <algorithm>
#include <stdexcept>

#include <boost/asio/dispatch.hpp>

#include "kit/log.hpp"

namespace lk {

namespace asio = kit::asio;
using Clock = std::chrono::steady_clock;

namespace {
constexpr std::size_t close_frame_cost = 128;

double micros_to_ms(std::uint64_t us) { return static_cast<double>(us) / 1000.0; }
}  // namespace

WsMessage::WsMessage(Kind k, Storage s, std::size_t offset) : kind_(k), data_(std::move(s)), offset_(offset) {
  std::size_t n = std::visit([](const auto& b) { return b.size(); }, data_);
  if (offset_ > n) throw std::out_of_range("message offset past its end");
}

std::span<const std::uint8_t> WsMessage::bytes() const {
  return std::visit(
      [this](const auto& b) {
        auto p = reinterpret_cast<const std::uint8_t*>(b.data());
        return std::span<const std::uint8_t>(p + offset_, b.size() - offset_);
      },
      data_);
}

std::string_view WsMessage::view() const {
  auto b = bytes();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::size_t message_bytes(const WsMessage& m) {
  return m.kind() == WsMessage::Kind::close ? close_frame_cost : m.size();
}

kit::json::Json QueueTimings::to_json() const {
  return {
      {"writeMs", micros_to_ms(write_us)},
      {"maxWriteMs", micros_to_ms(max_write_us)},
      {"queuedBytes", queued_bytes},
      {"queuedMessages", queued_messages},
      {"sentBytes", sent_bytes},
  };
}

struct QueuedSocket::Shared {
  // Read by `timings` while the writer updates them; each stands alone.
  std::atomic<std::uint64_t> last_us{0};
  std::atomic<std::uint64_t> max_us{0};
  std::atomic<std::uint64_t> sent{0};
  std::atomic<bool> ended{false};
  kit::AsyncSemaphore finished{0};  // one permit once the writer has ended
  // On the strand only.
  asio::cancellation_signal cancel;
  bool writing = false;
};

QueuedSocket::QueuedSocket(asio::any_io_executor strand, std::shared_ptr<WsWriter> writer)
    : strand_(std::move(strand)), writer_(std::move(writer)), shared_(std::make_shared<Shared>()) {
  auto [tx, rx] = kit::bounded_queue<Entry>(max_pending);
  tx_.emplace(std::move(tx));
  asio::co_spawn(strand_, run_writer(shared_, writer_, std::move(rx)),
                 asio::bind_cancellation_slot(shared_->cancel.slot(), [](std::exception_ptr) {}));
}

QueuedSocket::~QueuedSocket() {
  // Inline when we already run on the strand; the signal and the flag live there.
  asio::dispatch(strand_, [s = shared_, w = writer_] {
    if (s->ended.load()) return;
    s->cancel.emit(asio::cancellation_type::terminal);
    if (s->writing) w->abort();
  });
}

bool QueuedSocket::send(WsMessage m) {
  std::size_t cost = std::max<std::size_t>(message_bytes(m), 1);
  if (cost > byte_budget) return false;
  auto permits = budget_.try_take(cost);
  if (!permits) return false;
  if (!tx_) return false;
  Entry e{std::move(m), Reservation(std::move(*permits))};
  // A refused entry stays here and gives its permits back as it goes.
  return tx_->try_push(e) == kit::PushResult::queued;
}

bool QueuedSocket::send_json(const kit::json::Json& value) { return send(WsMessage::text(kit::json::dump(value))); }

QueueTimings QueuedSocket::timing_figures() const {
  QueueTimings t;
  t.write_us = shared_->last_us.load(std::memory_order_relaxed);
  t.max_write_us = shared_->max_us.load(std::memory_order_relaxed);
  t.queued_bytes = byte_budget - budget_.available();
  t.queued_messages = tx_ ? max_pending - tx_->free_places() : 0;
  t.sent_bytes = shared_->sent.load(std::memory_order_relaxed);
  return t;
}

void QueuedSocket::close_sending() {
  if (!tx_) return;
  tx_->close();
  tx_.reset();
}

kit::awaitable<bool> QueuedSocket::drain(Clock::duration limit) {
  close_sending();
  auto done = co_await shared_->finished.acquire_for(limit);
  co_return done.has_value();
}

bool QueuedSocket::writer_ended() const { return shared_->ended.load(); }

kit::awaitable<void> QueuedSocket::run_writer(std::shared_ptr<Shared> s, std::shared_ptr<WsWriter> writer,
                                              kit::QueueReceiver<Entry> receiver) {
  std::optional<kit::QueueReceiver<Entry>> rx(std::move(receiver));
  struct Deadline {
    bool write_done = false;
    bool expired = false;
  };
  try {
    for (;;) {
      std::optional<Entry> entry = co_await rx->async_pop();
      if (!entry) break;
      std::size_t cost = message_bytes(entry->message);

      // The limit is enforced by ending the connection, which every WebSocket library
      // honours, rather than by cancelling the write mid-frame.
      // The clock starts before the limit is armed, so a send cut off by the limit
      // always reports at least the limit.
      auto start = Clock::now();
      auto deadline = std::make_shared<Deadline>();
      asio::steady_timer timer(co_await asio::this_coro::executor, start + send_limit);
      timer.async_wait([deadline, writer](kit::error_code ec) {
        if (ec || deadline->write_done) return;
        deadline->expired = true;
        writer->abort();
      });

      s->writing = true;
      kit::error_code ec = co_await writer->write(entry->message);
      auto us = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
      s->writing = false;
      deadline->write_done = true;
      timer.cancel();

      s->last_us.store(us, std::memory_order_relaxed);
      std::uint64_t longest = s->max_us.load(std::memory_order_relaxed);
      while (us > longest && !s->max_us.compare_exchange_weak(longest, us, std::memory_order_relaxed)) {
      }
      if (ec || deadline->expired) break;
      s->sent.fetch_add(cost, std::memory_order_relaxed);
      // The entry's permits go back here, after the bytes were counted.
    }
  } catch (const boost::system::system_error&) {
    // Cancelled: the queue was released.
  } catch (const std::exception& e) {
    LK_LOG_ERROR("larkspire_core", "viewer send queue: writer failed: {}", e.what());
  }
  // Dropping the receiving end refuses every later send and gives back the permits of
  // whatever was still queued.
  rx.reset();
  s->ended.store(true);
  s->finished.add_permits(1);
}

}  // namespace lk
