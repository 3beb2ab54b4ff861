// The encoder's files read back by a reader of this test's own (every chunk's CRC, zlib's inflate,
// the five filters), besides libspng, and the deflater's stream checked by zlib alone.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "png/deflate.hpp"
#include "sl_platform/png.hpp"

namespace {

using namespace sl_platform::png;
using Bytes = std::vector<std::uint8_t>;

std::uint32_t be32(const std::uint8_t* p) {
  // PNG integers are stored with the high byte first: 00 00 01 00 reads as 256. Widening before
  // the shift matters, since a byte of 0x80 or more promoted to int and shifted by 24 would reach
  // the sign bit.
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The length and CRC are checked while reading and then dropped; an empty data vector is valid, as
// in IEND.
struct Chunk {
  std::string type;
  Bytes data;
};

// The chunks from `at` to the end, or none when a length runs past the end or a CRC is wrong.
std::optional<std::vector<Chunk>> chunks(const Bytes& bytes, std::size_t at) {
  std::vector<Chunk> out;
  while (at < bytes.size()) {
    // Twelve bytes are the smallest chunk: length, type and CRC at four bytes each, with no data.
    if (bytes.size() - at < 12) return std::nullopt;
    const std::size_t length = be32(&bytes[at]);
    // Subtracting from what remains, which is at least 12 here, avoids adding a length near 2^32
    // to the position.
    if (bytes.size() - at - 12 < length) return std::nullopt;
    const std::uint8_t* type = &bytes[at + 4];
    // The CRC covers the type and the data but not the length field, hence length + 4 bytes
    // starting at the type. The stored value follows the data.
    if (crc32(0, type, static_cast<uInt>(length + 4)) != be32(type + 4 + length)) return std::nullopt;
    out.push_back({std::string(type, type + 4), Bytes(type + 4, type + 4 + length)});
    at += 12 + length;
  }
  return out;
}

Bytes inflate_all(const Bytes& stream, std::size_t expected) {
  // The spare byte exposes a stream that is too long: one extra byte gives a size of expected + 1,
  // and more than that makes uncompress fail. A failure returns an empty vector, so callers detect
  // it by comparing sizes or contents. It also keeps the buffer non-empty when nothing is
  // expected.
  Bytes out(expected + 1);
  uLongf length = static_cast<uLongf>(out.size());
  if (uncompress(out.data(), &length, stream.data(), static_cast<uLong>(stream.size())) != Z_OK) return {};
  out.resize(length);
  return out;
}

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t color_type = 0;
  std::vector<std::string> types;  // chunk types in file order
  std::size_t largest_idat = 0;
  Bytes pixels;
};

// Picks whichever of left, above and upper left is closest to a + b - c, with ties going to a,
// then b. For a=10, b=20, c=12, p is 18 and the distances are 8, 2 and 6, so b wins. The sums need
// int because p can fall below 0 or exceed 255.
std::uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// A whole 8-bit, non-interlaced PNG: pixels with every filter undone.
std::optional<Image> read_png(const Bytes& png) {
  static constexpr std::uint8_t SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (png.size() < 8 || std::memcmp(png.data(), SIGNATURE, 8) != 0) return std::nullopt;
  auto all = chunks(png, 8);
  // IHDR must come first with exactly 13 bytes: width and height at four each, then bit depth,
  // colour type, compression, filter and interlace at one each. The later indexing into header
  // relies on this size check.
  if (!all || all->empty() || all->front().type != "IHDR" || all->front().data.size() != 13) return std::nullopt;
  Image image;
  const Bytes& header = all->front().data;
  image.width = be32(&header[0]);
  image.height = be32(&header[4]);
  image.color_type = header[9];
  if (header[8] != 8 || header[10] != 0 || header[11] != 0 || header[12] != 0) return std::nullopt;
  // Colour type 6 is RGBA, 2 is RGB, 4 is grey with alpha; anything else is read as one channel.
  // At 8 bits a channel is one byte, so this is also the distance to the pixel on the left.
  const std::size_t channels = image.color_type == 6 ? 4 : image.color_type == 2 ? 3 : image.color_type == 4 ? 2 : 1;
  Bytes stream;
  for (const Chunk& c : *all) {
    image.types.push_back(c.type);
    if (c.type != "IDAT") continue;
    // The IDAT chunks carry one zlib stream cut at arbitrary places, so they are joined in file
    // order before inflating.
    stream.insert(stream.end(), c.data.begin(), c.data.end());
    image.largest_idat = std::max(image.largest_idat, c.data.size());
  }
  const std::size_t stride = image.width * channels;
  // Each row is preceded by its filter byte. The 37x23 noise image in RGBA has a stride of 148, so
  // 149 * 23 = 3427 bytes must come out; any other size rejects the file.
  const Bytes raw = inflate_all(stream, (stride + 1) * image.height);
  if (raw.size() != (stride + 1) * image.height) return std::nullopt;
  // The row above the first one counts as zeros, which lets the first row use the filters that
  // look upward.
  Bytes prior(stride, 0), row(stride);
  for (std::size_t y = 0; y < image.height; ++y) {
    const std::uint8_t filter = raw[y * (stride + 1)];
    if (filter > 4) return std::nullopt;
    const std::uint8_t* in = &raw[y * (stride + 1) + 1];
    for (std::size_t i = 0; i < stride; ++i) {
      // The neighbours are left, above and upper left, one whole pixel away rather than one byte.
      // The left one comes from the row being rebuilt, so bytes must be undone from left to right.
      const int a = i >= channels ? row[i - channels] : 0, b = prior[i], c = i >= channels ? prior[i - channels] : 0;
      const int predicted = filter == 0 ? 0 : filter == 1 ? a : filter == 2 ? b : filter == 3 ? (a + b) / 2 : paeth(a, b, c);
      // The sum wraps modulo 256, as the filters require: 200 + 100 gives 44.
      row[i] = static_cast<std::uint8_t>(in[i] + predicted);
    }
    image.pixels.insert(image.pixels.end(), row.begin(), row.end());
    prior = row;
  }
  return image;
}

// libspng's reading of the same file, narrowed to the layout it was written in.
Bytes decode_with_libspng(const Bytes& png, Layout layout) {
  auto d = Decoder::open(png, 64u << 20, {1u << 16, 1u << 16, 1ull << 32});
  if (!d) return {};
  Bytes rgba(*d->output_bytes());
  // Finishing after the decode makes the end of the file count too: pixels followed by a broken
  // end chunk come back as an empty vector and fail the comparison.
  if (!d->decode(rgba) || !d->finish()) return {};
  // The decoder delivers RGBA whatever the file's layout, so the buffer is narrowed in place and
  // cut to the length narrow_rgba8 returns, giving bytes comparable with the encoder's input.
  rgba.resize(narrow_rgba8(rgba, std::size_t{d->header().width} * d->header().height, layout));
  return rgba;
}

struct Case {
  const char* name;
  std::uint32_t width;
  std::uint32_t height;
  int pattern;
};

Bytes make_pixels(const Case& c, std::size_t channels) {
  // Seeding from the size makes the pixels repeatable from run to run: 37x23 uses seed 1170.
  std::mt19937 random(c.width * 31 + c.height);
  Bytes p(std::size_t{c.width} * c.height * channels);
  for (std::size_t i = 0; i < p.size(); ++i) {
    // Splits the byte index into column, row and channel. With 4 channels and width 2, byte 10
    // belongs to pixel 2, which is x=0, y=1, k=2.
    const std::size_t x = i / channels % c.width, y = i / channels / c.width, k = i % channels;
    switch (c.pattern) {
      case 0: p[i] = static_cast<std::uint8_t>(random()); break;                   // noise
      case 1: p[i] = static_cast<std::uint8_t>(40 + k); break;                       // one colour
      case 2: p[i] = static_cast<std::uint8_t>(x * 3 + k); break;                    // horizontal ramp
      case 3: p[i] = static_cast<std::uint8_t>(y * 5 + k); break;                    // vertical ramp
      case 4: p[i] = static_cast<std::uint8_t>((x + y) / 3 + k * 40); break;         // diagonal shading
      // Channels are equal here, so a stripe of 300 pixels is 300 equal bytes in Grey8 and 1200 in
      // Rgba8, beyond the 258 bytes one deflate match can cover. The stripes swap every 7 rows.
      case 5: p[i] = static_cast<std::uint8_t>(((x / 300 + y / 7) % 2) * 200); break;  // runs past 258 bytes
      default: p[i] = random() % 16 == 0 ? static_cast<std::uint8_t>(random()) : static_cast<std::uint8_t>(x / 5);
    }
  }
  return p;
}

TEST(PngEncode, EveryLayoutAndPatternReadsBackPixelForPixel) {
  // The sizes matter as much as the patterns: a single pixel, a single column and a single row
  // leave filters without a left or upper neighbour.
  const Case cases[] = {
      {"noise", 37, 23, 0},     {"flat", 64, 40, 1},        {"horizontal ramp", 130, 9, 2},
      {"vertical ramp", 9, 130, 3}, {"shading", 200, 150, 4}, {"long runs", 1500, 20, 5},
      {"sparse specks", 301, 33, 6}, {"one pixel", 1, 1, 0},  {"one column", 1, 257, 4},
      {"one row", 999, 1, 6},
  };
  const std::pair<Layout, std::uint8_t> layouts[] = {
      {Layout::Rgba8, 6}, {Layout::Rgb8, 2}, {Layout::GreyAlpha8, 4}, {Layout::Grey8, 0}};
  for (const Case& c : cases) {
    for (const auto& [layout, color_type] : layouts) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(color_type));
      const Bytes pixels = make_pixels(c, layout_channels(layout));
      auto png = encode_layout(c.width, c.height, layout, pixels, 64u << 20);
      ASSERT_TRUE(png.has_value()) << png.error().message;
      // The same input must give the same bytes a second time.
      EXPECT_EQ(*encode_layout(c.width, c.height, layout, pixels, 64u << 20), *png);
      auto read = read_png(*png);
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(read->width, c.width);
      EXPECT_EQ(read->height, c.height);
      EXPECT_EQ(read->color_type, color_type);
      EXPECT_EQ(read->types.front(), "IHDR");
      EXPECT_EQ(read->types.back(), "IEND");
      // Comparing inside EXPECT_TRUE keeps a failure from printing whole pixel buffers.
      EXPECT_TRUE(read->pixels == pixels);
      EXPECT_TRUE(decode_with_libspng(*png, layout) == pixels);
    }
  }
}

