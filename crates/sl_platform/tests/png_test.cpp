/*
 * Tests the PNG decoder and RGBA encoder on small images whose bytes can be worked out by hand.
 * Files come from encode_rgba8, or from encode_raw, which drives libspng directly to get bit
 * depths and colour types the RGBA encoder does not write. The decoder is used in a fixed order:
 * open checks the header against the memory limit and image bound, output_bytes gives the buffer
 * size, decode fills it with RGBA, and finish checks the file's end. The refusal tests alter or
 * cut a valid file and check which of these steps rejects it.
 */
#include "sl_platform/png.hpp"

#include <gtest/gtest.h>
#include <spng.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace sl_platform::png;

using Bytes = std::vector<std::uint8_t>;

// A bound no image of these tests reaches.
constexpr ImageBound WIDE{4096, 4096, 64u << 20};

// Encodes raw scanline data of any header with libspng directly, with optional PLTE, tRNS and gAMA.
struct RawImage {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::uint8_t bit_depth = 8;
  std::uint8_t color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  Bytes data;  // packed rows in PNG order (big-endian 16-bit samples)
  // Both lists apply to indexed images. The alpha list may be shorter than the palette, and an
  // empty list writes no chunk.
  std::vector<spng_plte_entry> palette;
  std::vector<std::uint8_t> palette_alpha;
  // Zero means that no gAMA chunk is written.
  double gamma = 0.0;
};

Bytes encode_raw(const RawImage& image) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = image.width;
  ihdr.height = image.height;
  ihdr.bit_depth = image.bit_depth;
  ihdr.color_type = image.color_type;
  // The header is set first because libspng checks the palette and transparency against its colour
  // type.
  EXPECT_EQ(spng_set_ihdr(ctx, &ihdr), 0);
  if (!image.palette.empty()) {
    spng_plte plte{};
    plte.n_entries = static_cast<std::uint32_t>(image.palette.size());
    for (std::size_t i = 0; i < image.palette.size(); ++i) plte.entries[i] = image.palette[i];
    EXPECT_EQ(spng_set_plte(ctx, &plte), 0);
  }
  if (!image.palette_alpha.empty()) {
    spng_trns trns{};
    trns.n_type3_entries = static_cast<std::uint32_t>(image.palette_alpha.size());
    for (std::size_t i = 0; i < image.palette_alpha.size(); ++i)
      trns.type3_alpha[i] = image.palette_alpha[i];
    EXPECT_EQ(spng_set_trns(ctx, &trns), 0);
  }
  if (image.gamma > 0.0) {
    EXPECT_EQ(spng_set_gama(ctx, image.gamma), 0);
  }
  // The raw format takes the rows as PNG stores them, with no conversion, and finalizing also
  // writes the end chunk, so the buffer fetched next is a whole file.
  EXPECT_EQ(spng_encode_image(ctx, image.data.data(), image.data.size(), SPNG_FMT_RAW,
                              SPNG_ENCODE_FINALIZE),
            0);
  std::size_t len = 0;
  int err = 0;
  void* buf = spng_get_png_buffer(ctx, &len, &err);
  EXPECT_EQ(err, 0);
  // The buffer belongs to the caller once fetched, so it is copied and then released with free;
  // destroying the context does not release it.
  Bytes out(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
  std::free(buf);
  spng_ctx_free(ctx);
  return out;
}

// Reads a file that is expected to be valid. A failed open records a failure and returns an empty
// vector, so the caller's comparison fails as well.
Bytes decode_all(const Bytes& png) {
  auto d = Decoder::open(png, 1 << 20, WIDE);
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error());
  if (!d) return {};
  auto n = d->output_bytes();
  EXPECT_TRUE(n.has_value());
  Bytes out(*n);
  auto layout = d->decode(out);
  EXPECT_TRUE(layout.has_value()) << (layout ? "" : layout.error());
  EXPECT_EQ(*layout, Layout::Rgba8);
  return out;
}

