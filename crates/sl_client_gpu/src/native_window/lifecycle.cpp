/*
 * Publishes at most one lifecycle request as a file under a checked root, then waits for a
 * matching close line on an input descriptor. prepare checks its arguments and starts a detached
 * reader, request starts a writer thread, and repeated calls to poll collect what both leave
 * behind. poll gives true only once the request is published and the close line has matched. The
 * threads work on copies and shared state, never on the object itself, so it can be moved while
 * they run.
 */
#include "sl_client_gpu/native_window/lifecycle.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "native_window/path_nesting.hpp"
#include "sl_platform/fs.hpp"
#include "sl_platform/json.hpp"

namespace sl_client_gpu::native_window::lifecycle {
namespace {

namespace fs = sl_platform::fs;
namespace thread = sl_platform::thread;

std::unexpected<Error> refuse() { return std::unexpected(lifecycle_refused()); }

using paths::nested;
using paths::parent_of;

}  // namespace

// The writer thread and what it leaves for poll.
struct LocalLifecycle::Writer {
  // result is a plain field: the writer fills it before setting done with release order, and poll
  // reads it only after seeing done with acquire order. Reading it earlier would be a data race.
  struct State {
    std::atomic<bool> done{false};
    std::optional<Result<void>> result;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  std::optional<thread::NamedThread> thread;
};

std::string_view action_name(Action action) noexcept {
  switch (action) {
    case Action::Reattach: return "reattach";
    case Action::Resume: return "resume";
    case Action::Finish: return "finish";
  }
  return "finish";
}

// Generation 0 may reattach or finish, generation 1 may resume or finish, and generation 2 may
// only finish.
bool action_allowed(Action action, std::uint8_t generation) noexcept {
  switch (action) {
    case Action::Finish: return true;
    case Action::Reattach: return generation == 0;
    case Action::Resume: return generation == 1;
  }
  return false;
}

std::string_view generation_hint(std::uint8_t generation) noexcept {
  switch (generation) {
    case 0: return " | F6 clean reconnect; Escape clean stop";
    case 1: return " | F7 strict restart and return; Escape clean stop; release held keys";
    default: return " | Escape clean stop; release held keys";
  }
}

Error lifecycle_refused() { return Error(ErrorCode::Admission, LIFECYCLE_REFUSED); }

std::string request_document(Action action, std::uint8_t generation) {
  sl_platform::json::Writer w;
  w.begin_object()
      .member("action", action_name(action))
      .member("generation", static_cast<unsigned>(generation))
      .member("schema", REQUEST_SCHEMA)
      .end_object();
  return w.take();
}

// Each generation has its own file name, so generation 1 writes request-1.json and does not
// collide with the request of generation 0.
std::string request_file_name(std::uint8_t generation) {
  return "request-" + std::to_string(static_cast<unsigned>(generation)) + ".json";
}

std::string close_text(std::uint8_t generation) {
  return std::string(CLOSE_SCHEMA) + " " + std::to_string(static_cast<unsigned>(generation)) + "\n";
}

// The bytes are compared whole, so a missing newline, another generation's number or trailing text
// gives false. Unless the cap is reached first, the answer comes only when the other side closes
// the stream.
bool read_close_line(int fd, std::uint8_t generation) {
  const std::string expected = close_text(generation);
  std::string bytes;
  bytes.reserve(MAX_CLOSE_BYTES);
  char buffer[MAX_CLOSE_BYTES];
  bool ok = true;
  while (bytes.size() < MAX_CLOSE_BYTES) {
    const ssize_t n = ::read(fd, buffer, MAX_CLOSE_BYTES - bytes.size());
    if (n < 0) {
      // A signal that interrupts the read is no failure; the read is tried again with the bytes so
      // far kept.
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return ok && bytes == expected;
}

Result<void> write_lifecycle_request(const std::string& root, std::uint8_t generation, Action action) {
  const std::string text = request_document(action, generation);
  if (text.size() > MAX_REQUEST_BYTES) return refuse();
  // The pending file and the final name are both made through this one directory handle, instead
  // of resolving the path anew for each.
  auto dir = fs::Dir::open_no_follow(root);
  if (!dir) return refuse();
  const std::string name = request_file_name(generation);
  const std::string pending = name + ".pending";
  // The content first goes to a ".pending" name readable by its owner alone, so a reader waiting
  // for the final name cannot see a half-written request.
  auto file = dir->create_new(pending, 0600);
  if (!file) return refuse();
  if (!file->write_all(std::string_view(text)) || !file->sync()) return refuse();
  // Published complete: the final name appears only after the content is on storage.
  if (!dir->link(pending, name)) return refuse();
  return {};
}

LocalLifecycle::LocalLifecycle(thread::Receiver<bool> close_signal, std::string root, Instant finish,
                               std::uint8_t generation)
    : close_signal_(std::move(close_signal)), root_(std::move(root)), finish_(finish), generation_(generation) {}

// The moves and the destructor are defaulted here because writer_ owns a Writer, whose definition
// is complete only in this file.
LocalLifecycle::LocalLifecycle(LocalLifecycle&&) noexcept = default;
LocalLifecycle& LocalLifecycle::operator=(LocalLifecycle&&) noexcept = default;
LocalLifecycle::~LocalLifecycle() = default;

Result<LocalLifecycle> LocalLifecycle::prepare(std::string root, std::uint8_t generation, std::uint64_t deadline_ticks,
                                               std::span<const std::string> guarded_roots,
                                               const LifecycleSources& sources) {
  // 1-2.
  if (generation > 2) return refuse();
  // An embedded zero byte would cut the path short in system calls, so the path checked and the
  // path used could differ.
  if (root.empty() || root.front() != '/' || root.find('\0') != std::string::npos) return refuse();
  // 3. The root and every ancestor: a directory, not a link.
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // For "/run/a/b" this checks "/run/a/b", "/run/a", "/run" and "/", in that order.
  for (std::string at = root;; at = parent_of(at)) {
    auto info = fs::entry_info(at);
    if (!info || info->kind != fs::EntryKind::Directory) return refuse();
    if (at == "/") break;
  }
  // 4-6. Canonical, and nested with neither the current directory nor a guarded root.
  auto canonical = fs::canonicalize(root);
  if (!canonical) return refuse();
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return refuse();
  auto current = fs::canonicalize(cwd);
  if (!current || nested(*canonical, *current)) return refuse();
  for (const std::string& guarded : guarded_roots) {
    auto g = fs::canonicalize(guarded);
    // A guarded root that cannot be resolved refuses the whole setup instead of being skipped.
    if (!g || nested(*canonical, *g)) return refuse();
  }
  // 7.
  auto finish = finish_instant(deadline_ticks, sources.counter);
  if (!finish) return refuse();
  // 8. The reader, never joined.
  auto [signal_tx, signal_rx] = thread::bounded_channel<bool>(1);
  auto sender = std::make_shared<thread::Sender<bool>>(std::move(signal_tx));
  // The reader owns a duplicate taken here, so the stream it reads is the one given now, whatever
  // happens to the caller's descriptor number later.
  const int fd = ::fcntl(sources.input_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return refuse();
  auto started = thread::spawn_detached(std::string(STDIN_THREAD_NAME), [sender, fd, generation]() mutable {
    const bool matched = read_close_line(fd, generation);
    ::close(fd);
    (void)sender->try_send(matched);
    // prepare's own copy is gone after it returns, so this drops the last sender and the channel
    // disconnects.
    sender.reset();
  });
  // Without a reader thread nothing else would close the duplicate.
  if (!started) {
    ::close(fd);
    return refuse();
  }
  return LocalLifecycle(std::move(signal_rx), std::move(*canonical), *finish, generation);
}

Result<void> LocalLifecycle::request(Action action) {
  // The first request wins: a later one succeeds without effect, even for another action. With
  // Reattach pending, asking for Finish leaves the reattach document as it is.
  if (pending_) return {};
  if (!action_allowed(action, generation_)) return refuse();
  pending_ = action;
  auto writer = std::make_unique<Writer>();
  auto state = writer->state;
  auto spawned = thread::NamedThread::spawn(std::string(REQUEST_THREAD_NAME),
                                            [state, root = root_, generation = generation_, action] {
                                              state->result = write_lifecycle_request(root, generation, action);
                                              state->done.store(true, std::memory_order_release);
                                            });
  if (!spawned) return refuse();
  writer->thread.emplace(std::move(*spawned));
  writer_ = std::move(writer);
  return {};
}

// Meant to be called again and again. The deadline is tested first, so a handshake completed at or
// after finish_ is still refused.
Result<bool> LocalLifecycle::poll(Instant now) {
  // 1.
  if (now >= finish_) return refuse();
  // 2. The automatic drain before the deadline.
  if (!pending_ && finish_ - now <= AUTOMATIC_FINISH) {
    // Finish is allowed in each generation, so this fails only if the writer thread cannot start.
    if (auto st = request(Action::Finish); !st) return std::unexpected(std::move(st.error()));
  }
  // 3. Collect a finished writer.
  if (writer_ && writer_->state->done.load(std::memory_order_acquire)) {
    // done is the thread's last step, so the join is brief.
    writer_->thread->join();
    auto result = std::move(writer_->state->result);
    writer_.reset();
    if (!result || !*result) return refuse();
    published_ = true;
  }
  // 4. The reader's answer.
  if (!closed_) {
    auto answer = close_signal_.try_receive();
    if (answer) {
      // A wrong close line refuses, and so does a right one that arrives before any request was
      // made.
      if (!*answer || !pending_) return refuse();
      // This may happen before the writer is collected; poll then keeps giving false until
      // published_ is set too.
      closed_ = true;
    } else if (answer.error() == thread::ReceiveError::Disconnected) {
      // An empty channel only means the reader is still waiting, but a disconnected one means it
      // ended without leaving an answer.
      return refuse();
    }
  }
  // 5.
  return closed_ && published_;
}

}  // namespace sl_client_gpu::native_window::lifecycle
