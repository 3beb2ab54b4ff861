/*
 * Checks how a row of terrain maps and cells is admitted by RowTerrain::build and how the admitted
 * context gets its identity. Small builders produce a valid row of half-extent 1000 mm, and the
 * tests change one thing in it and look at the error kind or the hash. Preimage writes the hashed
 * bytes out independently, so a change to field order, width or version shows up as a different
 * SHA-256. The last tests cover the work limit on occluders and the sight range that a cell takes
 * from a content pack.
 */
#include "sl_content/row_terrain.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "sl_content/pack.hpp"
#include "sl_platform/crypto.hpp"

namespace sl_content {
namespace row_terrain_test {
namespace {

using K = GroundErrorKind;

// The content hash is computed last, from the pitch, reveal height and boxes, so the map is
// consistent when returned. A test that edits a box afterwards leaves the hash stale, which build
// refuses as Document.
OccluderMap occluders(std::int32_t pitch, std::vector<OccluderBox> boxes = {}) {
  OccluderMap m{1, pitch, 1500, "", std::move(boxes)};
  m.content_hash = occluder_rows_hash_text(m.pitch_mm, m.target_reveal_height_mm, m.boxes);
  return m;
}

// The two fixed ones are the schema version and the default cost, in the order the map declares
// them.
TerrainMap terrain(std::int32_t pitch, std::vector<TerrainRegion> regions = {}) {
  return TerrainMap{1, pitch, 1, std::move(regions)};
}

// The defaults fit the row made by build below: sight 500 is within 2h = 2000, and occluder pitch
// 500 divides 2000 evenly. The box has negative coordinates so that the byte layout tests also
// cover signed values.
RowCell cell(std::string zone = "meadow", std::int32_t occluder_pitch = 500) {
  return RowCell{std::move(zone), 3, 500, occluders(occluder_pitch, {{-10, -20, 30, 40, 2500, "wall"}})};
}

// A row of h = 1000 mm with terrain pitch 1000 and the given cells.
std::expected<RowMovementContext, K> build(std::vector<RowCell> cells, std::int32_t h = 1000) {
  // One map per cell, because build refuses lists of different lengths.
  std::vector<TerrainMap> maps(cells.size(), terrain(1000, {{-1, -2, 3, 4, 0, "pond"}}));
  return RowTerrain::build(h, std::move(maps), std::move(cells));
}

// The identity's preimage, written out field by field.
class Preimage {
 public:
  Preimage& text(std::string_view s) {
    bytes_.append(s);
    return *this;
  }
  // Appends the low n bytes of v, lowest first: 1000 in four bytes becomes e8 03 00 00. Negative
  // coordinates come in as 32-bit two's complement, so -1 gives four ff bytes.
  Preimage& le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return *this;
  }
  Preimage& digest(const Digest32& d) {
    bytes_.append(reinterpret_cast<const char*>(d.data()), d.size());
    return *this;
  }
  const std::string& bytes() const { return bytes_; }
  Digest32 sha() const { return sl_platform::crypto::sha256(bytes_); }