TEST(PngEncode, RgbaWithTextsKeepsTheTextsBeforeTheImageData) {
  const Case c{"shading", 120, 80, 4};
  const Bytes rgba = make_pixels(c, 4);
  // The second text has bytes above 0x7F, a tab and a newline, which the encoder must accept. The
  // escape \xe9 ends before the t because t is not a hex digit.
  const TextChunk texts[] = {{"Scope", "fixture capture"}, {"Comment", "\xe9t\xe9 \t\n"}};
  auto png = encode_rgba8(c.width, c.height, rgba, texts, 1 << 20);
  ASSERT_TRUE(png.has_value()) << png.error();
  auto read = read_png(*png);
  ASSERT_TRUE(read.has_value());
  // One IDAT is expected: the raw data is only 80 rows of 481 bytes, 38480 in total, far below the
  // chunk limit.
  const std::vector<std::string> types = {"IHDR", "tEXt", "tEXt", "IDAT", "IEND"};
  EXPECT_EQ(read->types, types);
  EXPECT_TRUE(read->pixels == rgba);
  EXPECT_TRUE(decode_with_libspng(*png, Layout::Rgba8) == rgba);
}

TEST(PngEncode, LargeImagesSpanManyBlocksAndChunks) {
  // Two megabytes of noise: about two million literals, in blocks of 16384 symbols and IDAT
  // chunks of at most a mebibyte.
  const Case c{"noise", 1024, 512, 0};
  const Bytes rgba = make_pixels(c, 4);
  auto png = encode_rgba8(c.width, c.height, rgba, {}, 64u << 20);
  ASSERT_TRUE(png.has_value()) << png.error();
  auto read = read_png(*png);
  ASSERT_TRUE(read.has_value());
  // Noise does not shrink. The 2,097,152 pixel bytes plus 512 filter bytes exceed two one-mebibyte
  // chunks, so a third is needed.
  EXPECT_GE(std::count(read->types.begin(), read->types.end(), "IDAT"), 3);
  EXPECT_LE(read->largest_idat, sl_platform::png::detail::Deflater::CHUNK_BYTES);
  EXPECT_TRUE(read->pixels == rgba);
  EXPECT_TRUE(decode_with_libspng(*png, Layout::Rgba8) == rgba);
}

