/*
 * Pins down when a report context is valid and how its parts get filled. A table of cases starts
 * from the fixtures' full context, changes it, and compares the refusal from validate() with the
 * expected kind. Further tests cover the calls that gather facts, build_fact and add_pack, which
 * turn bad input away before it can make the context invalid. The last group feeds fixture scenes
 * to SceneContext::capture, which reduces streams and actors to ordinals and counts and gives up
 * the whole scene when a limit is passed. Tests share no state; they build their own contexts and
 * scenes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bug_report/fixtures.hpp"

namespace br = sl_client_core::bug_report;
using namespace bug_report_fixtures;

namespace bug_report_context_test {
namespace {

// A fact that is not known still carries a reason, and the reason depends on the fact: references
// are NotBound, the session is NotConnected, and captured facts are NotCaptured. Packs have no
// such wrapper, so their absence is an empty list. A context made up entirely of reasons must
// validate, since reports can be made before anything is bound.
TEST(BugReportContext, UnavailableContextNamesItsReasonsAndIsValid) {
  const auto ctx = br::ReportContext::unavailable(br::Platform::Macos);
  EXPECT_EQ(ctx.platform, br::Platform::Macos);
  EXPECT_EQ(ctx.build.reason(), br::Unavailable::NotCaptured);
  EXPECT_EQ(ctx.render.reason(), br::Unavailable::NotCaptured);
  EXPECT_TRUE(ctx.packs.empty());
  EXPECT_EQ(ctx.rules_ref.reason(), br::Unavailable::NotBound);
  EXPECT_EQ(ctx.content_ref.reason(), br::Unavailable::NotBound);
  EXPECT_EQ(ctx.session_correlation.reason(), br::Unavailable::NotConnected);
  EXPECT_EQ(ctx.place_ref.reason(), br::Unavailable::NotBound);
  EXPECT_EQ(ctx.cell_refs.reason(), br::Unavailable::NotBound);
  EXPECT_EQ(ctx.scene.reason(), br::Unavailable::NotCaptured);
  EXPECT_EQ(ctx.outcome.reason(), br::Unavailable::NotCaptured);
  EXPECT_TRUE(ctx.validate().has_value());
  EXPECT_TRUE(full_context().validate().has_value());
}

struct RuleCase {
  std::string name;
  std::function<void(br::ReportContext&)> change;
  // Holds the one refusal that validate() must report; where a case breaks several rules, this
  // also fixes which rule is checked first.
  std::optional<br::InvalidReport> expected;  // none: valid
};

// Both helpers return references into the context, so a change made through them lands in the
// context under test. They dereference value() without a check and need a context whose scene or
// build is known.
br::SceneContext& scene_of(br::ReportContext& ctx) { return *ctx.scene.value(); }
br::BuildContext& build_of(br::ReportContext& ctx) { return *ctx.build.value(); }

TEST(BugReportContext, ValidationRules) {
  using IR = br::InvalidReport;
  // Limits on packs are reported as Capacity, while limits inside cell references and the scene
  // are reported as Context. Where a digest case targets letter case, the length is kept legal: 39
  // characters plus "A" makes 40, so the upper-case digit is what gets refused.
  const std::vector<RuleCase> cases = {
      {"source_ref of 64 digits", [](auto& c) { build_of(c).source_ref = digest('0'); },
       std::nullopt},
      {"source_ref of 41 digits", [](auto& c) { build_of(c).source_ref = std::string(41, 'a'); },
       IR::Context},
      {"source_ref with upper case",
       [](auto& c) { build_of(c).source_ref = std::string(39, 'a') + "A"; }, IR::Context},
      {"executable digest of 63 digits",
       [](auto& c) { build_of(c).executable_sha256 = std::string(63, 'a'); }, IR::Context},
      {"unavailable build with nothing to check",
       [](auto& c) {
         // The digest rules apply to a known build; with a reason in its place there is nothing to
         // check and the context stays valid.
         c.build = br::Available<br::BuildContext>::unknown(br::Unavailable::NotImplemented);
       },
       std::nullopt},
      {"eight packs",
       [](auto& c) {
         c.packs.clear();
         // Numbered ids p0 to p7 keep the packs distinct, so the rule against repeated ids cannot
         // interfere with the count at its limit of eight.
         for (int i = 0; i < 8; ++i)
           c.packs.push_back({"p" + std::to_string(i), digest('a'), br::Profile::Hd});
       },
       std::nullopt},
      {"nine packs",
       [](auto& c) {
         c.packs.clear();
         for (int i = 0; i < 9; ++i)
           c.packs.push_back({"p" + std::to_string(i), digest('a'), br::Profile::Hd});
       },
       IR::Capacity},
      {"nine packs with a bad id report the count first",
       [](auto& c) {
         // Nine identical packs break three rules at once: the count, the id form and the ban on
         // repeated ids. Getting Capacity shows that the count is judged before the entries.
         c.packs.assign(9, {"bad id", digest('a'), br::Profile::Hd});
       },
       IR::Capacity},
      {"two packs with one id, other digests", [](auto& c) { c.packs[1].id = c.packs[0].id; },
       IR::Context},
      {"pack id with a slash", [](auto& c) { c.packs[0].id = "a/b"; }, IR::Context},
      {"pack digest in upper case",
       [](auto& c) { c.packs[1].manifest_sha256 = std::string(64, 'A'); }, IR::Context},
      {"rules_ref not a digest",
       [](auto& c) { c.rules_ref = br::Available<std::string>::known("abc"); }, IR::Context},
      {"content_ref not a digest",
       [](auto& c) { c.content_ref = br::Available<std::string>::known(std::string(65, 'a')); },
       IR::Context},
      {"session_correlation not a digest",
       [](auto& c) { c.session_correlation = br::Available<std::string>::known(""); }, IR::Context},
      {"known empty place_ref",
       [](auto& c) { c.place_ref = br::Available<std::string>::known(""); }, IR::Context},
      {"known empty cell_refs",
       [](auto& c) { c.cell_refs = br::Available<std::vector<std::string>>::known({}); },
       std::nullopt},
      {"32 cell_refs",
       [](auto& c) {
         std::vector<std::string> cells;
         for (int i = 0; i < 32; ++i) cells.push_back("c" + std::to_string(i));
         c.cell_refs = br::Available<std::vector<std::string>>::known(cells);
       },
       std::nullopt},
      {"33 cell_refs is a context fault, not capacity",
       [](auto& c) {
         std::vector<std::string> cells;
         for (int i = 0; i < 33; ++i) cells.push_back("c" + std::to_string(i));
         c.cell_refs = br::Available<std::vector<std::string>>::known(cells);
       },
       IR::Context},
      {"repeated cell_ref",
       [](auto& c) {
         // The two equal references are not neighbours, so a check that compares adjacent entries
         // would miss them.
         c.cell_refs = br::Available<std::vector<std::string>>::known({"a", "b", "a"});
       },
       IR::Context},
      {"cell_ref of 129 bytes",
       [](auto& c) {
         c.cell_refs = br::Available<std::vector<std::string>>::known({std::string(129, 'c')});
       },
       IR::Context},
      {"views out of order",
       [](auto& c) {
         // Both this list and the next add up to 5 actors (3 + 2 and 5 + 0); what changes is the
         // order of the ordinals here and an empty view there.
         scene_of(c).views = {{1, 3}, {0, 2}};
       },
       IR::Context},
      {"view with no actors",
       [](auto& c) {
         scene_of(c).views = {{0, 5}, {1, 0}};
       },
       IR::Context},
      {"view with 65536 actors",
       [](auto& c) {
         scene_of(c).views = {{0, 65536}};
         // The total is raised to match the view and the selection is cleared, so neither the sum
         // rule nor the selection rule explains the refusal; 65536 actors in one view does.
         scene_of(c).actors = 65536;
         scene_of(c).selected =
             br::Available<br::SelectedRow>::unknown(br::Unavailable::NoSelection);
       },
       IR::Context},
      {"actors differ from the views' sum", [](auto& c) { scene_of(c).actors = 6; }, IR::Context},
      {"selected row equal to its view's count",
       [](auto& c) {
         // Rows count from zero: a view with 2 actors has rows 0 and 1, so row 2 is already past
         // its end.
         scene_of(c).selected = br::Available<br::SelectedRow>::known({1, 2});
       },
       IR::Context},
      {"selected view past the views",
       [](auto& c) {
         scene_of(c).selected = br::Available<br::SelectedRow>::known({2, 0});
       },
       IR::Context},
      {"33 views",
       [](auto& c) {
         auto& s = scene_of(c);
         s.views.clear();
         for (std::uint16_t i = 0; i < 33; ++i) s.views.push_back({i, 1});
         // Keeps the total equal to 33 views of one actor, so the sum rule is met and the number
         // of views is at fault.
         s.actors = 33;
       },
       IR::Context},
      {"known empty scene",
       [](auto& c) {
         // A scene with no views is a valid fact and differs from an unknown scene: it says that
         // the scene was looked at and held nobody.
         c.scene = br::Available<br::SceneContext>::known(
             {1, {}, 0, br::Available<br::SelectedRow>::unknown(br::Unavailable::NoSelection)});
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = full_context();
    c.change(ctx);
    // The copy lets the last check show that validate() leaves the context as it was, on refusal
    // as well as on success.
    const auto before = ctx;
    const auto result = ctx.validate();
    if (c.expected) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.expected);
    } else {
      EXPECT_TRUE(result.has_value());
    }
    EXPECT_EQ(ctx, before);
  }
}

TEST(BugReportContext, StartUpFactsThatBreakTheRulesStayOutOfTheContext) {
  EXPECT_TRUE(br::build_fact(digest('a'), std::string(40, 'b'), br::Available<bool>::known(true))
                  .is_known());
  // One malformed digest or source reference costs the whole build fact: it becomes NotCaptured
  // instead of carrying a value that validate() would later refuse.
  EXPECT_EQ(br::build_fact(digest('a'), std::string(40, 'B'), {}).reason(),
            br::Unavailable::NotCaptured);
  EXPECT_EQ(br::build_fact("", std::string(40, 'b'), {}).reason(), br::Unavailable::NotCaptured);

  auto ctx = br::ReportContext::unavailable(br::Platform::Linux);
  // add_pack answers false and stores nothing when a pack would break a rule, so a caller can
  // ignore a refusal and still hold a valid context.
  EXPECT_TRUE(ctx.add_pack({"fixture", digest('a'), br::Profile::Compact}));
  EXPECT_FALSE(ctx.add_pack({"fixture", digest('b'), br::Profile::Compact}));    // repeated id
  EXPECT_FALSE(ctx.add_pack({"has space", digest('b'), br::Profile::Compact}));  // reference rule
  EXPECT_FALSE(ctx.add_pack({"other", std::string(64, 'B'), br::Profile::Hd}));  // digest rule
  // One pack was accepted above and three were refused, so seven more reach the limit of eight.
  // The last attempt has a fresh id and a proper digest, which leaves the count as the reason for
  // its refusal.
  for (int i = 0; i < 7; ++i)
    EXPECT_TRUE(ctx.add_pack({"p" + std::to_string(i), digest('c'), br::Profile::Hd}));
  EXPECT_FALSE(ctx.add_pack({"ninth", digest('c'), br::Profile::Hd}));
  EXPECT_EQ(ctx.packs.size(), 8u);
  EXPECT_TRUE(ctx.validate().has_value());
}

// -------------------------------------------------------------------------------------------------
// Scene capture

TEST(BugReportSceneCapture, EmptySceneIsKnownWithNoSelection) {
  // An empty scene still yields a known fact that keeps its tick; unavailability is reserved for
  // scenes that cannot be represented.
  Scene scene;
  scene.tick = 31;
  const auto fact = br::SceneContext::capture(scene.view());
  ASSERT_TRUE(fact.is_known());
  EXPECT_EQ(fact.value()->tick, 31u);
  EXPECT_EQ(fact.value()->actors, 0u);
  EXPECT_TRUE(fact.value()->views.empty());
  EXPECT_EQ(fact.value()->selected.reason(), br::Unavailable::NoSelection);
}

TEST(BugReportSceneCapture, ViewsAndRowsAreOrdinalsInYieldOrder) {
  Scene scene;
  scene.add(900, 1);
  scene.add(700, 4);  // second stream to appear
  scene.add(900, 2);
  scene.add(700, 5);
  scene.add(700, 9).withdrawn = true;  // a ghost is not an actor
  scene.add(700, 6);                   // third actor of the second stream
  // Stream 900 appears first and becomes view 0 with 2 actors; stream 700 becomes view 1 with
  // actors 4, 5 and 6. The withdrawn actor takes no row, so actor 6 lands on row 2 and the
  // selection is {1, 2}. The raw stream and actor numbers do not appear in the result.
  scene.select(700, 6);
  auto ctx = full_context();
  const auto before = ctx;
  ctx.capture_scene(scene.view());
  const auto* s = ctx.scene.value();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->tick, 7u);
  EXPECT_EQ(s->views, (std::vector<br::DisclosedView>{{0, 2}, {1, 3}}));
  EXPECT_EQ(s->actors, 5u);
  ASSERT_TRUE(s->selected.is_known());
  EXPECT_EQ(*s->selected.value(), (br::SelectedRow{1, 2}));
  EXPECT_TRUE(ctx.validate().has_value());
  // Nothing but the scene changes.
  ctx.scene = before.scene;
  EXPECT_EQ(ctx, before);
}

TEST(BugReportSceneCapture, ActiveUnitAbsentOrNotYieldedLeavesNoSelection) {
  Scene scene;
  scene.add(1, 1);
  EXPECT_EQ(br::SceneContext::capture(scene.view()).value()->selected.reason(),
            br::Unavailable::NoSelection);
  // The selection names an actor that is not in the scene, which must read the same as no
  // selection at all.
  scene.select(1, 2);
  EXPECT_EQ(br::SceneContext::capture(scene.view()).value()->selected.reason(),
            br::Unavailable::NoSelection);
  // Now the selected actor exists but is withdrawn. It gets no row, so no selection can point at
  // it.
  scene.add(1, 2).withdrawn = true;
  EXPECT_EQ(br::SceneContext::capture(scene.view()).value()->selected.reason(),
            br::Unavailable::NoSelection);
}

TEST(BugReportSceneCapture, ThirtyThirdStreamMakesTheSceneUnavailable) {
  Scene scene;
  for (std::uint64_t s = 1; s <= 32; ++s) scene.add(s, 1);
  scene.select(1, 1);
  ASSERT_TRUE(br::SceneContext::capture(scene.view()).is_known());
  // One stream too many discards the whole scene with reason Capacity; the first 32 views are not
  // kept as a partial result.
  scene.add(33, 1);
  EXPECT_EQ(br::SceneContext::capture(scene.view()).reason(), br::Unavailable::Capacity);
}

TEST(BugReportSceneCapture, ActorsPerViewBound) {
  Scene scene;
  scene.add_many(5, 65535);
  const auto full = br::SceneContext::capture(scene.view());
  ASSERT_TRUE(full.is_known());
  EXPECT_EQ(full.value()->actors, 65535u);
  EXPECT_TRUE(full.value()->views.size() == 1 && full.value()->views[0].actors == 65535);
  // The bound of 65535 is the one validate() applies to a view, so a scene that is too large
  // becomes unavailable at capture and cannot spoil the context.
  scene.add(5, 65535);  // the 65536th actor of that stream
  EXPECT_EQ(br::SceneContext::capture(scene.view()).reason(), br::Unavailable::Capacity);
}

}  // namespace
}  // namespace bug_report_context_test
