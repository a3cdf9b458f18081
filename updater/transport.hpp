// The updater's two kinds of HTTPS request: a release manifest into memory and an
// installer image into a file of its own. The transport enforces the updater's limits
// as the bytes arrive: status 200 only, no redirects (one offered fails the request),
// at most 262,144 bytes for a manifest, never more than the announced size for an
// installer.
//
// Requests are started from any thread; their work, their progress callbacks and their
// completions run on the transport's one worker thread, one at a time. Each completion
// is called exactly once, never with a lock held; the caller moves the result to its
// own thread (the updater posts it to the Qt main thread).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "updater/update_failure.hpp"

namespace quorvel::updater {

// What a test may change, at construction only: a CA file to trust in place of the
// system's store, and host:port redirections of the connection (libcurl's CONNECT_TO
// entries, "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT"), so a loopback feed server can
// answer for the real update addresses without DNS.
struct UpdateTransportSeam {
  std::string caFile;
  std::vector<std::string> connectTo;
};

class MacUpdateTransport {
 public:
  using ManifestCompletion = std::function<void(UpdateResult<std::string>)>;
  using DownloadCompletion = std::function<void(UpdateResult<std::filesystem::path>)>;
  using Progress = std::function<void(std::int64_t written)>;

  MacUpdateTransport();
  explicit MacUpdateTransport(UpdateTransportSeam seam);
  // Cancels what is outstanding (see `invalidateAndCancel`).
  ~MacUpdateTransport();
  MacUpdateTransport(const MacUpdateTransport&) = delete;
  MacUpdateTransport& operator=(const MacUpdateTransport&) = delete;

  // The whole body of `url`, or an error.
  void dataRequest(const std::string& url, ManifestCompletion completion);
  // `url` written to a new file "quorvel-download-<UUID>.dmg" (mode 0600) in $TMPDIR,
  // which the completion's receiver then owns; `expected` is the exact size. `progress`
  // receives the total written so far.
  void downloadRequest(const std::string& url, std::int64_t expected, Progress progress,
                       DownloadCompletion completion);

  // Ends the transport: every outstanding request completes with a cancellation error,
  // the worker thread is joined, and later requests complete at once, on the caller's
  // thread, with the same error. Never call it (or destroy the transport) from one of
  // its own callbacks.
  void invalidateAndCancel();

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorvel::updater
