#pragma once
// joined/public/highlight: local highlight files of the public session and their playback.
//
// A highlight file holds a stretch of the disclosed view (the client core's recording) bound to
// one public content binding by a 188-byte context:
//
//   offset 0    16   magic "TESSARY-HL-PUB1\0"
//   offset 16   188  public context (world instance, gameplay, frame, component, visual pack
//                    content revision and manifest digest, catalog identity)
//   offset 204  8    L, little-endian
//   offset 212  L    the recording container (canonical)
//   offset 212+L 32  SHA-256 of everything before it
//
// A file opens only under a reader with byte-for-byte the same context, after its checksum,
// its container and a replay to its last record were checked. Playback is a separate replay
// core; the live session is never touched. Save, load and seek run on a worker thread named
// "tessary-local-highlight", one job at a time.
//
//   auto view = reader.load("/home/me/clip.tshl");    // LocalHighlight at cursor 0, or Error
//   auto job = view->seek_job(view->last_cursor());   // run on the worker
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sl_client_core/lib.hpp"
#include "sl_client_gpu/lib.hpp"
#include "sl_platform/fs.hpp"
#include "sl_transport/kit.hpp"

namespace sl_client_gpu::joined {

namespace highlight {

inline constexpr std::size_t CONTEXT_BYTES = 188;
inline constexpr std::size_t MAGIC_BYTES = 16;
inline constexpr std::size_t LENGTH_OFFSET = 204;
inline constexpr std::size_t RECORDING_OFFSET = 212;
inline constexpr std::size_t DIGEST_BYTES = 32;
inline constexpr std::size_t MAX_RECORDING_BYTES = 4'194'348;  // 4 MiB + 44
inline constexpr std::size_t MIN_FILE_BYTES = 244;
inline constexpr std::size_t MAX_FILE_BYTES = MAX_RECORDING_BYTES + MIN_FILE_BYTES;  // 4,194,592
inline constexpr std::size_t REPLAY_KNOWN_ROW_BOUND = 8192;
// "TESSARY-HL-PUB1" and one zero byte.
inline constexpr std::array<std::uint8_t, MAGIC_BYTES> MAGIC = {'T', 'E', 'S', 'S', 'A', 'R', 'Y', '-',
                                                                'H', 'L', '-', 'P', 'U', 'B', '1', 0};
// The name of the worker thread of highlight jobs.
inline constexpr std::string_view THREAD_NAME = "tessary-local-highlight";

using Context = std::array<std::uint8_t, CONTEXT_BYTES>;

// The public content a highlight is bound to: the host kit's world, the public Green frame's
// frame identity and its component's identity, the visual pack manifest's content revision and
// manifest digest (64 lower-case hexadecimal digits each) and the catalog identity.
struct PublicIdentity {
  sl_transport::WorldIdentity world;
  std::array<std::uint8_t, 32> frame_identity{};
  std::array<std::uint8_t, 32> component_identity{};
  std::string content_revision;
  std::string manifest_sha256;
  sl_intent::CatalogIdentity catalog;
};

// The 188 context bytes. Error: Admission "public content identity is not canonical" when a
// text is not exactly 64 lower-case hexadecimal digits.
sl_client_gpu::Result<Context> context_bytes(const PublicIdentity& identity);

// The short description of an I/O failure kind ("entity not found", "permission denied", ...).
std::string_view io_description(sl_platform::fs::IoKind kind) noexcept;

}  // namespace highlight

class LocalHighlight;

// A reader bound to one public content binding; copied whole into every job.
class HighlightReader {
 public:
  HighlightReader(highlight::Context context, sl_client_core::CatalogBinding catalog, sl_intent::BindingSet bindings)
      : context_(context), catalog_(std::move(catalog)), bindings_(std::move(bindings)) {}

  const highlight::Context& context() const noexcept { return context_; }
  const sl_client_core::CatalogBinding& catalog() const noexcept { return catalog_; }
  const sl_intent::BindingSet& bindings() const noexcept { return bindings_; }

  // Writes `recording` as a new file at the absolute `path` (never overwriting), synced before
  // success. Errors: Capture "choose an absolute local file", the encode refusals,
  // "local highlight file: {description}".
  sl_client_gpu::Result<void> save_new(const std::string& path, const sl_client_core::Recording& recording) const;
  // Reads, verifies and opens the file at `path` at cursor 0.
  sl_client_gpu::Result<LocalHighlight> load(const std::string& path) const;
  // The complete file image of `recording` (proved to replay to its last record).
  sl_client_gpu::Result<std::vector<std::uint8_t>> encode_highlight(const sl_client_core::Recording& recording) const;
  // The checks of a file image in order, then the view at cursor 0.
  sl_client_gpu::Result<LocalHighlight> verify_highlight_bytes(std::span<const std::uint8_t> bytes) const;

  friend bool operator==(const HighlightReader&, const HighlightReader&) = default;

 private:
  highlight::Context context_;
  sl_client_core::CatalogBinding catalog_;
  sl_intent::BindingSet bindings_;
};

// One playback view: a replay core at a cursor over a shared, immutable recording.
class LocalHighlight {
 public:
  using SeekJob = std::function<sl_client_gpu::Result<LocalHighlight>()>;

  // The replay core of `recording` at `cursor` under `reader`.
  static sl_client_gpu::Result<sl_client_core::ClientCore> open_at(const sl_client_core::Recording& recording,
                                                    const HighlightReader& reader, std::size_t cursor);

  LocalHighlight(LocalHighlight&&) noexcept = default;
  LocalHighlight& operator=(LocalHighlight&&) noexcept = default;

  const sl_client_core::ClientCore& core() const noexcept { return core_; }
  std::size_t cursor() const noexcept { return cursor_; }
  std::size_t last_cursor() const noexcept;
  void set_rig(const sl_client_core::CameraRig& rig) noexcept { core_.set_rig(rig); }
  const HighlightReader& reader() const noexcept { return reader_; }
  const std::shared_ptr<const sl_client_core::Recording>& recording() const noexcept { return recording_; }
  // A job (for another thread) that opens the same recording at `cursor`. No check when made.
  SeekJob seek_job(std::size_t cursor) const;

 private:
  friend class HighlightReader;
  LocalHighlight(sl_client_core::ClientCore core, HighlightReader reader,
                 std::shared_ptr<const sl_client_core::Recording> recording, std::size_t cursor)
      : core_(std::move(core)), reader_(std::move(reader)), recording_(std::move(recording)), cursor_(cursor) {}

  sl_client_core::ClientCore core_;
  HighlightReader reader_;
  std::shared_ptr<const sl_client_core::Recording> recording_;
  std::size_t cursor_ = 0;
};

// What a finished highlight job yields: the saved path or a loaded view.
struct Saved {
  std::string path;
};
using Completion = std::variant<Saved, LocalHighlight>;

// One highlight job on its own worker thread. The owner polls `finished` without blocking and
// takes the result once; `detach` lets a running job go (it may still finish before exit).
class HighlightJob {
 public:
  // Errors: the system's thread-creation error.
  static std::expected<HighlightJob, std::error_code> start(std::function<sl_client_gpu::Result<Completion>()> work);

  bool finished() const noexcept;
  // The job's result; REQUIRES: finished(). A job that ended without a result gives Capture
  // "local highlight worker stopped".
  sl_client_gpu::Result<Completion> take();
  const std::string& thread_name() const noexcept { return name_; }

 private:
  struct Shared;
  explicit HighlightJob(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
  std::string name_{highlight::THREAD_NAME};
};

}  // namespace sl_client_gpu::joined
