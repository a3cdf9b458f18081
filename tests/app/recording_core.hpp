// A recording core for the application's tests: every call of the five functions is kept
// as one line ("lk_start {json}", "lk_status", "lk_stop"), in memory and, when a file is
// named, appended to it (for a test that watches a running application). Starting always
// succeeds unless an error text is set; the status says whether a start is in force,
// with a status text to script.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/core_api.hpp"
#include "app/engine_control.hpp"
#include "app/password_store.hpp"

namespace quorvel::test {

class RecordingCore final : public CoreApi {
 public:
  explicit RecordingCore(std::string file = {}) : file_(std::move(file)) {}

  char* start(const char* config, lk_desktop_request_fn request, lk_desktop_free_fn release) override;
  char* status() override;
  void stop() override;
  int frpSupported() override;
  void stringFree(char* text) override;

  std::vector<std::string> calls();
  // Lines starting with `prefix`.
  int count(const std::string& prefix);
  void setStartError(std::string error);
  void setFrpSupported(bool supported);
  // The status text while a start is in force (empty: the built-in running status).
  void setRunningStatus(std::string status);
  // Each start waits this long before it answers, as a slow start of the core would.
  void setStartDelay(int ms);
  // Starts that have begun, answered or not (a start is recorded when it answers).
  int startsBegun();
  bool serverRunning();

 private:
  void record(const std::string& line);
  std::mutex m_;
  std::string file_;
  std::vector<std::string> calls_;
  std::string startError_;
  std::string runningStatus_;
  int startDelayMs_ = 0;
  int startsBegun_ = 0;
  bool started_ = false;
  bool frp_ = false;
};

// The engine's side as the application drives it: configurations and resets recorded,
// the screen probe given (the real X11 one or the fake).
class RecordingEngine final : public EngineControl {
 public:
  RecordingEngine(std::shared_ptr<larkspire::desktop::DisplayProbe> probe, std::string file = {})
      : probe_(std::move(probe)), file_(std::move(file)) {}

  void startSharing(larkspire::desktop::DisplayId display, int maxWidth, double jpegQuality, int fps) override;
  void stopSharing() override;
  lk_desktop_request_fn requestCallback() override;
  lk_desktop_free_fn freeCallback() override;
  larkspire::desktop::DisplayProbe& displayProbe() override { return *probe_; }

  std::vector<std::string> calls();

 private:
  void record(const std::string& line);
  std::shared_ptr<larkspire::desktop::DisplayProbe> probe_;
  std::mutex m_;
  std::string file_;
  std::vector<std::string> calls_;
};

// A password store in memory, with each operation counted and a failure to script.
class MemoryPasswordStore final : public PasswordStore {
 public:
  PasswordRead readAccessPassword() override;
  bool saveAccessPassword(const std::string& password) override;
  bool deleteAccessPassword() override;

  std::optional<std::string> stored;
  bool failReads = false;
  bool failWrites = false;
  int reads = 0, saves = 0, deletes = 0;
};

}  // namespace quorvel::test
