// The core library as the application calls it: the five functions of larkspire.h
// behind a small interface, so that tests can put a recording core in its place.
#pragma once

#include <optional>
#include <string>

#include "larkspire.h"

namespace quorvel {

class CoreApi {
 public:
  virtual ~CoreApi() = default;
  // NULL on success, else an error text to hand back to `stringFree`.
  virtual char* start(const char* config, lk_desktop_request_fn request, lk_desktop_free_fn release) = 0;
  virtual char* status() = 0;
  virtual void stop() = 0;
  virtual int frpSupported() = 0;
  virtual void stringFree(char* text) = 0;
};

}  // namespace quorvel
