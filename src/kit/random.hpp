// Random numbers from the kernel's generator (getrandom), for key seeds and device codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kit::random {

// Fills `n` bytes; false when the kernel gives none.
bool fill(void* p, std::size_t n);

// Uniform in [0, n) by rejection sampling, so no value is favoured; n > 0.
std::optional<std::uint32_t> uniform_below(std::uint32_t n);

// A device code: uniform in 100000..999999, as six decimal digits.
std::optional<std::string> device_code();

}  // namespace kit::random
