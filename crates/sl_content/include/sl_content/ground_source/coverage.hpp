#pragma once
// Exact coverage of a safe cell's swept square by support triangles: the square is cut by the
// triangles' edges (Sutherland-Hodgman on exact fractions) and whatever lies outside every triangle
// is kept; the square is covered when nothing is left. Polygons hold at most 32 points and a work
// list at most 512 polygons.
//
//   swept_cell_covered({3, -5}, support_triangles);   // success, Coverage, Geometry, Bounds, ...
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sl_content/ground_source/connections/ratio.hpp"
#include "sl_content/ground_source/error.hpp"
#include "sl_content/ground_source/kernel.hpp"

namespace sl_content::ground_source {

using connections::Ratio;
using connections::RatioPoint;

inline constexpr std::size_t MAX_POLYGON_POINTS = 32;
inline constexpr std::size_t MAX_WORK_POLYGONS = 512;
inline constexpr std::int32_t BODY_HALF_WIDTH_MM = 398;

// An ordered list of at most MAX_POLYGON_POINTS points, stored inline.
class Polygon {
 public:
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const RatioPoint& operator[](std::size_t i) const noexcept { return points_[i]; }
  std::span<const RatioPoint> points() const noexcept { return {points_.data(), size_}; }
  // Bounds when the polygon is full.
  GroundResult<void> push(const RatioPoint& p) noexcept;
  void clear() noexcept { size_ = 0; }

 private:
  std::array<RatioPoint, MAX_POLYGON_POINTS> points_{};
  std::size_t size_ = 0;
};

// Three vertices [east, up, south] in millimetres.
using SupportTriangle = std::array<std::array<std::int32_t, 3>, 3>;

// A bounded list of polygons (Bounds past MAX_WORK_POLYGONS, Allocation when memory fails).
class WorkList {
 public:
  GroundResult<void> push(const Polygon& polygon) noexcept;
  std::span<const Polygon> polygons() const noexcept { return polygons_; }
  bool empty() const noexcept { return polygons_.empty(); }
  void clear() noexcept { polygons_.clear(); }
  void swap(WorkList& other) noexcept { polygons_.swap(other.polygons_); }

 private:
  std::vector<Polygon> polygons_;
};

// (b.x - a.x)(p.z - a.z) - (b.z - a.z)(p.x - a.x).
connections::RatioResult<Ratio> cross(const RatioPoint& a, const RatioPoint& b, const RatioPoint& p) noexcept;

// The exact unsigned area; 0/1 for an empty polygon.
connections::RatioResult<Ratio> polygon_area(const Polygon& polygon) noexcept;

// The part of the polygon where cross(a, b, p) >= 0 (flip false) or <= 0 (flip true).
GroundResult<Polygon> split_by_edge(const Polygon& polygon, const RatioPoint& a, const RatioPoint& b,
                                    bool flip) noexcept;

// Appends to `out` the parts of the polygon outside the triangle (east as x, south as z).
GroundResult<void> subtract_triangle(const Polygon& polygon, const SupportTriangle& triangle, WorkList& out) noexcept;

// Success when the cell grown by BODY_HALF_WIDTH_MM on every side is completely covered by the
// triangles, taken in order; Coverage when pieces remain.
GroundResult<void> swept_cell_covered(KernelCell cell, std::span<const SupportTriangle> triangles) noexcept;

}  // namespace sl_content::ground_source
