#include "host_config.hpp"

#include "kit/json.hpp"

namespace lk {

using kit::json::Json;

kit::Result<ParsedConfig> parse_host_config(std::string_view text) {
  // A member written twice counts once, with its last value.
  auto doc = kit::json::try_parse(text, kit::json::Duplicates::last_wins);
  if (!doc || !doc->is_object()) return kit::fail("配置无效");
  // The parsed document holds the password too: wipe it on every way out.
  struct WipePassword {
    Json& doc;
    ~WipePassword() {
      if (auto it = doc.find("password"); it != doc.end() && it->is_string()) {
        auto& s = it->get_ref<std::string&>();
        kit::wipe(s.data(), s.size());
      }
    }
  } wipe_on_exit{*doc};
  ParsedConfig out;
  if (auto it = doc->find("frp"); it != doc->end()) {
    if (!it->is_object() || !it->empty()) return kit::fail("FRP 配置无效");
    out.mode = HostMode::internet;
    doc->erase(it);
  }
  try {
    kit::json::ObjectReader r(*doc, "config");
    out.config.port = r.req<std::uint16_t>("port");
    out.config.lan = r.req<bool>("lan");
    out.config.password = kit::SecretString(r.req<std::string>("password"));
    out.config.fps = r.req<std::uint8_t>("fps");
    if (auto t = r.opt_nullable<Json>("tunnel")) {
      if (!t->is_object()) return kit::fail("配置无效");
      auto url = t->find("relay_url");
      // Other members of the tunnel object are ignored.
      if (url == t->end() || !url->is_string()) return kit::fail("配置无效");
      out.config.tunnel = TunnelSection{url->get<std::string>()};
    }
    r.finish();
  } catch (const kit::json::ReadError&) {
    return kit::fail("配置无效");
  }
  return out;
}

}  // namespace lk
