// Two io_contexts, each run by a thread of its own, for the two ends of a pipe.
#pragma once

#include <array>
#include <future>
#include <thread>

#include <boost/asio/use_future.hpp>

#include "kit/asio.hpp"

namespace lk::test {

namespace asio = boost::asio;

class TwoLoops {
 public:
  TwoLoops() {
    for (int i = 0; i < 2; ++i) threads_[i] = std::thread([this, i] { io[i].run(); });
  }
  ~TwoLoops() {
    for (auto& g : guards_) g.reset();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor ex(int i) { return io[i].get_executor(); }
  bool on_loop(int i) { return io[i].get_executor().running_in_this_thread(); }

  // Runs the coroutine `make()` on loop `i`; the future rethrows what it threw. Takes the
  // callable rather than its awaitable so that a lambda's captures live as long as its
  // coroutine (co_spawn keeps the callable alive).
  template <class Make>
  auto spawn(int i, Make make) {
    return asio::co_spawn(io[i], std::move(make), asio::use_future);
  }

  std::array<asio::io_context, 2> io;

 private:
  std::array<asio::executor_work_guard<asio::io_context::executor_type>, 2> guards_{
      asio::make_work_guard(io[0]), asio::make_work_guard(io[1])};
  std::array<std::thread, 2> threads_;
};

}  // namespace lk::test
