/*
 * Checks how a public green world is prepared from an admitted component and a rules pack, and
 * what its frame then answers. Bytes rebuilds the messages behind the frame, execution and
 * movement identities field by field, so a change of layout shows up as a different digest.
 * Prepared supplies sources and a pack that match; shared() and shared_component() build them
 * once, and prepare() hands copies to the factory under test. Later tests alter an input and
 * expect a named error, ask for ground heights, or build the movement context directly and compare
 * it with the world's.
 */
#include "sl_content/world_import/public_green.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "sl_content/ground_source/visual.hpp"
#include "sl_content/row_terrain.hpp"
#include "sl_platform/crypto.hpp"
#include "sl_platform/text.hpp"
#include "support/green_sources.hpp"

namespace sl_content {
namespace public_green_frame_test {
namespace {

using testing::GreenRules;
using testing::GreenSources;

// The append calls return the object itself, so they chain, and the order of the calls is the
// order of the hashed bytes.
class Bytes {
 public:
  Bytes& text(std::string_view s) {
    out.append(s);
    return *this;
  }
  // Writes the low n bytes of v, lowest first: 16000 is 0x3e80, so le(16000, 4) gives 80 3e 00 00.
  // Higher bytes are dropped silently, and n must not exceed 8, since a 64-bit value cannot be
  // shifted by 64 or more.
  Bytes& le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return *this;
  }
  // Raw bytes with no length in front, as a digest has a fixed size.
  Bytes& digest(const Digest32& d) {
    out.append(reinterpret_cast<const char*>(d.data()), d.size());
    return *this;
  }
  Digest32 sha() const { return sl_platform::crypto::sha256(out); }
  std::string out;
};

// An admitted component and a rules pack whose digest the world is pinned to.
struct Prepared {
  GreenSources green;
  // Members are built in declaration order, so rules must stay above pack, which is loaded from
  // it.
  GreenRules rules;
  ContentPack pack;

