/*
 * Renders an admitted scene without actors to a PNG and records how it was made in JSON. run
 * drives the steps: prepare admits the documents, loads the assets and dry-runs a frame, capture
 * draws and hashes the image, and an optional window follows. They share one Prepared, whose
 * receipt grows from step to step and is written out at several points. The window step moves the
 * other contents out of Prepared, so it has to come after capture. Errors before the output
 * directory exists are only returned, while a failed capture or window also leaves a failure.json.
 */
#include "sl_client_gpu/scene_preview.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "sl_client_gpu/cli.hpp"
#include "sl_client_gpu/gpu.hpp"
#include "sl_client_gpu/native_window.hpp"
#include "sl_client_gpu/provenance.hpp"
#include "sl_client_gpu/scene.hpp"
#include "sl_client_gpu/smoke.hpp"
#include "sl_client_gpu/smoke_capture.hpp"
#include "sl_content/pack.hpp"
#include "sl_content/scene_manifest.hpp"
#include "sl_content/world_import.hpp"
#include "sl_intent/bindings.hpp"
#include "sl_platform/crypto.hpp"
#include "sl_platform/fs.hpp"
#include "sl_platform/process.hpp"
#include "sl_platform/text.hpp"

namespace sl_client_gpu::scene_preview {

namespace json = sl_platform::json;

namespace {

constexpr std::string_view SCOPE = "admitted public-scene preview; no game session";
constexpr std::string_view LIMITATIONS[] = {
    "Public static placement preview, not playable-town or visual acceptance",
    "Empty ClientCore: no actors, catalog, server connection or gameplay authority",
    "Camera elevation is an explicit view target, not terrain or collision sampling",
    "Static supported assets only; logical GPU byte charges are not measured VRAM",
    "No cadence, FPS or cross-platform qualification",
};

std::string system_text(int error_number) { return sl_platform::fs::IoError::from_errno(error_number).message(); }

// Opens `path` for reading without ever blocking on it (a FIFO is refused after the open, not
// waited on) and checks that it is a regular file.
Result<sl_platform::fs::File> open_input(const std::string& path, std::string_view not_regular) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error(ErrorCode::Admission, system_text(errno)));
  sl_platform::fs::File file(fd);
  struct stat st {};
  // Checks the open descriptor rather than the path, so the file that is tested is the file that
  // gets read, even if the path is replaced in between.
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(Error(ErrorCode::Admission, system_text(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error(ErrorCode::Admission, not_regular));
  return file;
}

// Replaces (or adds) member `key` of an object.
void set(json::Value& object, std::string_view key, json::Value value) {
  // Replacing matters for "status": capture sets it to "captured", and a later window failure has
  // to overwrite that value instead of adding a second member.
  for (json::Member& member : object.as_object())
    if (member.key == key) {
      member.value = std::move(value);
      return;
    }
  object.insert(std::string(key), std::move(value));
}

std::string join(const std::string& dir, std::string_view name) {
  std::string path = dir;
  // Both "out" and "out/" give "out/x" for the name "x"; an empty directory gives just "x".
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

// The orbit window over the decoded preview, which moves into the window (the receipt stays);
// its summary object on success.
Result<json::Value> run_orbit_window(Prepared& prepared, std::uint64_t frames) {
  // After these moves only the receipt and target_mm of prepared may still be used. The callers
  // rely on that: what follows, on success or failure, touches the receipt alone.
  native_window::PublicWindow content{std::move(prepared.library), std::move(prepared.core),
                                      std::move(prepared.scenery), std::move(prepared.asset_ids),
                                      prepared.target_mm};
  return native_window::run_public_scene(std::move(content), frames);
}

Result<void> fail(Prepared& prepared, const Options& options, Error error, std::string_view status) {
  set(prepared.receipt, "status", status);
  // Always ends in an error. The caller's error is returned once failure.json is written, but if
  // that write fails, the write error is returned in its place.
  json::Value detail = json::Value::object();
  detail.insert("code", name(error.code));
  // Copied rather than moved, because the same error is returned at the end.
  detail.insert("detail", error.detail);
  set(prepared.receipt, "error", std::move(detail));
  if (auto written = write_json(join(options.out, "failure.json"), prepared.receipt); !written)
    return std::unexpected(std::move(written.error()));
  return std::unexpected(std::move(error));
}

}  // namespace

Sources Sources::shipped() { return Sources{sl_content::data_root(), sl_intent::shipped_keyboard_json()}; }

Result<std::vector<std::uint8_t>> bounded_read(const std::string& path, std::uint64_t maximum) {
  auto file = open_input(path, "scene input must be a regular file");
  if (!file) return std::unexpected(std::move(file.error()));
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> block(64 * 1024);
  // One byte more than allowed is requested, so an oversized file can be told from one that just
  // fits without reading all of it. With maximum 10, a 25-byte file stops at 11 bytes and is
  // refused, while a 10-byte file reads 10, then finds the end and passes.
  const std::uint64_t limit = maximum + 1;
  while (bytes.size() < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), limit - bytes.size()));
    auto n = file->read_some(std::span<std::uint8_t>(block.data(), want));
    if (!n) return std::unexpected(Error(ErrorCode::Admission, n.error().message()));
    // A read may return fewer bytes than wanted; only zero means the end of the file.
    if (*n == 0) break;
    bytes.insert(bytes.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  // An empty file is refused with the same error as one that is too large.
  if (bytes.empty() || bytes.size() > maximum) return std::unexpected(Error(ErrorCode::Capacity, "scene input byte bound"));
  return bytes;
}

// Hashes block by block, so memory use stays at one block whatever the file size. Unlike
// bounded_read it accepts an empty file, which yields the digest of no input.
Result<std::string> file_sha256(const std::string& path, std::uint64_t maximum) {
  auto file = open_input(path, "capture file must be a regular file");
  if (!file) return std::unexpected(std::move(file.error()));
  sl_platform::crypto::Sha256 hasher;
  std::vector<std::uint8_t> block(HASH_BLOCK_BYTES);
  std::uint64_t total = 0;
  for (;;) {
    auto n = file->read_some(block);
    if (!n) return std::unexpected(Error(ErrorCode::Admission, n.error().message()));
    if (*n == 0) break;
    total += *n;
    // Tested before the block is hashed; a file of exactly maximum bytes still passes.
    if (total > maximum) return std::unexpected(Error(ErrorCode::Capacity, "capture file byte bound"));
    hasher.update(std::span<const std::uint8_t>(block.data(), *n));
  }
  return sl_platform::crypto::sha256_hex(hasher.finish());
}

Result<sl_client_core::ClientCore> empty_core(const Options& options, const std::array<std::int32_t, 3>& target,
                                              std::string_view keyboard_json) {
  auto doc = sl_intent::BindingDoc::parse(keyboard_json);
  if (!doc)
    return std::unexpected(Error(ErrorCode::Admission, "shipped keyboard bindings: " + sl_intent::debug_form(doc.error())));
  sl_client_core::ClientCore core(sl_intent::BindingSet::from_defaults(*doc));
  sl_client_core::CameraRig rig;
  // The rig gets only the east and south coordinates of the target. The height reaches the camera
  // separately, through the ground function in prepare_frame.
  rig.attachment = sl_client_core::RigAttachment::point(target[0], target[2]);
  rig.distance_mm = options.distance_mm;
  rig.pitch_millideg = options.pitch_millideg;
  rig.yaw_millideg = options.yaw_millideg;
  core.set_rig(rig);
  return core;
}

Result<Frame> prepare_frame(const Prepared& prepared, std::uint32_t width, std::uint32_t height) {
  const std::array<std::int32_t, 3> target = prepared.target_mm;
  // Known only at the target itself: there the camera looks at the requested absolute point.
  const auto ground = [target](GroundPoint point) -> std::optional<float> {
    // Exact comparison works because both sides are integers and empty_core anchors the rig at
    // these same two values. Any other point gets no ground height.
    if (point.first != target[0] || point.second != target[2]) return std::nullopt;
    // Millimetres become metres with the eye offset taken off, so adding that offset back gives
    // the requested height: 12000 mm returns 12.0 - EYE_OFFSET_M.
    return static_cast<float>(target[1]) * 0.001f - EYE_OFFSET_M;
  };
  const Bindings none;
  // This is the six-argument frame builder, not the prepare defined below, which admits the
  // inputs.
  auto frame = prepare(prepared.core.scene(), none, prepared.scenery, ground, Limits::defaults(), {width, height});
  if (!frame) return std::unexpected(std::move(frame.error()));
  // Makes the absence of actors a checked condition instead of an assumption; both the dry run and
  // the real capture pass through here.
  if (frame->stats.actors != 0)
    return std::unexpected(Error(ErrorCode::Admission, "public scene preview unexpectedly contained actors"));
  return frame;
}

Result<Prepared> prepare(sl_content::AdmittedPack pack, const Options& options, const Sources& sources) {
  // 1-3. The documents, bounded.
  auto scope_bytes = bounded_read(options.scope, sl_content::MAX_SIDECAR_BYTES);
  // The three buffers are kept until the receipt is filled, because the digests recorded there are
  // taken from the same bytes that were admitted, not from a second read of the files.
  if (!scope_bytes) return std::unexpected(std::move(scope_bytes.error()));
  auto scene_bytes = bounded_read(options.scene, sl_content::MAX_SIDECAR_BYTES);
  if (!scene_bytes) return std::unexpected(std::move(scene_bytes.error()));
  auto layout_bytes = bounded_read(options.layout, sl_content::MAX_LAYOUT_BYTES);
  if (!layout_bytes) return std::unexpected(std::move(layout_bytes.error()));
  // 4-5. The rules digest of the authored content, and the world pin.
  auto content = sl_content::ContentPack::load(sources.data_root);
  if (!content) return std::unexpected(Error(ErrorCode::Admission, content.error().to_string()));
  auto rules = sl_content::rules_sha256(*content);
  if (!rules) return std::unexpected(Error(ErrorCode::Admission, sl_content::to_string(rules.error())));
  sl_content::WorldPin pin;
  // The layout digest and source identity are the caller's claims from the options, whereas the
  // rules digest is computed here from the content under data_root.
  pin.layout_sha256 = options.layout_sha256;
  pin.source = sl_content::SourceIdentity{options.source_revision, options.plan_sha256, options.recipe_sha256,
                                          options.projector_sha256};
  pin.rules_sha256 = *rules;
  // 6-7. World, scope and scene admission.
  auto world = sl_content::admit_world(*layout_bytes, pin);
  if (!world) return std::unexpected(Error(ErrorCode::Admission, sl_content::to_string(world.error())));
  auto scene = sl_content::admit_scene(pack, *scope_bytes, *scene_bytes, *layout_bytes, *world);
  if (!scene) return std::unexpected(Error(ErrorCode::Admission, sl_content::to_string(scene.error())));
  // 8-9. The camera target.
  std::array<std::int32_t, 3> target{};
  if (options.target_mm) {
    // The list can have any length, so it is checked before the copy into the fixed array of
    // three.
    if (options.target_mm->size() != 3)
      return std::unexpected(Error(ErrorCode::Admission, "camera target needs east/up/south millimetres"));
    std::copy(options.target_mm->begin(), options.target_mm->end(), target.begin());
  } else {
    if (scene->placements().empty())
      return std::unexpected(Error(ErrorCode::Admission, "an empty public scene needs an explicit camera target"));
    // Without an explicit target the camera looks at the first placement in scene order.
    target = scene->placements().front().position_mm;
  }
  // Applies to the default target as well as to a requested one; a coordinate exactly on the bound
  // is accepted.
  for (std::int32_t c : target)
    if (c < -TARGET_BOUND_MM || c > TARGET_BOUND_MM)
      return std::unexpected(Error(ErrorCode::Capacity, "camera target outside scene bounds"));
  // 10. The receipt so far.
  json::Value receipt = json::Value::object();
  receipt.insert("schema", RECEIPT_SCHEMA);
  receipt.insert("scope", SCOPE);
  receipt.insert("source", provenance::source_receipt());
  // Everything the receipt needs from the pack is read in this section, because the pack is moved
  // away when the assets are decoded.
  receipt.insert("content_id", pack.manifest().content_id);
  receipt.insert("pack_manifest_sha256", pack.manifest_sha256());
  receipt.insert("profile", sl_content::as_str(pack.manifest().profile));
  receipt.insert("content_revision", scene->content_revision());
  receipt.insert("scope_sha256", sl_content::sha256(*scope_bytes));
  receipt.insert("scene_sha256", sl_content::sha256(*scene_bytes));
  receipt.insert("layout_sha256", sl_content::sha256(*layout_bytes));
  {
    json::Value identity = json::Value::object();
    identity.insert("revision", options.source_revision);
    identity.insert("plan_sha256", options.plan_sha256);
    identity.insert("recipe_sha256", options.recipe_sha256);
    identity.insert("projector_sha256", options.projector_sha256);
    receipt.insert("source_identity", std::move(identity));
  }
  receipt.insert("rules_metadata_sha256", pin.rules_sha256);
  receipt.insert("datum_mm", scene->datum_mm());
  {
    json::Value array = json::Value::array();
    for (std::int32_t c : target) array.push(c);
    receipt.insert("camera_target_mm", std::move(array));
    json::Value requested = json::Value::object();
    requested.insert("distance_mm", options.distance_mm);
    requested.insert("pitch_millideg", options.pitch_millideg);
    requested.insert("yaw_millideg", options.yaw_millideg);
    receipt.insert("camera_requested", std::move(requested));
  }
  receipt.insert("collector", "not_connected");
  // Written as a JSON null, so the member is present but claims no measurement.
  receipt.insert("performance", nullptr);
  {
    json::Value limitations = json::Value::array();
    for (std::string_view text : LIMITATIONS) limitations.push(text);
    receipt.insert("limitations", std::move(limitations));
  }
  // 11-12. Decode every placement's asset.
  auto decoded = PublicScene::create(std::move(pack), *scene, Limits::defaults());
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // into_parts can only be called on an rvalue, hence the move; decoded must not be used
  // afterwards.
  auto [library, scenery] = std::move(*decoded).into_parts();
  std::vector<std::string> asset_ids;
  // Several placements may share an asset, and the preload list should name it once. Sorting comes
  // first because unique drops only neighbouring duplicates: b, a, b becomes a, b, b and then a,
  // b.
  for (const StaticPlacement& placement : scenery) asset_ids.push_back(placement.asset_id.str());
  std::sort(asset_ids.begin(), asset_ids.end());
  asset_ids.erase(std::unique(asset_ids.begin(), asset_ids.end()), asset_ids.end());
  // 13. The empty core.
  auto core = empty_core(options, target, sources.keyboard_json);
  if (!core) return std::unexpected(std::move(core.error()));
  Prepared prepared{std::move(library), std::move(*core), std::move(scenery), std::move(asset_ids), target,
                    std::move(receipt)};
  // 14. Dry run.
  if (auto frame = prepare_frame(prepared, options.width, options.height); !frame)
    return std::unexpected(std::move(frame.error()));
  // The dry-run frame is thrown away and capture builds its own at the same size. Its purpose is
  // to let a frame error surface before run creates the output directory.
  return prepared;
}

Result<void> write_json(const std::string& path, const json::Value& value) {
  // Members are written in sorted order, so the order of the insert and set calls does not affect
  // the file.
  const std::string text = json::write(value, json::WriteOptions{json::Style::Pretty, json::MemberOrder::Sorted});
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // The replacement is atomic, so a reader finds either the previous file or the complete new one,
  // not a half-written receipt.
  if (auto written = sl_platform::fs::replace_file_atomically(path, bytes); !written)
    return std::unexpected(Error(ErrorCode::Capture, written.error().message()));
  return {};
}

// Needs options.out to exist already. It leaves the library, core and scenery in place for the
// window, and changes only the receipt.
Result<void> capture(Prepared& prepared, const Options& options) {
  auto frame = prepare_frame(prepared, options.width, options.height);
  if (!frame) return std::unexpected(std::move(frame.error()));
  auto renderer = Renderer::create(gpu::instance(), nullptr, Limits::defaults());
  if (!renderer) return std::unexpected(std::move(renderer.error()));
  // Uploads by the deduplicated id list before drawing, so an asset that cannot be loaded fails
  // here and no image is written.
  if (auto loaded = renderer->preload(prepared.library, prepared.asset_ids); !loaded)
    return std::unexpected(std::move(loaded.error()));
  const sl_platform::gpu::AdapterInfo adapter = renderer->adapter().info();
  auto captured = renderer->capture(*frame, options.width, options.height);
  if (!captured) return std::unexpected(std::move(captured.error()));
  const std::string image = join(options.out, IMAGE_NAME);
  if (auto written = smoke::write_png(image, options.width, options.height, captured->pixels); !written)
    return std::unexpected(std::move(written.error()));
  // The count is recorded but not judged; no value of it makes the capture fail.
  const std::uint64_t different = smoke_capture::pixels_different_from_first(captured->pixels);
  json::Value object = json::Value::object();
  object.insert("path", IMAGE_NAME);
  object.insert("width", options.width);
  object.insert("height", options.height);
  // Two digests are kept: this one covers the raw pixels and does not depend on how the PNG is
  // encoded, while png_sha256 is computed by reading the written file back.
  object.insert("rgba_sha256", sl_platform::crypto::sha256_hex(sl_platform::crypto::sha256(captured->pixels)));
  auto png_sha256 = file_sha256(image, MAX_PNG_BYTES);
  if (!png_sha256) return std::unexpected(std::move(png_sha256.error()));
  object.insert("png_sha256", *png_sha256);
  object.insert("actors", frame->stats.actors);
  object.insert("placements", frame->stats.scenery);
  json::Value ids = json::Value::array();
  for (const std::string& id : prepared.asset_ids) ids.push(id);
  object.insert("asset_ids", std::move(ids));
  object.insert("pixels_different_from_first", different);
  object.insert("draw_calls", captured->stats.draw_calls);
  object.insert("rig_clamped", frame->stats.rig_clamped);
  object.insert("decoded_bytes", prepared.library.decoded_bytes());
  object.insert("gpu_logical_bytes", captured->stats.logical_resident_bytes);
  object.insert("adapter", smoke_capture::adapter_json(adapter));
  set(prepared.receipt, "capture", std::move(object));
  set(prepared.receipt, "status", "captured");
  // Written before any window opens, so the capture record stays on disk even if the window then
  // fails.
  return write_json(join(options.out, "capture.json"), prepared.receipt);
}

// The order carries the guarantees: all admission and decoding comes first, so bad input leaves no
// directory behind, and receipt.json comes last, so it exists only if the capture and any
// requested window succeeded.
Result<void> run(sl_content::AdmittedPack pack, const Options& options, const Sources& sources) {
  auto prepared = prepare(std::move(pack), options, sources);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // The parent of the directory itself: "a/b/" names b under a, like "a/b".
  std::string trimmed = options.out;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // The trimming decides which directory is the parent. For "a/b/" parent_path would give "a/b"
  // itself, which would then be created here and make the mkdir below fail; trimmed to "a/b" it
  // gives "a".
  const std::filesystem::path out(trimmed);
  // A bare name such as "b" has no parent part, so there is nothing to create.
  if (out.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(out.parent_path(), ec);
    if (ec) return std::unexpected(Error(ErrorCode::Admission, ec.message()));
  }
  // mkdir fails if the path already exists, so the files of an earlier run are never overwritten
  // or mixed with new ones.
  if (::mkdir(options.out.c_str(), 0755) != 0)
    return std::unexpected(Error(ErrorCode::Capture, "new preview directory required: " + system_text(errno)));
  if (auto captured = capture(*prepared, options); !captured) {
    // A missing adapter gets its own status, so a reader of failure.json can tell a machine that
    // cannot render from a render that went wrong.
    const std::string_view status =
        captured.error().code == ErrorCode::AdapterUnavailable ? "unavailable" : "failed";
    return fail(*prepared, options, std::move(captured.error()), status);
  }
  if (options.window_frames) {
    auto summary = run_orbit_window(*prepared, *options.window_frames);
    // By now the receipt holds the capture details, so failure.json contains them too, with the
    // status changed from "captured".
    if (!summary) return fail(*prepared, options, std::move(summary.error()), "native_window_failed");
    set(prepared->receipt, "native_window", std::move(*summary));
  }
  if (auto written = write_json(join(options.out, "receipt.json"), prepared->receipt); !written)
    return std::unexpected(std::move(written.error()));
  const std::string line = "public-scene preview captured; " + terminal_safe(options.out) + "\n";
  // The preview and its receipt stand; a lost line fails the program at its end.
  (void)sl_platform::process::print(line);
  return {};
}

}  // namespace sl_client_gpu::scene_preview
