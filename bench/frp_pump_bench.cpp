// The bridge wrapper's own cost: one relayed stream pumped each way over a scripted bridge
// that answers at once (reads fill the whole 64 KiB buffer, writes take everything), so the
// figures are the pump's hops through the blocking pool, its copies and the in-memory
// duplex, not the network's. Prints MB/s and CPU milliseconds per MB for each direction.
#include <pthread.h>
#include <sys/resource.h>

#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "../tests/frp_client/fake_bridge.hpp"
#include "frp-client/src/frp_embedded.hpp"
#include "frp-embedded/include/quorvel_frp.h"

namespace asio = kit::asio;
using Clock = std::chrono::steady_clock;

namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

kit::awaitable<void> read_bytes(lk::MemoryStream& s, std::size_t total) {
  std::vector<char> buf(frp_client::kPumpBlock);
  for (std::size_t got = 0; got < total;) got += co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
}

kit::awaitable<void> write_bytes(lk::MemoryStream& s, std::size_t total) {
  std::vector<char> buf(frp_client::kPumpBlock, 'u');
  for (std::size_t put = 0; put < total; put += buf.size())
    co_await asio::async_write(s, asio::buffer(buf), asio::use_awaitable);
}

void report(const char* what, std::size_t bytes, Clock::duration wall, double cpu) {
  const double mb = static_cast<double>(bytes) / 1e6;
  const double secs = std::chrono::duration<double>(wall).count();
  std::printf("%-16s %8.0f MB/s   %6.2f ms CPU per MB\n", what, mb / secs, cpu * 1000 / mb);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t total = (argc > 1 ? std::stoul(argv[1]) : 512) << 20;  // MiB each way
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  auto pool = std::make_shared<kit::BlockingPool>("frp-block");

  {
    auto& s = fakebridge::state();
    std::lock_guard lk(s.m);
    s.accepts = {1};
    s.endless.insert(1);
    s.record_writes = false;
    s.release_otherwise = 0;
  }
  auto frp = frp_client::EmbeddedFrp::start("{}");
  if (!frp) return 1;
  auto streams = frp->into_streams({io.get_executor(), pool});
  auto far = asio::co_spawn(io, streams->async_pop(), asio::use_future).get();
  if (!far) return 1;

  std::printf("one stream, %zu MiB each way, 64 KiB pieces, 2 run-time threads\n", total >> 20);
  auto t0 = Clock::now();
  double c0 = cpu_seconds();
  asio::co_spawn(io, read_bytes(*far, total), asio::use_future).get();
  report("bridge to local", total, Clock::now() - t0, cpu_seconds() - c0);

  {
    auto& s = fakebridge::state();
    std::lock_guard lk(s.m);
    s.endless.clear();  // the bridge goes quiet: reads wait, as an idle relay's do
    s.written_bytes = 0;
  }
  t0 = Clock::now();
  c0 = cpu_seconds();
  asio::co_spawn(io, write_bytes(*far, total), asio::use_future).get();
  fakebridge::wait_until([&](fakebridge::State& s) { return s.written_bytes >= total; }, std::chrono::seconds(600));
  report("local to bridge", total, Clock::now() - t0, cpu_seconds() - c0);

  quorvel_frp_stop(0);  // every call returns at once: the tasks end
  far.reset();
  streams.reset();
  frp = kit::fail("done");
  guard.reset();
  for (auto& t : threads) t.join();
  return 0;
}
