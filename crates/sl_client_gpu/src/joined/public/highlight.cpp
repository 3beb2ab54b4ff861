/*
 * Writes, reads and replays local highlight files. A file image is magic, context bytes, a
 * little-endian length, the recording container and a SHA-256 digest over everything before it.
 * Saving and loading both replay the recording to its last record, so one that cannot be replayed
 * to its end is neither written nor accepted. A loaded highlight shares its recording by pointer,
 * and a seek builds a new core from the opening keyframe up to the wanted cursor. Jobs run a
 * caller's work on a detached thread and hand back one result through an atomic flag.
 */
#include "sl_client_gpu/joined/public/highlight.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "sl_platform/crypto.hpp"
#include "sl_platform/fs.hpp"
#include "sl_platform/thread.hpp"

namespace sl_client_gpu::joined {

namespace core = sl_client_core;
namespace fs = sl_platform::fs;
using namespace highlight;

namespace highlight {

namespace {

// Anything else gives -1, upper-case A to F included, so a digest has a single accepted spelling.
// 'c' gives 12.
int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// 64 lower-case hexadecimal digits into 32 bytes, or false (nothing written).
bool decode_hex32(std::string_view text, std::uint8_t* out) noexcept {
  if (text.size() != 64) return false;
  // The whole text is checked before the first write, so a bad digit at the very end still leaves
  // out untouched.
  for (const char c : text)
    if (hex_digit(c) < 0) return false;
  // High digit first: "a3" gives 10 * 16 + 3 = 163.
  for (std::size_t i = 0; i < 32; ++i)
    out[i] = static_cast<std::uint8_t>(hex_digit(text[2 * i]) * 16 + hex_digit(text[2 * i + 1]));
  return true;
}

}  // namespace

// Packs the identity at fixed offsets, with the two hexadecimal texts decoded to raw bytes. The
// copies take their length from the source ranges, so each range must fit the gap before the next
// offset: 16 bytes for instance, 32 for gameplay. Moving an offset changes the context of every
// identity, and files written with the old one no longer match.
sl_client_gpu::Result<Context> context_bytes(const PublicIdentity& identity) {
  // The braces zero the array, so a byte that no copy reaches still has a fixed value.
  Context out{};
  const auto instance = identity.world.instance();
  const auto gameplay = identity.world.gameplay();
  std::copy(instance.begin(), instance.end(), out.begin());
  std::copy(gameplay.begin(), gameplay.end(), out.begin() + 16);
  std::copy(identity.frame_identity.begin(), identity.frame_identity.end(), out.begin() + 48);
  std::copy(identity.component_identity.begin(), identity.component_identity.end(), out.begin() + 80);
  if (!decode_hex32(identity.content_revision, out.data() + 112) ||
      !decode_hex32(identity.manifest_sha256, out.data() + 144))
    return std::unexpected(Error(ErrorCode::Admission, "public content identity is not canonical"));
  const auto catalog = identity.catalog.to_be_bytes();
  std::copy(catalog.begin(), catalog.end(), out.begin() + 176);
  return out;
}

// Fixed texts chosen by kind alone, so a message does not vary with the system's own wording.
std::string_view io_description(fs::IoKind kind) noexcept {
  using K = fs::IoKind;
  switch (kind) {
    case K::NotFound: return "entity not found";
    case K::PermissionDenied: return "permission denied";
    case K::AlreadyExists: return "entity already exists";
    case K::NotADirectory: return "not a directory";
    case K::IsADirectory: return "is a directory";
    case K::DirectoryNotEmpty: return "directory not empty";
    case K::FilesystemLoop: return "filesystem loop or indirection limit (e.g. symlink loop)";
    case K::ReadOnlyFilesystem: return "read-only filesystem or storage medium";
    case K::StorageFull: return "no storage space";
    case K::QuotaExceeded: return "filesystem quota exceeded";
    case K::FileTooLarge: return "file too large";
    case K::InvalidInput: return "invalid input parameter";
    case K::InvalidFilename: return "invalid filename";
    case K::TooManyLinks: return "too many links";
    case K::CrossesDevices: return "cross-device link or rename";
    case K::ResourceBusy: return "resource busy";
    case K::WouldBlock: return "operation would block";
    case K::Interrupted: return "operation interrupted";
    case K::UnexpectedEof: return "unexpected end of file";
    case K::NotRegularFile: return "not a regular file";
    case K::OutOfMemory: return "out of memory";
    case K::Unsupported: return "unsupported";
    case K::ConnectionRefused: return "connection refused";
    case K::AddressInUse: return "address in use";
    case K::AddressNotAvailable: return "address not available";
    case K::NetworkUnreachable: return "network unreachable";
    case K::Other: return "other error";
  }
  // Reached just for a value outside the enumerators above. With no default label, a compiler that
  // warns on switches can point out a kind that was left out.
  return "other error";
}

}  // namespace highlight

namespace {

Error capture(std::string detail) { return Error(ErrorCode::Capture, std::move(detail)); }

// Takes nothing but the kind from the error, so no other detail of it reaches the message.
Error io_failure(const fs::IoError& error) {
  return capture("local highlight file: " + std::string(io_description(error.kind)));
}

// An absolute path split into its directory and its last name. An empty last name (a path
// ending in "/") is an invalid file name.
struct SplitPath {
  std::string directory;
  std::string name;
};

// "/a/b" gives "/a" and "b"; a relative or empty path gives nothing. The directory part is passed
// on as written, without resolving "." or ".." inside it.
std::optional<SplitPath> split_absolute(const std::string& path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  const auto slash = path.rfind('/');
  // A slash at index 0 is the root itself, so "/b" keeps one character, "/"; a length of 0 would
  // leave the directory empty.
  SplitPath out{path.substr(0, slash == 0 ? 1 : slash), path.substr(slash + 1)};
  return out;
}

// The name is checked before the directory is opened, so later calls on the handle get the name of
// an entry, not of the directory itself or its parent.
sl_client_gpu::Result<fs::Dir> open_parent(const SplitPath& split) {
  if (split.name.empty() || split.name == "." || split.name == "..")
    return std::unexpected(io_failure(fs::IoError::of(fs::IoKind::InvalidFilename)));
  auto dir = fs::Dir::open(split.directory);
  if (!dir) return std::unexpected(io_failure(dir.error()));
  return std::move(*dir);
}

// Lowest byte first on any host: 258 becomes 2, 1 and six zeros. verify_highlight_bytes reads the
// length back in the same order.
void put_le64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Replay
// ---------------------------------------------------------------------------------------------

sl_client_gpu::Result<core::ClientCore> LocalHighlight::open_at(const core::Recording& recording, const HighlightReader& reader,
                                                 std::size_t cursor) {
  // Builds a fresh core from record 0, then applies records 1 up to and including cursor. Cursor 0
  // is the keyframe alone; cursor 3 applies records 1, 2 and 3. Nothing is kept between calls, so
  // the cost grows with the cursor.
  const auto& records = recording.records;
  // Must come first, as front() below needs at least one record.
  if (records.empty()) return std::unexpected(capture("empty recording"));
  if (records.front().kind != core::RecordKind::Keyframe || cursor >= records.size())
    return std::unexpected(capture("opening keyframe/cursor"));
  const auto keyframe = core::decode_keyframe(records.front().payload);
  if (!keyframe) return std::unexpected(capture("torn keyframe"));
  const auto& binding = reader.catalog();
  // The keyframe has to name a catalog, and it must equal the reader's. An oversized row list sets
  // the flag here already, so the loop below never walks it.
  bool differs = keyframe->known.size() > REPLAY_KNOWN_ROW_BOUND || !keyframe->catalog ||
                 *keyframe->catalog != binding.identity;
  // Stops at the first presentation the catalog does not declare. A row without a presentation
  // passes.
  for (std::size_t i = 0; !differs && i < keyframe->known.size(); ++i) {
    const auto& presentation = keyframe->known[i].presentation;
    if (presentation && !binding.declares(*presentation)) differs = true;
  }
  if (differs) return std::unexpected(capture("recorded catalog differs"));

  auto replay = core::ClientCore::from_keyframe(reader.bindings(), *keyframe, records.front().tick);
  // Bound ahead of the loop, so that records are applied with the catalog already in place.
  replay.bind_catalog(binding);
  for (std::size_t i = 1; i <= cursor; ++i) {
    const auto& record = records[i];
    switch (record.kind) {
      case core::RecordKind::Downstream:
        if (auto r = replay.on_downstream(record.payload); !r) return std::unexpected(capture(core::debug_form(r.error())));
        break;
      case core::RecordKind::Intent:
        if (auto r = replay.apply_recorded_intent(record.payload); !r)
          return std::unexpected(capture(core::debug_form(r.error())));
        break;
      // A later keyframe is passed over without being decoded: the state keeps coming from the
      // records applied one by one.
      case core::RecordKind::Keyframe: break;
      case core::RecordKind::Camera: {
        const auto sample = core::CameraSample::decode(record.payload);
        if (!sample) return std::unexpected(capture("torn camera sample"));
        replay.set_rig(sample->rig());
        replay.set_perspective_third(sample->perspective_third);
        break;
      }
    }
    // Tested after each record, so growth ends at the first one that crosses the bound and not
    // after the whole replay.
    if (replay.known().size() > REPLAY_KNOWN_ROW_BOUND) return std::unexpected(capture("recorded known-row bound"));
  }
  return replay;
}

// The highest cursor open_at accepts: 5 records give 4. With no records it gives 0, which open_at
// refuses.
std::size_t LocalHighlight::last_cursor() const noexcept {
  const std::size_t n = recording_->records.size();
  return n == 0 ? 0 : n - 1;
}

// The closure owns a copy of the reader and a share of the recording, so it can run on another
// thread and outlive this object. It returns a new highlight and leaves this one as it was.
LocalHighlight::SeekJob LocalHighlight::seek_job(std::size_t cursor) const {
  return [reader = reader_, recording = recording_, cursor]() -> sl_client_gpu::Result<LocalHighlight> {
    auto replay = open_at(*recording, reader, cursor);
    if (!replay) return std::unexpected(std::move(replay.error()));
    return LocalHighlight(std::move(*replay), reader, recording, cursor);
  };
}

// ---------------------------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------------------------

sl_client_gpu::Result<std::vector<std::uint8_t>> HighlightReader::encode_highlight(const core::Recording& recording) const {
  const auto container = core::write_highlight_recording(recording);
  if (container.size() > MAX_RECORDING_BYTES) return std::unexpected(capture("recording byte bound"));
  if (recording.records.empty()) return std::unexpected(capture("empty recording"));
  // Just the success of the replay counts here; the core it builds is dropped.
  if (auto replay = LocalHighlight::open_at(recording, *this, recording.records.size() - 1); !replay)
    return std::unexpected(std::move(replay.error()));

  std::vector<std::uint8_t> image;
  image.reserve(container.size() + MIN_FILE_BYTES);
  image.insert(image.end(), MAGIC.begin(), MAGIC.end());
  image.insert(image.end(), context_.begin(), context_.end());
  put_le64(image, container.size());
  image.insert(image.end(), container.begin(), container.end());
  // Taken before the digest is appended, so it covers magic, context, length and container, the
  // same range that verification hashes.
  const auto digest = sl_platform::crypto::sha256(image);
  image.insert(image.end(), digest.begin(), digest.end());
  return image;
}

// Goes from cheap to costly: size and header, extent, checksum, parsing, rewriting, replay. The
// highlight it returns stands at cursor 0.
sl_client_gpu::Result<LocalHighlight> HighlightReader::verify_highlight_bytes(std::span<const std::uint8_t> bytes) const {
  // The size test has to stay first, because the comparisons after it read from bytes without a
  // bound of their own.
  if (bytes.size() < MIN_FILE_BYTES || bytes.size() > MAX_FILE_BYTES ||
      !std::equal(MAGIC.begin(), MAGIC.end(), bytes.begin()) ||
      !std::equal(context_.begin(), context_.end(), bytes.begin() + MAGIC_BYTES))
    return std::unexpected(capture("unsupported or mismatched public highlight"));
  std::uint64_t stored = 0;
  for (int i = 7; i >= 0; --i) stored = (stored << 8) | bytes[LENGTH_OFFSET + static_cast<std::size_t>(i)];
  // Matters where size_t is narrower than 64 bits; there the cast below would drop the high bits.
  if (stored > std::numeric_limits<std::size_t>::max()) return std::unexpected(capture("length overflow"));
  const auto length = static_cast<std::size_t>(stored);
  // The bound is tested before the sum is formed, since a huge length could wrap it. Exact
  // equality also refuses trailing bytes.
  if (length > MAX_RECORDING_BYTES || RECORDING_OFFSET + length + DIGEST_BYTES != bytes.size())
    return std::unexpected(capture("highlight extent differs"));
  const auto covered = bytes.first(RECORDING_OFFSET + length);
  const auto digest = sl_platform::crypto::sha256(covered);
  if (!std::equal(digest.begin(), digest.end(), bytes.begin() + static_cast<std::ptrdiff_t>(covered.size())))
    return std::unexpected(capture("highlight checksum differs"));
  const auto container = bytes.subspan(RECORDING_OFFSET, length);
  auto recording = core::read_highlight_recording(container);
  if (!recording) return std::unexpected(capture(recording.error().message()));
  // Writing the parsed recording again must give the same bytes, so a container that parses but
  // that the writer would not produce is refused.
  const auto rewritten = core::write_highlight_recording(*recording);
  if (!std::equal(rewritten.begin(), rewritten.end(), container.begin(), container.end()))
    return std::unexpected(capture("noncanonical Core recording"));
  if (recording->records.empty()) return std::unexpected(capture("empty recording"));
  // A replay to the end tries all records once; a later seek applies a leading part of the same
  // sequence.
  if (auto last = LocalHighlight::open_at(*recording, *this, recording->records.size() - 1); !last)
    return std::unexpected(std::move(last.error()));
  auto first = LocalHighlight::open_at(*recording, *this, 0);
  if (!first) return std::unexpected(std::move(first.error()));
  return LocalHighlight(std::move(*first), *this, std::make_shared<const core::Recording>(std::move(*recording)), 0);
}

// Encodes, and thereby replays, before the directory is touched, so a recording that fails leaves
// no file behind.
sl_client_gpu::Result<void> HighlightReader::save_new(const std::string& path, const core::Recording& recording) const {
  const auto split = split_absolute(path);
  if (!split) return std::unexpected(capture("choose an absolute local file"));
  auto image = encode_highlight(recording);
  if (!image) return std::unexpected(std::move(image.error()));
  auto dir = open_parent(*split);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto file = dir->create_new(split->name);
  if (!file) return std::unexpected(io_failure(file.error()));
  if (auto w = file->write_all(*image); !w) return std::unexpected(io_failure(w.error()));
  // Success is reported after the sync, so a failure there reaches the caller.
  if (auto s = file->sync(); !s) return std::unexpected(io_failure(s.error()));
  return {};
}

sl_client_gpu::Result<LocalHighlight> HighlightReader::load(const std::string& path) const {
  const auto split = split_absolute(path);
  if (!split) return std::unexpected(capture("choose an absolute local file"));
  auto dir = open_parent(*split);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // The entry itself (a link is described, not followed), then the opened file.
  const auto entry = dir->entry_info(split->name);
  if (!entry) return std::unexpected(io_failure(entry.error()));
  if (entry->kind != fs::EntryKind::Regular || entry->size > MAX_FILE_BYTES)
    return std::unexpected(capture("highlight file bound"));
  auto file = dir->open_regular(split->name);
  if (!file) {
    // The entry was regular a moment ago, so it was replaced between the two calls; the answer is
    // the same as for the check above.
    if (file.error().kind == fs::IoKind::NotRegularFile || file.error().kind == fs::IoKind::FilesystemLoop)
      return std::unexpected(capture("highlight file bound"));
    return std::unexpected(io_failure(file.error()));
  }
  const auto info = file->info();
  if (!info) return std::unexpected(io_failure(info.error()));
  // Repeated on the opened file, because the name may have come to mean another file since
  // entry_info.
  if (info->kind != fs::EntryKind::Regular || info->size > MAX_FILE_BYTES)
    return std::unexpected(capture("highlight file bound"));

  // One byte more than the stated size makes growth visible: for 100 bytes the buffer holds 101,
  // and a read of 101 or of 99 is refused below.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info->size) + 1);
  std::size_t got = 0;
  // A read may return less than asked, so this goes on until the buffer is full or a read returns
  // 0.
  while (got < bytes.size()) {
    const auto n = file->read_some(std::span(bytes).subspan(got));
    if (!n) return std::unexpected(io_failure(n.error()));
    if (*n == 0) break;
    got += *n;
  }
  if (got != info->size) return std::unexpected(capture("highlight changed during read"));
  // Catches a size change after the last read. One that keeps the size is not seen here; the
  // digest check comes next.
  const auto again = file->info();
  if (!again) return std::unexpected(io_failure(again.error()));
  if (again->size != info->size) return std::unexpected(capture("highlight changed during read"));
  bytes.resize(got);
  return verify_highlight_bytes(bytes);
}

// ---------------------------------------------------------------------------------------------
// Jobs
// ---------------------------------------------------------------------------------------------

struct HighlightJob::Shared {
  // Guards result: the worker sets it with release order after writing result, and a reader must
  // see it true through finished() before touching result.
  std::atomic<bool> done{false};
  // Empty before the work ends, after it threw, and once take() has moved the value out.
  std::optional<sl_client_gpu::Result<Completion>> result;
};

// The thread and the job each hold the shared state, so the job may be dropped while the work is
// still running.
std::expected<HighlightJob, std::error_code> HighlightJob::start(std::function<sl_client_gpu::Result<Completion>()> work) {
  auto shared = std::make_shared<Shared>();
  auto started = sl_platform::thread::spawn_detached(std::string(THREAD_NAME), [shared, work = std::move(work)] {
    // An exception must not leave the thread body. It becomes an empty result, which take()
    // reports as a stopped worker.
    try {
      shared->result.emplace(work());
    } catch (...) {
      shared->result.reset();
    }
    // Comes last on both paths, so a failed job also counts as finished.
    shared->done.store(true, std::memory_order_release);
  });
  if (!started) return std::unexpected(started.error());
  return HighlightJob(std::move(shared));
}

bool HighlightJob::finished() const noexcept { return shared_->done.load(std::memory_order_acquire); }

// Works once. A second call gets the same error as a call made too early or after work that threw,
// so ask finished() first.
sl_client_gpu::Result<Completion> HighlightJob::take() {
  if (!finished() || !shared_->result) return std::unexpected(capture("local highlight worker stopped"));
  auto out = std::move(*shared_->result);
  shared_->result.reset();
  return out;
}

}  // namespace sl_client_gpu::joined
