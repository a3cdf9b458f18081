// The host web server's side of internet mode: the factory through which the relay
// runtime starts an in-memory web server for each lease, and that server as the runtime
// drives it.
#pragma once

#include <cstdint>
#include <memory>

#include "bridge.hpp"
#include "frp_runtime.hpp"
#include "kit/secret.hpp"
#include "server.hpp"

namespace lk::frp_adapter {

// One in-memory web server; releasing it stops it.
class Server : public DeskServer {
 public:
  explicit Server(std::unique_ptr<ServerHandle> handle) : handle_(std::move(handle)) {}
  StopSignal stop_signal() override { return handle_->stop_trigger(); }
  bool running() const override { return handle_->state()->running.load(); }
  bool connected() const override { return handle_->state()->connected.load(); }
  void stop() override { handle_->stop(); }
  const ServerHandle& handle() const { return *handle_; }

 private:
  std::unique_ptr<ServerHandle> handle_;
};

// Starts the in-memory server on port 8787 (as the admission rules see it), with the
// password, the desktop and the frame rate that sharing started with.
class Factory : public DeskFactory {
 public:
  Factory(kit::SecretString password, std::shared_ptr<Desktop> desktop, std::uint8_t fps)
      : password_(std::move(password)), desktop_(std::move(desktop)), fps_(fps) {}
  kit::Result<std::unique_ptr<DeskServer>> start(MemoryStreamReceiver streams, const kit::SecretString& challenge,
                                                 const kit::SecretString& proof) override;

 private:
  kit::SecretString password_;
  std::shared_ptr<Desktop> desktop_;
  std::uint8_t fps_;
};

}  // namespace lk::frp_adapter
