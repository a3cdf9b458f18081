// The update feed's answers and the addresses in them: the manifest decoder, the version
// reader and the address rule. A release the decoder returns carries an installer address
// that passes the rule again, a 64-digit digest and a size in range; an address the rule
// returns passes it unchanged.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "updater/manifest.hpp"
#include "updater/update_url.hpp"
#include "updater/update_version.hpp"

namespace {

using namespace quorvel::updater;

const std::vector<std::string> kHosts = {"primary.updates.test", "mirror.updates.test"};
constexpr std::string_view kFeed = "https://primary.updates.test/updates/macos-arm64/feed.json";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto r = decodeManifest(rest, kFeed, "1.3", kHosts);
      if (r && r.value()) {
        const auto& rel = *r.value();
        FUZZ_CHECK(validateUpdateURL(rel.url, UpdateURLKind::installer, kHosts).ok());
        FUZZ_CHECK(rel.sha256.size() == 64);
        FUZZ_CHECK(rel.bytes >= 1 && rel.bytes <= kInstallerLimit);
        FUZZ_CHECK(isNewerVersion(parseVersion(rel.version).value(), parseVersion("1.3").value()));
      }
      break;
    }
    case 1: {
      auto v = parseVersion(rest);
      if (v) FUZZ_CHECK(!isNewerVersion(*v, *v));
      break;
    }
    default: {
      auto kind = (data[0] & 4) ? UpdateURLKind::installer : UpdateURLKind::manifest;
      auto u = validateUpdateURL(rest, kind, kHosts);
      if (u) {
        auto again = validateUpdateURL(*u, kind, kHosts);
        FUZZ_CHECK(again && *again == *u);
      }
    }
  }
  return 0;
}
