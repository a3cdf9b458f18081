#include "frp_client.hpp"

#include <unistd.h>

#include <optional>
#include <vector>

#include <boost/asio/error.hpp>

#include "frp_crypto.hpp"
#include "kit/random.hpp"

namespace quorvel::frp {

namespace asio = kit::asio;
using kit::awaitable;
using kit::error_code;
using kit::json::Json;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kClientVersion = "0.71.0";

std::string machine_hostname() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

awaitable<bool> read_exact(yamux::Stream& st, char* p, std::size_t n) {
  while (n > 0) {
    error_code ec;
    std::size_t got = co_await st.read_some(asio::buffer(p, n), ec);
    if (ec) co_return false;
    p += got;
    n -= got;
  }
  co_return true;
}

// One message read without taking a byte beyond it: what follows a work connection's
// StartWorkConn is the visitor's data.
awaitable<std::optional<Message>> read_one_message(yamux::Stream& st) {
  std::string buf(kFrameHeaderSize, '\0');
  if (!co_await read_exact(st, buf.data(), kFrameHeaderSize)) co_return std::nullopt;
  Message m;
  std::size_t used = 0;
  std::uint64_t len = 0;
  for (int i = 1; i <= 8; ++i) len = (len << 8) | static_cast<unsigned char>(buf[i]);
  if (static_cast<std::int64_t>(len) < 0 || static_cast<std::int64_t>(len) > kMaxMessageBytes) co_return std::nullopt;
  buf.resize(kFrameHeaderSize + len);
  if (!co_await read_exact(st, buf.data() + kFrameHeaderSize, len)) co_return std::nullopt;
  if (parse_message(buf, m, used) != ParseState::done) co_return std::nullopt;
  co_return m;
}

// The control connection: framed messages in clear until the login answer, then
// AES-CFB in both directions. Writes go out in the order they were made.
class ControlChannel : public std::enable_shared_from_this<ControlChannel> {
 public:
  ControlChannel(std::shared_ptr<yamux::Stream> st, const kit::SecretString& token) : st_(std::move(st)), key_(control_key(token.view())) {}

  void send(char type, const Json& body) {
    std::string plain = encode_message(type, body);
    if (encrypt_) {
      if (!encrypt_->update(plain, out_)) {
        st_->reset();
        return;
      }
    } else {
      out_ += plain;
    }
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(ex_, write_out(shared_from_this()), asio::detached);
    }
  }

  // Next message; nothing when the stream ended, broke, or sent what we refuse.
  awaitable<std::optional<Message>> next() {
    for (;;) {
      Message m;
      std::size_t used = 0;
      ParseState ps = parse_message(in_, m, used);
      if (ps == ParseState::done) {
        in_.erase(0, used);
        co_return m;
      }
      if (ps == ParseState::refused) co_return std::nullopt;
      char raw[16384];
      error_code ec;
      std::size_t n = co_await st_->read_some(asio::buffer(raw), ec);
      if (n == 0 && ec) co_return std::nullopt;
      if (decrypt_) {
        if (!decrypt_->update(std::string_view(raw, n), in_)) co_return std::nullopt;
      } else {
        in_.append(raw, n);
      }
    }
  }

  // After the login answer. Bytes already read past it are the server's IV and the start
  // of its ciphertext, so they go through the decryptor too.
  bool start_encryption() {
    encrypt_ = std::make_unique<CfbCipher>(key_, true);
    decrypt_ = std::make_unique<CfbCipher>(key_, false);
    std::string early = std::move(in_);
    in_.clear();
    return decrypt_->update(early, in_);
  }

  void set_executor(asio::any_io_executor ex) { ex_ = std::move(ex); }
  yamux::Stream& stream() { return *st_; }

 private:
  static awaitable<void> write_out(std::shared_ptr<ControlChannel> self) {
    while (!self->out_.empty()) {
      std::string chunk = std::move(self->out_);
      self->out_.clear();
      error_code ec;
      co_await self->st_->write(asio::buffer(chunk), ec);
      if (ec) break;
    }
    self->writing_ = false;
  }

  std::shared_ptr<yamux::Stream> st_;
  kit::SecretBytes key_;
  std::unique_ptr<CfbCipher> encrypt_;
  std::unique_ptr<CfbCipher> decrypt_;
  std::string in_;
  std::string out_;
  bool writing_ = false;
  asio::any_io_executor ex_;
};

}  // namespace