 private:
  std::string bytes_;
};

// The version is a parameter because it is 3 without a public green context and 5 with one; the
// rest of the head is the same for both.
Preimage expected_head(std::uint32_t version) {
  Preimage p;
  p.text("tessary.row_movement_context").le(version, 4).le(0, 1).le(1000, 4).le(1000, 4).le(1, 2);
  // Map 0: index, schema_version, default_cost, region count, region.
  p.le(0, 2).le(1, 4).le(1, 1).le(1, 4);
  // The region's corners and its one-byte cost end the map. Its note "pond" is left out, since
  // notes are not part of the identity.
  p.le(static_cast<std::uint32_t>(-1), 4).le(static_cast<std::uint32_t>(-2), 4).le(3, 4).le(4, 4).le(0, 1);
  return p;
}

// The zone is preceded by its byte length, here 6, so its end is unambiguous. After the layer and
// sight range come the occluder map's version, pitch, reveal height and box count, then the box.
// The box note and the stored content hash do not appear.
void expected_cell(Preimage& p) {
  p.le(0, 2).le(6, 4).text("meadow").le(3, 2).le(500, 4);
  p.le(1, 4).le(500, 4).le(1500, 4).le(1, 4);
  p.le(static_cast<std::uint32_t>(-10), 4).le(static_cast<std::uint32_t>(-20), 4).le(30, 4).le(40, 4).le(2500, 4);
}

TEST(RowMovementIdentity, ByteLayoutWithoutPublicGreen) {
  auto context = build({cell()});
  ASSERT_TRUE(context);
  EXPECT_EQ(context->version(), 3u);
  EXPECT_EQ(context->cells_per_side(), 2u);
  EXPECT_EQ(context->pitch_mm(), 1000);
  EXPECT_EQ(context->half_extent_mm(), 1000);
  Preimage p = expected_head(3);
  p.le(0, 4);  // no public green context: a signed 32-bit zero
  expected_cell(p);
  // The length is given explicitly because the literal contains zero bytes: 28 for the name, 4 for
  // the version, 1 zero byte and 4 for the first 1000 make 37.
  EXPECT_EQ(p.bytes().substr(0, 37), std::string("tessary.row_movement_context\x03\0\0\0\0\xe8\x03\0\0", 37));
  EXPECT_EQ(context->identity(), p.sha());
}

TEST(RowMovementIdentity, ByteLayoutWithPublicGreen) {
  // A context without a component hashes a zero component identity; the public green tests check
  // the layout with an admitted component.
  Digest32 component{}, frame{}, execution{};
  // The two digests hold different, position-dependent bytes, so swapping or reordering them would
  // change the hash.
  for (std::size_t i = 0; i < 32; ++i) {
    frame[i] = static_cast<std::uint8_t>(0x40 + i);
    execution[i] = static_cast<std::uint8_t>(0x80 + i);
  }
  auto green = std::make_shared<const PublicGreenContext>(nullptr, nullptr,
                                                          *ground_source::GroundFrame::create(1000, 1), frame,
                                                          execution, false);
  auto plain = build({cell()});
  ASSERT_TRUE(plain);
  // Built directly from the parts of the admitted plain context, so the green context is the only
  // difference between the two.
  const RowMovementContext attached(plain->half_extent_mm(), plain->pitch_mm(), plain->cells_per_side(),
                                    plain->terrain(), plain->cells(), green);
  EXPECT_EQ(attached.version(), 5u);
  Preimage p = expected_head(5);
  // One byte and three 32-byte digests, 97 bytes in all, stand where the plain layout has its
  // four-byte zero.
  p.le(2, 1).digest(component).digest(frame).digest(execution);
  expected_cell(p);
  EXPECT_EQ(attached.identity(), p.sha());
  EXPECT_EQ(row_movement_identity(1000, 1000, plain->terrain(), plain->cells(), green.get()), p.sha());
  EXPECT_NE(attached.identity(), plain->identity());
}

TEST(RowMovementIdentity, WhatIsAndIsNotHashed) {
  const auto base = build({cell("a"), cell("b")});
  ASSERT_TRUE(base);
  const auto id = base->identity();
  // Each change works on fresh copies and is compared with the unmodified identity. The hash
  // function is called directly, because build would refuse some of these edits, such as a box
  // height that no longer matches the content hash.
  auto changed = [&](const std::function<void(std::vector<TerrainMap>&, std::vector<RowCell>&)>& change) {
    std::vector<TerrainMap> maps = base->terrain();
    std::vector<RowCell> cells = base->cells();
    change(maps, cells);
    return row_movement_identity(1000, 1000, maps, cells, nullptr) != id;
  };
  EXPECT_TRUE(changed([](auto&, auto& c) { std::swap(c[0], c[1]); }));
  EXPECT_TRUE(changed([](auto&, auto& c) { c[1].zone = "c"; }));
  EXPECT_TRUE(changed([](auto& m, auto&) { m[0].regions[0].cost = 2; }));
  EXPECT_TRUE(changed([](auto&, auto& c) { c[0].occluders.boxes[0].height_mm = 2501; }));
  EXPECT_FALSE(changed([](auto& m, auto&) { m[1].regions[0].note = "lake"; }));
  EXPECT_FALSE(changed([](auto&, auto& c) { c[0].occluders.boxes[0].note = "fence"; }));
  EXPECT_FALSE(changed([](auto&, auto& c) { c[0].occluders.content_hash = "0000000000000000"; }));
}

TEST(RowTerrainBuild, CellsPerSide) {
  // The count is 2h / pitch and must be whole: 2000000 / 8000 = 250, while 2000000 / 7000 leaves a
  // remainder. Both inputs must be positive. The largest half-extent doubles to 4294967294, which
  // no longer fits a signed 32-bit value.
  EXPECT_EQ(count_cells_per_side(1000000, 8000), 250u);
  EXPECT_EQ(count_cells_per_side(1000000, 7000), std::unexpected(K::Bounds));
  EXPECT_EQ(count_cells_per_side(1000000, 4000), 500u);
  EXPECT_EQ(count_cells_per_side(1000, 0), std::unexpected(K::Bounds));
  EXPECT_EQ(count_cells_per_side(1000, -1000), std::unexpected(K::Bounds));
  EXPECT_EQ(count_cells_per_side(0, 1000), std::unexpected(K::Bounds));
  EXPECT_EQ(count_cells_per_side(-1000, 1000), std::unexpected(K::Bounds));
  EXPECT_EQ(count_cells_per_side(2147483647, 1), 4294967294u);

  auto one_map = [](std::int32_t h, std::int32_t pitch) {
    return RowTerrain::build(h, {terrain(pitch)}, {RowCell{"meadow", 0, 0, occluders(8000)}});
  };
  auto wide = one_map(1000000, 8000);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->cells_per_side(), 250u);
  EXPECT_EQ(one_map(1000000, 7000).error(), K::Bounds);
  // Pitch 4000 divides evenly into 500 cells per side and passes the count above, yet build
  // refuses the row.
  EXPECT_EQ(one_map(1000000, 4000).error(), K::Bounds);
  EXPECT_EQ(one_map(0, 8000).error(), K::Bounds);
  EXPECT_EQ(one_map(1000001, 8000).error(), K::Bounds);
}

TEST(RowTerrainBuild, RefusalsInOrder) {
  struct Case {
    const char* name;
    std::function<void(std::vector<TerrainMap>&, std::vector<RowCell>&)> change;
    K kind;
  };
  auto boxes = [](std::size_t n) {
    std::vector<OccluderBox> out(n, OccluderBox{0, 0, 1, 1, 1, "post"});
    return out;
  };
  const Case cases[] = {
      {"nine maps",
       [](auto& m, auto& c) {
         // Both lists grow together, so their lengths still agree and the count itself is what
         // gets refused.
         m.assign(9, m[0]);
         c.assign(9, c[0]);
       },
       K::Bounds},
      {"two maps, one cell", [](auto& m, auto&) { m.push_back(m[0]); }, K::Bounds},
      {"no maps",
       [](auto& m, auto& c) {
         m.clear();
         c.clear();
       },
       K::Bounds},
      {"different pitch", [](auto& m, auto&) { m[1].pitch_mm = 500; }, K::Document},
      {"first pitch zero", [](auto& m, auto&) { m[0].pitch_mm = 0; }, K::Bounds},
      {"second pitch zero", [](auto& m, auto&) { m[1].pitch_mm = 0; }, K::Document},
      {"terrain version", [](auto& m, auto&) { m[1].schema_version = 2; }, K::Document},
      {"257 regions",
       [](auto& m, auto&) { m[0].regions.assign(257, TerrainRegion{0, 0, 1, 1, 1, "r"}); }, K::Bounds},
      {"blank region note", [](auto& m, auto&) { m[1].regions[0].note = " "; }, K::Document},
      {"zone with slash", [](auto&, auto& c) { c[1].zone = "zones/a"; }, K::Bounds},
      {"zone with backslash", [](auto&, auto& c) { c[1].zone = "zones\\a"; }, K::Bounds},
      {"zone with leading dot", [](auto&, auto& c) { c[1].zone = ".a"; }, K::Bounds},
      {"blank zone", [](auto&, auto& c) { c[0].zone = "\t"; }, K::Bounds},
      {"zone of 1025 bytes", [](auto&, auto& c) { c[0].zone = std::string(1025, 'z'); }, K::Bounds},
      {"sight past 2h", [](auto&, auto& c) { c[0].sight_range_mm = 2001; }, K::Bounds},
      {"negative sight", [](auto&, auto& c) { c[0].sight_range_mm = -1; }, K::Bounds},
      {"257 boxes", [&](auto&, auto& c) { c[0].occluders = occluders(500, boxes(257)); }, K::Bounds},
      {"occluder pitches differ", [](auto&, auto& c) { c[1].occluders = occluders(1000); }, K::Document},
      {"occluder version", [](auto&, auto& c) { c[1].occluders.schema_version = 2; }, K::Document},
      {"occluder hash", [](auto&, auto& c) { c[1].occluders.boxes[0].height_mm = 1; }, K::Document},
      {"first occluder pitch does not divide",
       [](auto&, auto& c) {
         // Both cells get pitch 300, because differing pitches would give Document. 2000 / 300 is
         // not whole, hence Bounds.
         c[0].occluders = occluders(300);
         c[1].occluders = occluders(300);
       },
       K::Bounds},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same kind of two-cell row is admitted in WhatIsAndIsNotHashed, so a refusal here comes
    // from the case's change.
    std::vector<TerrainMap> maps(2, terrain(1000, {{-1, -2, 3, 4, 0, "pond"}}));
    std::vector<RowCell> cells{cell("a"), cell("b")};
    c.change(maps, cells);
    auto r = RowTerrain::build(1000, std::move(maps), std::move(cells));
    ASSERT_FALSE(r);
    EXPECT_EQ(ground_error_kind_name(r.error()), ground_error_kind_name(c.kind));
  }
  auto edge = [](std::vector<RowCell> cells) { return build(std::move(cells)).has_value(); };
  // The last accepted values next to the refused ones above: a zone of 1024 bytes and a sight
  // range of exactly 2h.
  RowCell long_zone = cell(std::string(1024, 'z'));
  EXPECT_TRUE(edge({long_zone}));
  RowCell far_sight = cell();
  far_sight.sight_range_mm = 2000;
  EXPECT_TRUE(edge({far_sight}));
}

TEST(RowTerrainBuild, OccluderWorkBudget) {
  auto with_boxes = [](std::size_t n) {
    // The limit depends on grid size and box count together: on a million cells 133 boxes pass and
    // 134 do not, although 134 is well below the 257 refused for count alone.
    std::vector<OccluderBox> boxes(n, OccluderBox{0, 0, 1, 1, 1, "post"});
    // h 500 and occluder pitch 1: 1000 occluder cells per side, 1000000 cells.
    return RowTerrain::build(500, {terrain(1000)}, {RowCell{"meadow", 0, 0, occluders(1, std::move(boxes))}});
  };
  EXPECT_TRUE(with_boxes(133));
  auto over = with_boxes(134);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), K::Bounds);
  // 2048 occluder cells per side (4194304 squared) is the largest grid; 2050 is refused.
  EXPECT_TRUE(RowTerrain::build(1024, {terrain(1024)}, {RowCell{"m", 0, 0, occluders(1)}}));
  // The terrain pitch equals the half-extent, which keeps the terrain at two cells per side, so
  // only the occluder grid grows.
  EXPECT_EQ(RowTerrain::build(1025, {terrain(1025)}, {RowCell{"m", 0, 0, occluders(1)}}).error(), K::Bounds);
}

