#include "webrtc/data_channel.hpp"

#include <rtc/rtc.h>

#include <fmt/format.h>

#include <array>
#include <limits>

#include "webrtc/errors.hpp"
#include "webrtc/sink.hpp"

namespace larkspire::webrtc {

DataChannel::DataChannel(int id, std::shared_ptr<detail::Sink> sink) : id_(id), sink_(std::move(sink)) {}

DataChannel::DataChannel(DataChannel&& o) noexcept : id_(std::exchange(o.id_, -1)), sink_(std::move(o.sink_)) {}

DataChannel& DataChannel::operator=(DataChannel&& o) noexcept {
  if (this != &o) {
    release();
    id_ = std::exchange(o.id_, -1);
    sink_ = std::move(o.sink_);
  }
  return *this;
}

DataChannel::~DataChannel() { release(); }

void DataChannel::release() {
  if (id_ < 0) return;
  {
    // Waits for the arrival callback to finish registering, so what it set is undone here.
    std::lock_guard lk(sink_->arrival);
  }
  detail::Sink::unregister_channel(id_);
  rtcDeleteDataChannel(id_);
  id_ = -1;
  sink_.reset();  // may be the last library use: rtcCleanup then runs here
}

kit::Status DataChannel::send(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > max_message_size)
    return kit::fail(fmt::format("数据通道消息过大: {} 字节,上限 {}", bytes.size(), max_message_size));
  // A null pointer with size 0 would be read as a text message; an empty binary one needs
  // a valid pointer.
  static const char empty = 0;
  const char* data = bytes.empty() ? &empty : reinterpret_cast<const char*>(bytes.data());
  int rc = rtcSendMessage(id_, data, static_cast<int>(bytes.size()));
  if (rc < 0) return call_error("rtcSendMessage", rc);
  return kit::ok();
}

kit::Result<std::size_t> DataChannel::buffered_amount() const {
  int n = rtcGetBufferedAmount(id_);
  if (n < 0) return call_error("rtcGetBufferedAmount", n);
  return static_cast<std::size_t>(n);
}

kit::Status DataChannel::set_buffered_amount_low_threshold(std::size_t bytes) {
  if (bytes > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return kit::fail("rtcSetBufferedAmountLowThreshold 失败: 阈值过大");
  int rc = rtcSetBufferedAmountLowThreshold(id_, static_cast<int>(bytes));
  if (rc < 0) return call_error("rtcSetBufferedAmountLowThreshold", rc);
  return kit::ok();
}

std::string DataChannel::label() const {
  std::array<char, 1024> buf{};
  int n = rtcGetDataChannelLabel(id_, buf.data(), static_cast<int>(buf.size()));
  return n > 0 ? std::string(buf.data()) : std::string();
}

bool DataChannel::is_open() const { return id_ >= 0 && rtcIsOpen(id_); }

void DataChannel::close() {
  if (id_ >= 0) rtcClose(id_);
}

}  // namespace larkspire::webrtc
