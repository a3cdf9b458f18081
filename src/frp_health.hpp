// The ingress probe's tokens and the handler of GET /api/frp-health: the relay client
// fetches that path through the public entry with the challenge and expects the proof,
// which only this server knows, so a passed probe shows the entry reaches this host.
#pragma once

#include <string>
#include <string_view>

#include "app_state.hpp"
#include "http_answer.hpp"
#include "kit/asio.hpp"
#include "kit/result.hpp"
#include "kit/secret.hpp"
#include "request.hpp"

namespace lk {

class FrpHealthProbe {
 public:
  // Both tokens exactly 64 hexadecimal digits (either case) and different from each other;
  // otherwise "FRP 入口验证参数无效".
  static kit::Result<FrpHealthProbe> from_tokens(std::string challenge, std::string proof);

  // `text` has the challenge's length and the same bytes; the time depends on the lengths
  // alone, so a prober learns nothing from how long a wrong guess takes.
  bool matches(std::string_view text) const;
  const kit::SecretString& challenge() const { return challenge_; }
  const kit::SecretString& proof() const { return proof_; }

 private:
  FrpHealthProbe(kit::SecretString challenge, kit::SecretString proof)
      : challenge_(std::move(challenge)), proof_(std::move(proof)) {}
  kit::SecretString challenge_;  // both wiped when the probe goes
  kit::SecretString proof_;
};

// GET /api/frp-health: {"proof": ...} for the right "x-quorvel-probe" header; every refusal
// is the 404 of a path without a route, so the probe cannot be told from a missing one.
kit::awaitable<HttpAnswer> frp_health(const AppStatePtr& st, Request& req);

}  // namespace lk
