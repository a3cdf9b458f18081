// quorvel-recording: the application with the recording core and engine, for tests that
// drive a running application from outside (xdotool, signals, a second launch). The
// calls are appended to the file named by QUORVEL_RECORD_FILE.
#include <cstdlib>

#include "app/run.hpp"
#include "app/secret_service_store.hpp"
#include "desktop/platform/platform.hpp"
#include "recording_core.hpp"

int main(int argc, char** argv) {
  const char* file = std::getenv("QUORVEL_RECORD_FILE");
  const std::string record = file ? file : "";
  quorvel::test::RecordingCore core(record);
  quorvel::test::RecordingEngine engine(larkspire::desktop::makeX11Platform().display, record);
  quorvel::SecretServiceStore passwords;
  quorvel::AppServices services;
  services.core = &core;
  services.passwords = &passwords;
  services.engine = &engine;
  return quorvel::runApplication(argc, argv, std::move(services));
}
