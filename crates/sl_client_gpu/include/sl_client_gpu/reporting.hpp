#pragma once
// reporting: the local bug-report draft store, its values and its front end.
//
// The store keeps drafts and their sanitised evidence in one private directory on this machine.
// One worker thread ("tessary-report-drafts") owns the directory; the caller submits commands
// under tickets and polls for replies without ever waiting on the disk.
//
//   auto store = DraftStore::start("/home/a/.local/share/tessary/v3/report-drafts", {});
//   // poll until the reply with ticket 0 says Ready, then:
//   auto ticket = store->try_submit(Command::list());   // 1
//   auto reply = store->poll();                         // later: Reply{1, Listed{...}}
//   std::move(*store).shutdown();
//
// Nothing here touches the network: an export is a new local directory.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sl_client_core/bug_report.hpp"
#include "sl_platform/fs.hpp"

namespace sl_client_gpu::reporting {

namespace br = sl_client_core::bug_report;

inline constexpr std::size_t QUEUE_CAPACITY = 4;
inline constexpr std::size_t MAX_DRAFTS = 32;
inline constexpr std::uint64_t MAX_STORE_BYTES = 33554432;
// The longest root or export directory, in bytes of path text.
inline constexpr std::size_t MAX_PATH_BYTES = 4096;

// StoreLimits: valid when 1 <= drafts <= 32 and 1 <= bytes <= 33554432.
struct StoreLimits {
  std::size_t drafts = MAX_DRAFTS;
  std::uint64_t bytes = MAX_STORE_BYTES;

  bool valid() const noexcept { return drafts >= 1 && drafts <= MAX_DRAFTS && bytes >= 1 && bytes <= MAX_STORE_BYTES; }
  friend bool operator==(const StoreLimits&, const StoreLimits&) = default;
};

// FailureKind: the store's closed error set, in order.
enum class FailureKind : std::uint8_t {
  Invalid,
  Io,
  Capacity,
  Busy,
  Disconnected,
  NotFound,
  Corrupt,
  UnsafePath,
  StoreInUse,
  UnsupportedEvidence,
};

// Failure
//   A kind, with the report rule for Invalid and the I/O kind for Io (no code, path or message).
//   Displays as the kind's name, or Invalid(Id) / Io(NotFound).
struct Failure {
  FailureKind kind = FailureKind::Corrupt;
  br::InvalidReport invalid = br::InvalidReport::Malformed;  // meaningful for Invalid only
  sl_platform::fs::IoKind io = sl_platform::fs::IoKind::Other;  // meaningful for Io only

  static Failure of(FailureKind kind) noexcept { return Failure{kind, {}, {}}; }
  static Failure from(br::InvalidReport rule) noexcept { return Failure{FailureKind::Invalid, rule, {}}; }
  static Failure from(sl_platform::fs::IoKind io) noexcept { return Failure{FailureKind::Io, {}, io}; }
  static Failure from(const sl_platform::fs::IoError& error) noexcept { return from(error.kind); }

  std::string display() const;

  friend bool operator==(const Failure& a, const Failure& b) noexcept {
    if (a.kind != b.kind) return false;
    if (a.kind == FailureKind::Invalid) return a.invalid == b.invalid;
    if (a.kind == FailureKind::Io) return a.io == b.io;
    return true;
  }
};

template <class T>
using StoreResult = std::expected<T, Failure>;

// Command: owned and movable; returned whole inside Rejected when refused.
struct Save { br::Draft draft; };
struct Load { std::string id; };
struct List {};
struct Attach { std::string id; br::EvidenceKind kind; std::vector<std::uint8_t> bytes; };
struct Consent { std::string id; br::EvidenceKind kind; bool consent = false; };
struct RemoveEvidence { std::string id; br::EvidenceKind kind; };
struct Preview { std::string id; br::EvidenceKind kind; };
struct Delete { std::string id; };
struct Export { std::string id; std::string directory; };

using Command = std::variant<Save, Load, List, Attach, Consent, RemoveEvidence, Preview, Delete, Export>;

// The draft id a command concerns; none for List.
const std::string* command_id(const Command& command) noexcept;

struct ListedDraft {
  std::string id;
  StoreResult<void> readable;
};

struct PreviewText { std::string text; };
struct PreviewRgba {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width x height x 4, straight alpha, top row first
};
using PreviewData = std::variant<PreviewText, PreviewRgba>;

// Outcome, in order.
struct Ready {};
struct Saved { br::Draft draft; };
struct Loaded { br::Draft draft; };
struct Listed { std::vector<ListedDraft> drafts; };
struct Previewed { std::string id; br::EvidenceKind kind; PreviewData data; };
struct Deleted {};
struct Exported { std::vector<br::EvidenceKind> omitted; };
using Outcome = std::variant<Ready, Saved, Loaded, Listed, Previewed, Deleted, Exported>;

struct Reply {
  std::uint64_t ticket = 0;
  StoreResult<Outcome> result;
};

struct Rejected {
  Failure reason;
  Command command;
};

// new_id
//   16 bytes from the operating system's random source as 32 lower-case hex digits.
//   Errors: Io(Other) when the source fails; a weaker id is never made up.
StoreResult<std::string> new_id();

// Bytes of a path's text (the path itself is bytes on this platform).
inline std::size_t path_bytes(const std::string& path) noexcept { return path.size(); }

// DraftStore
//   The front end: never touches the file system and never waits, but in shutdown.
class DraftStore {
 public:
  // start
  //   Checks the limits (Capacity) and the root's length (UnsafePath), then starts the worker.
  //   Whether the store opened arrives as the reply with ticket 0.
  static StoreResult<DraftStore> start(std::string root, StoreLimits limits);

  DraftStore(DraftStore&&) noexcept;
  DraftStore& operator=(DraftStore&&) noexcept;
  DraftStore(const DraftStore&) = delete;
  DraftStore& operator=(const DraftStore&) = delete;
  // Dropping the store closes both channels and lets the worker finish by itself.
  ~DraftStore();

  // try_submit
  //   The command's ticket (1, 2, 3, ... without gaps), or the command back with the reason:
  //   Invalid(Id), the command's own check, Capacity when tickets ran out, Busy when four
  //   commands are queued, Disconnected when the worker has gone.
  std::expected<std::uint64_t, Rejected> try_submit(Command command);

  // poll
  //   A waiting reply, none, or Disconnected once the worker has ended and every reply it sent
  //   was taken.
  StoreResult<std::optional<Reply>> poll();

  // shutdown
  //   Closes the command channel, then the reply channel, and waits for the worker. Disconnected
  //   only when the worker's body ended abnormally.
  StoreResult<void> shutdown() &&;

  // For tests: the ticket the next accepted command receives.
  std::uint64_t next_ticket() const noexcept { return next_ticket_; }

 private:
  struct Shared;
  explicit DraftStore(std::unique_ptr<Shared> shared) noexcept;
  std::unique_ptr<Shared> shared_;
  std::uint64_t next_ticket_ = 1;
};

}  // namespace sl_client_gpu::reporting
