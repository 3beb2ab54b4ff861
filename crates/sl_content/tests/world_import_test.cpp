/*
 * Follows a world layout from raw bytes to a run of the server's content: admission checks the
 * bytes against a pin and decodes them, the layout rules judge the result, binding makes one
 * adjusted content pack per cell, and the gameplay identity digests the binding. The tests keep
 * that order, and the tables of cases also fix which refusal wins when several apply. WorldChain
 * supplies a layout with its pin, and Bound joins it to a loaded content pack. The pin holds
 * digests of both the layout bytes and the pack's rules, so an edit to either needs a matching pin
 * before any later check can be reached.
 */
#include "sl_content/world_import.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "sl_content/row_terrain.hpp"
#include "sl_platform/text.hpp"
#include "support/world_chain.hpp"
#include "support/world_content.hpp"

namespace sl_content {
namespace world_import_test {
namespace {

namespace json = sl_platform::json;
using testing::array;
using testing::at;
using testing::bytes_of;
using testing::ContentDir;
using testing::object;
using testing::WorldChain;

using E = WorldImportError;

// ---------------------------------------------------------------------------------------------
// Errors

TEST(WorldImportError, DisplayTexts) {
  const std::pair<E, const char*> cases[] = {
      {E::InvalidDocument, "world import refused: invalid bounded document"},
      {E::UnsupportedVersionFrame, "world import refused: unsupported version/frame"},
      {E::RevisionDiffers, "world import refused: content revision differs"},
      {E::InvalidReference, "world import refused: invalid stable reference"},
      {E::UnsupportedBounds, "world import refused: unsupported bounds"},
      {E::UnsupportedSurface, "world import refused: unsupported runtime surface"},
      {E::UnboundRunDirectory, "world import refused: nonempty run directory lacks a binding"},
      {E::FilesystemFailed, "world import refused: filesystem operation failed"},
  };
  // Comparing texts instead of enumerators fixes the wording that callers print.
  for (const auto& [kind, text] : cases) EXPECT_EQ(to_string(kind), text);
}

TEST(SourceIdentity, WritesItselfAsAnObject) {
  // Four different one-letter values make a swapped pair of members visible in the written text.
  const SourceIdentity source{"r", "p", "q", "s"};
  EXPECT_EQ(json::write(source.to_json()),
            R"({"revision":"r","plan_sha256":"p","recipe_sha256":"q","projector_sha256":"s"})");
}

// ---------------------------------------------------------------------------------------------
// Admission

TEST(AdmitWorld, AdmitsTheFixture) {
  WorldChain chain;
  auto world = chain.admit_world();
  // gtest evaluates the streamed message only on failure, so error() is not called on an admitted
  // world.
  ASSERT_TRUE(world.has_value()) << to_string(world.error());
  // The digest is taken over the exact document bytes, not over the decoded values, so white space
  // counts.
  EXPECT_EQ(world->layout_sha256(), sha256(chain.layout_text));
  EXPECT_EQ(world->datum_mm(), 42000);
  EXPECT_TRUE(world->has_feature("temple"));
  // Feature names are compared byte for byte, without folding case.
  EXPECT_FALSE(world->has_feature("Temple"));
  ASSERT_EQ(world->routes().size(), 2u);
  EXPECT_EQ(world->routes()[0].bible_route, "east_lane");
  // The second route has a null bible_route. The member itself is still required, as the case that
  // erases it in CheckOrder shows.
  EXPECT_EQ(world->routes()[1].bible_route, std::nullopt);
  ASSERT_EQ(world->anchors().size(), 2u);
  EXPECT_TRUE(world->anchors()[1].entrances.empty());
  EXPECT_EQ(world->pin(), chain.pin);
}

TEST(AdmitWorld, MembersInAnyOrderDecodeAlike) {
  WorldChain chain;
  // Copied before the edit, since the chain's document is about to change.
  const Layout expected = chain.admit_world()->layout();
  chain.mutate_layout([](json::Value& layout) {
    // Reversing the top level and one nested route shows that names, not positions, drive the
    // decoder at both levels.
    std::reverse(layout.as_object().begin(), layout.as_object().end());
    json::Value& route = at(layout, "routes").as_array()[0];
    std::reverse(route.as_object().begin(), route.as_object().end());
  });
  auto world = chain.admit_world();
  ASSERT_TRUE(world.has_value()) << to_string(world.error());
  EXPECT_EQ(world->layout(), expected);
}

// Replaces the layout bytes; the pin follows them unless `pinned` is false.
void set_text(WorldChain& chain, std::string text, bool pinned = true) {
  chain.layout_text = std::move(text);
  // Leaving the old pin in place is how a case tells checks that run before the digest comparison
  // from those that run after it: the early ones still give their own refusal, the later ones are
  // hidden by RevisionDiffers.
  if (pinned) chain.pin.layout_sha256 = sha256(chain.layout_text);
}

// Builds an object nested `depth` levels deep. The brace is the first level, so deep(32) has 31
// square brackets on each side. `depth` must be at least 1, because a negative repeat count would
// convert to a huge size.
std::string deep(int depth) { return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}"; }

// One way to spoil a valid chain, through its text, its pin or both, with the expected outcome of
// admitting it.
struct AdmissionCase {
  const char* name;
  std::function<void(WorldChain&)> edit;
  std::optional<E> refusal;  // none: admitted
};

// Cases with two faults show the order: size, then the nesting scan, then the pin's form and the
// digest, then decoding, then schema and basis, then the source identity, and the layout rules
// last. For example, text that is no JSON gives RevisionDiffers when unpinned and InvalidDocument
// when pinned, so the digest is compared before the decoder runs.
TEST(AdmitWorld, CheckOrder) {
  // Turns an edit of the JSON document into an edit of the chain. `f` is captured by value because
  // the returned lambda outlives this call.
  auto edit = [](std::function<void(json::Value&)> f) {
    return [f](WorldChain& c) { c.mutate_layout(f); };
  };
  // Trailing spaces are legal JSON white space, so padding changes the size and nothing else. The
  // document must be shorter than `size`, or resize would cut it.
  auto pad_to = [](std::size_t size) {
    return [size](WorldChain& c) {
      std::string text = c.layout_text;
      text.resize(size, ' ');
      set_text(c, text);
    };
  };
  // A pinned 32-deep document still ends in InvalidDocument, because it passes the scan and then
  // fails to decode as a layout; PrescanLayout tests the scan by itself. The pairs of neighbouring
  // numbers separate the decoder from the rules: count 65535 fits in 16 bits and is refused later
  // as a bound, while 65536 does not decode at all. The lowest 32-bit datum likewise decodes and
  // is refused as a surface.
  const AdmissionCase cases[] = {
      {"exactly the size bound", pad_to(MAX_LAYOUT_BYTES), std::nullopt},
      {"one byte over the size bound", pad_to(MAX_LAYOUT_BYTES + 1), E::InvalidDocument},
      {"size before the pin's form",
       [pad_to](WorldChain& c) {
         // The padding has to come first, since it sets the pin to match the new text and would
         // overwrite the bad one.
         pad_to(MAX_LAYOUT_BYTES + 1)(c);
         c.pin.layout_sha256 = "bad";
       },
       E::InvalidDocument},
      {"empty", [](WorldChain& c) { set_text(c, ""); }, E::InvalidDocument},
      {"white space only", [](WorldChain& c) { set_text(c, " \t\r\n"); }, E::InvalidDocument},
      {"byte order mark", [](WorldChain& c) { set_text(c, "\xEF\xBB\xBF" + c.layout_text); }, E::InvalidDocument},
      {"top level array", [](WorldChain& c) { set_text(c, "[" + c.layout_text + "]"); }, E::InvalidDocument},
      {"leading JSON white space", [](WorldChain& c) { set_text(c, " \t\r\n" + c.layout_text); }, std::nullopt},
      {"leading form feed, pinned", [](WorldChain& c) { set_text(c, "\f" + c.layout_text); }, E::InvalidDocument},
      {"leading form feed, not pinned", [](WorldChain& c) { set_text(c, "\f" + c.layout_text, false); },
       E::RevisionDiffers},
      {"nesting 32 deep passes the scan", [](WorldChain& c) { set_text(c, deep(32)); }, E::InvalidDocument},
      {"nesting 33 deep before the pin", [](WorldChain& c) { set_text(c, deep(33), false); }, E::InvalidDocument},
      {"early close before the pin", [](WorldChain& c) { set_text(c, "{}}", false); }, E::InvalidDocument},
      {"brackets inside strings do not count",
       edit([](json::Value& l) { at(at(l, "gaps").as_array()[0], "detail") = "]]}} \"[[[{{{ \\\"]]]"; }), std::nullopt},
      {"upper-case layout pin",
       [](WorldChain& c) {
         // Upper-case digits stand for the same number, yet the pin must be written in lower case.
         // The cast is needed because toupper is undefined for negative char values.
         for (char& ch : c.pin.layout_sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       },
       E::RevisionDiffers},
      {"malformed rules pin", [](WorldChain& c) { c.pin.rules_sha256 = std::string(63, 'a'); }, E::RevisionDiffers},
      {"not JSON, pinned", [](WorldChain& c) { set_text(c, "{ this is no json"); }, E::InvalidDocument},
      {"not JSON, not pinned", [](WorldChain& c) { set_text(c, "{ this is no json", false); }, E::RevisionDiffers},
      {"one changed byte", [](WorldChain& c) { set_text(c, c.layout_text + " ", false); }, E::RevisionDiffers},
      {"invalid UTF-8",
       [](WorldChain& c) {
         // The byte 0xFF occurs nowhere in valid UTF-8. The edit is made on the text and pinned
         // again, so the refusal comes from decoding and not from the digest.
         std::string text = c.layout_text;
         text.replace(text.find("thistlecombe"), 12, "thistle\xFF");
         set_text(c, text);
       },
       E::InvalidDocument},
      {"wake is null", edit([](json::Value& l) { at(l, "wake") = nullptr; }), E::InvalidDocument},
      {"no gaps member", edit([](json::Value& l) { testing::erase(l, "gaps"); }), E::InvalidDocument},
      {"route without bible_route",
       edit([](json::Value& l) { testing::erase(at(l, "routes").as_array()[1], "bible_route"); }), E::InvalidDocument},
      {"entrance written as an array",
       edit([](json::Value& l) {
         // Unlike the terrain loader, the layout decoder takes no struct written as an array of
         // its members.
         at(at(l, "anchors").as_array()[0], "entrances") = array({array({"n", "std"})});
       }),
       E::InvalidDocument},
      {"source written as an array", edit([](json::Value& l) { at(l, "source") = array({"a", "b", "c", "d"}); }),
       E::InvalidDocument},
      {"unknown top-level member", edit([](json::Value& l) { l.insert("extra", 1); }), E::InvalidDocument},
      {"unknown route member", edit([](json::Value& l) { at(l, "routes").as_array()[0].insert("speed", 1); }),
       E::InvalidDocument},
      {"unknown entrance member",
       edit([](json::Value& l) {
         // Unknown members are refused at each of the three depths tried here: the top level, a
         // route, and an entrance inside an anchor.
         at(at(l, "anchors").as_array()[0], "entrances").as_array()[0].insert("door", true);
       }),
       E::InvalidDocument},
      {"repeated member", edit([](json::Value& l) { l.insert("datum_mm", 42000); }), E::InvalidDocument},
      {"two-number point", edit([](json::Value& l) { at(at(l, "wake"), "position_mm") = array({0, 0}); }),
       E::InvalidDocument},
      {"four-number point", edit([](json::Value& l) { at(at(l, "wake"), "position_mm") = array({0, 0, 0, 0}); }),
       E::InvalidDocument},
      {"fractional coordinate", edit([](json::Value& l) { at(at(l, "wake"), "position_mm") = array({1.0, 0, 0}); }),
       E::InvalidDocument},
      {"exponent coordinate",
       [](WorldChain& c) {
         // The spelling matters here, so the text is edited directly. 1e3 equals 1000, but a
         // coordinate has to be written as a plain integer; 1.0 is refused for the same reason.
         std::string text = c.layout_text;
         const auto wake = text.find("\"wake\"");
         const auto one = text.find("1000", wake);
         text.replace(one, 4, "1e3");
         set_text(c, text);
       },
       E::InvalidDocument},
      {"count 65536", edit([](json::Value& l) { at(at(l, "cells"), "count") = 65536; }), E::InvalidDocument},
      {"count 65535 decodes", edit([](json::Value& l) { at(at(l, "cells"), "count") = 65535; }),
       E::UnsupportedBounds},
      {"most negative datum decodes", edit([](json::Value& l) { at(l, "datum_mm") = -2147483647 - 1; }),
       E::UnsupportedSurface},
      {"datum beyond 32 bits", edit([](json::Value& l) { at(l, "datum_mm") = std::int64_t{2147483648}; }),
       E::InvalidDocument},
      {"schema", edit([](json::Value& l) { at(l, "schema") = "tessary.world_layout/2"; }), E::UnsupportedVersionFrame},
      {"schema before source",
       edit([](json::Value& l) {
         // Both the schema and the source are wrong, and the schema is reported.
         at(l, "schema") = "tessary.world_layout/2";
         at(at(l, "source"), "revision") = std::string(40, 'f');
       }),
       E::UnsupportedVersionFrame},
      {"basis", edit([](json::Value& l) { at(l, "basis") = "x_east_y_up_z_north_mm"; }), E::UnsupportedVersionFrame},
      {"source differs from the pin", edit([](json::Value& l) { at(at(l, "source"), "revision") = std::string(40, 'f'); }),
       E::RevisionDiffers},
      {"upper-case revision in both",
       [](WorldChain& c) {
         // Pin and layout agree with each other, so a plain comparison would pass. The refusal
         // shows that the form of the revision is checked as well.
         c.pin.source.revision = std::string(40, 'E');
         c.mutate_layout([](json::Value& l) { at(at(l, "source"), "revision") = std::string(40, 'E'); });
       },
       E::RevisionDiffers},
      {"short projector digest in both",
       [](WorldChain& c) {
         // Again both sides are equal; a digest of two characters is refused for its length.
         c.pin.source.projector_sha256 = "33";
         c.mutate_layout([](json::Value& l) { at(at(l, "source"), "projector_sha256") = "33"; });
       },
       E::RevisionDiffers},
      {"layout rules last", edit([](json::Value& l) { at(l, "place_id") = "Thistlecombe"; }), E::UnsupportedSurface},
  };
  for (const AdmissionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh chain for each case keeps one edit from leaking into the next.
    WorldChain chain;
    c.edit(chain);
    auto world = chain.admit_world();
    if (!c.refusal) {
      EXPECT_TRUE(world.has_value()) << to_string(world.error());
      continue;
    }
    // Fatal, because reading error() from an admitted world would be undefined.
    ASSERT_FALSE(world.has_value());
    EXPECT_EQ(to_string(world.error()), to_string(*c.refusal));
  }
}

// The scan is a cheap pass over the bytes that follows only bracket depth and strings. It says
// nothing about whether the text is JSON, so several broken documents pass on purpose and are left
// to the decoder.
TEST(PrescanLayout, NestingAndStrings) {
  auto scan = [](std::string_view text) {
    return prescan_layout({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}).has_value();
  };
  // 32 levels is the deepest that passes.
  EXPECT_TRUE(scan(deep(32)));
  EXPECT_FALSE(scan(deep(33)));
  // Brackets inside a string, here a key, do not add to the depth.
  EXPECT_TRUE(scan("{\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\": 1}"));
  EXPECT_TRUE(scan("{\"\\\"]]]]\"}"));  // an escaped quotation mark does not end the string
  // The first bracket brings the depth from 1 to 0, and the second would take it below zero. One
  // closing bracket alone, as on the next line, is accepted.
  EXPECT_FALSE(scan("{]]"));
  EXPECT_TRUE(scan("{]"));
  EXPECT_TRUE(scan("{[}"));  // kinds of brackets are the decoder's business
  // Neither an unfinished string nor an unclosed brace is refused, so the depth need not return to
  // 0 at the end.
  EXPECT_TRUE(scan("{\"open string"));
  // The scan skips a leading form feed although JSON does not allow one; the decoder refuses it
  // afterwards, as CheckOrder shows. A vertical tab is refused already here.
  EXPECT_TRUE(scan("\f\t\r\n {"));
  EXPECT_FALSE(scan("\v{"));
}

// ---------------------------------------------------------------------------------------------
// Layout rules

Layout fixture_layout() {
  // Returns a copy, so the result outlives the chain. It relies on the fixture being admitted,
  // which AdmitsTheFixture checks.
  WorldChain chain;
  return chain.admit_world()->layout();
}

// These three name the parts of the fixture that the rule cases edit most. They return references
// into the given layout, which stay good only until the vector holding the element grows or is
// cleared.
Anchor& temple(Layout& l) { return l.anchors[0]; }
Entrance& door(Layout& l) { return l.anchors[0].entrances[0]; }
// The fixture's one navigation route, with id east_road and bible route east_lane. The other route
// has neither a navigation cost nor a bible route, so cases about plain routes edit that one.
Route& road(Layout& l) { return l.routes[0]; }

// Like AdmissionCase, but the edit works on the decoded layout, so neither JSON nor the pin can
// interfere.
struct RuleCase {
  const char* name;
  std::function<void(Layout&)> edit;
  std::optional<E> refusal;
};

// Most cases come in pairs on either side of a limit: half-extents 16000 and 127000 pass while
// 15000 and 128000 do not, and 16500 is refused though it lies within the range. Uniqueness has a
// scope as well. A name may appear in two reference lists, and a route may share its id with an
// anchor, but a repeat within one list is refused.
TEST(LayoutRules, InTheirOrder) {
  // Door normals are in thousandths, and their horizontal length may be 995 to 1004. The diagonal
  // (707, 707) has the squared length 999698, between 995² = 990025 and 1004² = 1008016, so it
  // passes; 994 and 1005 fall just outside. With both components at 2147483647 the sum of squares
  // needs 63 bits, so 32-bit arithmetic would overflow before the length could be refused.
  const RuleCase cases[] = {
      {"place id case", [](Layout& l) { l.place_id = "Thistlecombe"; }, E::UnsupportedSurface},
      {"datum", [](Layout& l) { l.datum_mm = 42001; }, E::UnsupportedSurface},
      {"half-extent 16000", [](Layout& l) { l.cells.half_extent_mm = 16000; }, std::nullopt},
      {"half-extent 127000", [](Layout& l) { l.cells.half_extent_mm = 127000; }, std::nullopt},
      {"half-extent 15000", [](Layout& l) { l.cells.half_extent_mm = 15000; }, E::UnsupportedBounds},
      {"half-extent 128000", [](Layout& l) { l.cells.half_extent_mm = 128000; }, E::UnsupportedBounds},
      {"half-extent 16500", [](Layout& l) { l.cells.half_extent_mm = 16500; }, E::UnsupportedBounds},
      {"no cell", [](Layout& l) { l.cells.count = 0; }, E::UnsupportedBounds},
      {"nine cells", [](Layout& l) { l.cells.count = 9; }, E::UnsupportedBounds},
      {"no anchor", [](Layout& l) { l.anchors.clear(); }, E::UnsupportedBounds},
      {"257 anchors", [](Layout& l) { l.anchors.resize(257, l.anchors[1]); }, E::UnsupportedBounds},
      {"no route", [](Layout& l) { l.routes.clear(); }, E::UnsupportedBounds},
      {"129 routes", [](Layout& l) { l.routes.resize(129, l.routes[1]); }, E::UnsupportedBounds},
      {"no gap", [](Layout& l) { l.gaps.clear(); }, std::nullopt},
      {"65 gaps", [](Layout& l) { l.gaps.resize(65, l.gaps[0]); }, E::UnsupportedBounds},
      {"no feature is a bound", [](Layout& l) { l.references.features.clear(); }, E::UnsupportedBounds},
      {"256 features",
       [](Layout& l) {
         // Counting from 2 allows for the two features the fixture already lists: 254 additions
         // make 256, the largest count admitted.
         for (int i = 2; i < 256; ++i) l.references.features.push_back("f" + std::to_string(i));
       },
       std::nullopt},
      {"257 features",
       [](Layout& l) {
         // One more addition than in the case before, 255, makes 257.
         for (int i = 2; i < 257; ++i) l.references.features.push_back("f" + std::to_string(i));
       },
       E::UnsupportedBounds},
      {"repeated zone", [](Layout& l) { l.references.zones.push_back("green"); }, E::InvalidReference},
      {"one text in two lists", [](Layout& l) { l.references.zones.push_back("temple"); }, std::nullopt},
      {"96-byte reference", [](Layout& l) { l.references.bible_routes.push_back(std::string(96, 'b')); }, std::nullopt},
      {"97-byte reference", [](Layout& l) { l.references.bible_routes.push_back(std::string(97, 'b')); },
       E::InvalidReference},
      {"every allowed byte", [](Layout& l) { l.references.features.push_back("Az09_:-."); }, std::nullopt},
      {"empty reference", [](Layout& l) { l.references.features.push_back(""); }, E::InvalidReference},
      {"solidus", [](Layout& l) { l.references.features.push_back("a/b"); }, E::InvalidReference},
      {"space", [](Layout& l) { l.references.features.push_back("a b"); }, E::InvalidReference},
      {"non-ASCII letter", [](Layout& l) { l.references.features.push_back("caf\xC3\xA9"); }, E::InvalidReference},
      {"repeated anchor id", [](Layout& l) { l.anchors[1].id = "temple_main"; }, E::InvalidReference},
      {"unlisted feature", [](Layout& l) { l.anchors[1].feature = "mill"; }, E::InvalidReference},
      {"unlisted zone", [](Layout& l) { l.anchors[1].zone = "meadow"; }, E::InvalidReference},
      {"anchor kind", [](Layout& l) { l.anchors[1].kind = "house"; }, E::InvalidReference},
      {"anchor outside the world", [](Layout& l) { l.anchors[1].position_mm[0] = 1000001; }, E::UnsupportedBounds},
      {"32 entrances",
       [](Layout& l) {
         const char* sides[] = {"n", "e", "s", "w"};
         const char* kinds[] = {"std", "giant", "hatch"};
         // An anchor may hold each pair of side and kind once. Clearing the list and building four
         // sides times three kinds gives 12 entrances with no repeated pair.
         l.anchors[1].entrances.clear();
         for (const char* side : sides) {
           for (const char* kind : kinds) {
             // Starting from a copy of a valid door keeps the position, normal and sizes
             // acceptable, so only side and kind vary.
             Entrance e = door(l);
             e.side = side;
             e.kind = kind;
             l.anchors[1].entrances.push_back(e);
           }
         }
       },
       std::nullopt},
      {"33 entrances", [](Layout& l) { temple(l).entrances.resize(33, door(l)); }, E::UnsupportedBounds},
      {"entrance side", [](Layout& l) { door(l).side = "north"; }, E::InvalidReference},
      {"entrance kind", [](Layout& l) { door(l).kind = "door"; }, E::InvalidReference},
      {"two entrances n/std", [](Layout& l) { temple(l).entrances.push_back(door(l)); }, E::InvalidReference},
      {"n/std and n/hatch",
       [](Layout& l) {
         temple(l).entrances.push_back(door(l));
         // Changing the kind of the copy makes the pair n/hatch. Without this line it would be a
         // second n/std, which the case above shows to be refused.
         temple(l).entrances[1].kind = "hatch";
       },
       std::nullopt},
      {"n/std on two anchors", [](Layout& l) { l.anchors[1].entrances.push_back(door(l)); }, std::nullopt},
      {"normal east", [](Layout& l) { door(l).normal_milli = {1000, 0, 0}; }, std::nullopt},
      {"normal diagonal", [](Layout& l) { door(l).normal_milli = {707, 0, 707}; }, std::nullopt},
      {"normal 995", [](Layout& l) { door(l).normal_milli = {995, 0, 0}; }, std::nullopt},
      {"normal 1004", [](Layout& l) { door(l).normal_milli = {1004, 0, 0}; }, std::nullopt},
      {"normal 994", [](Layout& l) { door(l).normal_milli = {994, 0, 0}; }, E::UnsupportedBounds},
      {"normal 1005", [](Layout& l) { door(l).normal_milli = {1005, 0, 0}; }, E::UnsupportedBounds},
      {"normal up", [](Layout& l) { door(l).normal_milli = {0, 1000, 0}; }, E::UnsupportedBounds},
      {"normal huge", [](Layout& l) { door(l).normal_milli = {2147483647, 0, 2147483647}; }, E::UnsupportedBounds},
      {"clear width 0", [](Layout& l) { door(l).clear_width_mm = 0; }, E::UnsupportedBounds},
      {"probe height 16001", [](Layout& l) { door(l).probe_height_mm = 16001; }, E::UnsupportedBounds},
      {"entrance outside the world", [](Layout& l) { door(l).position_mm[2] = -1000001; }, E::UnsupportedBounds},
      {"no wake anchor, wake outside the grid",
       [](Layout& l) {
         // The anchor is unknown and the position is off the ground, and the missing anchor is
         // reported first. Among the wake cases below, 16000 and 16001 east both lie in the second
         // cell, so the refusal of 16001 comes from a rule other than being on the grid.
         l.wake.anchor_id = "nowhere";
         l.wake.position_mm = {0, 5, 0};
       },
       E::InvalidReference},
      {"wake anchor not a temple", [](Layout& l) { l.wake.anchor_id = "well_1"; }, E::UnsupportedSurface},
      {"wake anchor raised", [](Layout& l) { temple(l).position_mm[1] = 5; }, E::UnsupportedSurface},
      {"wake 16000 east", [](Layout& l) { l.wake.position_mm = {16000, 0, 0}; }, std::nullopt},
      {"wake 16001 east", [](Layout& l) { l.wake.position_mm = {16001, 0, 0}; }, E::UnsupportedSurface},
      {"wake on the south edge", [](Layout& l) { l.wake.position_mm = {0, 0, 16000}; }, E::UnsupportedSurface},
      {"wake above ground", [](Layout& l) { l.wake.position_mm = {0, 1, 0}; }, E::UnsupportedSurface},
      {"route A, A", [](Layout& l) { l.routes[1].points_mm = {{0, 0, 0}, {0, 0, 0}}; }, E::UnsupportedBounds},
      {"route A, B, A", [](Layout& l) { l.routes[1].points_mm = {{0, 0, 0}, {0, 0, 5}, {0, 0, 0}}; }, std::nullopt},
      {"route of one point", [](Layout& l) { l.routes[1].points_mm.resize(1); }, E::UnsupportedBounds},
      {"route of 257 points",
       [](Layout& l) {
         // The points are 1 mm apart, so no two neighbours are equal and the count is what gets
         // refused. Only neighbours matter for equality: A, A is refused while A, B, A passes.
         l.routes[1].points_mm.clear();
         for (int i = 0; i < 257; ++i) l.routes[1].points_mm.push_back({i, 0, 0});
       },
       E::UnsupportedBounds},
      {"route width 0", [](Layout& l) { l.routes[1].width_mm = 0; }, E::UnsupportedBounds},
      {"route outside the world", [](Layout& l) { l.routes[1].points_mm[1][2] = 1000001; }, E::UnsupportedBounds},
      {"repeated route id", [](Layout& l) { l.routes[1].id = "east_road"; }, E::InvalidReference},
      {"route id shared with an anchor", [](Layout& l) { l.routes[1].id = "temple_main"; }, std::nullopt},
      {"unlisted bible route", [](Layout& l) { l.routes[1].bible_route = "west_lane"; }, E::InvalidReference},
      {"navigation route without bible route", [](Layout& l) { road(l).bible_route.reset(); },
       E::UnsupportedSurface},
      {"navigation route off the grid", [](Layout& l) { road(l).points_mm[0] = {-16001, 0, 0}; },
       E::UnsupportedSurface},
      {"no navigation route", [](Layout& l) { road(l).navigation_cost = false; }, E::UnsupportedBounds},
      {"second east_road", [](Layout& l) { l.routes.push_back(road(l)); }, E::InvalidReference},
      {"second navigation route by another name",
       [](Layout& l) {
         // The listed bible route is set too, so that its absence cannot be the reason for the
         // refusal. A copy of the road itself fails earlier, on its repeated id.
         l.routes[1].navigation_cost = true;
         l.routes[1].bible_route = "east_lane";
       },
       E::UnsupportedSurface},
      {"gap detail 4096 bytes", [](Layout& l) { l.gaps[0].detail = std::string(4096, 'd'); }, std::nullopt},
      {"gap detail 4097 bytes", [](Layout& l) { l.gaps[0].detail = std::string(4097, 'd'); }, E::InvalidReference},
      {"gap detail of 2049 two-byte characters",
       [](Layout& l) {
         // The limit of 4096 counts bytes: 2049 characters of two bytes are 4098 bytes, though far
         // fewer than 4096 characters.
         l.gaps[0].detail.clear();
         for (int i = 0; i < 2049; ++i) l.gaps[0].detail += "\xC3\xA9";
       },
       E::InvalidReference},
      {"empty gap detail", [](Layout& l) { l.gaps[0].detail.clear(); }, E::InvalidReference},
      {"two gaps of one owner",
       [](Layout& l) {
         // Gaps may share an owner, but not an id, hence the new id on the next line.
         l.gaps.push_back(l.gaps[0]);
         l.gaps[1].id = "gap_2";
       },
       std::nullopt},
      {"repeated gap id", [](Layout& l) { l.gaps.push_back(l.gaps[0]); }, E::InvalidReference},
      {"gap owner no reference", [](Layout& l) { l.gaps[0].owner_task = "task 1"; }, E::InvalidReference},
  };
  const Layout base = fixture_layout();
  // The unedited layout has to pass, or a refusal below could come from the fixture instead of the
  // edit.
  ASSERT_TRUE(apply_layout_rules(base).has_value());
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    Layout layout = base;
    c.edit(layout);
    auto ok = apply_layout_rules(layout);
    if (!c.refusal) {
      EXPECT_TRUE(ok.has_value()) << to_string(ok.error());
    } else {
      ASSERT_FALSE(ok.has_value());
      EXPECT_EQ(ok.error(), *c.refusal) << to_string(ok.error());
    }
  }
}

// The work grows with cells, squares per cell and segments of the navigation route. A half-extent
// of 127000 gives 254 by 254 squares of 1000 mm, or 64516 per cell. One cell with 124 segments
// makes 7999984 steps and is admitted, 125 segments make 8064500 and are not. With eight cells, 15
// segments make 7741920 and pass, while 16 make 8258048.
TEST(LayoutRules, CoverageWorkBound) {
  struct Case {
    std::uint16_t cells;
    int points;
    bool admitted;
  };
  const Case cases[] = {{1, 125, true}, {1, 126, false}, {8, 16, true}, {8, 17, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cells) + " cells, " + std::to_string(c.points) + " points");
    Layout layout = fixture_layout();
    layout.cells = Cells{c.cells, 127000};
    road(layout).points_mm.clear();
    // The zigzag keeps neighbouring points different and, ending at 25000 east at most, inside the
    // first cell, so the amount of work is the only limit in reach.
    for (int i = 0; i < c.points; ++i) road(layout).points_mm.push_back({i * 1000 - 100000, 0, (i % 2) * 1000});
    auto ok = apply_layout_rules(layout);
    EXPECT_EQ(ok.has_value(), c.admitted);
    // error() may be read only when there is one, so an unexpected admission is left to the check
    // above.
    if (!c.admitted && !ok) {
      EXPECT_EQ(ok.error(), E::UnsupportedBounds);
    }
  }
}

// Cells stand in a row towards the east, and cell 0 is centred on the origin. With a half-extent
// of 16000, cell n covers 32000n - 16000 up to but not including 32000n + 16000, so a point on a
// shared edge belongs to the cell east of it. The north-south range is half open in the same way.
TEST(CellGrid, CellOf) {
  Layout layout = fixture_layout();
  layout.cells = Cells{1, 16000};
  EXPECT_EQ(cell_of(layout, {-16000, 0, 0}), 0);
  EXPECT_EQ(cell_of(layout, {15999, 0, -16000}), 0);
  EXPECT_EQ(cell_of(layout, {16000, 0, 0}), std::nullopt);
  EXPECT_EQ(cell_of(layout, {0, 0, 16000}), std::nullopt);
  // A point must lie at height 0 to be in a cell.
  EXPECT_EQ(cell_of(layout, {0, 1, 0}), std::nullopt);
  // The offset from the west edge is -1. Division that truncates would give -1 / 32000 = 0 and put
  // the point in cell 0.
  EXPECT_EQ(cell_of(layout, {-16001, 0, 0}), std::nullopt);  // rounds towards negative infinity
  layout.cells.count = 2;
  // (16000 + 16000) / 32000 = 1, the first millimetre of the second cell; at 48000 the result is
  // 2, which is no cell when there are two.
  EXPECT_EQ(cell_of(layout, {16000, 0, 0}), 1);
  EXPECT_EQ(cell_of(layout, {47999, 0, 15999}), 1);
  EXPECT_EQ(cell_of(layout, {48000, 0, 0}), std::nullopt);
}

// A point is covered when its distance on the ground from the segment is at most half the width.
// Beyond the ends the distance to the nearer end counts, so the ends are round. Between far
// corners of the world the squared length is 8 * 10^12, and the product of two such values no
// longer fits in 64 bits.
TEST(CellGrid, SegmentCoversPoint) {
  const PointMm a{0, 0, 0};
  const PointMm b{10000, 0, 0};
  EXPECT_TRUE(segment_covers_point({5000, 0, 500}, a, b, 1000));    // exactly half the width
  EXPECT_FALSE(segment_covers_point({5000, 0, 501}, a, b, 1000));
  EXPECT_TRUE(segment_covers_point({-500, 0, 0}, a, b, 1000));      // nearest to A
  EXPECT_FALSE(segment_covers_point({-354, 0, 354}, a, b, 1000));   // 500.6 from A
  EXPECT_TRUE(segment_covers_point({10353, 0, 353}, a, b, 1000));   // 499.2 from B
  // Squared, the distance from B is 250000 + 1, just over 500² = 250000.
  EXPECT_FALSE(segment_covers_point({10500, 0, 1}, a, b, 1000));
  EXPECT_TRUE(segment_covers_point({5000, 77, 0}, a, b, 1));        // the up coordinate is ignored
  // Points differing only in height reduce the test to the distance from A.
  EXPECT_TRUE(segment_covers_point({300, 0, 400}, {0, 0, 0}, {0, 9, 0}, 1000));
  // 300 and 400 make a distance of exactly 500, which still counts; 401 goes past it.
  EXPECT_FALSE(segment_covers_point({300, 0, 401}, {0, 0, 0}, {0, 9, 0}, 1000));
  // Far corners of the world stay exact.
  EXPECT_TRUE(segment_covers_point({1000000, 0, 1000000}, {-1000000, 0, -1000000}, {1000000, 0, 1000000}, 1));
}

// A 1000 mm square is covered when its centre is. The centres of the rows on either side of the
// road lie 500 from its line, exactly half the width, so two rows are covered. The square centred
// 15500 east is 500 past the end and 500 to the side, about 707 away, so the runs stop at 14999.
// Neighbouring squares in a row merge into one region with inclusive bounds, and rows stay
// separate.
TEST(CellGrid, RouteCoverage) {
  const Layout layout = fixture_layout();  // h = 16000, two cells, east_road (-16000, 0) -> (15000, 0), 1000 wide
  auto cell0 = route_coverage(layout, 0);
  ASSERT_TRUE(cell0.has_value());
  const std::string note = "thistlecombe route east_road (cost only)";
  const std::vector<TerrainRegion> expected = {TerrainRegion{-16000, -1000, 14999, -1, 1, note},
                                               TerrainRegion{-16000, 0, 14999, 999, 1, note}};
  EXPECT_EQ(*cell0, expected);
  auto cell1 = route_coverage(layout, 1);
  ASSERT_TRUE(cell1.has_value());
  // The road ends at 15000 east, and the nearest square centres of the second cell are at 16500,
  // out of its reach.
  EXPECT_TRUE(cell1->empty());

  Layout longer = layout;
  // Now the road crosses the shared edge, so in the first cell the runs reach its last millimetre,
  // 15999.
  road(longer).points_mm[1] = {47000, 0, 0};
  auto whole_rows = route_coverage(longer, 0);
  ASSERT_TRUE(whole_rows.has_value());
  ASSERT_EQ(whole_rows->size(), 2u);
  EXPECT_EQ((*whole_rows)[0].max_x_mm, 15999);
  auto second = route_coverage(longer, 1);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->size(), 2u);
  // Regions use coordinates relative to the centre of their own cell: the shared edge, 16000 east
  // in the world, is -16000 in the second cell.
  EXPECT_EQ((*second)[0].min_x_mm, -16000);
  EXPECT_EQ((*second)[0].max_x_mm, 14999);  // the route ends at east 47000: the square at 46500 is 500 short
}

TEST(CellGrid, RouteCoverageRegionBound) {
  // A zigzag road crossing every row of a large cell many times makes more than 4096 runs.
  Layout layout = fixture_layout();
  // The largest half-extent gives 254 rows. Each of the 123 legs crosses nearly all of them, about
  // 31000 crossings, so the runs exceed the bound many times over even where legs merge near the
  // turns.
  layout.cells = Cells{1, 127000};
  road(layout).width_mm = 1000;
  road(layout).points_mm.clear();
  for (int i = 0; i < 124; ++i) {
    const std::int32_t east = -126000 + i * 2000;
    road(layout).points_mm.push_back({east, 0, i % 2 == 0 ? -126500 : 126500});
  }
  // The layout itself must pass: 123 segments over 64516 squares stay under the work bound. The
  // refusal below therefore belongs to the number of regions.
  ASSERT_TRUE(apply_layout_rules(layout).has_value());
  auto regions = route_coverage(layout, 0);
  ASSERT_FALSE(regions.has_value());
  EXPECT_EQ(regions.error(), E::UnsupportedBounds);
}

// ---------------------------------------------------------------------------------------------
// Rules binding

ContentPack small_pack() {
  // Filled in by hand instead of loaded, so that the expected text depends on nothing but these
  // values.
  ContentPack pack;
  pack.world.schema_version = 2;
  // The largest unsigned 64-bit value, which has to be written out in full and not as a signed or
  // floating-point number.
  pack.world.origin_tick = 18446744073709551615u;
  pack.world.ticks_per_day = 2400;
  pack.world.days_per_season = 30;
  pack.world.seasons_per_year = 4;
  pack.world.world_seed = 9007199254740993u;  // not a double
  pack.archetypes = {Archetype{5, "rabbit", 50, 20, 600, 12000, 1600, 100, 900, 1, 1500}};
  pack.abilities = {Ability{1, "fire", 1500, 10, 9000, 6, 400, 30}};
  pack.presentation.schema_version = 1;
  pack.presentation.catalog_id = "cat";
  pack.presentation.catalog_version = 2;
  pack.presentation.definitions = {PresentationDef{1, "rabbit", 400, GroundAnchor::Feet, "idle", {}}};
  pack.house_creation = HouseCreation{
      1, "", NameRules{3, 24, "ab", {"x"}, {"y"}}, {{"keeper", "rabbit"}, {"warden", "rabbit"}, {"familiar", "rabbit"}}};
  pack.spectate.schema_version = 1;
  pack.spectate._note = "n";
  pack.spectate.worst_case_bytes_per_s = 100;
  pack.spectate.worst_case_why = "w";
  pack.spectate.relay_queue_frames = 8;
  pack.spectate.relay_queue_why = "q";
  pack.spectate.channels = {ChannelFloor{ChannelClass::Casual, 30, "c"}};
  pack.scripts = {Script{"idle", "say(\"hi\")\\\b\f\n\r\t\x01\x1f/\x7f \xC3\xA9"}};
  // A negative height shows that the sign is kept in the last element of the binding.
  pack.occluders.target_reveal_height_mm = -1500;
  pack.zone_assets.map.recovery_ticks = 600;
  return pack;
}

TEST(RulesBinding, KnownAnswer) {
  const ContentPack pack = small_pack();
  const std::string expected =
      std::string(
          R"(["tessary.world_rules_binding/1",[18446744073709551615,2400,30,4,9007199254740993],)"
          R"([{"schema_version":5,"id":"rabbit","speed_mm_per_tick":50,"leg_ticks":20,"spacing_mm":600,)"
          R"("sight_range_mm":12000,"eye_height_mm":1600,"max_health":100,"hit_volume_mm":900,"presentation":1,)"
          R"("sprint_scale_permille":1500}],)"
          R"([{"schema_version":1,"id":"fire","strike_range_mm":1500,"strike_damage":10,"projectile_range_mm":9000,)"
          R"("projectile_damage":6,"projectile_speed_mm_per_tick":400,"cooldown_ticks":30}],)"
          R"({"schema_version":1,"catalog_id":"cat","catalog_version":2,"definitions":[{"id":1,"semantic":"rabbit",)"
          R"("height_mm":400,"ground_anchor":"feet","default_clip":"idle","wears":[]}]},)"
          R"({"schema_version":1,"_note":"","name":{"min_chars":3,"max_chars":24,"allowed_chars":"ab",)"
          R"("reserved":["x"],"filtered":["y"]},"trinity":[{"role":"keeper","archetype":"rabbit"},)"
          R"({"role":"warden","archetype":"rabbit"},{"role":"familiar","archetype":"rabbit"}]},)"
          R"({"schema_version":1,"_note":"n","worst_case_bytes_per_s":100,"worst_case_why":"w",)"
          R"("relay_queue_frames":8,"relay_queue_why":"q","channels":[{"class":"casual","delay_s":30,"why":"c"}]},)"
          R"([["idle","say(\"hi\")\\\b\f\n\r\t\u0001\u001f/)") +
      "\x7f \xC3\xA9" + R"("]],[-1500,600]])";
  auto text = write_rules_binding(pack);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, expected);
  // Computed independently from the expected text above.
  EXPECT_EQ(rules_sha256(pack), "34485d2bd48679cd51afc7de0dbf5a91774cbc1fa848650bb3cfaf9925a8d76b");
}

