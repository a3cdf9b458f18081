// OpenSSL stays usable until the process is gone.
//
// Some work outlives main by design: a relay session's teardown and its lease release run on
// detached threads, through OpenSSL directly and through libcurl, and the application exits
// right after asking them to stop. OpenSSL's own exit handler would free its locks and
// tables under such a thread (a crash at exit, every time the timing meets it). Without the
// handler the process's end reclaims that memory as it does every other.
//
// This object is linked into every program that uses the kit, and runs before the
// program's static initialisers, so no earlier OpenSSL call can have installed the handler.
#include <openssl/crypto.h>

namespace {

[[gnu::constructor(101)]] void keep_openssl_until_exit() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace
