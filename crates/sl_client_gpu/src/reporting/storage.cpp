/*
 * Keeps report drafts and their evidence as plain files in one flat directory, which an open store
 * holds through a lock file. A draft is a metadata file named after its id, plus blobs whose names
 * carry the id, the evidence kind and the digest of the bytes. Commands enter through execute,
 * which hands each to a method of the shared state; those methods walk to the root afresh and work
 * from what is on disk, so no draft is cached between commands. Writes into the store pass a limit
 * check, then go to a temporary file that is renamed into place.
 */
#include "sl_client_gpu/reporting/storage.hpp"

// GCC 12 reports maybe-uninitialized falsely for vectors inside std::variant alternatives moved
// through std::expected.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <optional>
#include <utility>

#include "sl_client_gpu/reporting/evidence.hpp"
#include "sl_platform/crypto.hpp"
#include "sl_platform/text.hpp"

namespace sl_client_gpu::reporting {
namespace {

namespace fs = sl_platform::fs;
using fs::Dir;
using fs::EntryKind;
using fs::IoKind;

// The overloads turn a bare kind, an I/O error or a broken report rule into the one Failure type,
// so any function returning a StoreResult can write `return refuse(...)`.
std::unexpected<Failure> refuse(FailureKind kind) { return std::unexpected(Failure::of(kind)); }
std::unexpected<Failure> refuse(const fs::IoError& e) { return std::unexpected(Failure::from(e)); }
std::unexpected<Failure> refuse(br::InvalidReport rule) { return std::unexpected(Failure::from(rule)); }

// The parts of a path between slashes, without empty ones.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // "/a//b/" yields "a" and "b"; "/" and "" yield nothing. At the end of the path find gives npos,
  // the empty tail is dropped and start moves past the size, which ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Walks an absolute path from "/" through directory descriptors that never follow a link and
// gives the last one. Each part is examined without following it, then opened with O_NOFOLLOW, so
// a part swapped for a link between the two is refused by the open itself.
StoreResult<Dir> walk_directory(const std::string& path, bool create) {
  if (path.empty() || path.front() != '/') return refuse(FailureKind::UnsafePath);
  const auto parts = components(path);
  // Dot parts are refused before anything is opened or created, so ".." cannot climb out of the
  // walk and such a path leaves no new directories behind.
  for (const auto& part : parts)
    if (part == "." || part == "..") return refuse(FailureKind::UnsafePath);
  auto dir = Dir::open("/");
  if (!dir) return refuse(dir.error());
  for (const auto& part : parts) {
    auto info = dir->entry_info(part);
    if (!info) {
      if (info.error().kind != IoKind::NotFound || !create) return refuse(info.error());
      // Another process may create the part between the lookup and this call, so AlreadyExists is
      // no failure here. What it created is examined next like any other entry.
      if (auto made = dir->make_dir(part); !made && made.error().kind != IoKind::AlreadyExists)
        return refuse(made.error());
      info = dir->entry_info(part);
      if (!info) return refuse(info.error());
    }
    if (info->kind != EntryKind::Directory) return refuse(FailureKind::UnsafePath);
    auto next = dir->open_dir(part);
    if (!next) {
      // The entry was a directory a moment ago, so these two errors mean it was swapped since.
      // They get the same answer as the kind check above.
      const IoKind k = next.error().kind;
      if (k == IoKind::FilesystemLoop || k == IoKind::NotADirectory) return refuse(FailureKind::UnsafePath);
      return refuse(next.error());
    }
    // The next part is looked up relative to this descriptor, so renaming a part already passed
    // does not redirect the rest of the walk.
    dir = std::move(next);
  }
  return std::move(*dir);
}

// The entry's own metadata: NotFound when missing, UnsafePath for anything but a plain file.
StoreResult<fs::FileInfo> regular_file(const Dir& dir, std::string_view name) {
  auto info = dir.entry_info(name);
  if (!info) {
    if (info.error().kind == IoKind::NotFound) return refuse(FailureKind::NotFound);
    return refuse(info.error());
  }
  if (info->kind != EntryKind::Regular) return refuse(FailureKind::UnsafePath);
  return *info;
}

// Reads a whole plain file of at most `limit` bytes. The size in the entry serves as an early
// refusal and a reservation; the loop counts what it really reads, so a file that grows in the
// meantime is still refused with Capacity.
StoreResult<std::vector<std::uint8_t>> read_bounded(const Dir& dir, std::string_view name, std::uint64_t limit) {
  auto info = regular_file(dir, name);
  if (!info) return std::unexpected(info.error());
  if (info->size > limit) return refuse(FailureKind::Capacity);
  auto file = dir.open_regular(name);
  if (!file) {
    const IoKind k = file.error().kind;
    if (k == IoKind::FilesystemLoop || k == IoKind::NotRegularFile) return refuse(FailureKind::UnsafePath);
    if (k == IoKind::NotFound) return refuse(FailureKind::NotFound);
    return refuse(file.error());
  }
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(info->size));
  std::uint8_t buffer[65536];
  for (;;) {
    // A read that would pass the limit returns before the insert, so out.size() stays at or below
    // limit and this subtraction cannot wrap.
    const std::uint64_t room = limit - out.size();
    // Asks for one byte more than still fits, so that an oversized file shows itself. With a limit
    // of 10 and 10 bytes read, room is 0 and want is 1: reading 0 bytes means the end, reading 1
    // means too large.
    const std::size_t want = room + 1 < sizeof buffer ? static_cast<std::size_t>(room + 1) : sizeof buffer;
    auto n = file->read_some(std::span<std::uint8_t>(buffer, want));
    if (!n) return refuse(n.error());
    if (*n == 0) break;
    if (out.size() + *n > limit) return refuse(FailureKind::Capacity);
    out.insert(out.end(), buffer, buffer + *n);
  }
  return out;
}

// Whether the entry `name` in `dir`, not followed, is the very file `held`: a plain file with the
// same device and inode.
bool is_held_file(const Dir& dir, std::string_view name, const fs::File& held) {
  auto entry = dir.entry_info(name);
  auto own = held.info();
  // A failed lookup on either side counts as "not the same", so callers leave the entry alone when
  // in doubt. While `held` is open its inode number cannot pass to another file, which is what
  // makes the comparison conclusive.
  return entry && own && entry->kind == EntryKind::Regular && entry->device == own->device &&
         entry->inode == own->inode;
}

// A missing entry is success, at the lookup as well as at the removal, so repeating a deletion
// does no harm. Anything but a plain file is refused and left in place.
StoreResult<void> remove_regular_if_present(const Dir& dir, std::string_view name) {
  auto info = regular_file(dir, name);
  if (!info) {
    if (info.error().kind == FailureKind::NotFound) return {};
    return std::unexpected(info.error());
  }
  if (auto r = dir.remove_file(name); !r && r.error().kind != IoKind::NotFound) return refuse(r.error());
  return {};
}

// The hex form is used both in blob names and in EvidenceRef::sha256. blob() compares the two as
// strings, so both have to come from the same encoding.
std::string hash(std::span<const std::uint8_t> bytes) {
  return sl_platform::crypto::sha256_hex(sl_platform::crypto::sha256(bytes));
}

// The view borrows the string's storage, so the string must outlive every use of the span.
std::span<const std::uint8_t> span_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The gate between a caller's id and a file name. blob_name does not check its id, so the commands
// pass through here first, directly or by way of load_raw, before they build a blob name or a
// prefix.
StoreResult<std::string> metadata_name(const std::string& id) {
  if (!br::valid_id(id)) return refuse(br::InvalidReport::Id);
  return id + ".json";
}

// With the digest in the name, new content gets a new file and the old blob stays intact until the
// metadata no longer names it. The same content leads back to the same file.
std::string blob_name(const std::string& id, br::EvidenceKind kind, const br::EvidenceRef& ref) {
  return id + "." + std::string(br::filename(kind)) + "." + ref.sha256 + ".blob";
}

bool ends_with(std::string_view s, std::string_view suffix) {
  // The length test has to come first: for a shorter `s` the subtraction would wrap and substr
  // would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// Folds only A to Z and does not consult the locale, so the answer does not depend on the
// machine's settings.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The part of a path before its last component, and that component.
struct Split {
  std::string parent;
  std::string last;
};

// Rebuilds the parent with a leading slash and single separators: "/a//b/c/" gives "/a/b" and "c",
// "/x" gives "/" and "x", "/" gives nothing. A relative path would come out absolute, so the
// caller checks for the leading slash first.
std::optional<Split> split_last(const std::string& path) {
  auto parts = components(path);
  if (parts.empty()) return std::nullopt;
  Split out;
  out.last = parts.back();
  parts.pop_back();
  out.parent = "/";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.parent += '/';
    out.parent += parts[i];
  }
  return out;
}

// Whether `inner` equals `outer` or lies below it, by whole components.
bool within(const std::string& inner, const std::string& outer) {
  // Comparing components keeps "/store2" from counting as inside "/store", as a plain string
  // prefix would. The size test must precede std::equal, which reads as many parts from `a` as `b`
  // has.
  const auto a = components(inner);
  const auto b = components(outer);
  if (a.size() < b.size()) return false;
  return std::equal(b.begin(), b.end(), a.begin());
}

}  // namespace

// Runs the walk for its checks alone and drops the descriptor, so the answer holds only for the
// moment of the call. With `create`, the directories made along the way remain.
StoreResult<void> checked_directory(const std::string& path, bool create) {
  auto dir = walk_directory(path, create);
  if (!dir) return std::unexpected(dir.error());
  return {};
}

// What has to outlive a single command. Storage owns it through a unique_ptr, so moving a store
// hands over the lock along with it.
struct Storage::State {
  // The canonical path, set once by open. Export compares its own canonical destination against
  // it.
  std::string root;
  StoreLimits limits;
  // Stays open for as long as the lock is held, because close compares its device and inode with
  // the entry that then bears the lock's name.
  fs::File lock;
  // The root's directory as the open walked to it, where the lock was created. Closing deletes
  // the lock through it, so a close needs no new descriptor and works when none is to be had.
  Dir lock_dir;
  // Set only after both the lock and its directory are in place, and cleared by close, so a second
  // close does nothing.
  bool holds_lock = false;
  StepHook hook = nullptr;

  // Runs the step `name` of a file write, unless the test hook fails it first.
  template <class Op>
  auto step(std::string_view name, Op op) const -> decltype(op()) {
    // An injected fault replaces the operation, which then does not run, and returns as the same
    // error type, so it takes the same path as a real I/O failure.
    if (hook != nullptr)
      if (auto fault = hook(name)) return std::unexpected(fs::IoError::of(*fault));
    return op();
  }

