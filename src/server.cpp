#include "server.hpp"

#include <pthread.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "http_server.hpp"
#include "kit/bounded_queue.hpp"
#include "kit/log.hpp"
#include "login_routes.hpp"
#include "password.hpp"
#include "tls.hpp"
#include "token.hpp"

namespace lk {

namespace ip = asio::ip;
using tcp = ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

void stderr_line(const std::string& line) {
  std::string s = line + "\n";
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

namespace {

constexpr std::uint16_t kTlsPort = 8443;
constexpr char kLogTarget[] = "larkspire_core::server";

bool env_is_one(const char* name) {
  const char* v = std::getenv(name);
  return v && std::string_view(v) == "1";
}

// Counts the connections being served so that a graceful stop can wait for them.
class ConnectionRegistry {
 public:
  ConnectionRegistry() : pair_(kit::watch_channel<std::size_t>(0)) {}
  // One open connection; counted down once, when it is destroyed.
  class Entry {
   public:
    explicit Entry(kit::WatchSender<std::size_t> count) : count_(std::move(count)) {
      count_.modify([](std::size_t& n) {
        ++n;
        return true;
      });
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() {
      count_.modify([](std::size_t& n) {
        --n;
        return true;
      });
    }

   private:
    kit::WatchSender<std::size_t> count_;
  };
  std::unique_ptr<Entry> enter() { return std::make_unique<Entry>(pair_.first); }
  kit::awaitable<void> drained() {
    auto rx = pair_.first.subscribe();
    co_await rx.wait_for([](const std::size_t& n) { return n == 0; });
  }

 private:
  std::pair<kit::WatchSender<std::size_t>, kit::WatchReceiver<std::size_t>> pair_;
};

struct Listeners {
  std::optional<MemoryStreamReceiver> memory;  // in-memory mode: the relayed connections
  std::unique_ptr<tcp::acceptor> http;
  std::unique_ptr<tcp::acceptor> https;
  std::shared_ptr<asio::ssl::context> tls;
};

kit::awaitable<void> until_true(kit::WatchReceiver<bool> rx) {
  co_await rx.wait_for([](const bool& v) { return v; });
}

kit::awaitable<void> never() {
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await t.async_wait(asio::use_awaitable);
}

// An open TCP connection's share of the descriptors; relayed connections have none.
using ConnectionSlot = std::optional<PeerQuota::Guard>;

kit::awaitable<void> registered_connection(AppStatePtr st, std::shared_ptr<const Router> router, AnyStream stream,
                                           std::optional<ip::address> peer,
                                           std::unique_ptr<ConnectionRegistry::Entry> entry,
                                           [[maybe_unused]] ConnectionSlot slot) {  // held while served
  co_await serve_connection(std::move(st), std::move(router), std::move(stream), peer);
  entry.reset();
}

void spawn_connection(const AppStatePtr& st, const std::shared_ptr<const Router>& router, ConnectionRegistry& reg,
                      AnyStream stream, std::optional<ip::address> peer, ConnectionSlot slot = std::nullopt) {
  // Every connection runs on its stream's strand.
  auto ex = stream.get_executor();
  asio::co_spawn(ex, registered_connection(st, router, std::move(stream), peer, reg.enter(), std::move(slot)),
                 asio::detached);
}

std::optional<ip::address> peer_of(tcp::socket& s) {
  kit::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return std::nullopt;
  return ep.address();
}

// The next accepted connection, on a strand of its own, with TCP_NODELAY; nothing once
// the server shuts down. Refused, reset and aborted connections are skipped at once;
// other failures (running out of descriptors) pause accepting for 1 s, logged when
// `log_errors` is set.
kit::awaitable<std::optional<tcp::socket>> accept_next(const AppStatePtr& st, tcp::acceptor& acceptor,
                                                       bool log_errors) {
  auto io = acceptor.get_executor();
  for (;;) {
    auto got = co_await (acceptor.async_accept(asio::make_strand(io), asio::as_tuple(asio::use_awaitable)) ||
                         until_true(st->shutdown.subscribe()));
    if (got.index() == 1) co_return std::nullopt;
    auto [ec, strand_sock] = std::move(std::get<0>(got));
    tcp::socket sock(std::move(strand_sock));  // keeps its strand as the executor
    if (!ec) {
      kit::error_code ignore;
      sock.set_option(tcp::no_delay(true), ignore);
      co_return std::optional<tcp::socket>(std::move(sock));
    }
    if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
        ec == asio::error::connection_aborted)
      continue;
    if (log_errors) LK_LOG_ERROR(kLogTarget, "accept error: {}", ec.message());
    asio::steady_timer pause(io, 1s);
    co_await (pause.async_wait(asio::use_awaitable) || until_true(st->shutdown.subscribe()));
  }
}

kit::awaitable<void> serve_tcp(AppStatePtr st, std::shared_ptr<const Router> router, tcp::acceptor& acceptor) {
  ConnectionRegistry reg;
  while (auto sock = co_await accept_next(st, acceptor, true)) {
    auto peer = peer_of(*sock);
    // Beyond the caps the connection is closed at once, before it costs more than this.
    auto slot = st->connection_slots.try_take(peer);
    if (!slot) continue;
    spawn_connection(st, router, reg, make_tcp_stream(std::move(*sock)), peer, std::move(slot));
  }
  co_await reg.drained();  // graceful: the open connections finish
}

// The in-memory listener: each relayed stream is a connection from 127.0.0.1:8787.
// `io` is the run time's own executor: each connection gets a strand of its own on it.
kit::awaitable<void> serve_memory(AppStatePtr st, std::shared_ptr<const Router> router, MemoryStreamReceiver& streams,
                                  asio::any_io_executor io) {
  ConnectionRegistry reg;
  for (;;) {
    auto got = co_await (streams.async_pop() || until_true(st->shutdown.subscribe()));
    if (got.index() == 1) break;
    auto item = std::move(std::get<0>(got));
    if (!item) {
      co_await until_true(st->shutdown.subscribe());  // no further connection comes
      break;
    }
    auto peer = item->remote_endpoint().address();
    spawn_connection(st, router, reg, make_memory_stream(std::move(*item), asio::make_strand(io)), peer);
  }
  co_await reg.drained();
}

using TlsSocket = asio::ssl::stream<tcp::socket>;
struct Handshaken {
  std::unique_ptr<TlsSocket> stream;
  std::optional<ip::address> peer;
  ConnectionSlot slot;
};

kit::awaitable<void> handshake(std::unique_ptr<TlsSocket> s, std::optional<ip::address> peer, ConnectionSlot slot,
                               kit::QueueSender<Handshaken> ready) {
  asio::steady_timer limit(co_await asio::this_coro::executor, 10s);
  auto r = co_await (s->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable)) ||
                     limit.async_wait(asio::use_awaitable));
  if (r.index() != 0 || std::get<0>(std::get<0>(r))) co_return;  // dropped silently
  Handshaken done{std::move(s), peer, std::move(slot)};  // named: g++ 12 mishandles braced temporaries in co_await
  co_await ready.async_push(std::move(done));
}

kit::awaitable<void> accept_tls(AppStatePtr st, tcp::acceptor& acceptor, std::shared_ptr<asio::ssl::context> ctx,
                                kit::QueueSender<Handshaken> ready) {
  // Accept errors on the HTTPS listener are silent.
  while (auto sock = co_await accept_next(st, acceptor, false)) {
    auto peer = peer_of(*sock);
    auto slot = st->connection_slots.try_take(peer);  // shared with the HTTP listener
    if (!slot) continue;
    auto ex = sock->get_executor();
    auto tls = std::make_unique<TlsSocket>(std::move(*sock), *ctx);
    asio::co_spawn(ex, handshake(std::move(tls), peer, std::move(slot), ready), asio::detached);
  }
}

kit::awaitable<void> serve_https(AppStatePtr st, std::shared_ptr<const Router> router, tcp::acceptor& acceptor,
                                 std::shared_ptr<asio::ssl::context> ctx) {
  auto [tx, rx] = kit::bounded_queue<Handshaken>(8);
  // On the listener's strand, like every task that races waits: see run_server.
  asio::co_spawn(co_await asio::this_coro::executor, accept_tls(st, acceptor, ctx, std::move(tx)), asio::detached);
  ConnectionRegistry reg;
  for (;;) {
    auto got = co_await (rx.async_pop() || until_true(st->shutdown.subscribe()));
    if (got.index() == 1) break;
    auto item = std::move(std::get<0>(got));
    if (!item) {
      co_await until_true(st->shutdown.subscribe());  // no further connection comes
      break;
    }
    spawn_connection(st, router, reg, make_tls_stream(std::move(item->stream)), item->peer, std::move(item->slot));
  }
  co_await reg.drained();
}

kit::awaitable<void> run_server(AppStatePtr st, Listeners& l, asio::any_io_executor io) {
  auto router = make_router(st);
  auto grace = [](AppStatePtr st) -> kit::awaitable<void> {
    co_await until_true(st->shutdown.subscribe());
    asio::steady_timer t(co_await asio::this_coro::executor, 2s);
    co_await t.async_wait(asio::use_awaitable);
  };
  auto https = [&]() -> kit::awaitable<void> {
    if (l.https)
      co_await serve_https(st, router, *l.https, l.tls);
    else
      co_await never();
  };
  auto main = [&]() -> kit::awaitable<void> {
    if (l.memory)
      co_await serve_memory(st, router, *l.memory, io);
    else
      co_await serve_tcp(st, router, *l.http);
  };
  co_await (main() || https() || grace(st));
  st->shutdown.set(true);  // also ends the other listener and every session
  // Let an ending viewer session finish its clean-up.
  auto slot = co_await st->viewer_slot.acquire_for(2s);
}

// Binds (address, port) for listening, or the system's error.
kit::Result<std::unique_ptr<tcp::acceptor>> bind_listener(asio::io_context& io, const ip::address& addr,
                                                          std::uint16_t port) {
  auto a = std::make_unique<tcp::acceptor>(io);
  kit::error_code ec;
  tcp::endpoint ep(addr, port);
  a->open(ep.protocol(), ec);
  if (!ec) a->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a->bind(ep, ec);
  if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return kit::fail(ec.message());
  return a;
}

}  // namespace

