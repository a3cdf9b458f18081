// The library's result codes as error texts.
#pragma once

#include <string_view>

#include "kit/result.hpp"

namespace larkspire::webrtc {

// "<what> 失败: <the code's meaning>"; the library logs its own detail through the facade.
kit::Error call_error(std::string_view what, int code);

}  // namespace larkspire::webrtc
