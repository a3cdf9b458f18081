#include "webrtc/errors.hpp"

#include <rtc/rtc.h>

#include <fmt/format.h>

namespace larkspire::webrtc {

kit::Error call_error(std::string_view what, int code) {
  const char* meaning = "unknown error";
  switch (code) {
    case RTC_ERR_INVALID: meaning = "invalid argument"; break;
    case RTC_ERR_FAILURE: meaning = "runtime error"; break;
    case RTC_ERR_NOT_AVAIL: meaning = "not available"; break;
    case RTC_ERR_TOO_SMALL: meaning = "buffer too small"; break;
  }
  return kit::fail(fmt::format("{} 失败: {} ({})", what, meaning, code));
}

}  // namespace larkspire::webrtc
