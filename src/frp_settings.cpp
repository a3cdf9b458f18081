#include "frp_settings.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "kit/utf8.hpp"

#ifndef LK_FRP_CONTROL_URL
#error "LK_FRP_CONTROL_URL is set by the build"
#endif

namespace lk {

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_text(const char* name) {
  auto v = env(name);
  if (v && !kit::utf8::valid(*v)) return std::nullopt;
  return v;
}

}  // namespace

const char* builtin_control_url() { return LK_FRP_CONTROL_URL; }

kit::Result<FrpSettings> frp_settings() {
  auto home = env("HOME");
  if (!home || !std::filesystem::path(*home).is_absolute()) return kit::fail("无法定位用户身份目录");

  FrpSettings s;
  s.control_url = env_text("QUORVEL_FRP_CONTROL_URL").value_or(LK_FRP_CONTROL_URL);
  s.control_ca_pem = env_text("QUORVEL_FRP_CONTROL_CA_PEM").value_or("");
  if (auto dir = env("QUORVEL_FRP_IDENTITY_DIR")) {
    s.identity_dir = *dir;
  } else {
    // The XDG rule: an unset, empty or relative XDG_DATA_HOME means ~/.local/share.
    std::filesystem::path data = std::filesystem::path(*home) / ".local/share";
    if (auto xdg = env("XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) data = *xdg;
    s.identity_dir = (data / "Quorvel/frp-identity").string();
  }
  s.legacy_dir = env("QUORVEL_FRP_LEGACY_DIR").value_or((std::filesystem::path(*home) / ".datachannel").string());
  return s;
}

}  // namespace lk
