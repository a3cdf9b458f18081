#include "admission.hpp"

#include <charconv>
#include <string>

namespace lk {

namespace ip = boost::asio::ip;

namespace {

bool in_v4(std::uint32_t a, std::uint32_t net, int bits) {
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a & mask) == (net & mask);
}

bool in_v6(const ip::address_v6::bytes_type& b, std::uint8_t first, std::uint8_t mask_first, std::uint8_t second,
           std::uint8_t mask_second) {
  return (b[0] & mask_first) == first && (b[1] & mask_second) == second;
}

bool is_local(const ip::address& a) {
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  return a.to_v6() == ip::address_v6::loopback();
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool header_is_text(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return false;
  return true;
}

bool trusted_ip(const ip::address& a) {
  if (a.is_v4()) {
    std::uint32_t v = a.to_v4().to_uint();
    return in_v4(v, 0x0A000000, 8) || in_v4(v, 0x7F000000, 8) || in_v4(v, 0xA9FE0000, 16) ||
           in_v4(v, 0xAC100000, 12) || in_v4(v, 0xC0A80000, 16) || in_v4(v, 0x64400000, 10);
  }
  auto v6 = a.to_v6();
  if (v6 == ip::address_v6::loopback()) return true;
  auto b = v6.to_bytes();
  return in_v6(b, 0xfc, 0xfe, 0, 0) || in_v6(b, 0xfe, 0xff, 0x80, 0xc0);
}

bool peer_allowed(const std::optional<ip::address>& peer, bool lan) {
  if (!peer) return false;
  if (is_local(*peer)) return true;
  return lan && trusted_ip(*peer);
}

bool valid_host(std::optional<std::string_view> host, std::uint16_t port, std::uint16_t tls_port, bool lan) {
  if (!host || !header_is_text(*host)) return false;
  std::string_view h = *host;
  if (iequals(h, "localhost:" + std::to_string(port))) return true;
  if (tls_port != 0 && iequals(h, "localhost:" + std::to_string(tls_port))) return true;

  // An IP socket address: a.b.c.d:port or [v6]:port.
  std::string_view addr_text, port_text;
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    if (close == std::string_view::npos || close + 1 >= h.size() || h[close + 1] != ':') return false;
    addr_text = h.substr(1, close - 1);
    port_text = h.substr(close + 2);
  } else {
    auto colon = h.rfind(':');
    if (colon == std::string_view::npos) return false;
    addr_text = h.substr(0, colon);
    port_text = h.substr(colon + 1);
    if (addr_text.find(':') != std::string_view::npos) return false;  // a bare IPv6 needs brackets
  }
  std::uint16_t p = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), p);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty()) return false;
  boost::system::error_code aec;
  ip::address a;
  if (h.front() == '[') {
    auto v6 = ip::make_address_v6(std::string(addr_text), aec);
    if (aec || v6.scope_id() != 0) return false;
    a = v6;
  } else {
    auto v4 = ip::make_address_v4(std::string(addr_text), aec);
    if (aec) return false;
    a = v4;
  }
  bool port_ok = p == port || (tls_port != 0 && p == tls_port) || (lan && p == 8443);
  if (!port_ok) return false;
  if (is_local(a)) return true;
  return lan && trusted_ip(a);
}

bool internet_origin_ok(std::string_view method, std::optional<std::string_view> upgrade,
                        const std::vector<std::string_view>& origins) {
  bool is_ws = upgrade && iequals(*upgrade, "websocket");
  bool needs = !((method == "GET" || method == "HEAD") && !is_ws);
  if (origins.empty()) return !needs;
  return origins.size() == 1 && origins.front() == "http://127.0.0.1:8787";
}

bool same_origin(std::optional<std::string_view> host, const std::vector<std::string_view>& origins) {
  if (!host || !header_is_text(*host) || origins.size() != 1 || !header_is_text(origins.front())) return false;
  std::string_view o = origins.front();
  return iequals(o, "http://" + std::string(*host)) || iequals(o, "https://" + std::string(*host));
}

bool upgrade_origin_ok(bool secure, std::optional<std::string_view> host, std::optional<std::string_view> upgrade,
                       const std::vector<std::string_view>& origins) {
  if (!upgrade || !iequals(*upgrade, "websocket") || origins.empty()) return true;
  if (!host || !header_is_text(*host) || origins.size() != 1 || !header_is_text(origins.front())) return false;
  return iequals(origins.front(), std::string(secure ? "https://" : "http://") + std::string(*host));
}

}  // namespace lk
