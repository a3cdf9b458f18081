// The relay runtime's parts in the program: the linked relay bridge through EmbeddedFrp,
// and the control client's ingress probe. Kept apart so that only a program that starts a
// runtime with them needs the bridge's functions.
#include "frp-client/src/frp_embedded.hpp"
#include "frp-client/src/runtime.hpp"

namespace frp_client {

namespace {

class EmbeddedSession : public RelaySession {
 public:
  explicit EmbeddedSession(EmbeddedFrp frp) : frp_(std::move(frp)) {}
  kit::Result<std::string> phase() override {
    auto st = frp_.status();
    if (!st) return kit::fail(st.error());
    return st->phase;
  }
  kit::Status renew(std::uint64_t expires_at) override { return frp_.renew(expires_at); }
  void stop() override { frp_.stop(); }
  lk::MemoryStreamReceiver into_streams(RelayRunTime& run) override {
    auto rx = frp_.into_streams(RelayContext{run.io().get_executor(), run.blocking()});
    return std::move(*rx);
  }

 private:
  EmbeddedFrp frp_;
};

}  // namespace

RelayParts embedded_relay() {
  RelayParts parts;
  parts.start_bridge = [](const kit::SecretString& config) -> kit::Result<std::unique_ptr<RelaySession>> {
    auto frp = EmbeddedFrp::start(config.view());
    if (!frp) return kit::fail(frp.error());
    return std::unique_ptr<RelaySession>(std::make_unique<EmbeddedSession>(std::move(frp.value())));
  };
  parts.verify = [](ControlClient& client, const FrpLease& lease, const kit::SecretString& challenge,
                    const kit::SecretString& proof) {
    return client.ready_and_verify(lease, challenge.view(), proof.view()).ok();
  };
  return parts;
}

}  // namespace frp_client
