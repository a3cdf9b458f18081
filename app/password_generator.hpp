// Generated access passwords: 20 characters from an alphabet without look-alike
// characters, drawn from the system's random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace quorvel {

inline constexpr std::string_view kPasswordAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
inline constexpr std::size_t kGeneratedPasswordLength = 20;

// Fills the bytes; false when the source failed.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;
RandomSource systemRandom();  // getrandom

// Character i is the alphabet's character at (byte i modulo 57). When the source fails,
// a new UUID's text without its dashes (32 hexadecimal digits).
std::string generateAccessPassword(const RandomSource& random = systemRandom());

}  // namespace quorvel
