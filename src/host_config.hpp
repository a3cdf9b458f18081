// The host configuration that lk_start reads, and which mode it selects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kit/result.hpp"
#include "kit/secret.hpp"

namespace lk {

struct TunnelSection {
  std::string relay_url;
};

struct HostConfig {
  kit::SecretString password;  // wiped when the record is released
  std::optional<TunnelSection> tunnel;
  std::uint16_t port = 0;
  bool lan = false;
  std::uint8_t fps = 0;
};

enum class HostMode { local, internet };

struct ParsedConfig {
  HostConfig config;
  HostMode mode = HostMode::local;
};

// Reads the configuration text; the errors are the texts lk_start returns
// ("配置无效", "FRP 配置无效").
kit::Result<ParsedConfig> parse_host_config(std::string_view text);

}  // namespace lk
