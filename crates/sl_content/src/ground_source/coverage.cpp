#include "sl_content/ground_source/coverage.hpp"

#include <new>

namespace sl_content::ground_source {
namespace {

using connections::RatioResult;

constexpr Ratio ZERO{0, 1};

std::unexpected<GroundSourceError> fail(GroundSourceError e) noexcept { return std::unexpected(e); }

RatioPoint exact(const std::array<std::int32_t, 3>& v) noexcept {
  return RatioPoint{Ratio::from_integer(v[0]), Ratio::from_integer(v[2])};
}

RatioResult<bool> non_negative(const Ratio& r) noexcept {
  auto order = r.compare(ZERO);
  if (!order) return std::unexpected(order.error());
  return *order != std::strong_ordering::less;
}

}  // namespace

GroundResult<void> Polygon::push(const RatioPoint& p) noexcept {
  if (size_ >= MAX_POLYGON_POINTS) return fail(GroundSourceError::Bounds);
  points_[size_++] = p;
  return {};
}

GroundResult<void> WorkList::push(const Polygon& polygon) noexcept {
  if (polygons_.size() >= MAX_WORK_POLYGONS) return fail(GroundSourceError::Bounds);
  try {
    polygons_.push_back(polygon);
  } catch (const std::bad_alloc&) {
    return fail(GroundSourceError::Allocation);
  }
  return {};
}

namespace {

// An edge from `a` with direction (dx, dz), formed once for all the points cut against it.
struct Edge {
  RatioPoint a;
  Ratio dx = ZERO;
  Ratio dz = ZERO;
};

RatioResult<Edge> make_edge(const RatioPoint& a, const RatioPoint& b) noexcept {
  auto dx = b.x.sub(a.x);
  if (!dx) return std::unexpected(dx.error());
  auto dz = b.z.sub(a.z);
  if (!dz) return std::unexpected(dz.error());
  return Edge{a, *dx, *dz};
}

RatioResult<Ratio> edge_cross(const Edge& edge, const RatioPoint& p) noexcept {
  auto pz = p.z.sub(edge.a.z);
  if (!pz) return pz;
  auto first = edge.dx.mul(*pz);
  if (!first) return first;
  auto px = p.x.sub(edge.a.x);
  if (!px) return px;
  auto second = edge.dz.mul(*px);
  if (!second) return second;
  return first->sub(*second);
}

using Crosses = std::array<Ratio, MAX_POLYGON_POINTS>;

// split_by_edge of a non-empty polygon into `out`. crosses[i] is edge_cross of point i: when
// `known` is false it is computed here and stored, in the order the points are visited (the last
// point first), so a refusal comes at the same point as it would without the store; when `known`
// is true the stored values of an earlier cut of the same polygon by the same edge are read.
GroundResult<void> clip(const Polygon& polygon, const Edge& edge, bool flip, Crosses& crosses, bool known,
                        Polygon& out) noexcept {
  out.clear();
  const std::size_t n = polygon.size();
  const auto arithmetic = fail(GroundSourceError::Arithmetic);
  auto side = [&](std::size_t i) -> RatioResult<Ratio> {
    if (!known) {
      auto c = edge_cross(edge, polygon[i]);
      if (!c) return c;
      crosses[i] = *c;
    }
    if (!flip) return crosses[i];
    return crosses[i].neg();
  };
  auto s_last = side(n - 1);
  if (!s_last) return arithmetic;
  auto last_in = non_negative(*s_last);
  if (!last_in) return arithmetic;
  Ratio s_prev = *s_last;
  bool prev_in = *last_in;
  const RatioPoint* prev = &polygon[n - 1];
  for (std::size_t i = 0; i < n; ++i) {
    const RatioPoint& cur = polygon[i];
    Ratio s_cur = *s_last;
    bool cur_in = *last_in;
    if (i + 1 < n) {
      auto s = side(i);
      if (!s) return arithmetic;
      auto in = non_negative(*s);
      if (!in) return arithmetic;
      s_cur = *s;
      cur_in = *in;
    }
    if (prev_in != cur_in) {
      auto denom = s_prev.sub(s_cur);
      if (!denom) return arithmetic;
      auto t = s_prev.div(*denom);
      if (!t) return arithmetic;
      auto dx = cur.x.sub(prev->x);
      auto dz = cur.z.sub(prev->z);
      if (!dx || !dz) return arithmetic;
      auto tx = t->mul(*dx);
      auto tz = t->mul(*dz);
      if (!tx || !tz) return arithmetic;
      auto x = prev->x.add(*tx);
      auto z = prev->z.add(*tz);
      if (!x || !z) return arithmetic;
      if (auto pushed = out.push(RatioPoint{*x, *z}); !pushed) return pushed;
    }
    if (cur_in) {
      if (auto pushed = out.push(cur); !pushed) return pushed;
    }
    prev = &cur;
    s_prev = s_cur;
    prev_in = cur_in;
  }
  return {};
}

}  // namespace

RatioResult<Ratio> cross(const RatioPoint& a, const RatioPoint& b, const RatioPoint& p) noexcept {
  auto edge = make_edge(a, b);
  if (!edge) return std::unexpected(edge.error());
  return edge_cross(*edge, p);
}

RatioResult<Ratio> polygon_area(const Polygon& polygon) noexcept {
  Ratio sum = ZERO;
  const std::size_t n = polygon.size();
  for (std::size_t i = 0; i < n; ++i) {
    const RatioPoint& p = polygon[i];
    const RatioPoint& q = polygon[i + 1 == n ? 0 : i + 1];
    auto a = p.x.mul(q.z);
    if (!a) return a;
    auto b = p.z.mul(q.x);
    if (!b) return b;
    auto term = a->sub(*b);
    if (!term) return term;
    auto next = sum.add(*term);
    if (!next) return next;
    sum = *next;
  }
  auto magnitude = sum.abs();
  if (!magnitude) return magnitude;
  return magnitude->div(Ratio::from_integer(2));
}

GroundResult<Polygon> split_by_edge(const Polygon& polygon, const RatioPoint& a, const RatioPoint& b,
                                    bool flip) noexcept {
  Polygon out;
  if (polygon.empty()) return out;
  auto edge = make_edge(a, b);
  if (!edge) return fail(GroundSourceError::Arithmetic);
  Crosses crosses;
  if (auto cut = clip(polygon, *edge, flip, crosses, false, out); !cut) return std::unexpected(cut.error());
  return out;
}

GroundResult<void> subtract_triangle(const Polygon& polygon, const SupportTriangle& triangle, WorkList& out) noexcept {
  const RatioPoint t[3] = {exact(triangle[0]), exact(triangle[1]), exact(triangle[2])};
  // The part still inside the edges cut so far lives in one of two buffers, the next cut writes
  // the other. The polygon starts in the buffer the first cut does not write: a copy, since the
  // caller's may be one of `out`'s own, which a pushed piece can move.
  Polygon piece;
  Polygon kept[2];
  kept[1] = polygon;
  const Polygon* inside = &kept[1];
  Crosses crosses;
  for (std::size_t i = 0; i < 3; ++i) {
    const RatioPoint& a = t[(i + 1) % 3];
    const RatioPoint& b = t[i];
    if (a == b) return fail(GroundSourceError::Geometry);
    // Both cuts of an empty polygon are empty, and so is its area.
    if (inside->empty()) break;
    Polygon& next = kept[i % 2];
    auto edge = make_edge(a, b);
    if (!edge) return fail(GroundSourceError::Arithmetic);
    // The piece outside this edge; computing it stores every point's cross product, which the
    // kept part then reuses.
    if (auto cut = clip(*inside, *edge, true, crosses, false, piece); !cut) return cut;
    auto piece_area = polygon_area(piece);
    if (!piece_area) return fail(GroundSourceError::Arithmetic);
    if (*piece_area != ZERO) {
      if (auto pushed = out.push(piece); !pushed) return pushed;
    }
    if (auto cut = clip(*inside, *edge, false, crosses, true, next); !cut) return cut;
    inside = &next;
    auto kept_area = polygon_area(*inside);
    if (!kept_area) return fail(GroundSourceError::Arithmetic);
    if (*kept_area == ZERO) break;
  }
  return {};
}

GroundResult<void> swept_cell_covered(KernelCell cell, std::span<const SupportTriangle> triangles) noexcept {
  // 1000 * cell +- 1398 is formed in 64 bits and must fit 32 bits.
  const std::int64_t base_x = 1000 * std::int64_t{cell[0]};
  const std::int64_t base_z = 1000 * std::int64_t{cell[1]};
  const std::int64_t x0 = base_x - BODY_HALF_WIDTH_MM, x1 = base_x + 1000 + BODY_HALF_WIDTH_MM;
  const std::int64_t z0 = base_z - BODY_HALF_WIDTH_MM, z1 = base_z + 1000 + BODY_HALF_WIDTH_MM;
  if (x0 < INT32_MIN || x1 > INT32_MAX || z0 < INT32_MIN || z1 > INT32_MAX) return fail(GroundSourceError::Arithmetic);
  Polygon square;
  for (auto [x, z] : {std::pair{x0, z0}, std::pair{x1, z0}, std::pair{x1, z1}, std::pair{x0, z1}}) {
    if (auto pushed = square.push(RatioPoint{Ratio::from_integer(x), Ratio::from_integer(z)}); !pushed) return pushed;
  }
  WorkList work;
  if (auto pushed = work.push(square); !pushed) return pushed;
  WorkList next;
  for (const SupportTriangle& t : triangles) {
    const auto all = [&](auto pred) { return pred(t[0]) && pred(t[1]) && pred(t[2]); };
    if (all([&](const auto& v) { return v[0] < x0; }) || all([&](const auto& v) { return v[0] > x1; }) ||
        all([&](const auto& v) { return v[2] < z0; }) || all([&](const auto& v) { return v[2] > z1; })) {
      continue;
    }
    next.clear();
    for (const Polygon& polygon : work.polygons()) {
      if (auto cut = subtract_triangle(polygon, t, next); !cut) return cut;
    }
    work.swap(next);
    if (work.empty()) return {};
  }
  return fail(GroundSourceError::Coverage);
}

}  // namespace sl_content::ground_source
