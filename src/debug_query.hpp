// The query of the debug stream's address, read apart from the stream so that it can be
// checked (and fuzzed) without a server.
#pragma once

#include <optional>
#include <string_view>

#include "kit/result.hpp"
#include "kit/secret.hpp"

namespace lk {

// The query of the stream's address: "token" and nothing else.
struct Parameters {
  std::optional<kit::SecretString> token;
};

// Reads an application/x-www-form-urlencoded query; an unknown or repeated member is
// refused with the reader's text (the 400 answer).
kit::Result<Parameters> read_parameters(std::string_view query);

}  // namespace lk