  // Creates `name` new in `dir`, writes and flushes it. A failure leaves what was written.
  StoreResult<void> write_new(const Dir& dir, std::string_view name, std::span<const std::uint8_t> bytes) const {
    auto file = step("create", [&] { return dir.create_new(name); });
    if (!file) return refuse(file.error());
    if (auto w = step("write", [&] { return file->write_all(bytes); }); !w) return refuse(w.error());
    if (auto s = step("sync", [&] { return file->sync(); }); !s) return refuse(s.error());
    return {};
  }

  // How a file written under a temporary name takes its own name.
  enum class Placement { Replace, New };

  // Writes `bytes` to a fresh ".pending-" file in `dir`, flushes it and gives it `name`: over the
  // old file (Replace), or only where nothing bears that name (New). A failure removes the
  // temporary, so `name` keeps its old content or stays absent. If the temporary's name no longer
  // leads to the file written here, someone else put that entry there: it is neither installed
  // nor removed (UnsafePath).
  StoreResult<void> write_through_temporary(const Dir& dir, std::string_view name,
                                            std::span<const std::uint8_t> bytes, Placement placement) const {
    auto id = new_id();
    if (!id) return std::unexpected(id.error());
    // The temporary sits in the directory of its target, since a rename takes effect in one step
    // only within a single file system.
    const std::string temporary = std::string(PENDING_PREFIX) + *id;
    auto file = step("create", [&] { return dir.create_new(temporary); });
    if (!file) return refuse(file.error());
    // Cleans up and passes on the error that led here. The result of the removal is dropped so
    // that it cannot hide that first error.
    auto discard = [&](const fs::IoError& e) {
      if (is_held_file(dir, temporary, *file)) (void)dir.remove_file(temporary);
      return refuse(e);
    };
    if (auto w = step("write", [&] { return file->write_all(bytes); }); !w) return discard(w.error());
    // The bytes have to be on disk before the file takes its name. Renamed first, `name` could
    // lead to an empty or partial file after a crash.
    if (auto s = step("sync", [&] { return file->sync(); }); !s) return discard(s.error());
    // The identity check is what runs under the "rename" step, so a hook failing that step stops
    // just before the file would be placed, and the temporary is discarded. A plain false is no
    // I/O error and leaves the entry untouched.
    auto ours = step("rename", [&] { return fs::IoResult<bool>(is_held_file(dir, temporary, *file)); });
    if (!ours) return discard(ours.error());
    if (!*ours) return refuse(FailureKind::UnsafePath);
    auto placed = placement == Placement::Replace ? dir.rename(temporary, name) : dir.rename_new(temporary, name);
    if (!placed) return discard(placed.error());
    return {};
  }

  // Walks without creating, so a root deleted while the store is open shows up as an error instead
  // of coming back empty.
  StoreResult<Dir> root_dir() const { return walk_directory(root, false); }