AppState::~AppState() { debug_token.clear(); }

struct ServerHandle::Running {
  std::unique_ptr<asio::io_context> io;
  Listeners listeners;
};

ServerHandle::ServerHandle(AppStatePtr state, kit::WatchSender<bool> shutdown, std::uint16_t port)
    : state_(std::move(state)), shutdown_(std::move(shutdown)), port_(port) {}

ServerHandle::~ServerHandle() { stop(); }

void ServerHandle::stop() {
  {
    std::lock_guard lk(*signalling_);
    shutdown_.set(true);
  }
  if (thread_.joinable()) {
    thread_.join();
    if (faulted_->load()) stderr_line("Larkspire server thread stopped unexpectedly");
  }
}

kit::json::Json ServerHandle::status() const {
  return {
      {"authRequired", !state_->no_auth},
      {"connected", state_->connected.load()},
      {"debugConnected", state_->debug_connected.load()},
      {"debugStreamPath", "/debug/stream.mp4?token=" + state_->debug_token.str()},
      {"lan", state_->lan},
      {"port", port_},
      {"running", state_->running.load()},
      {"tlsPort", state_->tls_port},
  };
}

kit::Result<std::unique_ptr<ServerHandle>> ServerHandle::start(const HostConfig& config,
                                                               std::shared_ptr<Desktop> desktop) {
  return start_server(config, std::move(desktop), std::nullopt, nullptr);
}

