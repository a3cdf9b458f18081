// frp's framing as the relay server sends it: messages are taken one after another until
// the input runs out or is refused; each taken message encodes back to the same framing.
#include <cstdint>
#include <string_view>

#include "frp-embedded/frp_message.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (;;) {
    quorvel::frp::Message m;
    std::size_t used = 0;
    auto st = quorvel::frp::parse_message(in, m, used);
    if (st != quorvel::frp::ParseState::done) break;
    FUZZ_CHECK(used >= quorvel::frp::kFrameHeaderSize && used <= in.size());
    FUZZ_CHECK(m.body.is_object());
    std::string again = quorvel::frp::encode_message(m.type, m.body);
    quorvel::frp::Message back;
    std::size_t used2 = 0;
    FUZZ_CHECK(quorvel::frp::parse_message(again, back, used2) == quorvel::frp::ParseState::done);
    FUZZ_CHECK(used2 == again.size() && back.type == m.type);
    in.remove_prefix(used);
  }
  return 0;
}
