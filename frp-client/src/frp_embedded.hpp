// The relay client's owner of one relay bridge session, reached through the bridge's C
// interface (frp-embedded/include/quorvel_frp.h): start, status, renew, stop, and every
// relayed connection turned into an in-memory duplex stream whose far end goes to the web
// server's in-memory listener through a bounded queue.
//
// A program that uses `EmbeddedFrp` links a library that defines the ten quorvel_frp_*
// functions: the bridge `quorvel_frp`, or a fake of it in tests. quorvel_frp_client
// itself does not link one, so that the choice stays with the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/asio.hpp"
#include "kit/blocking_pool.hpp"
#include "kit/bounded_queue.hpp"
#include "kit/result.hpp"
#include "memory_stream.hpp"

namespace frp_client {

// Room of the queue of relayed streams: while the web server takes none, the accepting
// task waits and the bridge keeps further connections pending on its side.
inline constexpr std::size_t kStreamQueueCapacity = 16;
// Bytes per bridge read or write, and per direction of a duplex pair.
inline constexpr std::size_t kPumpBlock = 65536;
// Calls of quorvel_frp_release at most before the release thread gives up.
inline constexpr int kReleaseAttempts = 100;

// The bridge's status as the relay client reads it: exactly these members, "reason"
// optional.
struct FrpStatus {
  std::string phase;
  std::optional<std::string> reason;
  std::uint64_t streams = 0;
  std::string backend;
  bool public_ready = false;
};

std::optional<FrpStatus> parse_frp_status(std::string_view text);

using StreamSender = kit::QueueSender<lk::MemoryStream>;
using StreamReceiver = kit::QueueReceiver<lk::MemoryStream>;  // lk::MemoryStreamReceiver

// Where the accepting and pumping tasks run: the relay run time's executor and its pool of
// blocking workers, on which every bridge call that waits is made (never on the run
// time's own threads). The tasks keep the pool alive while they run.
struct RelayContext {
  kit::asio::any_io_executor executor;
  std::shared_ptr<kit::BlockingPool> blocking;
};

// The session handle; its end stops the session and releases it on a short-lived thread
// "frp-release".
class Handle {
 public:
  explicit Handle(std::uint64_t id) : id_(id) {}
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  std::uint64_t id() const { return id_; }

 private:
  std::uint64_t id_;
};

// A shared reference to one session: held by the lifecycle, the accepting task and each
// pumping task; the session ends with the last copy.
class EmbeddedFrp {
 public:
  // Validated in this order: 1 to 65,536 bytes ("FRP 内存配置大小无效"), the bridge's
  // interface version 2 ("FRP ABI 不兼容"), then the bridge's start ("FRP
  // 受限配置无效或已有活动租约" when it refuses or already holds a session).
  static kit::Result<EmbeddedFrp> start(std::string_view config);

  // "FRP 状态不可用" when the bridge gives no text of 1 to 1,024 bytes, "FRP 状态格式错误"
  // when the text is not an FrpStatus.
  kit::Result<FrpStatus> status() const;
  // "FRP 运行中续期被拒绝" for an expiry beyond the signed 64-bit range or a refusal.
  kit::Status renew(std::uint64_t expires_at) const;
  // Ends the session on the bridge; repeatable. The handle stays until the last copy goes.
  void stop() const;

  // Starts accepting relayed connections on `context` (without waiting) and returns the
  // receiving end of their queue (room for 16). Dropping that end stops the session.
  std::shared_ptr<StreamReceiver> into_streams(const RelayContext& context) const;

  std::uint64_t handle() const { return handle_->id(); }

 private:
  explicit EmbeddedFrp(std::shared_ptr<Handle> h) : handle_(std::move(h)) {}
  std::shared_ptr<Handle> handle_;
};

// The accepting task of one session (started by `into_streams`).
kit::awaitable<void> accept_streams(EmbeddedFrp frp, RelayContext context, StreamSender streams);
// Pumps one stream both ways until either direction ends, then closes it on the bridge.
kit::awaitable<void> pump_stream(EmbeddedFrp frp, std::uint64_t stream, lk::MemoryStream near,
                                 std::shared_ptr<kit::BlockingPool> blocking);
// Calls quorvel_frp_release while it answers -2, at most 100 times; the number of calls.
int release_with_retry(std::uint64_t handle);

}  // namespace frp_client
