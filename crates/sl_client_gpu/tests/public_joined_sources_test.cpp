// The fixed public sources over the content release this build ships, laid out as the public
// start expects them, then one fault at a time.
#include "sl_client_gpu/public_joined/sources.hpp"

#include <tessary/release_dir.hpp>
#include <tessary/release_pins.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/public_release.hpp"

namespace public_joined_sources_test {
namespace {

namespace fs = std::filesystem;
using namespace sl_client_gpu;
using namespace sl_client_gpu::public_joined;

struct Layout {
  fs::path root;
  fs::path standard, geometry, rules, visual;

  Layout() {
    char pattern[] = "/tmp/tessary-public-sources-XXXXXX";
    root = ::mkdtemp(pattern);
    const auto layout = test_support::lay_out_public_release(tessary::release_pins::RELEASE_DIR, root);
    standard = layout.standard;
    geometry = layout.geometry;
    rules = layout.rules;
    visual = layout.visual;
  }
  ~Layout() { fs::remove_all(root); }

  Result<sources::Prepared> load(bool shared = false,
                                 std::string_view sha = tessary::release_pins::VISUAL_PACK_MANIFEST_SHA256) const {
    return sources::Prepared::load_selected(standard, geometry, rules, visual.string(), "pack.json", sha, shared);
  }
  static void append(const fs::path& p, std::size_t n) { std::ofstream(p, std::ios::app) << std::string(n, ' '); }
};

sl_transport::ServerKit kit(std::string_view endpoint, std::string_view extra = "") {
  const std::string filled = test_support::public_kit_text(tessary::release_pins::RELEASE_DIR, endpoint) +
                             std::string(extra);
  auto parsed = sl_transport::ServerKit::parse(filled);
  EXPECT_TRUE(parsed.has_value()) << filled;
  return *parsed;
}

void expect_refused(const Result<sources::Prepared>& r, ErrorCode code, std::string_view detail) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error(code, std::string(detail)));
}

TEST(PublicSources, TheShippedReleaseIsAdmittedAndItsKitMatches) {
  Layout layout;
  auto prepared = layout.load();
  ASSERT_TRUE(prepared.has_value()) << prepared.error().debug();
  EXPECT_EQ(prepared->scene.placements().size(), 575u);
  EXPECT_TRUE(prepared->check_kit(kit("127.0.0.1:40000")).has_value());
  // A kit aimed elsewhere passes only the discoverable check; port 0 passes neither.
  const auto remote = kit("192.0.2.1:40000");
  EXPECT_FALSE(prepared->check_kit(remote).has_value());
  EXPECT_TRUE(prepared->check_discoverable_kit(remote).has_value());
  const auto zero = kit("127.0.0.1:0");
  EXPECT_FALSE(prepared->check_kit(zero).has_value());
  EXPECT_EQ(prepared->check_discoverable_kit(zero).error(),
            Error(ErrorCode::Admission, "public kit endpoint/gameplay/catalog differs before credential read"));
  EXPECT_FALSE(prepared->check_kit(kit("127.0.0.1:40000", "def 60000\n")).has_value());
  // The shared-household world admits the same files.
  auto shared = layout.load(true);
  ASSERT_TRUE(shared.has_value()) << shared.error().debug();
  EXPECT_EQ(shared->scene.placements().size(), 575u);
}

TEST(PublicSources, ReadBounds) {
  Layout layout;
  // world_layout.json at its bound is read (and then refused as a world); one byte more is not.
  const auto layout_file = layout.standard / "world_layout.json";
  fs::resize_file(layout_file, sl_content::MAX_LAYOUT_BYTES);
  expect_refused(layout.load(), ErrorCode::Admission, "fixed source world refused");
  fs::resize_file(layout_file, sl_content::MAX_LAYOUT_BYTES + 1);
  expect_refused(layout.load(), ErrorCode::Capacity, "public source file bound");
  EXPECT_EQ(sources::read(layout_file, 10).error(), Error(ErrorCode::Capacity, "public source file bound"));
  EXPECT_EQ(sources::read(layout.root / "absent", 10).error(), Error(ErrorCode::Admission, "public source file unreadable"));
}

TEST(PublicSources, OneFaultAtATime) {
  {
    Layout layout;
    { std::ofstream(layout.standard / "scene.json", std::ios::trunc); }
    expect_refused(layout.load(), ErrorCode::Capacity, "public source byte bound");
  }
  {
    Layout layout;
    fs::remove(layout.standard / "semantic_scope.json");
    fs::create_directory(layout.standard / "semantic_scope.json");
    expect_refused(layout.load(), ErrorCode::Capacity, "public source file bound");
  }
  {
    Layout layout;
    fs::remove(layout.visual / "semantic_scope.json");
    ASSERT_EQ(::mkfifo((layout.visual / "semantic_scope.json").c_str(), 0600), 0);
    expect_refused(layout.load(), ErrorCode::Capacity, "public source file bound");
  }
  {
    Layout layout;
    Layout::append(layout.geometry / "town.json", 1);
    expect_refused(layout.load(), ErrorCode::Capacity, "public source file bound");
  }
  {
    Layout layout;
    auto wrong = layout.load(false, std::string(64, '0'));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().code, ErrorCode::Admission);
  }
  {  // The visual scene places one asset elsewhere.
    Layout layout;
    std::ifstream in(layout.visual / "scene.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto at = text.find("\"position_mm\"");
    ASSERT_NE(at, std::string::npos);
    const auto digit = text.find_first_of("123456789", at);
    text[digit] = text[digit] == '9' ? '8' : static_cast<char>(text[digit] + 1);
    std::ofstream(layout.visual / "scene.json", std::ios::trunc) << text;
    auto moved = layout.load();
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().code, ErrorCode::Admission);
  }
  {  // Rules that do not load.
    Layout layout;
    fs::remove(layout.rules / "world.json");
    expect_refused(layout.load(), ErrorCode::Admission, "actual rules refused");
  }
}

}  // namespace
}  // namespace public_joined_sources_test
