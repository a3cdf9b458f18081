// The tunnel's C interface: a strict reading of the start configuration, then `start`.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api.hpp"
#include "kit/json.hpp"
#include "kit/utf8.hpp"
#include "larkspire_tunnel.h"

struct lk_tunnel {
  std::mutex mutex;
  std::optional<larkspire_tunnel::TunnelHandle> handle;
};

namespace {

using kit::json::Json;

constexpr char kStatusText[] = R"({"relay_connected":false,"authenticated":false,"visitor_connected":false})";

std::optional<std::string> opt_text(kit::json::ObjectReader& r, const char* key) {
  return r.opt_nullable<std::string>(key);
}

std::string settle_device_name(std::optional<std::string> given) {
  if (given) return *given;
  const char* host = std::getenv("HOSTNAME");
  if (host && kit::utf8::valid(host)) return host;
  return "unknown-device";
}

// Throws kit::json::ReadError with the reader's text.
larkspire_tunnel::TunnelConfig parse_start_config(std::string_view text) {
  Json j = kit::json::parse(text);  // a key given twice is refused here
  kit::json::ObjectReader r(j, "configuration");
  larkspire_tunnel::TunnelConfig c;
  c.relay_url = r.req<std::string>("relay_url");
  if (auto pw = opt_text(r, "access_password")) c.access_password.emplace(std::move(*pw));
  c.local_port = static_cast<std::uint16_t>(r.req_int<std::int64_t>("local_port", 0, 65535));
  c.device_name = settle_device_name(opt_text(r, "device_name"));
  (void)opt_text(r, "log_level");  // accepted, not used
  return c;
}

}  // namespace

extern "C" {

lk_tunnel* lk_tunnel_start(const char* config_json) {
  if (!config_json) return nullptr;
  std::string_view text(config_json);
  if (!kit::utf8::valid(text)) return nullptr;
  try {
    larkspire_tunnel::TunnelConfig config;
    try {
      config = parse_start_config(text);
    } catch (const kit::json::ReadError& e) {
      std::fprintf(stderr, "[larkspire-tunnel] 配置解析失败: %s\n", e.what());
      return nullptr;
    }
    auto t = std::make_unique<lk_tunnel>();
    t->handle.emplace(larkspire_tunnel::start(std::move(config)));
    return t.release();
  } catch (...) {
    return nullptr;
  }
}

char* lk_tunnel_status(void) {
  char* p = static_cast<char*>(std::malloc(sizeof kStatusText));
  if (p) std::memcpy(p, kStatusText, sizeof kStatusText);
  return p;
}

void lk_tunnel_stop(lk_tunnel* tunnel) {
  if (!tunnel) return;
  std::unique_ptr<lk_tunnel> owned(tunnel);
  std::optional<larkspire_tunnel::TunnelHandle> handle;
  {
    std::lock_guard lk(owned->mutex);
    handle.swap(owned->handle);
  }
  owned.reset();
  try {
    if (handle) handle->stop();
  } catch (...) {
  }
}

void lk_tunnel_free_string(char* text) { std::free(text); }

int32_t lk_tunnel_heartbeat(void) { return 0; }

}  // extern "C"
