// Evidence sanitising and previews: every screenshot layout, stripped chunks, bounds and refusals.
#include "sl_client_gpu/reporting/evidence.hpp"

#include <gtest/gtest.h>

#include <random>

#include "reporting/report_support.hpp"
#include "sl_platform/png.hpp"
#include "support/png_writer.hpp"

namespace evidence_test {
namespace {

using namespace sl_client_gpu::reporting;
using report_test::br::EvidenceKind;
using test_support::PngImage;

Failure kind(FailureKind k) { return Failure::of(k); }

struct Decoded {
  sl_platform::png::Header header;
  std::vector<std::uint8_t> rgba;
};

// For images that are expected to decode. Palette and 16-bit inputs are expanded on the way, so an
// original and its re-encoding can be compared byte for byte even when their stored layouts
// differ.
Decoded decode(const std::vector<std::uint8_t>& png) {
  auto d = sl_platform::png::Decoder::open(png, DECODE_LIMIT, {4096, 4096, 64u << 20});
  EXPECT_TRUE(d.has_value());
  // The decoder writes into a buffer the caller provides, so it is sized from output_bytes()
  // before decode runs.
  Decoded out{d->header(), std::vector<std::uint8_t>(*d->output_bytes())};
  EXPECT_TRUE(d->decode(out.rgba).has_value());
  return out;
}

// The chunk types of a PNG in order.
std::vector<std::string> chunk_types(const std::vector<std::uint8_t>& png) {
  std::vector<std::string> out;
  // Skips the 8-byte PNG signature.
  std::size_t pos = 8;
  while (pos + 8 <= png.size()) {
    // The length is big-endian. Widening to unsigned before the shift keeps a high top byte out of
    // the sign bit.
    const std::uint32_t len = (std::uint32_t{png[pos]} << 24) | (std::uint32_t{png[pos + 1]} << 16) |
                              (std::uint32_t{png[pos + 2]} << 8) | png[pos + 3];
    out.emplace_back(reinterpret_cast<const char*>(png.data() + pos + 4), 4);
    // A chunk is its data plus 12 bytes for length, type and CRC. IHDR starts at 8 and has 13 data
    // bytes, so the next chunk starts at 33.
    pos += 12 + len;
  }
  return out;
}

// For input that should be accepted. A refusal is recorded as a failure with its reason, and the
// empty result lets the calling test go on.
std::vector<std::uint8_t> sanitized(EvidenceKind k, const std::vector<std::uint8_t>& bytes) {
  auto out = sanitize(k, bytes);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().display());
  return out.value_or(std::vector<std::uint8_t>{});
}

TEST(Sanitize, ScreenshotLayoutsAfterExpansion) {
  struct Case {
    const char* name;
    PngImage image;
    sl_platform::png::ColorType stored;
  };
  // The leading numbers are width, height, bit depth and PNG colour type (0 grey, 2 RGB, 3
  // palette, 4 grey with alpha, 6 RGBA); the byte lists are the rows, the palette and the tRNS
  // data.
  PngImage rgba16{2, 1, 16, 6, {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 1, 2, 3, 4, 5, 6, 7, 8}, {}, {}, 0};
  PngImage palette{2, 1, 8, 3, {0, 1}, {10, 20, 30, 40, 50, 60}, {}, 0};
  PngImage palette_trns = palette;
  // One alpha for a palette of two: entry 0 gets 128, and entry 1 is opaque because PNG treats
  // missing tRNS entries as 255. That single value changes the stored type from RGB to RGBA.
  palette_trns.trns = {128};
  // Eight one-bit pixels in a single byte, the first and third white; the sanitised image stores
  // them at 8 bits each.
  PngImage grey1{8, 1, 1, 0, {0b10100000}, {}, {}, 0};
  PngImage grey_alpha{1, 1, 8, 4, {77, 99}, {}, {}, 0};
  // For grey images tRNS names one 16-bit sample value, here 5. The first pixel matches and
  // becomes transparent, the second stays opaque, so an alpha channel has to be stored.
  PngImage grey_trns{2, 1, 8, 0, {5, 6}, {}, {0, 5}, 0};
  const std::vector<Case> cases = {
      {"16-bit RGBA", rgba16, sl_platform::png::ColorType::Rgba},
      {"palette", palette, sl_platform::png::ColorType::Rgb},
      {"palette with tRNS", palette_trns, sl_platform::png::ColorType::Rgba},
      {"1-bit grey", grey1, sl_platform::png::ColorType::Grey},
      {"grey with alpha", grey_alpha, sl_platform::png::ColorType::GreyAlpha},
      {"grey with tRNS", grey_trns, sl_platform::png::ColorType::GreyAlpha},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto input = test_support::write_png(c.image);
    const auto out = sanitized(EvidenceKind::Screenshot, input);
    const auto got = decode(out);
    EXPECT_EQ(got.header.color_type, c.stored);
    EXPECT_EQ(got.header.bit_depth, 8);
    EXPECT_EQ(got.rgba, decode(input).rgba);  // identical pixels
    EXPECT_EQ(chunk_types(out), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    // Idempotent: the store re-sanitises every blob it reads and compares.
    EXPECT_EQ(sanitized(EvidenceKind::Screenshot, out), out);
  }
  // The 16-bit samples keep their high bytes.
  EXPECT_EQ(decode(sanitized(EvidenceKind::Screenshot, test_support::write_png(rgba16))).rgba,
            (std::vector<std::uint8_t>{0x12, 0x56, 0x9a, 0xde, 1, 3, 5, 7}));
}

TEST(Sanitize, TextAndExifChunksAreDropped) {
  const auto plain = test_support::solid_png(3, 2, 200, 100, 50);
  const std::string text = "Author\0someone@example.org";
  const std::vector<std::uint8_t> text_data(text.begin(), text.end());
  const std::vector<std::uint8_t> exif = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0};
  auto input = report_test::with_chunk(report_test::with_chunk(plain, "tEXt", text_data), "eXIf", exif);
  // Makes sure the extra chunks really went in; otherwise the checks below would pass without
  // anything being stripped.
  ASSERT_NE(chunk_types(input), chunk_types(plain));
  const auto out = sanitized(EvidenceKind::Screenshot, input);
  EXPECT_EQ(chunk_types(out), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  EXPECT_EQ(decode(out).rgba, decode(plain).rgba);
  // Stronger than equal pixels: the output is byte for byte what the plain image gives, so the
  // dropped chunks leave no trace in the encoding.
  EXPECT_EQ(out, sanitized(EvidenceKind::Screenshot, plain));
}

TEST(Sanitize, ScreenshotRefusals) {
  const auto small = test_support::solid_png(4, 4, 1, 2, 3);
  // An animation control chunk announcing one frame. Its presence is enough for a refusal, even
  // though the image is otherwise a plain still.
  const std::vector<std::uint8_t> actl = {0, 0, 0, 1, 0, 0, 0, 0};
  // The end chunk is gone.
  const std::vector<std::uint8_t> truncated(small.begin(), small.begin() + static_cast<std::ptrdiff_t>(small.size() - 12));
  auto bad_tail = small;
  bad_tail[bad_tail.size() - 1] ^= 0xff;  // the end chunk's CRC is wrong
  std::vector<std::uint8_t> garbage = {1, 2, 3, 4, 5};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    Failure expected;
  };
  // Capacity covers well-formed images outside what is accepted (animated, or a side one pixel
  // over 2048) and also empty input; Corrupt covers bytes that do not parse as a complete PNG. The
  // end chunk has no data and is 12 bytes long, which is why dropping 12 removes it exactly.
  const std::vector<Case> cases = {
      {"animated", report_test::with_chunk(small, "acTL", actl), kind(FailureKind::Capacity)},
      {"missing end chunk", truncated, kind(FailureKind::Corrupt)},
      {"damaged end chunk", bad_tail, kind(FailureKind::Corrupt)},
      {"not a PNG", garbage, kind(FailureKind::Corrupt)},
      {"2049 x 1", test_support::solid_png(2049, 1, 0, 0, 0), kind(FailureKind::Capacity)},
      {"1 x 2049", test_support::solid_png(1, 2049, 0, 0, 0), kind(FailureKind::Capacity)},
      {"empty", {}, kind(FailureKind::Capacity)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = sanitize(EvidenceKind::Screenshot, c.bytes);
    ASSERT_FALSE(out.has_value());
    // The display text carries the detail as well as the kind, so Capacity and Invalid(Capacity)
    // would not be taken for each other.
    EXPECT_EQ(out.error().display(), c.expected.display());
  }
}

TEST(Sanitize, EndChunkCutShortOrDamagedIsCorrupt) {
  const auto whole = test_support::solid_png(4, 4, 1, 2, 3);
  // The untouched image must pass first, so that the refusals below can only come from the damage
  // to its end chunk.
  ASSERT_TRUE(sanitize(EvidenceKind::Screenshot, whole).has_value());
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases;
  // Cuts of 1 to 4 bytes take the end chunk's CRC partly or wholly; 5 reach into its type.
  for (std::size_t cut = 1; cut <= 5; ++cut)
    cases.push_back({"cut by " + std::to_string(cut), {whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(cut)}});
  auto flipped = whole;
  // The fourth byte from the end is the first byte of the end chunk's CRC.
  flipped[flipped.size() - 4] ^= 0x01;
  cases.push_back({"one CRC bit flipped", flipped});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = sanitize(EvidenceKind::Screenshot, c.bytes);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().display(), "Corrupt");
  }
}

