#include "rig.hpp"

#include <stdexcept>

namespace lk::test {

Session::Session(kit::asio::io_context& io, LinePeer& peer, bool tamper_answer)
    : io_(io), peer_(peer), tamper_answer_(tamper_answer) {
  auto pc = webrtc::PeerConnection::create(io.get_executor(), {.ice_servers = {}, .bind_address = "127.0.0.1"});
  if (!pc) throw std::runtime_error(pc.error());
  pc_.emplace(std::move(pc.value()));
  kit::asio::co_spawn(io, pump(), kit::asio::detached);
}

Session::~Session() { drop(); }

void Session::drop() {
  {
    std::optional<webrtc::DataChannel> ch;
    {
      std::lock_guard lk(mutex_);
      ch.swap(seen_.channel);
    }
  }
  if (pc_) {
    // On the run time, so that the pump is parked in next_event when its owner goes.
    kit::asio::post(io_, [this] { pc_.reset(); });
    wait([](const Seen& s) { return s.ended; });
  }
}

kit::awaitable<void> Session::pump() {
  // The owner may be dropped while we wait; `pc` stays valid until then, and its end
  // comes as an empty event.
  webrtc::PeerConnection* pc = &*pc_;
  for (;;) {
    auto ev = co_await pc->next_event();
    std::unique_lock lk(mutex_);
    if (!ev) {
      seen_.ended = true;
      cv_.notify_all();
      co_return;
    }
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, webrtc::LocalDescription>) {
            peer_.send({{"type", e.type}, {"sdp", e.sdp}, {"tamper", tamper_answer_}});
          } else if constexpr (std::is_same_v<E, webrtc::LocalCandidate>) {
            peer_.send({{"type", "candidate"}, {"candidate", e.candidate}, {"mid", e.mid}});
          } else if constexpr (std::is_same_v<E, webrtc::PeerStateChanged>) {
            seen_.states.push_back(e.state);
          } else if constexpr (std::is_same_v<E, webrtc::ChannelArrived>) {
            seen_.channel.emplace(std::move(e.channel));
            ++seen_.opens;
          } else if constexpr (std::is_same_v<E, webrtc::ChannelOpen>) {
            ++seen_.opens;
          } else if constexpr (std::is_same_v<E, webrtc::ChannelClosed>) {
            ++seen_.closes;
          } else if constexpr (std::is_same_v<E, webrtc::ChannelBufferedLow>) {
            ++seen_.buffered_lows;
          } else if constexpr (std::is_same_v<E, webrtc::ChannelMessage>) {
            seen_.message_bytes += e.bytes.size();
            if (seen_.keep_messages) seen_.messages.push_back(std::move(e.bytes));
            else seen_.messages.emplace_back();
          }
        },
        *ev);
    cv_.notify_all();
  }
}

bool Session::connect(bool tamper_offer, std::chrono::seconds limit) {
  peer_.send({{"cmd", "offer"}, {"label", "tunnel"}, {"tamper", tamper_offer}});
  auto offer = peer_.take([](const nlohmann::json& j) { return j.value("type", "") == "offer"; });
  if (!offer) return false;
  if (!pc_->set_remote_description(offer->at("sdp").get<std::string>(), "offer")) return false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto settled = [](const Seen& s) {
    return s.channel.has_value() || s.reached(webrtc::PeerState::failed) || s.reached(webrtc::PeerState::closed);
  };
  while (std::chrono::steady_clock::now() < deadline) {
    if (wait(settled, std::chrono::seconds(0))) break;
    auto cand = peer_.take([](const nlohmann::json& j) { return j.value("type", "") == "candidate"; },
                           std::chrono::seconds(1));
    if (cand) (void)pc_->add_remote_candidate(cand->at("candidate").get<std::string>(), cand->at("mid").get<std::string>());
  }
  return wait([](const Seen& s) { return s.channel.has_value(); }, std::chrono::seconds(0));
}

bool Session::wait(const std::function<bool(const Seen&)>& pred, std::chrono::seconds limit) {
  std::unique_lock lk(mutex_);
  return cv_.wait_for(lk, limit, [&] { return pred(seen_); });
}

}  // namespace lk::test
