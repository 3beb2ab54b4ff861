/*
 * Gathers the facts a bug report carries and checks them before use. A fact is either known or
 * unknown with a reason, and the checks pass over unknown ones, so a report stays valid when
 * little could be captured. A scene is reduced from the live rows to per-stream actor counts, with
 * small indices in place of the raw stream handles. Packs and the build fact are checked on entry
 * by the same helpers that validation runs again over the whole context.
 */
#include "sl_client_core/bug_report/context.hpp"

#include <utility>

namespace sl_client_core::bug_report {
namespace {

using Check = std::expected<void, InvalidReport>;

bool valid_source_ref(std::string_view text) noexcept {
  return valid_hex(text, 40) || valid_hex(text, 64);
}

// An unknown fact yields a null value and passes; only a known one must be 64 hex digits.
bool known_digest_ok(const Available<std::string>& fact) {
  const auto* v = fact.value();
  return v == nullptr || valid_hex(*v, 64);
}

// Compares ids with the first `count` entries only, so validation can pass a pack's own index and
// not match the pack against itself. For index 2 it looks at entries 0 and 1.
bool pack_ok(const std::vector<PackContext>& earlier, std::size_t count, const PackContext& pack) {
  if (!valid_ref(pack.id) || !valid_hex(pack.manifest_sha256, 64)) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (earlier[i].id == pack.id) return false;
  }
  return true;
}

Check validate_scene(const SceneContext& scene) {
  if (scene.views.size() > MAX_SCENE_VIEWS) return std::unexpected(InvalidReport::Context);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < scene.views.size(); ++i) {
    const auto& view = scene.views[i];
    // Views must be numbered by position and hold at least one actor, as capture produces them.
    if (view.view != i || view.actors < 1 || view.actors > MAX_VIEW_ACTORS) {
      return std::unexpected(InvalidReport::Context);
    }
    sum += view.actors;
  }
  // Views of 3 and 2 actors need a scene total of 5.
  if (sum != scene.actors) return std::unexpected(InvalidReport::Context);
  if (const auto* selected = scene.selected.value()) {
    // The view bound is tested first because the row test indexes `views` with it. Rows count from
    // 0, so a view of 2 actors accepts rows 0 and 1.
    if (selected->view >= scene.views.size() ||
        selected->row >= scene.views[selected->view].actors) {
      return std::unexpected(InvalidReport::Context);
    }
  }
  return {};
}

}  // namespace

Available<SceneContext> SceneContext::capture(const SceneView& scene) {
  std::vector<std::uint64_t> handles;
  handles.reserve(MAX_SCENE_VIEWS);
  SceneContext out;
  out.views.reserve(MAX_SCENE_VIEWS);
  out.selected = Available<SelectedRow>::unknown(Unavailable::NoSelection);
  const auto& active = scene.active_unit();
  std::uint32_t total = 0;
  // Streams 7, 7, 9 with the active unit on the last row give views of 2 and 1 actors, a total of
  // 3, and selection view 1, row 0. An active unit whose row is a ghost is never met here, so the
  // selection stays unknown.
  for (auto it = scene.actors(); const auto actor = it.next();) {
    const std::uint64_t stream = actor->key.stream;
    std::size_t index = 0;
    while (index < handles.size() && handles[index] != stream) ++index;
    if (index == handles.size()) {
      // One stream too many makes the whole scene unknown; no partial count is returned.
      if (handles.size() == MAX_SCENE_VIEWS)
        return Available<SceneContext>::unknown(Unavailable::Capacity);
      handles.push_back(stream);
      out.views.push_back(DisclosedView{static_cast<std::uint16_t>(index), 0});
    }
    DisclosedView& view = out.views[index];
    if (view.actors >= MAX_VIEW_ACTORS)
      return Available<SceneContext>::unknown(Unavailable::Capacity);
    // Must run before the increment below: the count so far is this actor's zero-based row.
    if (active && active->key == actor->key) {
      out.selected = Available<SelectedRow>::known(
          SelectedRow{static_cast<std::uint16_t>(index), static_cast<std::uint16_t>(view.actors)});
    }
    view.actors += 1;
    total += 1;  // at most 32 views of 65535 actors each: no overflow
  }
  out.tick = scene.tick();
  out.actors = total;
  return Available<SceneContext>::known(std::move(out));
}

