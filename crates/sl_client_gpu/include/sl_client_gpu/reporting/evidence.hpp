#pragma once
// reporting/evidence: evidence is rebuilt, never stored as offered.
//
// Documents are parsed strictly and written again; screenshots are decoded and encoded afresh
// with nothing but their pixels (no text, EXIF, time, gamma or colour-profile chunk survives);
// crash artifacts are refused. Sanitising is idempotent, so the store re-sanitises every blob it
// reads and treats a difference as damage.
//
//   auto clean = sanitize(EvidenceKind::Screenshot, png_bytes);   // a fresh PNG
//   auto view = preview(EvidenceKind::Screenshot, *clean);        // PreviewRgba, sides <= 512
#include <cstdint>
#include <span>
#include <vector>

#include "sl_client_gpu/reporting.hpp"

namespace sl_client_gpu::reporting {

inline constexpr std::size_t DECODE_LIMIT = 16777216;
inline constexpr std::uint32_t MAX_IMAGE_SIDE = 2048;
inline constexpr std::uint32_t MAX_PREVIEW_SIDE = 512;

// sanitize
//   The canonical bytes of one evidence kind. Errors: Capacity (empty, over 2 MiB, image bounds,
//   animated PNG, re-encoding over 2 MiB), Invalid (a document's refusal), Corrupt (an undecodable
//   image or damaged tail), UnsupportedEvidence (crash artifacts).
StoreResult<std::vector<std::uint8_t>> sanitize(br::EvidenceKind kind, std::span<const std::uint8_t> bytes);

// preview
//   Text for documents (Corrupt when not UTF-8); for screenshots an RGBA thumbnail by nearest
//   sampling with d = ceil(max side / 512). Only for bytes that came back unchanged from sanitize.
StoreResult<PreviewData> preview(br::EvidenceKind kind, std::span<const std::uint8_t> bytes);

}  // namespace sl_client_gpu::reporting