TEST(PngEncode, TheBoundHoldsWhereverItCuts) {
  const Case c{"noise", 300, 300, 0};
  const Bytes grey = make_pixels(c, 1);
  auto whole = encode_layout(c.width, c.height, Layout::Grey8, grey, 1 << 20);
  ASSERT_TRUE(whole.has_value());
  // The bound is inclusive: a limit equal to the file's exact size still succeeds, with identical
  // bytes.
  EXPECT_EQ(*encode_layout(c.width, c.height, Layout::Grey8, grey, whole->size()), *whole);
  // Short by one, inside the image data, inside the header.
  for (const std::size_t bound : {whole->size() - 1, whole->size() / 2, std::size_t{20}, std::size_t{0}}) {
    // A bound of 20 ends four bytes into the header's data, after 8 signature bytes and 8 for the
    // chunk's length and type. A bound of 0 leaves no room for the signature.
    auto cut = encode_layout(c.width, c.height, Layout::Grey8, grey, bound);
    ASSERT_FALSE(cut.has_value()) << bound;
    EXPECT_TRUE(cut.error().full);
    EXPECT_EQ(cut.error().message, "encoded PNG exceeds byte bound");
  }
  // A small image under every bound: refused below its size, the same bytes from its size up.
  const Case small{"noise", 17, 5, 0};
  const Bytes rgba = make_pixels(small, 4);
  auto exact = encode_layout(small.width, small.height, Layout::Rgba8, rgba, 1 << 20);
  ASSERT_TRUE(exact.has_value());
  for (std::size_t bound = 0; bound <= exact->size() + 1; ++bound) {
    auto r = encode_layout(small.width, small.height, Layout::Rgba8, rgba, bound);
    if (bound < exact->size()) {
      ASSERT_TRUE(!r.has_value() && r.error().full) << bound;
    } else {
      ASSERT_TRUE(r.has_value() && *r == *exact) << bound;
    }
  }
  // With 89,999 bytes for 90,000 pixels the input itself is wrong, so full stays false: callers
  // can tell a bound that is too small from an argument no larger bound would help.
  auto mismatch = encode_layout(c.width, c.height, Layout::Grey8, std::span(grey).first(grey.size() - 1), 1 << 20);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_FALSE(mismatch.error().full);
}