TEST(Sanitize, SizeBoundsOfOfferedBytes) {
  // 2097152 bytes are examined (and refused by the parser); one more is refused unread.
  std::vector<std::uint8_t> at_bound(2097152, ' ');
  // The wrapped form shows that the document parser gave the refusal; the bare Capacity below
  // comes from the size check ahead of it.
  EXPECT_EQ(sanitize(EvidenceKind::DisclosedHighlight, at_bound).error().display(), "Invalid(Capacity)");
  std::vector<std::uint8_t> over(2097153, ' ');
  // Every kind gives the same answer, so the size check has to stay ahead of any step that depends
  // on the kind.
  for (auto k : report_test::br::EVIDENCE_KINDS) EXPECT_EQ(sanitize(k, over).error().display(), "Capacity");
}

TEST(Sanitize, LargestSideAndPoorlyCompressingImage) {
  // 2048 x 2048 is accepted.
  const auto big = test_support::solid_png(2048, 2048, 9, 8, 7);
  ASSERT_LE(big.size(), 17u * 1024 * 1024);
  // The offered bytes must fit 2 MiB: a palette image is small enough.
  PngImage square{2048, 2048, 1, 0, std::vector<std::uint8_t>(2048 * 2048 / 8, 0), {}, {}, 0};
  // At one bit per pixel the rows take 2048 * 2048 / 8 = 524288 bytes, within the 2097152 limit
  // even without compression.
  auto accepted = sanitize(EvidenceKind::Screenshot, test_support::write_png(square));
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(decode(*accepted).header.width, 2048u);

  // Random palette indices with a random 256-entry RGBA palette: under 2 MiB as offered, four
  // bytes of noise per pixel once expanded, so the re-encoding passes 2 MiB.
  std::mt19937 rng(7);
  // 1400 * 1400 is 1960000 index bytes, which leaves room under 2097152 for the palette and chunk
  // overhead. Expanded to RGBA it becomes 7840000 bytes. The fixed seed gives the same image on
  // each run.
  PngImage noise{1400, 1400, 8, 3, {}, {}, {}, 0};
  for (int i = 0; i < 256 * 3; ++i) noise.palette.push_back(static_cast<std::uint8_t>(rng()));
  // An alpha for each palette entry makes the expansion four channels wide instead of three.
  for (int i = 0; i < 256; ++i) noise.trns.push_back(static_cast<std::uint8_t>(rng()));
  noise.rows.resize(1400u * 1400u);
  for (auto& b : noise.rows) b = static_cast<std::uint8_t>(rng());
  const auto offered = test_support::write_png(noise);
  // Rules out the limit on offered bytes, so the Capacity below must come from the size of the
  // re-encoded output.
  ASSERT_LE(offered.size(), 2097152u);
  auto out = sanitize(EvidenceKind::Screenshot, offered);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().display(), "Capacity");
}

