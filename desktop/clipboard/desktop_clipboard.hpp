// The clipboard as the viewer reads and writes it: text and PNG carried as Base64 in
// JSON. Failures are thrown as Failure and become the reply {"error": message}.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/platform/clipboard_store.hpp"

namespace larkspire::desktop {

class DesktopClipboard {
 public:
  struct Failure : std::runtime_error {
    explicit Failure(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
  };

  explicit DesktopClipboard(std::shared_ptr<ClipboardStore> store);

  // {"mime": ..., "data": Base64}. Throws Failure.
  nlohmann::json readClipboard();
  // The whole request object with "mime" and "data". Throws Failure.
  void writeClipboard(const nlohmann::json& request);

 private:
  std::shared_ptr<ClipboardStore> store_;
};

}  // namespace larkspire::desktop
