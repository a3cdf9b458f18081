#pragma once

#include <cstdlib>

namespace larkspire::desktop::x11 {

// An xcb reply (or any malloc'ed block) freed when it goes out of scope.
template <class T>
struct Freed {
  T* p;
  explicit Freed(T* v) : p(v) {}
  ~Freed() { std::free(p); }
  Freed(const Freed&) = delete;
  Freed& operator=(const Freed&) = delete;
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

}  // namespace larkspire::desktop::x11
