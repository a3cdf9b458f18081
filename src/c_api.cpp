// The five C functions through which the application drives the core, and the
// process-wide slots that hold what runs.
#include <cstdlib>
#include <cstring>

#include "bridge.hpp"
#include "frp-client/src/runtime.hpp"
#include "frp_adapter.hpp"
#include "frp_runtime.hpp"
#include "frp_settings.hpp"
#include "host_config.hpp"
#include "kit/guarded.hpp"
#include "kit/json.hpp"
#include "larkspire.h"
#include "log_file.hpp"
#include "password.hpp"
#include "server.hpp"
#include "api.hpp"

namespace lk {
namespace {

using kit::json::Json;

// The slots are created on first use and never destroyed: no static destructor may
// join server threads while the process exits.
kit::Guarded<std::unique_ptr<ServerHandle>>& server_slot() {
  static auto* slot = new kit::Guarded<std::unique_ptr<ServerHandle>>();
  return *slot;
}
kit::Guarded<std::unique_ptr<frp_client::FrpRuntime>>& frp_slot() {
  static auto* slot = new kit::Guarded<std::unique_ptr<frp_client::FrpRuntime>>();
  return *slot;
}
kit::Guarded<std::optional<larkspire_tunnel::TunnelHandle>>& tunnel_slot() {
  static auto* slot = new kit::Guarded<std::optional<larkspire_tunnel::TunnelHandle>>();
  return *slot;
}
kit::Guarded<std::optional<larkspire_tunnel::TunnelStatus>>& tunnel_status_slot() {
  static auto* slot = new kit::Guarded<std::optional<larkspire_tunnel::TunnelStatus>>();
  return *slot;
}

// A text for the caller; NUL bytes inside would cut it short, so they become U+FFFD.
char* c_text(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\0') out += "\xEF\xBF\xBD";
    else out += c;
  }
  char* p = static_cast<char*>(std::malloc(out.size() + 1));
  if (!p) std::abort();  // a failed allocation of a reply text cannot be reported otherwise
  std::memcpy(p, out.data(), out.size());
  p[out.size()] = '\0';
  return p;
}

// The peer-to-peer tunnel's status sink: keeps the latest report for the status.
void store_tunnel_status(larkspire_tunnel::TunnelStatus status) {
  if (auto ts = tunnel_status_slot().lock()) **ts = std::move(status);
}

bool env_is_one(const char* name) {
  const char* v = std::getenv(name);
  return v && std::string_view(v) == "1";
}

std::string start(const char* config, lk_desktop_request_fn request, lk_desktop_free_fn release) {
  if (!config) return "缺少配置";
  auto parsed = parse_host_config(config);
  if (!parsed) return parsed.error();
  if (!request || !release) return "缺少桌面回调";
  HostConfig& cfg = parsed->config;

  auto server = server_slot().lock();
  if (!server) return "服务状态不可用";
  if (**server) return "服务已经启动";
  auto frp = frp_slot().lock();
  if (!frp) return "FRP 状态不可用";
  if (**frp) return "服务已经启动";

  if (parsed->mode == HostMode::internet) {
    if (cfg.lan || cfg.port != 8787 || cfg.tunnel || env_is_one("LARKSPIRE_DEV_NO_AUTH") ||
        !valid_password(cfg.password.view()) || cfg.fps < 1 || cfg.fps > 60)
      return "FRP 需要密码认证，内部端口为 8787，不能同时启用局域网或 P2P";
    auto settings = frp_settings();
    if (!settings) return settings.error();
    auto factory = std::make_shared<frp_adapter::Factory>(cfg.password, std::make_shared<NativeDesktop>(request, release),
                                                          cfg.fps);
    auto runtime = frp_client::FrpRuntime::start(std::move(settings.value()), std::move(factory));
    if (!runtime) return runtime.error();
    **frp = std::move(runtime.value());
    return {};
  }

  // Every visitor of the tunnel reaches the server from 127.0.0.1, so the development
  // switch that trusts the loopback address would open the desktop to the relay's users.
  if (cfg.tunnel && env_is_one("LARKSPIRE_DEV_NO_AUTH")) return "开发免认证模式不能启用 P2P 隧道";
  install_log_file_once();
  auto handle = ServerHandle::start(cfg, std::make_shared<NativeDesktop>(request, release));
  if (!handle) return handle.error();
  if (cfg.tunnel) {
    larkspire_tunnel::TunnelConfig tc;
    tc.relay_url = cfg.tunnel->relay_url;
    tc.device_name = "larkspire-mac";
    tc.access_password.emplace(cfg.password.view());
    tc.local_port = (*handle)->port();
    tc.status_sink = std::make_shared<std::function<void(larkspire_tunnel::TunnelStatus)>>(store_tunnel_status);
    auto t = larkspire_tunnel::start(std::move(tc));
    if (auto slot = tunnel_slot().lock()) {
      **slot = std::move(t);  // an earlier handle there is stopped first
    } else {
      return "隧道状态不可用";  // the tunnel stops as `t` goes; the server with `handle`
    }
  }
  **server = std::move(handle.value());
  return {};
}

std::string status() {
  Json out;
  if (auto server = server_slot().lock()) {
    if (**server) out = (**server)->status();
    else out = {{"connected", false}, {"running", false}};
  } else {
    out = {{"connected", false}, {"error", "服务状态不可用"}, {"running", false}};
  }
  if (auto frp = frp_slot().lock(); frp && **frp) {
    Json snap = (**frp)->snapshot().to_json();
    bool running = !(snap.contains("phase") && snap["phase"] == "Stopped");
    out = {{"authRequired", true},
           {"connected", snap.value("viewersConnected", false)},
           {"debugConnected", false},
           {"frp", snap},
           {"lan", false},
           {"port", 8787},
           {"running", running},
           {"tlsPort", 0}};
  }
  if (auto tunnel = tunnel_status_slot().lock(); tunnel && **tunnel) out["tunnel"] = larkspire_tunnel::to_json(***tunnel);
  return kit::json::dump(out);
}

void stop() {
  if (auto tunnel = tunnel_slot().lock()) {
    std::optional<larkspire_tunnel::TunnelHandle> t;
    t.swap(**tunnel);
    if (t) t->stop();
  } else {
    stderr_line("Larkspire tunnel lock unavailable during stop");
  }
  if (auto ts = tunnel_status_slot().lock()) **ts = std::nullopt;
  if (auto server = server_slot().lock()) {
    (**server).reset();  // released while the slot is locked: stops and waits
  } else {
    stderr_line("Larkspire state lock unavailable during stop");
  }
  if (auto frp = frp_slot().lock()) {
    if (auto r = std::move(**frp)) r->stop();
  }
}

}  // namespace

}  // namespace lk

extern "C" {

char* lk_start(const char* config, lk_desktop_request_fn request, lk_desktop_free_fn release) {
  try {
    std::string err = lk::start(config, request, release);
    return err.empty() ? nullptr : lk::c_text(err);
  } catch (...) {
    return lk::c_text("服务启动失败");
  }
}

char* lk_status(void) {
  try {
    return lk::c_text(lk::status());
  } catch (...) {
    return lk::c_text(R"({"connected":false,"error":"服务状态不可用","running":false})");
  }
}

void lk_stop(void) {
  try {
    lk::stop();
  } catch (...) {
  }
}

// The relay bridge is linked into the core.
int32_t lk_frp_supported(void) { return 1; }

void lk_string_free(char* text) { std::free(text); }

}  // extern "C"