TEST(PngEncode, TextsTheChunkCannotCarryAreRefused) {
  const Bytes rgba(4, 9);
  const std::string bad_keyword = "invalid tEXt keyword";
  // The NUL case passes its length explicitly, or the string would stop at "a". Keywords may have
  // at most 79 characters, so 80 is the first refused length; a leading space, a double space and
  // the control byte 0x7F break the keyword rules too.
  const std::pair<TextChunk, std::string> refused[] = {
      {{"Scope", ""}, "invalid argument"},
      {{"Scope", std::string("a\0b", 3)}, "text chunk holds a NUL byte"},
      {{" Scope", "x"}, bad_keyword},
      {{"Sc  ope", "x"}, bad_keyword},
      {{std::string(80, 'k'), "x"}, bad_keyword},
      {{"k\x7f", "x"}, bad_keyword},
  };
  for (const auto& [text, message] : refused) {
    auto r = encode_rgba8(1, 1, rgba, std::span(&text, 1), 1 << 16);
    ASSERT_FALSE(r.has_value()) << text.keyword;
    EXPECT_EQ(r.error(), message);
  }
}

// The deflater on its own: its IDAT chunks joined and inflated by zlib.
Bytes deflate_scanlines(const std::vector<Bytes>& scanlines) {
  // The one-gibibyte limit is far above what these tests produce, so the deflater is never stopped
  // by its output bound here.
  sl_platform::png::detail::BoundedBytes out{{}, std::size_t{1} << 30, false};
  sl_platform::png::detail::Deflater deflater(out);
  std::size_t total = 0;
  for (const Bytes& s : scanlines) {
    deflater.add(s);
    total += s.size();
  }
  // Finishing has to come before the chunks are read, since it completes the stream and writes out
  // what is still held back.
  deflater.finish();
  // Reading starts at 0 because the deflater writes chunks without the PNG signature in front.
  auto all = chunks(out.bytes, 0);
  if (!all) return {};
  Bytes stream;
  for (const Chunk& c : *all) stream.insert(stream.end(), c.data.begin(), c.data.end());
  return inflate_all(stream, total);
}

