#pragma once
// The keyframe record writer over borrowed parts, so the core can encode a keyframe straight
// from its own tables without building a `Keyframe` value.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "sl_client_core/ring.hpp"

namespace sl_client_core::detail {

struct KeyframeParts {
  std::optional<sl_intent::CatalogIdentity> catalog;
  std::span<const KnownRow> known;
  std::span<const Prediction> predictions;  // the newest 64 are written
  std::span<const Order> orders;            // the newest 8 are written
  std::span<const KeyframeStream> streams;  // the first 64 are written
  CameraRig rig;
  std::uint64_t predictions_made = 0;
  RingContext context{};
  std::uint64_t controlled_since_tick = 0;
  std::optional<PositionMm> predicted_position_mm;
  std::uint32_t active_unit = 0;
  std::uint32_t controlled_unit = 0;
};

KeyframeParts parts_of(const Keyframe& keyframe) noexcept;

// The record's length in bytes.
std::size_t keyframe_record_len(const KeyframeParts& parts) noexcept;

// Writes the record into `out`, which holds exactly keyframe_record_len(parts) bytes.
void write_keyframe_record(const KeyframeParts& parts, std::span<std::uint8_t> out) noexcept;

}  // namespace sl_client_core::detail
