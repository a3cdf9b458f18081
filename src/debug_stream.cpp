#include "debug_stream.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <span>

#include "bridge.hpp"
#include "media_packet.hpp"

namespace lk {

using kit::json::Json;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kPacketWait = 8s;
constexpr auto kPollPauseLimit = 20ms;
constexpr auto kHandOverWait = 3s;
constexpr std::size_t kChunksWaiting = 2;
constexpr std::size_t kTokenLength = 64;

constexpr const char kBadAddress[] = "播放地址无效，请从 Mac App 重新复制";

using Packet = kit::Result<std::optional<std::vector<std::uint8_t>>>;


// Request objects built in statements of their own (g++ 12 and braced lists in co_await).
Json begin_request() { return Json{{"type", "begin"}, {"format", "hevc-fmp4"}}; }
Json typed(const char* type) { return Json{{"type", type}}; }

bool is_true(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

kit::awaitable<Packet> packet_within(AppStatePtr st, kit::WatchReceiver<bool>& stop,
                                     std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto fetch = next_packet(st, stop);
  auto expire = timer.async_wait(asio::use_awaitable);
  auto got = co_await (std::move(fetch) || std::move(expire));
  if (got.index() == 1) co_return std::optional<std::vector<std::uint8_t>>{};  // timed out: like nothing
  co_return std::move(std::get<0>(got));
}

// The task between the desktop engine and the answer's body: one chunk handed over at a
// time into a channel of two, so a slow player makes it wait instead of buffering video.
kit::awaitable<void> run_playback(BodyChunk first, std::unique_ptr<PlaybackLease> lease,
                                  kit::WatchReceiver<bool> stop, kit::QueueSender<BodyChunk> chunks, AppStatePtr st) {
  BodyChunk current = std::move(first);
  try {
    for (;;) {
      if (stop.get()) break;
      asio::steady_timer room(co_await asio::this_coro::executor, kHandOverWait);
      auto push = chunks.async_push(std::move(current));
      auto give_up = room.async_wait(asio::use_awaitable);
      auto changed = stop.changed();
      auto handed = co_await (std::move(push) || std::move(give_up) || std::move(changed));
      if (handed.index() != 0 || !std::get<0>(handed)) break;  // stop, 3 s without room, or no player

      auto packet = co_await packet_within(st, stop, kPacketWait);
      if (!packet || !packet.value()) break;
      auto bytes = std::move(*packet.value());
      auto checked = parse_packet(bytes);
      // A new initialization cannot continue the same MP4 stream.
      if (!checked || checked->header.reset) break;
      current = BodyChunk{std::move(bytes), checked->media_offset};
    }
  } catch (...) {
    // The run time is going away, or a fault: the body ends either way.
  }
  current = BodyChunk{};
  lease.reset();
  chunks.close();
}

}  // namespace

PlaybackLease::PlaybackLease(AppStatePtr st, kit::SemaphorePermit permit)
    : st_(std::move(st)), permit_(std::move(permit)) {
  st_->debug_connected = true;
}

PlaybackLease::~PlaybackLease() {
  static const char end[] = "{\"type\":\"end\"}";
  try {
    (void)st_->desktop->call(std::span(reinterpret_cast<const std::uint8_t*>(end), sizeof end - 1));
  } catch (...) {
  }
  st_->debug_connected = false;
  permit_.release();
}

kit::awaitable<Packet> next_packet(AppStatePtr st, kit::WatchReceiver<bool>& stop) {
  auto pause = std::min<std::chrono::steady_clock::duration>(st->frame_interval, kPollPauseLimit);
  for (;;) {
    if (stop.get()) co_return std::optional<std::vector<std::uint8_t>>{};
    auto status = co_await call_desktop_json(st->desktop, *st->blocking, typed("status"));
    if (!status) co_return kit::fail(status.error());
    if (!status->is_object() || !is_true(*status, "capture")) co_return kit::fail("无法捕获 X 显示，调试流已停止");
    if (auto e = status->find("mediaError"); e != status->end() && e->is_string())
      co_return kit::fail(e->get<std::string>());
    auto reply = co_await call_desktop(st->desktop, *st->blocking, typed("video_packet"));
    if (!reply) co_return kit::fail(reply.error());
    if (stop.get()) co_return std::optional<std::vector<std::uint8_t>>{};
    if (!reply->empty()) co_return std::optional<std::vector<std::uint8_t>>(std::move(reply.value()));
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    auto wait = timer.async_wait(asio::use_awaitable);
    auto changed = stop.changed();
    auto r = co_await (std::move(wait) || std::move(changed));
    if (r.index() == 1) co_return std::optional<std::vector<std::uint8_t>>{};
  }
}

HttpAnswer media_response() {
  HttpAnswer a{200, "video/mp4", {}, {}};
  a.header("cache-control", "no-store");
  a.header("accept-ranges", "none");
  a.header("x-accel-buffering", "no");
  a.header("content-disposition", "inline; filename=larkspire-debug.mp4");
  return a;
}

kit::awaitable<HttpAnswer> debug_stream_handler(const AppStatePtr& st, Request& r) {
  auto params = read_parameters(r.query);
  // The address carried the token in the clear: nothing of it stays in the request.
  kit::wipe(r.query.data(), r.query.size());
  kit::wipe(r.target.data(), r.target.size());
  if (!params) co_return HttpAnswer{400, "text/plain; charset=utf-8", params.error(), {}};
  const auto& token = params->token;
  if (!token || token->size() != kTokenLength) co_return HttpAnswer::error(401, kBadAddress);
  if (!(*token == st->debug_token)) co_return HttpAnswer::error(401, kBadAddress);
  if (st->shutdown.get() || !st->running) co_return HttpAnswer::error(503, "共享已停止");
  if (r.head) co_return media_response();

  auto formats = st->desktop->formats();
  if (std::find(formats.begin(), formats.end(), MediaFormat::hevc_fmp4) == formats.end())
    co_return HttpAnswer::error(503, "当前后台不支持 HEVC/fMP4");
  auto permit = st->viewer_slot.try_acquire();
  if (!permit) co_return HttpAnswer::error(409, "已有浏览器或播放器连接，请先断开后重试");
  auto lease = std::make_unique<PlaybackLease>(st, std::move(*permit));

  auto begun = co_await call_desktop_json(st->desktop, *st->blocking, begin_request());
  if (!begun) co_return HttpAnswer::error(503, begun.error());

  auto stop = st->shutdown.subscribe();
  auto first = co_await packet_within(st, stop, kPacketWait);
  if (!first) co_return HttpAnswer::error(503, first.error());
  if (!first.value()) co_return HttpAnswer::error(503, "HEVC 首帧不可用，请检查服务端能否打开并捕获 X 显示");
  auto bytes = std::move(*first.value());
  auto checked = parse_packet(bytes);
  if (!checked || !checked->header.reset) co_return HttpAnswer::error(503, "HEVC 视频缺少有效初始化分片");

  auto [tx, rx] = kit::bounded_queue<BodyChunk>(kChunksWaiting);
  BodyChunk chunk{std::move(bytes), checked->media_offset};
  auto playback = run_playback(std::move(chunk), std::move(lease), std::move(stop), std::move(tx), st);
  asio::co_spawn(co_await asio::this_coro::executor, std::move(playback), asio::detached);
  auto answer = media_response();
  answer.chunks = std::make_shared<BodyChunks>(std::move(rx));
  co_return answer;
}

}  // namespace lk
