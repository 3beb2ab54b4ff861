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

std::string error_text(int code) {
  const char* text = spng_strerror(code);
  return text != nullptr ? std::string(text) : std::string("unknown libspng error");
}

struct CtxFree {
  void operator()(spng_ctx* ctx) const noexcept { spng_ctx_free(ctx); }
};
using CtxPtr = std::unique_ptr<spng_ctx, CtxFree>;

// Whether the chunks from the signature on lead to an end chunk with all of its twelve bytes.
bool ends_with_whole_end_chunk(std::span<const std::uint8_t> bytes) noexcept {
  std::size_t pos = 8;
  while (pos <= bytes.size() && bytes.size() - pos >= 8) {
    const std::uint8_t* p = bytes.data() + pos;
    const std::uint32_t length = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                 (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
    if (std::memcmp(p + 4, "IEND", 4) == 0) return length == 0 && bytes.size() - pos >= 12;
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

struct Decoder::Context {
  CtxPtr ctx;
  std::span<const std::uint8_t> bytes;
};

Decoder::Decoder(std::unique_ptr<Context> ctx, Header header) noexcept
    : ctx_(std::move(ctx)), header_(header) {}
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;
Decoder::~Decoder() = default;

std::expected<Decoder, std::string> Decoder::open(std::span<const std::uint8_t> bytes,
                                                  std::size_t memory_limit, const ImageBound& bound) {
  const auto too_wide = [] { return std::unexpected(std::string(DIMENSIONS_OVER_BOUND)); };
  if (bound.max_width == 0 || bound.max_height == 0) return too_wide();
  CtxPtr ctx(spng_ctx_new(0));
  if (!ctx) return std::unexpected(error_text(SPNG_EMEM));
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
    if (rc == SPNG_EUSER_WIDTH || rc == SPNG_EUSER_HEIGHT) return too_wide();
    return std::unexpected(error_text(rc));
  }
  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx.get(), &ihdr); rc != 0) return std::unexpected(error_text(rc));
  auto color = color_type_of(ihdr.color_type);
  if (!color) return std::unexpected(color.error());
  if (ihdr.width > bound.max_width || ihdr.height > bound.max_height) return too_wide();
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

bool Decoder::has_transparency() const noexcept {
  spng_trns trns{};
  return spng_get_trns(ctx_->ctx.get(), &trns) == 0;
}

std::expected<void, std::string> Decoder::finish() {
  if (int rc = spng_decode_chunks(ctx_->ctx.get()); rc != 0) return std::unexpected(error_text(rc));
  // libspng checks the end chunk's CRC when it is there but accepts a stream that stops inside it.
  if (!ends_with_whole_end_chunk(ctx_->bytes)) return std::unexpected(error_text(SPNG_IO_EOF));
  return {};
}

namespace {

struct BoundedSink {
  std::vector<std::uint8_t> bytes;
  std::size_t max_bytes = 0;
  bool overflowed = false;
};

int write_bounded(spng_ctx*, void* user, void* src, std::size_t length) {
  auto* sink = static_cast<BoundedSink*>(user);
  if (length > sink->max_bytes - sink->bytes.size()) {
    sink->overflowed = true;
    return SPNG_IO_ERROR;
  }
  const auto* p = static_cast<const std::uint8_t*>(src);
  sink->bytes.insert(sink->bytes.end(), p, p + length);
  return 0;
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

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_rgba8(
    std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba,
    std::span<const TextChunk> texts, std::size_t max_bytes) {
  if (width == 0 || height == 0) return std::unexpected(std::string("zero image dimension"));
  std::size_t expected_len = 0;
  if (__builtin_mul_overflow(static_cast<std::size_t>(width), static_cast<std::size_t>(height),
                             &expected_len) ||
      __builtin_mul_overflow(expected_len, std::size_t{4}, &expected_len) ||
      expected_len != rgba.size())
    return std::unexpected(std::string("RGBA length mismatch"));
  if (texts.size() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(std::string("too many text chunks"));
  for (const auto& t : texts) {
    if (!keyword_ok(t.keyword)) return std::unexpected(error_text(SPNG_ETEXT_KEYWORD));
    // The chunk's text ends at a NUL: a text holding one would be written cut short.
    if (t.text.find('\0') != std::string::npos) return std::unexpected(std::string("text chunk holds a NUL byte"));
  }

  CtxPtr ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return std::unexpected(error_text(SPNG_EMEM));
  BoundedSink sink;
  sink.max_bytes = max_bytes;
  auto fail = [&](int rc) -> std::unexpected<std::string> {
    if (sink.overflowed) return std::unexpected(std::string("encoded PNG exceeds byte bound"));
    return std::unexpected(error_text(rc));
  };
  if (int rc = spng_set_png_stream(ctx.get(), write_bounded, &sink); rc != 0) return fail(rc);
  // Fixed encoder settings keep the output byte-identical across runs.
  spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 6);
  spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_ALL);

  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (int rc = spng_set_ihdr(ctx.get(), &ihdr); rc != 0) return fail(rc);

  std::vector<spng_text> chunks(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::copy(texts[i].keyword.begin(), texts[i].keyword.end(), chunks[i].keyword);
    chunks[i].keyword[texts[i].keyword.size()] = '\0';
    chunks[i].type = SPNG_TEXT;
    chunks[i].length = texts[i].text.size();
    chunks[i].text = const_cast<char*>(texts[i].text.data());
  }
  if (!chunks.empty()) {
    if (int rc = spng_set_text(ctx.get(), chunks.data(), static_cast<std::uint32_t>(chunks.size()));
        rc != 0)
      return fail(rc);
  }
  if (int rc = spng_encode_image(ctx.get(), rgba.data(), rgba.size(), SPNG_FMT_PNG,
                                 SPNG_ENCODE_FINALIZE);
      rc != 0)
    return fail(rc);
  return std::move(sink.bytes);
}

}  // namespace sl_platform::png
