// An OpenSSL source for the TLS connection's incoming bytes that reads the non-blocking
// socket in large pieces. OpenSSL asks its source for about one record (16 KiB) at a
// time; straight from the socket that is one system call per record, which cost the
// relay bridge's single io thread more than copying each record once from a buffer of
// its own.
#pragma once

#include <cstddef>
#include <span>

#include <openssl/bio.h>

namespace quorvel::frp {

// A new source on `fd` (not closed with it) that hands out `first` (bytes that already
// came in, such as what followed the handshake) before it reads the socket, `capacity`
// bytes at a time at most. Null when out of memory.
BIO* new_read_ahead_bio(int fd, std::span<const unsigned char> first, std::size_t capacity);

}  // namespace quorvel::frp
