/*
 * Decodes a PNG held in memory to 8-bit RGBA through libspng, within limits on dimensions, output
 * size and chunk memory. Decoder::open reads the chunks before the image data and checks the
 * header, decode fills the caller's buffer, and finish reads what follows the image and checks
 * that the stream is complete. The calls belong in that order, as they share one libspng context
 * that moves forward through the stream. The input is viewed and not copied, so its bytes must
 * outlive the Decoder.
 */
#include "sl_platform/png.hpp"

#include <spng.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace sl_platform::png {
namespace {

// libspng keeps every chunk length and image dimension below 2^31.
constexpr std::size_t MAX_CHUNK_LIMIT = 0x7fffffff;
constexpr std::uint32_t MAX_DIMENSION = 0x7fffffff;

// Covers a null result too, because building a std::string from a null pointer is undefined.
std::string error_text(int code) {
  const char* text = spng_strerror(code);
  return text != nullptr ? std::string(text) : std::string("unknown libspng error");
}

// Lets CtxPtr free the context on each early return of Decoder::open.
struct CtxFree {
  void operator()(spng_ctx* ctx) const noexcept { spng_ctx_free(ctx); }
};
using CtxPtr = std::unique_ptr<spng_ctx, CtxFree>;

// Whether the chunks from the signature on lead to an end chunk with all of its twelve bytes.
bool ends_with_whole_end_chunk(std::span<const std::uint8_t> bytes) noexcept {
  std::size_t pos = 8;
  // The first test keeps the subtraction from wrapping when a chunk's stated length leads past the
  // end. Eight bytes are the length and type fields read below.
  while (pos <= bytes.size() && bytes.size() - pos >= 8) {
    const std::uint8_t* p = bytes.data() + pos;
    const std::uint32_t length = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                 (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
    if (std::memcmp(p + 4, "IEND", 4) == 0) return length == 0 && bytes.size() - pos >= 12;
    // Length, type and CRC take twelve bytes around the data: a 13-byte IHDR at position 8 puts
    // the next chunk at 8 + 12 + 13 = 33. The sum is made in size_t so that a large length does
    // not wrap at 32 bits.
    pos += std::size_t{12} + length;
  }
  return false;
}

std::expected<ColorType, std::string> color_type_of(std::uint8_t raw) {
  switch (raw) {
    case SPNG_COLOR_TYPE_GRAYSCALE: return ColorType::Grey;
    case SPNG_COLOR_TYPE_TRUECOLOR: return ColorType::Rgb;
    case SPNG_COLOR_TYPE_INDEXED: return ColorType::Palette;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: return ColorType::GreyAlpha;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA: return ColorType::Rgba;
    default: return std::unexpected(error_text(SPNG_ECOLOR_TYPE));
  }
}

}  // namespace

// Pairs the libspng context with a view of the same input, which finish walks again on its own.
struct Decoder::Context {
  CtxPtr ctx;
  std::span<const std::uint8_t> bytes;
};

Decoder::Decoder(std::unique_ptr<Context> ctx, Header header) noexcept
    : ctx_(std::move(ctx)), header_(header) {}
// The move members and the destructor are defaulted here because destroying the Context needs its
// full definition. A moved-from Decoder holds no context, so its other methods must not be called.
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;
Decoder::~Decoder() = default;

std::expected<Decoder, std::string> Decoder::open(std::span<const std::uint8_t> bytes,
                                                  std::size_t memory_limit, const ImageBound& bound) {
  const auto too_wide = [] { return std::unexpected(std::string(DIMENSIONS_OVER_BOUND)); };
  // A zero bound admits no image, so it is answered before a context is made.
  if (bound.max_width == 0 || bound.max_height == 0) return too_wide();
  CtxPtr ctx(spng_ctx_new(0));
  if (!ctx) return std::unexpected(error_text(SPNG_EMEM));
  // The same clamped limit serves for the size of one chunk and for the total of the chunks that
  // libspng stores.
  const std::size_t limit = std::min(memory_limit, MAX_CHUNK_LIMIT);
  if (int rc = spng_set_chunk_limits(ctx.get(), limit, limit); rc != 0)
    return std::unexpected(error_text(rc));
  // libspng refuses a larger header as soon as it reads it, before any image memory exists.
  if (int rc = spng_set_image_limits(ctx.get(), std::min(bound.max_width, MAX_DIMENSION),
                                     std::min(bound.max_height, MAX_DIMENSION));
      rc != 0)
    return std::unexpected(error_text(rc));
  if (int rc = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size()); rc != 0)
    return std::unexpected(error_text(rc));
  if (int rc = spng_decode_chunks(ctx.get()); rc != 0) {
    // Gives a refusal by libspng's own limit the same text as the checks here, so callers see one
    // message for an image that is too large.
    if (rc == SPNG_EUSER_WIDTH || rc == SPNG_EUSER_HEIGHT) return too_wide();
    return std::unexpected(error_text(rc));
  }
  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx.get(), &ihdr); rc != 0) return std::unexpected(error_text(rc));
  auto color = color_type_of(ihdr.color_type);
  if (!color) return std::unexpected(color.error());
  if (ihdr.width > bound.max_width || ihdr.height > bound.max_height) return too_wide();
  // Four output bytes per pixel: 1000 by 500 needs 2,000,000. Both sides are below 2^31, so the
  // product stays below 2^64 and cannot wrap.
  if (static_cast<std::uint64_t>(ihdr.width) * ihdr.height * 4 > bound.max_output_bytes)
    return std::unexpected(std::string(BYTES_OVER_BOUND));
  Header header{ihdr.width, ihdr.height, ihdr.bit_depth, *color};
  auto owned = std::make_unique<Context>();
  owned->ctx = std::move(ctx);
  owned->bytes = bytes;
  return Decoder(std::move(owned), header);
}

