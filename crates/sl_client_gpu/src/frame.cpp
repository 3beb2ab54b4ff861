/*
 * Maps catalog appearances to asset ids and provides the entry point that turns a scene into a
 * frame. Bindings are checked once at creation and indexed by a sorted list of positions, so
 * lookup is a binary search. prepare hands the table, the scenery and the ground function to the
 * basis code, which looks up each actor and falls back to the missing asset. The rig ranges
 * defined here are applied there before the camera matrix is built.
 */
#include "sl_client_gpu/frame.hpp"

#include <algorithm>
#include <ostream>
#include <tuple>

#include "sl_client_gpu/frame/basis.hpp"

namespace sl_client_gpu {

// ---------------------------------------------------------------------------------------------
// AssetId

AssetId::AssetId(std::string_view text) : text_(std::make_shared<const std::string>(text)) {}

// The handle points at the static string but owns nothing, which is sound because that string
// lives until the program ends.
AssetId AssetId::missing() noexcept {
  static const std::string text(MISSING_ASSET);
  AssetId id;
  // An unowned handle on a static text: copies share it without a reference count.
  id.text_ = std::shared_ptr<const std::string>(std::shared_ptr<void>(), &text);
  return id;
}

std::ostream& operator<<(std::ostream& out, const AssetId& id) { return out << id.view(); }

// ---------------------------------------------------------------------------------------------
// Bindings

namespace {

// This tuple is the only sort key. create and lookup must both compare through it, or the binary
// search would miss entries.
auto pair_of(const sl_intent::CatalogIdentity& catalog, sl_intent::PresentationDefId definition) noexcept {
  return std::make_tuple(catalog.version, catalog.semantic_hash, definition.raw());
}

auto pair_of(const Appearance& a) noexcept { return pair_of(a.catalog, a.definition); }

}  // namespace

// Entries keep the caller's order while order_ holds their indices sorted by key. Keys C, A, B
// give order_ 0, then 1 0, then 1 2 0. One bad entry refuses the whole table.
Result<Bindings> Bindings::create(std::vector<Appearance> entries) {
  if (entries.size() > MAX_ENTRIES)
    return std::unexpected(Error(ErrorCode::Capacity, "appearance binding count"));
  Bindings bindings;
  bindings.order_.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Appearance& entry = entries[i];
    const std::size_t bytes = entry.asset_id.view().size();
    auto at = std::lower_bound(bindings.order_.begin(), bindings.order_.end(), pair_of(entry),
                               [&](std::uint32_t index, const auto& key) { return pair_of(entries[index]) < key; });
    // lower_bound stops at the first key that is not smaller, so an equal key can only be at this
    // position.
    const bool duplicate = at != bindings.order_.end() && pair_of(entries[*at]) == pair_of(entry);
    if (bytes == 0 || bytes > MAX_ASSET_ID_BYTES || duplicate)
      return std::unexpected(Error(ErrorCode::InvalidAsset, "duplicate/invalid appearance binding"));
    bindings.order_.insert(at, static_cast<std::uint32_t>(i));
  }
  // The move waits until the loop is done, since the comparisons read entries; the stored indices
  // stay valid afterwards.
  bindings.entries_ = std::move(entries);
  return bindings;
}

// The result points into entries_, so it must not outlive this table. A missing key part and an
// unknown key both give null.
const AssetId* Bindings::lookup(const std::optional<sl_intent::CatalogIdentity>& catalog,
                                const std::optional<sl_intent::PresentationDefId>& definition) const noexcept {
  if (!catalog || !definition) return nullptr;
  const auto key = pair_of(*catalog, *definition);
  auto at = std::lower_bound(order_.begin(), order_.end(), key,
                             [&](std::uint32_t index, const auto& k) { return pair_of(entries_[index]) < k; });
  if (at == order_.end() || pair_of(entries_[*at]) != key) return nullptr;
  return &entries_[*at].asset_id;
}

// ---------------------------------------------------------------------------------------------
// Preparation

sl_client_core::RigRanges rig_ranges() noexcept {
  sl_client_core::RigRanges ranges;
  ranges.renderer = "sl_client_gpu";
  ranges.distance_mm = sl_client_core::RigRange::closed(0, 250'000);
  // Pitch stops short of vertical because look_to crosses the view direction with the up axis, and
  // that product vanishes at 90 degrees.
  ranges.pitch_millideg = sl_client_core::RigRange::closed(-89'000, 89'000);
  ranges.yaw_millideg = sl_client_core::RigRange{0, 359'999, 0, true};
  ranges.attachment_entity = true;
  ranges.attachment_point = true;
  return ranges;
}

Result<Frame> prepare(const sl_client_core::SceneView& scene, const Bindings& bindings,
                      std::span<const StaticPlacement> scenery, GroundFn ground, const Limits& limits,
                      Dimensions dimensions) {
  return basis::prepare_in_basis(scene, bindings, scenery, ground, limits, dimensions, basis::Basis::Legacy);
}

}  // namespace sl_client_gpu
