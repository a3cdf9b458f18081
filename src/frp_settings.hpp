// The relay settings of internet mode, read from the environment when sharing starts.
#pragma once

#include "frp_runtime.hpp"
#include "kit/result.hpp"

namespace lk {

// QUORVEL_FRP_CONTROL_URL (else the build's control-service address),
// QUORVEL_FRP_CONTROL_CA_PEM (else empty), QUORVEL_FRP_IDENTITY_DIR (else
// $XDG_DATA_HOME, or ~/.local/share, joined with "Quorvel/frp-identity") and
// QUORVEL_FRP_LEGACY_DIR (else ~/.datachannel). A variable that is set is taken as it
// stands, even empty; a text one (the address and the PEM) that is not UTF-8 counts as
// unset. "无法定位用户身份目录" when HOME is unset or relative.
kit::Result<FrpSettings> frp_settings();

// The control-service address this build uses when QUORVEL_FRP_CONTROL_URL is unset.
const char* builtin_control_url();

}  // namespace lk
