// The clipboard as the viewer reads and writes it: text and PNG carried as Base64 in
// JSON. Failures are thrown as Failure and become the reply {"error": message}; the
// messages exist in Chinese only. Nothing here logs the clipboard's content.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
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

  static constexpr std::size_t kBase64Limit = 5'592'408;  // the Base64 length of 4 MiB
  static constexpr std::size_t kTextLimit = 1'048'576;
  static constexpr std::size_t kPngLimit = 4'194'304;
  static constexpr std::size_t kTiffLimit = 67'108'864;
  // The whole read, every answer of the clipboard's owner included: the engine's lock
  // is held meanwhile, so an owner that never answers must not hold the host.
  static constexpr std::chrono::milliseconds kReadBudget{1800};

  // Without a store nothing can be read and every write is refused.
  explicit DesktopClipboard(std::shared_ptr<ClipboardStore> store);

  // {"mime": ..., "data": Base64}. Throws Failure.
  nlohmann::json readClipboard();
  // The whole request object with "mime" and "data". Throws Failure.
  void writeClipboard(const nlohmann::json& request);
  // Throws Failure unless `content` is valid clipboard content of type `mime`.
  static void validateClipboardData(std::span<const std::uint8_t> content, const std::string& mime);

 private:
  std::shared_ptr<ClipboardStore> store_;
};

}  // namespace larkspire::desktop
