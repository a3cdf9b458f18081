// Everything that can go wrong in the updater, with the texts the settings window shows,
// and the error type that its asynchronous steps hand back: an update failure, or an
// error of the system below (the HTTP library, the file system) that the updater records
// as `network`.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace quorvel::updater {

class MacUpdateFailure {
 public:
  // In this order; only `http` carries a value (the HTTP status).
  enum class Case : std::uint8_t {
    http,
    invalidManifest,
    wrongRelease,
    invalidURL,
    invalidVersion,
    invalidSize,
    invalidHash,
    network,
    tooLarge,
    hashMismatch,
    invalidSignature,
    wrongApplication,
    disk,
    image,
  };

  // Every case but `http`, which needs its status.
  constexpr MacUpdateFailure(Case c) : case_(c) {}  // NOLINT: a case reads as a failure
  static constexpr MacUpdateFailure http(int status) { return MacUpdateFailure(Case::http, status); }

  constexpr Case kind() const { return case_; }
  constexpr int status() const { return status_; }  // 0 unless `http`

  // The English text when `english`, the Chinese one otherwise.
  std::string text(bool english) const;

  friend constexpr bool operator==(const MacUpdateFailure&, const MacUpdateFailure&) = default;

 private:
  constexpr MacUpdateFailure(Case c, int status) : case_(c), status_(status) {}
  Case case_;
  int status_ = 0;
};

// An error that is not an update failure: a transfer error of the HTTP library, a
// file-system error, or a request ended by the transport's shutdown.
struct SystemError {
  enum class Source : std::uint8_t { transfer, file, cancelled };
  Source source;
  int code = 0;  // the library's error code or errno
  std::string text;
  friend bool operator==(const SystemError&, const SystemError&) = default;
};

class UpdateError {
 public:
  UpdateError(MacUpdateFailure f) : v_(f) {}  // NOLINT: implicit on purpose
  UpdateError(MacUpdateFailure::Case c) : v_(MacUpdateFailure(c)) {}  // NOLINT
  UpdateError(SystemError e) : v_(std::move(e)) {}  // NOLINT

  // Null when this is a system error.
  const MacUpdateFailure* failure() const { return std::get_if<MacUpdateFailure>(&v_); }
  const SystemError* system() const { return std::get_if<SystemError>(&v_); }
  // What the updater records: the failure itself, or `network` for every other error.
  MacUpdateFailure recorded() const { return failure() ? *failure() : MacUpdateFailure::Case::network; }
  // For logs and test messages.
  std::string describe() const;

  friend bool operator==(const UpdateError&, const UpdateError&) = default;

 private:
  std::variant<MacUpdateFailure, SystemError> v_;
};

// A value or an `UpdateError`.
template <class T>
class UpdateResult {
 public:
  UpdateResult(T v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT
  UpdateResult(UpdateError e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT
  UpdateResult(MacUpdateFailure f) : UpdateResult(UpdateError(f)) {}  // NOLINT
  UpdateResult(MacUpdateFailure::Case c) : UpdateResult(UpdateError(c)) {}  // NOLINT
  UpdateResult(SystemError e) : UpdateResult(UpdateError(std::move(e))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T* operator->() const { return &value(); }
  const T& operator*() const& { return value(); }
  const UpdateError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, UpdateError> v_;
};

}  // namespace quorvel::updater