TEST(Sanitize, DocumentsAreRewrittenAndCrashArtifactsRefused) {
  const auto snapshot = report_test::snapshot_bytes();
  // A document already in canonical form comes back byte for byte.
  EXPECT_EQ(sanitized(EvidenceKind::DisclosedHighlight, snapshot), snapshot);
  const auto diagnostics = report_test::diagnostics_bytes();
  EXPECT_EQ(sanitized(EvidenceKind::SanitizedDiagnostics, diagnostics), diagnostics);
  // A document with whitespace is admitted only if canonical admission allows it; an unknown member never.
  std::string extra(snapshot.begin(), snapshot.end());
  // Inserted just after the opening brace, so the text is still valid JSON and is refused for the
  // unknown member, not for its syntax.
  extra.insert(1, "\"x\":1,");
  EXPECT_EQ(sanitize(EvidenceKind::DisclosedHighlight, std::vector<std::uint8_t>(extra.begin(), extra.end()))
                .error()
                .display(),
            "Invalid(Malformed)");
  // The kind decides which document is expected: a valid snapshot is still invalid when offered as
  // diagnostics.
  EXPECT_EQ(sanitize(EvidenceKind::SanitizedDiagnostics, snapshot).error().kind, FailureKind::Invalid);
  // Refused for its kind, although the same bytes are accepted as a highlight.
  EXPECT_EQ(sanitize(EvidenceKind::CrashArtifact, snapshot).error().display(), "UnsupportedEvidence");
}

