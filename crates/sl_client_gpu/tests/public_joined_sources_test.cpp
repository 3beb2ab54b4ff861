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
#include <memory>

#include "sl_platform/crypto.hpp"
#include "support/public_release.hpp"

namespace public_joined_sources_test {
namespace {

namespace fs = std::filesystem;
using namespace sl_client_gpu;
using namespace sl_client_gpu::public_joined;

// One temporary copy of the public layout with its four source directories. Each test, and each
// block that plants a fault, builds its own, so no fault carries over to the next case.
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

  // With the defaults this is the normal start against the shipped manifest pin. The second
  // argument lets a test keep the files intact and change only the pin.
  Result<sources::Prepared> load(bool shared = false,
                                 std::string_view sha = tessary::release_pins::VISUAL_PACK_MANIFEST_SHA256) const {
    return sources::Prepared::load_selected(standard, geometry, rules, visual.string(), "pack.json", sha, shared);
  }
  // The verified files come after the pins in the argument list, so the product pins have to be
  // spelled out here.
  Result<sources::Prepared> load_verified(std::shared_ptr<const sl_content::VerifiedFiles> verified) const {
    return sources::Prepared::load_selected(standard, geometry, rules, visual.string(), "pack.json",
                                            tessary::release_pins::VISUAL_PACK_MANIFEST_SHA256, false,
                                            sources::product_pins(), std::move(verified));
  }
  // Every file of the layout as it is now, by its path, as a package check would have read it.
  sl_content::VerifiedFiles read_all() const {
    // Files are keyed by their full path under root, the same text that the loader's own paths
    // produce; a key in another form would not be found.
    sl_content::VerifiedFiles files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
      // The digest has to be taken before the next line moves the bytes away.
      std::string digest = sl_platform::crypto::sha256_hex(sl_platform::crypto::sha256(bytes));
      files.add(entry.path().string(), {std::move(bytes), std::move(digest)});
    }
    return files;
  }
  // Trailing spaces leave a JSON text valid, so a refusal after this rests on the length and not
  // on the parse.
  static void append(const fs::path& p, std::size_t n) { std::ofstream(p, std::ios::app) << std::string(n, ' '); }
};

// The extra text goes after the filled-in kit. Parsing is expected to succeed here, so a later
// refusal comes from the check under test and not from a malformed kit.
sl_transport::ServerKit kit(std::string_view endpoint, std::string_view extra = "") {
  const std::string filled = test_support::public_kit_text(tessary::release_pins::RELEASE_DIR, endpoint) +
                             std::string(extra);
  auto parsed = sl_transport::ServerKit::parse(filled);
  EXPECT_TRUE(parsed.has_value()) << filled;
  return *parsed;
}

// Compares the code and the full detail, so a refusal from another stage with the same code does
// not pass. A failed ASSERT leaves only this helper, and the calling test goes on.
void expect_refused(const Result<sources::Prepared>& r, ErrorCode code, std::string_view detail) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error(code, std::string(detail)));
}

TEST(PublicSources, TheShippedReleaseIsAdmittedAndItsKitMatches) {
  Layout layout;
  auto prepared = layout.load();
  ASSERT_TRUE(prepared.has_value()) << prepared.error().debug();
  // The number of placements in the shipped scene. It is repeated below, so a release with another
  // scene needs every copy changed.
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
  // The endpoint is the one accepted above, so the appended line alone causes this refusal.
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
  // resize_file fills the added part with zero bytes. The bound is inclusive: at exactly this size
  // the file is read and fails as a world with Admission, while one byte more fails with Capacity
  // before its content matters.
  fs::resize_file(layout_file, sl_content::MAX_LAYOUT_BYTES);
  expect_refused(layout.load(), ErrorCode::Admission, "fixed source world refused");
  fs::resize_file(layout_file, sl_content::MAX_LAYOUT_BYTES + 1);
  expect_refused(layout.load(), ErrorCode::Capacity, "public source file bound");
  // The same reader tells the two failures apart: a file larger than the limit is Capacity, a
  // missing one is Admission.
  EXPECT_EQ(sources::read(layout_file, 10).error(), Error(ErrorCode::Capacity, "public source file bound"));
  EXPECT_EQ(sources::read(layout.root / "absent", 10).error(), Error(ErrorCode::Admission, "public source file unreadable"));
}

