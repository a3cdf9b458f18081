// The server's view of the access password and its sessions.
#pragma once

#include <memory>
#include <string_view>

#include "kit/result.hpp"
#include "kit/secret.hpp"

namespace lk {

class Auth;

// At least 6 characters, at most 256 bytes, no NUL.
bool password_acceptable(std::string_view password);

kit::Result<std::shared_ptr<Auth>> make_auth(const std::string& salt, const kit::SecretString& password, bool no_auth);

}  // namespace lk
