// How glibc's allocator keeps memory that the tunnel's traffic frees, set once per
// process when the first tunnel starts.
//
// A burst of HTTP responses through the tunnel allocates and frees buffers of a megabyte
// and more on every thread of the run time and of the WebRTC library. With glibc's
// defaults each of those threads gets an arena of its own (38 in one burst), the first
// large buffer freed raises the mmap threshold to its size, and with it the threshold
// under which an arena keeps its free top: every arena then holds a few megabytes that
// malloc_trim does not return (it trims the top of the main arena only). Measured with
// bench/tunnel/http_burst_rss.js (600 requests for the 1.27 MB three.js module, 64 in
// flight): peak 166 MB and 107 MB left after the burst with the defaults; 67 MB and 30 MB
// with a fixed 128 KiB threshold and four arenas. Holding at most 8 of a visitor's
// responses at once does not make this unneeded: with those turns and the defaults, 2,000
// such requests peak at 144-148 MB and leave 95-112 MB 10 s after the burst; 63-67 MB and
// 27-28 MB with this policy.
#pragma once

namespace larkspire_tunnel {

// Fixes the mmap threshold at 128 KiB (glibc's own starting value) and allows four
// arenas, unless the environment sets either (MALLOC_MMAP_THRESHOLD_, MALLOC_ARENA_MAX,
// or any glibc.malloc tunable): an operator's own choice wins. Nothing outside glibc.
void settle_allocator();

// Gives the free memory of every arena back to the system (glibc; nothing elsewhere).
void release_free_memory();

}  // namespace larkspire_tunnel
