// The public scene preview: bounded reads, the target rules, refusals before anything exists,
// the new-directory rule, the receipts and the capture on the real device.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "program/program_support.hpp"
#include "scene/scene_chain.hpp"
#include "sl_client_gpu/scene_preview.hpp"
#include "sl_platform/crypto.hpp"
#include "sl_platform/fs.hpp"
#include "sl_platform/json.hpp"
#include "sl_platform/png.hpp"

namespace scene_preview_test {
namespace {

using namespace sl_client_gpu;
namespace fs = std::filesystem;
namespace json = sl_platform::json;
using program_test::read_text;

// A missing key yields a reference to one static null, which outlives the call. An is_null() check
// therefore accepts both an absent member and an explicit null. Otherwise the result points into
// v, which must stay alive while it is used.
const json::Value& at(const json::Value& v, std::string_view key) {
  static const json::Value null;
  const json::Value* found = v.find(key);
  return found ? *found : null;
}

TEST(ScenePreviewRead, BoundedAtBoundPlusOne) {
  program_test::TempDir dir;
  const auto write = [&](const std::string& name, std::size_t size) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the caller reads the file by its returned path.
    std::ofstream(dir / name, std::ios::binary) << std::string(size, 'x');
    return dir / name;
  };
  // The bound itself is allowed: 4096 bytes pass here and 4097 are refused below.
  EXPECT_EQ(scene_preview::bounded_read(write("exact", 4096), 4096)->size(), 4096u);
  auto over = scene_preview::bounded_read(write("over", 4097), 4096);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), Error(ErrorCode::Capacity, "scene input byte bound"));
  // An empty file gets the same error as an oversized one, so accepted sizes run from 1 to the
  // bound.
  auto empty = scene_preview::bounded_read(write("empty", 0), 4096);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), Error(ErrorCode::Capacity, "scene input byte bound"));
  auto missing = scene_preview::bounded_read(dir / "absent", 4096);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Error(ErrorCode::Admission, "No such file or directory (os error 2)"));
  auto directory = scene_preview::bounded_read(dir.path().string(), 4096);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), Error(ErrorCode::Admission, "scene input must be a regular file"));
  // A FIFO is refused, never waited on.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Nothing ever opens the other end, so a plain blocking open for reading would hang the test
  // here instead of failing it.
  auto fifo = scene_preview::bounded_read(dir / "fifo", 4096);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), Error(ErrorCode::Admission, "scene input must be a regular file"));
  // The real bounds of the documents.
  EXPECT_TRUE(scene_preview::bounded_read(write("sidecar", 4'194'304), 4'194'304));
  // One byte past 4 MiB (4 * 1024 * 1024 = 4,194,304), the size accepted on the line before.
  EXPECT_FALSE(scene_preview::bounded_read(write("sidecar1", 4'194'305), 4'194'304));
}

TEST(ScenePreviewRead, FileDigestStreamsAndBounds) {
  program_test::TempDir dir;
  std::ofstream(dir / "f", std::ios::binary) << std::string(20000, 'y');
  // The bound equals the file size, so it is inclusive, and the digest read from the file must
  // match one taken over the whole string at once.
  EXPECT_EQ(*scene_preview::file_sha256(dir / "f", 20000),
            sl_platform::crypto::sha256_hex(sl_platform::crypto::sha256(std::string(20000, 'y'))));
  // One byte less than the file holds: the call returns an error and not the digest of the first
  // 19999 bytes.
  auto over = scene_preview::file_sha256(dir / "f", 19999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), Error(ErrorCode::Capacity, "capture file byte bound"));
}

// Each test gets its own chain and temporary directory. The helpers ask the chain for its pack and
// sources at call time, so a test may edit and rewrite the chain before calling them. run goes
// through to the capture and the receipts, while prepare stops at the checked inputs and lets a
// test inspect them.
class ScenePreview : public ::testing::Test {
 protected:
  Result<void> run(const scene_preview::Options& options) {
    return scene_preview::run(chain.chain.admitted_pack(), options, chain.sources());
  }
  Result<scene_preview::Prepared> prepare(const scene_preview::Options& options) {
    return scene_preview::prepare(chain.chain.admitted_pack(), options, chain.sources());
  }
  // Only names a path. The directory must not be created here, because run refuses an output
  // directory that already exists.
  std::string out(const std::string& name = "preview") { return dir / name; }

  scene_test::SceneChain chain;
  program_test::TempDir dir;
};

