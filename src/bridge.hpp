// The server's one way into the desktop engine: a JSON request in as bytes, reply bytes
// or an error text out. `call_desktop` runs the blocking call on the blocking pool, so an
// event loop never waits for the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kit/asio.hpp"
#include "kit/blocking_pool.hpp"
#include "kit/json.hpp"
#include "kit/result.hpp"
#include "larkspire.h"
#include "media_format.hpp"

namespace lk {

// Replies above this many bytes are refused.
inline constexpr std::size_t kDesktopReplyLimit = 16 * 1024 * 1024;

// Shared by every connection; implementations are safe for concurrent calls.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // The formats it can stream, best first.
  virtual std::vector<MediaFormat> formats() const = 0;
  // Blocks until the engine answered. Never on an event-loop thread, except for the
  // 14-byte {"type":"end"} of a connection's cleanup.
  virtual kit::Result<std::vector<std::uint8_t>> call(std::span<const std::uint8_t> request) = 0;
};

// The engine behind its two C callbacks: every non-null reply is copied, then handed back
// through `release` exactly once.
class NativeDesktop final : public Desktop {
 public:
  NativeDesktop(lk_desktop_request_fn request, lk_desktop_free_fn release);
  std::vector<MediaFormat> formats() const override;  // hevc-fmp4, then jpeg
  kit::Result<std::vector<std::uint8_t>> call(std::span<const std::uint8_t> request) override;

 private:
  lk_desktop_request_fn request_;
  lk_desktop_free_fn release_;
};

// The request (taken by value: the coroutine starts only when awaited) written as compact JSON, called on `pool`; a job that failed or was
// cancelled gives "桌面后台异常".
kit::awaitable<kit::Result<std::vector<std::uint8_t>>> call_desktop(std::shared_ptr<Desktop> desktop,
                                                                    kit::BlockingPool& pool,
                                                                    kit::json::Json request);

// The reply read as one JSON value: not JSON (an empty reply included) gives
// "桌面后台响应无效"; an object whose "error" is a string gives that string.
kit::awaitable<kit::Result<kit::json::Json>> call_desktop_json(std::shared_ptr<Desktop> desktop,
                                                               kit::BlockingPool& pool,
                                                               kit::json::Json request);

}  // namespace lk
