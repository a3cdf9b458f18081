// A program that still uses OpenSSL while it exits, as the relay's detached teardown does
// when the application quits: a digest made in an exit handler equals the one made in main.
// The exit status is the verdict (a crash or 1 when OpenSSL was torn down first).
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

unsigned char g_first[EVP_MAX_MD_SIZE];
unsigned g_first_size = 0;

bool digest(unsigned char* out, unsigned* size) {
  static const char text[] = "the lease is released";
  return EVP_Digest(text, sizeof text - 1, out, size, EVP_sha256(), nullptr) == 1;
}

void digest_again_at_exit() {
  unsigned char again[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (!digest(again, &size) || size != g_first_size || std::memcmp(again, g_first, size) != 0) {
    std::fputs("OpenSSL is unusable in an exit handler\n", stderr);
    std::_Exit(1);
  }
  std::puts("OpenSSL is still usable in an exit handler");
}

}  // namespace

int main() {
  // Registered before the first OpenSSL call, so it runs after any exit handler that
  // OpenSSL installs on its first use.
  std::atexit(digest_again_at_exit);
  return digest(g_first, &g_first_size) ? 0 : 1;
}
