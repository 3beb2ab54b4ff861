/*
 * Feeds JSON text to read_cook and read_collision and checks which documents they accept and what
 * records come out. A good cook document is put together from ROLE and cook_with, then cook and
 * collision turn text into bytes and hand back the reader's result. The refusal cases change one
 * piece of that document by text search, so the exact spacing of the fixtures matters. Other cases
 * compare two spellings of the same data by the records they give.
 */
#include "sl_content/ground_source/public_green.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sl_content::ground_source::public_green {
namespace ground_source_test {
namespace {

// The span borrows the string's storage and holds only while s lives unchanged; cook and collision
// use it within the call that holds their text.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

sl_platform::json::Result<Cook> cook(const std::string& text) { return read_cook(bytes_of(text)); }
sl_platform::json::Result<Collision> collision(const std::string& text) { return read_collision(bytes_of(text)); }

// with_role finds fragments of this by exact text, spaces included. A fragment that is not found
// gives npos, and replace then throws std::out_of_range, so reformatting here breaks the refusal
// cases.
const std::string ROLE =
    R"({"instance": "inst.1", "asset": "asset.a", "shape": "floor", "triangle": 4,
        "vertices_eus_mm": [[0, 0, 0], [1000, 0, 0], [0, 0, -1000]]})";

// extra lands straight after the opening brace, so a non-empty one must end in a comma. With ROLE
// as the role, "true" and "[0, 0, 1, 1]" occur once each, which lets the refusal cases edit them
// by first match.
std::string cook_with(const std::string& role, const std::string& extra = "") {
  return R"({)" + extra + R"("support_roles": [)" + role + R"(],
    "support_instances": ["inst.1"],
    "safe_component_cells": [[0, -1], [-16, -16]],
    "complete_scene_closure": [{"instance": "inst.1", "asset": "asset.a", "bounds": [-1000, -2000, 1000, 0],
                                "intersects_crop": true}],
    "blockers": [{"instance": "inst.2", "bounds": [0, 0, 1, 1]}],
    "buildings": [{"building": "bakery", "bounds": [5, 5, 9, 9]}],
    "transitions": [[[0, -1], [1, -1]]]
  })";
}

TEST(PublicGreenRecords, ReadsACookDocument) {
  auto c = cook(cook_with(ROLE));
  ASSERT_TRUE(c) << c.error().to_string();
  ASSERT_EQ(c->support_roles.size(), 1u);
  EXPECT_EQ(c->support_roles[0].triangle, 4u);
  EXPECT_EQ(c->support_roles[0].vertices_eus_mm[2], (Point{0, 0, -1000}));
  EXPECT_EQ(c->safe_component_cells[1], (Cell{-16, -16}));
  EXPECT_TRUE(c->complete_scene_closure[0].intersects_crop);
  EXPECT_EQ(c->buildings[0].building, "bakery");
  EXPECT_EQ(c->transitions[0][1], (Cell{1, -1}));
}

TEST(PublicGreenRecords, UnknownKeysAreSkippedEvenWhenRepeated) {
  auto plain = cook(cook_with(ROLE));
  ASSERT_TRUE(plain);
  std::string role_extra = ROLE;
  // Position 1 is just inside the role's brace. The repeated keys carry different values, an
  // object then an array, and at the top level a string then null, so skipping must not depend on
  // the copies agreeing.
  role_extra.insert(1, R"("debug": {"a": [1, null]}, "debug": [true], )");
  auto with_extras = cook(cook_with(role_extra, R"("generator": "cook 1.2", "generator": null, )"));
  ASSERT_TRUE(with_extras) << with_extras.error().to_string();
  EXPECT_EQ(*with_extras, *plain);
}