TEST_F(ScenePreview, CapturesAndWritesBothReceipts) {
  // The parent "nested" does not exist either, so run has to create missing parents as well as the
  // directory itself.
  auto options = chain.options(out("nested/preview"));
  ::testing::internal::CaptureStdout();
  auto done = run(options);
  const std::string stdout_text = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(done) << done.error().debug();
  EXPECT_EQ(stdout_text, "public-scene preview captured; " + options.out + "\n");
  const fs::path o(options.out);
  EXPECT_FALSE(fs::exists(o / "failure.json"));
  const std::string capture_text = read_text(o / "capture.json");
  // Without a window run there is nothing to add after the capture, so both receipts are the same
  // byte for byte.
  EXPECT_EQ(read_text(o / "receipt.json"), capture_text);
  auto receipt = json::parse(capture_text);
  ASSERT_TRUE(receipt);
  // Writing the parsed value back must reproduce the file exactly, which pins the pretty layout
  // and the sorted member order.
  EXPECT_EQ(json::write(*receipt, {json::Style::Pretty, json::MemberOrder::Sorted}), capture_text);
  EXPECT_EQ(at(*receipt, "schema"), json::Value("tessary.public_scene_preview/1"));
  EXPECT_EQ(at(*receipt, "status"), json::Value("captured"));
  EXPECT_EQ(at(*receipt, "scope"), json::Value("admitted public-scene preview; no game session"));
  EXPECT_EQ(at(*receipt, "datum_mm"), json::Value(42000));
  EXPECT_EQ(at(*receipt, "layout_sha256"), json::Value(chain.chain.pin.layout_sha256));
  // The scope digest also serves as the content revision, so this line and the next expect the
  // same value.
  EXPECT_EQ(at(*receipt, "scope_sha256"), json::Value(sl_content::sha256(chain.chain.scope_text)));
  EXPECT_EQ(at(*receipt, "content_revision"), json::Value(sl_content::sha256(chain.chain.scope_text)));
  EXPECT_EQ(at(*receipt, "pack_manifest_sha256"), json::Value(chain.chain.pack_pin));
  EXPECT_EQ(at(*receipt, "profile"), json::Value("compact"));
  EXPECT_EQ(at(at(*receipt, "source_identity"), "revision"), json::Value(chain.chain.pin.source.revision));
  // No target was given, so the position of the first placement is used.
  EXPECT_EQ(at(*receipt, "camera_target_mm"), json::Value(json::Array{json::Value(0), json::Value(0), json::Value(-3000)}));
  EXPECT_EQ(at(at(*receipt, "camera_requested"), "pitch_millideg"), json::Value(-25000));
  EXPECT_EQ(at(*receipt, "limitations").as_array().size(), 5u);
  EXPECT_TRUE(at(*receipt, "performance").is_null());
  EXPECT_TRUE(at(*receipt, "native_window").is_null());
  const json::Value& capture = at(*receipt, "capture");
  EXPECT_EQ(at(capture, "path"), json::Value("public-scene.png"));
  EXPECT_EQ(at(capture, "actors"), json::Value(0));
  EXPECT_EQ(at(capture, "placements"), json::Value(2));
  EXPECT_EQ(at(capture, "asset_ids"), json::Value(json::Array{json::Value("asset.a"), json::Value("asset.b")}));
  EXPECT_EQ(at(capture, "rig_clamped"), json::Value(false));
  // Guards against a blank picture. Of 480 * 320 = 153,600 pixels, more than 1000 must differ from
  // the first one; the empty scene further down gives 0.
  EXPECT_GT(at(capture, "pixels_different_from_first").as_u64(), 1000u);
  const auto png = sl_platform::fs::read_file((o / "public-scene.png").string());
  ASSERT_TRUE(png);
  // This digest covers the encoded file. The one at the end of the test covers the decoded pixels,
  // so the receipt pins both the bytes on disk and the image they hold.
  EXPECT_EQ(at(capture, "png_sha256"), json::Value(sl_platform::crypto::sha256_hex(sl_platform::crypto::sha256(*png))));
  // TESSARY_KEEP_PREVIEW=<path> keeps a copy of the image for a person to look at.
  if (const char* keep = std::getenv("TESSARY_KEEP_PREVIEW")) fs::copy_file(o / "public-scene.png", keep);
  auto decoder = sl_platform::png::Decoder::open(*png, 16u << 20, {8192, 8192, 1u << 28});
  ASSERT_TRUE(decoder);
  EXPECT_EQ(decoder->header().width, 480u);
  // The decoder states the output size and the buffer is made to fit, since decode fills memory
  // that the caller owns.
  std::vector<std::uint8_t> rgba(*decoder->output_bytes());
  ASSERT_TRUE(decoder->decode(rgba));
  EXPECT_EQ(at(capture, "rgba_sha256"), json::Value(sl_platform::crypto::sha256_hex(sl_platform::crypto::sha256(rgba))));
}