void ReportContext::capture_scene(const SceneView& view) { scene = SceneContext::capture(view); }

ReportContext ReportContext::unavailable(Platform platform) {
  ReportContext ctx;
  ctx.build = Available<BuildContext>::unknown(Unavailable::NotCaptured);
  ctx.platform = platform;
  ctx.render = Available<RenderContext>::unknown(Unavailable::NotCaptured);
  ctx.rules_ref = Available<std::string>::unknown(Unavailable::NotBound);
  ctx.content_ref = Available<std::string>::unknown(Unavailable::NotBound);
  ctx.session_correlation = Available<std::string>::unknown(Unavailable::NotConnected);
  ctx.place_ref = Available<std::string>::unknown(Unavailable::NotBound);
  ctx.cell_refs = Available<std::vector<std::string>>::unknown(Unavailable::NotBound);
  ctx.scene = Available<SceneContext>::unknown(Unavailable::NotCaptured);
  ctx.outcome = Available<ClientOutcome>::unknown(Unavailable::NotCaptured);
  return ctx;
}

// Stops at the first failure. Too many packs reports Capacity, while too many cell refs reports
// Context like the other failures.
Check ReportContext::validate() const {
  if (const auto* b = build.value()) {
    if (!valid_hex(b->executable_sha256, 64) || !valid_source_ref(b->source_ref)) {
      return std::unexpected(InvalidReport::Context);
    }
  }
  if (packs.size() > MAX_PACKS) return std::unexpected(InvalidReport::Capacity);
  for (std::size_t i = 0; i < packs.size(); ++i) {
    if (!pack_ok(packs, i, packs[i])) return std::unexpected(InvalidReport::Context);
  }
  if (!known_digest_ok(rules_ref) || !known_digest_ok(content_ref) ||
      !known_digest_ok(session_correlation)) {
    return std::unexpected(InvalidReport::Context);
  }
  if (const auto* place = place_ref.value(); place != nullptr && !valid_ref(*place)) {
    return std::unexpected(InvalidReport::Context);
  }
  if (const auto* cells = cell_refs.value()) {
    if (cells->size() > MAX_CELL_REFS) return std::unexpected(InvalidReport::Context);
    for (std::size_t i = 0; i < cells->size(); ++i) {
      if (!valid_ref((*cells)[i])) return std::unexpected(InvalidReport::Context);
      for (std::size_t j = 0; j < i; ++j) {
        if ((*cells)[j] == (*cells)[i]) return std::unexpected(InvalidReport::Context);
      }
    }
  }
  if (const auto* s = scene.value()) {
    if (auto ok = validate_scene(*s); !ok) return ok;
  }
  return {};
}

// On false the list is unchanged: it is full, the pack is malformed, or its id is already present.
bool ReportContext::add_pack(PackContext pack) {
  if (packs.size() >= MAX_PACKS || !pack_ok(packs, packs.size(), pack)) return false;
  packs.push_back(std::move(pack));
  return true;
}

// One malformed reference makes the whole build fact unknown, so a known result meets the build
// check in `validate`. `source_dirty` is carried through unchecked and may itself be unknown.
Available<BuildContext> build_fact(std::string_view executable_sha256, std::string_view source_ref,
                                   Available<bool> source_dirty) {
  if (!valid_hex(executable_sha256, 64) || !valid_source_ref(source_ref)) {
    return Available<BuildContext>::unknown(Unavailable::NotCaptured);
  }
  return Available<BuildContext>::known(BuildContext{
      std::string(executable_sha256), std::string(source_ref), std::move(source_dirty)});
}

}  // namespace sl_client_core::bug_report
