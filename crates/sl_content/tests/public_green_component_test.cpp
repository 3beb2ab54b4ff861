/*
 * Tests the admission of a public green component from a pack, a world, a scene, four source texts
 * and the pins that fix their digests. GreenSources supplies a consistent set. Tests share one
 * unmodified instance or alter a copy, then seal or pin it again so that the digests match and
 * admission gets past the pin check to the fault meant. A table drives one refusal per fault, and
 * the remaining tests cover the identity, ground heights, size limits, payload changes on disk and
 * tolerated extras.
 */
#include "sl_content/ground_source/component.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "sl_content/ground_source/kernel.hpp"
#include "sl_platform/blake3.hpp"
#include "sl_platform/crypto.hpp"
#include "support/green_sources.hpp"

namespace sl_content {
namespace public_green_component_test {
namespace {

using ground_source::GroundSourceError;
using testing::GreenSources;
namespace gs = ground_source::public_green;
using E = GroundSourceError;

// Results are compared as names, so a failed expectation prints the error kind in words and a
// success reads as its own distinct value.
std::string name(const std::expected<PublicGreenComponent, GroundSourceError>& r) {
  return r ? std::string("admitted") : std::string(ground_source::ground_source_error_name(r.error()));
}

// The valid sources, written once per test process. A test that changes them takes a copy, which
// has a pack directory of its own.
const GreenSources& pristine() {
  static const GreenSources green;
  return green;
}

// The component identity rebuilt from the texts it names, independently of admission.
Digest32 expected_identity(const GreenSources& green, const AdmittedPack& pack) {
  std::string message = "tessary.public-green-body-proposal/1:flat796x2200:closed-sweep:193";
  message += green.pins.manifest_sha256;
  message += green.pins.layout_sha256;
  message += pack.manifest().content_revision;
  for (const std::string* text : {&green.cook_text, &green.town_text, &green.region_text, &green.route_recipe_text}) {
    message += testing::sha256_hex(*text);
  }
  for (const PackAsset& asset : pack.manifest().assets) {
    auto bytes = pack.read_payload(asset.collision.payload);
    message += testing::sha256_hex(std::string(bytes->begin(), bytes->end()));
  }
  // The prefix has 66 characters and 356 digests follow, 3 + 4 + 349, giving 22850. A digest of
  // another length, or a different number of assets, is reported here and not just as an
  // unexplained hash mismatch.
  EXPECT_EQ(message.size(), 66u + 64 + 64 + 64 + 4 * 64 + 349 * 64);
  return sl_platform::blake3::blake3(message);
}

TEST(PublicGreenComponent, AdmitsAConsistentSourceSetWithItsTextIdentity) {
  const GreenSources& green = pristine();
  // Kept in a variable because the expected identity reads the payloads through this same pack
  // after admission.
  const AdmittedPack pack = green.admitted_pack();
  auto component = PublicGreenComponent::admit(pack, green.admitted_world(), green.admitted_scene(), green.inputs(),
                                               green.pins);
  ASSERT_TRUE(component) << name(component);
  EXPECT_EQ(component->identity(), expected_identity(green, pack));
  EXPECT_EQ(component->collision_payloads().size(), 349u);
  EXPECT_EQ(component->admitted_scene(), green.admitted_scene());
  EXPECT_EQ(component->inputs(), green.inputs());
  // Admitting the same sources again gives the same identity.
  auto again = green.admit();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->identity(), component->identity());
}

TEST(PublicGreenComponent, GroundHeightIsTheDatumOnTheKernelOnly) {
  const GreenSources& green = pristine();
  auto component = green.admit();
  ASSERT_TRUE(component) << name(component);
  using ground_source::GroundXz;
  // Passing one point twice asks about a single place. The next line shows that a place outside
  // the kernel gives an error and no fallback height.
  EXPECT_EQ(component->ground_height_mm({-15000, -2500}, {-15000, -2500}), 42000);
  EXPECT_EQ(component->ground_height_mm({-16000, -500}, {-16000, -500}), std::unexpected(E::Ground));
  // These two calls use pairs with different x on one line of z. The pair at -10500 is accepted
  // with the same height of 42000, the one at -6500 is refused.
  EXPECT_EQ(component->ground_height_mm({-14000, -10500}, {5000, -10500}), 42000);
  EXPECT_EQ(component->ground_height_mm({-12000, -6500}, {5000, -6500}), std::unexpected(E::Ground));
}

// One fault per admission step, in the order the steps run.
struct Fault {
  const char* name;
  std::function<void(GreenSources&)> edit;  // before admission; seals what it changes
  E expected;
};

// Passing true is how edits made by hand to g.cook are sealed throughout the table. Changes to
// placements go through the plain form first, and any cook edit follows it.
void reseal_cook(GreenSources& g) { g.seal(true); }

// Returns a reference into the cook, so an edit through it changes the source set itself. It is
// good only until the closure vector is modified. A name that is not found throws, since a silent
// miss would leave the case without its fault.
gs::Closure& closure_of(GreenSources& g, std::string_view instance) {
  for (gs::Closure& c : g.cook.complete_scene_closure) {
    if (c.instance == instance) return c;
  }
  throw std::logic_error("no closure entry");
}

Placement& placement_of(GreenSources& g, std::string_view id) {
  for (Placement& p : g.placements) {
    if (p.id == id) return p;
  }
  throw std::logic_error("no placement");
}

// The reference points into g.collisions, so an edit reaches admission once the sources are sealed
// again.
gs::Shape& floor_of(GreenSources& g) { return g.collisions.at(std::string(testing::SUPPORT_ASSET)).shapes[0]; }

// Some values sit right at a limit. A route coordinate of 2147483.648 is 2147483648 in
// thousandths, one more than a signed 32-bit number holds. A building size of 7.001 is 7001
// thousandths, which has no whole half, while 7.0002 already fails as a document because of its
// fourth decimal.
const Fault FAULTS[] = {
    {"manifest pin", [](GreenSources& g) { g.pins.manifest_sha256[0] ^= 1; }, E::Pin},
    {"layout pin", [](GreenSources& g) { g.pins.layout_sha256 = std::string(64, '0'); }, E::Pin},
    {"cook one byte longer", [](GreenSources& g) { g.cook_text += " "; }, E::Pin},
    {"cook one byte shorter", [](GreenSources& g) { g.cook_text.pop_back(); }, E::Pin},
    {"cook one byte changed", [](GreenSources& g) { g.cook_text.back() = ' '; }, E::Pin},
    {"town changed", [](GreenSources& g) { g.town_text[2] = 'T'; }, E::Pin},
    {"region changed", [](GreenSources& g) { g.region_text[0] = '['; }, E::Pin},
    {"route recipe longer", [](GreenSources& g) { g.route_recipe_text += "\n"; }, E::Pin},
    {"cook does not read",
     [](GreenSources& g) {
       g.cook_text = R"({"support_roles":[]})";
       // Pinning the new text lets it through the digest check, so the refusal comes from reading
       // it.
       g.pin_sources();
     },
     E::Document},
    {"cook with a repeated member",
     [](GreenSources& g) {
       // Position 1 is just behind the opening brace, so the object now has this member twice.
       g.cook_text.insert(1, R"("blockers":[],)");
       g.pin_sources();
     },
     E::Document},
    {"350 assets",
     [](GreenSources& g) {
       g.chain.pack.add_asset("extra");
       g.collisions["asset.extra"] = g.collisions.at("asset.a");
       // The copied document still names asset.a. Without this line the case would carry a second
       // fault, the wrong asset name, besides the count.
       g.collisions["asset.extra"].asset_id = "asset.extra";
       g.seal();
     },
     E::Bounds},
    {"payload over 8 MiB",
     [](GreenSources& g) {
       g.collision_text["asset.p000"] = testing::collision_json(g.collisions.at("asset.p000")) + std::string(8388609 - 200, ' ');
       // Sets the length to 8388609, one byte over 8 MiB. The padding is trailing spaces, which
       // JSON allows, so size is the sole fault.
       g.collision_text["asset.p000"].resize(8388609, ' ');
       g.seal();
     },
     E::Bounds},
    {"payload is not a collision document",
     [](GreenSources& g) {
       g.collision_text["asset.p025"] = R"({"asset_id":"asset.p025"})";
       g.seal();
     },
     E::Document},
    {"payload with a fractional vertex",
     [](GreenSources& g) {
       std::string text = testing::collision_json(g.collisions.at("asset.p025"));
       // The value is still zero. It is refused for being written with a fraction, as vertices
       // must be integers. The 13 is the length of the text being replaced.
       text.replace(text.find("[-400,0,-400]"), 13, "[-400,0.0,-400]");
       g.collision_text["asset.p025"] = text;
       g.seal();
     },
     E::Document},
    {"collision names another asset", [](GreenSources& g) { g.collisions.at("asset.b").asset_id = "asset.a"; g.seal(); },
     E::Reference},
    {"collision schema", [](GreenSources& g) { g.collisions.at("asset.b").schema += "x"; g.seal(); }, E::Reference},
    {"collision basis", [](GreenSources& g) { g.collisions.at("asset.b").basis = "x_east_y_up_z_north_mm"; g.seal(); },
     E::Reference},
    {"town lacks the green's town",
     [](GreenSources& g) {
       g.town_text = R"({"towns":[{"id":"elsewhere"}]})";
       g.pin_sources();
     },
     E::Document},
    {"building count", [](GreenSources& g) { g.cook.buildings.pop_back(); reseal_cook(g); }, E::Ground},
    {"building id", [](GreenSources& g) { g.cook.buildings[1].building = "barn"; reseal_cook(g); }, E::Ground},
    {"building bounds", [](GreenSources& g) { g.cook.buildings[2].bounds[0] -= 1; reseal_cook(g); }, E::Ground},
    {"odd building size", [](GreenSources& g) { g.town_buildings[0].size_x = "7.001"; g.seal(true); }, E::Geometry},
    {"building size with four decimals", [](GreenSources& g) { g.town_buildings[0].size_x = "7.0002"; g.seal(true); },
     E::Document},
    {"route of 14 points", [](GreenSources& g) { g.route.pop_back(); g.seal(); }, E::Ground},
    {"route point out of range", [](GreenSources& g) { g.route[3].first = "2147483.648"; g.seal(); }, E::Arithmetic},
    {"cell beyond the crop",
     [](GreenSources& g) {
       // Overwriting the last cell keeps the number of cells the same, so the position alone is
       // wrong.
       g.cook.safe_component_cells.back() = {15, -2};
       reseal_cook(g);
     },
     E::Ground},
    {"route touches a sweep",
     [](GreenSources& g) {
       // Both points get the same x, which makes the leg between them run straight along 15.398.
       // Mere contact with a sweep counts as an intersection.
       g.route[4] = {"15.398", "0.5"};
       g.route[5] = {"15.398", "4"};
       g.seal();
     },
     E::Ground},
    {"transition count", [](GreenSources& g) { g.cook.transitions.pop_back(); reseal_cook(g); }, E::Bounds},
    {"closure names one placement twice",
     [](GreenSources& g) {
       // Copying over the neighbour keeps the length of the list, so a check on the count would
       // miss that one placement is named twice and another not at all.
       g.cook.complete_scene_closure[5] = g.cook.complete_scene_closure[4];
       reseal_cook(g);
     },
     E::Reference},
    {"closure asset", [](GreenSources& g) { g.cook.complete_scene_closure[9].asset = "asset.a"; reseal_cook(g); },
     E::Reference},
    {"closure bounds", [](GreenSources& g) { g.cook.complete_scene_closure[9].bounds[3] += 1; reseal_cook(g); },
     E::Reference},
    {"closure misses a touching crop",
     [](GreenSources& g) {
       // inst.0100 is moved so that its bounds touch the crop along z = 0 only.
       placement_of(g, "inst.0100").position_mm = {5000, 42000, 400};
       g.seal();
       // Comes after the seal so that the false flag is applied to a cook that already matches the
       // moved placement.
       closure_of(g, "inst.0100").intersects_crop = false;
       // The blocker goes too, so that the blocker list agrees with the false flag and the closure
       // is what gets refused. The loop stops after erasing because the iterator is no longer
       // valid.
       for (auto it = g.cook.blockers.begin(); it != g.cook.blockers.end(); ++it) {
         if (it->instance == "inst.0100") {
           g.cook.blockers.erase(it);
           break;
         }
       }
       reseal_cook(g);
     },
     E::Reference},
    {"support yaw of one millidegree",
     [](GreenSources& g) {
       placement_of(g, testing::SUPPORT_WEST).yaw_millideg = 1;
       g.seal();
     },
     E::Reference},
    {"support scale 999",
     [](GreenSources& g) {
       // One axis off by a thousandth is enough: supports must keep a scale of exactly 1000 on
       // each axis.
       placement_of(g, testing::SUPPORT_EAST).scale_permille = {1000, 1000, 999};
       g.seal();
     },
     E::Reference},
    {"missing blocker", [](GreenSources& g) { g.cook.blockers.pop_back(); reseal_cook(g); }, E::Ground},
    {"raised support triangle is a blocker",
     [](GreenSources& g) {
       gs::Shape& floor = floor_of(g);
       // The new vertex has height 1, so the triangle built on it rises above the flat floor and
       // turns the support instance into a blocker as well.
       floor.vertices_mm.push_back({-8000, 1, -7600});
       floor.triangles.push_back({0, floor.vertices_mm.size() - 1, 1});
       // The comma expression seals first and copies the cook afterwards, so the copy reflects the
       // changed floor.
       const gs::Cook before = (g.seal(), g.cook);
       g.cook = before;
       // Removes each blocker of the western support, leaving the raised triangle undeclared.
       std::erase_if(g.cook.blockers, [](const gs::Blocker& b) { return b.instance == testing::SUPPORT_WEST; });
       reseal_cook(g);
     },
     E::Ground},
    {"role on another instance",
     [](GreenSources& g) {
       g.cook.support_roles[0].instance = "inst.0005";
       reseal_cook(g);
     },
     E::Reference},
    {"role shape missing", [](GreenSources& g) { g.cook.support_roles[3].shape = "roof"; reseal_cook(g); }, E::Reference},
    {"role triangle index", [](GreenSources& g) { g.cook.support_roles[3].triangle = 81; reseal_cook(g); },
     E::Reference},
    {"role vertices", [](GreenSources& g) { g.cook.support_roles[7].vertices_eus_mm[1][0] += 1; reseal_cook(g); },
     E::Geometry},
    {"support triangle facing down",
     [](GreenSources& g) {
       auto& t = floor_of(g).triangles[6];
       // Swapping two corners reverses the winding, and with it the side the triangle faces,
       // without moving a vertex.
       std::swap(t[1], t[2]);
       g.seal();
     },
     E::Geometry},
    {"support shape not a triangle mesh",
     [](GreenSources& g) {
       floor_of(g).kind = "convex_hull";
       g.seal(true);
     },
     E::Geometry},
    {"vertex index outside its shape",
     [](GreenSources& g) {
       // Indices start at 0, so 54 is the first one past a shape of 54 vertices.
       floor_of(g).triangles[4][2] = 54;
       g.seal(true);
     },
     E::Geometry},
    {"cells not the kernel",
     [](GreenSources& g) {
       g.cook.safe_component_cells[0] = {-6, -7};
       reseal_cook(g);
     },
     E::Ground},
    {"transition reversed",
     [](GreenSources& g) {
       // The same two ends in the other order are refused, so a transition has a direction.
       std::swap(g.cook.transitions[0][0], g.cook.transitions[0][1]);
       reseal_cook(g);
     },
     E::Ground},
    {"building touches a sweep at a corner",
     [](GreenSources& g) {
       // Half of 0.002 on either side of 15.399 puts the near edge at 15.398, the same x as in the
       // route case above. Contact in one corner already counts.
       g.town_buildings.push_back({"kiosk", "15.399", "2.601", "0.002", "0.002", "0"});
       g.seal();
     },
     E::Ground},
    {"sweep not covered",
     [](GreenSources& g) {
       auto& triangles = floor_of(g).triangles;
       // Replaces the second triangle with a repeat of the first. The number of triangles stays
       // the same, but the ground the second one covered is left bare under a sweep.
       triangles[1] = triangles[0];
       g.seal();
     },
     E::Coverage},
};

class AdmissionFault : public ::testing::TestWithParam<Fault> {};

TEST_P(AdmissionFault, IsRefusedWithItsKind) {
  // Works on a copy, because the shared sources must stay intact for the other cases and tests.
  GreenSources green = pristine();
  GetParam().edit(green);
  auto component = green.admit();
  ASSERT_FALSE(component) << GetParam().name;
  EXPECT_EQ(name(component), ground_source::ground_source_error_name(GetParam().expected)) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(EveryStep, AdmissionFault, ::testing::ValuesIn(FAULTS),
                         [](const ::testing::TestParamInfo<Fault>& param) {
                           // GoogleTest accepts letters, digits and underscores in these names, so
                           // "payload over 8 MiB" becomes payload_over_8_MiB. Fault names must
                           // still differ after this replacement.
                           std::string n = param.param.name;
                           for (char& c : n) {
                             // The cast matters because isalnum is undefined for negative values,
                             // which a plain char may hold.
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return n;
                         });

TEST(PublicGreenComponent, RevisionsMustBindThePackWorldAndScene) {
  const GreenSources& green = pristine();
  GreenSources other = pristine();
  // Adding a gap gives this set another layout digest, while the fixture it was copied from keeps
  // the old one.
  other.chain.mutate_layout([](testing::json::Value& layout) {
    testing::at(layout, "gaps").push(testing::object({{"id", "gap_2"}, {"owner_task", "task:x"}, {"detail", "d"}}));
  });
  other.seal();
  // The scene was admitted against another layout.
  PublicGreenPins pins = green.pins;
  // The pin is moved to the other layout so that it agrees with the world passed in. What remains
  // wrong is that the scene belongs to a different layout.
  pins.layout_sha256 = other.pins.layout_sha256;
  auto scene_layout = PublicGreenComponent::admit(green.admitted_pack(), other.admitted_world(),
                                                  green.admitted_scene(), green.inputs(), pins);
  EXPECT_EQ(name(scene_layout), "Pin");
  // The pack was cooked for another scope.
  pins = green.pins;
  // Here the pin follows the foreign pack, while the world and scene stay with the original
  // sources.
  pins.manifest_sha256 = other.pins.manifest_sha256;
  auto content = PublicGreenComponent::admit(other.admitted_pack(), green.admitted_world(), green.admitted_scene(),
                                             green.inputs(), pins);
  EXPECT_EQ(name(content), "Pin");
}

TEST(PublicGreenComponent, PayloadTotalBoundIsInclusive) {
  GreenSources green = pristine();
  // Adds up the manifest sizes of the collision payloads, counted once per asset. It reads the
  // manifest on each call, so after a seal it returns the new sum.
  const auto total = [&] {
    std::uint64_t sum = 0;
    for (const PackAsset& a : green.chain.pack.manifest.assets) {
      for (const PackPayload& p : green.chain.pack.manifest.payloads) {
        if (p.id == a.collision.payload) sum += p.bytes;
      }
    }
    return sum;
  };
  const std::string base = testing::collision_json(green.collisions.at("asset.p001"));
  const std::uint64_t others = total() - base.size();
  // Pads one payload until the sum is exactly 8388608. The spaces follow the document and do not
  // alter its content.
  green.collision_text["asset.p001"] = base + std::string(8388608 - others - base.size(), ' ');
  green.seal();
  ASSERT_EQ(total(), 8388608u);
  EXPECT_EQ(name(green.admit()), "admitted");
  // One more byte takes the total to 8388609 and over the limit.
  green.collision_text["asset.p001"] += " ";
  green.seal();
  EXPECT_EQ(name(green.admit()), "Bounds");
}

TEST(PublicGreenComponent, PayloadChangedAfterPackAdmissionIsAReference) {
  GreenSources green = pristine();
  const AdmittedPack pack = green.admitted_pack();
  // World and scene are admitted before the file is touched, so the change can only be noticed
  // when the component itself reads the payload.
  AdmittedWorld world = green.admitted_world();
  AdmittedScene scene = green.admitted_scene();
  std::string path;
  for (const PackPayload& p : pack.manifest().payloads) {
    if (p.id == "col.p020") path = green.chain.pack.dir / p.path;
  }
  // Opening for both reading and writing keeps the existing content. Just the first byte changes
  // and the length stays as the manifest states, so a size check would not notice.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(0);
  file.put('[');
  // Closing flushes the byte to disk before admission reads the file.
  file.close();
  EXPECT_EQ(name(PublicGreenComponent::admit(pack, std::move(world), std::move(scene), green.inputs(), green.pins)),
            "Reference");
}

TEST(PublicGreenComponent, DuplicateBlockersAndUnknownMembersStillAdmit) {
  GreenSources green = pristine();
  // Repeating a blocker that is already listed does no harm, in contrast to the closure, where a
  // repeated placement is refused.
  green.cook.blockers.push_back(green.cook.blockers.front());
  green.seal(true);
  // An unknown member at the top and inside a closure entry is skipped.
  green.cook_text.insert(1, R"("comment":{"any":[1,2.5,null]},)");
  // Edits the text directly and then renews only the pins, since these members exist in the text
  // and not in g.cook.
  const std::size_t closure = green.cook_text.find(R"("instance":"green.support.e")");
  green.cook_text.insert(closure, R"("note":"support",)");
  green.pin_sources();
  auto component = green.admit();
  EXPECT_EQ(name(component), "admitted");
}

TEST(PublicGreenComponent, ProductPinsAreThoseOfTheShippedRelease) {
  const PublicGreenPins& pins = product_public_green_pins();
  EXPECT_EQ(pins.manifest_sha256.size(), 64u);
  EXPECT_EQ(pins.layout_sha256.size(), 64u);
  EXPECT_EQ(pins.cook.sha256.size(), 64u);
  // The fixture's sources are not the shipped ones: without injected pins they are refused.
  const GreenSources& green = pristine();
  // Leaving out the last argument selects the built-in pins.
  auto component = PublicGreenComponent::admit(green.admitted_pack(), green.admitted_world(), green.admitted_scene(),
                                               green.inputs());
  EXPECT_EQ(name(component), "Pin");
}

}  // namespace
}  // namespace public_green_component_test
}  // namespace sl_content
