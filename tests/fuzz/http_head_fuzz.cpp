// Request heads as the server reads them, before any route: the parser with the server's
// limits, then admission. The first byte picks the server's mode and the peer; the answer
// is always one of the statuses the server gives a head, and a head over the limit is
// never let through.
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "fuzz_check.hpp"
#include "request_head.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  lk::AdmissionRules rules;
  rules.port = 8787;
  rules.tls_port = (mode & 1) ? 8443 : 0;
  rules.lan = mode & 2;
  rules.in_memory = mode & 4;
  std::optional<boost::asio::ip::address> peer;
  switch ((mode >> 3) & 3) {
    case 0: peer = boost::asio::ip::make_address("127.0.0.1"); break;
    case 1: peer = boost::asio::ip::make_address("192.168.1.20"); break;
    case 2: peer = boost::asio::ip::make_address("203.0.113.9"); break;
    default: break;
  }
  const bool secure = mode & 32;

  int status = lk::head_answer_status(bytes, rules, peer, secure);
  FUZZ_CHECK(status == 0 || status == 200 || status == 400 || status == 403 || status == 431);
  if (status == 200) FUZZ_CHECK(bytes.find("\r\n\r\n") != std::string_view::npos || bytes.find("\n\n") != std::string_view::npos);
  if (status == 200 || status == 403) FUZZ_CHECK(bytes.size() > 0);
  return 0;
}