kit::Result<std::unique_ptr<ServerHandle>> ServerHandle::start_frp_memory(const HostConfig& config,
                                                                          std::shared_ptr<Desktop> desktop,
                                                                          MemoryStreamReceiver streams,
                                                                          std::shared_ptr<FrpHealthProbe> probe) {
  if (config.port != 8787 || config.lan || config.tunnel || env_is_one("LARKSPIRE_DEV_NO_AUTH"))
    return kit::fail("FRP 内存服务需要端口 8787、密码认证且不能开启 LAN 或 P2P 隧道");
  if (!probe) return kit::fail("FRP 入口验证参数无效");
  return start_server(config, std::move(desktop), std::move(streams), std::move(probe));
}

kit::Result<std::unique_ptr<ServerHandle>> ServerHandle::start_server(const HostConfig& config,
                                                                      std::shared_ptr<Desktop> desktop,
                                                                      std::optional<MemoryStreamReceiver> streams,
                                                                      std::shared_ptr<FrpHealthProbe> probe) {
  // 1. The development switch replaces the password by the build's placeholder.
  bool no_auth = env_is_one("LARKSPIRE_DEV_NO_AUTH");
  if (!no_auth && !valid_password(config.password.view()))
    return kit::fail("访问密码至少 6 位，最多 256 字节，且不能含空字符");

  // 2. The salt and the authentication state.
  auto salt = new_token();
  if (!salt) return kit::fail("系统随机数不可用");
  auto auth = std::make_shared<AuthState>(no_auth, std::move(salt.value()), config.password.view());

  // 3. Loopback, or all addresses with LAN on (in development mode only when asked twice).
  bool lan = no_auth ? (env_is_one("LARKSPIRE_DEV_NO_AUTH_LAN") && config.lan) : config.lan;
  ip::address addr = lan ? ip::address(ip::address_v4::any()) : ip::address(ip::address_v4::loopback());

  auto run = std::make_shared<Running>();
  run->io = std::make_unique<asio::io_context>(2);

  std::uint16_t port = config.port;
  std::uint16_t tls_port = 0;
  kit::error_code ec;
  if (streams) {
    run->listeners.memory.emplace(std::move(*streams));
  } else {
    // 4. The HTTP listener, then HTTPS where it can be set up.
    auto http = bind_listener(*run->io, addr, config.port);
    if (!http) return kit::fail("无法监听端口 " + std::to_string(config.port) + "：" + http.error());
    run->listeners.http = std::move(http.value());
    run->listeners.http->non_blocking(true, ec);
    if (ec) return kit::fail(ec.message());
    auto bound = run->listeners.http->local_endpoint(ec);
    if (ec) return kit::fail(ec.message());
    port = bound.port();

    if (auto https = bind_listener(*run->io, addr, kTlsPort); !https) {
      stderr_line("Larkspire HTTPS: 无法监听端口 8443（可能被占用），已停用内置 HTTPS：" + https.error());
    } else if ((*https)->local_endpoint(ec), ec) {
      stderr_line("Larkspire HTTPS: " + ec.message());
    } else if ((*https)->non_blocking(true, ec), ec) {
      stderr_line("Larkspire HTTPS: 无法配置监听套接字");
    } else if (auto cert = make_self_signed(interface_addresses()); !cert) {
      stderr_line("Larkspire HTTPS: 生成自签名证书失败，已停用内置 HTTPS：" + cert.error());
    } else if (auto ctx = make_tls_context(*cert.value()); !ctx) {
      stderr_line("Larkspire HTTPS: TLS 配置失败，已停用内置 HTTPS：" + ctx.error());
    } else {
      run->listeners.https = std::move(https.value());
      run->listeners.tls = ctx.value();
      tls_port = kTlsPort;
    }
  }

  // 5. The frame rate; the listeners close with `run` on failure.
  if (config.fps < 1 || config.fps > 60) return kit::fail("画面速度需要在 1–60 FPS 之间");

  // 6.-8. Signals, identities, semaphores and the shared state.
  auto [shutdown_tx, shutdown_rx] = kit::watch_channel<bool>(false);
  auto [takeover_tx, takeover_rx] = kit::watch_channel<std::uint64_t>(0);
  auto st = std::make_shared<AppState>(shutdown_tx, takeover_tx);
  auto instance = new_token();
  if (!instance) return kit::fail("系统随机数不可用");
  st->host_instance_id = instance.value().str();
  auto debug = new_token();
  if (!debug) return kit::fail("系统随机数不可用");
  st->debug_token = std::move(debug.value());
  st->frame_interval = std::chrono::nanoseconds((1'000'000'000 + config.fps / 2) / config.fps);
  st->desktop = std::move(desktop);
  st->blocking = std::make_shared<kit::BlockingPool>("larkspire-block");
  st->auth = std::move(auth);
  st->port = port;
  st->tls_port = tls_port;
  st->lan = lan;
  st->no_auth = no_auth;
  st->probe = std::move(probe);

  std::unique_ptr<ServerHandle> handle(new ServerHandle(st, shutdown_tx, port));
  auto faulted = handle->faulted_;
  auto signalling = handle->signalling_;

  // 9.-10. The server thread with its run time of two workers.
  try {
    handle->thread_ = std::thread([run, st, faulted, signalling] {
      pthread_setname_np(pthread_self(), "larkspire-http");
      try {
        auto guard = asio::make_work_guard(*run->io);
        std::thread worker([run] {
          pthread_setname_np(pthread_self(), "larkspire-work");
          run->io->run();
        });
        std::promise<void> done;
        // The listeners run on one strand: their races (`||`) cancel a losing wait from
        // the thread where the winner completes, and without a strand the other thread
        // could be completing that very wait, destroying the cancellation handler that
        // the first thread is running.
        asio::co_spawn(asio::make_strand(*run->io), run_server(st, run->listeners, run->io->get_executor()),
                       [&](std::exception_ptr e) {
                         if (e) faulted->store(true);
                         done.set_value();
                       });
        std::thread second([run] {
          pthread_setname_np(pthread_self(), "larkspire-work");
          run->io->run();
        });
        done.get_future().wait();
        st->running = false;
        // Shut the run time down: what is still being served is dropped with it.
        guard.reset();
        run->io->stop();
        worker.join();
        second.join();
        run->listeners = Listeners{};
        {
          std::lock_guard lk(*signalling);
          run->io.reset();
        }
        st->blocking->shutdown(1s);
      } catch (...) {
        faulted->store(true);
        st->running = false;
      }
    });
  } catch (const std::system_error& e) {
    return kit::fail(e.what());
  }
  return handle;
}

}  // namespace lk
