// The relay double's one Boost.Beast file (HTTP and WebSocket server over ByteStream).
#include "relay_double.hpp"

#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "byte_stream_beast.hpp"
#include "kit/asio.hpp"

namespace relay_double {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using larkspire_tunnel::ByteStream;

Script script_from_json(const Json& j) {
  kit::json::ObjectReader r(j, "script");
  Script s;
  s.host.clear();
  for (const auto& step : r.req<Json>("host")) {
    kit::json::ObjectReader h(step, "host step");
    HostStep st;
    if (h.has("challenge")) {
      auto c = h.req<Json>("challenge");
      st.challenge = c.is_null() ? std::nullopt : std::optional<Json>(c);
    }
    st.auth = h.opt<std::string>("auth").value_or("ok");
    st.auth_ok = h.opt<Json>("auth_ok").value_or(Json::object());
    st.auth_error = h.opt<std::string>("auth_error");
    for (auto& m : h.opt<Json>("after_auth").value_or(Json::array())) st.after_auth.push_back(m);
    st.close_code = h.opt<std::uint16_t>("close_code");
    st.close_after_ms = h.opt<int>("close_after_ms").value_or(0);
    st.silent = h.opt<bool>("silent").value_or(false);
    h.finish();
    s.host.push_back(std::move(st));
  }
  r.finish();
  if (s.host.empty()) s.host.emplace_back();
  return s;
}

std::vector<Json> select(const std::vector<Json>& records, const std::string& event, const std::string& role) {
  std::vector<Json> out;
  for (auto& r : records)
    if (r.value("event", "") == event && (role.empty() || r.value("role", "") == role)) out.push_back(r);
  return out;
}

namespace {

struct Conn {
  explicit Conn(ByteStream s) : ws(std::move(s)), wake(ws.get_executor()) {}
  websocket::stream<ByteStream> ws;
  asio::steady_timer wake;
  std::deque<std::optional<std::string>> out;  // nothing: close with `close_code`
  std::uint16_t close_code = 1000;
  bool done = false;
  int id = 0;
  std::string role, device;
};

}  // namespace

struct RelayDouble::State {
  Options opt;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  std::thread thread;
  std::size_t host_count = 0;
  int next_id = 0;
  std::multimap<std::string, std::shared_ptr<Conn>> hosts, viewers;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<Json> records;
  std::ofstream file;