TEST(Preview, ThumbnailSizes) {
  struct Case {
    std::uint32_t w, h, out_w, out_h;
  };
  // Both sides are divided by the longer side over 512, rounded up, and each result is rounded up
  // too. 1920 x 1080 divides by 4 to 480 x 270; 1025 x 3 divides by 3 to 342 x 1, so a thin side
  // never reaches 0.
  const std::vector<Case> cases = {{1, 1, 1, 1},       {512, 512, 512, 512},   {513, 1, 257, 1},
                                   {1920, 1080, 480, 270}, {2048, 1152, 512, 288}, {2048, 2048, 512, 512},
                                   {1025, 3, 342, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    // 1-bit grey keeps the offered bytes small: odd rows white, even rows black.
    const std::size_t stride = (c.w + 7) / 8;
    PngImage grey{c.w, c.h, 1, 0, std::vector<std::uint8_t>(stride * c.h), {}, {}, 0};
    // i / stride is the row a byte belongs to, so whole rows alternate and a preview row reveals
    // which source row it was taken from.
    for (std::size_t i = 0; i < grey.rows.size(); ++i) grey.rows[i] = (i / stride) % 2 == 1 ? 0xff : 0x00;
    auto clean = sanitized(EvidenceKind::Screenshot, test_support::write_png(grey));
    auto data = preview(EvidenceKind::Screenshot, clean);
    ASSERT_TRUE(data.has_value());
    const auto& rgba = std::get<PreviewRgba>(*data);
    EXPECT_EQ(rgba.width, c.out_w);
    EXPECT_EQ(rgba.height, c.out_h);
    ASSERT_EQ(rgba.pixels.size(), static_cast<std::size_t>(c.out_w) * c.out_h * 4);
    // Nearest sampling of the top-left pixel of each block: output row y shows source row y * d.
    const std::uint32_t d = (std::max(c.w, c.h) + 511) / 512;
    const std::size_t last_row = static_cast<std::size_t>(c.out_h - 1) * c.out_w * 4;
    // Checks the red byte of the last row's first pixel. For 512 x 512 the divisor is 1 and source
    // row 511 is white; for 1920 x 1080 it is 4 and source row 269 * 4 = 1076 is black.
    EXPECT_EQ(rgba.pixels[last_row], ((c.out_h - 1) * d) % 2 == 1 ? 255 : 0);
    EXPECT_EQ(rgba.pixels[3], 255);
  }
}

TEST(Preview, PixelExpansionAndText) {
  PngImage ga{1, 1, 8, 4, {77, 99}, {}, {}, 0};
  auto clean = sanitized(EvidenceKind::Screenshot, test_support::write_png(ga));
  // The grey value is repeated in all three colour channels and the alpha is kept.
  EXPECT_EQ(std::get<PreviewRgba>(*preview(EvidenceKind::Screenshot, clean)).pixels,
            (std::vector<std::uint8_t>{77, 77, 77, 99}));
  PngImage rgb{1, 1, 8, 2, {1, 2, 3}, {}, {}, 0};
  clean = sanitized(EvidenceKind::Screenshot, test_support::write_png(rgb));
  // An image without alpha is previewed as fully opaque.
  EXPECT_EQ(std::get<PreviewRgba>(*preview(EvidenceKind::Screenshot, clean)).pixels,
            (std::vector<std::uint8_t>{1, 2, 3, 255}));
  const auto snapshot = report_test::snapshot_bytes();
  EXPECT_EQ(std::get<PreviewText>(*preview(EvidenceKind::DisclosedHighlight, snapshot)).text,
            std::string(snapshot.begin(), snapshot.end()));
  // The byte 0xff cannot occur in UTF-8. These bytes go to preview without being sanitised, which
  // shows that it checks the encoding itself before returning text.
  const std::vector<std::uint8_t> not_utf8 = {0xff, 0xfe};
  EXPECT_EQ(preview(EvidenceKind::SanitizedDiagnostics, not_utf8).error().display(), "Corrupt");
}

}  // namespace
}  // namespace evidence_test