std::expected<std::size_t, std::string> Decoder::output_bytes() const {
  std::size_t len = 0;
  if (int rc = spng_decoded_image_size(ctx_->ctx.get(), SPNG_FMT_RGBA8, &len); rc != 0)
    return std::unexpected(error_text(rc));
  return len;
}

// `out` may be larger than needed; only the first output_bytes() bytes are offered to libspng. A
// smaller one is refused before decoding starts.
std::expected<Layout, std::string> Decoder::decode(std::span<std::uint8_t> out) {
  auto len = output_bytes();
  if (!len) return std::unexpected(len.error());
  if (out.size() < *len) return std::unexpected(error_text(SPNG_EBUFSIZ));
  // Expansion of palette, low-bit grey and tRNS; 16-bit samples reduced to their high byte.
  // SPNG_DECODE_GAMMA is never set, so stored samples reach the caller unchanged.
  if (int rc = spng_decode_image(ctx_->ctx.get(), out.data(), *len, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
      rc != 0)
    return std::unexpected(error_text(rc));
  return Layout::Rgba8;
}

// Reports only a tRNS chunk. The alpha channel of GreyAlpha and Rgba images does not count here
// and shows in the header's colour type instead.
bool Decoder::has_transparency() const noexcept {
  spng_trns trns{};
  return spng_get_trns(ctx_->ctx.get(), &trns) == 0;
}

// Call it after decode, when the remaining chunks can be read. It fails for a damaged tail even
// though the pixels have already been delivered.
std::expected<void, std::string> Decoder::finish() {
  if (int rc = spng_decode_chunks(ctx_->ctx.get()); rc != 0) return std::unexpected(error_text(rc));
  // libspng checks the end chunk's CRC when it is there but accepts a stream that stops inside it.
  if (!ends_with_whole_end_chunk(ctx_->bytes)) return std::unexpected(error_text(SPNG_IO_EOF));
  return {};
}

}  // namespace sl_platform::png
