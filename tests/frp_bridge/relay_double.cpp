#include "relay_double.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>

#include <boost/asio.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;

std::string RelayDouble::program() { return LK_RELAY_DOUBLE_PATH; }

RelayDouble::RelayDouble() {
  char tmpl[] = "/tmp/frp-bridge-relay-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    std::string prog = program();
    execl(prog.c_str(), prog.c_str(), "--dir", dir_.c_str(), "--token", token_.c_str(), nullptr);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  in_fd_ = in[1];
  out_fd_ = out[0];
  std::promise<Json> first;
  auto first_future = first.get_future();
  reader_ = std::thread([this, p = std::move(first)]() mutable {
    std::string pending;
    char buf[4096];
    bool got_ports = false;
    for (;;) {
      ssize_t n = read(out_fd_, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, n);
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        auto j = Json::parse(line, nullptr, false);
        if (j.is_discarded()) continue;
        if (!got_ports) {
          got_ports = true;
          p.set_value(j);
          continue;
        }
        std::lock_guard lk(m_);
        events_.push_back(j);
        cv_.notify_all();
      }
    }
    if (!got_ports) p.set_value(Json());
  });
  ports_ = first_future.get();
  if (!ports_.is_object()) throw std::runtime_error("relay double did not start");
}

RelayDouble::~RelayDouble() {
  close(in_fd_);  // the end of its input ends the double
  int status = 0;
  waitpid(pid_, &status, 0);
  reader_.join();
  close(out_fd_);
  std::filesystem::remove_all(dir_);
}

std::string RelayDouble::read_ca(const std::string& name) const {
  std::ifstream f(dir_ + "/" + name);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void RelayDouble::faults(const Json& switches) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), ports_["admin"].get<int>()));
  std::string body = switches.dump();
  std::string req = "POST /faults HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\n"
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  asio::write(s, asio::buffer(req));
  boost::system::error_code ec;
  std::string reply;
  asio::read(s, asio::dynamic_buffer(reply), ec);
  if (reply.rfind("HTTP/1.1 200", 0) != 0) throw std::runtime_error("faults refused: " + reply);
}

void RelayDouble::drop() {
  static constexpr char kDrop[] = "drop\n";
  if (write(in_fd_, kDrop, sizeof kDrop - 1) != static_cast<ssize_t>(sizeof kDrop - 1))
    throw std::runtime_error("relay double took no drop command");
}

RelayDouble::Json RelayDouble::wait_event(const std::string& name, std::size_t from, std::chrono::milliseconds limit,
                                          const std::function<bool(const Json&)>& pred) {
  std::unique_lock lk(m_);
  Json found;
  cv_.wait_for(lk, limit, [&] {
    for (std::size_t i = from; i < events_.size(); ++i) {
      if (events_[i].value("event", "") == name && (!pred || pred(events_[i]))) {
        found = events_[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<RelayDouble::Json> RelayDouble::wait_count(const std::string& name, std::size_t n,
                                                     std::chrono::milliseconds limit) {
  std::unique_lock lk(m_);
  std::vector<Json> out;
  cv_.wait_for(lk, limit, [&] {
    out.clear();
    for (auto& e : events_)
      if (e.value("event", "") == name) out.push_back(e);
    return out.size() >= n;
  });
  return out;
}

std::vector<RelayDouble::Json> RelayDouble::events(const std::string& name) {
  std::lock_guard lk(m_);
  std::vector<Json> out;
  for (auto& e : events_)
    if (e.value("event", "") == name) out.push_back(e);
  return out;
}

std::size_t RelayDouble::event_count() {
  std::lock_guard lk(m_);
  return events_.size();
}

int free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}
