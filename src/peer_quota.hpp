// Try-only permits with a limit in all and a smaller one per peer address, so that one
// client cannot use up what every other client shares (request permits, open
// connections). A permit is an RAII guard that gives itself back.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/ip/address.hpp>

namespace lk {

class PeerQuota {
  struct State {
    std::mutex m;
    std::size_t used = 0;
    std::map<boost::asio::ip::address, std::size_t> by_peer;  // only peers holding permits
  };

 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : s_(std::move(o.s_)), peer_(std::move(o.peer_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::move(o.s_);
        peer_ = std::move(o.peer_);
      }
      return *this;
    }
    ~Guard() { release(); }

   private:
    friend class PeerQuota;
    void release();
    Guard(std::shared_ptr<State> s, std::optional<boost::asio::ip::address> peer)
        : s_(std::move(s)), peer_(std::move(peer)) {}
    std::shared_ptr<State> s_;
    std::optional<boost::asio::ip::address> peer_;
  };

  PeerQuota(std::size_t total, std::size_t per_peer)
      : total_(total), per_peer_(per_peer), s_(std::make_shared<State>()) {}

  // A permit, or nothing when all are taken or `peer` holds its share already. Without a
  // peer (a connection whose peer says nothing, such as a relayed one) only the total counts.
  std::optional<Guard> try_take(const std::optional<boost::asio::ip::address>& peer);
  std::size_t available() const;

 private:
  std::size_t total_, per_peer_;
  std::shared_ptr<State> s_;
};

}  // namespace lk
