/*
 * Keeps report storage on one background thread and gives its owner a front end that does not wait
 * for the disk. A command gets a ticket in try_submit, crosses a bounded channel, is executed by
 * the worker, and its reply returns through a second channel under the same ticket for poll to
 * pick up. Ticket 0 marks the worker's startup reply. Closing the channels is the stop signal:
 * shutdown then waits for the thread, the destructor does not.
 */
#include "sl_client_gpu/reporting.hpp"

#include <atomic>
#include <chrono>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "sl_client_gpu/reporting/storage.hpp"
#include "sl_platform/crypto.hpp"
#include "sl_platform/thread.hpp"

namespace sl_client_gpu::reporting {

namespace th = sl_platform::thread;

// Only Invalid and Io carry a detail. The switch has no default, so a compiler can warn about a
// new kind; the final return covers values outside the enumeration.
std::string Failure::display() const {
  switch (kind) {
    case FailureKind::Invalid: return "Invalid(" + std::string(br::to_string(invalid)) + ")";
    case FailureKind::Io: return "Io(" + std::string(sl_platform::fs::io_kind_name(io)) + ")";
    case FailureKind::Capacity: return "Capacity";
    case FailureKind::Busy: return "Busy";
    case FailureKind::Disconnected: return "Disconnected";
    case FailureKind::NotFound: return "NotFound";
    case FailureKind::Corrupt: return "Corrupt";
    case FailureKind::UnsafePath: return "UnsafePath";
    case FailureKind::StoreInUse: return "StoreInUse";
    case FailureKind::UnsupportedEvidence: return "UnsupportedEvidence";
  }
  return "Corrupt";
}

// The pointer leads into the command itself, so it is good only while that command lives and has
// not been moved. A list has no id and gives null. A new command type must have an id member or
// get its own branch, or this will not compile.
const std::string* command_id(const Command& command) noexcept {
  return std::visit(
      [](const auto& c) -> const std::string* {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Save>) return &c.draft.id;
        else if constexpr (std::is_same_v<T, List>) return nullptr;
        else return &c.id;
      },
      command);
}

// Sixteen random bytes become 32 lowercase hex digits, high half first: the byte 0x3f gives "3f".
// A failing random source is returned as an error, never replaced by a weaker id.
StoreResult<std::string> new_id() {
  std::uint8_t raw[16];
  if (!sl_platform::crypto::try_random_bytes(raw)) return std::unexpected(Failure::from(sl_platform::fs::IoKind::Other));
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (std::uint8_t b : raw) {
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 15]);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The worker and the front end

using Ticketed = std::pair<std::uint64_t, Command>;

// The channel ends are optional so that each can be closed while the rest stays in place. The flag
// has its own shared ownership because a detached worker may outlive this object.
struct DraftStore::Shared {
  std::optional<th::Sender<Ticketed>> commands;
  std::optional<th::Receiver<Reply>> replies;
  std::thread worker;
  std::shared_ptr<std::atomic<bool>> abnormal;
};

namespace {

// Waits for the next command; none when the channel is closed and empty.
std::optional<Ticketed> next_command(th::Receiver<Ticketed>& rx) {
  // The hour is no deadline: a timeout just starts the next wait.
  for (;;) {
    auto got = rx.receive_for(std::chrono::hours(1));
    if (got) return std::move(*got);
    if (got.error() == th::ReceiveError::Disconnected) return std::nullopt;
  }
}

// Owns both of its channel ends by value, so leaving by any path closes them and the front end
// sees Disconnected. The storage is opened here and not in start, which keeps that disk work off
// the caller's thread.
void worker_body(std::string root, StoreLimits limits, th::Receiver<Ticketed> rx, th::Sender<Reply> tx) {
  auto storage = Storage::open(root, limits);
  if (!storage) {
    (void)tx.send(Reply{0, std::unexpected(storage.error())});
    return;
  }
  // A failed send means the front end has gone, so there is nobody left to work for.
  if (!tx.send(Reply{0, Outcome{Ready{}}})) return;
  while (auto item = next_command(rx)) {
    auto result = storage->execute(std::move(item->second));
    // By the time this send fails the command has already run; only its reply is lost.
    if (!tx.send(Reply{item->first, std::move(result)})) break;
  }
  // Leaving the scope closes the storage, which deletes the lock file.
}

}  // namespace

DraftStore::DraftStore(std::unique_ptr<Shared> shared) noexcept : shared_(std::move(shared)) {}
DraftStore::DraftStore(DraftStore&&) noexcept = default;
// Destroys and rebuilds in place, so the old worker is let go by the destructor's rule, without a
// wait. The self-assignment test is essential: the object would otherwise be destroyed before
// being moved from.
DraftStore& DraftStore::operator=(DraftStore&& other) noexcept {
  if (this != &other) {
    this->~DraftStore();
    new (this) DraftStore(std::move(other));
  }
  return *this;
}

// Does not block. A std::thread destroyed while joinable ends the program, hence the detach; the
// closed channels make the worker stop by itself. A moved-from store has no state and returns at
// once.
DraftStore::~DraftStore() {
  if (!shared_) return;
  shared_->commands.reset();
  shared_->replies.reset();
  if (shared_->worker.joinable()) shared_->worker.detach();
}