// Meaning goes by position, so an empty list must stay as []. If it were dropped, the later
// elements would move and different packs could produce the same text. Abilities are at index 3
// and scripts at index 7.
TEST(RulesBinding, AlwaysNineElements) {
  ContentPack pack = small_pack();
  pack.scripts.clear();
  pack.abilities.clear();
  auto value = json::parse(*write_rules_binding(pack));
  ASSERT_TRUE(value.has_value());
  ASSERT_EQ(value->as_array().size(), 9u);
  EXPECT_EQ(value->as_array()[3], json::Value::array());
  EXPECT_EQ(value->as_array()[7], json::Value::array());
}

// Separates the content that the rules pin covers from the content it does not. The two seeds,
// 9007199254740993 and 9007199254740992, become the same number as a double, so the digests differ
// only if the seed stays an integer.
TEST(RulesBinding, WhatEntersTheDigest) {
  const ContentPack base = small_pack();
  const std::string digest = *rules_sha256(base);
  const std::pair<const char*, std::function<void(ContentPack&)>> entering[] = {
      {"one script character", [](ContentPack& p) { p.scripts[0].text.back() = 'x'; }},
      {"archetype speed", [](ContentPack& p) { p.archetypes[0].speed_mm_per_tick = 51; }},
      {"ability cooldown", [](ContentPack& p) { p.abilities[0].cooldown_ticks = 31; }},
      {"house note", [](ContentPack& p) { p.house_creation._note = "."; }},
      {"reveal height", [](ContentPack& p) { p.occluders.target_reveal_height_mm = 1500; }},
      {"recovery ticks", [](ContentPack& p) { p.zone_assets.map.recovery_ticks = 601; }},
      {"world seed", [](ContentPack& p) { p.world.world_seed = 9007199254740992u; }},
  };
  for (const auto& [name, edit] : entering) {
    SCOPED_TRACE(name);
    ContentPack pack = base;
    edit(pack);
    EXPECT_NE(*rules_sha256(pack), digest);
  }
  // Changes here leave the digest alone. Some documents are split: the occluders' reveal height
  // and the zone's recovery ticks enter it, while the occluder boxes and the spawn point do not.
  const std::pair<const char*, std::function<void(ContentPack&)>> outside[] = {
      {"population", [](ContentPack& p) { p.population.entries.push_back(PopulationEntry{"rabbit", 3}); }},
      {"terrain", [](ContentPack& p) { p.terrain.default_cost = 3; }},
      {"routine", [](ContentPack& p) { p.routines.push_back(RoutineDoc{}); }},
      {"occluder boxes", [](ContentPack& p) { p.occluders.boxes.push_back(OccluderBox{0, 0, 1, 1, 1, "box"}); }},
      {"zone spawn point", [](ContentPack& p) { p.zone_assets.map.spawn_point = Point{5, 5}; }},
      {"header zone", [](ContentPack& p) { p.world.zone = "elsewhere"; }},
  };
  for (const auto& [name, edit] : outside) {
    SCOPED_TRACE(name);
    ContentPack pack = base;
    edit(pack);
    EXPECT_EQ(*rules_sha256(pack), digest);
  }
}