TEST_F(ScenePreview, ExistingOutputDirectoryIsRefusedUntouched) {
  const std::string o = out();
  fs::create_directories(o);
  std::ofstream(o + "/earlier.json") << "evidence";
  auto done = run(chain.options(o));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), Error(ErrorCode::Capture, "new preview directory required: File exists (os error 17)"));
  EXPECT_EQ(read_text(o + "/earlier.json"), "evidence");
  // Exactly one entry means that no failure receipt was added to the foreign directory either.
  EXPECT_EQ(std::distance(fs::directory_iterator(o), {}), 1);
}

TEST_F(ScenePreview, TrailingSlashNamesTheNewDirectory) {
  // To std::filesystem a path ending in a slash has an empty last component, and its parent_path()
  // is the directory itself. Creating the parents of the raw string would thus create the output
  // directory, and the check for a new one would then refuse it.
  const std::string o = out("parent/preview") + "/";
  ::testing::internal::CaptureStdout();
  auto done = run(chain.options(o));
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(done) << done.error().debug();
  EXPECT_TRUE(fs::exists(o + "receipt.json"));
}

// Each case breaks one option of an otherwise valid set, so the expected error can only come from
// that edit.
TEST_F(ScenePreview, RefusalsBeforeTheDirectoryExists) {
  struct Case {
    std::function<void(scene_preview::Options&)> edit;
    Error error;
  };
  std::vector<Case> cases;
  cases.push_back({[](auto& o) { o.source_revision = std::string(40, 'd'); },
                   Error(ErrorCode::Admission, "world import refused: content revision differs")});
  cases.push_back({[](auto& o) { o.layout_sha256 = std::string(64, '0'); },
                   Error(ErrorCode::Admission, "world import refused: content revision differs")});
  // The layout file exists and can be read, so this gets past the file read and is refused as a
  // scene.
  cases.push_back({[this](auto& o) { o.scene = chain.layout_path; },
                   Error(ErrorCode::Admission, "public scene refused: Revision")});
  // Six values are refused, not cut down to the first three.
  cases.push_back({[](auto& o) { o.target_mm = std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}; },
                   Error(ErrorCode::Admission, "camera target needs east/up/south millimetres")});
  // One millimetre past the limit of 1,000,000, here in the second component and below on the
  // negative side of the first. TargetAndRig shows that the limit itself is accepted.
  cases.push_back({[](auto& o) { o.target_mm = std::vector<std::int32_t>{0, 1'000'001, 0}; },
                   Error(ErrorCode::Capacity, "camera target outside scene bounds")});
  cases.push_back({[](auto& o) { o.target_mm = std::vector<std::int32_t>{-1'000'001, 0, 0}; },
                   Error(ErrorCode::Capacity, "camera target outside scene bounds")});
  // Zero and 8193 are the nearest values outside the range at either end.
  cases.push_back({[](auto& o) { o.width = 0; }, Error(ErrorCode::Capacity, "frame dimensions outside 1..8192")});
  cases.push_back({[](auto& o) { o.height = 8193; }, Error(ErrorCode::Capacity, "frame dimensions outside 1..8192")});
  cases.push_back({[this](auto& o) { o.scope = dir / "absent.json"; },
                   Error(ErrorCode::Admission, "No such file or directory (os error 2)")});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The output sits one level below a directory of its own, so the check at the end of the loop
    // also proves that no parent was created before the refusal.
    auto options = chain.options(out("case" + std::to_string(i) + "/preview"));
    cases[i].edit(options);
    auto done = run(options);
    ASSERT_FALSE(done) << i;
    EXPECT_EQ(done.error(), cases[i].error) << i << ": " << done.error().debug();
    EXPECT_FALSE(fs::exists(out("case" + std::to_string(i)))) << i;
  }
}

