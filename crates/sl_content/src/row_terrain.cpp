/*
 * Builds a movement context for a row of cells, each pairing a terrain map with a zone, a sight
 * range and a set of occluders. The shared half extent and pitches are checked first, then each
 * map and cell against fixed limits, and the context is constructed once all of it has passed. The
 * constructor hashes the complete content into an identity, so equal inputs in the same order give
 * the same 32 bytes. Terrain and cells correspond by index, and that order is part of the
 * identity.
 */
#include "sl_platform/text.hpp"
#include "sl_content/row_terrain.hpp"

#include <algorithm>
#include <limits>

#include "sl_content/pack.hpp"
#include "sl_platform/crypto.hpp"

namespace sl_content {
namespace {

// Feeds little-endian numbers and raw bytes to a SHA-256.
class LeHasher {
 public:
  // Adds the text with no length in front, so a caller hashing text of varying size has to write
  // the size itself first.
  void bytes(std::string_view s) { sha_.update(s); }
  void u8(std::uint8_t v) { put(&v, 1); }
  void u16(std::uint16_t v) { le(v, 2); }
  void u32(std::uint32_t v) { le(v, 4); }
  // The cast keeps the two's complement bits, so -1 is hashed as four bytes of 0xFF.
  void i32(std::int32_t v) { le(static_cast<std::uint32_t>(v), 4); }
  void digest(const Digest32& d) { put(d.data(), d.size()); }
  Digest32 finish() { return sha_.finish(); }