TEST(Png, RoundTripsRgbaWithTextAndIsDeterministic) {
  Bytes rgba;
  for (int i = 0; i < 3 * 2 * 4; ++i) rgba.push_back(static_cast<std::uint8_t>(i * 10));
  const TextChunk texts[] = {{"Scope", "fixture capture"}};
  auto a = encode_rgba8(3, 2, rgba, texts, 1 << 16);
  auto b = encode_rgba8(3, 2, rgba, texts, 1 << 16);
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*a, *b);
  const std::string as_text(a->begin(), a->end());
  // The keyword and text are separated by a NUL, so the length is passed explicitly: 4 type bytes,
  // 5 of keyword, the NUL and 15 of text make 25.
  EXPECT_NE(as_text.find(std::string("tEXtScope\0fixture capture", 25)), std::string::npos);

  auto d = Decoder::open(*a, 1 << 20, WIDE);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->header().width, 3u);
  EXPECT_EQ(d->header().height, 2u);
  EXPECT_EQ(d->header().color_type, ColorType::Rgba);
  EXPECT_EQ(decode_all(*a), rgba);
}

TEST(Png, EncoderRefusesBadInputAndStaysWithinItsBound) {
  const Bytes rgba(16, 0x7f);
  // A 2x2 image needs 16 bytes, so 15 is refused. The next call has a matching empty buffer but a
  // width of zero, which is refused on its own.
  EXPECT_FALSE(encode_rgba8(2, 2, std::span(rgba).first(15), {}, 1 << 16).has_value());
  EXPECT_FALSE(encode_rgba8(0, 4, {}, {}, 1 << 16).has_value());
  const TextChunk bad[] = {{"", "x"}};
  EXPECT_FALSE(encode_rgba8(2, 2, rgba, bad, 1 << 16).has_value());
  auto whole = encode_rgba8(2, 2, rgba, {}, 1 << 16);
  ASSERT_TRUE(whole.has_value());
  // The bound is inclusive: the exact size succeeds and one byte less is refused.
  auto exact = encode_rgba8(2, 2, rgba, {}, whole->size());
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(*exact, *whole);
  auto short_by_one = encode_rgba8(2, 2, rgba, {}, whole->size() - 1);
  ASSERT_FALSE(short_by_one.has_value());
  EXPECT_EQ(short_by_one.error(), "encoded PNG exceeds byte bound");
}

TEST(Png, SixteenBitSamplesKeepTheirHighByte) {
  RawImage img;
  img.width = 2;
  img.bit_depth = 16;
  img.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  // Samples 0x12FF, 0x3480, 0xAB01 and 0xFFFF, 0x0000, 0x7F7F: rounding would change three of them.
  img.data = {0x12, 0xFF, 0x34, 0x80, 0xAB, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x7F, 0x7F};
  // The high byte is kept as it is, so 0x12FF becomes 0x12. The source has no alpha, so 0xFF is
  // added after every three samples.
  const Bytes expected = {0x12, 0x34, 0xAB, 0xFF, 0xFF, 0x00, 0x7F, 0xFF};
  EXPECT_EQ(decode_all(encode_raw(img)), expected);
}

TEST(Png, LowBitGreyExpandsToFullRange) {
  RawImage img;
  img.width = 4;
  img.bit_depth = 2;
  img.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
  // Four 2-bit samples fill the byte, the first in the highest bits.
  img.data = {0b00011011};  // samples 0, 1, 2, 3
  // A 2-bit sample is scaled by 255 / 3 = 85, so 0, 1, 2, 3 become 0, 85, 170, 255, repeated in
  // three channels with opaque alpha.
  const Bytes expected = {0, 0, 0, 255, 85, 85, 85, 255, 170, 170, 170, 255, 255, 255, 255, 255};
  EXPECT_EQ(decode_all(encode_raw(img)), expected);
}

