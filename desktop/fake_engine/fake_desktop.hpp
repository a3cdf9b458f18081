// The scripted fake engine for C++ programs (lkhost --desktop fake:SCRIPT.json).
#pragma once

#include <string>

#include "fake_desktop.h"
#include "kit/result.hpp"
#include "larkspire.h"

namespace larkspire::fake_desktop {

// Loads `script` and logs to `log` (empty: no log).
kit::Status configure(const std::string& script, const std::string& log);

inline lk_desktop_request_fn requestCallback() { return &fakeDesktopRequest; }
inline lk_desktop_free_fn freeCallback() { return &fakeDesktopFree; }

}  // namespace larkspire::fake_desktop
