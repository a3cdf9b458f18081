// The engine's C entry points. Nothing is thrown across them: a failed allocation is the
// only failure, and it is a NULL reply.
#include <cstdlib>
#include <cstring>
#include <new>

#include "desktop/backend.hpp"
#include "larkspire_desktop.h"

using larkspire::desktop::DesktopBackend;
using larkspire::desktop::Reply;

extern "C" uint8_t* desktopRequestCallback(const uint8_t* request, size_t request_len, size_t* reply_len) {
  if (!reply_len) return nullptr;
  if (request_len != 0 && !request) return nullptr;
  try {
    // The caller keeps the request alive for the call, so it is read in place.
    std::span<const std::uint8_t> in;
    if (request_len) in = {request, request_len};
    Reply reply = DesktopBackend::shared().handleRequest(in);
    const std::size_t n = reply.size();
    auto* block = static_cast<uint8_t*>(std::malloc(n ? n : 1));
    if (!block) return nullptr;
    if (n) std::memcpy(block, reply.data().data(), n);
    *reply_len = n;
    return block;
  } catch (...) {
    return nullptr;
  }
}

extern "C" void desktopReplyFree(uint8_t* reply, size_t) { std::free(reply); }