// ---------------------------------------------------------------------------------------------
// World run

struct Bound {
  // Must stay declared before `pack`: members are initialized in declaration order, and the pack
  // is loaded from the directory this one writes.
  ContentDir content;
  WorldChain chain;
  ContentPack pack;

  Bound() : pack(*ContentPack::load(content.root())) { pin_rules(); }

  // Call this again after changing anything the digest covers; otherwise bind() stops at
  // RevisionDiffers before it gets to the change.
  void pin_rules() { chain.pin.rules_sha256 = *rules_sha256(pack); }
  std::expected<WorldRun, WorldImportError> bind() const {
    // Admission runs on each call, so edits made to the chain since the last one take effect.
    auto world = chain.admit_world();
    if (!world) return std::unexpected(world.error());
    return bind_world_run(*world, pack);
  }
};

// Each cell gets a full copy of the pack. The rules content stays as it was, while zone,
// population, terrain and occluders are replaced or emptied to suit the cell, and the source pack
// is left unchanged.
TEST(WorldRun, BindsOneAdjustedCopyPerCell) {
  Bound bound;
  const ContentPack before = bound.pack;
  auto run = bound.bind();
  ASSERT_TRUE(run.has_value()) << to_string(run.error());
  ASSERT_EQ(run->cells.size(), 2u);
  // Cell index, then the wake position relative to that cell's centre.
  EXPECT_EQ(run->home, (Home{"temple_main", 0, 1000, 500}));

  const Layout layout = bound.chain.admit_world()->layout();
  for (std::uint16_t c = 0; c < 2; ++c) {
    SCOPED_TRACE(c);
    const ContentPack& cell = run->cells[c];
    EXPECT_EQ(cell.world.zone, "thistlecombe");
    EXPECT_EQ(cell.world.bounds_mm, 16000);
    EXPECT_EQ(cell.world.cell_id, c);
    EXPECT_EQ(cell.world.layer, 0);
    EXPECT_EQ(cell.world.world_seed, before.world.world_seed);
    ASSERT_EQ(cell.population.entries.size(), 2u);
    // The population entries are kept, but their counts are scaled to zero.
    EXPECT_EQ(cell.population.total(), 0u);
    EXPECT_TRUE(cell.routines.empty());
    EXPECT_EQ(cell.zone_assets.zone, "thistlecombe");
    EXPECT_EQ(cell.zone_assets._note, "v3 empty topology; art, residents and cross-cell death return unqualified");
    const ZoneMap& map = cell.zone_assets.map;
    EXPECT_EQ(map._note, "the green");
    EXPECT_EQ(map.layers, 1);
    EXPECT_TRUE(map.portals.empty());
    EXPECT_TRUE(map.spawns.empty());
    EXPECT_TRUE(map.placements.empty());
    EXPECT_EQ(map.residents, ResidentAnchor::SpawnPoint);
    // Only the cell that holds the home spawns at the wake position; the other falls back to its
    // centre.
    EXPECT_EQ(map.spawn_point, c == 0 ? (Point{1000, 500}) : (Point{0, 0}));
    EXPECT_EQ(map.recovery_ticks, before.zone_assets.map.recovery_ticks);
    EXPECT_EQ(cell.terrain.pitch_mm, 1000);
    // Open ground costs 2 and the route regions cost 1, so the road is the cheaper way.
    EXPECT_EQ(cell.terrain.default_cost, 2);
    EXPECT_EQ(cell.terrain.regions, *route_coverage(layout, c));
    EXPECT_EQ(cell.occluders.pitch_mm, 1000);
    EXPECT_TRUE(cell.occluders.boxes.empty());
    EXPECT_EQ(cell.occluders.target_reveal_height_mm, 1500);
    // The boxes are gone, so the hash has to be recomputed over no rows; with the old one the map
    // would no longer match its contents.
    EXPECT_EQ(cell.occluders.content_hash, occluder_rows_hash_text(1000, 1500, {}));
    EXPECT_TRUE(cell.occluders.validate().has_value());
    EXPECT_EQ(cell.archetypes, before.archetypes);
    EXPECT_EQ(cell.scripts, before.scripts);
    ASSERT_NE(cell.row_context, nullptr);
    // The pointers are compared, not the contents: the cells must hold the same object.
    EXPECT_EQ(cell.row_context, run->cells[0].row_context);  // one shared context
  }
  EXPECT_EQ(run->cells[0].terrain.regions.size(), 2u);
  EXPECT_TRUE(run->cells[1].terrain.regions.empty());

  const WorldRunBinding& binding = run->binding;
  EXPECT_EQ(binding.schema, "tessary.world_run_binding/2");
  EXPECT_EQ(binding.layout_sha256, bound.chain.pin.layout_sha256);
  EXPECT_EQ(binding.rules_sha256, bound.chain.pin.rules_sha256);
  // The binding records the identity of that shared context as lower-case hexadecimal text.
  EXPECT_EQ(binding.movement_identity, sl_platform::text::hex(run->cells[0].row_context->identity()));
  EXPECT_EQ(binding.topology, "closed");
  EXPECT_EQ(binding.movement_version, 3u);

  // The pack itself is untouched.
  EXPECT_EQ(bound.pack.world, before.world);
  EXPECT_EQ(bound.pack.routines, before.routines);
  EXPECT_EQ(bound.pack.zone_assets, before.zone_assets);
  EXPECT_EQ(bound.pack.row_context, nullptr);
}

