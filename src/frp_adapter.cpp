#include "frp_adapter.hpp"

#include "frp_health.hpp"

namespace lk::frp_adapter {

kit::Result<std::unique_ptr<DeskServer>> Factory::start(MemoryStreamReceiver streams,
                                                        const kit::SecretString& challenge,
                                                        const kit::SecretString& proof) {
  HostConfig config;
  config.password = password_;
  config.port = 8787;
  config.lan = false;
  config.fps = fps_;
  auto probe = FrpHealthProbe::from_tokens(challenge.str(), proof.str());
  if (!probe) return kit::fail(probe.error());
  auto handle = ServerHandle::start_frp_memory(config, desktop_, std::move(streams),
                                               std::make_shared<FrpHealthProbe>(std::move(probe.value())));
  if (!handle) return kit::fail(handle.error());
  return std::unique_ptr<DeskServer>(std::make_unique<Server>(std::move(handle.value())));
}

}  // namespace lk::frp_adapter