TEST(Png, PaletteWithTransparencyExpandsToRgba) {
  RawImage img;
  img.width = 3;
  img.bit_depth = 8;
  img.color_type = SPNG_COLOR_TYPE_INDEXED;
  img.palette = {{10, 20, 30, 0}, {40, 50, 60, 0}, {70, 80, 90, 0}};
  img.palette_alpha = {0, 128};  // the third entry has no alpha entry and stays opaque
  img.data = {2, 0, 1};
  // The pixels select entries 2, 0 and 1 in that order, so the colours come out reordered, each
  // with its own alpha.
  const Bytes expected = {70, 80, 90, 255, 10, 20, 30, 0, 40, 50, 60, 128};
  EXPECT_EQ(decode_all(encode_raw(img)), expected);
}

TEST(Png, GammaChunkLeavesSamplesUntouched) {
  RawImage img;
  img.width = 2;
  img.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  img.data = {1, 64, 128, 200, 250, 30, 7, 255};
  // Any gamma correction would shift mid-range samples such as 64 and 128, so equality with the
  // input shows that none is applied.
  img.gamma = 0.8;
  EXPECT_EQ(decode_all(encode_raw(img)), img.data);
}

TEST(Png, RefusalsCarryTheDecoderText) {
  const Bytes rgba(4 * 4 * 4, 9);
  auto png = encode_rgba8(4, 4, rgba, {}, 1 << 16);
  ASSERT_TRUE(png.has_value());

  Bytes not_png = *png;
  not_png[0] = 'X';
  auto sig = Decoder::open(not_png, 1 << 20, WIDE);
  ASSERT_FALSE(sig.has_value());
  EXPECT_FALSE(sig.error().empty());

  // A corrupted image data byte passes the header and fails the frame.
  Bytes bad_data = *png;
  const std::string text(bad_data.begin(), bad_data.end());
  const auto idat = text.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  // The data starts 4 bytes after the chunk's name and begins with a two-byte zlib header, so
  // offset 6 hits the first compressed byte. The IHDR chunk is unharmed, which is why open still
  // succeeds.
  bad_data[idat + 6] ^= 0xFF;
  auto d = Decoder::open(bad_data, 1 << 20, WIDE);
  ASSERT_TRUE(d.has_value());
  Bytes out(*d->output_bytes());
  EXPECT_FALSE(d->decode(out).has_value());

  // Twenty bytes reach only through the width field, so the header cannot be read.
  auto truncated = Decoder::open(std::span(*png).first(20), 1 << 20, WIDE);
  EXPECT_FALSE(truncated.has_value());

  auto small = Decoder::open(*png, 1 << 20, WIDE);
  ASSERT_TRUE(small.has_value());
  // The 4x4 image needs 64 output bytes; a buffer of 10 must be refused before anything is written
  // past its end.
  Bytes tiny(10);
  EXPECT_FALSE(small->decode(tiny).has_value());
}

TEST(Png, FinishRefusesAnEndChunkCutShort) {
  const Bytes rgba(2 * 2 * 4, 9);
  auto png = encode_rgba8(2, 2, rgba, {}, 1 << 16);
  ASSERT_TRUE(png.has_value());
  // The whole file finishes; cutting 1 to 11 bytes leaves the pixels but not a whole end chunk.
  for (std::size_t cut = 0; cut < 12; ++cut) {
    SCOPED_TRACE(cut);
    auto d = Decoder::open(std::span(*png).first(png->size() - cut), 1 << 20, WIDE);
    ASSERT_TRUE(d.has_value());
    Bytes out(*d->output_bytes());
    ASSERT_TRUE(d->decode(out).has_value());
    // The end chunk is 12 bytes without data, so these cuts leave between 1 and 11 of them.
    // Decoding needs only the image data; a caller that must reject a cut file has to call finish
    // as well.
    EXPECT_EQ(d->finish().has_value(), cut == 0);
  }
}

TEST(Png, MemoryLimitBoundsChunks) {
  const Bytes rgba(4, 9);
  const TextChunk texts[] = {{"Comment", std::string(4000, 'a')}};
  auto png = encode_rgba8(1, 1, rgba, texts, 1 << 16);
  ASSERT_TRUE(png.has_value());
  EXPECT_TRUE(Decoder::open(*png, 1 << 20, WIDE).has_value());
  // The 4000-byte text does not fit a limit of 1000, and open reports this although the image is a
  // single pixel.
  EXPECT_FALSE(Decoder::open(*png, 1000, WIDE).has_value());
}

