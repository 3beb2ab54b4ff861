// `scene` end to end over the content release the build generates: its standard pack, world
// layout, public scene and standard scope, with the pins compiled in from what it wrote.
#include <gtest/gtest.h>

#include <tessary/release_dir.hpp>
#include <tessary/release_pins.hpp>

#include <cstdlib>
#include <filesystem>

#include "program/program_support.hpp"
#include "sl_platform/json.hpp"

namespace release_scene_test {
namespace {

namespace fs = std::filesystem;
namespace json = sl_platform::json;
namespace pins = tessary::release_pins;
using program_test::read_text;
using program_test::run;
using program_test::TempDir;

std::vector<std::string> scene_args(const fs::path& out) { return program_test::release_scene_args(out); }

TEST(ReleaseScene, CapturesTheShippedPublicScene) {
  TempDir cwd;
  // The rules content data directory of the release, where the program looks for it when its
  // source tree holds none.
  fs::create_directory_symlink(fs::path(pins::RELEASE_DIR) / "rules", cwd.path() / "data");
  const fs::path out = cwd.path() / "preview";
  const auto r = run(scene_args(out), cwd.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "public-scene preview captured; " + out.string() + "\n");
  auto receipt = json::parse(read_text(out / "receipt.json"));
  ASSERT_TRUE(receipt);
  EXPECT_EQ(*receipt->find("status"), json::Value("captured"));
  EXPECT_EQ(*receipt->find("profile"), json::Value("standard"));
  EXPECT_EQ(*receipt->find("layout_sha256"), json::Value(std::string(pins::WORLD_LAYOUT_SHA256)));
  EXPECT_EQ(*receipt->find("datum_mm"), json::Value(42000));
  const json::Value& capture = *receipt->find("capture");
  EXPECT_EQ(*capture.find("placements"), json::Value(575));
  EXPECT_GT(capture.find("pixels_different_from_first")->as_u64(), 1000u);
  if (const char* keep = std::getenv("TESSARY_KEEP_PREVIEW")) fs::copy_file(out / "public-scene.png", keep);
  // A changed source revision is refused before anything is written.
  auto args = scene_args(cwd.path() / "refused");
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--source-revision") args[i + 1] = std::string(40, '0');
  const auto refused = run(args, cwd.path());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "Error: Error { code: Admission, detail: \"world import refused: content revision differs\" }\n");
  EXPECT_FALSE(fs::exists(cwd.path() / "refused"));
}

}  // namespace
}  // namespace release_scene_test
