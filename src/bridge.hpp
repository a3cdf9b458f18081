// Provisional: replaced by the desktop bridge.
#pragma once
#include <memory>
#include "larkspire.h"
namespace lk {
class Desktop {
 public:
  virtual ~Desktop() = default;
};
class NativeDesktop : public Desktop {
 public:
  NativeDesktop(lk_desktop_request_fn r, lk_desktop_free_fn f) : request_(r), release_(f) {}
 private:
  lk_desktop_request_fn request_;
  lk_desktop_free_fn release_;
};
}  // namespace lk
