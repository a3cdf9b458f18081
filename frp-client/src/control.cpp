#include "frp-client/src/control.hpp"

#include <boost/url/authority_view.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <chrono>

#include "kit/json.hpp"

namespace frp_client {

namespace urls = boost::urls;
using kit::json::Json;
using kit::json::ObjectReader;

namespace {

constexpr std::string_view kFieldsInvalid = "FRP 租约字段或有效期无效";
constexpr std::string_view kEntryForeign = "FRP 固定入口不属于可信分配服务或本机设备";
constexpr std::size_t kBaseUrlLimit = 1024;
constexpr std::size_t kPemLimit = 32768;

bool device_number(std::string_view s) {
  if (s.size() != 6 && s.size() != 8) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The host as an origin writes it; nothing for a URL without one (or an IPvFuture one).
std::optional<std::string> origin_host(const urls::url_view_base& u) {
  switch (u.host_type()) {
    case urls::host_type::name:
      if (u.encoded_host().empty()) return std::nullopt;
      return lower(u.encoded_host());
    case urls::host_type::ipv4:
      return u.host_ipv4_address().to_string();
    case urls::host_type::ipv6:
      return std::string("[").append(u.host_ipv6_address().to_string()).append("]");
    default:
      return std::nullopt;
  }
}

// "" for the default port 443 or none, ":N" otherwise; nothing when it is out of range.
std::optional<std::string> origin_port(const urls::url_view_base& u) {
  if (!u.has_port() || u.port().empty()) return std::string();
  unsigned long v = 0;
  for (char c : u.port()) {
    v = v * 10 + static_cast<unsigned long>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  if (v == 443) return std::string();
  return std::string(":").append(std::to_string(v));
}

bool no_credentials(const urls::url_view_base& u) { return u.encoded_user().empty() && !u.has_password(); }

// Appends `s` as a JSON string. `out` must already have room: growing it would leave an
// unwiped copy of what it held.
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

ControlError error(std::string code, std::string_view message) { return ControlError{std::move(code), std::string(message)}; }

}  // namespace

std::uint64_t unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

bool valid_frp_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (host.find_first_of("/@?#%\\") != std::string_view::npos) return false;
  // The bridge's own rule wants an IPv6 relay address without brackets.
  if (urls::parse_ipv6_address(host)) return true;
  auto a = urls::parse_authority(host);
  if (!a) return false;
  if (a->has_userinfo() || a->has_port() || a->encoded_host().empty()) return false;
  const auto t = a->host_type();
  return t == urls::host_type::name || t == urls::host_type::ipv4 || t == urls::host_type::ipv6;
}

std::string refusal_code(std::string_view body, long status) {
  if (auto j = kit::json::try_parse(body); j && j->is_object()) {
    auto it = j->find("errorCode");
    if (it != j->end() && it->is_string()) {
      const auto& code = it->get_ref<const std::string&>();
      bool ok = !code.empty() && code.size() <= 64;
      for (char c : code)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) ok = false;
      if (ok) return code;
    }
  }
  return "HTTP_" + std::to_string(status);
}

std::optional<Renewal> parse_renewal(std::string_view body) {
  auto j = kit::json::try_parse(body);
  if (!j) return std::nullopt;
  try {
    ObjectReader r(*j, "renewal");
    Renewal out;
    out.lease_id = r.req<std::string>("leaseId");
    out.generation = r.req<std::uint64_t>("generation");
    out.expires_at = r.req<std::uint64_t>("expiresAt");
    out.renew_after = r.req<std::uint64_t>("renewAfter");
    r.finish();
    return out;
  } catch (const kit::json::ReadError&) {
    return std::nullopt;
  }
}

std::optional<FrpLease> FrpLease::parse(std::string_view body) {
  auto parsed = kit::json::try_parse(body);
  if (!parsed) return std::nullopt;
  SecretJson j(std::move(*parsed));  // it holds the relay token
  try {
    ObjectReader r(j.get(), "lease");
    FrpLease l;
    l.schema_ = r.req<std::uint32_t>("schema");
    l.device_id_ = r.req<std::string>("deviceId");
    l.lease_id_ = r.req<std::string>("leaseId");
    l.generation_ = r.req<std::uint64_t>("generation");
    l.public_origin_ = r.req<std::string>("publicOrigin");
    l.discovery_url_ = r.req<std::string>("discoveryUrl");
    l.renew_after_ = r.req<std::uint64_t>("renewAfter");
    l.gateway_ca_pem_ = r.opt<std::string>("gatewayCaPem").value_or("");
    const Json* config = r.raw("config");
    if (!config) r.fail("config", "is required");
    ObjectReader c(*config, "config");
    l.config_.server_addr = c.req<std::string>("serverAddr");
    l.config_.server_port = c.req<std::uint16_t>("serverPort");
    l.config_.tls_server_name = c.req<std::string>("tlsServerName");
    l.config_.trusted_ca_pem = c.req<std::string>("trustedCaPem");
    l.config_.token = kit::SecretString(c.req<std::string>("token"));
    l.config_.proxy_name = c.req<std::string>("proxyName");
    l.config_.remote_port = c.req<std::uint16_t>("remotePort");
    l.config_.lease_expires_at = c.req<std::int64_t>("leaseExpiresAt");
    c.finish();
    r.finish();
    return l;
  } catch (const kit::json::ReadError&) {
    return std::nullopt;
  }
}

kit::Result<kit::SecretString> FrpLease::bridge_config() const {
  const LeaseConfig& c = config_;
  // Every byte may become six ("\u00XX"); the keys, numbers and punctuation need 200.
  const std::size_t room = 6 * (c.server_addr.size() + c.tls_server_name.size() + c.trusted_ca_pem.size() +
                                c.token.size() + c.proxy_name.size()) + 256;
  std::string out;
  try {
    out.reserve(room);
  } catch (const std::bad_alloc&) {
    return kit::fail("FRP 配置编码失败");
  }
  out.append("{\"serverAddr\":");
  append_json_string(out, c.server_addr);
  out.append(",\"serverPort\":").append(std::to_string(c.server_port));
  out.append(",\"tlsServerName\":");
  append_json_string(out, c.tls_server_name);
  out.append(",\"trustedCaPem\":");
  append_json_string(out, c.trusted_ca_pem);
  out.append(",\"token\":");
  append_json_string(out, c.token.view());
  out.append(",\"proxyName\":");
  append_json_string(out, c.proxy_name);
  out.append(",\"remotePort\":").append(std::to_string(c.remote_port));
  out.append(",\"leaseExpiresAt\":").append(std::to_string(c.lease_expires_at)).append("}");
  return kit::SecretString(std::move(out));
}

bool renewal_fits(const FrpLease& lease, const Renewal& r, std::uint64_t now) {
  const std::int64_t current = lease.expires_at();
  return r.lease_id == lease.lease_id() && r.generation == lease.generation() &&
         (current < 0 || r.expires_at >= static_cast<std::uint64_t>(current)) && r.expires_at > now + 5 &&
         r.expires_at <= now + 3600 && r.renew_after > now && r.renew_after < r.expires_at;
}

kit::Status FrpLease::apply_renewal(const Renewal& renewal) { return apply_renewal(renewal, unix_now()); }

kit::Status FrpLease::apply_renewal(const Renewal& renewal, std::uint64_t now) {
  if (!renewal_fits(*this, renewal, now)) return kit::fail("FRP 续期与当前租约不匹配");
  config_.lease_expires_at = static_cast<std::int64_t>(renewal.expires_at);
  renew_after_ = renewal.renew_after;
  return kit::ok();
}

std::string FrpLease::describe() const {
  return "FrpLease { deviceId: " + device_id_ + ", generation: " + std::to_string(generation_) +
         ", credentials: <redacted> }";
}

std::optional<std::string> https_origin(std::string_view absolute_url) {
  auto u = urls::parse_uri(absolute_url);
  if (!u || u->scheme_id() != urls::scheme::https) return std::nullopt;
  auto host = origin_host(*u);
  auto port = origin_port(*u);
  if (!host || !port) return std::nullopt;
  return "https://" + *host + *port;
}

ControlClient::ControlClient(std::string base_url, std::string origin, std::string host, HttpsClient http,
                             DeviceIdentity identity, kit::SecretString request_id, UnixClock clock)
    : base_url_(std::move(base_url)),
      origin_(std::move(origin)),
      host_(std::move(host)),
      http_(std::move(http)),
      identity_(std::move(identity)),
      request_id_(std::move(request_id)),
      clock_(std::move(clock)) {}

kit::Result<ControlClient> ControlClient::create(std::string_view base_url, std::string_view ca_pem,
                                                 DeviceIdentity identity, UnixClock clock) {
  auto parsed = urls::parse_uri(base_url);
  if (!parsed) return kit::fail("FRP 分配服务地址无效");
  urls::url u(*parsed);
  u.normalize();  // lowercase scheme and host, no dot segments: the path rule sees the real path
  auto host = origin_host(u);
  auto port = origin_port(u);
  if (u.host_type() == urls::host_type::ipvfuture || !port) return kit::fail("FRP 分配服务地址无效");
  if (base_url.size() > kBaseUrlLimit || u.scheme_id() != urls::scheme::https || !u.has_authority() || !host ||
      !no_credentials(u) || u.has_query() || u.has_fragment() || !u.encoded_path().ends_with("/frp/v1/"))
    return kit::fail("FRP 分配地址必须是可信 HTTPS /frp/v1/");
  auto http = HttpsClient::build(ca_pem);
  if (!http) return kit::fail(http.error());
  auto request_id = random_token();
  if (!request_id) return kit::fail("系统随机数不可用");
  return ControlClient(std::string(u.buffer()), "https://" + *host + *port, *host, std::move(*http),
                       std::move(identity), std::move(*request_id), clock ? std::move(clock) : UnixClock(unix_now));
}

ControlResult<kit::SecretString> ControlClient::post_json(std::string_view path, std::string_view body) {
  auto ref = urls::parse_relative_ref(path);
  auto base = urls::parse_uri(base_url_);
  urls::url target;
  if (!ref || !base || !urls::resolve(*base, *ref, target)) return error("CONFIG", "FRP 地址无效");
  const std::string url(target.buffer());
  HttpsRequest request;
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body;
  request.body_limit = kControlBodyLimit;
  HttpsReply reply = http_.send(request);
  switch (reply.outcome) {
    case HttpsReply::Outcome::network: return error("NETWORK", "无法连接 FRP 分配服务（TLS、网络或请求超时）");
    case HttpsReply::Outcome::read: return error("RESPONSE", "FRP 响应读取失败");
    case HttpsReply::Outcome::too_large: return error("RESPONSE", "FRP 响应超过64KiB");
    case HttpsReply::Outcome::ok: break;
  }
  if (reply.status == 200) return std::move(reply.body);
  const std::string status = std::to_string(reply.status);
  return ControlError{refusal_code(reply.body.view(), reply.status),
                      "FRP 分配服务拒绝请求（HTTP " + status + "，POST " + url + "）"};
}

ControlResult<kit::SecretString> ControlClient::signed_call(SecretJson payload) {
  const std::string ask = "{\"deviceId\":" + Json(identity_.id()).dump() +
                          ",\"publicKey\":" + Json(identity_.public_key()).dump() + "}";
  auto reply = post_json("challenge", ask);
  if (!reply) return reply.error();
  auto challenge = parse_challenge(reply->view());
  if (!challenge) return error("RESPONSE", "FRP 挑战响应无效");
  auto request = SignedRequest::create(identity_, *challenge, std::move(payload), clock_());
  if (!request) return error("RESPONSE", "FRP 挑战无效或已过期");
  return post_json("lease", request->envelope.view());
}

ControlResult<SecretJson> ControlClient::lease_payload(const FrpLease& lease, std::string_view operation) {
  if (lease.device_id() != identity_.id()) return error("IDENTITY", "FRP 租约不属于本机设备");
  auto request_id = random_token();
  if (!request_id) return error("RANDOM", "系统随机数不可用");
  SecretJson p(Json::object());
  p.get()["deviceId"] = identity_.id();
  p.get()["generation"] = lease.generation();
  p.get()["leaseId"] = lease.lease_id();
  p.get()["operation"] = std::string(operation);
  p.get()["publicKey"] = identity_.public_key();
  p.get()["requestId"] = std::string(request_id->view());
  return p;
}

std::optional<ControlError> ControlClient::check_lease(const FrpLease& l) const {
  const std::uint64_t now = clock_();
  const LeaseConfig& c = l.config();
  const auto in_future = [&](std::int64_t t, std::uint64_t after) {
    return t > 0 && static_cast<std::uint64_t>(t) > now + after;
  };
  const bool fields_ok =
      l.schema() == 2 && l.device_id() == identity_.id() && device_number(identity_.id()) &&
      id_text(l.lease_id(), 16, 80) && l.generation() != 0 && valid_frp_host(c.server_addr) &&
      valid_frp_host(c.tls_server_name) && c.server_port != 0 && id_text(c.proxy_name, 1, 80) &&
      c.remote_port >= 10000 && c.token.size() >= 16 && c.token.size() <= 4096 &&
      c.token.view().find('\0') == std::string_view::npos && c.trusted_ca_pem.size() <= kPemLimit &&
      c.trusted_ca_pem.find("-----BEGIN CERTIFICATE-----") != std::string::npos &&
      l.gateway_ca_pem().size() <= kPemLimit && in_future(c.lease_expires_at, 5) &&
      static_cast<std::uint64_t>(c.lease_expires_at) <= now + 3600 && l.renew_after() != 0 &&
      l.renew_after() < static_cast<std::uint64_t>(c.lease_expires_at);
  if (!fields_ok) return error("RESPONSE", kFieldsInvalid);

  auto entry = urls::parse_uri(l.public_origin());
  if (!entry) return error("RESPONSE", "FRP 入口无效");
  const auto entry_host = origin_host(*entry);
  const bool entry_ok = entry->scheme_id() == urls::scheme::https && entry_host && *entry_host == host_ &&
                        no_credentials(*entry) &&
                        // An https URL without a path has the path "/" to a browser.
                        (entry->encoded_path() == "/" || entry->encoded_path().empty()) && !entry->has_query() &&
                        !entry->has_fragment();
  if (!entry_ok || l.discovery_url() != origin_ + "/p2p/" + identity_.id() + "/") return error("RESPONSE", kEntryForeign);
  return std::nullopt;
}

ControlResult<FrpLease> ControlClient::acquire() {
  int rotations = 0;
  for (;;) {
    SecretJson payload(Json::object());
    payload.get()["operation"] = "acquire";
    payload.get()["requestId"] = std::string(request_id_.view());
    auto reply = signed_call(std::move(payload));
    if (!reply) {
      if (reply.error().code != "DEVICE_ID_TAKEN" || rotations >= 3 || identity_.registered()) return reply.error();
      if (auto rotated = identity_.rotate_unregistered_id(); !rotated) return error("IDENTITY", rotated.error());
      auto fresh = random_token();
      if (!fresh) return error("IDENTITY", fresh.error());
      request_id_ = std::move(*fresh);
      ++rotations;
      continue;
    }
    if (reply->empty() || reply->size() > kControlBodyLimit) return error("RESPONSE", "FRP 租约大小无效");
    auto lease = FrpLease::parse(reply->view());
    if (!lease) return error("RESPONSE", "FRP 租约格式无效");
    if (auto refused = check_lease(*lease)) return *refused;
    if (!identity_.registered()) {
      if (auto saved = identity_.confirm(); !saved) {
        (void)release(*lease);
        return error("IDENTITY", saved.error());
      }
    }
    return std::move(*lease);
  }
}

ControlResult<Renewal> ControlClient::renew(const FrpLease& lease) {
  auto payload = lease_payload(lease, "renew");
  if (!payload) return payload.error();
  auto reply = signed_call(std::move(*payload));
  if (!reply) return reply.error();
  auto renewal = parse_renewal(reply->view());
  if (!renewal) return error("RESPONSE", "FRP 续期响应无效");
  if (!renewal_fits(lease, *renewal, clock_())) return error("RESPONSE", "FRP 续期代次或有效期无效");
  return std::move(*renewal);
}

ControlStatus ControlClient::release(const FrpLease& lease) {
  auto payload = lease_payload(lease, "release");
  if (!payload) return payload.error();
  auto reply = signed_call(std::move(*payload));
  if (!reply) return reply.error();
  return kit::Done{};
}

}  // namespace frp_client
