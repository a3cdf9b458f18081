// LibraryUse: one user of libdatachannel's process-wide state. rtcCleanup tears down the
// library's threads and every object it still holds, for the whole process, so it must
// run only when the last user goes: peer connections, data channels and the tunnel's
// thread each hold a use, and the last one released calls it. rtcCleanup joins the
// library's threads and can take a while: whoever runs an event loop keeps a use for the
// loop's life (the tunnel's thread does), so that the clean-up runs after it, not on it.
// The first use ever also connects the library's log to our logging facade, at the level
// that the facade admits for `library_log_target` at that moment.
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