FrpClient::FrpClient(yamux::Strand strand, BridgeConfig config, ConnectorFactory connectors,
                     WorkConnHandler on_work_conn, FrpClientOptions options)
    : strand_(std::move(strand)), config_(std::move(config)), connectors_(std::move(connectors)),
      on_work_conn_(std::move(on_work_conn)), opt_(std::move(options)), retry_timer_(strand_), stop_signal_(strand_) {
  if (opt_.hostname.empty()) opt_.hostname = machine_hostname();
}

void FrpClient::start(std::function<void(bool failed)> on_done) {
  asio::co_spawn(strand_, [self = shared_from_this()]() -> awaitable<void> { co_await self->run(); },
                 [self = shared_from_this(), on_done = std::move(on_done)](std::exception_ptr e) {
                   self->done_ = true;
                   if (on_done) on_done(e != nullptr);
                 });
}

void FrpClient::stop() {
  stopped_ = true;
  asio::dispatch(strand_, [self = shared_from_this()] {
    self->retry_timer_.cancel();
    self->stop_signal_.notify();
    if (self->session_) self->session_->abort();
  });
}

std::chrono::milliseconds FrpClient::backoff(int failures, std::chrono::milliseconds cap) const {
  // The base doubles per failure; each wait is stretched by up to a tenth at random.
  auto d = opt_.retry_base;
  for (int i = 0; i < failures && d < cap; ++i) d *= 2;
  d = std::min(d, cap);
  auto r = kit::random::uniform_below(1000).value_or(0);
  return d + d * r / 10000;
}

Json FrpClient::login_body(std::int64_t now) const {
  Json j = Json::object();
  j["version"] = kClientVersion;
  if (!opt_.hostname.empty()) j["hostname"] = opt_.hostname;
  // What the relay server is told about the platform, as the original macOS client.
  j["os"] = "darwin";
  j["arch"] = "arm64";
  j["privilege_key"] = privilege_key(config_.token.view(), now);
  j["timestamp"] = now;
  if (!run_id_.empty()) j["run_id"] = run_id_;
  j["pool_count"] = 1;
  return j;
}

Json FrpClient::new_proxy_body() const {
  return Json{{"proxy_name", config_.proxy_name}, {"proxy_type", "tcp"}, {"remote_port", config_.remote_port}};
}