  // Lists the root and holds it to the limits. One entry that is not a plain file fails the whole
  // scan, and with it every write that needs admission. Leftover ".pending-" files count towards
  // bytes and entries and appear in `files`.
  StoreResult<Listing> scan() const {
    auto dir = root_dir();
    if (!dir) return std::unexpected(dir.error());
    auto entries = dir->list();
    if (!entries) return refuse(entries.error());
    Listing out;
    std::size_t index = 0;
    for (const auto& entry : *entries) {
      // Exactly MAX_DIRECTORY_ENTRIES entries pass and one more is refused. admit relies on this
      // bound for its subtraction.
      if (index >= MAX_DIRECTORY_ENTRIES) return refuse(FailureKind::Capacity);
      ++index;
      auto info = regular_file(*dir, entry.name);
      if (!info) return std::unexpected(info.error());
      // The lock counts as an entry, but its size and name stay out, so commands that delete from
      // `files` do not come across it.
      if (entry.name == LOCK) continue;
      // A wrapped sum would look small and slip under the byte limit below, so overflow is treated
      // as over capacity.
      if (__builtin_add_overflow(out.bytes, info->size, &out.bytes)) return refuse(FailureKind::Capacity);
      if (sl_platform::text::is_valid_utf8(entry.name) && ends_with(entry.name, ".json")) {
        // Five is the length of ".json". A file whose stem is not a valid id still counts in bytes
        // and files but is not listed as a draft.
        std::string id = entry.name.substr(0, entry.name.size() - 5);
        if (br::valid_id(id)) out.ids.push_back(std::move(id));
      }
      out.files.push_back(entry.name);
    }
    out.entries = index;
    if (out.ids.size() > limits.drafts || out.bytes > limits.bytes) return refuse(FailureKind::Capacity);
    // Directory order is unspecified; sorting gives callers a stable list.
    std::sort(out.ids.begin(), out.ids.end());
    return out;
  }

  // Counts a write against the limits before it starts: the store's bytes plus the `incoming`
  // bytes, and the root's entries, the lock file included, plus `added`, the most entries the
  // write adds at any one time. A temporary is an entry until its rename, so even a replacement
  // adds one, and the root never holds more entries than a scan accepts, not even after a kill.
  StoreResult<void> admit(std::uint64_t incoming, std::size_t added) const {
    auto listing = scan();
    if (!listing) return std::unexpected(listing.error());
    std::uint64_t total = 0;
    // The file being replaced is not subtracted, because old and new exist side by side until the
    // rename. With a limit of 100 and 90 bytes stored, a 15-byte rewrite comes to 105 and is
    // refused, even if it replaces 15 bytes.
    if (__builtin_add_overflow(listing->bytes, incoming, &total) || total > limits.bytes)
      return refuse(FailureKind::Capacity);
    // A successful scan reports at most MAX_DIRECTORY_ENTRIES, so this subtraction cannot wrap,
    // while adding the two counts might.
    if (added > MAX_DIRECTORY_ENTRIES - listing->entries) return refuse(FailureKind::Capacity);
    return {};
  }

  StoreResult<void> atomic_write(const std::string& name, std::span<const std::uint8_t> bytes) const {
    if (auto ok = admit(bytes.size(), 1); !ok) return ok;
    auto dir = root_dir();
    if (!dir) return std::unexpected(dir.error());
    // A rename would silently take the place of a link bearing this name, so anything but a plain
    // file or a free name is refused first.
    if (auto existing = regular_file(*dir, name); !existing && existing.error().kind != FailureKind::NotFound)
      return std::unexpected(existing.error());
    if (auto ok = write_through_temporary(*dir, name, bytes, Placement::Replace); !ok) return ok;
    (void)dir->sync();
    // The file already bears its name here, so a failed flush of the directory is not reported as
    // a failed write.
    return {};
  }

  // Reads the metadata alone and returns the evidence slots as recorded. Commands that write a
  // draft back must start from this and not from load: load marks unreadable blobs as unavailable,
  // and saving those marks would erase the references.
  StoreResult<br::Draft> load_raw(const std::string& id) const {
    auto dir = root_dir();
    if (!dir) return std::unexpected(dir.error());
    auto name = metadata_name(id);
    if (!name) return std::unexpected(name.error());
    auto bytes = read_bounded(*dir, *name, br::MAX_METADATA_BYTES);
    if (!bytes) return std::unexpected(bytes.error());
    auto draft = br::Draft::parse(std::span<const std::uint8_t>(*bytes));
    if (!draft) return refuse(draft.error());
    // Metadata copied to another id's file name still parses. Accepting it would make a later
    // persist write to the file of the id inside, not the one asked for.
    if (draft->id != id) return refuse(FailureKind::Corrupt);
    return std::move(*draft);
  }

