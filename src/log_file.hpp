// The process-wide log file of local mode, set up once per process.
#pragma once

namespace lk {
// Reads LK_TUNNEL_LOG (default "/tmp/larkspire-tunnel.log"; empty: no file) and
// LK_TUNNEL_LOG_LEVEL (default "info") and installs the file logger. Later calls do
// nothing, whatever the first one found.
void install_log_file_once();
}  // namespace lk
