// What a request head goes through before any route sees it: the parser's limits, the
// refusal of a head it cannot read (400, or 431 over the size limit), the Request that
// handlers get, and admission (peer, Host, Origin). The server and the fuzz target of
// request heads share these, so the target reads heads exactly as the server does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>

#include "kit/asio.hpp"
#include "request.hpp"

namespace lk {

inline constexpr std::size_t kHeaderLimit = 16 * 1024;

using HeadParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;

// A parser for one request head with the server's limits; the body is left unread.
void configure_head_parser(HeadParser& p);

// What admission needs of the running server.
struct AdmissionRules {
  std::uint16_t port = 0;
  std::uint16_t tls_port = 0;
  bool lan = false;
  bool in_memory = false;
};

Request to_request(const boost::beast::http::request<boost::beast::http::empty_body>& head,
                   const std::optional<boost::asio::ip::address>& peer, bool secure);

bool admitted(const AdmissionRules& rules, const Request& r);

// 431 for a head over the limit, 400 for a malformed one; nothing when the peer just left.
std::optional<int> refusal_status(const kit::error_code& ec);

// The status a head from these bytes gets before any route runs: 0 while it is not
// complete, 400 or 431 when the parser refuses it, 403 when admission does, 200 when it
// would reach the routes.
int head_answer_status(std::string_view bytes, const AdmissionRules& rules,
                       const std::optional<boost::asio::ip::address>& peer, bool secure);

}  // namespace lk
