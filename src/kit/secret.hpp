// Secrets in memory: wiped with zero bytes before their memory is released, and
// compared in constant time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kit {

void wipe(void* p, std::size_t n);

// True when a and b hold the same bytes; the time depends on their lengths only.
bool constant_time_equal(std::string_view a, std::string_view b);

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string s) : s_(std::move(s)) {}
  explicit SecretString(std::string_view s) : s_(s) {}
  SecretString(const SecretString& o) : s_(o.s_) {}
  SecretString(SecretString&& o) noexcept : s_(std::move(o.s_)) { o.clear(); }
  SecretString& operator=(SecretString o) noexcept {
    clear();
    s_.swap(o.s_);
    return *this;
  }
  ~SecretString() { clear(); }

  std::string_view view() const { return s_; }
  const std::string& str() const { return s_; }
  const char* c_str() const { return s_.c_str(); }
  std::size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }
  bool operator==(const SecretString& o) const { return constant_time_equal(s_, o.s_); }
  // Wipes the whole buffer (the short-string buffer included), then empties it.
  void clear() noexcept;

 private:
  std::string s_;
};

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : b_(n) {}
  SecretBytes(const std::uint8_t* p, std::size_t n) : b_(p, p + n) {}
  SecretBytes(const SecretBytes& o) : b_(o.b_) {}
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) {}
  SecretBytes& operator=(SecretBytes o) noexcept {
    clear();
    b_.swap(o.b_);
    return *this;
  }
  ~SecretBytes() { clear(); }

  std::uint8_t* data() { return b_.data(); }
  const std::uint8_t* data() const { return b_.data(); }
  std::size_t size() const { return b_.size(); }
  std::string_view view() const { return {reinterpret_cast<const char*>(b_.data()), b_.size()}; }
  bool operator==(const SecretBytes& o) const { return constant_time_equal(view(), o.view()); }
  void clear() noexcept;

 private:
  std::vector<std::uint8_t> b_;
};

}  // namespace kit
