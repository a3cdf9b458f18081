// LibraryUse: one user of libdatachannel's process-wide state. rtcCleanup tears down the
// library's threads and every object it still holds, for the whole process, so it must
// run only when the last user goes: peer connections, data channels and the tunnel's
// thread each hold a use, and the last one released calls it. The first use ever also
// connects the library's log to our logging facade.
#pragma once

#include <cstddef>
#include <string_view>

namespace larkspire::webrtc {

// The facade target under which the library's own messages are recorded.
inline constexpr std::string_view library_log_target = "larkspire_tunnel::libdatachannel";

class LibraryUse {
 public:
  LibraryUse();
  LibraryUse(const LibraryUse&);
  LibraryUse& operator=(const LibraryUse&);
  ~LibraryUse();

  // Users alive now (for tests).
  static std::size_t count();
};

}  // namespace larkspire::webrtc
