#include "kit/blocking_pool.hpp"

#include <pthread.h>

#include <thread>

namespace kit {

struct BlockingPool::State {
  std::string name;
  std::size_t max_threads;
  std::chrono::milliseconds idle_exit;
  std::mutex mutex;
  std::condition_variable work_cv;   // jobs or shutdown
  std::condition_variable exit_cv;   // a thread left
  std::deque<std::function<void()>> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
};

BlockingPool::BlockingPool(std::string thread_name, std::size_t max_threads, std::chrono::milliseconds idle_exit)
    : state_(std::make_shared<State>()) {
  state_->name = std::move(thread_name);
  state_->max_threads = max_threads ? max_threads : 1;
  state_->idle_exit = idle_exit;
}

BlockingPool::~BlockingPool() { shutdown(std::chrono::milliseconds(0)); }

std::size_t BlockingPool::threads() const {
  std::lock_guard lk(state_->mutex);
  return state_->threads;
}

bool BlockingPool::submit(std::function<void()> job) {
  std::unique_lock lk(state_->mutex);
  if (state_->stopping) return false;
  state_->jobs.push_back(std::move(job));
  if (state_->idle >= state_->jobs.size() || state_->threads >= state_->max_threads) {
    state_->work_cv.notify_one();
    return true;
  }
  ++state_->threads;
  lk.unlock();
  try {
    std::thread(worker, state_).detach();
  } catch (...) {
    lk.lock();
    --state_->threads;
    if (state_->threads == 0) {
      // No thread can run the job: take it back out.
      state_->jobs.pop_back();
      return false;
    }
  }
  return true;
}

void BlockingPool::worker(std::shared_ptr<State> s) {
  pthread_setname_np(pthread_self(), s->name.substr(0, 15).c_str());
  std::unique_lock lk(s->mutex);
  for (;;) {
    if (!s->jobs.empty()) {
      auto job = std::move(s->jobs.front());
      s->jobs.pop_front();
      lk.unlock();
      job();
      job = nullptr;  // whatever it captured is released outside the lock
      lk.lock();
      continue;
    }
    if (s->stopping) break;
    ++s->idle;
    bool woke = s->work_cv.wait_for(lk, s->idle_exit, [&] { return !s->jobs.empty() || s->stopping; });
    --s->idle;
    if (!woke) break;  // idle for too long
  }
  --s->threads;
  s->exit_cv.notify_all();
}

bool BlockingPool::shutdown(std::chrono::milliseconds budget) {
  std::unique_lock lk(state_->mutex);
  state_->stopping = true;
  state_->work_cv.notify_all();
  return state_->exit_cv.wait_for(lk, budget, [&] { return state_->threads == 0; });
}

}  // namespace kit
