#include "allocator_policy.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace larkspire_tunnel {

void settle_allocator() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables && std::strstr(tunables, "glibc.malloc.")) return;
    if (!std::getenv("MALLOC_MMAP_THRESHOLD_")) (void)::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    if (!std::getenv("MALLOC_ARENA_MAX")) (void)::mallopt(M_ARENA_MAX, 4);
  });
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

}  // namespace larkspire_tunnel
