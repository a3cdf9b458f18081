// Strict JSON for records received from our own peers, and the one way we write JSON.
//
// Reading: `parse` refuses a member given twice unless asked to keep the last one;
// `ObjectReader` takes members by name and type, refuses wrong types and ranges
// (an integer member takes whole numbers only: 1.0 and 1e2 are refused) and, at
// `finish`, every member it was not asked for.
// Writing: `dump` is compact, object keys in byte order at every depth (nlohmann's
// `json` keeps them sorted), and never throws on invalid UTF-8 (it is replaced).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace kit::json {

using Json = nlohmann::json;

struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class Duplicates { refuse, last_wins };

// The deepest nesting of objects and arrays `parse` accepts; no document here needs more.
inline constexpr std::size_t kMaxDepth = 64;

// Parses one complete JSON text. Throws ReadError.
Json parse(std::string_view text, Duplicates dup = Duplicates::refuse);
// Same, nothing on failure.
std::optional<Json> try_parse(std::string_view text, Duplicates dup = Duplicates::refuse);

std::string dump(const Json& j);

// A whole number held by `j` that fits T; nothing for a float, a bool or out of range.
template <class T>
std::optional<T> as_integer(const Json& j) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if (j.is_number_unsigned()) {
    auto v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(v);
  }
  if (j.is_number_integer()) {
    auto v = j.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) return std::nullopt;
    } else {
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return std::nullopt;
    }
    return static_cast<T>(v);
  }
  return std::nullopt;
}

class ObjectReader {
 public:
  // Throws ReadError unless `j` is an object.
  explicit ObjectReader(const Json& j, std::string context = "object");

  bool has(const std::string& key) const { return obj_.contains(key); }
  const Json* raw(const std::string& key);  // marks it read; null when absent

  template <class T>
  T req(const std::string& key) {
    auto v = opt<T>(key);
    if (!v) fail(key, "is required");
    return std::move(*v);
  }
  // Absent gives nothing; present with the wrong type throws. Null counts as present.
  template <class T>
  std::optional<T> opt(const std::string& key) {
    const Json* j = raw(key);
    if (!j) return std::nullopt;
    return convert<T>(*j, key);
  }
  // Like `opt`, but null reads as absent.
  template <class T>
  std::optional<T> opt_nullable(const std::string& key) {
    const Json* j = raw(key);
    if (!j || j->is_null()) return std::nullopt;
    return convert<T>(*j, key);
  }
  // An integer member in [lo, hi].
  template <class T>
  T req_int(const std::string& key, T lo, T hi) {
    T v = req<T>(key);
    if (v < lo || v > hi) fail(key, "is out of range");
    return v;
  }
  // Refuses every member that was not read.
  void finish() const;
  [[noreturn]] void fail(const std::string& key, const char* what) const;

 private:
  template <class T>
  T convert(const Json& j, const std::string& key) const {
    if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) fail(key, "must be a boolean");
      return j.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
      auto v = as_integer<T>(j);
      if (!v) fail(key, "must be a whole number in range");
      return *v;
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!j.is_number()) fail(key, "must be a number");
      return j.get<T>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) fail(key, "must be a string");
      return j.get<std::string>();
    } else if constexpr (std::is_same_v<T, Json>) {
      return j;
    } else {
      static_assert(sizeof(T) == 0, "no reader for this type");
    }
  }
  const Json& obj_;
  std::string context_;
  std::set<std::string> read_;
};

}  // namespace kit::json