  Prepared() : pack(rules.load()) { green.chain.pin.rules_sha256 = *rules_sha256(pack); }
  // Admits the sources afresh on each call. A refusal throws, because the ASSERT macros cannot be
  // used in a function that returns a value.
  PublicGreenComponent component() const {
    auto c = green.admit();
    if (!c) throw std::logic_error("component refused");
    return std::move(*c);
  }
};

// Const, so a test that edits the sources builds its own Prepared, and one that edits the rules
// copies pack first.
const Prepared& shared() {
  static const Prepared prepared;
  return prepared;
}

// The shared sources admitted once per test process: each world is prepared from a copy.
const PublicGreenComponent& shared_component() {
  static const PublicGreenComponent component = shared().component();
  return component;
}

// Both arguments come by value: callers pass the shared objects, the copies are moved into the
// factory and the originals stay as they were.
std::expected<PublicGreenWorld, WorldImportError> prepare(PublicGreenComponent component, ContentPack rules,
                                                          bool muster = false) {
  return muster ? PublicGreenWorld::prepare_shared_muster(std::move(component), std::move(rules))
                : PublicGreenWorld::prepare(std::move(component), std::move(rules));
}

TEST(PublicGreenFrame, IdentitiesFollowTheirByteLayouts) {
  const Prepared& p = shared();
  auto world = prepare(shared_component(), p.pack);
  ASSERT_TRUE(world) << to_string(world.error());
  const auto frame = world->frame_context();

  Bytes frame_message;
  // The explicit length keeps the closing zero byte in the message, 28 characters and one more; a
  // plain literal would be cut off before it.
  frame_message.text(std::string_view("tessary.public-green-frame/1\0", 29)).le(16000, 4).le(2, 2).le(42000, 4);
  frame_message.text("source:EUS;runtime:EN;render:E,U,-N;absolute-Up;source-muster-before-reflect");
  // 29 bytes of tag, 4 + 2 + 4 of numbers and 76 of text make 115. A wrong size fails here, before
  // the digests are compared.
  ASSERT_EQ(frame_message.out.size(), 115u);
  // The three numbers start at offset 29: 16000 as 80 3e 00 00, 2 as 02 00 and 42000, which is
  // 0xa410, as 10 a4 00 00.
  EXPECT_EQ(frame_message.out.substr(29, 10), std::string("\x80\x3e\0\0\x02\0\x10\xa4\0\0", 10));
  EXPECT_EQ(frame->frame_identity(), frame_message.sha());

  const Digest32 component = frame->component().identity();
  Bytes execution;
  execution.text(std::string_view("tessary.public-green-execution/1\0", 33)).le(5, 4).digest(component);
  // The frame digest is itself part of this message, so a change to the frame also changes the
  // execution identity. The sizes add up as 33 + 4 + 32 + 32 + 97 = 198.
  execution.digest(frame_message.sha());
  execution.text("full796x2200x796;closed193;straight-sweep;no-cell-transition;roster3;source-tile-supercover-first");
  ASSERT_EQ(execution.out.size(), 198u);
  EXPECT_EQ(frame->context().execution_digest(), execution.sha());
  EXPECT_FALSE(frame->context().shared_muster());

  // The movement context: version 5 and the green's three identities after the terrain maps.
  const WorldRun& run = world->run();
  ASSERT_EQ(run.cells.size(), 2u);
  const auto& movement = run.cells[0].row_context;
  ASSERT_NE(movement, nullptr);
  // Compares pointers, not contents: both cells must hold the very same context object.
  EXPECT_EQ(movement, run.cells[1].row_context);
  EXPECT_EQ(movement->version(), 5u);
  Bytes m;
  m.text("tessary.row_movement_context").le(5, 4).le(0, 1).le(16000, 4).le(1000, 4).le(2, 2);
  for (std::size_t i = 0; i < 2; ++i) {
    const TerrainMap& t = run.cells[i].terrain;
    // The region count goes in front of the regions, so the end of one cell's list cannot be
    // confused with the start of the next cell.
    m.le(i, 2).le(t.schema_version, 4).le(t.default_cost, 1).le(t.regions.size(), 4);
    for (const TerrainRegion& r : t.regions) {
      // Negative coordinates are written as 32-bit two's complement: -16000 becomes 80 c1 ff ff.
      m.le(static_cast<std::uint32_t>(r.min_x_mm), 4).le(static_cast<std::uint32_t>(r.min_y_mm), 4);
      m.le(static_cast<std::uint32_t>(r.max_x_mm), 4).le(static_cast<std::uint32_t>(r.max_y_mm), 4).le(r.cost, 1);
    }
  }
  // The digests sit between the terrain of both cells and their sight data. Through them the
  // movement identity also depends on the component, the frame and the execution.
  m.le(2, 1).digest(component).digest(frame_message.sha()).digest(execution.sha());
  for (std::size_t i = 0; i < 2; ++i) {
    const RowCell row = RowCell::from_pack(run.cells[i]);
    const OccluderMap& o = row.occluders;
    // The zone name has no fixed size, so its length is hashed before its text.
    m.le(i, 2).le(row.zone.size(), 4).text(row.zone).le(row.layer, 2).le(static_cast<std::uint32_t>(row.sight_range_mm), 4);
    m.le(o.schema_version, 4).le(static_cast<std::uint32_t>(o.pitch_mm), 4);
    m.le(static_cast<std::uint32_t>(o.target_reveal_height_mm), 4).le(o.boxes.size(), 4);
    for (const OccluderBox& b : o.boxes) {
      for (std::int32_t v : {b.min_x_mm, b.min_y_mm, b.max_x_mm, b.max_y_mm, b.height_mm}) {
        m.le(static_cast<std::uint32_t>(v), 4);
      }
    }
  }
  // One digest must appear in three places: in the context held by the cells, in the frame, and as
  // hex text in the run's binding.
  EXPECT_EQ(movement->identity(), m.sha());
  EXPECT_EQ(frame->movement_identity(), m.sha());
  EXPECT_EQ(run.binding.movement_version, 5u);
  EXPECT_EQ(run.binding.movement_identity, sl_platform::text::hex(m.sha()));
  EXPECT_EQ(frame->gameplay_identity(), *world_gameplay_identity(run));
  // The muster point is read from the source, then reflected from south to north.
  EXPECT_EQ(run.home.cell, 0u);
  EXPECT_EQ(run.cells[0].zone_assets.map.spawn_point, (Point{1000, -500}));
}

TEST(PublicGreenFrame, PreparingAgainAndWithSharedMuster) {
  const Prepared& p = shared();
  auto a = prepare(shared_component(), p.pack);
  auto b = prepare(p.component(), p.pack);  // admitted again: the same identity
  auto muster = prepare(shared_component(), p.pack, true);
  ASSERT_TRUE(a && b && muster);
  const auto fa = a->frame_context(), fb = b->frame_context(), fm = muster->frame_context();
  EXPECT_EQ(fa->frame_identity(), fb->frame_identity());
  EXPECT_EQ(fa->context().execution_digest(), fb->context().execution_digest());
  EXPECT_EQ(fa->gameplay_identity(), fb->gameplay_identity());
  // Shared muster leaves the frame message as it was but adds text to the execution message. The
  // movement identity hashes the execution digest, so it has to differ as well.
  EXPECT_EQ(fm->frame_identity(), fa->frame_identity());
  EXPECT_NE(fm->context().execution_digest(), fa->context().execution_digest());
  EXPECT_NE(fm->movement_identity(), fa->movement_identity());
  EXPECT_NE(fm->gameplay_identity(), fa->gameplay_identity());
  EXPECT_TRUE(fm->context().shared_muster());
  Bytes execution;
  execution.text(std::string_view("tessary.public-green-execution/1\0", 33)).le(5, 4);
  execution.digest(fm->component().identity()).digest(fm->frame_identity());
  execution.text("full796x2200x796;closed193;straight-sweep;no-cell-transition;roster3;source-tile-supercover-first");
  // The muster text follows the plain message without replacing any of it: 198 + 113 = 311 bytes.
  execution.text(
      ";muster:shared-rally/1;source-East:0,2000,4000;source-South:8000;nonexclusive;route:0,0;units150;"
      "birth3-new-owner");
  ASSERT_EQ(execution.out.size(), 311u);
  EXPECT_EQ(fm->context().execution_digest(), execution.sha());
  // The frame outlives the world that made it.
  std::shared_ptr<const PublicGreenFrame> kept = fa;
  // Assigning the error destroys the world held in a. The shared pointers still own the frame, so
  // it must keep answering.
  a = std::unexpected(WorldImportError::InvalidDocument);
  EXPECT_EQ(kept->render_height({-15000, 2500}), 42000);
}

TEST(PublicGreenFrame, RenderHeight) {
  const Prepared& p = shared();
  auto world = prepare(shared_component(), p.pack);
  ASSERT_TRUE(world);
  const auto frame = world->frame_context();
  constexpr std::int32_t H = 16000;
  struct Case {
    RuntimeGroundMm point;
    std::expected<std::int32_t, GroundError> height;
  };
  // Columns count from east -16000 and rows from north 16000, in steps of 1000 mm. The point
  // (-15000, 2500) is 1000 mm in and 13500 mm down, hence column 1, row 13. One millimetre further
  // west falls in column 0, which has no ground. Outside means beyond the frame; NoGround means
  // inside it but off the green.
  const Case cases[] = {
      {{-16000, 0}, std::unexpected(GroundError::NoGround)},  // in the frame, column 0 / row 15 empty
      {{-15000, 2500}, 42000},                                  // row 13, column 1
      {{-15000, 3500}, 42000},                                  // outer edge of row 12
      {{-15001, 3500}, std::unexpected(GroundError::NoGround)},
      {{3 * H, 0}, std::unexpected(GroundError::Outside)},     // the east bound is exclusive
      {{3 * H - 1, 0}, std::unexpected(GroundError::NoGround)},
      {{-H - 1, 5000}, std::unexpected(GroundError::Outside)},
      {{0, -H}, std::unexpected(GroundError::Outside)},        // south = h is outside
      {{0, H}, std::unexpected(GroundError::NoGround)},        // south = -h is inside
      {{0, std::numeric_limits<std::int32_t>::min()}, std::unexpected(GroundError::Outside)},
      {{std::numeric_limits<std::int32_t>::max(), 0}, std::unexpected(GroundError::Outside)},
  };
  // The two limit values cover overflow: the smallest int32 has no 32-bit negation for south, and
  // the largest leaves no room to add the 16000 offset. Both must still come back as Outside.
  for (const Case& c : cases) {
    EXPECT_EQ(frame->render_height(c.point), c.height) << c.point.east_mm << "," << c.point.north_mm;
  }
  // A run between two points must stay on the green.
  EXPECT_EQ(frame->context().render_height({-14000, 10500}, {5000, 10500}), 42000);
  EXPECT_EQ(frame->context().render_height({-12000, 6500}, {5000, 6500}), std::unexpected(GroundError::NoGround));
}

TEST(PublicGreenFrame, RulesRefusals) {
  const Prepared& p = shared();
  {
    ContentPack rules = p.pack;
    // The same entries in another order are refused, so the order of trinity matters. The pin was
    // taken from the unedited pack, so this check has to report ahead of any digest mismatch the
    // edit causes.
    std::swap(rules.house_creation.trinity[0], rules.house_creation.trinity[1]);
    EXPECT_EQ(prepare(shared_component(), rules), std::unexpected(WorldImportError::InvalidReference));
  }
  {
    ContentPack rules = p.pack;
    for (PresentationDef& d : rules.presentation.definitions) {
      // If the fixture no longer had a definition 51, the loop would change nothing and the
      // expected refusal would not come. The same holds for the ranger below.
      if (d.id == 51) d.ground_anchor = GroundAnchor::Centre;
    }
    EXPECT_EQ(prepare(shared_component(), rules), std::unexpected(WorldImportError::InvalidReference));
  }
  {
    ContentPack rules = p.pack;
    for (Archetype& a : rules.archetypes) {
      if (a.id == "ranger") a.presentation = 52;
    }
    EXPECT_EQ(prepare(shared_component(), rules), std::unexpected(WorldImportError::InvalidReference));
  }
  {
    ContentPack rules = p.pack;
    auto run = shared_component().bind_run(rules);
    ASSERT_TRUE(run);
    // A pack that already carries a row context is refused. A real one is borrowed from a bound
    // run, so the refusal does not depend on a malformed context.
    rules.row_context = run->cells[0].row_context;
    EXPECT_EQ(prepare(shared_component(), rules), std::unexpected(WorldImportError::UnsupportedSurface));
  }
  {
    // Another rules pack than the world was pinned to: bind_world_run's refusal passes on.
    ContentPack rules = p.pack;
    rules.archetypes[0].sight_range_mm += 1;
    EXPECT_EQ(prepare(shared_component(), rules), std::unexpected(WorldImportError::RevisionDiffers));
  }
}

TEST(PublicGreenFrame, WorldOfThreeCellsIsRefused) {
  // A private Prepared, because the layout is edited in place and the shared sources must stay
  // unchanged for the other tests.
  Prepared p;
  p.green.chain.mutate_layout([](testing::json::Value& layout) {
    testing::at(testing::at(layout, "cells"), "count") = 3;
  });
  // The edit must be sealed before the component is admitted. component() throws on refusal, so
  // the three-cell sources have to pass admission and the error comes from prepare.
  p.green.seal();
  EXPECT_EQ(prepare(p.component(), p.pack), std::unexpected(WorldImportError::UnsupportedSurface));
}

TEST(PublicGreenFrame, CheckPublicVisual) {
  const Prepared& p = shared();
  auto world = prepare(shared_component(), p.pack);
  ASSERT_TRUE(world);
  const auto frame = world->frame_context();
  // The authority pack itself is not a standard pack.
  EXPECT_EQ(frame->check_public_visual(p.green.admitted_pack()), std::unexpected(WorldImportError::InvalidDocument));
  testing::TempDir same;
  EXPECT_TRUE(frame->check_public_visual(p.green.visual_pack(same)));
  testing::TempDir other;
  const auto visual = p.green.visual_pack(other, [](DesktopPackManifest& m) {
    for (PackAsset& a : m.assets) {
      // One changed material value in one mesh is enough for the pack to be refused, while the
      // unedited pack above is accepted.
      if (a.id == ground_source::VISUAL_MESH_IDS[7]) a.materials[0].roughness_permille = 20;
    }
  });
  EXPECT_EQ(frame->check_public_visual(visual), std::unexpected(WorldImportError::InvalidDocument));
}

TEST(RowMovementContextForPublicGreen, FrameAndLayerChecks) {
  const Prepared& p = shared();
  auto world = prepare(shared_component(), p.pack);
  ASSERT_TRUE(world);
  const WorldRun& run = world->run();
  const PublicGreenContext& context = world->frame_context()->context();
  // Builds a row of n cells by repeating the world's two in turn, so n = 3 gives cells 0, 1, 0.
  // The terrains and row cells stay valid and the count alone is at fault.
  const auto rows = [&](std::size_t n) {
    std::vector<TerrainMap> terrains;
    std::vector<RowCell> cells;
    for (std::size_t i = 0; i < n; ++i) {
      terrains.push_back(run.cells[i % 2].terrain);
      cells.push_back(RowCell::from_pack(run.cells[i % 2]));
    }
    return std::pair{terrains, cells};
  };
  auto [t2, r2] = rows(2);
  auto ok = RowMovementContext::for_public_green(16000, t2, r2, context);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->identity(), world->frame_context()->movement_identity());
  auto [t3, r3] = rows(3);
  EXPECT_EQ(RowMovementContext::for_public_green(16000, t3, r3, context), std::unexpected(GroundErrorKind::Frame));
  auto [t1, r1] = rows(1);
  EXPECT_EQ(RowMovementContext::for_public_green(16000, t1, r1, context), std::unexpected(GroundErrorKind::Frame));
  EXPECT_EQ(RowMovementContext::for_public_green(15000, t2, r2, context), std::unexpected(GroundErrorKind::Frame));
  // Zero differs from the frame's 16000 as well, yet the error is Bounds and not Frame: the range
  // check comes first.
  EXPECT_EQ(RowMovementContext::for_public_green(0, t2, r2, context), std::unexpected(GroundErrorKind::Bounds));
  auto layered = r2;
  // The layer of a single cell, and not the first one, is enough to refuse the row.
  layered[1].layer = 1;
  EXPECT_EQ(RowMovementContext::for_public_green(16000, t2, layered, context), std::unexpected(GroundErrorKind::Frame));
  // Without the green the same row hashes version 3 and four zero bytes.
  auto plain = RowTerrain::build(16000, t2, r2);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->version(), 3u);
  EXPECT_NE(plain->identity(), ok->identity());
}

}  // namespace
}  // namespace public_green_frame_test
}  // namespace sl_content
