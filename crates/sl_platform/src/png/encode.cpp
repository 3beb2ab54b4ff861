// The PNG encoder: each scanline filtered with Sub, Up or Paeth, whichever leaves the smallest
// bytes, then coded by the deflater into IDAT chunks, with fixed settings throughout, so the
// same pixels always give the same bytes.
#include <spng.h>

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "png/deflate.hpp"
#include "png/simd.hpp"
#include "sl_platform/png.hpp"

namespace sl_platform::png {
namespace {

constexpr std::uint8_t SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// PNG keeps chunk lengths and image dimensions below 2^31.
constexpr std::size_t MAX_CHUNK_LENGTH = 0x7fffffff;
constexpr std::uint32_t MAX_DIMENSION = 0x7fffffff;
constexpr std::string_view BOUND_EXCEEDED = "encoded PNG exceeds byte bound";

std::string error_text(int code) {
  const char* text = spng_strerror(code);
  return text != nullptr ? std::string(text) : std::string("unknown libspng error");
}

using detail::Bytes16;
using detail::Bytes8;
using detail::Words8;
using detail::Sums4;
using detail::load;
using detail::store;
using detail::total;

// A filtered byte's magnitude, read as signed.
std::uint32_t magnitude(std::uint8_t x) noexcept { return x < 128 ? x : 256u - x; }

Sums4 magnitudes(Bytes16 x) noexcept {
  const Bytes16 negated = -x;
  return detail::byte_sums(x < negated ? x : negated);
}

Words8 widen(const std::uint8_t* p) noexcept {
  Bytes8 v;
  std::memcpy(&v, p, sizeof v);
  return detail::widen(v);
}

Words8 absolute(Words8 v) noexcept {
  const Words8 negated = -v;
  return v > negated ? v : negated;
}

Words8 smaller(Words8 x, Words8 y) noexcept { return x < y ? x : y; }

// The Paeth predictor over eight bytes: whichever of left (a), above (b) and above-left (c) lies
// nearest to a + b - c, a first and then b on a tie.
Words8 paeth8(const std::uint8_t* row, const std::uint8_t* up, std::size_t bpp) noexcept {
  const Words8 a = widen(row - bpp), b = widen(up), c = widen(up - bpp);
  const Words8 from_a = b - c, from_b = a - c;  // a + b - c less a, and less b
  const Words8 pa = absolute(from_a), pb = absolute(from_b), pc = absolute(from_a + from_b);
  const Words8 nearest = smaller(smaller(pa, pb), pc);
  return pa == nearest ? a : pb == nearest ? b : c;
}

std::uint8_t paeth(int a, int b, int c) noexcept {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

enum Filter : std::uint8_t { SUB = 1, UP = 2, PAETH = 4 };

// Byte `i` of a row filtered by `K`; the prior row is `up` (zeros above the first row), and
// left of the first pixel (i < bpp) stands zero.
template <Filter K>
std::uint8_t filtered(const std::uint8_t* row, const std::uint8_t* up, std::size_t i, std::size_t bpp) noexcept {
  const int left = i < bpp ? 0 : row[i - bpp];
  const int corner = i < bpp ? 0 : up[i - bpp];
  const int predicted = K == SUB ? left : K == UP ? up[i] : paeth(left, up[i], corner);
  return static_cast<std::uint8_t>(row[i] - predicted);
}

// Sixteen filtered bytes from `i`, which is at least `bpp`.
template <Filter K>
Bytes16 filtered16(const std::uint8_t* row, const std::uint8_t* up, std::size_t i, std::size_t bpp) noexcept {
  if constexpr (K == SUB) return load(row + i) - load(row + i - bpp);
  if constexpr (K == UP) return load(row + i) - load(up + i);
  const Bytes8 low = __builtin_convertvector(paeth8(row + i, up + i, bpp), Bytes8);
  const Bytes8 high = __builtin_convertvector(paeth8(row + i + 8, up + i + 8, bpp), Bytes8);
  return load(row + i) - __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

// Filters a row of `size` bytes into `out` and returns the sum of the filtered bytes' magnitudes,
// by which the encoder picks each row's filter.
template <Filter K>
std::uint32_t filter(const std::uint8_t* row, const std::uint8_t* up, std::size_t size, std::size_t bpp,
                     std::uint8_t* out) noexcept {
  std::uint32_t cost = 0;
  Sums4 sums{};
  std::size_t i = 0;
  for (; i < bpp && i < size; ++i) cost += magnitude(out[i] = filtered<K>(row, up, i, bpp));
  for (; i + 16 <= size; i += 16) {
    const Bytes16 x = filtered16<K>(row, up, i, bpp);
    store(out + i, x);
    sums += magnitudes(x);
  }
  for (; i < size; ++i) cost += magnitude(out[i] = filtered<K>(row, up, i, bpp));
  return cost + total(sums);
}

// Writes a whole PNG of 8-bit samples: header, text chunks, image data, end.
std::expected<std::vector<std::uint8_t>, EncodeFailure> encode(std::uint32_t width, std::uint32_t height,
                                                               std::uint8_t color_type, std::size_t channels,
                                                               std::span<const std::uint8_t> pixels,
                                                               std::span<const TextChunk> texts,
                                                               std::size_t max_bytes) {
  detail::BoundedBytes out{{}, max_bytes, false};
  out.append(SIGNATURE);
  detail::ChunkWriter chunks(out);
  std::array<std::uint8_t, 13> header{};
  for (int k = 0; k < 4; ++k) {
    header[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(width >> (24 - 8 * k));
    header[static_cast<std::size_t>(4 + k)] = static_cast<std::uint8_t>(height >> (24 - 8 * k));
  }
  header[8] = 8;  // bits per sample; compression, filter and interlace methods stay 0
  header[9] = color_type;
  chunks.whole("IHDR", header);
  for (const TextChunk& t : texts) {
    std::vector<std::uint8_t> body(t.keyword.begin(), t.keyword.end());
    body.push_back(0);
    body.insert(body.end(), t.text.begin(), t.text.end());
    chunks.whole("tEXt", body);
  }

  const std::size_t stride = std::size_t{width} * channels;
  const std::vector<std::uint8_t> zeros(stride, 0);
  // One line per filter, each with its filter type byte in front.
  std::array<std::vector<std::uint8_t>, 3> lines;
  constexpr Filter KINDS[3] = {SUB, UP, PAETH};
  for (std::size_t k = 0; k < 3; ++k) {
    lines[k].resize(stride + 1);
    lines[k][0] = KINDS[k];
  }
  detail::Deflater deflater(out);
  for (std::uint32_t y = 0; y < height && !out.full; ++y) {
    const std::uint8_t* row = pixels.data() + std::size_t{y} * stride;
    const std::uint8_t* up = y == 0 ? zeros.data() : row - stride;
    // The first filter that leaves nothing wins at once; otherwise the cheapest, earliest on a tie.
    std::size_t best = 0;
    std::uint32_t best_cost = filter<SUB>(row, up, stride, channels, lines[0].data() + 1);
    if (best_cost != 0) {
      if (const std::uint32_t cost = filter<UP>(row, up, stride, channels, lines[1].data() + 1); cost < best_cost) {
        best = 1;
        best_cost = cost;
      }
    }
    if (best_cost != 0) {
      if (const std::uint32_t cost = filter<PAETH>(row, up, stride, channels, lines[2].data() + 1); cost < best_cost)
        best = 2;
    }
    deflater.add(lines[best]);
  }
  deflater.finish();
  chunks.whole("IEND", {});
  if (out.full) return std::unexpected(EncodeFailure{true, std::string(BOUND_EXCEEDED)});
  return std::move(out.bytes);
}

bool keyword_ok(std::string_view keyword) {
  if (keyword.empty() || keyword.size() > 79) return false;
  if (keyword.front() == ' ' || keyword.back() == ' ') return false;
  for (char c : keyword) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || (u > 126 && u < 161)) return false;
  }
  return keyword.find("  ") == std::string_view::npos;
}

// The exact byte count of width x height pixels of `channels` bytes, or none on overflow.
std::optional<std::size_t> image_bytes(std::uint32_t width, std::uint32_t height, std::size_t channels) {
  std::size_t n = 0;
  if (__builtin_mul_overflow(static_cast<std::size_t>(width), static_cast<std::size_t>(height), &n) ||
      __builtin_mul_overflow(n, channels, &n))
    return std::nullopt;
  return n;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_rgba8(
    std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba,
    std::span<const TextChunk> texts, std::size_t max_bytes) {
  if (width == 0 || height == 0) return std::unexpected(std::string("zero image dimension"));
  if (image_bytes(width, height, 4) != rgba.size()) return std::unexpected(std::string("RGBA length mismatch"));
  if (width > MAX_DIMENSION) return std::unexpected(error_text(SPNG_EWIDTH));
  if (height > MAX_DIMENSION) return std::unexpected(error_text(SPNG_EHEIGHT));
  if (texts.size() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(std::string("too many text chunks"));
  for (const auto& t : texts) {
    if (!keyword_ok(t.keyword)) return std::unexpected(error_text(SPNG_ETEXT_KEYWORD));
    // The chunk's text ends at a NUL: a text holding one would be written cut short.
    if (t.text.find('\0') != std::string::npos) return std::unexpected(std::string("text chunk holds a NUL byte"));
    if (t.text.empty() || t.text.size() > MAX_CHUNK_LENGTH - 1 - t.keyword.size())
      return std::unexpected(error_text(SPNG_EINVAL));
  }
  auto encoded = encode(width, height, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 4, rgba, texts, max_bytes);
  if (!encoded) return std::unexpected(std::move(encoded.error().message));
  return std::move(*encoded);
}

std::expected<std::vector<std::uint8_t>, EncodeFailure> encode_layout(
    std::uint32_t width, std::uint32_t height, Layout layout, std::span<const std::uint8_t> pixels,
    std::size_t max_bytes) {
  auto refuse = [](std::string text) { return std::unexpected(EncodeFailure{false, std::move(text)}); };
  std::uint8_t color = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  switch (layout) {
    case Layout::Rgba8: color = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA; break;
    case Layout::Rgb8: color = SPNG_COLOR_TYPE_TRUECOLOR; break;
    case Layout::GreyAlpha8: color = SPNG_COLOR_TYPE_GRAYSCALE_ALPHA; break;
    case Layout::Grey8: color = SPNG_COLOR_TYPE_GRAYSCALE; break;
    case Layout::Palette8: return refuse("palette pixels need a palette");
  }
  if (width == 0 || height == 0) return refuse("zero image dimension");
  if (image_bytes(width, height, layout_channels(layout)) != pixels.size()) return refuse("pixel length mismatch");
  if (width > MAX_DIMENSION) return refuse(error_text(SPNG_EWIDTH));
  if (height > MAX_DIMENSION) return refuse(error_text(SPNG_EHEIGHT));
  return encode(width, height, color, layout_channels(layout), pixels, {}, max_bytes);
}

}  // namespace sl_platform::png
