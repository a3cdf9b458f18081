// MacUpdateTransport over libcurl: one worker thread drives a curl multi handle. Limits
// are enforced from the header and write callbacks, which end a transfer by their
// return value (a handle is never removed inside a callback); the worker removes
// finished handles and calls each completion once, outside the lock.
#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "updater/manifest.hpp"
#include "updater/temp_download.hpp"
#include "updater/transport.hpp"

namespace quorvel::updater {

namespace {

using Case = MacUpdateFailure::Case;

constexpr long kConnectTimeoutSeconds = 60;   // the request's own time-out
constexpr long kIdleTimeoutSeconds = 30;      // no byte for this long ends a transfer
constexpr long kTotalTimeoutSeconds = 1800;   // the whole transfer, a large image included

SystemError cancelledError() {
  return SystemError{SystemError::Source::cancelled, 0, "the update transport was stopped"};
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void initCurlOnce() { static CurlGlobal global; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool isRedirectStatus(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

struct Request {
  enum class Kind { manifest, download };
  Kind kind = Kind::manifest;
  std::string url;
  MacUpdateTransport::ManifestCompletion manifest;
  MacUpdateTransport::DownloadCompletion download;
  MacUpdateTransport::Progress progress;
  std::int64_t expected = 0;
  std::string data;
  // A failure decided before the transfer ends; it wins over the transfer's own error.
  std::optional<UpdateError> error;

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* connectTo = nullptr;
  char errorText[CURL_ERROR_SIZE] = {};
  bool locationSeen = false;  // in the current header block
  bool responded = false;
  long status = 0;
  std::int64_t written = 0;
  TempDownload file;

  ~Request() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    curl_slist_free_all(connectTo);
    closeFile();
  }
  void closeFile() {
    if (file.fd >= 0) ::close(file.fd);
    file.fd = -1;
  }
  void complete(UpdateError e) {
    if (manifest) manifest(std::move(e));
    if (download) download(std::move(e));
  }

  // The final response's headers are in: decide whether its body is wanted.
  bool onResponse(long code) {
    responded = true;
    status = code;
    curl_off_t announced = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    // A redirect is refused: the transfer ends with the 3xx response itself.
    if (locationSeen && isRedirectStatus(code)) error = UpdateError(Case::invalidURL);
    if (kind == Kind::manifest) {
      // The decision replaces any earlier one (a refused redirect becomes its status);
      // an announced size over the limit wins over the status.
      if (announced > static_cast<curl_off_t>(kManifestLimit))
        error = UpdateError(Case::tooLarge);
      else if (code != 200)
        error = UpdateError(MacUpdateFailure::http(static_cast<int>(code)));
      else
        error.reset();
      return !error;
    }
    if (error) return false;
    // Any other status fails the download as soon as it is known; none of its body is kept.
    if (code != 200) {
      error = UpdateError(MacUpdateFailure::http(static_cast<int>(code)));
      return false;
    }
    if (announced > expected) {
      error = UpdateError(Case::tooLarge);
      return false;
    }
    auto created = createTempDownload();
    if (!created) {
      error = created.error();
      return false;
    }
    file = created.value();
    return true;
  }

  bool onData(const char* bytes, std::size_t len) {
    if (kind == Kind::manifest) {
      if (data.size() + len > kManifestLimit) {
        error = UpdateError(Case::tooLarge);
        return false;
      }
      data.append(bytes, len);
      return true;
    }
    if (file.fd < 0) return false;
    curl_off_t announced = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    const std::int64_t total = written + static_cast<std::int64_t>(len);
    if (expected < total || expected < announced) {
      error = UpdateError(Case::tooLarge);
      return false;
    }
    std::size_t off = 0;
    while (off < len) {
      const ssize_t n = ::write(file.fd, bytes + off, len - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int e = errno;
        error = UpdateError(SystemError{SystemError::Source::file, e, std::strerror(e)});
        return false;
      }
      off += static_cast<std::size_t>(n);
    }
    written = total;
    if (progress) progress(written);
    return true;
  }

  // The transfer is over with `result`; the handle is already out of the multi handle.
  void finish(CURLcode result) {
    closeFile();
    std::optional<UpdateError> failure = error;
    if (!failure && result != CURLE_OK)
      failure = UpdateError(SystemError{SystemError::Source::transfer, static_cast<int>(result),
                                        errorText[0] ? errorText : curl_easy_strerror(result)});
    if (!failure && !responded) failure = UpdateError(Case::network);
    if (!failure && status != 200) failure = UpdateError(MacUpdateFailure::http(static_cast<int>(status)));
    if (kind == Kind::manifest) {
      if (failure) return complete(*failure);
      return manifest(std::move(data));
    }
    if (!failure && written != expected) failure = UpdateError(Case::invalidSize);
    if (failure) {
      if (!file.path.empty()) ::unlink(file.path.c_str());
      return complete(*failure);
    }
    download(file.path);
  }
};

size_t headerCallback(char* buffer, size_t size, size_t count, void* user) {
  auto* r = static_cast<Request*>(user);
  const size_t len = size * count;
  const std::string_view line(buffer, len);
  if (line.starts_with("HTTP/")) {
    r->locationSeen = false;  // a new response (an interim 1xx came before)
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    if (equalsIgnoringCase(line.substr(0, colon), "location")) r->locationSeen = true;
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(r->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return len;
    return r->onResponse(code) ? len : 0;
  }
  return len;
}

size_t writeCallback(char* buffer, size_t size, size_t count, void* user) {
  auto* r = static_cast<Request*>(user);
  const size_t len = size * count;
  return r->onData(buffer, len) ? len : 0;
}

}  // namespace

class MacUpdateTransport::Impl {
 public:
  explicit Impl(UpdateTransportSeam seam) : seam_(std::move(seam)) {
    initCurlOnce();
    multi_ = curl_multi_init();
  }
  ~Impl() {
    stop();
    if (multi_) curl_multi_cleanup(multi_);
  }

  void submit(std::unique_ptr<Request> r) {
    if (!multi_)
      return r->complete(SystemError{SystemError::Source::transfer, CURLE_OUT_OF_MEMORY, "no transfer handle"});
    {
      std::lock_guard<std::mutex> g(lock_);
      if (!stopped_) {
        pending_.push_back(std::move(r));
        if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
      }
    }
    // Once stopped, a request ends at once, on the caller's thread.
    if (r) return r->complete(cancelledError());
    curl_multi_wakeup(multi_);
  }

  void stop() {
    {
      std::lock_guard<std::mutex> g(lock_);
      stopped_ = true;
    }
    if (multi_) curl_multi_wakeup(multi_);
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
  }

 private:
  void run() {
    for (;;) {
      std::vector<std::unique_ptr<Request>> incoming;
      {
        std::lock_guard<std::mutex> g(lock_);
        if (stopped_) break;
        incoming.swap(pending_);
      }
      for (auto& r : incoming) start(std::move(r));
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        CURL* easy = m->easy_handle;
        const CURLcode result = m->data.result;
        curl_multi_remove_handle(multi_, easy);
        auto it = requests_.find(easy);
        if (it == requests_.end()) continue;
        std::unique_ptr<Request> r = std::move(it->second);
        requests_.erase(it);
        r->finish(result);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    // Stopped: what is running or waiting ends now, each with one completion.
    for (auto& [easy, r] : requests_) {
      curl_multi_remove_handle(multi_, easy);
      r->closeFile();
      if (!r->file.path.empty()) ::unlink(r->file.path.c_str());
      r->complete(cancelledError());
    }
    requests_.clear();
    std::vector<std::unique_ptr<Request>> waiting;
    {
      std::lock_guard<std::mutex> g(lock_);
      waiting.swap(pending_);
    }
    for (auto& r : waiting) r->complete(cancelledError());
  }

  void start(std::unique_ptr<Request> r) {
    r->easy = curl_easy_init();
    if (!r->easy) return r->complete(SystemError{SystemError::Source::transfer, CURLE_OUT_OF_MEMORY, "no handle"});
    CURL* e = r->easy;
    for (const char* h : {"User-Agent: Quorvel-macOS-Updater/1", "Cache-Control: no-cache", "Accept-Encoding: identity"})
      r->headers = curl_slist_append(r->headers, h);
    for (const auto& c : seam_.connectTo) r->connectTo = curl_slist_append(r->connectTo, c.c_str());
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption o, auto v) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(e, o, v);
    };
    set(CURLOPT_ERRORBUFFER, r->errorText);
    set(CURLOPT_URL, r->url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    // An empty proxy turns off every proxy, those of the environment included.
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_HTTPHEADER, r->headers);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!seam_.caFile.empty()) set(CURLOPT_CAINFO, seam_.caFile.c_str());
    if (r->connectTo) set(CURLOPT_CONNECT_TO, r->connectTo);
    set(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, kIdleTimeoutSeconds);
    set(CURLOPT_TIMEOUT, kTotalTimeoutSeconds);
    set(CURLOPT_HEADERFUNCTION, &headerCallback);
    set(CURLOPT_HEADERDATA, r.get());
    set(CURLOPT_WRITEFUNCTION, &writeCallback);
    set(CURLOPT_WRITEDATA, r.get());
    if (rc == CURLE_OK && curl_multi_add_handle(multi_, e) != CURLM_OK) rc = CURLE_FAILED_INIT;
    if (rc != CURLE_OK)
      return r->complete(SystemError{SystemError::Source::transfer, static_cast<int>(rc), curl_easy_strerror(rc)});
    requests_.emplace(e, std::move(r));
  }

  const UpdateTransportSeam seam_;
  CURLM* multi_ = nullptr;
  std::mutex lock_;
  std::vector<std::unique_ptr<Request>> pending_;  // guarded by lock_
  bool stopped_ = false;                           // guarded by lock_
  std::thread worker_;
  std::map<CURL*, std::unique_ptr<Request>> requests_;  // the worker's only
};

MacUpdateTransport::MacUpdateTransport() : MacUpdateTransport(UpdateTransportSeam{}) {}
MacUpdateTransport::MacUpdateTransport(UpdateTransportSeam seam) : impl_(std::make_shared<Impl>(std::move(seam))) {}
MacUpdateTransport::~MacUpdateTransport() { impl_->stop(); }

void MacUpdateTransport::dataRequest(const std::string& url, ManifestCompletion completion) {
  auto r = std::make_unique<Request>();
  r->kind = Request::Kind::manifest;
  r->url = url;
  r->manifest = std::move(completion);
  r->expected = static_cast<std::int64_t>(kManifestLimit);
  impl_->submit(std::move(r));
}

void MacUpdateTransport::downloadRequest(const std::string& url, std::int64_t expected, Progress progress,
                                         DownloadCompletion completion) {
  auto r = std::make_unique<Request>();
  r->kind = Request::Kind::download;
  r->url = url;
  r->download = std::move(completion);
  r->progress = std::move(progress);
  r->expected = expected;
  impl_->submit(std::move(r));
}

void MacUpdateTransport::invalidateAndCancel() { impl_->stop(); }

}  // namespace quorvel::updater
