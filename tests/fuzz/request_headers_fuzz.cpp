// The browser's HTTP_REQ head as the tunnel's replay rewrites it: whatever passes the
// check must write exactly one request head, with the host and origin of this machine.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "local_http.hpp"

using namespace larkspire_tunnel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PendingRequests pending;
  pending.head(1, frames::ByteView(data, size));
  auto req = pending.end(1, 8787);
  FUZZ_CHECK(req);
  for (auto& [n, v] : req->headers) {
    std::string l = n;
    for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    FUZZ_CHECK(l != "connection" && l != "content-length" && l != "accept-encoding");
    if (l == "host") FUZZ_CHECK(v == "127.0.0.1:8787");
    if (l == "origin") FUZZ_CHECK(v == "http://127.0.0.1:8787");
  }
  if (!check_request(req->method, req->path, req->headers)) return 0;
  std::string head = request_head(req->method, req->path, req->headers, 3, 8787);
  auto end = head.find("\r\n\r\n");
  FUZZ_CHECK(end == head.size() - 4);
  // One line per header plus the request line and the added ones: no line was split.
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
  std::size_t added = 2 + !find_header(req->headers, "host");  // encoding, length, host
  FUZZ_CHECK(lines == 1 + req->headers.size() + added + 1 + 1);
  FUZZ_CHECK(head.find('\n') == head.find("\r\n") + 1);
  return 0;
}
