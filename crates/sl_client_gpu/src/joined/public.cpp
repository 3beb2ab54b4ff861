/*
 * Prepares public world content in stages and then draws it for a running host.
 * PreparedPublicJoined assembles assets without a host and can preload them; bind then ties them
 * to one host's world and yields ReadyPublicJoined, whose parts are handed out for use.
 * PublicJoinedFrame remembers the world, frame and catalog it was bound with, and compares them
 * with the host again whenever one is passed in. Live and highlight frames share one drawing path
 * and differ in the scene they read.
 */
#include "sl_client_gpu/joined/public.hpp"

#include <algorithm>

#include "sl_client_gpu/actor_preview.hpp"
#include "sl_client_gpu/actor_preview/activation.hpp"
#include "sl_client_gpu/frame/public_green.hpp"
#include "sl_client_gpu/scene.hpp"
#include "sl_platform/json.hpp"
#include "sl_platform/text.hpp"

namespace sl_client_gpu::joined {

namespace core = sl_client_core;
namespace json = sl_platform::json;

namespace {

Error admission(std::string_view detail) { return Error(ErrorCode::Admission, detail); }

// The kit's world, the frame's gameplay identity and the core's catalog must all agree with what
// was bound. A core with no catalog yet is refused with the same error as one holding a different
// catalog.
sl_client_gpu::Result<void> validate(const DiagnosticHost& host, const sl_transport::WorldIdentity& world,
                                     const sl_content::PublicGreenFrame& frame, const core::CatalogBinding& catalog) {
  const auto& c = host.core();
  const auto* bound = c.catalog();
  // The null test has to stay ahead of the dereference at the end of the condition.
  if (host.session().kit().world != world || world.gameplay() != frame.gameplay_identity() || c.catalog_mismatched() ||
      bound == nullptr || *bound != catalog)
    return std::unexpected(admission("public world/frame/catalog binding differs"));
  return {};
}

}  // namespace

// Combines the identities of world, frame, component, visual pack and catalog into one byte
// context. bind gives it to the highlight reader, and prepare_highlight later compares contexts to
// refuse a view from other content.
sl_client_gpu::Result<highlight::Context> public_context_bytes(const sl_transport::WorldIdentity& world,
                                                               const sl_content::PublicGreenFrame& frame,
                                                               const sl_content::AdmittedPack& pack,
                                                               const core::CatalogBinding& catalog) {
  highlight::PublicIdentity identity{world, frame.frame_identity(), frame.component().identity(),
                                     pack.manifest().content_revision, pack.manifest_sha256(), catalog.identity};
  return highlight::context_bytes(identity);
}

// ---------------------------------------------------------------------------------------------
// Prepared

sl_client_gpu::Result<PreparedPublicJoined> PreparedPublicJoined::prepare(
    std::shared_ptr<const sl_content::PublicGreenFrame> context, sl_content::AdmittedPack visual,
    const sl_content::AdmittedScene& visual_scene, const sl_content::PresentationCatalog& catalog) {
  if (!catalog.validate()) return std::unexpected(admission("public catalog refused"));
  // The catalog is only borrowed, so its identity and ids are copied into a binding that outlives
  // this call.
  core::CatalogBinding binding{catalog.identity(), catalog.ids()};
  // Has to run before the next statement, which moves visual into the scene.
  if (!context->check_public_visual(visual)) return std::unexpected(admission("public Green visual source differs"));
  auto scene = PublicScene::selected_public_green(std::move(visual), visual_scene, context->component().admitted_scene(),
                                                  Limits{});
  if (!scene) return std::unexpected(std::move(scene.error()));
  auto preview = TrinityBindPosePreview::activate_idle(std::move(*scene), catalog);
  if (!preview) return std::unexpected(std::move(preview.error()));
  auto [library, bindings, scenery] = std::move(*preview).into_parts();
  std::vector<std::string> ids;
  // One extra slot for the actor asset, which is added separately from the scenery.
  ids.reserve(scenery.size() + 1);
  for (const auto& placement : scenery) ids.emplace_back(placement.asset_id.view());
  ids.emplace_back(actor_preview::ASSET);
  // unique removes only adjacent repeats, so the sort must come first. Scenery of tree, rock, tree
  // plus the actor leaves three ids.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return PreparedPublicJoined(std::move(library), std::move(context), std::move(binding), std::move(bindings),
                              std::move(scenery), std::move(ids));
}

