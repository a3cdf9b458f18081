#include "frp-client/src/frp_embedded.hpp"

#include <boost/asio/write.hpp>

#include <pthread.h>

#include <limits>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "frp-embedded/include/quorvel_frp.h"
#include "kit/json.hpp"

namespace frp_client {

namespace asio = kit::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::int32_t kBlock = static_cast<std::int32_t>(kPumpBlock);
constexpr std::int32_t kStatusCapacity = 1024;

struct Piece {
  std::int32_t count;
  std::vector<std::uint8_t> bytes;
};

// Bridge to local: every piece the bridge yields goes to the near end whole, waiting for
// room. Ends on end of stream, an error, or a failed local write.
kit::awaitable<void> bridge_to_local(std::uint64_t handle, std::uint64_t stream, lk::MemoryStream& near,
                                     kit::BlockingPool& pool) {
  for (;;) {
    // The buffer belongs to the job: an abandoned read may still finish after this
    // direction has ended.
    // Jobs and their awaitables are made before the co_await: g++ 12 destroys some
    // temporaries of a co_await expression twice.
    auto job = [handle, stream] {
      Piece p{0, std::vector<std::uint8_t>(kPumpBlock)};
      p.count = quorvel_frp_read(handle, stream, p.bytes.data(), kBlock);
      return p;
    };
    auto reading = kit::run_blocking(pool, std::move(job));
    Piece piece = co_await std::move(reading);
    if (piece.count == -2) continue;
    if (piece.count <= 0 || piece.count > kBlock) co_return;
    kit::error_code ec;
    co_await asio::async_write(near, asio::buffer(piece.bytes.data(), static_cast<std::size_t>(piece.count)),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

// Local to bridge: a partial bridge write is followed by exactly the bytes it left.
kit::awaitable<void> local_to_bridge(std::uint64_t handle, std::uint64_t stream, lk::MemoryStream& near,
                                     kit::BlockingPool& pool) {
  std::vector<std::uint8_t> piece(kPumpBlock);
  for (;;) {
    kit::error_code ec;
    const std::size_t n = co_await near.async_read_some(asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) co_return;
    std::size_t done = 0;
    while (done < n) {
      std::vector<std::uint8_t> rest(piece.begin() + static_cast<std::ptrdiff_t>(done),
                                     piece.begin() + static_cast<std::ptrdiff_t>(n));
      auto job = [handle, stream, rest = std::move(rest)] {
        return quorvel_frp_write(handle, stream, rest.data(), static_cast<std::int32_t>(rest.size()));
      };
      auto writing = kit::run_blocking(pool, std::move(job));
      const std::int32_t w = co_await std::move(writing);
      if (w == -2) continue;
      if (w <= 0 || static_cast<std::size_t>(w) > n - done) co_return;
      done += static_cast<std::size_t>(w);
    }
  }
}

// A direction that fails (the pool refused the job, the await was cancelled) has ended.
kit::awaitable<void> direction(kit::awaitable<void> run) {
  try {
    co_await std::move(run);
  } catch (const std::exception&) {
  }
}

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

std::optional<FrpStatus> parse_frp_status(std::string_view text) {
  auto j = kit::json::try_parse(text);
  if (!j) return std::nullopt;
  try {
    kit::json::ObjectReader r(*j, "status");
    FrpStatus s;
    s.phase = r.req<std::string>("phase");
    s.reason = r.opt<std::string>("reason");
    s.streams = r.req<std::uint64_t>("streams");
    s.backend = r.req<std::string>("backend");
    s.public_ready = r.req<bool>("publicReady");
    r.finish();
    return s;
  } catch (const kit::json::ReadError&) {
    return std::nullopt;
  }
}

int release_with_retry(std::uint64_t handle) {
  int calls = 0;
  while (calls < kReleaseAttempts) {
    ++calls;
    if (quorvel_frp_release(handle) != -2) break;
  }
  return calls;
}

Handle::~Handle() {
  quorvel_frp_stop(id_);
  // The release waits for the bridge's background client; the last user may be a run
  // time thread, which must not wait. When no thread can be made the release is skipped.
  try {
    std::thread([id = id_] {
      name_this_thread("frp-release");
      release_with_retry(id);
    }).detach();
  } catch (const std::system_error&) {
  }
}

kit::Result<EmbeddedFrp> EmbeddedFrp::start(std::string_view config) {
  if (config.empty() || config.size() > kPumpBlock) return kit::fail("FRP 内存配置大小无效");
  if (quorvel_frp_abi_version() != QUORVEL_FRP_ABI_VERSION) return kit::fail("FRP ABI 不兼容");
  const std::uint64_t h =
      quorvel_frp_start(reinterpret_cast<const std::uint8_t*>(config.data()), static_cast<std::int32_t>(config.size()));
  if (h == 0) return kit::fail("FRP 受限配置无效或已有活动租约");
  return EmbeddedFrp(std::make_shared<Handle>(h));
}

kit::Result<FrpStatus> EmbeddedFrp::status() const {
  std::vector<std::uint8_t> buffer(kStatusCapacity, 0);
  const std::int32_t n = quorvel_frp_status(handle(), buffer.data(), kStatusCapacity);
  if (n < 1 || n > kStatusCapacity) return kit::fail("FRP 状态不可用");
  auto parsed = parse_frp_status(std::string_view(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n)));
  if (!parsed) return kit::fail("FRP 状态格式错误");
  return std::move(*parsed);
}

kit::Status EmbeddedFrp::renew(std::uint64_t expires_at) const {
  if (expires_at > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      quorvel_frp_renew(handle(), static_cast<std::int64_t>(expires_at)) != 0)
    return kit::fail("FRP 运行中续期被拒绝");
  return kit::ok();
}

void EmbeddedFrp::stop() const { quorvel_frp_stop(handle()); }

std::shared_ptr<StreamReceiver> EmbeddedFrp::into_streams(const RelayContext& context) const {
  auto [sender, receiver] = kit::bounded_queue<lk::MemoryStream>(kStreamQueueCapacity);
  asio::co_spawn(asio::make_strand(context.executor), accept_streams(*this, context, std::move(sender)), asio::detached);
  return std::make_shared<StreamReceiver>(std::move(receiver));
}

kit::awaitable<void> accept_streams(EmbeddedFrp frp, RelayContext context, StreamSender streams) {
  const std::uint64_t h = frp.handle();
  for (;;) {
    if (streams.receiver_gone()) break;
    std::int64_t r = 0;
    try {
      auto job = [h] { return quorvel_frp_accept(h); };
      auto accepting = kit::run_blocking(*context.blocking, std::move(job));
      r = co_await std::move(accepting);
    } catch (const std::exception&) {
      break;
    }
    if (r == -2) continue;
    if (r <= 0) break;
    const auto id = static_cast<std::uint64_t>(r);
    // Each stream's two directions share one strand: the parallel wait and the near end
    // are then touched by one thread at a time.
    auto strand = asio::make_strand(context.executor);
    auto pair = lk::make_memory_duplex(strand, context.executor, kPumpBlock);
    lk::MemoryStream far = std::move(pair.second);
    asio::co_spawn(strand, pump_stream(frp, id, std::move(pair.first), context.blocking), asio::detached);
    bool queued = false;
    try {
      auto pushing = streams.async_push(std::move(far));
      queued = co_await std::move(pushing);
    } catch (const std::exception&) {
    }
    if (!queued) {
      quorvel_frp_stream_close(h, id);
      break;
    }
  }
  frp.stop();
}

kit::awaitable<void> pump_stream(EmbeddedFrp frp, std::uint64_t stream, lk::MemoryStream near,
                                 std::shared_ptr<kit::BlockingPool> blocking) {
  const std::uint64_t h = frp.handle();
  try {
    // The first direction to end cancels the other: a local half-close ends the stream
    // even while the bridge still has bytes for it.
    auto down = direction(bridge_to_local(h, stream, near, *blocking));
    auto up = direction(local_to_bridge(h, stream, near, *blocking));
    co_await (std::move(down) || std::move(up));
  } catch (const std::exception&) {
  }
  quorvel_frp_stream_close(h, stream);
  near.close();
}

}  // namespace frp_client
