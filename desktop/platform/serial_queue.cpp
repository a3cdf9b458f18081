#include "desktop/platform/serial_queue.hpp"

#include <pthread.h>

#include <exception>
#include <future>

#include "desktop/platform/log.hpp"

namespace larkspire::desktop {

using SteadyClock = std::chrono::steady_clock;

SerialQueue::SerialQueue(std::string name) : state_(std::make_shared<State>()) {
  // The thread holds the state, not the queue: a queue shut down from its own thread
  // (its owner released by the last task) detaches it, and the loop ends on its own.
  std::lock_guard lk(state_->m);
  thread_ = std::thread([s = state_] { run(s); });
  state_->worker = thread_.get_id();
  if (name.size() > 15) name.resize(15);
  pthread_setname_np(thread_.native_handle(), name.c_str());
}

SerialQueue::~SerialQueue() { shutdown(); }

void SerialQueue::shutdown() {
  {
    std::lock_guard lk(state_->m);
    state_->stopping = true;
    state_->tasks.clear();
    state_->timers.clear();
  }
  state_->cv.notify_all();
  std::lock_guard jl(joinLock_);
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
  else thread_.join();
}

void SerialQueue::async(std::function<void()> task) {
  {
    std::lock_guard lk(state_->m);
    if (state_->stopping) return;
    state_->tasks.push_back(std::move(task));
  }
  state_->cv.notify_one();
}

void SerialQueue::sync(const std::function<void()>& task) {
  if (isCurrent()) {
    task();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  async([&task, done] {
    try {
      task();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  try {
    finished.get();
  } catch (const std::future_error&) {
    // Dropped by a shutdown: the task never ran.
  }
}

bool SerialQueue::isCurrent() const {
  std::lock_guard lk(state_->m);
  return state_->worker == std::this_thread::get_id();
}

SerialQueue::TimerId SerialQueue::startTimer(double firstDelay, double interval, std::function<void()> tick) {
  TimerId id;
  {
    std::lock_guard lk(state_->m);
    if (state_->stopping) return 0;
    id = state_->nextTimer++;
    auto step = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(interval));
    auto first = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(firstDelay));
    state_->timers[id] = Timer{SteadyClock::now() + first, step,
                               std::make_shared<std::function<void()>>(std::move(tick))};
  }
  state_->cv.notify_one();
  return id;
}

void SerialQueue::cancelTimer(TimerId id) {
  std::lock_guard lk(state_->m);
  state_->timers.erase(id);
}

void SerialQueue::run(const std::shared_ptr<State>& s) {
  std::unique_lock lk(s->m);
  while (!s->stopping) {
    if (!s->tasks.empty()) {
      std::function<void()> task = std::move(s->tasks.front());
      s->tasks.pop_front();
      lk.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        lkLog(std::string("[LK] capture queue task failed: ") + e.what());
      }
      task = nullptr;  // whatever it captured goes before the lock is taken again
      lk.lock();
      continue;
    }
    auto next = s->timers.end();
    for (auto it = s->timers.begin(); it != s->timers.end(); ++it)
      if (next == s->timers.end() || it->second.due < next->second.due) next = it;
    if (next == s->timers.end()) {
      s->cv.wait(lk);
      continue;
    }
    const auto now = SteadyClock::now();
    if (next->second.due > now) {
      s->cv.wait_until(lk, next->second.due);
      continue;
    }
    std::shared_ptr<std::function<void()>> tick = next->second.tick;
    next->second.due += next->second.interval;
    if (next->second.due < now) next->second.due = now;
    lk.unlock();
    try {
      (*tick)();
    } catch (const std::exception& e) {
      lkLog(std::string("[LK] capture queue timer failed: ") + e.what());
    }
    tick.reset();
    lk.lock();
  }
}

}  // namespace larkspire::desktop