// Loads the sorted, duplicate-free ids from prepare, covering the actor as well as the scenery.
sl_client_gpu::Result<void> PreparedPublicJoined::preload(Renderer& renderer) {
  return renderer.preload(library_, asset_ids_);
}

sl_client_gpu::Result<ReadyPublicJoined> PreparedPublicJoined::bind(PreparedPublicJoined prepared,
                                                                    const DiagnosticHost& host) {
  // Copied from the host's kit, so the frame keeps its own record of the world to compare with
  // later hosts.
  const sl_transport::WorldIdentity world = host.session().kit().world;
  // This check and the context bytes read members of prepared, so both must come before the moves
  // below.
  if (auto v = validate(host, world, *prepared.context_, prepared.catalog_); !v) return std::unexpected(std::move(v.error()));
  auto context = public_context_bytes(world, *prepared.context_, prepared.library_.pack(), prepared.catalog_);
  if (!context) return std::unexpected(std::move(context.error()));
  // The same bindings the host factories use, so highlights are read with the keys the session was
  // opened with.
  auto bindings = diagnostic_bindings();
  if (!bindings) return std::unexpected(admission("public highlight bindings"));
  // The catalog is not moved here because the next statement still needs it.
  HighlightReader reader(*context, prepared.catalog_, std::move(*bindings));
  PublicJoinedFrame presentation(std::move(prepared.context_), world, std::move(prepared.catalog_), std::move(reader),
                                 std::move(prepared.bindings_), std::move(prepared.scenery_));
  return ReadyPublicJoined(std::move(prepared.library_), std::move(presentation), std::move(prepared.asset_ids_));
}

// ---------------------------------------------------------------------------------------------
// Ready

sl_client_gpu::Result<diagnostics::public_::Context> ReadyPublicJoined::diagnostic_context(
    const DiagnosticHost& host) const {
  // Checked first, so the report cannot describe a host bound to a different world or catalog.
  if (auto v = presentation_.validate_host(host); !v) return std::unexpected(std::move(v.error()));
  const auto& frame = *presentation_.context_;
  const auto& scene = frame.component().admitted_scene();
  const auto& manifest = library_.pack().manifest();
  const auto hex = [](std::span<const std::uint8_t> bytes) { return json::Value(sl_platform::text::hex(bytes)); };
  const auto instance = presentation_.world_.instance();
  const auto gameplay = frame.gameplay_identity();
  const auto frame_id = frame.frame_identity();
  const auto component = frame.component().identity();
  // Big-endian order puts the most significant byte first in the hex text, so 0x0102 prints as
  // 0102.
  const auto catalog = presentation_.catalog_.identity.to_be_bytes();
  json::Array ids;
  for (const auto& id : asset_ids_) ids.emplace_back(id);
  // Members in ascending byte order of their names.
  json::Object object = {
      {"actor_scope", json::Value(std::string(actor_preview::IDLE_LABEL))},
      {"asset_ids", json::Value(std::move(ids))},
      {"authority_content_revision", json::Value(scene.content_revision())},
      {"catalog", hex(catalog)},
      {"component", hex(component)},
      {"datum_mm", json::Value(static_cast<std::int64_t>(scene.datum_mm()))},
      {"frame", hex(frame_id)},
      {"gameplay", hex(gameplay)},
      {"layout_revision", json::Value(scene.layout_revision())},
      {"profile", json::Value(std::string("standard"))},
      {"scene_scope", json::Value(std::string(LABEL))},
      {"source_authority", json::Value(std::string("held original component; visual overlay is presentation only"))},
      {"visual_content_id", json::Value(manifest.content_id)},
      {"visual_content_revision", json::Value(manifest.content_revision)},
      {"visual_manifest_sha256", json::Value(library_.pack().manifest_sha256())},
      {"visual_pack_id", json::Value(manifest.pack_id)},
      {"world_instance", hex(instance)},
  };
  return diagnostics::public_::Context{json::Value(std::move(object))};
}

