// The phases of the updater and the one-line status that the settings window shows for
// each of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "updater/manifest.hpp"
#include "updater/update_failure.hpp"

namespace quorvel::updater {

enum class UpdatePhase : std::uint8_t { idle, checking, current, available, downloading, verifying, ready, failed };

// Checking, downloading and verifying: no operation that starts work runs meanwhile.
constexpr bool isBusy(UpdatePhase p) { return (0x32u >> static_cast<unsigned>(p)) & 1u; }

// What the status line is built from; the updater fills it from its own state.
struct UpdateStatusInputs {
  UpdatePhase phase = UpdatePhase::idle;
  std::optional<MacUpdateFailure> failure;
  const MacUpdateRelease* release = nullptr;  // the known release, if any
  std::int64_t downloaded = 0;
  std::string currentVersion;
  bool autoCheckUpdates = true;  // read when the line is built
};

// Whole percent of `downloaded` over the release's size, truncated, so it reads 100 only
// once the last byte is in.
std::int64_t downloadPercent(std::int64_t downloaded, const MacUpdateRelease* release);

// English when `english`, Chinese otherwise.
std::string updateStatusText(const UpdateStatusInputs& in, bool english);

}  // namespace quorvel::updater