TEST_F(ScenePreview, TargetAndRig) {
  auto options = chain.options(out());
  auto prepared = prepare(options);
  ASSERT_TRUE(prepared) << prepared.error().debug();
  EXPECT_EQ(prepared->target_mm, (std::array<std::int32_t, 3>{0, 0, -3000}));  // the first placement
  EXPECT_EQ(prepared->asset_ids, (std::vector<std::string>{"asset.a", "asset.b"}));
  options.target_mm = std::vector<std::int32_t>{-45000, 50000, -18000};
  options.distance_mm = 300000;
  // This is -95 degrees, past straight down. prepare still accepts it; the clamping shows up only
  // in the frame's stats.
  options.pitch_millideg = -95000;
  prepared = prepare(options);
  ASSERT_TRUE(prepared) << prepared.error().debug();
  auto frame = scene_preview::prepare_frame(*prepared, 64, 64);
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->stats.rig_clamped);
  // Both placements count as scenery. A preview has no session behind it, so there are no actors.
  EXPECT_EQ(frame->stats.scenery, 2u);
  EXPECT_EQ(frame->stats.actors, 0u);
  // Placements stay where the scene puts them whatever the target.
  EXPECT_FLOAT_EQ(frame->draws[0].transform[3][2], -3.0f);
  // The target bound includes its ends.
  options.target_mm = std::vector<std::int32_t>{1'000'000, -1'000'000, 1'000'000};
  EXPECT_TRUE(prepare(options));
  // The receipt records the distance as requested. The prepared value is a temporary that lives to
  // the end of this statement, which is long enough for the references returned by at().
  EXPECT_EQ(at(at(prepare(options)->receipt, "camera_requested"), "distance_mm"), json::Value(300000));
}

TEST_F(ScenePreview, EmptySceneNeedsAnExplicitTarget) {
  chain.chain.mutate_scene([](json::Value& scene) {
    for (auto& m : scene.as_object())
      if (m.key == "instances") m.value = json::Value::array();
  });
  // The options name scene.json on disk, so the edited scene has to be written out before prepare
  // can read it.
  chain.write();
  auto options = chain.options(out());
  // There is no first placement to take a default target from, so the call refuses instead of
  // picking a point such as the origin.
  auto refused = prepare(options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error(ErrorCode::Admission, "an empty public scene needs an explicit camera target"));
  // The same origin is fine once it is stated explicitly, and the run then succeeds with nothing
  // to draw.
  options.target_mm = std::vector<std::int32_t>{0, 0, 0};
  ::testing::internal::CaptureStdout();
  auto done = run(options);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(done) << done.error().debug();
  auto receipt = json::parse(read_text(fs::path(options.out) / "receipt.json"));
  ASSERT_TRUE(receipt);
  EXPECT_EQ(at(at(*receipt, "capture"), "placements"), json::Value(0));
  EXPECT_EQ(at(at(*receipt, "capture"), "pixels_different_from_first"), json::Value(0));  // a uniform image
  EXPECT_EQ(at(at(*receipt, "capture"), "asset_ids"), json::Value(json::Value::array()));
}

TEST_F(ScenePreview, CaptureFailureLeavesTheFailureReceipt) {
  auto options = chain.options(out());
  // A width of 4097 passes the 1..8192 check in front of the directory's creation, so the error
  // arises late enough to leave a receipt behind.
  options.width = 4097;  // within the frame bound, beyond the device's target bound
  options.height = 8;
  auto done = run(options);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().detail, "GPU target dimensions outside configured/device limit");
  const fs::path o(options.out);
  // Neither success receipt may exist: capture.json stands for a finished capture and receipt.json
  // for a finished run.
  EXPECT_FALSE(fs::exists(o / "capture.json"));
  EXPECT_FALSE(fs::exists(o / "receipt.json"));
  auto failure = json::parse(read_text(o / "failure.json"));
  ASSERT_TRUE(failure);
  EXPECT_EQ(at(*failure, "status"), json::Value("failed"));
  EXPECT_EQ(at(at(*failure, "error"), "code"), json::Value("Capacity"));
  // No image was made, so there is nothing to describe. Compare the window failure below, where
  // this member is filled.
  EXPECT_TRUE(at(*failure, "capture").is_null());
}

TEST_F(ScenePreview, WindowFailureAfterTheCapture) {
  auto options = chain.options(out());
  // Asking for window frames adds the orbit window after the capture; the default options leave it
  // out.
  options.window_frames = 3;
  // Without a display the orbit window fails after the capture.
  const char* saved = std::getenv("DISPLAY");
  // The value is copied into a string because the pointer from getenv may no longer be valid after
  // unsetenv.
  const std::string display = saved != nullptr ? saved : "";
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  auto done = run(options);
  // Restored before the first ASSERT, which leaves the test on failure and would otherwise skip
  // this line.
  if (saved != nullptr) ::setenv("DISPLAY", display.c_str(), 1);
  ASSERT_FALSE(done);
  const fs::path o(options.out);
  EXPECT_TRUE(fs::exists(o / "public-scene.png"));
  // The capture's own receipt is written before the window opens and survives the failure, while
  // receipt.json appears only when the whole run succeeds.
  EXPECT_TRUE(fs::exists(o / "capture.json"));
  EXPECT_FALSE(fs::exists(o / "receipt.json"));
  auto failure = json::parse(read_text(o / "failure.json"));
  ASSERT_TRUE(failure);
  // A status of its own tells a reader that the image is good and only the window failed; a failed
  // capture says "failed".
  EXPECT_EQ(at(*failure, "status"), json::Value("native_window_failed"));
  EXPECT_EQ(at(at(*failure, "error"), "code"), json::Value("Surface"));
  EXPECT_FALSE(at(*failure, "capture").is_null());
}

