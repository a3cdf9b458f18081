// Helpers for the kit's tests: run a coroutine to completion on an io_context.
#pragma once

#include <chrono>
#include <exception>
#include <thread>

#include "kit/asio.hpp"

namespace kit::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs `aw` on `io` (one thread: the caller's) and returns its result; rethrows.
template <class T>
T run(asio::io_context& io, awaitable<T> aw) {
  std::exception_ptr err;
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> out;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, auto... v) {
    err = e;
    if constexpr (sizeof...(v) > 0) out.emplace(std::move(v)...);
    else out.emplace(0);
  });
  io.restart();
  io.run();
  if (err) std::rethrow_exception(err);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

inline awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace kit::test
