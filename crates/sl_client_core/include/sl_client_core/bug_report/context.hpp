#pragma once
// bug_report/context: the facts a report carries about build, platform, renderer, packs,
// references, session and the disclosed scene.
//
// A window host builds a base context once (`ReportContext::unavailable` plus what it knows),
// clones it for every opened report and lets `capture_scene` add the disclosed scene. `validate`
// applies the context rules that `Draft::validate` relies on.
//
//   auto ctx = ReportContext::unavailable(Platform::Linux);
//   ctx.validate();                 // success
//   ctx.capture_scene(core.scene()); // scene becomes known (or unavailable with reason Capacity)
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sl_client_core/bug_report/model.hpp"
#include "sl_client_core/view.hpp"

namespace sl_client_core::bug_report {

// BuildContext: the executable and the source revision that produced the client.
struct BuildContext {
  std::string executable_sha256;  // 64 lower-case hex digits
  std::string source_ref;         // 40 or 64 lower-case hex digits
  Available<bool> source_dirty;

  friend bool operator==(const BuildContext&, const BuildContext&) = default;
};

// PackContext: one admitted content pack.
struct PackContext {
  std::string id;               // reference rule, distinct among the context's packs
  std::string manifest_sha256;  // 64 lower-case hex digits
  Profile profile = Profile::Standard;

  friend bool operator==(const PackContext&, const PackContext&) = default;
};

// RenderContext: the GPU back end and the profile of the first pack.
struct RenderContext {
  Renderer renderer = Renderer::Vulkan;
  Profile profile = Profile::Standard;

  friend bool operator==(const RenderContext&, const RenderContext&) = default;
};

// DisclosedView: one subscription stream that disclosed at least one live actor, by ordinal only.
struct DisclosedView {
  std::uint16_t view = 0;    // equals its index in SceneContext::views
  std::uint32_t actors = 0;  // 1 to 65535

  friend bool operator==(const DisclosedView&, const DisclosedView&) = default;
};

// SelectedRow: the player's active unit as view and row ordinals.
struct SelectedRow {
  std::uint16_t view = 0;
  std::uint16_t row = 0;

  friend bool operator==(const SelectedRow&, const SelectedRow&) = default;
};

// SceneContext: counts of the disclosed scene; never handles, row ids or positions.
struct SceneContext {
  std::uint64_t tick = 0;
  std::vector<DisclosedView> views;  // at most 32, in order of first appearance
  std::uint32_t actors = 0;          // the sum of the views' counts
  Available<SelectedRow> selected;

  friend bool operator==(const SceneContext&, const SceneContext&) = default;

  // capture
  // Counts the live actors of a scene view. A bound that is hit (a 33rd stream, a 65536th actor of
  // one stream) makes the whole fact unavailable with reason Capacity. Never fails.
  static Available<SceneContext> capture(const SceneView& scene);
};

// ReportContext
// Members in serialised order. No code of this system fills rules_ref, content_ref,
// session_correlation, place_ref, cell_refs or outcome; documents carrying values for them are
// admitted when the values satisfy the rules.
struct ReportContext {
  Available<BuildContext> build;
  Platform platform = Platform::Other;
  Available<RenderContext> render;
  std::vector<PackContext> packs;  // at most 8
  Available<std::string> rules_ref;
  Available<std::string> content_ref;
  Available<std::string> session_correlation;
  Available<std::string> place_ref;
  Available<std::vector<std::string>> cell_refs;
  Available<SceneContext> scene;
  Available<ClientOutcome> outcome;

  friend bool operator==(const ReportContext&, const ReportContext&) = default;

  // unavailable
  // A context for `platform` in which every other fact is unavailable (build, render, scene and
  // outcome NotCaptured; session_correlation NotConnected; the references NotBound) and packs are
  // empty.
  static ReportContext unavailable(Platform platform);

  // capture_scene
  // Replaces `scene` with a fresh capture of the given scene view; every other member stays.
  void capture_scene(const SceneView& view);

  // validate
  // The context rules, first broken rule decides. Errors: Capacity for more than 8 packs, Context
  // for every other rule. The context is not modified.
  [[nodiscard]] std::expected<void, InvalidReport> validate() const;

  // add_pack
  // Appends a start-up pack fact only when the context stays valid with it (reference-rule id
  // distinct from the other packs, 64-digit lower-case digest, at most 8 packs); answers whether it
  // was added. A fact that would break a rule is left out instead of making every later draft
  // invalid.
  bool add_pack(PackContext pack);
};

// build_fact
// The build fact from start-up values: known when the executable digest passes the 64-digit hex
// rule and the source revision the 40- or 64-digit hex rule, otherwise unavailable with reason
// NotCaptured, so a build fact that breaks the rules never makes every draft invalid.
Available<BuildContext> build_fact(std::string_view executable_sha256, std::string_view source_ref,
                                   Available<bool> source_dirty);

}  // namespace sl_client_core::bug_report
