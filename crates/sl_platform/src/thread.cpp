/*
 * Starts named threads, reporting a failed start as an error code, and runs indexed jobs on a pool
 * of them. Pool workers share one state object and claim indices from its counter until the
 * indices run out or stop is called.
 */
#include "sl_platform/thread.hpp"

#include <algorithm>

#include <pthread.h>

namespace sl_platform::thread {

void set_current_name(const std::string& name) noexcept {
  // Linux limits a thread name to 15 bytes plus the terminator and refuses longer ones, so the
  // name is cut; the zeroed array supplies the terminator.
  char short_name[16] = {};
  name.copy(short_name, 15);
  (void)pthread_setname_np(pthread_self(), short_name);
}

namespace {

std::expected<std::thread, std::error_code> start(const std::string& name, std::function<void()> body) {
  try {
    // The name is copied into the closure because the new thread may outlive the caller's string.
    return std::thread([name, body = std::move(body)]() mutable {
      set_current_name(name);
      body();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
}

}  // namespace

std::expected<void, std::error_code> spawn_detached(const std::string& name, std::function<void()> body) {
  auto t = start(name, std::move(body));
  if (!t) return std::unexpected(t.error());
  t->detach();
  return {};
}

std::expected<NamedThread, std::error_code> NamedThread::spawn(const std::string& name, std::function<void()> body) {
  auto t = start(name, std::move(body));
  if (!t) return std::unexpected(t.error());
  return NamedThread(std::move(*t), name);
}

std::size_t default_workers(std::size_t cap) noexcept {
  const std::size_t cores = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown; the result is still at least 1,
  // even for a cap of 0.
  return std::clamp<std::size_t>(cores, 1, std::max<std::size_t>(cap, 1));
}

WorkerPool::WorkerPool(const std::string& name, std::size_t workers, std::size_t count,
                       std::function<void(std::size_t)> body)
    : shared_(std::make_shared<Shared>()) {
  shared_->count = count;
  shared_->body = std::move(body);
  // More workers than indices would find nothing to do.
  workers = std::min(workers, count);
  threads_.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    auto t = NamedThread::spawn(name, [shared = shared_] {
      while (!shared->stopped.load(std::memory_order_acquire)) {
        // Atomicity alone gives each index to one worker, so relaxed order is enough.
        const std::size_t i = shared->next.fetch_add(1, std::memory_order_relaxed);
        if (i >= shared->count) break;
        shared->body(i);
      }
    });
    // A failed start leaves a smaller pool, whose workers share all the indices.
    if (!t) break;
    threads_.push_back(std::move(*t));
  }
}

WorkerPool::~WorkerPool() {
  stop();
  join();
}

// Calls of body already running finish; workers check the flag only before claiming another index.
void WorkerPool::stop() noexcept { shared_->stopped.store(true, std::memory_order_release); }

void WorkerPool::join() {
  for (NamedThread& t : threads_) t.join();
}

}  // namespace sl_platform::thread