TEST(Deflater, HuffmanCodesStayWithinTheirLimitAndComplete) {
  // Fibonacci counts give an unlimited Huffman code of depth n - 1: 30 symbols would need 29 bits.
  std::vector<std::uint32_t> fibonacci(30);
  // The new b is computed from the old a before a is replaced, giving 1, 1, 2, 3, 5 and so on. The
  // thirtieth count is 832,040, well within 32 bits.
  for (std::size_t a = 1, b = 1, i = 0; i < fibonacci.size(); ++i) {
    fibonacci[i] = static_cast<std::uint32_t>(a);
    a = std::exchange(b, a + b);
  }
  // The sizes are those of deflate's alphabets: 19 code-length symbols and 286 literal/length
  // symbols. They cover a single used symbol, no used symbol, and three symbols with very uneven
  // counts.
  std::vector<std::uint32_t> one(19, 0), none(19, 0), sparse(286, 0);
  one[7] = 5;
  sparse[0] = 1;
  sparse[285] = 1'000'000;
  sparse[256] = 1;
  const std::pair<const std::vector<std::uint32_t>*, unsigned> cases[] = {
      {&fibonacci, 15}, {&fibonacci, 7}, {&one, 7}, {&none, 7}, {&sparse, 15}};
  for (const auto& [freq, limit] : cases) {
    std::vector<std::uint8_t> lengths(freq->size());
    sl_platform::png::detail::code_lengths(*freq, limit, lengths);
    // The sum of 2^-length over the coded symbols is 1 exactly when no bit pattern is left over.
    // The terms are powers of two no smaller than 2^-15, so the double is exact and can be
    // compared with ==.
    double kraft = 0;
    for (std::size_t s = 0; s < lengths.size(); ++s) {
      EXPECT_LE(lengths[s], limit);
      // Used symbols must get a code, but an unused one may get one as well. A single used symbol
      // with a 1-bit code sums to only 1/2, so completing the code takes another symbol.
      EXPECT_TRUE((*freq)[s] == 0 || lengths[s] > 0) << s;
      if (lengths[s] != 0) kraft += 1.0 / static_cast<double>(1u << lengths[s]);
    }
    EXPECT_EQ(kraft, 1.0) << "the code is complete";
  }
}

TEST(Deflater, MatchesReachBackAWholeWindowAndNoFurther) {
  // A random stretch seen again exactly WINDOW bytes later, and once more a byte too far.
  std::mt19937 random(11);
  // 300 bytes is more than the longest deflate match of 258, so covering a repeat takes more than
  // one match.
  Bytes stretch(300);
  for (std::uint8_t& b : stretch) b = static_cast<std::uint8_t>(random());
  const std::size_t window = sl_platform::png::detail::Deflater::WINDOW;
  // The filler is shortened by the stretch, so the second stretch starts 300 + (window - 300) =
  // window bytes after the first. The single 0x55 byte later pushes the third stretch to window +
  // 1 after the second.
  Bytes filler(window - stretch.size());
  for (std::uint8_t& b : filler) b = static_cast<std::uint8_t>(random());
  std::vector<Bytes> lines = {stretch, filler, stretch, filler, Bytes(1, 0x55), stretch};
  Bytes expected;
  for (const Bytes& l : lines) expected.insert(expected.end(), l.begin(), l.end());
  EXPECT_EQ(deflate_scanlines(lines), expected);
}

TEST(Deflater, RunsOfEveryLengthAndEmptyLinesInflateExactly) {
  std::vector<Bytes> lines;
  for (std::size_t length = 0; length <= 600; ++length) {
    Bytes line(length + 1, static_cast<std::uint8_t>(length));
    line[0] = 0xEE;  // each line's first byte before its run
    lines.push_back(std::move(line));
  }
  // An empty scanline must add nothing and leave the stream intact.
  lines.emplace_back();
  // 70,000 zeros are 271 matches' worth of 258 bytes plus 82 more, so the run does not end on a
  // full match.
  lines.push_back(Bytes(70000, 0));  // a run over many maximal matches
  Bytes expected;
  for (const Bytes& l : lines) expected.insert(expected.end(), l.begin(), l.end());
  EXPECT_EQ(deflate_scanlines(lines), expected);
}

}  // namespace
