// Where a remembered access password lives: one item of the user's secret store,
// service "com.larkspire.vinto.access", account "browser-password".
#pragma once

#include <optional>
#include <string>

namespace quorvel {

inline constexpr const char* kPasswordService = "com.larkspire.vinto.access";
inline constexpr const char* kPasswordAccount = "browser-password";

struct PasswordRead {
  // Set when the store could not be read (locked, denied, an unreadable item); a stored
  // password may then exist, so nothing may overwrite it.
  bool failed = false;
  int code = 0;
  std::optional<std::string> password;  // none: nothing stored
};

class PasswordStore {
 public:
  virtual ~PasswordStore() = default;
  virtual PasswordRead readAccessPassword() = 0;
  // Updates the one item in place, or creates it.
  virtual bool saveAccessPassword(const std::string& password) = 0;
  // True when the item is gone afterwards (also when there was none).
  virtual bool deleteAccessPassword() = 0;
  // False when no store answers at all (not one that is locked or refuses): then nothing
  // can be remembered, and a failed save says so rather than asking for an unlock.
  virtual bool serviceAnswers() { return true; }
};

}  // namespace quorvel