  StoreResult<std::vector<std::uint8_t>> blob(const std::string& id, br::EvidenceKind kind,
                                              const br::EvidenceRef& ref) const {
    auto dir = root_dir();
    if (!dir) return std::unexpected(dir.error());
    auto bytes = read_bounded(*dir, blob_name(id, kind, ref), br::MAX_EVIDENCE_BYTES);
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->size() != ref.bytes || hash(*bytes) != ref.sha256) return refuse(FailureKind::Corrupt);
    // The digest shows only that blob and metadata agree, which also holds if both were edited
    // together. Sanitizing again checks the content itself. This relies on sanitize leaving its
    // own output unchanged; otherwise freshly attached evidence would read as Corrupt.
    auto clean = sanitize(kind, *bytes);
    if (!clean) return std::unexpected(clean.error());
    if (*clean != *bytes) return refuse(FailureKind::Corrupt);
    return std::move(*bytes);
  }

  StoreResult<br::Draft> load(const std::string& id) const {
    auto draft = load_raw(id);
    if (!draft) return draft;
    // A bad blob does not fail the load. Its slot is marked in the returned copy only:
    // MissingEvidence when the file is gone, InvalidEvidence for any other failure, read errors
    // included. The metadata on disk keeps its reference.
    for (auto& slot : draft->evidence) {
      const br::EvidenceRef* ref = slot.artifact.value();
      if (ref == nullptr) continue;
      auto bytes = blob(id, slot.kind, *ref);
      if (!bytes) {
        slot.artifact = br::Available<br::EvidenceRef>::unknown(bytes.error().kind == FailureKind::NotFound
                                                                    ? br::Unavailable::MissingEvidence
                                                                    : br::Unavailable::InvalidEvidence);
      }
    }
    return draft;
  }

  // File name and content both come from the same draft, which keeps the id inside in step with
  // the name, as load_raw demands.
  StoreResult<void> persist(const br::Draft& draft) const {
    auto name = metadata_name(draft.id);
    if (!name) return std::unexpected(name.error());
    auto bytes = draft.to_bytes();
    if (!bytes) return refuse(bytes.error());
    return atomic_write(*name, span_of(*bytes));
  }

  // ---- commands ----

  StoreResult<Outcome> save(br::Draft draft) const {
    if (auto ok = draft.validate(); !ok) return refuse(ok.error());
    auto name = metadata_name(draft.id);
    if (!name) return std::unexpected(name.error());
    auto dir = root_dir();
    if (!dir) return std::unexpected(dir.error());
    auto info = dir->entry_info(*name);
    if (info) {
      auto stored = load_raw(draft.id);
      if (!stored) return std::unexpected(stored.error());
      // The creation time must match and the update time may not go back, so an older copy cannot
      // overwrite a newer one. With 200 stored, an incoming 150 is refused and 200 is accepted.
      if (stored->created_unix_ms != draft.created_unix_ms || stored->updated_unix_ms > draft.updated_unix_ms)
        return refuse(br::InvalidReport::Context);
      // The stored slots replace whatever evidence the caller sent, consent included. Evidence
      // changes only through attach, consent and remove_evidence.
      draft.evidence = std::move(stored->evidence);
    } else if (info.error().kind == IoKind::NotFound) {
      // No blob has been stored for a draft that does not exist yet, so its evidence must be
      // empty; references come later through attach.
      if (!draft.evidence.empty()) return refuse(FailureKind::Corrupt);
      auto listing = scan();
      if (!listing) return std::unexpected(listing.error());
      // scan accepts exactly the limit, but here one more draft is about to be added, hence `>=`.
      // With a limit of 5 and five stored, the sixth would be written and then make every later
      // scan fail.
      if (listing->ids.size() >= limits.drafts) return refuse(FailureKind::Capacity);
    } else {
      return refuse(info.error());
    }
    if (auto ok = persist(draft); !ok) return std::unexpected(ok.error());
    auto back = load(draft.id);
    if (!back) return std::unexpected(back.error());
    return Outcome{Saved{std::move(*back)}};
  }

  StoreResult<Outcome> list() const {
    auto listing = scan();
    if (!listing) return std::unexpected(listing.error());
    Listed out;
    for (const auto& id : listing->ids) {
      // A draft that cannot be read is listed with its failure, so one bad file does not hide the
      // rest. Its id remains usable for Delete, which does not parse the metadata.
      auto raw = load_raw(id);
      out.drafts.push_back(ListedDraft{id, raw ? StoreResult<void>{} : StoreResult<void>(std::unexpected(raw.error()))});
    }
    return Outcome{std::move(out)};
  }

  StoreResult<Outcome> attach(const Attach& command) const {
    auto draft = load_raw(command.id);
    if (!draft) return std::unexpected(draft.error());
    auto clean = sanitize(command.kind, command.bytes);
    if (!clean) return std::unexpected(clean.error());
    // Digest and size describe the sanitized bytes, since those are stored and later verified by
    // blob().
    br::EvidenceRef ref{hash(*clean), clean->size()};
    const std::string path = blob_name(command.id, command.kind, ref);
    // Copied before set_evidence overwrites the slot; afterwards the draft no longer knows which
    // blob to delete.
    std::optional<br::EvidenceRef> superseded;
    for (const auto& slot : draft->evidence)
      if (slot.kind == command.kind && slot.artifact.value() != nullptr) {
        superseded = *slot.artifact.value();
        break;
      }
    draft->set_evidence(command.kind, br::Available<br::EvidenceRef>::known(ref));
    // Serialized here for its size and to fail before any file is written; persist serializes the
    // draft again.
    auto metadata = draft->to_bytes();
    if (!metadata) return refuse(metadata.error());
    auto dir = root_dir();
    if (!dir) return std::unexpected(dir.error());
    bool fresh = false;
    if (auto info = dir->entry_info(path); info) {
      // An existing file is not accepted on its name alone: its content is verified before the
      // metadata comes to rely on it.
      if (auto reused = blob(command.id, command.kind, ref); !reused) return std::unexpected(reused.error());
    } else if (info.error().kind == IoKind::NotFound) {
      fresh = true;
    } else {
      return refuse(info.error());
    }
    // A new blob stands beside the metadata's temporary until that is renamed.
    if (auto ok = admit(metadata->size() + (fresh ? clean->size() : 0), fresh ? 2 : 1); !ok)
      return std::unexpected(ok.error());
    // Blob and metadata were admitted together, so a lack of room shows before the first write. A
    // new blob of 1000 bytes with 300 of metadata asks for 1300 bytes and two entries; a reused
    // blob asks for 300 and one.
    if (fresh) {
      if (auto ok = atomic_write(path, *clean); !ok) return std::unexpected(ok.error());
    }
    // The blob comes before the metadata that names it, so an interruption leaves at most an
    // unreferenced file. If the metadata cannot be written, a blob created by this call is taken
    // back, while a reused one stays.
    if (auto ok = persist(*draft); !ok) {
      if (fresh) (void)dir->remove_file(path);
      return std::unexpected(ok.error());
    }
    // Attaching the same content again makes both references equal. Deleting then would remove the
    // very blob the new metadata names.
    if (superseded && *superseded != ref) {
      if (auto ok = remove_regular_if_present(*dir, blob_name(command.id, command.kind, *superseded)); !ok)
        return std::unexpected(ok.error());
    }
    return Outcome{Saved{std::move(*draft)}};
  }

  StoreResult<Outcome> consent(const Consent& command) const {
    auto draft = load_raw(command.id);
    if (!draft) return std::unexpected(draft.error());
    if (!draft->set_consent(command.kind, command.consent)) return refuse(FailureKind::NotFound);
    if (auto ok = persist(*draft); !ok) return std::unexpected(ok.error());
    auto back = load(command.id);
    if (!back) return std::unexpected(back.error());
    return Outcome{Saved{std::move(*back)}};
  }

  StoreResult<Outcome> remove_evidence(const RemoveEvidence& command) const {
    auto draft = load_raw(command.id);
    if (!draft) return std::unexpected(draft.error());
    draft->remove_evidence(command.kind);
    // The metadata drops its reference before any blob is deleted, so an interruption leaves stray
    // files and not a reference to a missing one.
    if (auto ok = persist(*draft); !ok) return std::unexpected(ok.error());
    auto listing = scan();
    if (!listing) return std::unexpected(listing.error());
    auto dir = root_dir();
    if (!dir) return std::unexpected(dir.error());
    // Matching by prefix and not by the recorded digest also clears blobs of this kind left by
    // interrupted attaches. The final dot keeps one kind's name from matching a longer one.
    const std::string prefix = command.id + "." + std::string(br::filename(command.kind)) + ".";
    for (const auto& name : listing->files) {
      if (!sl_platform::text::is_valid_utf8(name) || !starts_with(name, prefix)) continue;
      const auto dot = name.rfind('.');
      if (dot == std::string::npos || !iequals_ascii(std::string_view(name).substr(dot + 1), "blob")) continue;
      if (auto ok = remove_regular_if_present(*dir, name); !ok) return std::unexpected(ok.error());
    }
    return Outcome{Saved{std::move(*draft)}};
  }

  StoreResult<Outcome> preview_of(const Preview& command) const {
    auto draft = load_raw(command.id);
    if (!draft) return std::unexpected(draft.error());
    // Points into `draft`, which therefore has to stay alive and unchanged until the blob is read.
    const br::EvidenceRef* ref = nullptr;
    for (const auto& slot : draft->evidence)
      if (slot.kind == command.kind && slot.artifact.value() != nullptr) {
        ref = slot.artifact.value();
        break;
      }
    if (ref == nullptr) return refuse(FailureKind::NotFound);
    auto bytes = blob(command.id, command.kind, *ref);
    if (!bytes) return std::unexpected(bytes.error());
    auto data = preview(command.kind, *bytes);
    if (!data) return std::unexpected(data.error());
    return Outcome{Previewed{command.id, command.kind, std::move(*data)}};
  }

  StoreResult<Outcome> remove_draft(const Delete& command) const {
    auto name = metadata_name(command.id);
    if (!name) return std::unexpected(name.error());
    auto dir = root_dir();
    if (!dir) return std::unexpected(dir.error());
    // Only the presence of a plain metadata file is required, not readable content, so a corrupt
    // draft can be deleted too.
    if (auto info = regular_file(*dir, *name); !info) return std::unexpected(info.error());
    auto listing = scan();
    if (!listing) return std::unexpected(listing.error());
    const std::string prefix = command.id + ".";
    // Blobs go first and the metadata last. The metadata is what makes the draft visible, so a
    // deletion that stops halfway can be run again. The dot in the prefix protects drafts whose id
    // merely begins with this one.
    for (const auto& file : listing->files) {
      if (file == *name || !sl_platform::text::is_valid_utf8(file) || !starts_with(file, prefix)) continue;
      if (auto ok = remove_regular_if_present(*dir, file); !ok) return std::unexpected(ok.error());
    }
    if (auto r = dir->remove_file(*name); !r) return refuse(r.error());
    return Outcome{Deleted{}};
  }

  StoreResult<Outcome> export_draft(const Export& command) const {
    auto draft = load_raw(command.id);
    if (!draft) return std::unexpected(draft.error());
    std::vector<std::pair<br::EvidenceKind, std::vector<std::uint8_t>>> kept;
    Exported outcome;
    // All blobs are read before the destination is created, so an unreadable draft leaves no
    // directory behind. A slot without consent is skipped and its blob is not read. One with
    // consent but no usable blob is reported as omitted and marked missing, and the manifest is
    // built after that change.
    for (auto& slot : draft->evidence) {
      if (!slot.consent) continue;
      if (const br::EvidenceRef* ref = slot.artifact.value()) {
        if (auto bytes = blob(command.id, slot.kind, *ref)) {
          kept.emplace_back(slot.kind, std::move(*bytes));
          continue;
        }
      }
      outcome.omitted.push_back(slot.kind);
      slot.artifact = br::Available<br::EvidenceRef>::unknown(br::Unavailable::MissingEvidence);
    }
    auto manifest = draft->export_bytes();
    if (!manifest) return refuse(manifest.error());
    if (command.directory.empty() || command.directory.front() != '/') return refuse(FailureKind::UnsafePath);
    for (const auto& part : components(command.directory))
      if (part == "." || part == "..") return refuse(FailureKind::UnsafePath);
    auto split = split_last(command.directory);
    if (!split) return refuse(FailureKind::UnsafePath);
    auto parent = walk_directory(split->parent, false);
    if (!parent) return std::unexpected(parent.error());
    auto canonical_parent = fs::canonicalize(split->parent);
    if (!canonical_parent) return refuse(canonical_parent.error());
    // A parent of "/" already ends in a slash; joining it the usual way would give "//name".
    const std::string destination = *canonical_parent == "/" ? "/" + split->last : *canonical_parent + "/" + split->last;
    // An export inside the store would put a directory into the root, and scan refuses any entry
    // that is not a plain file.
    if (within(destination, root)) return refuse(FailureKind::UnsafePath);
    // An existing destination is an error here, so an export does not mix with files from an
    // earlier one.
    if (auto made = parent->make_dir(split->last); !made) return refuse(made.error());
    auto out = parent->open_dir(split->last);
    if (!out) {
      const IoKind k = out.error().kind;
      if (k == IoKind::FilesystemLoop || k == IoKind::NotADirectory) return refuse(FailureKind::UnsafePath);
      return refuse(out.error());
    }
    for (const auto& [kind, bytes] : kept)
      if (auto ok = write_new(*out, br::filename(kind), bytes); !ok) return std::unexpected(ok.error());
    // "report.json" marks a whole export: it gets its name only once the evidence files, their
    // names and its own bytes are on disk, so an interrupted or failed export has none. A name
    // that a crash of the system loses after the last flush leaves the export visibly incomplete.
    if (auto s = out->sync(); !s) return refuse(s.error());
    if (auto ok = write_through_temporary(*out, "report.json", span_of(*manifest), Placement::New); !ok)
      return std::unexpected(ok.error());
    (void)out->sync();
    return Outcome{std::move(outcome)};
  }
};

