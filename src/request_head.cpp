#include "request_head.hpp"

#include <cctype>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "admission.hpp"

namespace lk {

namespace http = boost::beast::http;

void configure_head_parser(HeadParser& p) {
  p.header_limit(kHeaderLimit);
  // Each handler holds the body to its own limit when it reads it (413 then); Beast's
  // default of 1 MiB would drop a larger announced body without any answer.
  p.body_limit(boost::none);
}

Request to_request(const http::request<http::empty_body>& req, const std::optional<boost::asio::ip::address>& peer,
                   bool secure) {
  Request r;
  r.method = std::string(req.method_string());
  if (req.method() == http::verb::head) {
    r.method = "GET";
    r.head = true;
  }
  r.target = std::string(req.target());
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  for (auto& f : req) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers.emplace_back(std::move(name), std::string(f.value()));
  }
  r.peer = peer;
  r.secure = secure;
  return r;
}

bool admitted(const AdmissionRules& rules, const Request& r) {
  auto hosts = r.header_values("host");
  std::optional<std::string_view> host;
  if (hosts.size() == 1) host = hosts.front();
  if (!valid_host(host, rules.port, rules.tls_port, rules.lan)) return false;
  if (!peer_allowed(r.peer, rules.lan)) return false;
  if (rules.in_memory)
    return internet_origin_ok(r.head ? "HEAD" : r.method, r.header("upgrade"), r.header_values("origin"));
  return upgrade_origin_ok(r.secure, host, r.header("upgrade"), r.header_values("origin"));
}

std::optional<int> refusal_status(const kit::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return std::nullopt;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  if (ec == http::error::header_limit) return 431;
  return 400;
}

int head_answer_status(std::string_view bytes, const AdmissionRules& rules,
                       const std::optional<boost::asio::ip::address>& peer, bool secure) {
  HeadParser p;
  configure_head_parser(p);
  p.eager(false);
  while (!p.is_header_done()) {
    kit::error_code ec;
    auto used = p.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == http::error::need_more) return 0;
    if (ec) return refusal_status(ec).value_or(400);
    if (used == 0) return 0;
    bytes.remove_prefix(used);
  }
  return admitted(rules, to_request(p.get(), peer, secure)) ? 200 : 403;
}

}  // namespace lk
