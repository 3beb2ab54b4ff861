// The smoke fixture: the built-in pack, the fixture scene through the real client core, the
// withdrawal and the PNG writer.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sl_client_gpu/assets.hpp"
#include "sl_client_gpu/frame.hpp"
#include "sl_client_gpu/smoke.hpp"
#include "sl_client_gpu/smoke_capture.hpp"
#include "sl_content/pack_manifest.hpp"
#include "sl_platform/crypto.hpp"
#include "sl_platform/fs.hpp"
#include "sl_platform/png.hpp"

namespace smoke_test {
namespace {

using namespace sl_client_gpu;
namespace fs = std::filesystem;

// Ground lookup that gives height 0 for any point and never nullopt, so no scene prepared with it
// meets a point without ground.
const auto FLAT = [](GroundPoint) -> std::optional<float> { return 0.0f; };

// Gives one test a directory of its own and removes it, contents included, when the test body
// ends, also after a failed ASSERT.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "smoke_test_XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer. It returns a
    // pointer into that buffer, and path_ copies the text before pattern is destroyed.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Follows the built-in pack from admission to a loaded asset. The pin is a SHA-256 digest written
// as text, hence 64 characters for 32 bytes.
TEST(SmokeFixture, PackIsAdmittedUnderItsPin) {
  EXPECT_EQ(smoke::pack_hash().size(), 64u);
  auto pack = smoke::admit_fixture();
  ASSERT_TRUE(pack) << pack.error().debug();
  EXPECT_EQ(pack->manifest_sha256(), smoke::pack_hash());
  EXPECT_EQ(pack->manifest().profile, sl_content::AssetProfile::Compact);
  // The library takes the pack by move, so the checks on the manifest have to come before this
  // line.
  AssetLibrary library(std::move(*pack), Limits{});
  auto glider = library.load(smoke::ASSET);
  ASSERT_TRUE(glider) << glider.error().debug();
  EXPECT_GT((*glider)->primitives.at(0).vertices.size(), 0u);
}

// Shows that the pin covers the manifest's exact bytes. It works on a copy of the pack, so the
// fixture itself stays unchanged.
TEST(SmokeFixture, OneChangedManifestByteIsRefused) {
  TempDir dir;
  fs::copy(std::string(smoke::fixture_root()), dir.path() / "pack", fs::copy_options::recursive);
  const fs::path manifest = dir.path() / "pack" / "pack.json";
  std::string text;
  {
    std::ifstream in(manifest, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The untouched copy must be admitted first. Otherwise the later refusal could come from the
  // copying and not from the changed byte.
  ASSERT_TRUE(sl_content::admit_pack((dir.path() / "pack").string(), "pack.json", smoke::pack_hash(),
                                     sl_content::AssetProfile::Compact));
  // Swaps the last byte for a space, or for a tab if it is a space already, so the content always
  // differs while the length stays the same.
  text.back() = text.back() == ' ' ? '\t' : ' ';
  // The temporary stream closes at the end of this statement, so the new bytes are written out
  // before the pack is read again.
  std::ofstream(manifest, std::ios::binary | std::ios::trunc) << text;
  auto refused = sl_content::admit_pack((dir.path() / "pack").string(), "pack.json", smoke::pack_hash(),
                                        sl_content::AssetProfile::Compact);
  ASSERT_FALSE(refused);
  // The client folds the failure into its general Admission code; the precise reason,
  // ManifestHash, is read from the original error.
  EXPECT_EQ(from_admission(refused.error()).code, ErrorCode::Admission);
  EXPECT_EQ(refused.error().code, sl_content::AdmissionErrorCode::ManifestHash);
}

TEST(SmokeFixture, SceneCountsThroughTheRealCore) {
  auto fixture = smoke::fixture("fixture.glider");
  ASSERT_TRUE(fixture) << fixture.error().debug();
  auto frame = prepare(fixture->core.scene(), fixture->bindings, fixture->scenery, FLAT, Limits{}, {960, 640});
  ASSERT_TRUE(frame) << frame.error().debug();
  EXPECT_EQ(frame->stats.actors, 3u);
  EXPECT_EQ(frame->stats.scenery, 2u);
  EXPECT_EQ(frame->stats.missing_bindings, 0u);
  // Two scenery draws come first and three actor draws follow, which is why indices 0 and 1 below
  // are scenery and index 2 is the first actor.
  ASSERT_EQ(frame->draws.size(), 5u);
  for (const Draw& d : frame->draws) EXPECT_EQ(d.asset_id, "fixture.glider");
  // Scenery: T(-5,0,5) R(-0.6) and T(5,0,5) R(+0.6).
  const glm::mat4& left = frame->draws[0].transform;
  // glm indexes by column and then row, so left[3] is the translation column.
  EXPECT_FLOAT_EQ(left[3][0], -5.0f);
  EXPECT_FLOAT_EQ(left[3][2], 5.0f);
  EXPECT_NEAR(left[0][0], std::cos(-0.6f), 1e-6f);
  // The cosine is the same for both turns, so the direction shows in this element. It is
  // -sin(angle): about +0.565 for -0.6 and -0.565 for +0.6.
  EXPECT_NEAR(left[0][2], -std::sin(-0.6f), 1e-6f);
  EXPECT_NEAR(frame->draws[1].transform[0][2], -std::sin(0.6f), 1e-6f);

  // Withdrawing takes the scene from three actors to two. The frame is prepared again because the
  // earlier one was built from the scene before the change.
  ASSERT_TRUE(smoke::withdraw(fixture->core));
  frame = prepare(fixture->core.scene(), fixture->bindings, fixture->scenery, FLAT, Limits{}, {960, 640});
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->stats.actors, 2u);
  // With no bindings, both remaining actors count as missing but are still drawn, with the
  // placeholder asset. Draw 2 is the first of them, after the two scenery draws.
  const Bindings none;
  frame = prepare(fixture->core.scene(), none, fixture->scenery, FLAT, Limits{}, {960, 640});
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->stats.missing_bindings, 2u);
  EXPECT_EQ(frame->draws[2].asset_id, MISSING_ASSET);
}

// The empty id already fails while the fixture is being built, so no frame is prepared. The detail
// text is shared with the duplicate case.
TEST(SmokeFixture, EmptyAssetIdIsRefusedByTheBindings) {
  auto fixture = smoke::fixture("");
  ASSERT_FALSE(fixture);
  EXPECT_EQ(fixture.error().code, ErrorCode::InvalidAsset);
  EXPECT_EQ(fixture.error().detail, "duplicate/invalid appearance binding");
}

TEST(SmokePng, WritesAScopedRgbaImage) {
  TempDir dir;
  std::vector<std::uint8_t> rgba(3 * 2 * 4);
  // The 24 bytes run from 0 to 23 * 9 = 207, so none wraps and no two are equal. A swapped
  // channel, pixel or row would therefore show in the final comparison.
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 9);
  ASSERT_TRUE(smoke::write_png(dir / "a.png", 3, 2, rgba));
  auto bytes = sl_platform::fs::read_file(dir / "a.png");
  ASSERT_TRUE(bytes);
  const std::string text(bytes->begin(), bytes->end());
  // A PNG text chunk holds its type, the keyword, a zero byte and the text. The zero is appended
  // as a char because a string built from a literal would end there.
  EXPECT_NE(text.find(std::string("tEXtScope") + '\0' + std::string(smoke::PNG_SCOPE_TEXT)), std::string::npos);
  auto decoder = sl_platform::png::Decoder::open(*bytes, 1 << 20, {8192, 8192, 1u << 28});
  ASSERT_TRUE(decoder);
  EXPECT_EQ(decoder->header().width, 3u);
  EXPECT_EQ(decoder->header().height, 2u);
  std::vector<std::uint8_t> out(*decoder->output_bytes());
  ASSERT_TRUE(decoder->decode(out));
  EXPECT_EQ(out, rgba);
}

TEST(SmokePng, ShortBufferAndExistingFileAreRefusedUntouched) {
  TempDir dir;
  // A 4x4 RGBA image needs 64 bytes and this buffer has 63, the nearest size that must be refused.
  std::vector<std::uint8_t> rgba(4 * 4 * 4 - 1);
  auto short_buffer = smoke::write_png(dir / "short.png", 4, 4, rgba);
  ASSERT_FALSE(short_buffer);
  EXPECT_EQ(short_buffer.error().code, ErrorCode::Capture);
  EXPECT_FALSE(fs::exists(dir / "short.png"));

  std::ofstream(dir / "earlier.png") << "earlier capture";
  // Brings the buffer to the full 64 bytes, so the refusals from here on come from the path and
  // not from the pixels.
  rgba.push_back(0);
  auto existing = smoke::write_png(dir / "earlier.png", 4, 4, rgba);
  ASSERT_FALSE(existing);
  EXPECT_EQ(existing.error().code, ErrorCode::Capture);
  EXPECT_EQ(existing.error().detail, "File exists (os error 17)");
  std::ifstream in(dir / "earlier.png");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "earlier capture");
  // A link at the name is refused too, and its target is left alone.
  fs::create_symlink(dir / "earlier.png", dir / "link.png");
  EXPECT_FALSE(smoke::write_png(dir / "link.png", 4, 4, rgba));
  auto missing_dir = smoke::write_png(dir / "no/such/dir.png", 4, 4, rgba);
  ASSERT_FALSE(missing_dir);
  // The parent directories are not created on the caller's behalf; the system's error text is
  // passed on.
  EXPECT_EQ(missing_dir.error().detail, "No such file or directory (os error 2)");
}

