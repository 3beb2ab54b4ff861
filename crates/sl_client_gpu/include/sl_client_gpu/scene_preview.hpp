#pragma once
// scene_preview: one offscreen capture of an admitted public scene, with its receipt, in a new
// output directory.
//
//   auto done = scene_preview::run(std::move(pack), options);   // public-scene.png, capture.json,
//                                                               // receipt.json (or failure.json)
//
// Every read, admission, decode and a dry-run frame come before any directory exists or any GPU
// object is made; a refusal there leaves nothing on disk. The output directory must be new.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sl_client_core/lib.hpp"
#include "sl_client_gpu/assets.hpp"
#include "sl_client_gpu/frame.hpp"
#include "sl_client_gpu/lib.hpp"
#include "sl_content/pack_manifest.hpp"
#include "sl_platform/json.hpp"

namespace sl_client_gpu::scene_preview {

inline constexpr std::string_view RECEIPT_SCHEMA = "tessary.public_scene_preview/1";
inline constexpr std::uint64_t MAX_PNG_BYTES = 314'572'800;
inline constexpr std::int32_t TARGET_BOUND_MM = 1'000'000;
inline constexpr std::size_t HASH_BLOCK_BYTES = 8192;
inline constexpr std::string_view IMAGE_NAME = "public-scene.png";

// Options: the `scene` subcommand's options.
struct Options {
  std::string scope;
  std::string scene;
  std::string layout;
  std::string layout_sha256;
  std::string source_revision;
  std::string plan_sha256;
  std::string recipe_sha256;
  std::string projector_sha256;
  std::string out = "build/probes/v3/public-scene-preview";
  std::uint32_t width = 960;
  std::uint32_t height = 640;
  std::optional<std::vector<std::int32_t>> target_mm;
  std::uint32_t distance_mm = 40000;
  std::int32_t pitch_millideg = -25000;
  std::int32_t yaw_millideg = 20000;
  std::optional<std::uint64_t> window_frames;
};

// Prepared: the admitted, decoded preview.
struct Prepared {
  AssetLibrary library;
  sl_client_core::ClientCore core;
  std::vector<StaticPlacement> scenery;
  std::vector<std::string> asset_ids;  // distinct, ascending byte order
  std::array<std::int32_t, 3> target_mm{};
  sl_platform::json::Value receipt;
};

// Where the content data directory and the keyboard bindings come from; the defaults are the
// program's own (sl_content::data_root() and the shipped keyboard document).
struct Sources {
  std::filesystem::path data_root;
  std::string_view keyboard_json;

  static Sources shipped();
};

// bounded_read
//   The whole regular file, at most `maximum` bytes, read through a limit of maximum + 1.
//   Errors: Admission (system text) when it cannot be opened or read; Admission "scene input must
//   be a regular file"; Capacity "scene input byte bound" when empty or longer than `maximum`.
Result<std::vector<std::uint8_t>> bounded_read(const std::string& path, std::uint64_t maximum);

// file_sha256
//   SHA-256 (lower-case hex) of the file, streamed in 8192-byte blocks; Capacity "capture file
//   byte bound" as soon as more than `maximum` bytes were read; Admission with the system text
//   when it cannot be opened or read.
Result<std::string> file_sha256(const std::string& path, std::uint64_t maximum);

// empty_core: the empty client core with the preview rig at the target's (east, south).
Result<sl_client_core::ClientCore> empty_core(const Options& options, const std::array<std::int32_t, 3>& target,
                                              std::string_view keyboard_json);

// prepare_frame: the frame of the empty scene at the target (ground known only at the target).
Result<Frame> prepare_frame(const Prepared& prepared, std::uint32_t width, std::uint32_t height);

// prepare: every read, admission and decode, and the dry-run frame. Creates nothing.
Result<Prepared> prepare(sl_content::AdmittedPack pack, const Options& options, const Sources& sources);

// write_json: the pretty receipt (members sorted) as the whole file, created or replaced.
Result<void> write_json(const std::string& path, const sl_platform::json::Value& value);

// capture: device, render, public-scene.png, the `capture` member and capture.json.
Result<void> capture(Prepared& prepared, const Options& options);

// run: prepare, the new output directory, capture (failure.json on failure), receipt.json and
// the closing line on standard output (through sl_platform::process::print: a lost line fails
// the program at its end, not the preview).
Result<void> run(sl_content::AdmittedPack pack, const Options& options, const Sources& sources = Sources::shipped());

}  // namespace sl_client_gpu::scene_preview