TEST(Png, LargeDimensionsAreReportedBeforeDecoding) {
  RawImage img;
  img.width = 3000;
  img.height = 1;
  img.bit_depth = 1;
  img.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
  // 3000 one-bit samples pack into 375 bytes, while the output takes 4 bytes per pixel: 12,000.
  img.data.assign(375, 0);
  const Bytes png = encode_raw(img);
  auto d = Decoder::open(png, 1 << 20, WIDE);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->header().width, 3000u);
  EXPECT_EQ(d->header().bit_depth, 1);
  EXPECT_EQ(d->header().color_type, ColorType::Grey);
  EXPECT_EQ(*d->output_bytes(), 3000u * 4u);
}

}  // namespace

namespace {

// `png` with its header's width and height replaced (and the header's CRC made to match).
Bytes with_claimed_size(Bytes png, std::uint32_t width, std::uint32_t height) {
  // Writes the value with its high byte first: 100000 is 0x000186A0 and is stored as 00 01 86 A0.
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) png[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
  };
  // The width follows 8 signature bytes and 8 of chunk length and type, at offset 16, with the
  // height right after it.
  put(16, width);
  put(20, height);
  std::uint32_t crc = 0xFFFFFFFFu;
  // The CRC covers bytes 12 to 28, the 4 type bytes and 13 of header data, and is stored at 29. It
  // must be computed after both sizes are in place, or the file would be refused for its checksum
  // and not for its size.
  for (std::size_t i = 12; i < 29; ++i) {
    crc ^= png[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  put(29, crc ^ 0xFFFFFFFFu);
  return png;
}

}  // namespace

TEST(Png, TheImageBoundRefusesAnOversizedHeaderAtOpen) {
  const Bytes rgba(4, 9);
  auto one = encode_rgba8(1, 1, rgba, {}, 1 << 16);
  ASSERT_TRUE(one.has_value());
  // A 1x1 file whose header claims 100000 x 100000 (40,000,000,000 output bytes).
  const Bytes claimed = with_claimed_size(*one, 100000, 100000);
  const ImageBound texture{2048, 2048, 16u << 20};
  auto d = Decoder::open(claimed, 1 << 20, texture);
  ASSERT_FALSE(d.has_value());
  // This header breaks both the side limits and the byte limit; the dimension error is the one
  // reported.
  EXPECT_EQ(d.error(), DIMENSIONS_OVER_BOUND);
  // Within libspng's own limits but past a wide caller's bound, in either direction or in bytes.
  for (const auto& [w, h] : {std::pair{4097u, 1u}, std::pair{1u, 4097u}}) {
    // One past the limit on a single side. At 4097 * 4 = 16,388 bytes the byte limit is far away,
    // so only the dimension check can refuse.
    auto r = Decoder::open(with_claimed_size(*one, w, h), 1 << 20, WIDE);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), DIMENSIONS_OVER_BOUND);
  }
  // 100 * 100 * 4 is 40,000 bytes, one more than allowed, while both sides are within their
  // limits.
  auto bytes = Decoder::open(with_claimed_size(*one, 100, 100), 1 << 20, {4096, 4096, 39999});
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error(), BYTES_OVER_BOUND);
  // Limits equal to the claimed size are accepted. Open succeeds although the data holds one
  // pixel, because it judges the header without decoding the image data.
  auto exact = Decoder::open(with_claimed_size(*one, 100, 100), 1 << 20, {100, 100, 40000});
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(*exact->output_bytes(), 40000u);
}

TEST(Png, EncoderRefusesATextWithANulByte) {
  const Bytes rgba(4, 9);
  // The explicit length keeps the NUL and the b in the string; the encoder refuses it because NUL
  // is what separates keyword and text in the chunk.
  const TextChunk texts[] = {{"Comment", std::string("a\0b", 3)}};
  auto r = encode_rgba8(1, 1, rgba, texts, 1 << 16);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "text chunk holds a NUL byte");
}
