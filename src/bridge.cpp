#include "bridge.hpp"

#include <cstring>
#include <exception>
#include <optional>
#include <string_view>

namespace lk {

NativeDesktop::NativeDesktop(lk_desktop_request_fn request, lk_desktop_free_fn release)
    : request_(request), release_(release) {}

std::vector<MediaFormat> NativeDesktop::formats() const { return {MediaFormat::hevc_fmp4, MediaFormat::jpeg}; }

kit::Result<std::vector<std::uint8_t>> NativeDesktop::call(std::span<const std::uint8_t> request) {
  std::size_t n = 0;
  std::uint8_t* reply = request_(request.data(), request.size(), &n);
  if (!reply) return kit::fail("原生桌面后台不可用");
  if (n > kDesktopReplyLimit) {
    release_(reply, n);
    return kit::fail("原生响应超过大小限制");
  }
  std::vector<std::uint8_t> out;
  try {
    out.resize(n);
  } catch (...) {
    release_(reply, n);
    throw;
  }
  if (n) std::memcpy(out.data(), reply, n);
  release_(reply, n);
  return out;
}

kit::awaitable<kit::Result<std::vector<std::uint8_t>>> call_desktop(std::shared_ptr<Desktop> desktop,
                                                                    kit::BlockingPool& pool,
                                                                    kit::json::Json request) {
  std::string text;
  try {
    text = request.dump(-1, ' ', false, kit::json::Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    co_return kit::fail(e.what());
  }
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  // The job and its awaitable are built in statements of their own: g++ 12 destroys
  // temporaries with captured state twice when they live inside a co_await expression.
  auto job = [desktop = std::move(desktop), bytes = std::move(bytes)] { return desktop->call(bytes); };
  std::optional<kit::Result<std::vector<std::uint8_t>>> result;
  try {
    auto call = kit::run_blocking(pool, std::move(job));
    result.emplace(co_await std::move(call));
  } catch (...) {
    // The job threw, the pool refused it, or our await was cancelled.
  }
  if (!result) co_return kit::fail("桌面后台异常");
  co_return std::move(*result);
}

kit::awaitable<kit::Result<kit::json::Json>> call_desktop_json(std::shared_ptr<Desktop> desktop,
                                                               kit::BlockingPool& pool,
                                                               kit::json::Json request) {
  auto reply = co_await call_desktop(std::move(desktop), pool, std::move(request));
  if (!reply) co_return kit::fail(reply.error());
  std::string_view text(reinterpret_cast<const char*>(reply->data()), reply->size());
  auto value = kit::json::try_parse(text, kit::json::Duplicates::last_wins);
  if (!value) co_return kit::fail("桌面后台响应无效");
  if (value->is_object()) {
    auto it = value->find("error");
    if (it != value->end() && it->is_string()) co_return kit::fail(it->get<std::string>());
  }
  co_return std::move(*value);
}

}  // namespace lk
