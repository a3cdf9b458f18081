// The frp client side of the exchange with the relay server: login, the encrypted control
// connection, the one TCP proxy, and work connections on request; logins are retried on
// frp's own back-off for as long as the client runs.
//
// Threading: the client and the yamux sessions it opens live on one strand; `start`,
// `stop` and `proxy_state` may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "bridge_config.hpp"
#include "frp_message.hpp"
#include "kit/asio.hpp"
#include "relay_connector.hpp"
#include "yamux_session.hpp"

namespace quorvel::frp {

struct StartWorkConn {
  std::string proxy_name;
  std::string src_addr;
  std::string dst_addr;
  int src_port = 0;
  int dst_port = 0;
};

// Called on the client's strand with a work connection whose StartWorkConn carried no
// error. The handler owns the stream from then on (it resets it to refuse it).
using WorkConnHandler = std::function<void(std::shared_ptr<yamux::Stream>, const StartWorkConn&)>;
using ConnectorFactory = std::function<std::unique_ptr<RelayConnector>()>;

// What the relay server last said about the proxy.
enum class ProxyState { none, waiting, running, start_error };

struct FrpClientOptions {
  std::string hostname;  // empty: the machine's host name
  std::chrono::milliseconds login_timeout{10000};
  std::chrono::milliseconds retry_base{1000};     // first wait of either back-off, doubling
  std::chrono::milliseconds retry_cap{10000};     // before the first successful login
  std::chrono::milliseconds relogin_cap{20000};   // once a control connection was lost
  // A control connection that held this long was sound: its loss starts the back-off at
  // the base again. One lost sooner goes on doubling, so a server that drops every
  // control right after the login is not asked again and again at the base.
  std::chrono::milliseconds control_held{60000};
  // Work connections opened on the server's request and still waiting for its
  // StartWorkConn: frp asks for one in advance and one per visitor, so a few suffice;
  // a request beyond the bound is not answered, and a wait ends at the time limit.
  std::size_t max_waiting_work_conns = 32;
  std::chrono::milliseconds work_conn_wait{300000};
  std::chrono::milliseconds proxy_check{3000};
  std::chrono::milliseconds proxy_retry_after_error{30000};
  std::chrono::milliseconds proxy_retry_unanswered{20000};
};

class FrpClient : public std::enable_shared_from_this<FrpClient> {
 public:
  FrpClient(yamux::Strand strand, BridgeConfig config, ConnectorFactory connectors, WorkConnHandler on_work_conn,
            FrpClientOptions options = {});

  // `on_done` runs on the strand once the client has ended: after a stop, or with `true`
  // when it ended by a fault of its own.
  void start(std::function<void(bool failed)> on_done = {});
  // Ends every retry and hard-closes the current connection (a relay server that stopped
  // reading cannot hold the end up); `done` is raised once the client ended.
  void stop();
  bool done() const { return done_; }
  ProxyState proxy_state() const { return proxy_state_; }
  std::size_t work_conns_waiting() const { return waiting_work_conns_; }
  const yamux::Strand& executor() const { return strand_; }

 private:
  enum class Outcome { login_failed, control_lost, stopped };
  kit::awaitable<void> run();
  kit::awaitable<Outcome> one_session();
  kit::awaitable<void> work_conn(std::shared_ptr<yamux::Session> s);
  std::chrono::milliseconds backoff(int failures, std::chrono::milliseconds cap) const;
  kit::json::Json login_body(std::int64_t now) const;
  kit::json::Json new_proxy_body() const;

  yamux::Strand strand_;
  BridgeConfig config_;
  ConnectorFactory connectors_;
  WorkConnHandler on_work_conn_;
  FrpClientOptions opt_;
  std::string run_id_;
  std::shared_ptr<yamux::Session> session_;  // the current one
  kit::asio::steady_timer retry_timer_;
  yamux::Signal stop_signal_;
  std::chrono::steady_clock::time_point proxy_sent_;
  std::chrono::steady_clock::time_point logged_in_;  // the current control's login
  std::atomic<bool> stopped_{false};
  std::atomic<bool> done_{false};
  std::atomic<ProxyState> proxy_state_{ProxyState::none};
  std::atomic<std::size_t> waiting_work_conns_{0};  // changed on the strand only
};

}  // namespace quorvel::frp
