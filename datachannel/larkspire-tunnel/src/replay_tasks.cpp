#include "replay_tasks.hpp"

#include "allocator_policy.hpp"

namespace larkspire_tunnel {

namespace {

// The channel's buffered amount under which a burst counts as drained.
constexpr std::size_t kIdleBuffered = 1u << 20;

kit::awaitable<void> replay_in_turn(std::shared_ptr<kit::AsyncSemaphore> turns, HttpRequest request,
                                    std::uint16_t port, BpSender sender) {
  auto turn = co_await turns->acquire();
  if (!turn) co_return;  // never closed
  co_await replay_http_request(std::move(request), port, std::move(sender));
}

}  // namespace

ReplayTasks::ReplayTasks() : turns_(std::make_shared<kit::AsyncSemaphore>(kReplaysAtOnce)) {}

void ReplayTasks::start(kit::asio::any_io_executor ex, HttpRequest request, std::uint16_t port, BpSender sender) {
  counts_->alive.fetch_add(1);
  kit::asio::co_spawn(ex, replay_in_turn(turns_, std::move(request), port, std::move(sender)),
                      [counts = counts_](std::exception_ptr) {
                        counts->ended.fetch_add(1);
                        counts->alive.fetch_sub(1);
                      });
}

void ReplayTasks::new_visitor() { turns_ = std::make_shared<kit::AsyncSemaphore>(kReplaysAtOnce); }

void ReplayTasks::release_memory_when_idle(kit::BlockingPool& pool, std::size_t buffered) {
  std::uint64_t ended = counts_->ended.load();
  if (ended == ended_at_release_ || counts_->alive.load() != 0 || buffered >= kIdleBuffered) return;
  ended_at_release_ = ended;
  (void)pool.submit(release_free_memory);
}

}  // namespace larkspire_tunnel
