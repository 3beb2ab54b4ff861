/*
 * Runs the fixture scene through a fixed series of GPU captures and records the outcome as PNG
 * files and a JSON receipt. The stages share one core, and the withdrawal in stage 2 changes it
 * for good, so their order matters: later frames hold two actors where the first holds three.
 * Stages after the first mostly prove themselves by comparing pixels with an earlier capture,
 * which demands exact equality or a difference. The first failure returns at once, leaving PNGs
 * already written, and the receipt comes last, so a newly written one means the checks passed.
 * write_failure() records an error in a separate file.
 */
#include "sl_client_gpu/smoke_capture.hpp"

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "sl_client_gpu/cli.hpp"
#include "sl_client_gpu/frame.hpp"
#include "sl_client_gpu/gpu.hpp"
#include "sl_client_gpu/provenance.hpp"
#include "sl_client_gpu/smoke.hpp"
#include "sl_content/pack_manifest.hpp"
#include "sl_platform/crypto.hpp"
#include "sl_platform/fs.hpp"
#include "sl_platform/process.hpp"

namespace sl_client_gpu::smoke_capture {

namespace json = sl_platform::json;

// Takes the first pixel as the background colour and counts the pixels that differ from it in any
// channel, alpha included. Three pixels A, B, A give 1. A buffer shorter than one pixel gives 0,
// and trailing bytes that do not fill a pixel are ignored. The count means "non-background" as
// long as nothing is drawn over the first pixel.
std::uint64_t pixels_different_from_first(std::span<const std::uint8_t> rgba) noexcept {
  if (rgba.size() < 4) return 0;
  std::uint64_t count = 0;
  for (std::size_t i = 4; i + 4 <= rgba.size(); i += 4)
    if (std::memcmp(rgba.data() + i, rgba.data(), 4) != 0) ++count;
  return count;
}

json::Value adapter_json(const sl_platform::gpu::AdapterInfo& info) {
  json::Value adapter = json::Value::object();
  adapter.insert("backend", sl_platform::gpu::backend_name(info.backend));
  adapter.insert("device", info.device);
  adapter.insert("device_type", sl_platform::gpu::device_type_name(info.device_type));
  adapter.insert("driver", info.driver);
  adapter.insert("driver_info", info.driver_info);
  adapter.insert("name", info.name);
  adapter.insert("vendor", info.vendor);
  return adapter;
}

namespace {

constexpr std::string_view RECEIPT_SCOPE = "admitted asset + real ClientCore downstream/disclosure + static GPU draw fixture";
constexpr std::string_view LIMITATIONS[] = {
    "Explicit flat-ground glider fixture, not canonical world content",
    "No real server session, terrain cook or Standard/HD art acceptance",
    "Static GLBs only; animated/skinned meshes explicitly refused",
    "GPU bytes are logical resource charges, not measured driver VRAM",
    "No FPS, Mac or Linux qualification",
    "Device destroy/recreate is controlled recovery, not a real driver reset",
};

// Sorted members make the text independent of the order of the insert calls below. Arrays keep
// their order, so captures are listed in the order of the stages.
constexpr json::WriteOptions PRETTY_SORTED{json::Style::Pretty, json::MemberOrder::Sorted};

// Callers pass raw RGBA pixels, not the PNG file, so the recorded hashes do not depend on
// compression or on the text chunk in the file.
std::string digest(std::span<const std::uint8_t> bytes) {
  return sl_platform::crypto::sha256_hex(sl_platform::crypto::sha256(bytes));
}

std::string join(const std::string& dir, std::string_view name) {
  std::string path = dir;
  // Adds a separator just where one is needed: "out" and "out/" both give "out/before.png", and an
  // empty directory gives the relative name "before.png".
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

Error capture_error(std::string_view detail) { return Error(ErrorCode::Capture, detail); }

// A flat ground: every query answers 0 m.
constexpr auto flat_ground = [](GroundPoint) -> std::optional<float> { return 0.0f; };

// Used for the first renderer and again after the device is destroyed, so both start from the same
// limits and the same preloaded asset. That keeps the final pixel comparison about the device and
// not about the setup.
Result<Renderer> make_renderer(const sl_platform::gpu::Instance& instance, const Limits& limits,
                               AssetLibrary& library, std::string_view asset) {
  auto renderer = Renderer::create(instance, nullptr, limits);
  if (!renderer) return std::unexpected(std::move(renderer.error()));
  const std::string ids[] = {std::string(asset)};
  if (auto loaded = renderer->preload(library, ids); !loaded) return std::unexpected(std::move(loaded.error()));
  return std::move(*renderer);
}

// Writes the capture as `name` under `out`.
Result<void> write_capture(const std::string& out, std::string_view name, std::uint32_t width, std::uint32_t height,
                           const Captured& captured) {
  return smoke::write_png(join(out, name), width, height, captured.pixels);
}

}  // namespace

// Expects a directory without captures from an earlier run, because write_png refuses existing
// names; a second run into the same place stops at before.png. The receipt is different and is
// replaced.
Result<void> capture(AssetLibrary& library, std::string_view asset, const std::string& out, std::uint32_t width,
                     std::uint32_t height) {
  const Limits limits = Limits::defaults();
  auto fixture = smoke::fixture(asset);
  if (!fixture) return std::unexpected(std::move(fixture.error()));
  const sl_platform::gpu::Instance instance = gpu::instance();
  auto renderer = make_renderer(instance, limits, library, asset);
  if (!renderer) return std::unexpected(std::move(renderer.error()));
  // Copied by value because the receipt and the closing line still need it after this renderer has
  // been destroyed in stage 6.
  const sl_platform::gpu::AdapterInfo adapter = renderer->adapter().info();
  json::Value captures = json::Value::array();

  // 1. Before.
  auto before_frame = prepare(fixture->core.scene(), fixture->bindings, fixture->scenery, flat_ground, limits,
                              {width, height});
  if (!before_frame) return std::unexpected(std::move(before_frame.error()));
  auto before = renderer->capture(*before_frame, width, height);
  if (!before) return std::unexpected(std::move(before.error()));
  const std::uint64_t coloured = pixels_different_from_first(before->pixels);
  // Guards the later comparisons against a blank image. A frame of one uniform colour counts 0 and
  // fails here, before any file is written.
  if (coloured < 100) return std::unexpected(capture_error("fixture produced fewer than 100 non-background pixels"));
  if (auto w = write_capture(out, "before.png", width, height, *before); !w) return std::unexpected(std::move(w.error()));
  {
    json::Value entry = json::Value::object();
    entry.insert("actors", before_frame->stats.actors);
    entry.insert("draw_calls", before->stats.draw_calls);
    entry.insert("non_background_pixels", coloured);
    entry.insert("path", "before.png");
    entry.insert("rgba_sha256", digest(before->pixels));
    entry.insert("scenery", before_frame->stats.scenery);
    captures.push(std::move(entry));
  }

  // 2. Withdrawal on the wire.
  if (auto w = smoke::withdraw(fixture->core); !w) return std::unexpected(std::move(w.error()));
  // The frame has to be prepared again, since before_frame was built from the scene as it stood
  // before the drop.
  auto withdrawn_frame = prepare(fixture->core.scene(), fixture->bindings, fixture->scenery, flat_ground, limits,
                                 {width, height});
  if (!withdrawn_frame) return std::unexpected(std::move(withdrawn_frame.error()));
  auto withdrawn = renderer->capture(*withdrawn_frame, width, height);
  if (!withdrawn) return std::unexpected(std::move(withdrawn.error()));
  // The two conditions cover different halves of the path: the actor count shows that the core
  // applied the drop (3 - 1 = 2), and the pixel comparison shows that the change reached the
  // rendered image.
  if (withdrawn_frame->stats.actors != 2 || withdrawn->pixels == before->pixels)
    return std::unexpected(capture_error("wire withdrawal did not change the actual GPU output"));
  if (auto w = write_capture(out, "withdrawn.png", width, height, *withdrawn); !w)
    return std::unexpected(std::move(w.error()));
  {
    json::Value entry = json::Value::object();
    entry.insert("actors", withdrawn_frame->stats.actors);
    entry.insert("path", "withdrawn.png");
    entry.insert("rgba_sha256", digest(withdrawn->pixels));
    captures.push(std::move(entry));
  }

  // 3. Missing content: no appearance bindings.
  const Bindings unbound;
  auto missing_frame = prepare(fixture->core.scene(), unbound, fixture->scenery, flat_ground, limits, {width, height});
  if (!missing_frame) return std::unexpected(std::move(missing_frame.error()));
  auto missing = renderer->capture(*missing_frame, width, height);
  if (!missing) return std::unexpected(std::move(missing.error()));
  // Both remaining actors must be reported as unbound and still be counted as actors, so missing
  // content does not hide them. The comparison is with the withdrawn image, which has the same
  // actors and scenery, so the bindings are the sole input that changed.
  if (missing_frame->stats.missing_bindings != 2 || missing_frame->stats.actors != 2 ||
      missing->pixels == withdrawn->pixels)
    return std::unexpected(capture_error("missing-content markers did not preserve disclosed instances"));
  if (auto w = write_capture(out, "missing-content.png", width, height, *missing); !w)
    return std::unexpected(std::move(w.error()));
  {
    json::Value entry = json::Value::object();
    // The literals are backed by the check above, which returns unless both counts are exactly 2.
    entry.insert("actors", std::uint64_t{2});
    entry.insert("missing_bindings", std::uint64_t{2});
    entry.insert("path", "missing-content.png");
    entry.insert("rgba_sha256", digest(missing->pixels));
    captures.push(std::move(entry));
  }

  // 4. Depth order: two overlapping opaque draws in both orders.
  auto depth_frame = prepare(fixture->core.scene(), fixture->bindings, {}, flat_ground, limits, {width, height});
  // This frame is prepared for its camera; its actor draws are discarded below and replaced by two
  // hand-placed ones.
  if (!depth_frame) return std::unexpected(std::move(depth_frame.error()));
  // A unit vector from the eye towards a fixed point in the scene. Placing both objects along it,
  // at 8 and 13 units, puts their origins on one line of sight, so the nearer one overlaps the
  // farther one on screen.
  const glm::vec3 forward = glm::normalize(glm::vec3(0.0f, 1.2f, 1.5f) - depth_frame->eye);
  depth_frame->draws.clear();
  depth_frame->draws.push_back(
      Draw{AssetId(asset), glm::translate(glm::mat4(1.0f), depth_frame->eye + forward * 8.0f), std::nullopt});
  depth_frame->draws.push_back(
      Draw{AssetId(asset), glm::translate(glm::mat4(1.0f), depth_frame->eye + forward * 13.0f), std::nullopt});
  auto near_first = renderer->capture(*depth_frame, width, height);
  if (!near_first) return std::unexpected(std::move(near_first.error()));
  // Swapping the list changes the submission order and nothing else: same camera, same transforms,
  // same asset.
  std::swap(depth_frame->draws[0], depth_frame->draws[1]);
  auto far_first = renderer->capture(*depth_frame, width, height);
  if (!far_first) return std::unexpected(std::move(far_first.error()));
  // With working depth testing the nearer surface wins in either order. Without it the later draw
  // would cover the earlier one, and the two images would differ where the objects overlap.
  if (near_first->pixels != far_first->pixels)
    return std::unexpected(capture_error("opaque depth result depends on draw order"));
  if (auto w = write_capture(out, "depth-order.png", width, height, *near_first); !w)
    return std::unexpected(std::move(w.error()));
  {
    json::Value entry = json::Value::object();
    entry.insert("opposing_draw_orders_equal", true);
    entry.insert("path", "depth-order.png");
    entry.insert("rgba_sha256", digest(near_first->pixels));
    entry.insert("scope", "separate overlapping opaque fixture");
    captures.push(std::move(entry));
  }

  // 5. Resize.
  auto resized_frame = prepare(fixture->core.scene(), fixture->bindings, fixture->scenery, flat_ground, limits,
                               {RESIZED_WIDTH, RESIZED_HEIGHT});
  // This frame outlives the stage: it is drawn again on the recreated device, so both images come
  // from identical input.
  if (!resized_frame) return std::unexpected(std::move(resized_frame.error()));
  auto resized = renderer->capture(*resized_frame, RESIZED_WIDTH, RESIZED_HEIGHT);
  if (!resized) return std::unexpected(std::move(resized.error()));
  if (auto w = write_capture(out, "resized.png", RESIZED_WIDTH, RESIZED_HEIGHT, *resized); !w)
    return std::unexpected(std::move(w.error()));
  {
    json::Value entry = json::Value::object();
    entry.insert("height", RESIZED_HEIGHT);
    entry.insert("path", "resized.png");
    entry.insert("rgba_sha256", digest(resized->pixels));
    entry.insert("width", RESIZED_WIDTH);
    captures.push(std::move(entry));
  }

  // 6. Device recreation: destroy the device, poll once, drop the renderer, build a new one.
  renderer->device().destroy();
  (void)renderer->device().poll();
  // Assigning an error destroys the held Renderer before its successor is built, so the old
  // device's resources are released first. From here on renderer holds no value and must not be
  // dereferenced.
  renderer = std::unexpected(Error(ErrorCode::Device, "released"));
  // The instance and the asset library survive the device, so recreation repeats the renderer
  // setup and the preload without admitting the pack again.
  auto recreated_renderer = make_renderer(instance, limits, library, asset);
  if (!recreated_renderer) return std::unexpected(std::move(recreated_renderer.error()));
  auto recreated = recreated_renderer->capture(*resized_frame, RESIZED_WIDTH, RESIZED_HEIGHT);
  if (!recreated) return std::unexpected(std::move(recreated.error()));
  // Compared with the resized capture, not the first one, because size, frame and scene state are
  // the same there. Equality is exact, byte for byte.
  if (recreated->pixels != resized->pixels)
    return std::unexpected(capture_error("device recreation changed fixture pixels"));
  if (auto w = write_capture(out, "recreated.png", RESIZED_WIDTH, RESIZED_HEIGHT, *recreated); !w)
    return std::unexpected(std::move(w.error()));
  {
    json::Value entry = json::Value::object();
    entry.insert("path", "recreated.png");
    entry.insert("rgba_sha256", digest(recreated->pixels));
    entry.insert("same_as_resized", true);
    captures.push(std::move(entry));
  }

  // The receipt.
  json::Value receipt = json::Value::object();
  receipt.insert("adapter", adapter_json(adapter));
  receipt.insert("asset", asset);
  // Moves the list out, so no further capture entry can be added after this point.
  receipt.insert("captures", std::move(captures));
  receipt.insert("collector", "not_connected");
  receipt.insert("decoded_bytes", library.decoded_bytes());
  // Taken from the recreated renderer's last capture, so it describes the resources of the second
  // device, not a sum over both.
  receipt.insert("gpu_logical_bytes", recreated->stats.logical_resident_bytes);
  {
    json::Value initial = json::Value::object();
    // The fixture's starting population: two actors on stream 1, one on stream 2, and two scenery
    // placements. Changing the rows or the scenery in smoke::fixture() means changing these
    // literals too.
    initial.insert("actors", std::uint64_t{3});
    initial.insert("camera_upload_bytes", std::uint64_t{80});
    initial.insert("draw_calls", before->stats.draw_calls);
    initial.insert("instance_upload_bytes", before->stats.instance_upload_bytes);
    initial.insert("scenery", std::uint64_t{2});
    receipt.insert("initial_frame", std::move(initial));
  }
  json::Value limitations = json::Value::array();
  for (std::string_view text : LIMITATIONS) limitations.push(text);
  receipt.insert("limitations", std::move(limitations));
  receipt.insert("pack_manifest_sha256", library.pack().manifest_sha256());
  // An explicit null keeps the member present while stating that nothing was measured, in line
  // with the limitations list.
  receipt.insert("performance", nullptr);
  receipt.insert("profile", sl_content::as_str(library.pack().manifest().profile));
  receipt.insert("schema", SCHEMA);
  receipt.insert("scope", RECEIPT_SCOPE);
  receipt.insert("source", provenance::source_receipt());
  // Can be written unconditionally because every failed check above has already returned.
  receipt.insert("status", "passed");
  const std::string text = json::write(receipt, PRETTY_SORTED);
  auto dir = sl_platform::fs::Dir::open(out);
  if (!dir) return std::unexpected(capture_error(dir.error().message()));
  // Atomic replacement means a reader finds either the previous receipt or the complete new one,
  // not a half-written file.
  if (auto w = dir->replace_atomically("receipt.json", text); !w) return std::unexpected(capture_error(w.error().message()));

  // The device name and the output path come from outside the program, so both pass through
  // terminal_safe before being printed; the backend name comes from the platform layer's own
  // naming function.
  const std::string line = "GPU fixture passed on " + terminal_safe(adapter.name) + " (" +
                           std::string(sl_platform::gpu::backend_name(adapter.backend)) + "); " +
                           terminal_safe(out) + "\n";
  // The capture passed and its files stand; a lost line fails the program at its end.
  (void)sl_platform::process::print(line);
  return {};
}

// Leaves captures from the stages that succeeded untouched and writes beside them. Its own failure
// is returned as plain text, separate from the Error being reported, so the caller can still
// present the original cause.
std::expected<void, std::string> write_failure(const std::string& out, const Error& error) {
  json::Value failure = json::Value::object();
  failure.insert("code", name(error.code));
  failure.insert("detail", error.detail);
  failure.insert("schema", SCHEMA);
  failure.insert("scope", FAILURE_SCOPE);
  // Separates a machine without a usable adapter from a fixture that ran and went wrong:
  // AdapterUnavailable gives "unavailable", while a Capture or Device error gives "failed".
  failure.insert("status", error.code == ErrorCode::AdapterUnavailable ? "unavailable" : "failed");
  auto dir = sl_platform::fs::Dir::open(out);
  if (!dir) return std::unexpected(dir.error().message());
  if (auto w = dir->replace_atomically("failure.json", json::write(failure, PRETTY_SORTED)); !w)
    return std::unexpected(w.error().message());
  return {};
}

}  // namespace sl_client_gpu::smoke_capture