Storage::Storage(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Storage::Storage(Storage&&) noexcept = default;
Storage& Storage::operator=(Storage&& other) noexcept {
  if (this != &other) {
    // The store being overwritten must give up its lock first. Otherwise its state would go while
    // the lock file stayed, and its root would keep answering StoreInUse.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}
Storage::~Storage() { close(); }

void Storage::close() noexcept {
  // A moved-from store has no state and a closed one holds no lock; both pass through here from
  // the destructor.
  if (!state_ || !state_->holds_lock) return;
  // A lock deleted by hand and created again by another store is that store's: the lock goes only
  // while its name still leads to the file this store created.
  if (is_held_file(state_->lock_dir, LOCK, state_->lock)) (void)state_->lock_dir.remove_file(LOCK);
  // Released only after the identity check, which needs both handles open.
  state_->lock = fs::File();
  state_->lock_dir = Dir();
  state_->holds_lock = false;
}

// These accessors and execute use the state unchecked, so they must not be called on a store that
// has been moved from.
const std::string& Storage::root() const noexcept { return state_->root; }
void Storage::set_step_hook(StepHook hook) noexcept { state_->hook = hook; }
StoreResult<Listing> Storage::scan() const { return state_->scan(); }

StoreResult<Storage> Storage::open(const std::string& root, StoreLimits limits) {
  auto dir = walk_directory(root, true);
  if (!dir) return std::unexpected(dir.error());
  auto canonical = fs::canonicalize(root);
  if (!canonical) return refuse(canonical.error());
  auto state = std::make_unique<State>();
  state->root = std::move(*canonical);
  state->limits = limits;
  // Creating the file is itself the act of locking: of two stores opening the same root, one
  // creates it and the other gets AlreadyExists. A lock left by a killed process counts as in use
  // as well.
  auto lock = dir->create_new(LOCK);
  if (!lock) {
    if (lock.error().kind == IoKind::AlreadyExists) return refuse(FailureKind::StoreInUse);
    return refuse(lock.error());
  }
  state->lock = std::move(*lock);
  state->lock_dir = std::move(*dir);
  state->holds_lock = true;
  Storage storage(std::move(state));
  // From here every failure closes the store before it returns, which deletes the lock through
  // the descriptors already held: a scan that failed for want of descriptors cannot leave it.
  if (auto listing = storage.state_->scan(); !listing) {
    storage.close();
    return std::unexpected(listing.error());
  }
  return storage;
}

StoreResult<Outcome> Storage::execute(Command command) {
  const State& s = *state_;
  return std::visit(
      [&](auto&& c) -> StoreResult<Outcome> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Save>) return s.save(std::move(c.draft));
        else if constexpr (std::is_same_v<T, Load>) {
          // load returns a bare draft because save and consent use it too, so the Outcome is
          // wrapped here.
          auto d = s.load(c.id);
          if (!d) return std::unexpected(d.error());
          return Outcome{Loaded{std::move(*d)}};
        } else if constexpr (std::is_same_v<T, List>) return s.list();
        else if constexpr (std::is_same_v<T, Attach>) return s.attach(c);
        else if constexpr (std::is_same_v<T, Consent>) return s.consent(c);
        else if constexpr (std::is_same_v<T, RemoveEvidence>) return s.remove_evidence(c);
        else if constexpr (std::is_same_v<T, Preview>) return s.preview_of(c);
        else if constexpr (std::is_same_v<T, Delete>) return s.remove_draft(c);
        else return s.export_draft(c);
      },
      std::move(command));
}

}  // namespace sl_client_gpu::reporting
