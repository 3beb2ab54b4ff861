/*
 * Tests how a scene is captured into a disclosed snapshot and which snapshots may be written or
 * read back. The first tests build a Scene, call DisclosedSnapshot::capture on its view and check
 * numbering, the actor and stream limits and the reason given when no selection is known. The
 * later ones start from a finished snapshot, alter it and check which InvalidReport comes back
 * from parse and to_bytes. Captured snapshots are also sent through round_trip, which ties the two
 * halves together: what capture produces must be accepted by parse.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bug_report/fixtures.hpp"

namespace br = sl_client_core::bug_report;
namespace json = sl_platform::json;
using namespace bug_report_fixtures;
using IR = br::InvalidReport;

namespace bug_report_snapshot_test {
namespace {

// On failure it records the error and returns a default snapshot, so the calling test can go on
// without dereferencing an empty result.
br::DisclosedSnapshot round_trip(const br::DisclosedSnapshot& snap) {
  const auto bytes = snap.to_bytes();
  EXPECT_TRUE(bytes.has_value());
  if (!bytes) return {};
  const auto back = br::DisclosedSnapshot::parse(*bytes);
  EXPECT_TRUE(back.has_value());
  return back ? *back : br::DisclosedSnapshot{};
}

// An empty scene still gives a complete snapshot that can be written, with its schema and tick
// set. Having no actors does not make it partial.
TEST(BugReportSnapshot, EmptyScene) {
  Scene scene;
  scene.tick = 12;
  const auto snap = br::DisclosedSnapshot::capture(scene.view());
  EXPECT_EQ(snap.schema, br::SNAPSHOT_SCHEMA);
  EXPECT_EQ(snap.tick, 12u);
  EXPECT_FALSE(snap.partial);
  EXPECT_TRUE(snap.actors.empty());
  EXPECT_EQ(snap.selected.reason(), br::Unavailable::NoSelection);
  EXPECT_EQ(round_trip(snap), snap);
}

// The snapshot replaces stream and unit numbers with its own: views are numbered in order of first
// appearance and rows restart at 0 in each view. Here (40,2) becomes view 0 row 0, (40,3) view 0
// row 1 and (12,8) view 1 row 0. The withdrawn actor of stream 41 uses up no view number, or
// stream 12 would have become view 2.
TEST(BugReportSnapshot, CaptureTakesDisclosedMembers) {
  Scene scene;
  scene.catalog = sl_intent::CatalogIdentity{3, 0xF1006001};
  auto& first = scene.add(40, 2);
  first.position_mm = {-7, 9};
  first.band = sl_intent::Band::Near;
  first.facing_ddeg = -900;
  first.presentation = sl_intent::PresentationDefId::from_raw(17);
  scene.add(40, 3);                   // Far: no facing
  scene.add(41, 1).withdrawn = true;  // a ghost is not taken
  scene.add(12, 8);
  scene.select(12, 8);
  const auto snap = br::DisclosedSnapshot::capture(scene.view());
  ASSERT_EQ(snap.actors.size(), 3u);
  const auto& a = snap.actors[0];
  EXPECT_EQ(a.view, 0);
  EXPECT_EQ(a.row, 0);
  EXPECT_EQ(a.position_mm, (std::array<std::int32_t, 2>{-7, 9}));
  EXPECT_EQ(a.facing_ddeg, std::optional<std::int16_t>(-900));
  EXPECT_EQ(a.presentation, std::optional<std::uint16_t>(17));
  EXPECT_EQ(a.catalog, (br::SnapshotCatalog{3, 0xF1006001}));
  const auto& b = snap.actors[1];
  EXPECT_EQ(b.view, 0);
  EXPECT_EQ(b.row, 1);
  EXPECT_FALSE(b.facing_ddeg.has_value());
  EXPECT_FALSE(b.presentation.has_value());
  EXPECT_EQ(snap.actors[2].view, 1);
  EXPECT_EQ(snap.actors[2].row, 0);
  // The selection is translated by the same numbering, so unit (12,8) is reported as view 1 row 0.
  EXPECT_EQ(*snap.selected.value(), (br::SelectedRow{1, 0}));
  EXPECT_FALSE(snap.partial);
  EXPECT_EQ(round_trip(snap), snap);
}

// Missing members are written as null and not left out, so a reader can rely on the keys being
// there.
TEST(BugReportSnapshot, ActorWithoutFacingPresentationOrCatalog) {
  Scene scene;  // no catalog bound
  scene.add(1, 1);
  const auto snap = br::DisclosedSnapshot::capture(scene.view());
  ASSERT_EQ(snap.actors.size(), 1u);
  EXPECT_FALSE(snap.actors[0].facing_ddeg || snap.actors[0].presentation || snap.actors[0].catalog);
  EXPECT_NE(snap.to_bytes()->find(R"("facing_ddeg":null,"presentation":null,"catalog":null)"),
            std::string::npos);
}

// Reaching the limit is not the same as exceeding it: 128 actors are a complete snapshot, and
// partial is set once a further live actor has to be dropped. The first 128 are kept and the
// result must still round-trip.
TEST(BugReportSnapshot, ActorBound) {
  Scene scene;
  scene.add_many(3, 128);
  auto snap = br::DisclosedSnapshot::capture(scene.view());
  EXPECT_FALSE(snap.partial);
  EXPECT_EQ(snap.actors.size(), 128u);
  EXPECT_EQ(round_trip(snap), snap);

  scene.add(3, 128);  // the 129th live actor
  snap = br::DisclosedSnapshot::capture(scene.view());
  EXPECT_TRUE(snap.partial);
  EXPECT_EQ(snap.actors.size(), 128u);
  EXPECT_EQ(snap.selected.reason(), br::Unavailable::NoSelection);  // no active unit at all
  EXPECT_EQ(round_trip(snap), snap);
}

// When the active unit is not among the captured actors, the reason depends on partial: Capacity
// if the capture was cut short, NoSelection if it was complete.
TEST(BugReportSnapshot, ActiveUnitCutOffByTheBoundHasReasonCapacity) {
  Scene scene;
  scene.add_many(3, 130);
  scene.select(3, 129);  // the 130th actor
  auto snap = br::DisclosedSnapshot::capture(scene.view());
  EXPECT_TRUE(snap.partial);
  EXPECT_EQ(snap.selected.reason(), br::Unavailable::Capacity);

  // An undisclosed active unit in a partial snapshot cannot be told apart from a cut-off one.
  scene.select(99, 1);
  EXPECT_EQ(br::DisclosedSnapshot::capture(scene.view()).selected.reason(),
            br::Unavailable::Capacity);

  // Not partial: an undisclosed active unit has no selection.
  Scene small;
  small.add(1, 1);
  small.select(99, 1);
  EXPECT_EQ(br::DisclosedSnapshot::capture(small.view()).selected.reason(),
            br::Unavailable::NoSelection);

  // Selected before the bound was hit: stays known.
  scene.select(3, 5);
  snap = br::DisclosedSnapshot::capture(scene.view());
  EXPECT_TRUE(snap.partial);
  EXPECT_EQ(*snap.selected.value(), (br::SelectedRow{0, 5}));
}

// Streams 1 to 32 take views 0 to 31, and the 33rd ends the capture instead of being skipped. The
// later actor of stream 1 would fit in view 0 but is not taken, so the count is 32 and not 33.
TEST(BugReportSnapshot, ThirtyThirdStreamStopsTheCapture) {
  Scene scene;
  for (std::uint64_t s = 1; s <= 32; ++s) scene.add(s, 1);
  scene.add(33, 1);
  scene.add(1, 2);  // a known stream, but after the stop
  const auto snap = br::DisclosedSnapshot::capture(scene.view());
  EXPECT_TRUE(snap.partial);
  EXPECT_EQ(snap.actors.size(), 32u);
  EXPECT_EQ(snap.actors.back().view, 31);
  EXPECT_EQ(round_trip(snap), snap);
}

// Each case alters a fresh full snapshot and names the expected error, or nullopt if it must be
// accepted. Views run from 0 to 31 and rows from 0 to 127, gaps and any order are fine, but a
// position may occur once and a known selection must name an actor that is present.
TEST(BugReportSnapshot, ParseRules) {
  struct Case {
    std::string name;
    std::function<void(br::DisclosedSnapshot&)> change;
    std::optional<IR> expected;
  };
  const std::vector<Case> cases = {
      {"the full snapshot", [](auto&) {}, std::nullopt},
      {"version 2", [](auto& s) { s.schema = "tessary.disclosed_report_snapshot/2"; }, IR::Version},
      {"view 31 and row 127", [](auto& s) { s.actors.push_back(actor(31, 127)); }, std::nullopt},
      {"view 32", [](auto& s) { s.actors.push_back(actor(32, 0)); }, IR::Evidence},
      {"row 128", [](auto& s) { s.actors.push_back(actor(0, 128)); }, IR::Evidence},
      {"two actors at view 0 row 0", [](auto& s) { s.actors.push_back(actor(0, 0)); },
       IR::Evidence},
      {"selected names no actor",
       [](auto& s) {
         s.actors.clear();
         for (std::uint16_t r = 0; r < 5; ++r) s.actors.push_back(actor(0, r));
         s.selected = br::Available<br::SelectedRow>::known({0, 5});
       },
       IR::Evidence},
      {"gaps in views and rows",
       [](auto& s) {
         s.actors = {actor(7, 3), actor(2, 90)};
         s.selected = br::Available<br::SelectedRow>::known({2, 90});
       },
       std::nullopt},
      {"128 actors",
       [](auto& s) {
         s.actors.clear();
         // Spreads the actors so that no position repeats: r = 127 gives view 31 row 3. The
         // selection is then set to a reason, as a known one would have to match one of these.
         for (std::uint16_t r = 0; r < 128; ++r) s.actors.push_back(actor(r % 32, r / 32));
         s.selected = br::Available<br::SelectedRow>::unknown(br::Unavailable::NotImplemented);
       },
       std::nullopt},
      {"129 actors",
       [](auto& s) {
         s.actors.clear();
         // Every actor has the same position, which alone would be an Evidence error. Getting
         // Capacity shows that the count is checked before the actors are.
         for (std::uint16_t r = 0; r < 129; ++r) s.actors.push_back(actor(0, 0));
       },
       IR::Capacity},
      {"schema before count",
       [](auto& s) {
         // Wrong in three ways: schema, count and view 40. Version must win, so a document of
         // another version is reported as such before its contents are judged.
         s.schema = "x";
         s.actors.assign(129, actor(40, 0));
       },
       IR::Version},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto snap = full_snapshot();
    c.change(snap);
    // write_compact does not refuse an invalid snapshot, which is how the broken cases reach parse
    // as text. to_bytes must report the same error for them, so writing and reading keep the same
    // rules.
    const auto result = br::DisclosedSnapshot::parse(br::write_compact(snap));
    if (c.expected) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.expected);
      ASSERT_FALSE(snap.to_bytes().has_value());
      EXPECT_EQ(snap.to_bytes().error(), *c.expected);
    } else {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, snap);
    }
  }
}

// Pads valid JSON with trailing line feeds, which JSON permits, up to exactly MAX_SNAPSHOT_BYTES.
// One more byte gives Capacity although the JSON itself is still well-formed. The span overload
// must apply the same limit.
TEST(BugReportSnapshot, ParseBoundIsInclusive) {
  std::string bytes = *full_snapshot().to_bytes();
  bytes.resize(br::MAX_SNAPSHOT_BYTES, '\n');
  EXPECT_EQ(br::DisclosedSnapshot::parse(bytes), full_snapshot());
  bytes.push_back('\n');
  EXPECT_EQ(br::DisclosedSnapshot::parse(bytes).error(), IR::Capacity);
  const auto* raw = reinterpret_cast<const std::uint8_t*>(bytes.data());
  EXPECT_EQ(br::DisclosedSnapshot::parse(std::span<const std::uint8_t>(raw, bytes.size())).error(),
            IR::Capacity);
}

}  // namespace
}  // namespace bug_report_snapshot_test
