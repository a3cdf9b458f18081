// The password store over the freedesktop Secret Service (libsecret). Locked items are
// listed and their secrets loaded without prompting: an item that exists but cannot be
// read is a read failure, never "no password". Without any Secret Service on the
// session bus nothing can be stored there: a read finds none, a delete succeeds, a save
// fails, and serviceAnswers() says why. There is no fallback to a plain file.
#pragma once

#include "app/password_store.hpp"

namespace quorvel {

class SecretServiceStore final : public PasswordStore {
 public:
  PasswordRead readAccessPassword() override;
  bool saveAccessPassword(const std::string& password) override;
  bool deleteAccessPassword() override;
  bool serviceAnswers() override;
};

}  // namespace quorvel