// Callable only on an rvalue: the members are moved out, so the object must not be used for
// content afterwards.
std::tuple<AssetLibrary, PublicJoinedFrame, std::vector<std::string>> ReadyPublicJoined::into_parts() && {
  return {std::move(library_), std::move(presentation_), std::move(asset_ids_)};
}

// ---------------------------------------------------------------------------------------------
// Frame

sl_client_gpu::Result<void> PublicJoinedFrame::validate_host(const DiagnosticHost& host) const {
  return validate(host, world_, *context_, catalog_);
}

// Shared by prepare_frame and prepare_highlight, which do their own checks first. A scene without
// an active unit or a camera position gives an empty optional, so callers must separate "nothing
// to draw yet" from an error.
sl_client_gpu::Result<std::optional<Frame>> PublicJoinedFrame::prepare_over(const core::SceneView& scene,
                                                                            std::uint32_t width,
                                                                            std::uint32_t height) const {
  if (!scene.active_unit() || !scene.camera().attachment_position_mm) return std::optional<Frame>{};
  auto frame = prepare_public_green(scene, bindings_, scenery_, *context_, Limits{}, Dimensions{width, height});
  if (!frame) return std::unexpected(std::move(frame.error()));
  return std::optional<Frame>(std::move(*frame));
}

sl_client_gpu::Result<std::optional<Frame>> PublicJoinedFrame::prepare_frame(const DiagnosticHost& host,
                                                                             std::uint32_t width,
                                                                             std::uint32_t height) const {
  // The host is an argument and is not stored, so a different one, or one whose catalog has since
  // changed, is caught here on each call.
  if (auto v = validate_host(host); !v) return std::unexpected(std::move(v.error()));
  return prepare_over(host.core().scene(), width, height);
}

// Validates before changing the host. Success does not prove that a sample was stored, because
// record_public_camera returns quietly when the camera has no position.
sl_client_gpu::Result<void> PublicJoinedFrame::record_presented_camera(DiagnosticHost& host) const {
  if (auto v = validate_host(host); !v) return v;
  host.record_public_camera();
  return {};
}

sl_client_gpu::Result<HighlightReader> PublicJoinedFrame::highlight_reader(const DiagnosticHost& host) const {
  if (auto v = validate_host(host); !v) return std::unexpected(std::move(v.error()));
  // Returns a copy, so the frame keeps its own reader for later captures and for the context check
  // in prepare_highlight.
  return highlight_;
}

// Takes the reader and the recording from the same validated host, so the pair belongs together. A
// recording failure is returned as a Capture error carrying the original message.
sl_client_gpu::Result<std::pair<HighlightReader, core::Recording>> PublicJoinedFrame::capture_highlight(
    const DiagnosticHost& host) const {
  auto reader = highlight_reader(host);
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto recording = host.core().recording();
  if (!recording) return std::unexpected(Error(ErrorCode::Capture, recording.error().message()));
  return std::pair{std::move(*reader), std::move(*recording)};
}

sl_client_gpu::Result<std::optional<Frame>> PublicJoinedFrame::prepare_highlight(const DiagnosticHost& host,
                                                                                 const LocalHighlight& view,
                                                                                 std::uint32_t width,
                                                                                 std::uint32_t height) const {
  if (auto v = validate_host(host); !v) return std::unexpected(std::move(v.error()));
  // The host check above does not cover the view, which has its own reader, so that reader's
  // context bytes are compared as well.
  if (view.reader().context() != highlight_.context())
    return std::unexpected(admission("highlight public context differs"));
  // Draws the view's scene, not the host's live one; the host serves only for validation here.
  return prepare_over(view.core().scene(), width, height);
}

}  // namespace sl_client_gpu::joined