awaitable<void> FrpClient::run() {
  auto self = shared_from_this();
  bool had_control = false;
  int failures = 0;  // failed logins before the first control connection
  int relogins = 0;  // waits since the last control connection that held
  while (!stopped_) {
    Outcome o = co_await one_session();
    if (session_) {
      session_->close();
      session_.reset();
    }
    proxy_state_ = ProxyState::none;
    if (stopped_ || o == Outcome::stopped) break;
    std::chrono::milliseconds wait{0};
    if (o == Outcome::control_lost) {
      if (!had_control || std::chrono::steady_clock::now() - logged_in_ >= opt_.control_held) relogins = 0;
      had_control = true;
      wait = backoff(relogins++, opt_.relogin_cap);
    } else if (had_control) {
      wait = backoff(relogins++, opt_.relogin_cap);
    } else {
      wait = backoff(failures++, opt_.retry_cap);
    }
    retry_timer_.expires_after(wait);
    error_code ec;
    co_await retry_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  done_ = true;
}

awaitable<FrpClient::Outcome> FrpClient::one_session() {
  if (stopped_) co_return Outcome::stopped;
  auto connector = connectors_();
  // A stop does not wait for a connection attempt (up to its 5 s) to run out.
  auto raced = co_await (connector->open() || stop_signal_.wait());
  if (raced.index() == 1 || stopped_) {
    if (raced.index() == 0 && std::get<0>(raced)) (*std::get<0>(raced))->close();
    co_return Outcome::stopped;
  }
  auto& opened = std::get<0>(raced);
  if (!opened) co_return Outcome::login_failed;
  session_ = *opened;
  auto session = session_;
  auto st = session->open_stream();
  if (!st) co_return Outcome::login_failed;
  auto ctl = std::make_shared<ControlChannel>(st, config_.token);
  ctl->set_executor(strand_);
  ctl->send(msg::login, login_body(unix_now()));

  asio::steady_timer limit(strand_, opt_.login_timeout);
  auto first = co_await (ctl->next() || limit.async_wait(asio::use_awaitable));
  if (first.index() != 0) co_return Outcome::login_failed;
  auto& resp = std::get<0>(first);
  if (!resp || resp->type != msg::login_resp || !text_field(resp->body, "error").empty()) co_return Outcome::login_failed;
  if (auto id = text_field(resp->body, "run_id"); !id.empty()) run_id_ = id;
  logged_in_ = std::chrono::steady_clock::now();
  if (!ctl->start_encryption()) co_return Outcome::login_failed;

  ctl->send(msg::new_proxy, new_proxy_body());
  proxy_sent_ = std::chrono::steady_clock::now();
  proxy_state_ = ProxyState::waiting;

  // Re-sends the proxy while the server refused or ignored it.
  asio::co_spawn(strand_, [self = shared_from_this(), session, ctl]() -> awaitable<void> {
    asio::steady_timer t(self->strand_);
    while (!session->closed() && !self->stopped_) {
      t.expires_after(self->opt_.proxy_check);
      error_code ec;
      // The session's end (a stop aborts it) ends this wait too, so nothing outlives it.
      co_await (t.async_wait(asio::redirect_error(asio::use_awaitable, ec)) || session->wait_closed());
      if (session->closed() || self->stopped_ || self->session_ != session) break;
      auto since = std::chrono::steady_clock::now() - self->proxy_sent_;
      ProxyState ps = self->proxy_state_;
      if ((ps == ProxyState::start_error && since >= self->opt_.proxy_retry_after_error) ||
          (ps == ProxyState::waiting && since >= self->opt_.proxy_retry_unanswered)) {
        ctl->send(msg::new_proxy, self->new_proxy_body());
        self->proxy_sent_ = std::chrono::steady_clock::now();
        self->proxy_state_ = ProxyState::waiting;
      }
    }
  }, asio::detached);

  for (;;) {
    auto m = co_await ctl->next();
    if (!m) break;
    if (m->type == msg::new_proxy_resp) {
      if (text_field(m->body, "proxy_name") != config_.proxy_name) continue;
      proxy_state_ = text_field(m->body, "error").empty() ? ProxyState::running : ProxyState::start_error;
    } else if (m->type == msg::req_work_conn) {
      asio::co_spawn(strand_, work_conn(session), asio::detached);
    }
    // Other messages (a Pong, newer types) need nothing from us.
  }
  co_return stopped_ ? Outcome::stopped : Outcome::control_lost;
}

awaitable<void> FrpClient::work_conn(std::shared_ptr<yamux::Session> session) {
  auto self = shared_from_this();
  // Each waiting connection holds a stream and its window's buffer: a server that keeps
  // asking without ever sending StartWorkConn must not grow the bridge without end.
  if (waiting_work_conns_ >= opt_.max_waiting_work_conns) co_return;
  auto st = session->open_stream();
  if (!st) co_return;
  ++waiting_work_conns_;
  struct Waiting {
    std::atomic<std::size_t>& n;
    ~Waiting() { --n; }
  } waiting{waiting_work_conns_};
  std::int64_t now = unix_now();
  std::string hello = encode_message(
      msg::new_work_conn,
      Json{{"run_id", run_id_}, {"privilege_key", privilege_key(config_.token.view(), now)}, {"timestamp", now}});
  error_code ec;
  co_await st->write(asio::buffer(hello), ec);
  if (ec) co_return;
  // The server sends StartWorkConn when a visitor arrives, which may be long after; past
  // the limit the stream is reset, which ends the read below.
  asio::steady_timer limit(strand_, opt_.work_conn_wait);
  limit.async_wait([w = std::weak_ptr<yamux::Stream>(st)](error_code e) {
    if (auto s = w.lock(); s && !e) s->reset();
  });
  auto m = co_await read_one_message(*st);
  limit.cancel();
  if (!m || m->type != msg::start_work_conn || !text_field(m->body, "error").empty() || stopped_) {
    st->reset();
    co_return;
  }
  StartWorkConn swc;
  swc.proxy_name = text_field(m->body, "proxy_name");
  swc.src_addr = text_field(m->body, "src_addr");
  swc.dst_addr = text_field(m->body, "dst_addr");
  if (auto it = m->body.find("src_port"); it != m->body.end()) swc.src_port = kit::json::as_integer<int>(*it).value_or(0);
  if (auto it = m->body.find("dst_port"); it != m->body.end()) swc.dst_port = kit::json::as_integer<int>(*it).value_or(0);
  on_work_conn_(std::move(st), swc);
}

}  // namespace quorvel::frp