TEST(SmokeCapture, PixelsDifferentFromTheFirst) {
  EXPECT_EQ(smoke_capture::pixels_different_from_first({}), 0u);
  const std::vector<std::uint8_t> same(4 * 10, 7);
  EXPECT_EQ(smoke_capture::pixels_different_from_first(same), 0u);
  std::vector<std::uint8_t> some = same;
  // Byte 15 is the alpha of pixel 3 and byte 36 below is the first channel of pixel 9. The result
  // 2 shows that alpha counts and that pixels are counted, not bytes.
  some[4 * 3 + 3] = 8;  // alpha of pixel 3
  some[4 * 9] = 0;
  EXPECT_EQ(smoke_capture::pixels_different_from_first(some), 2u);
}

// Pins the whole failure document: keys in alphabetical order, quotes escaped, no newline at the
// end. Unlike write_png, write_failure replaces an existing file.
TEST(SmokeCapture, FailureDocument) {
  TempDir dir;
  std::ofstream(dir / "failure.json") << "old";
  ASSERT_TRUE(smoke_capture::write_failure(dir.path().string(), Error(ErrorCode::AdapterUnavailable, "no \"adapter\"")));
  std::ifstream in(dir / "failure.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            "{\n  \"code\": \"AdapterUnavailable\",\n  \"detail\": \"no \\\"adapter\\\"\",\n  \"schema\": "
            "\"tessary.gpu_smoke/1\",\n  \"scope\": \"visual fixture only; not performance or town acceptance\",\n  "
            "\"status\": \"unavailable\"\n}");
  // The status follows the error code: AdapterUnavailable gave "unavailable" above, while Capture
  // gives "failed".
  ASSERT_TRUE(smoke_capture::write_failure(dir.path().string(), Error(ErrorCode::Capture, "x")));
  std::ifstream again(dir / "failure.json");
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(again), {}).find("\"status\": \"failed\""), std::string::npos);
  EXPECT_FALSE(smoke_capture::write_failure((dir / "absent").c_str(), Error(ErrorCode::Capture, "x")));
}

}  // namespace
}  // namespace smoke_test