TEST(PublicSources, OneFaultAtATime) {
  {
    Layout layout;
    { std::ofstream(layout.standard / "scene.json", std::ios::trunc); }
    // An empty file is refused by the byte bound, whose text differs from the file bound that an
    // oversized file meets.
    expect_refused(layout.load(), ErrorCode::Capacity, "public source byte bound");
  }
  {
    Layout layout;
    fs::remove(layout.standard / "semantic_scope.json");
    // Something does exist at the path but is not a regular file; it gets the same refusal as a
    // file over its size.
    fs::create_directory(layout.standard / "semantic_scope.json");
    expect_refused(layout.load(), ErrorCode::Capacity, "public source file bound");
  }
  {
    Layout layout;
    fs::remove(layout.visual / "semantic_scope.json");
    // A plain blocking open of a FIFO without a writer would wait forever, so the refusal must
    // come without one. That this case ends at all is part of the check.
    ASSERT_EQ(::mkfifo((layout.visual / "semantic_scope.json").c_str(), 0600), 0);
    expect_refused(layout.load(), ErrorCode::Capacity, "public source file bound");
  }
  {
    Layout layout;
    // One added byte is already too much, so for this file the shipped length is the most that is
    // admitted.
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
    // Changes the first nonzero digit after the key: 9 becomes 8 and any other goes up by one,
    // such as 4 to 5. The file keeps its length and stays valid JSON, so the difference in
    // position is what gets refused.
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

TEST(PublicSources, VerifiedFilesAreAdmittedInPlaceOfTheDisk) {
  Layout layout;
  // The snapshot must be taken before the loop below spoils the files, or it would hold the spoilt
  // bytes.
  const auto verified = std::make_shared<const sl_content::VerifiedFiles>(layout.read_all());
  // Every file of both packs, the scenes, the world layout and the ground sources spoilt on disk:
  // only the rules are still read from there.
  for (const auto& dir : {layout.standard, layout.visual, layout.geometry})
    for (const auto& entry : fs::recursive_directory_iterator(dir))
      if (entry.is_regular_file()) std::ofstream(entry.path(), std::ios::trunc) << "x";
  // Shows that the disk really is unusable now, so the success that follows can only come from the
  // verified bytes.
  ASSERT_FALSE(layout.load().has_value());
  auto prepared = layout.load_verified(verified);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().debug();
  EXPECT_EQ(prepared->scene.placements().size(), 575u);
  EXPECT_TRUE(prepared->check_kit(kit("127.0.0.1:40000")).has_value());
}

TEST(PublicSources, VerifiedFilesKeepTheBoundsAndTheChecks) {
  Layout layout;
  // Reads the intact layout afresh and swaps one file in memory, leaving the disk as it was. The
  // digest is computed for the new bytes, so the entry agrees with itself and a refusal must come
  // from the bounds, the pins or the pack. It relies on a second add for a path replacing the
  // first.
  const auto with = [&](const fs::path& path, std::string bytes) {
    auto files = std::make_shared<sl_content::VerifiedFiles>(layout.read_all());
    std::vector<std::uint8_t> raw(bytes.begin(), bytes.end());
    std::string digest = sl_platform::crypto::sha256_hex(sl_platform::crypto::sha256(raw));
    files->add(path.string(), {std::move(raw), std::move(digest)});
    return layout.load_verified(std::move(files));
  };
  expect_refused(with(layout.standard / "scene.json", ""), ErrorCode::Capacity, "public source byte bound");
  expect_refused(with(layout.standard / "world_layout.json", std::string(sl_content::MAX_LAYOUT_BYTES + 1, ' ')),
                 ErrorCode::Capacity, "public source file bound");
  // Two bytes are well within the size bounds, so this gets as far as the comparison with the
  // pinned manifest hash.
  expect_refused(with(layout.standard / "pack.json", "{}"), ErrorCode::Admission,
                 "ManifestHash: manifest does not match caller pin");
  // A changed payload is refused by its pack as it would be on disk.
  std::string first_mesh;
  // Keeps the last path that the iteration gives. Directory order is unspecified, so the check
  // below must hold for whichever mesh that is.
  for (const auto& entry : fs::directory_iterator(layout.visual / "meshes")) first_mesh = entry.path().string();
  ASSERT_FALSE(first_mesh.empty());
  auto changed = with(first_mesh, "glTF");
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().code, ErrorCode::Admission);
  // Only this part of the detail is matched. The supplied digest fits the four new bytes, so the
  // mismatch is against what the pack's manifest records for the payload.
  EXPECT_NE(changed.error().detail.find("payload hash/length mismatch"), std::string::npos) << changed.error().debug();
}

}  // namespace
}  // namespace public_joined_sources_test
