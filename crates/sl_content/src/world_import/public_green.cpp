/*
 * Builds a ready-to-use world from a component and a set of rules, and derives the hashes that
 * identify it. The rules are checked first, then bound into a run whose cells must be unpopulated
 * and equal in size. Their terrain and rows feed one movement context that the cells share. That
 * context's identity is written into the run's binding before the gameplay identity is computed
 * from it, so those steps cannot be swapped. The finished frame keeps both identities together
 * with the context.
 */
#include "sl_content/world_import/public_green.hpp"

#include <limits>
#include <utility>
#include <vector>

#include "sl_content/ground_source/visual.hpp"
#include "sl_content/row_terrain.hpp"
#include "sl_platform/crypto.hpp"
#include "sl_platform/text.hpp"

namespace sl_content {
namespace {

std::unexpected<WorldImportError> refuse(WorldImportError e) noexcept { return std::unexpected(e); }

// Hashes the low n bytes of v, lowest first, whatever the host's byte order; n must not exceed 8,
// the size of the buffer. The value 258 with n = 2 is hashed as the bytes 2, 1.
void le(sl_platform::crypto::Sha256& h, std::uint64_t v, std::size_t n) {
  std::uint8_t b[8];
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(std::span<const std::uint8_t>(b, n));
}

struct TrinityPin {
  std::string_view name;
  std::uint16_t definition;
};
// Matched by index with the trinity in the rules, so the same three names in another order are
// refused.
constexpr TrinityPin TRINITY[] = {{"warrior", 51}, {"priest", 52}, {"ranger", 53}};

std::expected<void, WorldImportError> check_rules(const ContentPack& rules) {
  if (!rules.house_creation.validate()) return refuse(WorldImportError::InvalidDocument);
  if (!rules.presentation.validate()) return refuse(WorldImportError::InvalidDocument);
  const auto& trinity = rules.house_creation.trinity;
  if (trinity.size() != 3) return refuse(WorldImportError::UnsupportedSurface);
  for (std::size_t i = 0; i < 3; ++i) {
    const TrinityPin& pin = TRINITY[i];
    if (trinity[i].archetype != pin.name) return refuse(WorldImportError::InvalidReference);
    // The first archetype with the pinned id decides, because the loop stops there. If none is
    // found the flag stays false and the rules are refused; the definition search below works the
    // same way.
    bool archetype = false;
    for (const Archetype& a : rules.archetypes) {
      if (a.id == pin.name) {
        archetype = a.presentation == pin.definition;
        break;
      }
    }
    bool definition = false;
    for (const PresentationDef& d : rules.presentation.definitions) {
      if (d.id == pin.definition) {
        definition = d.semantic == pin.name && d.ground_anchor == GroundAnchor::Feet;
        break;
      }
    }
    if (!archetype || !definition) return refuse(WorldImportError::InvalidReference);
  }
  return {};
}

}  // namespace

Digest32 public_green_frame_identity(std::int32_t half_extent_mm) {
  sl_platform::crypto::Sha256 h;
  h.update(PUBLIC_GREEN_FRAME_DOMAIN);
  // The cast to unsigned gives negative values a defined bit pattern, and the fixed widths keep
  // neighbouring fields from running into each other.
  le(h, static_cast<std::uint32_t>(half_extent_mm), 4);
  le(h, PUBLIC_GREEN_CELLS, 2);
  le(h, static_cast<std::uint32_t>(PUBLIC_GREEN_DATUM_MM), 4);
  h.update(PUBLIC_GREEN_FRAME_TEXT);
  return h.finish();
}

Digest32 public_green_execution_identity(const Digest32& component_identity, const Digest32& frame_identity,
                                         bool shared_muster) {
  sl_platform::crypto::Sha256 h;
  h.update(PUBLIC_GREEN_EXECUTION_DOMAIN);
  le(h, ROW_CONTEXT_PUBLIC_GREEN_VERSION, 4);
  h.update(component_identity);
  h.update(frame_identity);
  h.update(PUBLIC_GREEN_EXECUTION_TEXT);
  // The text is appended only when the flag is set, so the identity without it is unaffected by
  // this option.
  if (shared_muster) h.update(PUBLIC_GREEN_SHARED_MUSTER_TEXT);
  return h.finish();
}

PublicGreenFrame::PublicGreenFrame(const Digest32& gameplay_identity, const Digest32& movement_identity,
                                   PublicGreenContext context)
    : gameplay_identity_(gameplay_identity), movement_identity_(movement_identity), context_(std::move(context)) {}

std::expected<void, WorldImportError> PublicGreenFrame::check_public_visual(const AdmittedPack& visual) const {
  // A failed check is reported as InvalidDocument, whatever its cause.
  if (!ground_source::check_visual_instances(component().pack(), visual)) {
    return refuse(WorldImportError::InvalidDocument);
  }
  return {};
}

std::expected<PublicGreenWorld, WorldImportError> PublicGreenWorld::prepare(PublicGreenComponent component,
                                                                            ContentPack rules) {
  return prepare_with(std::move(component), std::move(rules), false);
}

std::expected<PublicGreenWorld, WorldImportError> PublicGreenWorld::prepare_shared_muster(
    PublicGreenComponent component, ContentPack rules) {
  return prepare_with(std::move(component), std::move(rules), true);
}

std::expected<PublicGreenWorld, WorldImportError> PublicGreenWorld::prepare_with(PublicGreenComponent component,
                                                                                 ContentPack rules,
                                                                                 bool shared_muster) {
  // The context is created below from the bound cells, so rules that already carry one are
  // refused.
  if (rules.row_context != nullptr) return refuse(WorldImportError::UnsupportedSurface);
  if (auto checked = check_rules(rules); !checked) return std::unexpected(checked.error());

  // Must run before component and rules are moved into shared ownership further down.
  auto run = component.bind_run(rules);
  if (!run) return std::unexpected(run.error());
  if (run->cells.size() != PUBLIC_GREEN_CELLS || run->home.cell > 1) {
    return refuse(WorldImportError::UnsupportedSurface);
  }
  // The first cell sets the half extent that the others must match, because the ground frame and
  // the movement context take a single value for the row.
  const std::int32_t h = run->cells[0].world.bounds_mm;
  for (const ContentPack& cell : run->cells) {
    if (cell.world.bounds_mm != h || cell.world.layer != 0 || cell.population.total() != 0 ||
        !cell.routines.empty() || !cell.zone_assets.map.spawns.empty()) {
      return refuse(WorldImportError::UnsupportedSurface);
    }
  }
  auto ground_frame = ground_source::GroundFrame::create(h, PUBLIC_GREEN_CELLS);
  if (!ground_frame) return refuse(WorldImportError::UnsupportedBounds);

  const Digest32 frame_identity = public_green_frame_identity(h);
  auto shared_component = std::make_shared<const PublicGreenComponent>(std::move(component));
  auto shared_rules = std::make_shared<const ContentPack>(std::move(rules));
  const Digest32 execution =
      public_green_execution_identity(shared_component->identity(), frame_identity, shared_muster);
  PublicGreenContext context(shared_component, shared_rules, *ground_frame, frame_identity, execution, shared_muster);

  std::vector<TerrainMap> terrains;
  std::vector<RowCell> rows;
  terrains.reserve(run->cells.size());
  rows.reserve(run->cells.size());
  // Terrain and rows are taken before the spawn points are negated below, so the rows are built
  // from the cells as bind_run returned them.
  for (const ContentPack& cell : run->cells) {
    terrains.push_back(cell.terrain);
    rows.push_back(RowCell::from_pack(cell));
  }
  // The context is used again for the frame, so it is not moved until the last step.
  auto movement = RowMovementContext::for_public_green(h, std::move(terrains), std::move(rows), context);
  if (!movement) return refuse(WorldImportError::UnsupportedSurface);
  const auto shared_movement = std::make_shared<const RowMovementContext>(std::move(*movement));

  for (ContentPack& cell : run->cells) {
    std::int32_t& south = cell.zone_assets.map.spawn_point.z_mm;
    // The lowest 32-bit value has no positive counterpart, and negating it would be signed
    // overflow.
    if (south == std::numeric_limits<std::int32_t>::min()) return refuse(WorldImportError::UnsupportedBounds);
    // Flips the sign of the spawn's z once per cell, so 2500 becomes -2500; a second pass would
    // undo it.
    south = -south;
    cell.row_context = shared_movement;
  }
  const Digest32 movement_identity = shared_movement->identity();
  // Replaces the movement fields set by the binding step. world_gameplay_identity reads both, so
  // they must be updated before that call or the hash would describe the earlier movement context.
  run->binding.movement_version = ROW_CONTEXT_PUBLIC_GREEN_VERSION;
  run->binding.movement_identity = sl_platform::text::hex(movement_identity);

  auto gameplay = world_gameplay_identity(*run);
  if (!gameplay) return std::unexpected(gameplay.error());
  auto frame = std::make_shared<const PublicGreenFrame>(*gameplay, movement_identity, std::move(context));
  return PublicGreenWorld(std::move(*run), std::move(frame));
}

}  // namespace sl_content
