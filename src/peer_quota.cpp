#include "peer_quota.hpp"

namespace lk {

void PeerQuota::Guard::release() {
  if (!s_) return;
  auto s = std::move(s_);
  std::lock_guard lock(s->m);
  --s->used;
  if (peer_) {
    auto it = s->by_peer.find(*peer_);
    if (it != s->by_peer.end() && --it->second == 0) s->by_peer.erase(it);
  }
}

std::optional<PeerQuota::Guard> PeerQuota::try_take(const std::optional<boost::asio::ip::address>& peer) {
  std::lock_guard lock(s_->m);
  if (s_->used >= total_) return std::nullopt;
  if (peer) {
    auto& n = s_->by_peer[*peer];
    if (n >= per_peer_) return std::nullopt;
    ++n;
  }
  ++s_->used;
  return Guard(s_, peer);
}

std::size_t PeerQuota::available() const {
  std::lock_guard lock(s_->m);
  return total_ - s_->used;
}

}  // namespace lk
