// `smoke` end to end on the real GPU device: the seven captures, six PNGs and the receipt, the
// failure document of a failed capture, and the files an earlier run left.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "program/program_support.hpp"
#include "sl_platform/crypto.hpp"
#include "sl_platform/fs.hpp"
#include "sl_platform/json.hpp"
#include "sl_platform/png.hpp"
#include "content_builders/glb_builder.hpp"
#include "support/pack_builder.hpp"

namespace smoke_program_test {
namespace {

using program_test::read_text;
using program_test::run;
using program_test::TempDir;
namespace fs = std::filesystem;
namespace json = sl_platform::json;

// In the order of the receipt's captures array: PassingRun uses one index for both, and takes the
// entries from index 4 on as the smaller images.
const std::vector<std::string> PNGS = {"before.png", "withdrawn.png", "missing-content.png", "depth-order.png",
                                       "resized.png", "recreated.png"};

// A decoded PNG with the file's raw bytes beside it. An empty rgba means that the file could not
// be read or decoded; width and height may still be set when only the pixels failed.
struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  std::string text;
};

Image decode(const fs::path& path) {
  Image image;
  auto bytes = sl_platform::fs::read_file(path.string());
  if (!bytes) return image;
  // The undecoded bytes are kept so that a test can search the file for text stored next to the
  // pixels.
  image.text.assign(bytes->begin(), bytes->end());
  auto decoder = sl_platform::png::Decoder::open(*bytes, 64u << 20, {8192, 8192, 1u << 28});
  if (!decoder) return image;
  image.width = decoder->header().width;
  image.height = decoder->header().height;
  // The decoder writes into a buffer that has to have its full size beforehand; a failed decode
  // empties it again, so half-filled pixels are not compared.
  image.rgba.resize(*decoder->output_bytes());
  if (!decoder->decode(image.rgba)) image.rgba.clear();
  return image;
}

std::string sha(const std::vector<std::uint8_t>& bytes) {
  return sl_platform::crypto::sha256_hex(sl_platform::crypto::sha256(bytes));
}

// Looks up a member without a null check at each call. A missing key gives a reference to one
// static null value, which outlives the call, so a comparison with an expected value fails as a
// normal test failure. An absent member and one that holds null read alike.
const json::Value& at(const json::Value& v, std::string_view key) {
  static const json::Value null;
  const json::Value* found = v.find(key);
  return found ? *found : null;
}

TEST(SmokeProgram, PassingRun) {
  TempDir dir;
  // Neither "nested" nor "out" exists yet, so the program has to create both levels.
  const std::string out = dir / "nested/out";
  const auto r = run({"smoke", "--out", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // regex_match must cover the whole output, so an extra line fails it; only the adapter's name is
  // left open.
  EXPECT_TRUE(std::regex_match(r.out, std::regex("GPU fixture passed on .+ \\(Vulkan\\); " + out + "\n"))) << r.out;
  EXPECT_FALSE(fs::exists(fs::path(out) / "failure.json"));

  const std::string text = read_text(fs::path(out) / "receipt.json");
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  auto receipt = json::parse(text);
  ASSERT_TRUE(receipt);
  // Parsing and writing the receipt again has to give the same bytes, which pins indentation and
  // member order along with the values.
  EXPECT_EQ(json::write(*receipt, {json::Style::Pretty, json::MemberOrder::Sorted}), text);  // sorted, pretty
  EXPECT_EQ(at(*receipt, "schema"), json::Value("tessary.gpu_smoke/1"));
  EXPECT_EQ(at(*receipt, "status"), json::Value("passed"));
  EXPECT_EQ(at(*receipt, "asset"), json::Value("fixture.glider"));
  EXPECT_EQ(at(*receipt, "profile"), json::Value("compact"));
  EXPECT_EQ(at(*receipt, "collector"), json::Value("not_connected"));
  EXPECT_TRUE(at(*receipt, "performance").is_null());
  EXPECT_EQ(at(*receipt, "scope"), json::Value("admitted asset + real ClientCore downstream/disclosure + static GPU draw fixture"));
  // The expected adapter is one that Vulkan reports as a CPU device, so a run on a hardware GPU
  // does not pass here.
  EXPECT_EQ(at(at(*receipt, "adapter"), "device_type"), json::Value("Cpu"));
  EXPECT_EQ(at(at(*receipt, "adapter"), "backend"), json::Value("Vulkan"));
  EXPECT_EQ(at(at(*receipt, "initial_frame"), "actors"), json::Value(3));
  EXPECT_EQ(at(at(*receipt, "initial_frame"), "scenery"), json::Value(2));
  EXPECT_EQ(at(at(*receipt, "initial_frame"), "camera_upload_bytes"), json::Value(80));
  // The 5 instances are the 3 actors and 2 scenery items checked above, at 112 bytes each: 560
  // bytes.
  EXPECT_EQ(at(at(*receipt, "initial_frame"), "instance_upload_bytes"), json::Value(5 * 112));
  EXPECT_EQ(at(*receipt, "limitations").as_array().size(), 6u);
  EXPECT_TRUE(at(at(*receipt, "source"), "compiled_gpu_source_files").is_array());

  const auto& captures = at(*receipt, "captures").as_array();
  // Fatal on a mismatch, because the loop and the checks after it index the array up to 5.
  ASSERT_EQ(captures.size(), 6u);
  std::vector<Image> images;
  for (std::size_t i = 0; i < PNGS.size(); ++i) {
    EXPECT_EQ(at(captures[i], "path"), json::Value(PNGS[i]));
    images.push_back(decode(fs::path(out) / PNGS[i]));
    const Image& image = images.back();
    ASSERT_FALSE(image.rgba.empty()) << PNGS[i];
    // The digest covers the decoded pixels and not the file, so compression and text chunks have
    // no part in it.
    EXPECT_EQ(at(captures[i], "rgba_sha256"), json::Value(sha(image.rgba))) << PNGS[i];
    EXPECT_NE(image.text.find("Scope"), std::string::npos);
    // Indexes 4 and 5, resized.png and recreated.png, are 640 by 480; the four before them are 960
    // by 640.
    const bool small = i >= 4;
    EXPECT_EQ(image.width, small ? 640u : 960u) << PNGS[i];
    EXPECT_EQ(image.height, small ? 480u : 640u) << PNGS[i];
  }
  EXPECT_EQ(at(captures[0], "actors"), json::Value(3));
  EXPECT_EQ(at(captures[0], "scenery"), json::Value(2));
  EXPECT_GE(at(captures[0], "non_background_pixels").as_u64(), 100u);
  // One actor fewer than the 3 of the first capture, matching the withdrawal that the file is
  // named for.
  EXPECT_EQ(at(captures[1], "actors"), json::Value(2));
  EXPECT_EQ(at(captures[2], "missing_bindings"), json::Value(2));
  EXPECT_EQ(at(captures[3], "opposing_draw_orders_equal"), json::Value(true));
  EXPECT_EQ(at(captures[4], "width"), json::Value(640));
  EXPECT_EQ(at(captures[5], "same_as_resized"), json::Value(true));
  // The transitions change pixels; the recreation does not.
  EXPECT_NE(images[0].rgba, images[1].rgba);
  // Neighbouring images are compared, so each of the two steps has to show in the pixels by
  // itself.
  EXPECT_NE(images[1].rgba, images[2].rgba);
  EXPECT_EQ(images[4].rgba, images[5].rgba);

  // A second run into the same directory refuses to overwrite the captures: failure.json, and
  // the earlier receipt and images are kept byte for byte.
  const std::string before = read_text(fs::path(out) / "before.png");
  // The same arguments again, with the first run's files still in place. The text and before
  // variables hold what those files contained, for comparison after the refusal.
  const auto again = run({"smoke", "--out", out});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Error: Error { code: Capture, detail: \"File exists (os error 17)\" }\n");
  EXPECT_EQ(read_text(fs::path(out) / "before.png"), before);
  EXPECT_EQ(read_text(fs::path(out) / "receipt.json"), text);
  auto failure = json::parse(read_text(fs::path(out) / "failure.json"));
  ASSERT_TRUE(failure);
  EXPECT_EQ(at(*failure, "code"), json::Value("Capture"));
  EXPECT_EQ(at(*failure, "status"), json::Value("failed"));
}

// The size options reach before.png and depth-order.png, while recreated.png keeps the 640 width
// it has without them. Width is read from one file and height from another.
TEST(SmokeProgram, ExplicitSizeAppliesToTheFirstFiveCaptures) {
  TempDir dir;
  const auto r = run({"smoke", "--out", dir / "o", "--width", "320", "--height", "200"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(decode(dir.path() / "o" / "before.png").width, 320u);
  EXPECT_EQ(decode(dir.path() / "o" / "depth-order.png").height, 200u);
  EXPECT_EQ(decode(dir.path() / "o" / "recreated.png").width, 640u);
}

TEST(SmokeProgram, RefusedSizesLeaveOnlyTheFailureDocument) {
  // Each pair has one number out of range: 0 is just below the smallest size and 8193 just above
  // the largest, while 640 and 960 are acceptable. Both sides of the range are thus tested
  // separately.
  for (const auto& [width, height] : std::vector<std::pair<std::string, std::string>>{{"0", "640"}, {"960", "8193"}}) {
    TempDir dir;
    const auto r = run({"smoke", "--out", dir / "o", "--width", width, "--height", height});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Error { code: Capacity, detail: \"frame dimensions outside 1..8192\" }\n");
    std::vector<std::string> names;
    // Iteration order is unspecified, which does not matter while a single name is expected. A
    // partial image or a receipt would show up as a second name.
    for (const auto& e : fs::directory_iterator(dir.path() / "o")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"failure.json"});
    // Compared as raw text, so the member order, the indentation and the lack of a final newline
    // are fixed too.
    EXPECT_EQ(read_text(dir.path() / "o" / "failure.json"),
              "{\n  \"code\": \"Capacity\",\n  \"detail\": \"frame dimensions outside 1..8192\",\n  \"schema\": "
              "\"tessary.gpu_smoke/1\",\n  \"scope\": \"visual fixture only; not performance or town acceptance\",\n"
              "  \"status\": \"failed\"\n}");
  }
  // Within the frame bound but beyond the device's target bound: refused by the capture.
  TempDir dir;
  // 4097 lies inside 1..8192, so it passes the check that refused the sizes above and fails at a
  // later one with a different message.
  const auto r = run({"smoke", "--out", dir / "o", "--width", "4097", "--height", "16"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(read_text(dir.path() / "o" / "failure.json").find("GPU target dimensions outside configured/device limit"),
            std::string::npos);
}

TEST(SmokeProgram, AnAssetTooSmallToSeeFailsTheFirstCheck) {
  // A pack whose asset is a one-millimetre triangle.
  test_support::GlbBuilder glb;
  const std::vector<glm::vec3> positions = {{0, 0, 0}, {0.001f, 0, 0}, {0, 0.001f, 0}};
  const std::vector<std::uint32_t> indices = {0, 1, 2};
  const auto pos = glb.add_vec3(positions);
  const auto idx = glb.add_indices(indices);
  // The mesh is built from the handles returned for positions and indices, so both have to be
  // added first. The node then refers to mesh 0, the only one, and the scene takes that node as
  // its root.
  glb.add_triangle_mesh(pos, idx, 0);
  glb.add_material();
  const std::vector<std::uint32_t> roots = {glb.add_node_with_mesh(0)};
  glb.add_scene(roots);
  test_support::PackBuilder pack;
  pack.add_mesh("mesh.tiny", glb.build());
  pack.add_asset(test_support::simple_asset("tiny", "mesh.tiny"));
  // The pack is admitted once its mesh and asset are in, before its root and manifest digest go on
  // the command line.
  pack.admit();
  TempDir dir;
  // The pack and asset options stand before "smoke" because they belong to the program, while
  // --out belongs to the subcommand.
  const auto r = run({"--pack-root", pack.root(), "--sha256", pack.manifest_sha256(), "--asset", "tiny", "smoke",
                      "--out", dir / "o"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: Error { code: Capture, detail: \"fixture produced fewer than 100 non-background pixels\" }\n");
  // The pixel count is checked before the first image is written, so the failed run leaves no
  // before.png, only the reason in failure.json. PassingRun checks the same limit from the other
  // side, with at least 100 pixels.
  EXPECT_FALSE(fs::exists(dir.path() / "o" / "before.png"));
  auto failure = json::parse(read_text(dir.path() / "o" / "failure.json"));
  ASSERT_TRUE(failure);
  EXPECT_EQ(at(*failure, "detail"), json::Value("fixture produced fewer than 100 non-background pixels"));
}

}  // namespace
}  // namespace smoke_program_test
