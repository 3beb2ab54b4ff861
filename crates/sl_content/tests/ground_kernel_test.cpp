#include "sl_content/ground_source/coverage.hpp"
#include "sl_content/ground_source/kernel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace sl_content::ground_source {
namespace ground_kernel_test {
namespace {

std::set<KernelCell> kernel_cells() {
  std::set<KernelCell> out;
  for (std::int32_t r = 0; r < 16; ++r) {
    for (std::int32_t c = 0; c < 32; ++c) {
      if (KERNEL_ROWS[static_cast<std::size_t>(r)] >> c & 1u) out.insert({c - 16, r - 16});
    }
  }
  return out;
}

TEST(Kernel, MatchesExactlyItsCells) {
  auto cells = kernel_cells();
  ASSERT_EQ(cells.size(), 193u);
  EXPECT_TRUE(kernel_matches_cells(cells));
  auto extra = cells;
  extra.insert({0, -1});
  EXPECT_FALSE(kernel_matches_cells(extra));
  auto moved = cells;
  moved.erase(moved.begin());
  moved.insert({-16, -16});
  EXPECT_FALSE(kernel_matches_cells(moved));
}

TEST(Kernel, ClipSegment) {
  const Fraction64 zero{0, 1}, one{1, 1}, half{1, 2};
  // Zero-length inside and on the boundary give the whole interval; outside gives nothing.
  EXPECT_EQ(clip_segment({500, 500}, {500, 500}, 0, 0, 1000, 1000), (ClipInterval{zero, one}));
  EXPECT_EQ(clip_segment({1000, 0}, {1000, 0}, 0, 0, 1000, 1000), (ClipInterval{zero, one}));
  EXPECT_EQ(clip_segment({1001, 0}, {1001, 0}, 0, 0, 1000, 1000), std::nullopt);
  // Touching an edge or a corner counts.
  auto edge = clip_segment({1000, -500}, {1000, 1500}, 0, 0, 1000, 1000);
  ASSERT_TRUE(edge);
  EXPECT_TRUE(fraction_le(edge->enter, Fraction64{1, 4}) && fraction_le(Fraction64{1, 4}, edge->enter));
  EXPECT_TRUE(fraction_le(edge->exit, Fraction64{3, 4}) && fraction_le(Fraction64{3, 4}, edge->exit));
  EXPECT_TRUE(clip_segment({0, 2000}, {2000, 0}, 0, 0, 1000, 1000).has_value());  // corner
  EXPECT_FALSE(clip_segment({0, 2001}, {2001, 0}, 0, 0, 1000, 1000).has_value());
  auto half_in = clip_segment({-1000, 500}, {1000, 500}, 0, 0, 1000, 1000);
  ASSERT_TRUE(half_in);
  EXPECT_TRUE(fraction_le(half_in->enter, half) && fraction_le(half, half_in->enter));
  // Extreme 32-bit coordinates do not overflow.
  EXPECT_TRUE(clip_segment({INT32_MIN, INT32_MIN}, {INT32_MAX, INT32_MAX}, 0, 0, 1000, 1000).has_value());
}

TEST(Kernel, SegmentCoverage) {
  struct Case {
    GroundXz a, b;
    bool covered;
  };
  const Case cases[] = {
      {{-15000, -2500}, {-15000, -2500}, true},    // row 13, column 1
      {{-15000, -3500}, {-15000, -3500}, true},    // x = -15000 in row 12, the outer edge
      {{-15001, -3500}, {-15001, -3500}, false},   // 1 mm outside
      {{-16000, -500}, {-16000, -500}, false},     // column 0, row 15
      {{-9000, -15000}, {-8000, -15000}, true},    // shared edge of two cells
      {{-12000, -6500}, {5000, -6500}, false},     // leaves row 9 and re-enters
      {{-14000, -10500}, {5000, -10500}, true},    // the 19 cells of row 5
      {{-9000, -14500}, {1000, -14500}, true},     // row 1 whole
      {{-7000, -16000}, {0, -16000}, false},       // along row 0, outside
      {{-9000, -15000}, {-9000, -14000}, true},    // the kernel's western edge of row 1
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kernel_covers_segment(c.a, c.b), c.covered) << c.a.x << "," << c.a.z << " -> " << c.b.x << "," << c.b.z;
  }
}

TEST(Kernel, PointCoverageIsMembershipOfAClosedKernelSquare) {
  const auto cells = kernel_cells();
  for (std::int32_t x = -17000; x <= 17000; x += 250) {
    for (std::int32_t z = -17000; z <= 1000; z += 250) {
      bool expected = false;
      for (const KernelCell& c : cells) {
        expected = expected || (1000 * c[0] <= x && x <= 1000 * c[0] + 1000 && 1000 * c[1] <= z && z <= 1000 * c[1] + 1000);
      }
      ASSERT_EQ(kernel_covers_segment({x, z}, {x, z}), expected) << x << "," << z;
    }
  }
  EXPECT_FALSE(kernel_covers_segment({INT32_MIN, INT32_MIN}, {INT32_MIN, INT32_MIN}));
  EXPECT_FALSE(kernel_covers_segment({INT32_MAX, INT32_MAX}, {INT32_MAX, INT32_MAX}));
}

SupportTriangle tri(std::int32_t x0, std::int32_t z0, std::int32_t x1, std::int32_t z1, std::int32_t x2,
                    std::int32_t z2) {
  return {{{x0, 42000, z0}, {x1, 42000, z1}, {x2, 42000, z2}}};
}

TEST(Coverage, SweptSquareByTriangles) {
  // Cell (0, 0): the square [-398, 1398]^2.
  const SupportTriangle big = tri(-5000, -5000, -5000, 10000, 10000, -5000);
  std::vector<SupportTriangle> one{big};
  EXPECT_TRUE(swept_cell_covered({0, 0}, one));
  const SupportTriangle reversed = tri(-5000, -5000, 10000, -5000, -5000, 10000);
  std::vector<SupportTriangle> wrong{reversed};
  EXPECT_EQ(swept_cell_covered({0, 0}, wrong), std::unexpected(GroundSourceError::Coverage));
  // Two triangles sharing the diagonal cover the square exactly.
  const SupportTriangle lower = tri(-398, -398, -398, 1398, 1398, -398);
  const SupportTriangle upper = tri(1398, 1398, 1398, -398, -398, 1398);
  std::vector<SupportTriangle> halves{lower, upper};
  EXPECT_TRUE(swept_cell_covered({0, 0}, halves));
  std::vector<SupportTriangle> only_lower{lower};
  EXPECT_EQ(swept_cell_covered({0, 0}, only_lower), std::unexpected(GroundSourceError::Coverage));
  // One millimetre short on one side leaves a sliver.
  std::vector<SupportTriangle> short_by_one{tri(-398, -398, -398, 1398, 1397, -398), upper};
  EXPECT_EQ(swept_cell_covered({0, 0}, short_by_one), std::unexpected(GroundSourceError::Coverage));
}

TEST(Coverage, DegenerateTriangles) {
  const SupportTriangle repeated = tri(0, 0, 0, 0, 1000, 1000);
  std::vector<SupportTriangle> near{repeated};
  EXPECT_EQ(swept_cell_covered({0, 0}, near), std::unexpected(GroundSourceError::Geometry));
  // Wholly beyond the square it is skipped before any exact test.
  std::vector<SupportTriangle> far{tri(5000, 0, 5000, 0, 6000, 1000)};
  EXPECT_EQ(swept_cell_covered({0, 0}, far), std::unexpected(GroundSourceError::Coverage));
  // Touching the square's edge is not skipped: a degenerate one there is refused.
  std::vector<SupportTriangle> touching{tri(1398, 0, 1398, 0, 3000, 1000)};
  EXPECT_EQ(swept_cell_covered({0, 0}, touching), std::unexpected(GroundSourceError::Geometry));
}

TEST(Coverage, WorkListBoundIsReachedByManySmallTriangles) {
  // Each small triangle inside the square cuts the pieces it meets into more pieces; the work list
  // passes 512 polygons before the triangles run out.
  std::vector<SupportTriangle> specks;
  for (std::int32_t i = 0; i < 32; ++i) {
    for (std::int32_t j = 0; j < 32; ++j) {
      const std::int32_t x = -300 + 50 * i, z = -300 + 50 * j;
      specks.push_back(tri(x, z, x, z + 5, x + 5, z));
    }
  }
  EXPECT_EQ(swept_cell_covered({0, 0}, specks), std::unexpected(GroundSourceError::Bounds));
}

Polygon square(std::int64_t x0, std::int64_t z0, std::int64_t x1, std::int64_t z1) {
  Polygon p;
  for (auto [x, z] : {std::pair{x0, z0}, std::pair{x1, z0}, std::pair{x1, z1}, std::pair{x0, z1}}) {
    EXPECT_TRUE(p.push({Ratio::from_integer(x), Ratio::from_integer(z)}));
  }
  return p;
}

TEST(Coverage, AreaAndSplit) {
  EXPECT_EQ(polygon_area(square(0, 0, 3, 2)), Ratio::from_integer(6));
  EXPECT_EQ(polygon_area(Polygon{}), (Ratio{0, 1}));
  // Split the unit square along x = 1/2 (a line through (1/2, 0) and (1/2, 1)).
  const RatioPoint a{*Ratio::new_(1, 2), Ratio::from_integer(0)};
  const RatioPoint b{*Ratio::new_(1, 2), Ratio::from_integer(1)};
  auto left = split_by_edge(square(0, 0, 1, 1), a, b, false);
  auto right = split_by_edge(square(0, 0, 1, 1), a, b, true);
  ASSERT_TRUE(left && right);
  EXPECT_EQ(polygon_area(*left), Ratio::new_(1, 2));
  EXPECT_EQ(polygon_area(*right), Ratio::new_(1, 2));
}

TEST(Coverage, PolygonAndWorkListBounds) {
  Polygon full;
  for (std::int64_t i = 0; i < 32; ++i) ASSERT_TRUE(full.push({Ratio::from_integer(i), Ratio::from_integer(i * i)}));
  EXPECT_EQ(full.push({Ratio::from_integer(0), Ratio::from_integer(0)}), std::unexpected(GroundSourceError::Bounds));
  // A split that would add a 33rd point: a 32-gon cut so that one vertex becomes two.
  Polygon ring;
  for (int i = 0; i < 32; ++i) {
    // A convex polygon on integer points: a parabola closed by its chord.
    ASSERT_TRUE(ring.push({Ratio::from_integer(i), Ratio::from_integer(-(i - 16) * (i - 16))}));
  }
  const RatioPoint a{*Ratio::new_(31, 2), Ratio::from_integer(-1000)};
  const RatioPoint b{*Ratio::new_(31, 2), Ratio::from_integer(1000)};
  EXPECT_TRUE(split_by_edge(ring, a, b, false));
  // Cutting off the single vertex (0, -256) keeps 31 vertices and adds 2 crossings: 33 points.
  const RatioPoint c{Ratio::from_integer(0), *Ratio::new_(-481, 2)};
  const RatioPoint d{Ratio::from_integer(1), *Ratio::new_(-481, 2)};
  EXPECT_EQ(split_by_edge(ring, c, d, false), std::unexpected(GroundSourceError::Bounds));
  EXPECT_EQ(split_by_edge(ring, c, d, true)->size(), 3u);
  WorkList list;
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(list.push(Polygon{}));
  EXPECT_EQ(list.push(Polygon{}), std::unexpected(GroundSourceError::Bounds));
}

// The polygon cut may itself be one of the work list's, which grows as pieces are pushed: the
// pieces are those of the same polygon held apart.
TEST(Coverage, SubtractTriangleFromAPolygonOfItsOwnWorkList) {
  const SupportTriangle triangle{{{-10, 0, -10}, {500, 0, -10}, {-10, 0, 3000}}};
  WorkList expected;
  ASSERT_TRUE(expected.push(square(0, 0, 1000, 1000)));
  ASSERT_TRUE(subtract_triangle(square(0, 0, 1000, 1000), triangle, expected));
  WorkList list;
  ASSERT_TRUE(list.push(square(0, 0, 1000, 1000)));
  ASSERT_TRUE(subtract_triangle(list.polygons()[0], triangle, list));
  ASSERT_EQ(list.polygons().size(), expected.polygons().size());
  ASSERT_GT(list.polygons().size(), 1u);  // a piece was pushed after the polygon itself
  for (std::size_t i = 0; i < list.polygons().size(); ++i)
    EXPECT_TRUE(std::ranges::equal(list.polygons()[i].points(), expected.polygons()[i].points())) << i;
}

TEST(Coverage, CutRefusesAtTheFirstPointThatFails) {
  // A comb of 15 teeth cut below their tips: every tooth adds a point, so the cut passes the
  // 32-point bound about two thirds of the way round. One point moved far down makes its cross
  // product overflow; the refusal is whichever the walk round the polygon meets first (the last
  // point is met first of all, as the predecessor of the first).
  const auto comb = [](int far) {
    Polygon p;
    for (int i = 0; i < 32; ++i) {
      const std::int64_t x = i < 30 ? i : i == 30 ? 29 : 0;
      const std::int64_t z = i < 30 ? (i % 2 == 0 ? 10 : 0) : -10;
      const connections::i128 down = -(connections::i128{1} << 124);
      EXPECT_TRUE(p.push({Ratio::from_integer(x), Ratio::from_integer(i == far ? down : z)}));
    }
    return p;
  };
  // Keeps z <= 5; the edge is 1000 long so the far point's product overflows.
  const RatioPoint a{Ratio::from_integer(0), Ratio::from_integer(5)};
  const RatioPoint b{Ratio::from_integer(-1000), Ratio::from_integer(5)};
  EXPECT_EQ(split_by_edge(comb(-1), a, b, false), std::unexpected(GroundSourceError::Bounds));
  EXPECT_EQ(split_by_edge(comb(30), a, b, false), std::unexpected(GroundSourceError::Bounds));
  EXPECT_EQ(split_by_edge(comb(2), a, b, false), std::unexpected(GroundSourceError::Arithmetic));
  EXPECT_EQ(split_by_edge(comb(31), a, b, false), std::unexpected(GroundSourceError::Arithmetic));
  // The other side holds the 15 tips and their 30 crossings: past the bound as well.
  EXPECT_EQ(split_by_edge(comb(30), a, b, true), std::unexpected(GroundSourceError::Bounds));
}

// The triangle's three cuts as separate splits: each edge splits the part still inside twice, the
// piece outside kept when its area is not zero, stopping once nothing is left inside.
GroundResult<void> subtract_by_splits(const Polygon& polygon, const SupportTriangle& triangle, WorkList& out) {
  RatioPoint t[3];
  for (std::size_t k = 0; k < 3; ++k) t[k] = {Ratio::from_integer(triangle[k][0]), Ratio::from_integer(triangle[k][2])};
  Polygon inside = polygon;
  for (std::size_t i = 0; i < 3; ++i) {
    const RatioPoint& a = t[(i + 1) % 3];
    const RatioPoint& b = t[i];
    if (a == b) return std::unexpected(GroundSourceError::Geometry);
    auto piece = split_by_edge(inside, a, b, true);
    if (!piece) return std::unexpected(piece.error());
    auto piece_area = polygon_area(*piece);
    if (!piece_area) return std::unexpected(GroundSourceError::Arithmetic);
    if (*piece_area != Ratio{0, 1}) {
      if (auto pushed = out.push(*piece); !pushed) return pushed;
    }
    auto kept = split_by_edge(inside, a, b, false);
    if (!kept) return std::unexpected(kept.error());
    inside = *kept;
    auto kept_area = polygon_area(inside);
    if (!kept_area) return std::unexpected(GroundSourceError::Arithmetic);
    if (*kept_area == Ratio{0, 1}) break;
  }
  return {};
}

TEST(Coverage, SubtractTriangleIsItsThreeCuts) {
  // Convex and star-shaped polygons (the latter gain points when cut, up to the 32-point bound),
  // fractions with small denominators, coordinates large enough to overflow, repeated vertices.
  std::mt19937_64 rng(7);
  const auto uniform = [&](std::int64_t lo, std::int64_t hi) {
    return lo + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(hi - lo + 1));
  };
  int outcomes[9] = {}, succeeded = 0;
  for (int iteration = 0; iteration < 4000; ++iteration) {
    Polygon polygon;
    const int shape = static_cast<int>(rng() % 3);
    const int n = shape == 2 ? static_cast<int>(uniform(20, 32)) : static_cast<int>(uniform(0, 8));
    // A star may have one point far enough out that its cross product overflows: whether the cut
    // first passes the point bound or first meets that point decides the refusal.
    const int far = shape == 2 && rng() % 3 == 0 ? static_cast<int>(uniform(0, n - 1)) : -1;
    for (int i = 0; i < n; ++i) {
      RatioPoint p;
      if (i == far) {
        p = {Ratio::from_integer(connections::i128{1} << 124), Ratio::from_integer(-(connections::i128{1} << 124))};
      } else if (shape == 2) {
        const double angle = 6.283185307179586 * i / n, r = i % 2 == 0 ? 3000.0 : 1000.0;
        p = {Ratio::from_integer(std::lround(r * std::cos(angle))),
             Ratio::from_integer(std::lround(r * std::sin(angle)))};
      } else {
        const std::int64_t scale = shape == 1 && rng() % 4 == 0 ? std::int64_t{1} << 40 : 1;
        p = {*Ratio::new_(uniform(-3000, 3000) * scale, uniform(1, 7)),
             *Ratio::new_(uniform(-3000, 3000) * scale, uniform(1, 7))};
      }
      ASSERT_TRUE(polygon.push(p));
    }
    SupportTriangle triangle{};
    for (auto& v : triangle) {
      const bool wide = rng() % 10 == 0;
      v[0] = wide ? static_cast<std::int32_t>(rng()) : static_cast<std::int32_t>(uniform(-4000, 4000));
      v[2] = wide ? static_cast<std::int32_t>(rng()) : static_cast<std::int32_t>(uniform(-4000, 4000));
    }
    if (rng() % 20 == 0) triangle[2] = triangle[1];
    WorkList got, want;
    const auto result = subtract_triangle(polygon, triangle, got);
    const auto expected = subtract_by_splits(polygon, triangle, want);
    ASSERT_EQ(result, expected) << "iteration " << iteration;
    ASSERT_EQ(got.polygons().size(), want.polygons().size()) << "iteration " << iteration;
    for (std::size_t k = 0; k < got.polygons().size(); ++k) {
      ASSERT_TRUE(std::ranges::equal(got.polygons()[k].points(), want.polygons()[k].points()))
          << "iteration " << iteration;
    }
    if (result) {
      ++succeeded;
    } else {
      ++outcomes[static_cast<int>(result.error())];
    }
  }
  // Every way out was taken: success, a repeated vertex, a point past the bound, an overflow.
  EXPECT_GT(succeeded, 0);
  EXPECT_GT(outcomes[static_cast<int>(GroundSourceError::Geometry)], 0);
  EXPECT_GT(outcomes[static_cast<int>(GroundSourceError::Bounds)], 0);
  EXPECT_GT(outcomes[static_cast<int>(GroundSourceError::Arithmetic)], 0);
}

}  // namespace
}  // namespace ground_kernel_test
}  // namespace sl_content::ground_source
