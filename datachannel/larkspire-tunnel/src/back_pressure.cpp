#include "back_pressure.hpp"

#include <algorithm>

#include "kit/log.hpp"
#include "local_ws.hpp"
#include "log_targets.hpp"

namespace larkspire_tunnel {

namespace {

std::uint32_t stream_of(const frames::Bytes& f) {
  return f.size() < frames::kHeaderBytes ? 0
                                         : (std::uint32_t{f[1]} << 24) | (std::uint32_t{f[2]} << 16) |
                                               (std::uint32_t{f[3]} << 8) | std::uint32_t{f[4]};
}
std::uint8_t type_of(const frames::Bytes& f) {
  return f.empty() ? 0 : static_cast<std::uint8_t>(f[0] & ~frames::kMoreBit);
}
bool websocket_type(std::uint8_t t) { return t >= frames::WS_OPEN && t <= frames::WS_OPENED; }

enum class Outcome { drained, high, gone };
}  // namespace

struct BpSender::State : std::enable_shared_from_this<BpSender::State> {
  State(DcSlotPtr s, kit::asio::any_io_executor ex, std::optional<std::uint64_t> g)
      : slot(std::move(s)), timer(ex), generation(g) {}

  DcSlotPtr slot;
  kit::asio::steady_timer timer;
  std::optional<std::uint64_t> generation;
  std::deque<frames::Bytes> queue;
  std::set<std::uint32_t> overflowed;  // WebSocket streams closed by an overflow
  std::uint64_t sent = 0;
  bool timer_armed = false;

  // Sends from the front while the buffered amount is below `start` for the first frame
  // and below the ceiling for every one; a failed send loses that frame.
  Outcome drain(std::size_t start = kSendCeiling) {
    bool first = true;
    while (!queue.empty()) {
      Outcome out = Outcome::drained;
      bool present = slot->with(
          [&](FrameChannel& ch) {
            auto amount = ch.buffered_amount();
            std::size_t limit = first ? start : kSendCeiling;
            if (!amount || *amount >= limit) {
              out = Outcome::high;
              return;
            }
            auto& f = queue.front();
            if (ch.send(f)) {
              sent += f.size();
            } else {
              LK_LOG_DEBUG(log_target::api, "数据通道发送失败,丢弃 {} 字节", f.size());
            }
            queue.pop_front();
          },
          generation);
      if (!present) {
        queue.clear();
        return Outcome::gone;
      }
      if (out == Outcome::high) return Outcome::high;
      first = false;
    }
    return Outcome::drained;
  }

  // While frames wait, a retry every step: the buffered-amount-low event fires only when
  // the amount crosses the threshold, which it may have done before the frames queued.
  void arm() {
    if (timer_armed || queue.empty()) return;
    timer_armed = true;
    timer.expires_after(kRetryStep);
    timer.async_wait([weak = weak_from_this()](kit::error_code ec) {
      auto self = weak.lock();
      if (!self) return;
      self->timer_armed = false;
      if (ec) return;
      self->drain();
      self->arm();
    });
  }

  std::optional<std::uint32_t> overflow() {
    std::uint32_t id = stream_of(queue.front());
    bool ws = websocket_type(type_of(queue.front()));
    std::size_t before = queue.size();
    std::erase_if(queue, [&](const frames::Bytes& f) { return stream_of(f) == id; });
    LK_LOG_WARN(log_target::api, "背压队列过长({}),丢弃流 id={} 的 {} 帧并关闭该流", before, id, before - queue.size());
    if (!ws) return std::nullopt;
    overflowed.insert(id);
    queue.push_back(ws_close_frame(id, 1006, "backpressure overflow"));
    return id;
  }
};

BpSender::BpSender(DcSlotPtr slot, kit::asio::any_io_executor ex, std::optional<std::uint64_t> generation)
    : state_(std::make_shared<State>(std::move(slot), std::move(ex), generation)) {}

BpSender::~BpSender() {
  if (state_) state_->timer.cancel();
}

std::optional<std::uint32_t> BpSender::send(frames::Bytes frame) {
  auto& s = *state_;
  std::uint32_t id = stream_of(frame);
  std::uint8_t type = type_of(frame);
  if (websocket_type(type) && s.overflowed.contains(id)) {
    // The browser was told this stream is closed; only a new opening revives the id.
    if (type != frames::WS_OPENED) return std::nullopt;
    s.overflowed.erase(id);
  }
  bool was_empty = s.queue.empty();
  s.queue.push_back(std::move(frame));
  std::optional<std::uint32_t> closed;
  if (s.queue.size() > kQueueLimit) closed = s.overflow();
  Outcome out = s.drain();
  if (out == Outcome::high && was_empty) {
    // The channel reports the way down to the low mark.
    s.slot->with([](FrameChannel& ch) { (void)ch.set_low_threshold(kLowThreshold); }, s.generation);
  }
  s.arm();
  return closed;
}

void BpSender::flush() {
  state_->drain();
  state_->arm();
}

void BpSender::clear() {
  state_->queue.clear();
  state_->overflowed.clear();
}

void BpSender::reopen(std::uint32_t stream_id) { state_->overflowed.erase(stream_id); }

std::size_t BpSender::queued() const { return state_->queue.size(); }

std::uint64_t BpSender::sent_bytes() const { return state_->sent; }

void BpSender::reset_sent_bytes() { state_->sent = 0; }

kit::awaitable<void> send_response_frames(BpSender& sender, frames::Bytes frame) {
  // The state, not the sender: the task may be dropped while it waits.
  auto s = sender.state_;
  s->queue.push_back(std::move(frame));
  if (s->drain() != Outcome::high) co_return;
  kit::asio::steady_timer step(co_await kit::asio::this_coro::executor);
  for (;;) {
    step.expires_after(kRetryStep);
    co_await step.async_wait(kit::asio::as_tuple(kit::asio::use_awaitable));
    // Hysteresis: start again only once the channel has drained to the low mark.
    if (s->drain(kLowThreshold) != Outcome::high) co_return;
  }
}

}  // namespace larkspire_tunnel
