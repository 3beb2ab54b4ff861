// Start-up report facts and the default draft root.
#include "sl_client_gpu/reporting/ui/context.hpp"
#include "sl_client_gpu/reporting/ui/overlay.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace context_test {
namespace {

using namespace sl_client_gpu::reporting::ui;
namespace br = sl_client_core::bug_report;

// 64 and 40 lower-case hex digits: the lengths of a SHA-256 digest and of a SHA-1 style revision
// id.
const std::string SHA(64, 'a');
const std::string REF(40, 'b');

TEST(StartupContext, BuildFactsNeedDigestAndRevision) {
  auto ok = startup_with(BuildFacts{SHA, REF, "true"}, "town.pack", SHA, br::Profile::Hd);
  ASSERT_TRUE(ok.build.is_known());
  // The dirty flag arrives as text and is turned into a known boolean.
  EXPECT_EQ(ok.build.value()->source_dirty, br::Available<bool>::known(true));
  ASSERT_EQ(ok.packs.size(), 1u);
  EXPECT_EQ(ok.packs[0].profile, br::Profile::Hd);
  EXPECT_TRUE(ok.validate().has_value());

  // An unreadable dirty flag costs only that one field; the build facts themselves stay known.
  auto dirty_unknown = startup_with(BuildFacts{SHA, REF, "unknown"}, "town.pack", SHA, br::Profile::Standard);
  EXPECT_EQ(dirty_unknown.build.value()->source_dirty.reason(), br::Unavailable::NotCaptured);
  // One defect per case: no digest, a revision that is not hex, and a revision in upper-case hex.
  // Each alone is enough to drop the build facts.
  for (const BuildFacts& bad : {BuildFacts{std::nullopt, REF, "false"}, BuildFacts{SHA, "unknown", "false"},
                                BuildFacts{SHA, std::string(40, 'B'), "false"}}) {
    auto c = startup_with(bad, "town.pack", SHA, br::Profile::Standard);
    EXPECT_FALSE(c.build.is_known());
    EXPECT_EQ(c.packs.size(), 1u);  // the pack facts are still filled in
  }
  // A pack id that would make every draft invalid is left out.
  auto odd = startup_with(BuildFacts{SHA, REF, "false"}, "town pack!", SHA, br::Profile::Standard);
  EXPECT_TRUE(odd.packs.empty());
  EXPECT_TRUE(odd.validate().has_value());
}

TEST(StartupContext, RendererFacts) {
  auto c = startup_with(BuildFacts{SHA, REF, "false"}, "p", SHA, br::Profile::Compact);
  set_renderer(c, GpuBackend::Dx12);
  // A later call replaces the earlier backend, and the profile set at start-up is kept.
  set_renderer(c, GpuBackend::Vulkan);
  EXPECT_EQ(c.render.value()->renderer, br::Renderer::Vulkan);
  EXPECT_EQ(c.render.value()->profile, br::Profile::Compact);
  // A backend with no counterpart in the report is ignored, so the last known renderer remains.
  set_renderer(c, GpuBackend::Other);
  EXPECT_EQ(c.render.value()->renderer, br::Renderer::Vulkan);
  // set_renderer only updates render facts that already exist. This context has none, so it stays
  // unknown instead of gaining a renderer without a profile.
  auto none = br::ReportContext::unavailable(br::Platform::Linux);
  set_renderer(none, GpuBackend::Vulkan);
  EXPECT_FALSE(none.render.is_known());
  // The running test binary has a readable executable and the compiled-in facts.
  EXPECT_TRUE(build_facts().executable_sha256.has_value());
}

TEST(DefaultRoot, FollowsXdgThenHome) {
  auto env = [](std::map<std::string, std::string> values) {
    // The map is captured by value because the returned lookup outlives the argument it was made
    // from.
    return [values](std::string_view name) -> std::optional<std::string> {
      auto it = values.find(std::string(name));
      if (it == values.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_EQ(default_root(env({{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/a"}})), "/x/data/tessary/v3/report-drafts");
  // A relative XDG_DATA_HOME is passed over in favour of HOME, which keeps the root independent of
  // the working directory.
  EXPECT_EQ(default_root(env({{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/a"}})),
            "/home/a/.local/share/tessary/v3/report-drafts");
  // The trailing slash of HOME must not produce a double slash in the result.
  EXPECT_EQ(default_root(env({{"HOME", "/home/a/"}})), "/home/a/.local/share/tessary/v3/report-drafts");
  // Without HOME there is nothing to fall back on, so no root is returned rather than a relative
  // one.
  EXPECT_EQ(default_root(env({{"XDG_DATA_HOME", ""}})), std::nullopt);
  EXPECT_EQ(default_root(env({})), std::nullopt);
}

}  // namespace
}  // namespace context_test

namespace context_test {
namespace {

TEST(ReportOptions, BindingsAndRoot) {
  using namespace sl_client_gpu;
  EXPECT_EQ(reporting::ui::report_bindings(sl_client_gpu::ReportKey::F10, sl_client_gpu::ReportButton::LeftShoulder),
            (reporting::ui::Bindings{reporting::ui::KEY_F10, reporting::ui::PadButton::LeftShoulder}));
  // F8 and Start are the default bindings, so changing the defaults of Bindings breaks this line.
  EXPECT_EQ(reporting::ui::report_bindings(sl_client_gpu::ReportKey::F8, sl_client_gpu::ReportButton::Start), reporting::ui::Bindings{});
  // An explicit root is used as given; the tessary/v3/report-drafts suffix belongs to the default
  // root only.
  EXPECT_EQ(reporting::ui::report_root(std::string("/srv/drafts")), "/srv/drafts");
}

// A given draft root the store would never open is refused before any window exists.
TEST(ReportOptions, RootsTheDraftStoreNeverOpensAreRefused) {
  using namespace sl_client_gpu;
  namespace ru = reporting::ui;
  // Each root is paired with the refusal it should meet, empty meaning accepted. Only whole
  // components "." and ".." count as aliases, so .drafts and ..x pass. A tilde is not expanded,
  // which makes ~/drafts relative.
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"/srv/drafts", ""},
      {"/srv/drafts/", ""},
      {"/srv//drafts", ""},
      {"/srv/.drafts/..x", ""},
      {"/", ""},
      {"drafts", ru::REPORT_ROOT_RELATIVE},
      {"./drafts", ru::REPORT_ROOT_RELATIVE},
      {"../drafts", ru::REPORT_ROOT_RELATIVE},
      {"", ru::REPORT_ROOT_RELATIVE},
      {"~/drafts", ru::REPORT_ROOT_RELATIVE},
      {"/srv/../drafts", ru::REPORT_ROOT_ALIAS},
      {"/srv/./drafts", ru::REPORT_ROOT_ALIAS},
      {"/srv/drafts/..", ru::REPORT_ROOT_ALIAS},
      {"/srv/drafts/.", ru::REPORT_ROOT_ALIAS},
  };
  for (const auto& [root, refusal] : cases) {
    const auto checked = ru::checked_report_root(root);
    if (refusal.empty()) {
      // An accepted root comes back unchanged: trailing and doubled slashes are kept, not
      // normalised.
      EXPECT_EQ(checked, root);
      continue;
    }
    ASSERT_FALSE(checked.has_value()) << root;
    EXPECT_EQ(checked.error(), Error(ErrorCode::Diagnostics, std::string(refusal))) << root;
  }
}

}  // namespace
}  // namespace context_test