  void record(Json r) {
    std::lock_guard lk(mu);
    if (file.is_open()) file << kit::json::dump(r) << "\n" << std::flush;
    records.push_back(std::move(r));
    changed.notify_all();
  }
  Json base(const Conn& c, const char* event) {
    return Json{{"event", event}, {"conn", c.id}, {"role", c.role}, {"device", c.device}};
  }
  void send(const std::shared_ptr<Conn>& c, std::optional<std::string> text) {
    if (c->done) return;
    c->out.push_back(std::move(text));
    c->wake.cancel();
  }
};

namespace {

using StatePtr = std::shared_ptr<RelayDouble::State>;

kit::awaitable<void> writer(StatePtr, std::shared_ptr<Conn> c) {
  for (;;) {
    while (c->out.empty() && !c->done) {
      c->wake.expires_at(asio::steady_timer::time_point::max());
      co_await c->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (c->done) co_return;
    auto next = std::move(c->out.front());
    c->out.pop_front();
    if (!next) {
      websocket::close_reason reason(static_cast<websocket::close_code>(c->close_code));
      co_await c->ws.async_close(reason, asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    c->ws.text(true);
    auto [ec, n] = co_await c->ws.async_write(asio::buffer(*next), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

std::map<std::string, std::string> query_of(const std::string& target) {
  std::map<std::string, std::string> q;
  auto at = target.find('?');
  if (at == std::string::npos) return q;
  std::string rest = target.substr(at + 1);
  std::size_t i = 0;
  while (i <= rest.size()) {
    auto amp = rest.find('&', i);
    std::string pair = rest.substr(i, amp == std::string::npos ? std::string::npos : amp - i);
    auto eq = pair.find('=');
    if (eq != std::string::npos) q[pair.substr(0, eq)] = pair.substr(eq + 1);
    if (amp == std::string::npos) break;
    i = amp + 1;
  }
  return q;
}

void erase_conn(std::multimap<std::string, std::shared_ptr<Conn>>& m, const std::shared_ptr<Conn>& c) {
  for (auto it = m.begin(); it != m.end(); ++it)
    if (it->second == c) {
      m.erase(it);
      return;
    }
}

kit::awaitable<void> run_ws(StatePtr st, std::shared_ptr<Conn> c) {
  const HostStep* step = nullptr;
  if (c->role == "host") {
    step = &st->opt.script.host[std::min(st->host_count, st->opt.script.host.size() - 1)];
    ++st->host_count;
    st->hosts.emplace(c->device, c);
  } else {
    st->viewers.emplace(c->device, c);
  }
  st->record(st->base(*c, "open"));
  auto ex = co_await asio::this_coro::executor;

  if (step && step->silent) {
    asio::steady_timer forever(ex, std::chrono::hours(1));
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  asio::co_spawn(ex, writer(st, c), asio::detached);
  std::optional<asio::steady_timer> closer;
  if (step) {
    if (step->challenge) st->send(c, kit::json::dump(*step->challenge));
    if (step->close_code) {
      closer.emplace(ex, std::chrono::milliseconds(step->close_after_ms));
      closer->async_wait([st, c, code = *step->close_code](kit::error_code ec) {
        if (ec) return;
        c->close_code = code;
        st->send(c, std::nullopt);
      });
    }
  }

  beast::flat_buffer buf;
  for (;;) {
    buf.clear();
    auto [ec, n] = co_await c->ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    std::string text = beast::buffers_to_string(buf.data());
    Json rec = st->base(*c, "message");
    rec["text"] = text;
    auto parsed = kit::json::try_parse(text, kit::json::Duplicates::last_wins);
    if (parsed) rec["json"] = *parsed;
    st->record(std::move(rec));
    if (!parsed || !parsed->is_object()) continue;
    std::string type = parsed->value("type", "");
    if (step) {
      if (type == "auth") {
        if (step->auth == "ok") {
          Json ok = step->auth_ok;
          ok["type"] = "auth-ok";
          st->send(c, kit::json::dump(ok));
        } else if (step->auth == "failed") {
          Json f{{"type", "auth-failed"}};
          if (step->auth_error) f["error"] = *step->auth_error;
          st->send(c, kit::json::dump(f));
        }
        for (auto& m : step->after_auth) st->send(c, kit::json::dump(m));
      } else if (type == "signal") {
        auto [b, e] = st->viewers.equal_range(c->device);
        for (auto it = b; it != e; ++it) st->send(it->second, text);
      }
    } else {
      auto [b, e] = st->hosts.equal_range(c->device);
      for (auto it = b; it != e; ++it) st->send(it->second, text);
    }
  }
  c->done = true;
  c->wake.cancel();
  if (closer) closer->cancel();
  st->record(st->base(*c, "close"));
  if (step) {
    erase_conn(st->hosts, c);
  } else {
    erase_conn(st->viewers, c);
    auto [b, e] = st->hosts.equal_range(c->device);
    for (auto it = b; it != e; ++it) st->send(it->second, R"({"type":"peer-left"})");
  }
}

std::string content_type(const std::string& path) {
  auto ends = [&](const char* s) { return path.ends_with(s); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".json")) return "application/json";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

kit::awaitable<void> serve_file(StatePtr st, ByteStream& s, const http::request<http::string_body>& req) {
  http::response<http::string_body> res;
  res.version(11);
  res.keep_alive(false);
  std::string path(req.target().substr(0, req.target().find('?')));
  if (path == "/") path = "/index.html";
  bool ok = !st->opt.www_dir.empty() && req.method() == http::verb::get && path.find("..") == std::string::npos &&
            path.find('\\') == std::string::npos;
  std::string body;
  if (ok) {
    std::ifstream in(st->opt.www_dir + path, std::ios::binary);
    ok = in.good();
    if (ok) body.assign(std::istreambuf_iterator<char>(in), {});
  }
  if (ok) {
    res.result(http::status::ok);
    res.set(http::field::content_type, content_type(path));
    res.body() = std::move(body);
  } else {
    res.result(http::status::not_found);
    res.set(http::field::content_type, "text/plain");
    res.body() = "not found";
  }
  res.prepare_payload();
  co_await http::async_write(s, res, asio::as_tuple(asio::use_awaitable));
  co_await s.async_shutdown(asio::as_tuple(asio::use_awaitable));
}

kit::awaitable<void> session(StatePtr st, tcp::socket sock) {
  std::optional<ByteStream> s;
  if (st->tls) {
    auto tls = std::make_unique<larkspire_tunnel::TlsSocket>(std::move(sock), *st->tls);
    auto [ec] = co_await tls->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    s.emplace(larkspire_tunnel::make_tls_stream(std::move(tls)));
  } else {
    s.emplace(larkspire_tunnel::make_tcp_stream(std::move(sock)));
  }
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  auto [ec, n] = co_await http::async_read(*s, buf, req, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  if (!websocket::is_upgrade(req)) {
    co_await serve_file(st, *s, req);
    co_return;
  }
  auto c = std::make_shared<Conn>(std::move(*s));
  auto q = query_of(std::string(req.target()));
  c->role = q.count("role") ? q["role"] : "";
  c->device = q.count("device") ? q["device"] : "";
  c->id = ++st->next_id;
  Conn* raw = c.get();
  RelayDouble::State* sp = st.get();
  c->ws.control_callback([sp, raw](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) sp->record(sp->base(*raw, "ping"));
  });
  auto [aec] = co_await c->ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (aec) co_return;
  co_await run_ws(st, c);
}

kit::awaitable<void> accept_loop(StatePtr st) {
  for (;;) {
    auto [ec, sock] = co_await st->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(st->io, session(st, std::move(sock)), asio::detached);
  }
}

}  // namespace

RelayDouble::RelayDouble(Options o) : st_(std::make_shared<State>()) {
  st_->opt = std::move(o);
  if (!st_->opt.record_file.empty()) st_->file.open(st_->opt.record_file, std::ios::app);
  if (!st_->opt.cert_file.empty()) {
    st_->tls.emplace(asio::ssl::context::tls_server);
    st_->tls->use_certificate_chain_file(st_->opt.cert_file);
    st_->tls->use_private_key_file(st_->opt.key_file, asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), st_->opt.port);
  st_->acceptor.open(ep.protocol());
  st_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  st_->acceptor.bind(ep);
  st_->acceptor.listen();
  asio::co_spawn(st_->io, accept_loop(st_), asio::detached);
  st_->thread = std::thread([st = st_] { st->io.run(); });
}

RelayDouble::~RelayDouble() {
  st_->io.stop();
  st_->thread.join();
}

std::uint16_t RelayDouble::port() const { return st_->acceptor.local_endpoint().port(); }

std::vector<Json> RelayDouble::records() const {
  std::lock_guard lk(st_->mu);
  return st_->records;
}

bool RelayDouble::wait_for(const std::function<bool(const std::vector<Json>&)>& pred,
                           std::chrono::milliseconds limit) const {
  std::unique_lock lk(st_->mu);
  return st_->changed.wait_for(lk, limit, [&] { return pred(st_->records); });
}

void RelayDouble::send_to_host(const std::string& device, const Json& msg) {
  asio::post(st_->io, [st = st_, device, text = kit::json::dump(msg)] {
    auto [b, e] = st->hosts.equal_range(device);
    for (auto it = b; it != e; ++it) st->send(it->second, text);
  });
}

void RelayDouble::close_host(const std::string& device, std::uint16_t code) {
  asio::post(st_->io, [st = st_, device, code] {
    auto [b, e] = st->hosts.equal_range(device);
    for (auto it = b; it != e; ++it) {
      it->second->close_code = code;
      st->send(it->second, std::nullopt);
    }
  });
}

}  // namespace relay_double
