#include "app/real_core_api.hpp"

namespace quorvel {

char* RealCoreApi::start(const char* config, lk_desktop_request_fn request, lk_desktop_free_fn release) {
  return lk_start(config, request, release);
}
char* RealCoreApi::status() { return lk_status(); }
void RealCoreApi::stop() { lk_stop(); }
int RealCoreApi::frpSupported() { return lk_frp_supported(); }
void RealCoreApi::stringFree(char* text) { lk_string_free(text); }

}  // namespace quorvel
