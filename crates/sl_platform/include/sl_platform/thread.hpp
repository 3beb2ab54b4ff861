#pragma once
// sl_platform/thread: named threads and bounded channels.
//
//   auto [tx, rx] = bounded_channel<int>(1);
//   spawn_detached("worker", [tx = std::move(tx)]() mutable { (void)tx.try_send(42); });
//   rx.receive_for(std::chrono::seconds(3));       // 42, or Timeout / Disconnected
//
// A thread's full name is kept by the caller; the operating system's name is cut to 15 bytes.
// Failures are values: starting a thread returns the system's error instead of throwing.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace sl_platform::thread {

// spawn_detached
// Starts a thread named `name` that runs `body`, and lets it go: nobody joins it. Errors: the
// system's error when the thread cannot be started.
std::expected<void, std::error_code> spawn_detached(const std::string& name, std::function<void()> body);

// NamedThread
// A thread named `name` that its owner joins (the destructor joins a thread still running).
class NamedThread {
 public:
  static std::expected<NamedThread, std::error_code> spawn(const std::string& name, std::function<void()> body);
  NamedThread(NamedThread&&) noexcept = default;
  NamedThread& operator=(NamedThread&& other) noexcept {
    if (this != &other) {
      join();
      thread_ = std::move(other.thread_);
      name_ = std::move(other.name_);
    }
    return *this;
  }
  ~NamedThread() { join(); }
  const std::string& name() const noexcept { return name_; }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  NamedThread(std::thread t, std::string name) : thread_(std::move(t)), name_(std::move(name)) {}
  std::thread thread_;
  std::string name_;
};

// Gives the calling thread the operating system's name `name`, cut to 15 bytes.
void set_current_name(const std::string& name) noexcept;

// The number of workers a pool of parallel work should use on this machine: the processor
// count, at least 1 and at most `cap`.
std::size_t default_workers(std::size_t cap) noexcept;

// WorkerPool
// Runs `body(i)` for i = 0 .. count-1 on up to `workers` threads named `name`, each index once,
// indices started in increasing order. stop() lets no further index start; the destructor stops
// and joins. A worker that cannot be started leaves its share to the others; with no worker at
// all, started() is false and the caller does the work itself. `body` must not throw.
class WorkerPool {
 public:
  WorkerPool(const std::string& name, std::size_t workers, std::size_t count,
             std::function<void(std::size_t)> body);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  bool started() const noexcept { return !threads_.empty(); }
  void stop() noexcept;
  // Waits until every worker has finished.
  void join();

 private:
  struct Shared {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopped{false};
    std::size_t count = 0;
    std::function<void(std::size_t)> body;
  };
  std::shared_ptr<Shared> shared_;
  std::vector<NamedThread> threads_;
};

enum class SendError : std::uint8_t { Full, Disconnected };
enum class ReceiveError : std::uint8_t { Empty, Timeout, Disconnected };

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<T> queue;
  std::size_t capacity;
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace detail

// Sender<T>: the sending side of a bounded channel. Movable; dropping it disconnects.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      disconnect();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { disconnect(); }

  // Never waits: Full when the channel holds `capacity` values, Disconnected when the
  // receiver is gone (the value is dropped either way).
  std::expected<void, SendError> try_send(T value) {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return std::unexpected(SendError::Disconnected);
      if (state_->queue.size() >= state_->capacity) return std::unexpected(SendError::Full);
      state_->queue.push_back(std::move(value));
    }
    state_->readable.notify_one();
    return {};
  }

  // As try_send, but a refused value comes back with the reason instead of being dropped.
  std::expected<void, std::pair<SendError, T>> try_send_or_keep(T value) {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive)
        return std::unexpected(std::pair<SendError, T>(SendError::Disconnected, std::move(value)));
      if (state_->queue.size() >= state_->capacity)
        return std::unexpected(std::pair<SendError, T>(SendError::Full, std::move(value)));
      state_->queue.push_back(std::move(value));
    }
    state_->readable.notify_one();
    return {};
  }

  // Waits for room; Disconnected when the receiver is gone.
  std::expected<void, SendError> send(T value) {
    {
      std::unique_lock lock(state_->mutex);
      state_->writable.wait(lock, [&] { return !state_->receiver_alive || state_->queue.size() < state_->capacity; });
      if (!state_->receiver_alive) return std::unexpected(SendError::Disconnected);
      state_->queue.push_back(std::move(value));
    }
    state_->readable.notify_one();
    return {};
  }

 private:
  void disconnect() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
    }
    state_->readable.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Receiver<T>: the receiving side. Movable; dropping it disconnects.
template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      disconnect();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { disconnect(); }

  // Never waits: Empty, or Disconnected when nothing is queued and the sender is gone.
  std::expected<T, ReceiveError> try_receive() {
    std::unique_lock lock(state_->mutex);
    return take(lock, ReceiveError::Empty);
  }

  // Waits at most `timeout`: Timeout, or Disconnected when the sender is gone first.
  std::expected<T, ReceiveError> receive_for(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(state_->mutex);
    state_->readable.wait_for(lock, timeout, [&] { return !state_->queue.empty() || !state_->sender_alive; });
    return take(lock, ReceiveError::Timeout);
  }

 private:
  std::expected<T, ReceiveError> take(std::unique_lock<std::mutex>& lock, ReceiveError none) {
    if (state_->queue.empty())
      return std::unexpected(state_->sender_alive ? none : ReceiveError::Disconnected);
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    lock.unlock();
    state_->writable.notify_one();
    return value;
  }
  void disconnect() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
    }
    state_->writable.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// bounded_channel
// A channel that holds at most `capacity` (at least 1) values in flight.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace sl_platform::thread