// Opens the orbit window on $DISPLAY: labelled window.
class ScenePreviewWindow : public ScenePreview {};

// The separate suite name lets a test filter select or leave out the case that needs a display.
TEST_F(ScenePreviewWindow, TheOrbitWindowSummaryIsTheReceiptsNativeWindowMember) {
  auto options = chain.options(out());
  options.window_frames = 3;
  ::testing::internal::CaptureStdout();
  auto done = run(options);
  const std::string stdout_text = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(done) << done.error().debug();
  // The window's line comes first because the final message is printed only after the window has
  // closed.
  EXPECT_EQ(stdout_text, "native preview closed after 3 frames; no performance claim\n"
                         "public-scene preview captured; " + options.out + "\n");
  const fs::path o(options.out);
  EXPECT_FALSE(fs::exists(o / "failure.json"));
  auto receipt = json::parse(read_text(o / "receipt.json"));
  ASSERT_TRUE(receipt);
  auto capture = json::parse(read_text(o / "capture.json"));
  ASSERT_TRUE(capture);
  // capture.json dates from before the window, so its member is still null. Here the two receipts
  // differ, unlike in a run without a window.
  EXPECT_TRUE(at(*capture, "native_window").is_null());
  const json::Value& window = at(*receipt, "native_window");
  ASSERT_TRUE(window.is_object());
  EXPECT_EQ(at(window, "presented_frames"), json::Value(3u));
  EXPECT_EQ(at(window, "requested_frames"), json::Value(3u));
  EXPECT_EQ(at(window, "completed_requested_frames"), json::Value(true));
  EXPECT_EQ(at(window, "recoveries"), json::Value(0u));
  EXPECT_EQ(at(window, "collector"), json::Value("not_connected"));
  EXPECT_EQ(at(at(window, "adapter"), "backend"), json::Value("Vulkan"));
  // Three frames without input leave the pitch at its starting value of -25 degrees.
  EXPECT_EQ(at(at(window, "camera_final"), "pitch_millideg"), json::Value(-25000));
}

TEST_F(ScenePreview, ThroughTheProgram) {
  // The program reads the content data directory at "data" under its working directory when
  // the source tree has none.
  program_test::TempDir cwd;
  // A link is enough, since the program only has to find the directory under that name in the
  // working directory passed to it below.
  fs::create_directory_symlink(chain.content.root(), cwd.path() / "data");
  auto o = chain.options(out());
  const auto r = program_test::run(
      {"--pack-root", chain.chain.pack.root(), "--sha256", chain.chain.pack_pin, "scene", "--scope", o.scope,
       "--scene", o.scene, "--layout", o.layout, "--layout-sha256", o.layout_sha256, "--source-revision",
       o.source_revision, "--plan-sha256", o.plan_sha256, "--recipe-sha256", o.recipe_sha256, "--projector-sha256",
       o.projector_sha256, "--out", o.out, "--width", "320", "--height", "200", "--target-mm", "0,0,-3000"},
      cwd.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "public-scene preview captured; " + o.out + "\n");
  EXPECT_TRUE(fs::exists(fs::path(o.out) / "receipt.json"));
  // A second run into the same directory is refused.
  const auto again = program_test::run({"--pack-root", chain.chain.pack.root(), "--sha256", chain.chain.pack_pin,
                                        "scene", "--scope", o.scope, "--scene", o.scene, "--layout", o.layout,
                                        "--layout-sha256", o.layout_sha256, "--source-revision", o.source_revision,
                                        "--plan-sha256", o.plan_sha256, "--recipe-sha256", o.recipe_sha256,
                                        "--projector-sha256", o.projector_sha256, "--out", o.out},
                                       cwd.path());
  // The second command leaves out size and target, which does not matter: the existing directory
  // alone makes it exit with 1 and print the error on stderr.
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err,
            "Error: Error { code: Capture, detail: \"new preview directory required: File exists (os error 17)\" }\n");
}

}  // namespace
}  // namespace scene_preview_test