std::vector<Archetype> seeing(std::initializer_list<std::int32_t> ranges) {
  std::vector<Archetype> out;
  for (const std::int32_t r : ranges) {
    Archetype a;
    a.sight_range_mm = r;
    out.push_back(a);
  }
  return out;
}

// The pack's range is the largest archetype range, held between 0 and twice the world bounds. No
// archetypes, or only negative ranges, give 0.
TEST(RowCellFromPack, SightRangeIsBoundedByTheCell) {
  ContentPack pack;
  pack.world.zone = "meadow";
  pack.world.layer = 7;
  pack.world.bounds_mm = 1000;
  pack.occluders = occluders(500);
  EXPECT_EQ(pack_sight_range_mm(pack), 0);
  pack.archetypes = seeing({-5, 1500, 300});
  EXPECT_EQ(pack_sight_range_mm(pack), 1500);
  pack.archetypes = seeing({-5});
  EXPECT_EQ(pack_sight_range_mm(pack), 0);
  pack.archetypes = seeing({2147483647});
  EXPECT_EQ(pack_sight_range_mm(pack), 2000);
  // Twice these bounds exceeds 32 bits, so the cap must not wrap around; the range passes through
  // unreduced.
  pack.world.bounds_mm = 2147483647;
  EXPECT_EQ(pack_sight_range_mm(pack), 2147483647);
  pack.world.bounds_mm = 1000;
  // The cell takes the capped 2000 rather than the archetype's own range, which keeps it within
  // the 2h that build accepts.
  const RowCell c = RowCell::from_pack(pack);
  EXPECT_EQ(c, (RowCell{"meadow", 7, 2000, occluders(500)}));
}

}  // namespace
}  // namespace row_terrain_test
}  // namespace sl_content
