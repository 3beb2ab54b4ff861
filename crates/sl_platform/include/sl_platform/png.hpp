#pragma once
// png: bounded PNG decoding into 8-bit RGBA over libspng, and a fast, deterministic PNG encoder of
// its own (filtered scanlines deflated with a one-probe match finder; zlib supplies the CRCs).
//
// Decoding runs in the steps a caller needs to interleave its own bounds with:
//   auto d = Decoder::open(bytes, 64 << 20, {2048, 2048, 16 << 20});  // header and chunks up
//                                                  // to the image data, within the image bound
//   d->header().width;                            // check dimensions before any pixel buffer
//   auto n = d->output_bytes();                   // size of the transformed image
//   std::vector<std::uint8_t> out(*n);
//   auto layout = d->decode(out);                 // Layout::Rgba8
// Palette, low-bit grey and transparency chunks are expanded, 16-bit samples keep their high
// byte, and no gamma, chromaticity, ICC or sRGB chunk changes a sample value.
//
// Encoding writes an 8-bit RGBA image with optional uncompressed text chunks into a buffer that
// is never allowed to grow past a caller's bound; the same input always gives the same bytes. It
// trades some compression for speed: a capture is written at several hundred megabytes a second.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sl_platform::png {

// The colour type stored in the file's header.
enum class ColorType : std::uint8_t { Grey, Rgb, Palette, GreyAlpha, Rgba };

struct Header {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t bit_depth = 0;
  ColorType color_type = ColorType::Rgba;
};

// The layout of decoded pixels. The decoder always expands to Rgba8; the other layouts exist so
// that callers can state what they would do with any other output.
enum class Layout : std::uint8_t { Rgba8, Rgb8, Grey8, GreyAlpha8, Palette8 };

// The largest image a caller accepts: a header beyond any of these is refused by `open`, before
// anything is allocated for the image.
struct ImageBound {
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
  std::uint64_t max_output_bytes = 0;  // of the decoded image in Layout::Rgba8 (width x height x 4)
};

// The refusals of an image beyond its ImageBound.
inline constexpr std::string_view DIMENSIONS_OVER_BOUND = "image dimensions exceed the decoder's bound";
inline constexpr std::string_view BYTES_OVER_BOUND = "image bytes exceed the decoder's bound";

// Decoder
//   A decoder over borrowed PNG bytes, which must outlive it. Errors are libspng's own texts,
//   DIMENSIONS_OVER_BOUND and BYTES_OVER_BOUND.
class Decoder {
 public:
  // Opens the bytes with `memory_limit` as the bound of every chunk and of the cached chunk
  // memory, and reads the header and every chunk up to the image data. A header wider, taller
  // or larger in decoded bytes than `bound` is refused here (so output_bytes() never exceeds
  // bound.max_output_bytes).
  static std::expected<Decoder, std::string> open(std::span<const std::uint8_t> bytes,
                                                  std::size_t memory_limit, const ImageBound& bound);

  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;
  ~Decoder();

  const Header& header() const noexcept { return header_; }

  // The byte size of the decoded image in `Layout::Rgba8`; an empty value when it overflows.
  std::expected<std::size_t, std::string> output_bytes() const;

  // Decodes the first image into `out`, which must hold at least output_bytes() bytes, and
  // returns the layout written. Only the first output_bytes() bytes are written.
  std::expected<Layout, std::string> decode(std::span<std::uint8_t> out);

  // Whether the file has a transparency chunk (tRNS) before its image data.
  bool has_transparency() const noexcept;

  // After decode(): reads and checks every chunk after the image data through the end chunk, so a
  // damaged, missing or cut-short tail is refused even when the pixels decoded.
  std::expected<void, std::string> finish();

 private:
  struct Context;
  explicit Decoder(std::unique_ptr<Context> ctx, Header header) noexcept;
  std::unique_ptr<Context> ctx_;
  Header header_;
};

// One uncompressed text chunk: a keyword of 1 to 79 Latin-1 characters and its text.
struct TextChunk {
  std::string keyword;
  std::string text;
};

// encode_rgba8
//   Encodes `rgba` (width x height x 4 bytes, rows top first) as an 8-bit RGBA PNG with the text
//   chunks before the image data. Refuses a size mismatch, a zero dimension, a bad keyword, a text
//   holding a NUL byte ("text chunk holds a NUL byte": the chunk could not carry it whole) and an
//   encoding longer than `max_bytes`; the buffer never holds more than `max_bytes` bytes.
std::expected<std::vector<std::uint8_t>, std::string> encode_rgba8(
    std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba,
    std::span<const TextChunk> texts, std::size_t max_bytes);

// has_animation_control
//   Whether an animation control chunk ("acTL") stands before the first image data chunk. Walks
//   the chunk headers only; a stream that ends early simply has none.
bool has_animation_control(std::span<const std::uint8_t> bytes) noexcept;

// The layout that decoding with expansion gives for a header: palette becomes RGB (RGBA with a
// transparency chunk), grey stays grey, any transparency chunk becomes an alpha channel, and every
// sample is 8 bits.
Layout expanded_layout(const Header& header, bool transparency) noexcept;

// Bytes per pixel of an 8-bit layout (Palette8 counts 1).
std::size_t layout_channels(Layout layout) noexcept;

// Converts decoded Rgba8 pixels to `layout` in place; returns the bytes now used.
std::size_t narrow_rgba8(std::span<std::uint8_t> pixels, std::size_t pixel_count, Layout layout) noexcept;

// Why encode_layout refused. `full` is set when the output would have passed `max_bytes`.
struct EncodeFailure {
  bool full = false;
  std::string message;
};

// encode_layout
//   Encodes 8-bit pixels of `layout` (not Palette8), rows top first, as a PNG holding only the
//   header, the image data and the end chunk. Fixed settings: the same pixels always give the same
//   bytes. The output never grows past `max_bytes`; a write that would cross it stops encoding
//   with `full` set.
std::expected<std::vector<std::uint8_t>, EncodeFailure> encode_layout(
    std::uint32_t width, std::uint32_t height, Layout layout, std::span<const std::uint8_t> pixels,
    std::size_t max_bytes);

}  // namespace sl_platform::png