 private:
  // Writes the low n bytes, lowest first, so 0x0102 with n of 2 goes in as 02 then 01 on every
  // platform. n must not exceed the 8 bytes of the buffer.
  void le(std::uint64_t v, std::size_t n) {
    std::uint8_t b[8];
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    put(b, n);
  }
  void put(const std::uint8_t* p, std::size_t n) { sha_.update(std::span<const std::uint8_t>(p, n)); }
  sl_platform::crypto::Sha256 sha_;
};

constexpr std::string_view IDENTITY_PREFIX = "tessary.row_movement_context";
// The prefix is hashed without its length, and this stops an edit from changing its size
// unnoticed.
static_assert(IDENTITY_PREFIX.size() == 28);

}  // namespace

std::string_view ground_error_kind_name(GroundErrorKind kind) noexcept {
  switch (kind) {
    case GroundErrorKind::Bounds: return "Bounds";
    case GroundErrorKind::Document: return "Document";
    case GroundErrorKind::Frame: return "Frame";
  }
  return "Bounds";
}

// Takes the largest sight range among the archetypes and limits it to twice the world bounds.
// Ranges of 500 and 3000 with bounds of 1000 give 2000. A pack with no archetypes starts from 0.
std::int32_t pack_sight_range_mm(const ContentPack& pack) {
  std::int64_t largest = 0;
  if (!pack.archetypes.empty()) {
    largest = std::numeric_limits<std::int64_t>::min();
    for (const Archetype& a : pack.archetypes) largest = std::max<std::int64_t>(largest, a.sight_range_mm);
  }
  largest = std::max<std::int64_t>(largest, 0);
  // Widened before doubling, because twice a large 32-bit bound would not fit in 32 bits.
  largest = std::min<std::int64_t>(largest, 2 * std::int64_t{pack.world.bounds_mm});
  if (largest > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(largest);
}

// The range is limited by this pack's own bounds, while check_row_cells limits it by the row's
// half extent. A cell from a pack wider than the row can therefore still be refused.
RowCell RowCell::from_pack(const ContentPack& pack) {
  return RowCell{pack.world.zone, pack.world.layer, pack_sight_range_mm(pack), pack.occluders};
}

std::uint32_t RowMovementContext::public_green_version(const PublicGreenContext* context) noexcept {
  return context != nullptr ? ROW_CONTEXT_PUBLIC_GREEN_VERSION : ROW_CONTEXT_VERSION;
}

RowMovementContext::RowMovementContext(std::int32_t half_extent_mm, std::int32_t pitch_mm,
                                       std::uint32_t cells_per_side, std::vector<TerrainMap> terrain,
                                       std::vector<RowCell> cells,
                                       std::shared_ptr<const PublicGreenContext> public_green)
    : terrain_(std::move(terrain)),
      cells_(std::move(cells)),
      public_green_(std::move(public_green)),
      half_extent_mm_(half_extent_mm),
      pitch_mm_(pitch_mm),
      cells_per_side_(cells_per_side) {
  // Hashes the members and not the parameters, as the vectors and the pointer have been moved out
  // of those by now.
  identity_ = row_movement_identity(half_extent_mm_, pitch_mm_, terrain_, cells_, public_green_.get());
}

// Divides the full width, twice the half extent, into whole cells. A half extent of 1000 with a
// pitch of 500 gives 4, while a pitch of 300 leaves 200 over and is refused.
std::expected<std::uint32_t, GroundErrorKind> count_cells_per_side(std::int32_t half_extent_mm,
                                                                   std::int32_t pitch_mm) {
  const std::int64_t span = 2 * std::int64_t{half_extent_mm};
  // The sign test comes first and so keeps a zero pitch out of the remainder.
  if (pitch_mm <= 0 || span % pitch_mm != 0) return std::unexpected(GroundErrorKind::Bounds);
  const std::int64_t n = span / pitch_mm;
  if (n <= 0 || n > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(GroundErrorKind::Bounds);
  return static_cast<std::uint32_t>(n);
}

// Every cell must use the occluder pitch of the first one. That pitch may differ from the
// terrain's, as long as it also divides the width evenly.
std::expected<void, GroundErrorKind> check_row_cells(std::int32_t half_extent_mm, const std::vector<RowCell>& cells) {
  using K = GroundErrorKind;
  if (cells.empty()) return std::unexpected(K::Bounds);
  const std::int32_t occluder_pitch = cells.front().occluders.pitch_mm;
  auto m = count_cells_per_side(half_extent_mm, occluder_pitch);
  if (!m) return std::unexpected(m.error());
  // Widened before multiplying, since a 32-bit square could wrap and slip under the limit.
  const std::uint64_t grid = std::uint64_t{*m} * *m;
  if (grid > ROW_MAX_OCCLUDER_CELLS) return std::unexpected(K::Bounds);
  const std::int64_t span = 2 * std::int64_t{half_extent_mm};
  std::uint64_t work = 0;
  for (const RowCell& cell : cells) {
    if (sl_platform::text::is_blank(cell.zone)) return std::unexpected(K::Bounds);
    if (cell.zone.size() > ROW_MAX_ZONE_BYTES) return std::unexpected(K::Bounds);
    // Refuses both kinds of slash, and the next line a leading dot, so `a/b` and `..` fail while
    // `a.b` passes.
    if (cell.zone.find_first_of("/\\") != std::string::npos) return std::unexpected(K::Bounds);
    if (cell.zone.starts_with('.')) return std::unexpected(K::Bounds);
    if (cell.sight_range_mm < 0 || cell.sight_range_mm > span) return std::unexpected(K::Bounds);
    if (cell.occluders.boxes.size() > ROW_MAX_OCCLUDER_BOXES) return std::unexpected(K::Bounds);
    if (cell.occluders.schema_version != OCCLUDER_SCHEMA_VERSION || cell.occluders.pitch_mm != occluder_pitch) {
      return std::unexpected(K::Document);
    }
    if (!cell.occluders.validate()) return std::unexpected(K::Document);
    // Counts one unit per grid cell for each box and one more for the cell itself: a grid of 16
    // with 3 boxes adds 64. The total covers the whole row, so many modest cells can exceed the
    // budget together.
    work += grid * (cell.occluders.boxes.size() + 1);
  }
  if (work > ROW_OCCLUDER_WORK_BUDGET) return std::unexpected(K::Bounds);
  return {};
}

// Checks everything before constructing, because the constructor cannot report a failure. Bounds
// stands for sizes and limits, Document for a map or occluder set that is wrong in itself.
std::expected<RowMovementContext, GroundErrorKind> RowTerrain::build(std::int32_t half_extent_mm,
                                                                     std::vector<TerrainMap> terrain,
                                                                     std::vector<RowCell> cells) {
  using K = GroundErrorKind;
  if (half_extent_mm < 1 || half_extent_mm > ROW_MAX_HALF_EXTENT_MM) return std::unexpected(K::Bounds);
  // The empty test has to come before front() is called below. Equal sizes are required because
  // cell i is paired with terrain map i.
  if (terrain.empty() || terrain.size() > ROW_MAX_CELLS || cells.size() != terrain.size()) {
    return std::unexpected(K::Bounds);
  }
  const std::int32_t pitch = terrain.front().pitch_mm;
  auto n = count_cells_per_side(half_extent_mm, pitch);
  if (!n) return std::unexpected(n.error());
  if (*n < 1 || *n > ROW_MAX_TERRAIN_CELLS_PER_SIDE) return std::unexpected(K::Bounds);
  for (const TerrainMap& map : terrain) {
    // One pitch serves the whole row, so the cell count worked out from the first map holds for
    // all of them.
    if (map.schema_version != TERRAIN_SCHEMA_VERSION || map.pitch_mm != pitch) return std::unexpected(K::Document);
    if (map.regions.size() > ROW_MAX_REGIONS) return std::unexpected(K::Bounds);
    if (!map.validate()) return std::unexpected(K::Document);
  }
  if (auto checked = check_row_cells(half_extent_mm, cells); !checked) return std::unexpected(checked.error());
  // Contexts built here have no public green, so their identity carries the plain context version.
  return RowMovementContext(half_extent_mm, pitch, *n, std::move(terrain), std::move(cells), nullptr);
}

// The sequence and width of the writes are the format of the identity, and any change to them
// gives existing rows a new one. Regions and boxes are hashed in the order they are listed, so
// reordering them changes the result even if they cover the same ground.
std::array<std::uint8_t, 32> row_movement_identity(std::int32_t half_extent_mm, std::int32_t pitch_mm,
                                                   const std::vector<TerrainMap>& terrain,
                                                   const std::vector<RowCell>& cells,
                                                   const PublicGreenContext* public_green) {
  // Counts and indices fit their widths within the row's bounds, which are checked before any
  // context is built.
  LeHasher h;
  h.bytes(IDENTITY_PREFIX);
  h.u32(RowMovementContext::public_green_version(public_green));
  h.u8(0);
  h.i32(half_extent_mm);
  h.i32(pitch_mm);
  h.u16(static_cast<std::uint16_t>(terrain.size()));
  for (std::size_t i = 0; i < terrain.size(); ++i) {
    const TerrainMap& map = terrain[i];
    h.u16(static_cast<std::uint16_t>(i));
    h.u32(map.schema_version);
    h.u8(map.default_cost);
    h.u32(static_cast<std::uint32_t>(map.regions.size()));
    for (const TerrainRegion& r : map.regions) {
      h.i32(r.min_x_mm);
      h.i32(r.min_y_mm);
      h.i32(r.max_x_mm);
      h.i32(r.max_y_mm);
      h.u8(r.cost);
    }
  }
  // Without a public green this writes four zero bytes, and with one it writes a 2 followed by
  // three digests. The first byte differs, so the two forms cannot be taken for each other.
  if (public_green == nullptr) {
    h.i32(0);
  } else {
    h.u8(2);
    h.digest(public_green->component_identity());
    h.digest(public_green->frame_digest());
    h.digest(public_green->execution_digest());
  }
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const RowCell& cell = cells[i];
    h.u16(static_cast<std::uint16_t>(i));
    // The size goes before the name so that the end of the name is fixed and its bytes cannot run
    // into the layer that follows.
    h.u32(static_cast<std::uint32_t>(cell.zone.size()));
    h.bytes(cell.zone);
    h.u16(cell.layer);
    h.i32(cell.sight_range_mm);
    h.u32(cell.occluders.schema_version);
    h.i32(cell.occluders.pitch_mm);
    h.i32(cell.occluders.target_reveal_height_mm);
    h.u32(static_cast<std::uint32_t>(cell.occluders.boxes.size()));
    for (const OccluderBox& b : cell.occluders.boxes) {
      h.i32(b.min_x_mm);
      h.i32(b.min_y_mm);
      h.i32(b.max_x_mm);
      h.i32(b.max_y_mm);
      h.i32(b.height_mm);
    }
  }
  return h.finish();
}

}  // namespace sl_content
