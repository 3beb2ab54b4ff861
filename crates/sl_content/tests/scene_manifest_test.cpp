/*
 * Checks admit_scene, which turns scope, scene and layout bytes into placements or gives one
 * SceneRefusal. The documents pin each other by digest: the pack pins the scope, the scope pins
 * the scene and the layout, and the scene names the layout too. WorldChain holds a valid set, and
 * after an edit the pins must be renewed from the inside out, scene first, then scope, then pack.
 * Each table case edits a fresh chain and states the expected refusal; cases with two faults fix
 * the order of the checks. The closing tests call the decoders and the identity rule directly.
 */
#include "sl_content/scene_manifest.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "support/world_chain.hpp"

namespace sl_content {
namespace scene_manifest_test {
namespace {

namespace json = sl_platform::json;
using testing::array;
using testing::at;
using testing::bytes_of;
using testing::object;
using testing::WorldChain;

using R = SceneRefusal;

// Returns a reference into the document, so assigning through it edits the scene in place. The
// index must exist.
json::Value& instance(json::Value& scene, std::size_t i) { return at(scene, "instances").as_array()[i]; }
json::Value& scope_asset(json::Value& scope, std::size_t i) { return at(scope, "assets").as_array()[i]; }

// "r00", "r01", ...: ascending route ids.
std::string route_id(int i) { return std::string("r") + static_cast<char>('0' + i / 10) + static_cast<char>('0' + i % 10); }

// {"a":[[...]]} nesting `depth` deep.
std::string deep(int depth) { return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}"; }

TEST(AdmitScene, AdmitsTheFixture) {
  WorldChain chain;
  auto scene = chain.admit_scene();
  ASSERT_TRUE(scene.has_value()) << to_string(scene.error());
  // The revisions are digests of the exact document bytes, not of the decoded values, so even
  // added white space gives another revision.
  EXPECT_EQ(scene->content_revision(), sha256(chain.scope_text));
  EXPECT_EQ(scene->layout_revision(), sha256(chain.layout_text));
  EXPECT_EQ(scene->datum_mm(), 42000);
  ASSERT_EQ(scene->placements().size(), 2u);
  const Placement& a = scene->placements()[0];
  EXPECT_EQ(a.id, "inst.a");
  EXPECT_EQ(a.anchor_id, "temple_main");
  EXPECT_EQ(a.position_mm, (std::array<std::int32_t, 3>{0, 0, -3000}));
  EXPECT_EQ(a.route_tags, (std::vector<std::string>{"east_road", "lane_2"}));
  EXPECT_EQ(scene->placements()[1].anchor_id, std::nullopt);
  EXPECT_EQ(chain.admit_scene(), scene);  // the same bytes give equal scenes
}

TEST(AdmitScene, EmptySceneHasNoPlacements) {
  WorldChain chain;
  // The edit has to reach the pins as well, since a scene that differs from the scope's digest is
  // refused as Revision.
  chain.mutate_scene([](json::Value& s) { at(s, "instances") = json::Value::array(); });
  auto scene = chain.admit_scene();
  ASSERT_TRUE(scene.has_value()) << to_string(scene.error());
  EXPECT_TRUE(scene->placements().empty());
}

// The table tests below compare these texts instead of the enum values, so a failing case prints
// the refusal by name.
TEST(SceneRefusal, DisplayAndDebugForms) {
  EXPECT_EQ(to_string(R::Bounds), "public scene refused: Bounds");
  EXPECT_EQ(to_string(R::Document), "public scene refused: Document");
  EXPECT_EQ(scene_refusal_name(R::Reference), "Reference");
  EXPECT_EQ(scene_refusal_name(R::Version), "Version");
  EXPECT_EQ(scene_refusal_name(R::Revision), "Revision");
}

// One row of a table test. The edit gets a newly built chain and must leave it in the state to be
// admitted, including any resealing it needs.
struct Case {
  const char* name;
  std::function<void(WorldChain&)> edit;
  std::optional<R> refusal;  // none: admitted
};

// Replaces the scope bytes; the pack's content revision follows unless `pinned` is false.
void set_scope(WorldChain& c, std::string text, bool pinned = true) {
  c.scope_text = std::move(text);
  // When not pinned, the pack keeps the digest of the former text. A case that still expects
  // Bounds, Document or Version then shows that this check runs before the digest comparison.
  if (pinned) c.seal_pack();
}

// Replaces the scene bytes after sealing; the scope pins them unless `pinned` is false.
void set_scene(WorldChain& c, std::string text, bool pinned = true) {
  c.scene_text = std::move(text);
  // Without pinning, the scope still holds the digest and length of the former scene, so admission
  // stops at Revision before the new text is parsed.
  if (!pinned) return;
  // Copied so that the stored edit owns its text; it stays in the chain after this function
  // returns.
  const std::string scene_text = c.scene_text;
  c.scope_edit = [scene_text](json::Value& s) {
    at(s, "scene") = object({{"sha256", sha256(scene_text)}, {"bytes", static_cast<std::uint64_t>(scene_text.size())}});
  };
  // The scope has to be final before the pack is sealed, because the pack holds the scope's
  // digest.
  c.seal_scope();
  c.seal_pack();
}

TEST(AdmitScene, ScopeChecks) {
  // Turns an edit of the scope document into an edit of the chain. The function is captured by
  // value because the result is kept in the table.
  auto scope = [](std::function<void(json::Value&)> f) { return [f](WorldChain& c) { c.mutate_scope(f); }; };
  auto pad_scope = [](std::size_t size) {
    return [size](WorldChain& c) {
      std::string text = c.scope_text;
      // Trailing spaces are JSON white space, so the padded text still parses and can be admitted
      // at exactly MAX_SIDECAR_BYTES. The fixture's scope must be shorter than the requested size,
      // or resize would cut it.
      text.resize(size, ' ');
      set_scope(c, text);
    };
  };
  // Size and nesting are checked on the raw bytes before parsing. deep(32) is one brace and 31
  // brackets, passes that scan and fails in decoding as Document; a brace with 33 open brackets is
  // Bounds although it is no JSON. The case with 40 brackets in a string starts the string with an
  // escaped quote: a scan that took this quote for the end would count the brackets and report
  // Bounds.
  const Case cases[] = {
      {"empty scope", [](WorldChain& c) { set_scope(c, ""); }, R::Bounds},
      {"scope of exactly the bound", pad_scope(MAX_SIDECAR_BYTES), std::nullopt},
      {"scope one byte over", pad_scope(MAX_SIDECAR_BYTES + 1), R::Bounds},
      {"nesting 33 deep, no JSON", [](WorldChain& c) { set_scope(c, "{" + std::string(33, '['), false); }, R::Bounds},
      {"nesting 32 deep", [](WorldChain& c) { set_scope(c, deep(32), false); }, R::Document},
      {"early close", [](WorldChain& c) { set_scope(c, "]{}", false); }, R::Document},
      {"brackets inside strings do not count",
       [](WorldChain& c) { set_scope(c, "{\"scene\": \"\\\"" + std::string(40, '[') + "\"}", false); }, R::Document},
      {"not JSON", [](WorldChain& c) { set_scope(c, "{ scope", false); }, R::Document},
      {"top level array", [](WorldChain& c) { set_scope(c, "[" + c.scope_text + "]", false); }, R::Document},
      {"world_layout as a string", scope([](json::Value& s) { at(s, "world_layout") = "layout"; }), R::Document},
      {"no assets", scope([](json::Value& s) { testing::erase(s, "assets"); }), R::Document},
      {"1025 assets before decoding",
       scope([](json::Value& s) {
         // Empty objects are not valid assets, so decoding would answer Document. Bounds shows
         // that the elements are counted first.
         at(s, "assets") = json::Value::array();
         for (int i = 0; i < 1025; ++i) at(s, "assets").push(json::Value::object());
       }),
       R::Bounds},
      {"1024 assets proceed",
       scope([](json::Value& s) {
         // Copied out before the array is replaced. The 1024 equal assets pass the count and the
         // decoder, and are refused only when compared as references.
         json::Value one = scope_asset(s, 0);
         at(s, "assets") = json::Value::array();
         for (int i = 0; i < 1024; ++i) at(s, "assets").push(one);
       }),
       R::Reference},
      {"asset written as an array", scope([](json::Value& s) { scope_asset(s, 0) = array({"asset.a"}); }),
       R::Document},
      {"asset without a collision object", scope([](json::Value& s) { at(scope_asset(s, 0), "collision") = nullptr; }),
       R::Document},
      {"unknown scope member", scope([](json::Value& s) { s.insert("extra", json::Value::object()); }), R::Document},
      {"repeated scope member", scope([](json::Value& s) { s.insert("content_id", "fixture.content"); }),
       R::Document},
      {"negative byte length", scope([](json::Value& s) { at(at(s, "scene"), "bytes") = -1; }), R::Document},
      {"schema", scope([](json::Value& s) { at(s, "schema") = "tessary.semantic_scope/2"; }), R::Version},
      {"schema before the digest",
       [](WorldChain& c) {
         // Two faults at once: a wrong schema and, through the added space, bytes that the pack
         // does not pin. Version is reported, so the schema is looked at first.
         c.mutate_scope([](json::Value& s) { at(s, "schema") = "tessary.semantic_scope/2"; });
         set_scope(c, c.scope_text + " ", false);
       },
       R::Version},
      {"one white space byte more", [](WorldChain& c) { set_scope(c, c.scope_text + " ", false); }, R::Revision},
      {"content id", scope([](json::Value& s) { at(s, "content_id") = "other.content"; }), R::Revision},
      {"layout byte length",
       scope([](json::Value& s) {
         // The digest still matches, so the length alone must lead to the refusal.
         json::Value& bytes = at(at(s, "world_layout"), "bytes");
         bytes = bytes.as_u64() + 1;
       }),
       R::Revision},
      {"upper-case layout digest",
       scope([](json::Value& s) {
         // The same digest value in other letters: pins are compared as lower-case text. The cast
         // to unsigned char is needed because toupper is undefined for negative values.
         std::string digest = at(at(s, "world_layout"), "sha256").as_string();
         for (char& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         at(at(s, "world_layout"), "sha256") = digest;
       }),
       R::Revision},
      {"scene pin", scope([](json::Value& s) { at(at(s, "scene"), "sha256") = std::string(64, '0'); }), R::Revision},
      {"unpinned non-JSON scene", [](WorldChain& c) { set_scene(c, "not json", false); }, R::Revision},
      {"unpinned empty scene", [](WorldChain& c) { set_scene(c, "", false); }, R::Revision},
      {"pinned empty scene, refused by its own pre-scan", [](WorldChain& c) { set_scene(c, ""); }, R::Bounds},
      {"a pack asset left out",
       [](WorldChain& c) {
         // The pack and scope first agree on three assets, then the last one is dropped from the
         // scope. What remains is still ascending, so the refusal comes from the missing asset.
         c.pack.add_asset("c");
         c.seal();
         c.mutate_scope([](json::Value& s) { at(s, "assets").as_array().pop_back(); });
       },
       R::Reference},
      {"an asset the pack lacks", scope([](json::Value& s) { at(scope_asset(s, 1), "asset_id") = "asset.z"; }),
       R::Reference},
      {"assets descending",
       scope([](json::Value& s) { std::swap(scope_asset(s, 0), scope_asset(s, 1)); }), R::Reference},
      {"upper-case asset id", scope([](json::Value& s) { at(scope_asset(s, 0), "asset_id") = "Asset.a"; }),
       R::Reference},
      {"dependencies compared as sets",
       [](WorldChain& c) {
         c.pack.add_asset("c");
         // The pack lists the dependencies out of order and the chain is still admitted, so the
         // order in the pack does not matter.
         c.pack.manifest.assets[1].depends_on = {"asset.c", "asset.a"};
         c.seal();
       },
       std::nullopt},
      {"a dependency the pack does not declare",
       scope([](json::Value& s) { at(scope_asset(s, 0), "dependencies") = array({"asset.b"}); }), R::Reference},
      {"dependencies descending",
       [](WorldChain& c) {
         c.pack.add_asset("c");
         c.pack.manifest.assets[1].depends_on = {"asset.c", "asset.a"};
         c.seal();
         // The same two dependencies in the pack's own order. The scope must list them ascending,
         // so this is refused even though the sets are equal.
         c.mutate_scope([](json::Value& s) { at(scope_asset(s, 1), "dependencies") = array({"asset.c", "asset.a"}); });
       },
       R::Reference},
      {"collision id", scope([](json::Value& s) { at(at(scope_asset(s, 0), "collision"), "id") = "x"; }),
       R::Revision},
      {"interaction digest",
       scope([](json::Value& s) { at(at(scope_asset(s, 1), "interaction"), "sha256") = std::string(64, 'a'); }),
       R::Revision},
      {"collision length",
       scope([](json::Value& s) {
         json::Value& bytes = at(at(scope_asset(s, 1), "collision"), "bytes");
         bytes = bytes.as_u64() + 1;
       }),
       R::Revision},
      {"scope fully checked before the scene is parsed",
       [](WorldChain& c) {
         // The scene text is pinned but is no JSON, and the scope names an asset the pack lacks.
         // The expected Reference belongs to the scope.
         set_scene(c, "not json");
         // The stored edit from set_scene is cleared before the next change to the scope.
         c.scope_edit = nullptr;
         c.mutate_scope([](json::Value& s) { at(scope_asset(s, 0), "asset_id") = "asset.z"; });
       },
       R::Reference},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new chain for each case, so no edit or stored scope_edit carries over.
    WorldChain chain;
    c.edit(chain);
    auto scene = chain.admit_scene();
    if (!c.refusal) {
      EXPECT_TRUE(scene.has_value()) << to_string(scene.error());
      continue;
    }
    // A fatal assertion: an unexpected admission ends the whole test, since there is no error to
    // read.
    ASSERT_FALSE(scene.has_value());
    EXPECT_EQ(to_string(scene.error()), to_string(*c.refusal));
  }
}

TEST(AdmitScene, LayoutBytesAgainstTheScopeAndTheWorld) {
  WorldChain chain;
  // Admitted before the layout changes, so this world keeps the revision of the original layout
  // bytes.
  auto world = chain.admit_world();
  ASSERT_TRUE(world.has_value());

  // Other layout bytes, pinned by the scope but not the admitted world's.
  std::string layout = chain.layout_text + " ";
  chain.layout_text = layout;
  // Resealing in this order makes scene, scope and pack all agree on the new layout. The only
  // disagreement left is with the world admitted above.
  chain.seal_scene();
  chain.seal_scope();
  chain.seal_pack();
  // Called directly so that the earlier world can be passed in with the newer documents.
  auto scene = admit_scene(chain.admitted_pack(), bytes_of(chain.scope_text), bytes_of(chain.scene_text),
                           bytes_of(layout), *world);
  ASSERT_FALSE(scene.has_value());
  EXPECT_EQ(scene.error(), R::Revision);

  // Layout bytes beyond the sidecar bound.
  const std::string huge(MAX_SIDECAR_BYTES + 1, ' ');
  auto bounded = admit_scene(chain.admitted_pack(), bytes_of(chain.scope_text), bytes_of(chain.scene_text), bytes_of(huge), *world);
  ASSERT_FALSE(bounded.has_value());
  EXPECT_EQ(bounded.error(), R::Bounds);
}

TEST(AdmitScene, SceneChecks) {
  auto scene = [](std::function<void(json::Value&)> f) { return [f](WorldChain& c) { c.mutate_scene(f); }; };
  // Applies the edit to the first instance only; the second stays valid.
  auto placement = [](std::function<void(json::Value&)> f) {
    return [f](WorldChain& c) { c.mutate_scene([f](json::Value& s) { f(instance(s, 0)); }); };
  };
  auto with_routes = [](int count) {
    return [count](WorldChain& c) {
      c.mutate_layout([count](json::Value& l) {
        // A copy of an existing route serves as the template, so each added route is valid apart
        // from needing its own id.
        json::Value lane = at(l, "routes").as_array()[1];
        for (int i = 0; i < count; ++i) {
          at(lane, "id") = route_id(i);
          at(l, "routes").push(lane);
        }
      });
    };
  };
  // Yields the same ids that with_routes adds, in ascending order. Every tag then refers to a real
  // route and only the number of tags decides.
  auto tags = [](int count) {
    json::Value list = json::Value::array();
    for (int i = 0; i < count; ++i) {
      list.push(route_id(i));
    }
    return list;
  };
  // Decoding comes first, so wrong types, missing members and unknown members are Document. Within
  // a placement the order is disclosure, then numeric ranges, then references. The accepted ranges
  // are yaw up to 359999, positions from -1000000 to 1000000 and scales from 1 to 10000. An anchor
  // must also belong to the placement's own feature: "well_1" is refused there, although "unknown
  // anchor" covers a name that does not exist.
  const Case cases[] = {
      {"8193 instances before decoding",
       scene([](json::Value& s) {
         // As with the scope's assets, empty objects would fail in decoding, so Bounds shows that
         // the count comes first.
         at(s, "instances") = json::Value::array();
         for (int i = 0; i < 8193; ++i) at(s, "instances").push(json::Value::object());
       }),
       R::Bounds},
      {"instance without anchor_id", placement([](json::Value& p) { testing::erase(p, "anchor_id"); }), R::Document},
      {"instances as an object", scene([](json::Value& s) { at(s, "instances") = json::Value::object(); }),
       R::Document},
      {"nesting 33 deep", [](WorldChain& c) { set_scene(c, "{" + std::string(33, '[')); }, R::Bounds},
      {"unknown placement member", placement([](json::Value& p) { p.insert("colour", "red"); }), R::Document},
      {"negative yaw", placement([](json::Value& p) { at(p, "yaw_millideg") = -1; }), R::Document},
      {"fractional yaw", placement([](json::Value& p) { at(p, "yaw_millideg") = 1.5; }), R::Document},
      {"fractional datum", scene([](json::Value& s) { at(s, "datum_mm") = 42000.0; }), R::Document},
      {"two-element position", placement([](json::Value& p) { at(p, "position_mm") = array({0, 0}); }), R::Document},
      {"four-element scale", placement([](json::Value& p) { at(p, "scale_permille") = array({1, 1, 1, 1}); }),
       R::Document},
      {"schema", scene([](json::Value& s) { at(s, "schema") = "tessary.public_scene/2"; }), R::Version},
      {"basis", scene([](json::Value& s) { at(s, "basis") = "x_east_y_up_z_north_mm"; }), R::Version},
      {"position origin", scene([](json::Value& s) { at(s, "position_origin") = "datum"; }), R::Version},
      {"datum", scene([](json::Value& s) { at(s, "datum_mm") = 42001; }), R::Version},
      {"content id", scene([](json::Value& s) { at(s, "content_id") = "other.content"; }), R::Revision},
      {"layout digest",
       [](WorldChain& c) {
         c.seal_layout();
         json::Value s = c.scene;
         // The wrong digest is put into a copy of the sealed scene and written out as text, so
         // sealing does not replace it. set_scene then pins these bytes, which leaves the scene's
         // own layout digest as the only fault.
         at(s, "world_layout_sha256") = std::string(64, 'a');
         set_scene(c, testing::text_of(s));
       },
       R::Revision},
      {"instance ids before any placement",
       scene([](json::Value& s) {
         // After the swap the ids descend, and the new first instance also has a refused
         // disclosure. Reference means that the order of all ids is checked before the fields of a
         // placement.
         std::swap(instance(s, 0), instance(s, 1));
         at(instance(s, 0), "disclosure") = "private";
       }),
       R::Reference},
      {"ordered ids a, ab, b",
       scene([](json::Value& s) {
         // Ids are ordered bytewise, with a prefix before the longer text: "a" < "ab" < "b".
         at(instance(s, 0), "id") = "a";
         at(instance(s, 1), "id") = "ab";
         // Appends a copy of the second instance, which repeats its id until the next line renames
         // it.
         at(s, "instances").push(instance(s, 1));
         at(instance(s, 2), "id") = "b";
       }),
       std::nullopt},
      {"repeated instance id", scene([](json::Value& s) { at(instance(s, 1), "id") = "inst.a"; }), R::Reference},
      {"instance id not an identity", scene([](json::Value& s) { at(instance(s, 0), "id") = "Inst.a"; }),
       R::Reference},
      {"disclosure before references",
       placement([](json::Value& p) {
         // Both values are wrong; Version shows that disclosure is checked before the asset is
         // looked up.
         at(p, "disclosure") = "private";
         at(p, "asset_id") = "asset.z";
       }),
       R::Version},
      {"yaw 359999", placement([](json::Value& p) { at(p, "yaw_millideg") = 359999; }), std::nullopt},
      {"yaw 360000", placement([](json::Value& p) { at(p, "yaw_millideg") = 360000; }), R::Bounds},
      {"position at the bounds",
       placement([](json::Value& p) { at(p, "position_mm") = array({1000000, -1000000, 0}); }), std::nullopt},
      {"position beyond", placement([](json::Value& p) { at(p, "position_mm") = array({0, 1000001, 0}); }),
       R::Bounds},
      {"scales 1 and 10000", placement([](json::Value& p) { at(p, "scale_permille") = array({1, 10000, 5}); }),
       std::nullopt},
      {"scale 0", placement([](json::Value& p) { at(p, "scale_permille") = array({0, 1, 1}); }), R::Bounds},
      {"scale 10001", placement([](json::Value& p) { at(p, "scale_permille") = array({1, 1, 10001}); }), R::Bounds},
      {"bounds before references",
       placement([](json::Value& p) {
         // Yaw is one past its maximum and the asset is unknown. The range is reported, not the
         // reference.
         at(p, "yaw_millideg") = 360000;
         at(p, "asset_id") = "asset.z";
       }),
       R::Bounds},
      {"32 route tags",
       [with_routes, tags](WorldChain& c) {
         // The layout needs the routes too, since a tag without a route would be refused as
         // Reference.
         with_routes(32)(c);
         c.mutate_scene([tags](json::Value& s) { at(instance(s, 0), "route_tags") = tags(32); });
       },
       std::nullopt},
      {"33 route tags",
       [with_routes, tags](WorldChain& c) {
         // All 33 tags name existing routes, so the refusal comes from the count.
         with_routes(33)(c);
         c.mutate_scene([tags](json::Value& s) { at(instance(s, 0), "route_tags") = tags(33); });
       },
       R::Bounds},
      {"unknown asset", placement([](json::Value& p) { at(p, "asset_id") = "asset.z"; }), R::Reference},
      {"unknown feature", placement([](json::Value& p) { at(p, "feature_id") = "mill"; }), R::Reference},
      {"unknown anchor", placement([](json::Value& p) { at(p, "anchor_id") = "mill_1"; }), R::Reference},
      {"anchor of another feature", placement([](json::Value& p) { at(p, "anchor_id") = "well_1"; }), R::Reference},
      {"route tags descending", placement([](json::Value& p) { at(p, "route_tags") = array({"lane_2", "east_road"}); }),
       R::Reference},
      {"unknown route", placement([](json::Value& p) { at(p, "route_tags") = array({"east_road", "west_road"}); }),
       R::Reference},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorldChain chain;
    c.edit(chain);
    auto admitted = chain.admit_scene();
    if (!c.refusal) {
      EXPECT_TRUE(admitted.has_value()) << to_string(admitted.error());
      continue;
    }
    ASSERT_FALSE(admitted.has_value());
    EXPECT_EQ(to_string(admitted.error()), to_string(*c.refusal));
  }
}

TEST(SceneDocuments, StrictDecoding) {
  WorldChain chain;
  auto scope = SemanticScope::decode(bytes_of(chain.scope_text));
  ASSERT_TRUE(scope.has_value());
  EXPECT_EQ(scope->assets.size(), 2u);
  EXPECT_EQ(scope->assets[1].dependencies, std::vector<std::string>{"asset.a"});

  // The decoder is more lenient than admission. A missing anchor_id reads as no anchor here, while
  // admit_scene refuses it as Document, and a yaw of 360000 decodes because its range is checked
  // only at admission.
  json::Value scene = chain.scene;
  testing::erase(instance(scene, 1), "anchor_id");
  at(instance(scene, 0), "yaw_millideg") = 360000;
  auto decoded = Scene::decode(bytes_of(testing::text_of(scene)));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->instances[1].anchor_id, std::nullopt);
  EXPECT_EQ(decoded->instances[0].yaw_millideg, 360000u);

  // The document decoded with the two edits above, so the unknown member is the one reason for
  // this failure.
  scene.insert("extra", 1);
  EXPECT_FALSE(Scene::decode(bytes_of(testing::text_of(scene))).has_value());
  // A second value after the document is refused, even though the first one is complete.
  EXPECT_FALSE(Scene::decode(bytes_of(chain.scene_text + "{}")).has_value());
}

TEST(SceneDocuments, IdentityRule) {
  // An identity has 1 to 128 bytes: "a" with 127 more is the longest accepted. It starts with a
  // lower-case letter and may go on with digits and the characters . _ : and -. The accented
  // letter is refused as non-ASCII bytes.
  const std::pair<std::string, bool> cases[] = {
      {"a", true},
      {"a" + std::string(127, 'z'), true},
      {"a" + std::string(128, 'z'), false},
      {"", false},
      {"a0._:-", true},
      {"0a", false},
      {"aB", false},
      {"a b", false},
      {"a/b", false},
      {"caf\xC3\xA9", false},
      {".a", false},
  };
  for (const auto& [text, identity] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_scene_identity(text), identity);
  }
}

}  // namespace
}  // namespace scene_manifest_test
}  // namespace sl_content
