// A local server's HTTP response as the tunnel's replay reads it: the input arrives in
// pieces of a size its first byte picks, then the server closes. Also the chunked decoder
// alone, and the frames the answer becomes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "local_http.hpp"

using namespace larkspire_tunnel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::size_t piece = data[0] + 1u;
  std::string_view wire(reinterpret_cast<const char*>(data + 1), size - 1);

  (void)decode_chunked(wire);

  ResponseReader reader;
  bool complete = false;
  for (std::size_t at = 0; at < wire.size() && !complete; at += piece) {
    auto r = reader.feed(wire.substr(at, piece));
    if (!r) return 0;
    complete = *r;
  }
  auto res = reader.finish();
  if (!res) return 0;
  // A stated length bounds the body unless the transfer is chunked.
  auto te = find_header(res->headers, "transfer-encoding");
  auto cl = find_header(res->headers, "content-length");
  if (!te && cl && !cl->empty() && cl->size() < 10 && cl->find_first_not_of("0123456789") == std::string_view::npos)
    FUZZ_CHECK(res->body.size() <= std::stoul(std::string(*cl)));
  std::size_t body = 0;
  for (auto& f : response_frames(1, res.value())) {
    auto p = frames::parse(f);
    FUZZ_CHECK(p);
    if (p->type == frames::HTTP_RESP_BODY) {
      FUZZ_CHECK(f.size() <= frames::kHeaderBytes + frames::kPiecePayload);
      body += p->payload.size();
    }
  }
  FUZZ_CHECK(body == res->body.size());
  return 0;
}