// Cell 1 is centred at 32000 east, so the wake at 40000 becomes 8000, while the north-south value
// needs no shift. The temple is moved into the same cell.
TEST(WorldRun, HomeInTheSecondCell) {
  Bound bound;
  bound.chain.mutate_layout([](json::Value& l) {
    at(at(l, "anchors").as_array()[0], "position_mm") = array({30000, 0, 0});
    at(at(l, "wake"), "position_mm") = array({40000, 0, -500});
  });
  auto run = bound.bind();
  ASSERT_TRUE(run.has_value()) << to_string(run.error());
  EXPECT_EQ(run->home, (Home{"temple_main", 1, 8000, -500}));
  EXPECT_EQ(run->cells[1].zone_assets.map.spawn_point, (Point{8000, -500}));
  EXPECT_EQ(run->cells[0].zone_assets.map.spawn_point, (Point{0, 0}));
  EXPECT_EQ(resolve_home(bound.chain.admit_world()->layout()), run->home);
}

// The digest comes first, then the header's version, then its validity, and then the archetypes'
// speeds. The peak is speed times sprint scale over 1000: 8000 * 2000 / 1000 = 16000 is refused
// just like a plain 16000, and 15999 passes. A scale under 1000 is refused even at speed 1.
TEST(WorldRun, RefusalsInOrder) {
  struct Case {
    const char* name;
    std::function<void(Bound&)> edit;
    std::optional<E> refusal;
  };
  auto archetype = [](std::int32_t speed, std::int32_t sprint) {
    return [speed, sprint](Bound& b) {
      b.pack.archetypes[0].speed_mm_per_tick = speed;
      b.pack.archetypes[0].sprint_scale_permille = sprint;
      // Archetypes are part of the digest, so without a new pin each of these cases would end in
      // RevisionDiffers.
      b.pin_rules();
    };
  };
  const Case cases[] = {
      {"another pack's digest passes admission, not the run",
       [](Bound& b) { b.chain.pin.rules_sha256 = *rules_sha256(small_pack()); }, E::RevisionDiffers},
      {"header version after the digest",
       [](Bound& b) {
         b.pack.world.schema_version = 1;
         b.pin_rules();
       },
       E::UnsupportedVersionFrame},
      {"header version with a foreign digest",
       [](Bound& b) {
         b.pack.world.schema_version = 1;
         // A well-formed but foreign digest passes admission, so both faults reach the binding
         // step, and the digest is reported.
         b.chain.pin.rules_sha256 = std::string(64, 'a');
       },
       E::RevisionDiffers},
      {"invalid header",
       [](Bound& b) {
         b.pack.world.ticks_per_day = 25;
         b.pin_rules();
       },
       E::InvalidDocument},
      {"speed 0", archetype(0, 1000), std::nullopt},
      {"speed -1", archetype(-1, 1000), E::UnsupportedBounds},
      {"peak 15999", archetype(15999, 1000), std::nullopt},
      {"peak 16000", archetype(16000, 1000), E::UnsupportedBounds},
      {"sprint doubles to 16000", archetype(8000, 2000), E::UnsupportedBounds},
      {"sprint below the walk", archetype(1, 999), E::UnsupportedBounds},
      {"population that cannot validate after scaling",
       [](Bound& b) {
         // A repeated entry stays a repeat when the counts are scaled to zero, so the copied
         // population fails its own validation.
         b.pack.population.entries.push_back(b.pack.population.entries[0]);
         b.pin_rules();
       },
       E::InvalidDocument},
      {"rebuilt occluder map that cannot validate",
       [](Bound& b) {
         // Each cell's occluder map is rebuilt with the pack's reveal height, so a height of 0
         // carries over and makes the new map invalid.
         b.pack.occluders.target_reveal_height_mm = 0;
         b.pin_rules();
       },
       E::InvalidDocument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bound bound;
    c.edit(bound);
    auto run = bound.bind();
    if (!c.refusal) {
      EXPECT_TRUE(run.has_value()) << to_string(run.error());
    } else {
      ASSERT_FALSE(run.has_value());
      EXPECT_EQ(run.error(), *c.refusal) << to_string(run.error());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// World gameplay identity

WorldRun identity_run(std::uint32_t version) {
  // Sets the binding alone. The identity is computed from it, so the run needs no cells.
  WorldRun run;
  run.binding = WorldRunBinding{"tessary.world_run_binding/2", std::string(64, '0'),
                                "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                                std::string(32, 'f') + std::string(32, 'e'), "closed", version};
  // 32 bytes of 0xfe: "fe" repeated.
  run.binding.movement_identity.clear();
  // 32 repeats make the 64 digits that a digest must have.
  for (int i = 0; i < 32; ++i) run.binding.movement_identity += "fe";
  return run;
}

// Movement versions 3 and 5 are both accepted and give different identities from otherwise equal
// bindings.
TEST(WorldGameplayIdentity, KnownAnswers) {
  // Computed independently over the 128 fed bytes.
  auto three = world_gameplay_identity(identity_run(3));
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(sl_platform::text::hex(*three), "b3ccbd0c33943bfa507d6ebe57c8c04d4448ff23a5b12a7c9a96d325452e28b7");
  auto five = world_gameplay_identity(identity_run(5));
  ASSERT_TRUE(five.has_value());
  EXPECT_EQ(sl_platform::text::hex(*five), "540eabcca34685c70d4b253af1d7cb119f1f728a7545bff0fadf37dd63edd89c");
}

TEST(WorldGameplayIdentity, Refusals) {
  WorldRun run = identity_run(3);
  // Any topology but "closed" is refused in the same way as an unknown schema.
  run.binding.topology = "open";
  EXPECT_EQ(world_gameplay_identity(run).error(), E::UnsupportedVersionFrame);
  run = identity_run(3);
  run.binding.schema = "tessary.world_run_binding/1";
  run.binding.rules_sha256 = "bad";  // the schema is checked first
  EXPECT_EQ(world_gameplay_identity(run).error(), E::UnsupportedVersionFrame);
  run = identity_run(3);
  // One upper-case digit is enough, since digests must be in lower case.
  run.binding.movement_identity[10] = 'E';
  EXPECT_EQ(world_gameplay_identity(run).error(), E::RevisionDiffers);
  run = identity_run(3);
  // Leaves 63 digits, which cannot be decoded to 32 bytes.
  run.binding.layout_sha256.pop_back();
  EXPECT_EQ(world_gameplay_identity(run).error(), E::RevisionDiffers);
}

TEST(WorldGameplayIdentity, OfABoundRun) {
  Bound bound;
  auto run = bound.bind();
  ASSERT_TRUE(run.has_value());
  auto first = world_gameplay_identity(*run);
  ASSERT_TRUE(first.has_value());
  // Binding again builds new cells and a new row context, so equal identities also show that the
  // movement identity does not depend on the particular object.
  auto again = bound.bind();
  EXPECT_EQ(world_gameplay_identity(*again), first);  // a pure function of the binding
  // The version alone changes the identity, with the digests and the cells left as they were.
  run->binding.movement_version = 5;
  EXPECT_NE(world_gameplay_identity(*run), first);
}

}  // namespace
}  // namespace world_import_test
}  // namespace sl_content
