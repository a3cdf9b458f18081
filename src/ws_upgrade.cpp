#include "ws_upgrade.hpp"

#include "admission.hpp"
#include "http_white_space.hpp"

namespace lk {

namespace {

bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = trim_ows(list.substr(0, comma));
    if (iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

HttpAnswer bad(std::string text) { return HttpAnswer{400, "text/plain; charset=utf-8", std::move(text), {}}; }

}  // namespace

std::optional<HttpAnswer> websocket_upgrade_refusal(const Request& r) {
  if (r.method != "GET" || r.head) return HttpAnswer{405, "", "", {}};
  auto connection = r.header("connection");
  if (!connection || !has_token(*connection, "upgrade")) return bad("Connection header did not include 'upgrade'");
  auto upgrade = r.header("upgrade");
  if (!upgrade || !iequals(*upgrade, "websocket")) return bad("`Upgrade` header did not include 'websocket'");
  auto version = r.header("sec-websocket-version");
  if (!version || *version != "13") return bad("`Sec-WebSocket-Version` header did not include '13'");
  if (!r.header("sec-websocket-key")) return bad("`Sec-WebSocket-Key` header missing");
  return std::nullopt;
}

}  // namespace lk