TEST(PublicGreenRecords, RefusedDocuments) {
  auto with_role = [](const std::string& from, const std::string& to) {
    std::string role = ROLE;
    role.replace(role.find(from), from.size(), to);
    return cook_with(role);
  };
  // Apart from "second value", each text is still well-formed JSON, so the refusal comes from the
  // reader's rules on keys, types, ranges and lengths. That is why the missing-key edit takes the
  // comma along with the member. A known key is refused even though both copies say 4.
  const std::pair<const char*, std::string> cases[] = {
      {"known key twice", with_role("\"triangle\": 4", "\"triangle\": 4, \"triangle\": 4")},
      {"null value", with_role("\"shape\": \"floor\"", "\"shape\": null")},
      {"missing key", with_role("\"shape\": \"floor\", ", "")},
      {"triangle -1", with_role("\"triangle\": 4", "\"triangle\": -1")},
      {"triangle 2.0", with_role("\"triangle\": 4", "\"triangle\": 2.0")},
      {"coordinate 2^31", with_role("[1000, 0, 0]", "[2147483648, 0, 0]")},
      {"two corners", with_role(", [0, 0, -1000]]", "]")},
      {"four corners", with_role("[0, 0, -1000]]", "[0, 0, -1000], [0, 0, 0]]")},
      {"point of two", with_role("[1000, 0, 0]", "[1000, 0]")},
      {"point of four", with_role("[1000, 0, 0]", "[1000, 0, 0, 0]")},
      {"bounds of three", [] {
         std::string t = cook_with(ROLE);
         t.replace(t.find("[0, 0, 1, 1]"), 12, "[0, 0, 1]");
         return t;
       }()},
      {"bounds of five", [] {
         std::string t = cook_with(ROLE);
         t.replace(t.find("[0, 0, 1, 1]"), 12, "[0, 0, 1, 1, 1]");
         return t;
       }()},
      {"cell pair of one", [] {
         std::string t = cook_with(ROLE);
         // The three opening brackets keep the search off safe_component_cells, which also starts
         // with [0, -1]; 20 is the length of the text searched for.
         t.replace(t.find("[[[0, -1], [1, -1]]]"), 20, "[[[0, -1]]]");
         return t;
       }()},
      {"cell pair of three", [] {
         std::string t = cook_with(ROLE);
         t.replace(t.find("[[[0, -1], [1, -1]]]"), 20, "[[[0, -1], [1, -1], [2, -1]]]");
         return t;
       }()},
      {"flag as number", [] {
         std::string t = cook_with(ROLE);
         t.replace(t.find("true"), 4, "1");
         return t;
       }()},
      {"flag as string", [] {
         std::string t = cook_with(ROLE);
         t.replace(t.find("true"), 4, "\"true\"");
         return t;
       }()},
      {"second value", cook_with(ROLE) + " {}"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(cook(text));
  }
  // The lowest 32-bit signed value still reads, and whitespace may follow the document, unlike the
  // {} above.
  auto edge = cook(with_role("[1000, 0, 0]", "[-2147483648, 0, 0]") + "\n\t ");
  EXPECT_TRUE(edge) << edge.error().to_string();
}

TEST(PublicGreenRecords, CollisionDocumentsAndArrayForms) {
  const std::string object = R"({"asset_id": "asset.a", "schema": "tessary.studio_collision_surfaces/1",
    "basis": "x_east_y_up_z_south_mm",
    "shapes": [{"id": "floor", "kind": "source_triangle_mesh", "vertices_mm": [[0, 0, 0], [1, 0, 0], [0, 0, 1]],
                "triangles": [[0, 1, 2]]}]})";
  auto c = collision(object);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->shapes[0].triangles[0], (Triangle{0, 1, 2}));
  std::string array_shape = object;
  const std::string shape_object = R"({"id": "floor", "kind": "source_triangle_mesh", "vertices_mm": [[0, 0, 0], [1, 0, 0], [0, 0, 1]],
                "triangles": [[0, 1, 2]]})";
  // shape_object must match a stretch of object character for character, line break and
  // indentation included. The array form has no keys, so position decides the field: id, kind,
  // vertices_mm, triangles.
  array_shape.replace(array_shape.find(shape_object), shape_object.size(),
                      R"(["floor", "source_triangle_mesh", [[0, 0, 0], [1, 0, 0], [0, 0, 1]], [[0, 1, 2]]])");
  auto arrays = collision(array_shape);
  ASSERT_TRUE(arrays) << arrays.error().to_string();
  EXPECT_EQ(*arrays, *c);
  EXPECT_FALSE(collision(R"({"asset_id": "a", "schema": "s", "basis": "b", "shapes": [["floor", "k", []]]})"));
  EXPECT_FALSE(collision(R"({"asset_id": "a", "schema": "s", "basis": "b", "shapes": [["floor", "k", [], [], 1]]})"));
  // The same short strings as in the two refusals above read here, so they are not what refused
  // those documents.
  auto empty = collision(R"({"asset_id": "a", "schema": "s", "basis": "b", "shapes": []})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->shapes.empty());
  // The top level has an array form too: seven empty lists for the seven members that cook_with
  // writes.
  auto empty_cook = cook(R"([[], [], [], [], [], [], []])");
  ASSERT_TRUE(empty_cook) << empty_cook.error().to_string();
  EXPECT_TRUE(empty_cook->blockers.empty());
}

}  // namespace
}  // namespace ground_source_test
}  // namespace sl_content::ground_source::public_green
