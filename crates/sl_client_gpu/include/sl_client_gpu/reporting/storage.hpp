#pragma once
// reporting/storage: the draft store on disk.
//
// One private, flat directory, the root:
//   ".draft-store.lock"                        held while a store is open, deleted when it closes
//   "<id>.json"                                the draft document
//   "<id>.<kind file name>.<sha256>.blob"      one sanitised evidence version
//   ".pending-<32 hex digits>"                 the temporary file of an atomic write in progress
//
// Every operation works relative to directory descriptors with O_NOFOLLOW and O_EXCL, so a link
// anywhere is refused at the moment of opening and no check races its open. Replacement writes a
// temporary file, flushes it and renames it over the old file, which is never deleted first; a
// temporary whose name no longer leads to the file written is never installed. Every write counts
// its bytes and its entries, the temporary included, against the limits before it starts.
//
// An export is a new directory: the consented evidence files, then "report.json" under a temporary
// name that it takes without replacing anything, so a directory with "report.json" is a whole one.
//
//   auto storage = Storage::open("/tmp/x/drafts", StoreLimits{});
//   auto outcome = storage->execute(List{});     // Listed{}
//
// Only the draft store's worker thread uses a Storage.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sl_client_gpu/reporting.hpp"

namespace sl_client_gpu::reporting {

inline constexpr std::size_t MAX_DIRECTORY_ENTRIES = 1024;
inline constexpr std::string_view LOCK = ".draft-store.lock";
inline constexpr std::string_view PENDING_PREFIX = ".pending-";

// Listing: the result of a scan of the root.
struct Listing {
  std::vector<std::string> ids;    // sorted ascending
  std::vector<std::string> files;  // entry names, lock file excluded
  std::uint64_t bytes = 0;
  std::size_t entries = 0;         // every entry, lock file included
};

class Storage {
 public:
  // open
  //   Checks (and creates) the root's directories, resolves it, creates the lock file only if
  //   absent (StoreInUse otherwise) and scans once; a failing scan deletes the lock again.
  static StoreResult<Storage> open(const std::string& root, StoreLimits limits);

  Storage(Storage&&) noexcept;
  Storage& operator=(Storage&&) noexcept;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  // Deletes the lock file while its name still leads to the file this store created, through the
  // root's directory held since the open: closing opens nothing, so no descriptor limit stops it.
  ~Storage();

  // execute: one command, start to finish, with the replies and residues of each step.
  StoreResult<Outcome> execute(Command command);

  const std::string& root() const noexcept;

  // Test seam: called before each step of every file the store writes, in the root and in an
  // export: "create", "write", "sync" and, for a file written under a temporary name, "rename".
  // An I/O kind it returns fails that step with that kind, and the step is not taken. Tests also
  // end a forked writer here to leave an interrupted write behind.
  using StepHook = std::optional<sl_platform::fs::IoKind> (*)(std::string_view step);
  void set_step_hook(StepHook hook) noexcept;

  // scan of the root, for tests and the listing.
  StoreResult<Listing> scan() const;

 private:
  struct State;
  explicit Storage(std::unique_ptr<State> state) noexcept;
  void close() noexcept;
  std::unique_ptr<State> state_;
};

// Checks every component of an absolute path, from the top, is a directory and not a link;
// creates missing ones when `create` is set. UnsafePath for a relative path, "." or "..", or
// anything but a plain directory; Io otherwise (Io(NotFound) for a missing one).
StoreResult<void> checked_directory(const std::string& path, bool create);

}  // namespace sl_client_gpu::reporting
