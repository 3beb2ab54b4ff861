/*
 * Rebuilds evidence for storage and makes bounded previews for display. For storage nothing is
 * passed through as received: text kinds are parsed and written out again, and a screenshot is
 * decoded to pixels and encoded anew. The preview path works separately, returning text as it
 * stands once it is valid UTF-8 and thinning an image out to a thumbnail. Both paths use the same
 * image bounds and the same mapping of decoder errors.
 */
#include "sl_client_gpu/reporting/evidence.hpp"

#include <string>
#include <string_view>

#include "sl_client_core/bug_report/json.hpp"
#include "sl_platform/png.hpp"
#include "sl_platform/text.hpp"

namespace sl_client_gpu::reporting {
namespace {

namespace png = sl_platform::png;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

constexpr png::ImageBound IMAGE_BOUND{MAX_IMAGE_SIDE, MAX_IMAGE_SIDE, DECODE_LIMIT};

// A header the decoder refuses for its size is a capacity refusal; any other is damage.
Failure open_failure(const std::string& error) {
  // Matches the decoder's error texts, so it depends on the decoder returning exactly these two
  // constants.
  if (error == png::DIMENSIONS_OVER_BOUND || error == png::BYTES_OVER_BOUND) return Failure::of(FailureKind::Capacity);
  return Failure::of(FailureKind::Corrupt);
}

// The encoder is given dimensions, layout and pixels and nothing else, so other data in the input
// file does not reach the result.
StoreResult<std::vector<std::uint8_t>> sanitize_png(std::span<const std::uint8_t> bytes) {
  auto decoder = png::Decoder::open(bytes, DECODE_LIMIT, IMAGE_BOUND);
  if (!decoder) return std::unexpected(open_failure(decoder.error()));
  const png::Header header = decoder->header();
  // An animated image is refused here as Capacity, like one with a bad size.
  if (header.width == 0 || header.height == 0 || header.width > MAX_IMAGE_SIDE || header.height > MAX_IMAGE_SIDE ||
      png::has_animation_control(bytes))
    return std::unexpected(Failure::of(FailureKind::Capacity));
  // Must stay ahead of the allocation below, which takes its size from the header's claims.
  auto size = decoder->output_bytes();
  if (!size || *size > DECODE_LIMIT) return std::unexpected(Failure::of(FailureKind::Capacity));
  std::vector<std::uint8_t> pixels(*size, 0);
  if (!decoder->decode(pixels)) return std::unexpected(Failure::of(FailureKind::Corrupt));
  if (!decoder->finish()) return std::unexpected(Failure::of(FailureKind::Corrupt));
  // The decoder expands to RGBA; the stored layout is the one expansion alone gives (palette to
  // RGB or RGBA, grey stays grey, transparency becomes alpha), always 8 bits per sample.
  const png::Layout layout = png::expanded_layout(header, decoder->has_transparency());
  const std::size_t count = static_cast<std::size_t>(header.width) * header.height;
  // Packs the pixels in place and returns how many bytes at the front are in use. A 2 by 2 image
  // stored as RGB shrinks from 16 bytes to 12; the tail is stale and is kept out of the encoder's
  // span.
  const std::size_t used = png::narrow_rgba8(pixels, count, layout);
  // The input's size says nothing about the new encoding, which can be larger, so the evidence
  // limit is applied again to the output.
  auto encoded = png::encode_layout(header.width, header.height, layout,
                                    std::span<const std::uint8_t>(pixels.data(), used),
                                    static_cast<std::size_t>(br::MAX_EVIDENCE_BYTES));
  if (!encoded) {
    if (encoded.error().full) return std::unexpected(Failure::of(FailureKind::Capacity));
    return std::unexpected(Failure::of(FailureKind::Corrupt));
  }
  return std::move(*encoded);
}

}  // namespace

// Callers must store the returned bytes, not the ones they passed in. The size is tested before
// any parser sees the input, and a kind without a rebuilding path ends at the final refusal.
StoreResult<std::vector<std::uint8_t>> sanitize(br::EvidenceKind kind, std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > br::MAX_EVIDENCE_BYTES) return std::unexpected(Failure::of(FailureKind::Capacity));
  switch (kind) {
    case br::EvidenceKind::DisclosedHighlight: {
      auto snapshot = br::DisclosedSnapshot::parse(bytes);
      if (!snapshot) return std::unexpected(Failure::from(snapshot.error()));
      // Unlike the diagnostics writer below, this one can fail, so its error is passed on.
      auto out = snapshot->to_bytes();
      if (!out) return std::unexpected(Failure::from(out.error()));
      return bytes_of(*out);
    }
    case br::EvidenceKind::SanitizedDiagnostics: {
      auto diagnostics = br::SanitizedDiagnostics::parse(bytes);
      if (!diagnostics) return std::unexpected(Failure::from(diagnostics.error()));
      return bytes_of(br::write_compact(*diagnostics));
    }
    case br::EvidenceKind::Screenshot: return sanitize_png(bytes);
    case br::EvidenceKind::CrashArtifact: break;
  }
  return std::unexpected(Failure::of(FailureKind::UnsupportedEvidence));
}

