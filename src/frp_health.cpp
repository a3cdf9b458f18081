#include "frp_health.hpp"

#include <algorithm>

namespace lk {

namespace {

bool hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](unsigned char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

kit::Result<FrpHealthProbe> FrpHealthProbe::from_tokens(std::string challenge, std::string proof) {
  kit::SecretString c(std::move(challenge));
  kit::SecretString p(std::move(proof));
  if (!hex64(c.view()) || !hex64(p.view()) || kit::constant_time_equal(c.view(), p.view()))
    return kit::fail("FRP 入口验证参数无效");
  return FrpHealthProbe(std::move(c), std::move(p));
}

bool FrpHealthProbe::matches(std::string_view text) const {
  return kit::constant_time_equal(text, challenge_.view());
}

kit::awaitable<HttpAnswer> frp_health(const AppStatePtr& st, Request& req) {
  auto not_found = [] { return HttpAnswer::error(404, "未找到"); };
  if (!st->probe) co_return not_found();
  auto header = req.header("x-quorvel-probe");
  if (!header || !st->probe->matches(*header)) co_return not_found();
  co_return HttpAnswer::json(200, {{"proof", st->probe->proof().str()}});
}

}  // namespace lk
