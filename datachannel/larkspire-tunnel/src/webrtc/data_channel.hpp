// DataChannel: the owner of one libdatachannel data channel. Dropping it deletes the
// channel; its callbacks are unregistered first, which waits for any of them still
// running, so none runs once the destructor has returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "kit/result.hpp"

namespace larkspire::webrtc {

// Our side's limit on one data-channel message, both ways; the tunnel's frames split below
// it. Advertised to the peer as a=max-message-size.
inline constexpr std::size_t max_message_size = 65536;

namespace detail {
struct Sink;
}

class DataChannel {
 public:
  DataChannel(DataChannel&& o) noexcept;
  DataChannel& operator=(DataChannel&& o) noexcept;
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;
  ~DataChannel();

  // The library's id of the channel; the events of this channel carry it.
  int id() const { return id_; }

  // One binary message. Refused, not cut, above max_message_size; also refused when the
  // channel is not open. May run the buffered-amount-low callback on this thread.
  kit::Status send(std::span<const std::uint8_t> bytes);
  // Bytes accepted by `send` that the library has not yet handed to the network.
  kit::Result<std::size_t> buffered_amount() const;
  // The buffered amount at or below which the channel reports ChannelBufferedLow.
  kit::Status set_buffered_amount_low_threshold(std::size_t bytes);
  std::string label() const;
  bool is_open() const;
  // Closes the channel (the peer sees it close); the owner stays until dropped.
  void close();

 private:
  friend struct detail::Sink;
  DataChannel(int id, std::shared_ptr<detail::Sink> sink);
  void release();

  int id_ = -1;
  std::shared_ptr<detail::Sink> sink_;
};

}  // namespace larkspire::webrtc
