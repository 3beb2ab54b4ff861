#pragma once
// The ground frame: a row of `cells` square cells, each 2 x `half_extent_mm` on a side, laid side
// by side towards the east with cell 0 centred on the origin. It says which strip points belong
// to the row and turns runtime ground points (east, north) into strip points (east, south).
#include <cstdint>
#include <expected>
#include <string>

namespace sl_content::ground_source {

enum class GroundFrameError : std::uint8_t { Refused, Outside, Overflow };

std::string debug(GroundFrameError error);

// A point of the strip in the layout's basis: east grows east, south grows south.
struct StripPoint {
  std::int32_t east = 0;
  std::int32_t south = 0;
  friend constexpr bool operator==(const StripPoint&, const StripPoint&) = default;
};

class GroundFrame {
 public:
  static constexpr std::int32_t MAX_HALF_EXTENT_MM = 1'000'000;
  static constexpr std::uint16_t MAX_CELLS = 8;

  // The only way to make a frame: half-extent 1..1000000, cells 1..8, else Refused.
  static constexpr std::expected<GroundFrame, GroundFrameError> create(std::int32_t half_extent_mm,
                                                                       std::uint16_t cells) noexcept {
    if (half_extent_mm < 1 || half_extent_mm > MAX_HALF_EXTENT_MM) {
      return std::unexpected(GroundFrameError::Refused);
    }
    if (cells == 0 || cells > MAX_CELLS) return std::unexpected(GroundFrameError::Refused);
    return GroundFrame(half_extent_mm, cells);
  }

  constexpr std::int32_t half_extent_mm() const noexcept { return half_extent_mm_; }
  constexpr std::uint16_t cells() const noexcept { return cells_; }

  // Inside when -h <= east < (2n - 1) h and -h <= south < h; returns the point unchanged.
  constexpr std::expected<StripPoint, GroundFrameError> check_point(std::int32_t east,
                                                                    std::int32_t south) const noexcept {
    const std::int64_t h = half_extent_mm_;
    const std::int64_t east_bound = (2 * std::int64_t{cells_} - 1) * h;
    const bool inside = -h <= east && east < east_bound && -h <= south && south < h;
    if (!inside) return std::unexpected(GroundFrameError::Outside);
    return StripPoint{east, south};
  }

  // The entry for runtime ground points: south is the negation of north.
  constexpr std::expected<StripPoint, GroundFrameError> locate(std::int32_t east_mm,
                                                               std::int32_t north_mm) const noexcept {
    if (north_mm == INT32_MIN) return std::unexpected(GroundFrameError::Overflow);
    return check_point(east_mm, -north_mm);
  }

  friend constexpr bool operator==(const GroundFrame&, const GroundFrame&) = default;

 private:
  constexpr GroundFrame(std::int32_t half_extent_mm, std::uint16_t cells) noexcept
      : half_extent_mm_(half_extent_mm), cells_(cells) {}

  std::int32_t half_extent_mm_;
  std::uint16_t cells_;
};

}  // namespace sl_content::ground_source
