// Quorvel: shares this desktop with a browser through the core library.
#include "app/real_core_api.hpp"
#include "app/run.hpp"
#include "app/secret_service_store.hpp"

int main(int argc, char** argv) {
  quorvel::RealCoreApi core;
  quorvel::SecretServiceStore passwords;
  auto engine = quorvel::makeRealEngineControl();
  quorvel::AppServices services;
  services.core = &core;
  services.passwords = &passwords;
  services.engine = engine.get();
  return quorvel::runApplication(argc, argv, std::move(services));
}