// Success means the thread is running, not that the storage opened; that answer comes through poll
// as ticket 0.
StoreResult<DraftStore> DraftStore::start(std::string root, StoreLimits limits) {
  if (!limits.valid()) return std::unexpected(Failure::of(FailureKind::Capacity));
  if (path_bytes(root) > MAX_PATH_BYTES) return std::unexpected(Failure::of(FailureKind::UnsafePath));
  auto [command_tx, command_rx] = th::bounded_channel<Ticketed>(QUEUE_CAPACITY);
  auto [reply_tx, reply_rx] = th::bounded_channel<Reply>(QUEUE_CAPACITY);
  auto shared = std::make_unique<Shared>();
  shared->abnormal = std::make_shared<std::atomic<bool>>(false);
  auto abnormal = shared->abnormal;
  try {
    shared->worker = std::thread([root = std::move(root), limits, rx = std::move(command_rx),
                                  tx = std::move(reply_tx), abnormal]() mutable {
      th::set_current_name("tessary-report-drafts");
      // An exception leaving a thread function would end the program. It is turned into a flag,
      // which shutdown reads.
      try {
        worker_body(std::move(root), limits, std::move(rx), std::move(tx));
      } catch (...) {
        abnormal->store(true);
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(Failure::from(sl_platform::fs::io_kind_from_errno(e.code().value())));
  }
  shared->commands.emplace(std::move(command_tx));
  shared->replies.emplace(std::move(reply_rx));
  return DraftStore(std::move(shared));
}

// Never waits for room. Each refusal hands the command back inside Rejected, so the caller can
// keep or resend it.
std::expected<std::uint64_t, Rejected> DraftStore::try_submit(Command command) {
  // Moves the command out, so it may run only as the last act before returning.
  auto reject = [&](Failure reason) { return std::unexpected(Rejected{reason, std::move(command)}); };
  if (const std::string* id = command_id(command); id != nullptr && !br::valid_id(*id))
    return reject(Failure::from(br::InvalidReport::Id));
  if (auto* save = std::get_if<Save>(&command)) {
    if (auto ok = save->draft.validate(); !ok) return reject(Failure::from(ok.error()));
  } else if (auto* attach = std::get_if<Attach>(&command)) {
    if (attach->bytes.empty() || attach->bytes.size() > br::MAX_EVIDENCE_BYTES)
      return reject(Failure::of(FailureKind::Capacity));
  } else if (auto* exp = std::get_if<Export>(&command)) {
    if (path_bytes(exp->directory) > MAX_PATH_BYTES) return reject(Failure::of(FailureKind::UnsafePath));
  }
  // Keeps the highest number unused, so the increment at the end cannot wrap around to an earlier
  // ticket.
  if (next_ticket_ == std::numeric_limits<std::uint64_t>::max()) return reject(Failure::of(FailureKind::Capacity));
  if (!shared_ || !shared_->commands) return reject(Failure::of(FailureKind::Disconnected));
  // The channel drops a value it refuses, so the command is offered through a holder that the
  // refusal leaves intact.
  auto& state = *shared_->commands;
  auto sent = state.try_send_or_keep(Ticketed{next_ticket_, std::move(command)});
  if (!sent) {
    auto& [error, back] = sent.error();
    // Busy means the queue is full and the same command may succeed later; Disconnected means the
    // worker's end is closed.
    Failure reason = Failure::of(error == th::SendError::Full ? FailureKind::Busy : FailureKind::Disconnected);
    return std::unexpected(Rejected{reason, std::move(back.second)});
  }
  // The ticket advances only after the send succeeded, so a refused command uses up no number.
  return next_ticket_++;
}

// Does not wait. An empty optional means nothing has arrived yet, which differs from the error for
// a closed channel.
StoreResult<std::optional<Reply>> DraftStore::poll() {
  if (!shared_ || !shared_->replies) return std::unexpected(Failure::of(FailureKind::Disconnected));
  auto got = shared_->replies->try_receive();
  if (got) {
    // A failed start is the worker's last word: it is ending, so every later call is answered
    // Disconnected at once rather than whenever its thread gets round to closing the channels.
    if (got->ticket == 0 && !got->result) {
      shared_->commands.reset();
      shared_->replies.reset();
    }
    return std::optional<Reply>(std::move(*got));
  }
  if (got.error() == th::ReceiveError::Disconnected) return std::unexpected(Failure::of(FailureKind::Disconnected));
  return std::optional<Reply>();
}

// Uses up the store and blocks until the worker has ended. Replies not yet polled are lost.
StoreResult<void> DraftStore::shutdown() && {
  if (!shared_) return {};
  auto shared = std::move(shared_);
  shared->commands.reset();
  // Must come before the join: a worker waiting to send into a full reply queue would otherwise
  // never finish.
  shared->replies.reset();
  if (shared->worker.joinable()) shared->worker.join();
  // Read after the join, when the worker can no longer change it.
  if (shared->abnormal->load()) return std::unexpected(Failure::of(FailureKind::Disconnected));
  return {};
}

}  // namespace sl_client_gpu::reporting