// Each kind except the screenshot is treated as text, without parsing it.
StoreResult<PreviewData> preview(br::EvidenceKind kind, std::span<const std::uint8_t> bytes) {
  if (kind != br::EvidenceKind::Screenshot) {
    if (!sl_platform::text::is_valid_utf8(bytes)) return std::unexpected(Failure::of(FailureKind::Corrupt));
    return PreviewData{PreviewText{std::string(bytes.begin(), bytes.end())}};
  }
  auto decoder = png::Decoder::open(bytes, DECODE_LIMIT, IMAGE_BOUND);
  if (!decoder) return std::unexpected(open_failure(decoder.error()));
  auto size = decoder->output_bytes();
  if (!size || *size > DECODE_LIMIT) return std::unexpected(Failure::of(FailureKind::Capacity));
  std::vector<std::uint8_t> rgba(*size, 0);
  if (!decoder->decode(rgba)) return std::unexpected(Failure::of(FailureKind::Corrupt));
  const std::uint32_t width = decoder->header().width;
  const std::uint32_t height = decoder->header().height;
  // Has to come before the divisions: with both sides 0 the step d would be 0 as well.
  if (width == 0 || height == 0 || width > MAX_IMAGE_SIDE || height > MAX_IMAGE_SIDE)
    return std::unexpected(Failure::of(FailureKind::Capacity));
  const std::uint32_t longest = width > height ? width : height;
  // Rounds up to the smallest whole step that brings the longer side within the limit. If the
  // limit were 100, a 250 by 80 image would give (250 + 99) / 100 = 3, and so a thumbnail of 84 by
  // 27. An image already within the limit gets step 1 and keeps its size.
  const std::uint32_t d = (longest + MAX_PREVIEW_SIDE - 1) / MAX_PREVIEW_SIDE;
  const std::uint32_t out_w = (width + d - 1) / d;
  const std::uint32_t out_h = (height + d - 1) / d;
  PreviewRgba out{out_w, out_h, {}};
  out.pixels.reserve(static_cast<std::size_t>(out_w) * out_h * 4);
  // Decoded pixels are RGBA already: grey g came out as (g, g, g, 255), grey with alpha as
  // (g, g, g, a) and RGB with alpha 255, which is what the thumbnail wants.
  for (std::uint32_t y = 0; y < out_h; ++y) {
    for (std::uint32_t x = 0; x < out_w; ++x) {
      // Takes every d-th pixel without averaging. In that example the last column is 83 * 3 = 249,
      // still inside the 250. The widening comes before the multiplications, so they are not done
      // in 32 bits.
      const std::size_t at = (static_cast<std::size_t>(y) * d * width + static_cast<std::size_t>(x) * d) * 4;
      // Holds for a full RGBA buffer; it stops a read past the end should the decoder's size not
      // match the header's dimensions.
      if (at + 4 > rgba.size()) return std::unexpected(Failure::of(FailureKind::Corrupt));
      out.pixels.insert(out.pixels.end(), rgba.begin() + static_cast<std::ptrdiff_t>(at),
                        rgba.begin() + static_cast<std::ptrdiff_t>(at + 4));
    }
  }
  return PreviewData{std::move(out)};
}

}  // namespace sl_client_gpu::reporting
