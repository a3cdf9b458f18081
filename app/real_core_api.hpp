// The core library itself behind `CoreApi`.
#pragma once

#include "app/core_api.hpp"

namespace quorvel {

class RealCoreApi final : public CoreApi {
 public:
  char* start(const char* config, lk_desktop_request_fn request, lk_desktop_free_fn release) override;
  char* status() override;
  void stop() override;
  int frpSupported() override;
  void stringFree(char* text) override;
};

}  // namespace quorvel
