// PeerConnection: the owner of one libdatachannel peer connection that answers a remote
// offer. The library's callbacks run on its own threads; they only turn what they report
// into `Event`s on a queue that the run time reads with `next_event`. Dropping the owner
// unregisters every callback (waiting for those still running) and deletes the peer
// connection: nothing of it runs once the destructor has returned.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/asio.hpp"
#include "kit/result.hpp"
#include "webrtc/events.hpp"

namespace larkspire::webrtc {

struct Config {
  // ICE server addresses in the library's form ("stun:host:port", "turn:user:pass@host").
  std::vector<std::string> ice_servers;
  // Local address to gather candidates on; empty: every interface. The library offers no
  // loopback candidate otherwise, so peers on this machine alone need "127.0.0.1".
  std::string bind_address;
};

struct CandidatePair {
  std::string local;
  std::string remote;
};

// The reading end of a connection's events, apart from its owner: a task that reads it
// does not keep the connection alive, and ends (nothing) once the owner is dropped.
class EventSource {
 public:
  kit::awaitable<std::optional<Event>> next();

 private:
  friend class PeerConnection;
  explicit EventSource(std::shared_ptr<detail::Sink> sink) : sink_(std::move(sink)) {}
  std::shared_ptr<detail::Sink> sink_;
};

class PeerConnection {
 public:
  // Events are read on `ex`'s run time.
  static kit::Result<PeerConnection> create(kit::asio::any_io_executor ex, const Config& config);

  PeerConnection(PeerConnection&& o) noexcept;
  PeerConnection& operator=(PeerConnection&& o) noexcept;
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;
  ~PeerConnection();

  int id() const { return id_; }

  // A remote description ("offer" makes the library answer through LocalDescription).
  kit::Status set_remote_description(std::string_view sdp, std::string_view type);
  // Refused before the remote description is set: the caller keeps early candidates.
  kit::Status add_remote_candidate(std::string_view candidate, std::string_view mid);
  // The pair ICE selected, each candidate as the library writes it; nothing before one is.
  std::optional<CandidatePair> selected_candidate_pair() const;
  // Closes the connection and its channels; the owner stays until dropped.
  void close();

  // The next event; nothing once the owner is gone. One reader at a time; cancelling the
  // wait loses no event.
  kit::awaitable<std::optional<Event>> next_event();
  std::optional<Event> try_next_event();
  // The same events for a reader of their own; one reader at a time over both ways.
  EventSource events() const { return EventSource(sink_); }

 private:
  PeerConnection(int id, std::shared_ptr<detail::Sink> sink) : id_(id), sink_(std::move(sink)) {}
  void release();

  int id_ = -1;
  std::shared_ptr<detail::Sink> sink_;
};

}  // namespace larkspire::webrtc
