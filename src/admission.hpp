// Who may talk to the server: peer addresses, the Host header and (internet mode) the
// Origin header. Free of the HTTP library so the rules are tested on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace lk {

// Private, link-local and carrier-grade ranges (and loopback) that LAN mode trusts.
bool trusted_ip(const boost::asio::ip::address& a);

// The connection's own address: loopback always, others only in LAN mode when trusted.
bool peer_allowed(const std::optional<boost::asio::ip::address>& peer, bool lan);

// Whether a Host header names this server.
bool valid_host(std::optional<std::string_view> host, std::uint16_t port, std::uint16_t tls_port, bool lan);

// Internet mode: exactly one Origin "http://127.0.0.1:8787", or none where none is
// needed (GET or HEAD that is not a WebSocket upgrade).
bool internet_origin_ok(std::string_view method, std::optional<std::string_view> upgrade,
                        const std::vector<std::string_view>& origins);

// Exactly one Origin equal, ignoring ASCII case, to "http://" or "https://" and the Host.
bool same_origin(std::optional<std::string_view> host, const std::vector<std::string_view>& origins);

// Local mode: a WebSocket upgrade that carries an Origin must come from this very page:
// exactly one Origin equal, ignoring ASCII case, to the request's scheme ("https" over
// TLS, else "http"), "://" and its Host. Cookies are sent whatever page opens the
// socket, and SameSite does not tell another port of this host apart. Without an Origin
// (not a browser) the upgrade passes; requests that are no upgrade always pass.
bool upgrade_origin_ok(bool secure, std::optional<std::string_view> host, std::optional<std::string_view> upgrade,
                       const std::vector<std::string_view>& origins);

// A header value that is visible ASCII (and blanks) only.
bool header_is_text(std::string_view v);
bool iequals(std::string_view a, std::string_view b);

}  // namespace lk
