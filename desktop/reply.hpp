// One reply of the engine: JSON text or raw bytes that it owns, a stored frame that it
// shares with the capture (so a frame is copied once, into the caller's block), or empty.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace larkspire::desktop {

class Reply {
 public:
  Reply() = default;
  static Reply text(std::string s) {
    Reply r;
    r.owned_.assign(s.begin(), s.end());
    return r;
  }
  static Reply bytes(std::vector<std::uint8_t> b) {
    Reply r;
    r.owned_ = std::move(b);
    return r;
  }
  static Reply shared(std::shared_ptr<const std::vector<std::uint8_t>> b) {
    Reply r;
    r.shared_ = std::move(b);
    return r;
  }

  std::span<const std::uint8_t> data() const {
    if (shared_) return {shared_->data(), shared_->size()};
    return {owned_.data(), owned_.size()};
  }
  std::size_t size() const { return data().size(); }
  bool empty() const { return size() == 0; }
  std::string str() const { return {reinterpret_cast<const char*>(data().data()), data().size()}; }

 private:
  std::vector<std::uint8_t> owned_;
  std::shared_ptr<const std::vector<std::uint8_t>> shared_;
};

}  // namespace larkspire::desktop
