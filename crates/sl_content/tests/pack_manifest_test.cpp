/*
 * Checks the way of an asset pack from manifest text to admitted payloads: path shapes, decoding,
 * manifest rules, reads held to a byte limit below a root, and admission itself. A typical case
 * takes the valid pack a PackBuilder makes, changes one thing and expects one code with one exact
 * text. The order of checks is tested too: the pin's shape comes first, then the manifest's
 * digest, its parsing and rules, and the profile after them; payloads are verified in document
 * order. The last tests compare two admitted packs for equal gameplay references.
 */
#include "sl_content/pack_manifest.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "sl_platform/crypto.hpp"
#include "sl_sim/census.hpp"

#include "support/pack_builder.hpp"

namespace sl_content {
namespace pack_manifest_test {
namespace {

using testing::PackBuilder;
using testing::TempDir;
using C = AdmissionErrorCode;

// The span views the string's own bytes, so the string must outlive every use of the span.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

AdmissionResult<DesktopPackManifest> parse_text(const std::string& text) { return parse_manifest(bytes_of(text)); }

void expect_error(const AdmissionError& e, C code, const std::string& detail) {
  EXPECT_EQ(admission_error_code_name(e.code), admission_error_code_name(code)) << e.to_string();
  EXPECT_EQ(e.detail, detail);
}

// ASSERT_FALSE leaves only this helper, not the calling test: after an unexpected success error()
// is not read, the failure is recorded and the test goes on.
template <class T>
void expect_refused(const AdmissionResult<T>& r, C code, const std::string& detail) {
  ASSERT_FALSE(r.has_value()) << "expected " << admission_error_code_name(code) << ": " << detail;
  expect_error(r.error(), code, detail);
}

// Changes the first match only. When the text is not found the test fails and the input comes back
// unchanged, so a case cannot pass unnoticed once the fixture's layout no longer matches.
std::string replace_once(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// ---------------------------------------------------------------------------------------------
// Error forms

TEST(AdmissionErrorForms, TextAndDebugForms) {
  const AdmissionError e{C::ManifestHash, "manifest does not match caller pin"};
  EXPECT_EQ(e.to_string(), "ManifestHash: manifest does not match caller pin");
  EXPECT_EQ(e.debug(), "AdmissionError { code: ManifestHash, detail: \"manifest does not match caller pin\" }");
  // The debug form escapes the quotes and the line break, so the result stays on one line.
  const AdmissionError quoted{C::Json, "a \"b\"\n"};
  EXPECT_EQ(quoted.debug(), "AdmissionError { code: Json, detail: \"a \\\"b\\\"\\n\" }");
  const char* names[] = {"Limit",     "Json",        "UnsupportedSchema", "InvalidManifest",
                         "ProfileMismatch", "UnsafePath", "Dependency", "ManifestHash",
                         "PayloadHash", "MissingPayload", "ProfileParity", "Io"};
  // The position in names is the enumerator's value: inserting or moving a code shifts the names
  // after it and fails here.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(admission_error_code_name(static_cast<C>(i)), names[i]);
  EXPECT_EQ(as_str(AssetProfile::Hd), "hd");
  EXPECT_EQ(asset_profile_from_str("compact"), AssetProfile::Compact);
  EXPECT_EQ(asset_profile_from_str("Compact"), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Text shapes and the path rule

TEST(PackTextShapes, StableIdentitiesAndHex) {
  EXPECT_TRUE(is_stable_identity("a"));
  EXPECT_TRUE(is_stable_identity("asset.glider:v2_x-1"));
  // One letter and 127 more make 128 characters, the longest identity accepted; 129 is refused.
  EXPECT_TRUE(is_stable_identity("a" + std::string(127, 'b')));
  EXPECT_FALSE(is_stable_identity("a" + std::string(128, 'b')));
  EXPECT_FALSE(is_stable_identity(""));
  EXPECT_FALSE(is_stable_identity("1abc"));
  EXPECT_FALSE(is_stable_identity("Abc"));
  EXPECT_FALSE(is_stable_identity("a/b"));
  EXPECT_TRUE(is_lower_hex(std::string(40, 'f'), 40));
  // The length must match exactly, and upper case is not folded.
  EXPECT_FALSE(is_lower_hex(std::string(41, 'f'), 40));
  EXPECT_FALSE(is_lower_hex("ABCDEF", 6));
  EXPECT_FALSE(is_lower_hex("abcdeg", 6));
}

TEST(PackPaths, PortablePathRule) {
  // Near misses of the refused names: COM0 and com10 are not device names, while com1 and LPT9
  // are. The limits are reached exactly by 240 characters and by 16 components, a to p.
  const std::string accepted[] = {
      "a/b.png", "COM0.png", "CONSOLE", "NULL.json", "console.json", "com10", "x",
      std::string(240, 'a'), "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p",
  };
  for (const auto& path : accepted) EXPECT_TRUE(check_relative_path(path)) << path;
  // Device names are refused whatever their letter case, with one or more extensions and below a
  // directory: aux.tar.gz and dir/prn both fail. 241 characters and 17 components are one over the
  // limit. The last entry passes its length 3, without which the string would end at the NUL and
  // read "a".
  const std::string refused[] = {
      "", "/a", "a/", "a//b", ".", "..", "a/./b", "a/../b", "a./b", "a.", "a\\b", "a:b", "a b", "caf\xc3\xa9",
      std::string(241, 'a'), "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q", "CON", "con.txt", "Aux.Json", "lpt3.bin", "Nul",
      "aux.tar.gz", "com1.png", "LPT9", "dir/prn", std::string("a\0b", 3),
  };
  for (const auto& path : refused) {
    SCOPED_TRACE(path);
    expect_refused(check_relative_path(path), C::UnsafePath, "nonportable relative path: " + path);
  }
}

// ---------------------------------------------------------------------------------------------
// Manifest decoding

TEST(ManifestParse, ValidManifestReadsBackEqual) {
  PackBuilder pack;
  auto parsed = parse_text(testing::manifest_json(pack.manifest));
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_EQ(*parsed, pack.manifest);
}

TEST(ManifestParse, ByteLimitIsCheckedBeforeDecoding) {
  PackBuilder pack;
  std::string text = testing::manifest_json(pack.manifest);
  // Trailing blanks are legal JSON, so padding brings the text to exactly 1048576 bytes without
  // changing its meaning. The subtraction is unsigned and needs the fixture to be shorter than the
  // limit.
  text.append(MANIFEST_BYTE_LIMIT - text.size(), ' ');
  ASSERT_EQ(text.size(), 1048576u);
  EXPECT_TRUE(parse_text(text));
  expect_refused(parse_text(text + " "), C::Limit, "manifest exceeds byte limit");
  // These bytes are not JSON at all, so the answer Limit in place of Json shows which check runs
  // first.
  expect_refused(parse_text(std::string(1048577, '!')), C::Limit, "manifest exceeds byte limit");
}

TEST(ManifestParse, ShapeFaultsAreJsonErrorsWithPosition) {
  PackBuilder pack;
  const std::string base = testing::manifest_json(pack.manifest);
  // Each entry is the valid text with one fault of shape. The lines after the loop pick entries by
  // index, 0, 1 and 3, so new cases belong at the end or the indices must move along.
  const std::string cases[] = {
      replace_once(base, "\"pack_id\"", "\"extra\": 1,\n  \"pack_id\""),          // unknown key
      replace_once(base, "\"pack_id\"", "\"pack_id\": \"x\",\n  \"pack_id\""),    // repeated key
      replace_once(base, "\"level\": 0", "\"level\": 0, \"level\": 0"),            // repeated nested key
      replace_once(base, "\"units\": \"metres\",", ""),                           // missing key
      replace_once(base, "\"profile\": \"compact\"", "\"profile\": \"tiny\""),    // unknown enumeration
      replace_once(base, "\"level\": 0", "\"level\": 256"),                       // out of range
      replace_once(base, "\"level\": 0", "\"level\": -1"),                        // negative
      replace_once(base, "\"level\": 0", "\"level\": 0.0"),                       // fractional
      replace_once(base, "\"double_sided\": false", "\"double_sided\": 0"),       // wrong type
      base + " {}",                                                               // trailing text
      replace_once(base, "fixture.pack", "fixture.\xff"),                         // invalid UTF-8
  };
  for (const auto& text : cases) {
    auto r = parse_text(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, C::Json) << r.error().to_string();
    // Only the presence of a line and a column is required; their values depend on the fixture's
    // layout and are left open.
    EXPECT_NE(r.error().detail.find(" at line "), std::string::npos) << r.error().detail;
    EXPECT_NE(r.error().detail.find(" column "), std::string::npos) << r.error().detail;
  }
  auto unknown = parse_text(cases[0]);
  EXPECT_NE(unknown.error().detail.find("unknown field `extra`"), std::string::npos) << unknown.error().detail;
  auto repeated = parse_text(cases[1]);
  EXPECT_NE(repeated.error().detail.find("duplicate field `pack_id`"), std::string::npos);
  auto missing = parse_text(cases[3]);
  EXPECT_NE(missing.error().detail.find("missing field `units`"), std::string::npos);
}

TEST(ManifestParse, OptionalTextureArrayFormAndEnumObjects) {
  PackBuilder pack;
  pack.manifest.assets[0].materials[0].base_color_texture.reset();
  pack.manifest.payloads.erase(pack.manifest.payloads.begin() + 1);  // the texture, now unreferenced
  const std::string with_null = testing::manifest_json(pack.manifest);
  auto parsed = parse_text(with_null);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_FALSE(parsed->assets[0].materials[0].base_color_texture);

  const std::string absent = replace_once(with_null, ",\n          \"base_color_texture\": null", "");
  auto absent_parsed = parse_text(absent);
  ASSERT_TRUE(absent_parsed) << absent_parsed.error().to_string();
  // Leaving the key out and writing null give equal manifests, so this field is optional, unlike
  // units above.
  EXPECT_EQ(*absent_parsed, *parsed);

  const std::string forms = replace_once(
      replace_once(with_null, "\"profile\": \"compact\"", "\"profile\": {\"compact\": null}"),
      R"("coordinates": {
    "units": "metres",
    "up": "+y",
    "forward": "+z",
    "handedness": "right"
  })",
      R"("coordinates": ["metres", "+y", "+z", "right"])");
  auto forms_parsed = parse_text(forms);
  ASSERT_TRUE(forms_parsed) << forms_parsed.error().to_string();
  // The object {"compact": null} stands for the plain name, and the four coordinates are read by
  // position as units, up, forward and handedness.
  EXPECT_EQ(*forms_parsed, *parsed);
}

// ---------------------------------------------------------------------------------------------
// Manifest rules, in their order

struct RuleCase {
  const char* name;
  std::function<void(PackBuilder&)> change;
  C code;
  std::string detail;
};

// Runs validate_manifest on the edited struct alone. No payload file is opened, so a row can claim
// any size or digest; the files are compared only on admission, further down.
TEST(ManifestRules, EachRuleReportsItsCodeAndText) {
  const std::string sha(64, 'a');
  const RuleCase cases[] = {
      {"schema", [](PackBuilder& p) { p.manifest.schema = "tessary.asset_pack/2"; }, C::UnsupportedSchema,
       "expected tessary.asset_pack/1, found tessary.asset_pack/2"},
      {"schema before identities",
       [](PackBuilder& p) {
         // Both the schema and the identity are wrong, and the schema is the one reported.
         p.manifest.schema = "x";
         p.manifest.pack_id = "X";
       },
       C::UnsupportedSchema, "expected tessary.asset_pack/1, found x"},
      {"pack id", [](PackBuilder& p) { p.manifest.pack_id = "Pack"; }, C::InvalidManifest,
       "invalid stable identity or immutable producer revision"},
      {"content id", [](PackBuilder& p) { p.manifest.content_id = "9x"; }, C::InvalidManifest,
       "invalid stable identity or immutable producer revision"},
      {"content revision", [](PackBuilder& p) { p.manifest.content_revision = std::string(64, 'C'); },
       C::InvalidManifest, "invalid stable identity or immutable producer revision"},
      {"repository", [](PackBuilder& p) { p.manifest.producer.repository = ""; }, C::InvalidManifest,
       "invalid stable identity or immutable producer revision"},
      {"revision 41", [](PackBuilder& p) { p.manifest.producer.revision = std::string(41, 'a'); },
       C::InvalidManifest, "invalid stable identity or immutable producer revision"},
      {"revision upper", [](PackBuilder& p) { p.manifest.producer.revision = "A" + std::string(39, 'a'); },
       C::InvalidManifest, "invalid stable identity or immutable producer revision"},
      {"coordinates", [](PackBuilder& p) { p.manifest.coordinates.up = "+z"; }, C::InvalidManifest,
       "cooked coordinates must be metres, +y up, +z forward, right handed"},
      {"no payloads", [](PackBuilder& p) { p.manifest.payloads.clear(); }, C::Limit, "payloads: count outside 1..=4096"},
      {"no assets", [](PackBuilder& p) { p.manifest.assets.clear(); }, C::Limit, "assets: count outside 1..=1024"},
      {"producer manifests",
       [](PackBuilder& p) { p.manifest.producer.manifests.assign(17, "prov.main"); }, C::Limit,
       "producer manifests: count outside 1..=16"},
      {"payload path", [](PackBuilder& p) { p.manifest.payloads[0].path = "../escape.json"; }, C::UnsafePath,
       "nonportable relative path: ../escape.json"},
      {"payload id", [](PackBuilder& p) { p.manifest.payloads[2].id = "Mesh"; }, C::InvalidManifest,
       "invalid or duplicate payload identity/hash/path"},
      {"payload digest", [](PackBuilder& p) { p.manifest.payloads[2].sha256 = std::string(63, 'a'); },
       C::InvalidManifest, "invalid or duplicate payload identity/hash/path"},
      {"duplicate payload id", [](PackBuilder& p) { p.manifest.payloads[2].id = "tex.a"; }, C::InvalidManifest,
       "invalid or duplicate payload identity/hash/path"},
      {"case-clashing paths",
       [](PackBuilder& p) {
         // Each path is acceptable alone. They differ only in letter case, so they would name the
         // same file where the file system ignores case, and are treated as duplicates.
         p.manifest.payloads[1].path = "Mesh/a.glb";
         p.manifest.payloads[2].path = "mesh/A.glb";
       },
       C::InvalidManifest, "invalid or duplicate payload identity/hash/path"},
      {"zero bytes", [](PackBuilder& p) { p.manifest.payloads[2].bytes = 0; }, C::Limit, "mesh.a: invalid payload size"},
      {"too many bytes", [](PackBuilder& p) { p.manifest.payloads[2].bytes = 268435457; }, C::Limit,
       "mesh.a: invalid payload size"},
      {"pack sum",
       [](PackBuilder& p) {
         // Each payload is at its own limit of 256 MiB and passes alone. Four of them make exactly
         // 1 GiB, so the fifth takes the sum over the pack's limit.
         for (auto& payload : p.manifest.payloads) payload.bytes = 268435456;
       },
       C::Limit, "pack exceeds byte limit"},
      {"format for kind", [](PackBuilder& p) { p.manifest.payloads[1].format = PayloadFormat::Glb2; },
       C::InvalidManifest, "tex.a: unsupported payload format for kind"},
      {"mesh as json", [](PackBuilder& p) { p.manifest.payloads[2].format = PayloadFormat::Json; }, C::InvalidManifest,
       "mesh.a: unsupported payload format for kind"},
      {"duplicate producer manifest",
       [](PackBuilder& p) { p.manifest.producer.manifests.push_back("prov.main"); }, C::InvalidManifest,
       "duplicate producer manifest"},
      {"producer manifest kind", [](PackBuilder& p) { p.manifest.producer.manifests = {"tex.a"}; },
       C::InvalidManifest, "tex.a: wrong payload kind"},
      {"producer manifest missing", [](PackBuilder& p) { p.manifest.producer.manifests = {"nothing"}; },
       C::MissingPayload, "nothing"},
      {"asset id", [](PackBuilder& p) { p.manifest.assets[0].id = "Asset"; }, C::InvalidManifest,
       "invalid or duplicate asset ID"},
      {"duplicate asset id",
       [](PackBuilder& p) {
         // add_asset("b") creates a complete second asset, asset.b, so after the renaming the
         // repeated ID is the fault that remains.
         p.add_asset("b");
         p.manifest.assets[1].id = "asset.a";
       },
       C::InvalidManifest, "invalid or duplicate asset ID"},
      {"too many dependencies",
       [](PackBuilder& p) {
         // None of these 65 names is an asset in the pack either; the count is judged before they
         // are looked up.
         for (int i = 0; i < 65; ++i) p.manifest.assets[0].depends_on.push_back("dep" + std::to_string(i));
       },
       C::Limit, "too many asset dependencies"},
      {"self dependency", [](PackBuilder& p) { p.manifest.assets[0].depends_on = {"asset.a"}; }, C::Dependency,
       "invalid or duplicate dependency"},
      {"repeated dependency", [](PackBuilder& p) { p.manifest.assets[0].depends_on = {"b", "b"}; }, C::Dependency,
       "invalid or duplicate dependency"},
      {"dependency shape", [](PackBuilder& p) { p.manifest.assets[0].depends_on = {"B"}; }, C::Dependency,
       "invalid or duplicate dependency"},
      {"no lods", [](PackBuilder& p) { p.manifest.assets[0].lods.clear(); }, C::Limit, "LODs: count outside 1..=8"},
      {"nine lods",
       [](PackBuilder& p) {
         // All nine entries are copies of the first, so their levels and distances do not increase
         // either, but the count is judged first.
         auto& lods = p.manifest.assets[0].lods;
         while (lods.size() < 9) lods.push_back(lods[0]);
       },
       C::Limit, "LODs: count outside 1..=8"},
      {"no materials", [](PackBuilder& p) { p.manifest.assets[0].materials.clear(); }, C::Limit,
       "materials: count outside 1..=32"},
      {"material per-mille", [](PackBuilder& p) { p.manifest.assets[0].materials[0].roughness_permille = 1001; },
       C::InvalidManifest, "invalid material ID or parameter"},
      {"material duplicate",
       [](PackBuilder& p) {
         auto& mats = p.manifest.assets[0].materials;
         mats.push_back(mats[0]);
       },
       C::InvalidManifest, "invalid material ID or parameter"},
      {"texture kind", [](PackBuilder& p) { p.manifest.assets[0].materials[0].base_color_texture = "mesh.a"; },
       C::InvalidManifest, "mesh.a: wrong payload kind"},
      {"first lod level",
       [](PackBuilder& p) { p.manifest.assets[0].lods[0].level = 1; }, C::InvalidManifest,
       "LODs must start at level/distance zero and increase"},
      {"first lod distance", [](PackBuilder& p) { p.manifest.assets[0].lods[0].min_distance_mm = 100; },
       C::InvalidManifest, "LODs must start at level/distance zero and increase"},
      {"equal lod distances",
       [](PackBuilder& p) {
         // Level 1 follows level 0 correctly, but both distances are 0: the distance has to grow
         // strictly from one entry to the next.
         auto& lods = p.manifest.assets[0].lods;
         lods.push_back(lods[0]);
         lods[1].level = 1;
       },
       C::InvalidManifest, "LODs must start at level/distance zero and increase"},
      {"lod slots", [](PackBuilder& p) { p.manifest.assets[0].lods[0].materials.assign(33, "mat.a"); }, C::Limit,
       "LOD material slots: count outside 1..=32"},
      {"lod unknown material", [](PackBuilder& p) { p.manifest.assets[0].lods[0].materials = {"mat.b"}; },
       C::InvalidManifest, "LOD references unknown material"},
      {"lod mesh kind", [](PackBuilder& p) { p.manifest.assets[0].lods[0].mesh = "tex.a"; }, C::InvalidManifest,
       "tex.a: wrong payload kind"},
      {"lod mesh missing", [](PackBuilder& p) { p.manifest.assets[0].lods[0].mesh = "mesh.zz"; }, C::MissingPayload,
       "mesh.zz"},
      {"gameplay identity", [](PackBuilder& p) { p.manifest.assets[0].collision.id = "Collide"; },
       C::InvalidManifest, "invalid gameplay identity"},
      {"collision kind", [](PackBuilder& p) { p.manifest.assets[0].collision.payload = "int.a"; },
       C::InvalidManifest, "int.a: wrong payload kind"},
      {"gameplay identity triple",
       [](PackBuilder& p) {
         // Both assets now use one collision ID while pointing at different payloads, col.a and
         // col.b. An ID stands for one set of bytes, so the pair is refused; a case among the
         // accepted edges shares an ID with equal bytes.
         p.add_asset("b");
         p.manifest.assets[1].collision.id = p.manifest.assets[0].collision.id;
       },
       C::InvalidManifest, "one gameplay identity references different bytes or kinds"},
      {"gameplay identity across kinds",
       [](PackBuilder& p) { p.manifest.assets[0].interaction.id = p.manifest.assets[0].collision.id; },
       C::InvalidManifest, "one gameplay identity references different bytes or kinds"},
      {"unreferenced payload",
       [](PackBuilder& p) { p.add_payload("tex.spare", "textures/spare.png", "spare", PayloadKind::Texture); },
       C::InvalidManifest, "unreferenced payload in pack"},
      {"missing dependency", [](PackBuilder& p) { p.manifest.assets[0].depends_on = {"asset.zz"}; }, C::Dependency,
       "missing dependency: asset.zz"},
      {"cycle",
       [](PackBuilder& p) {
         // asset.a needs asset.b and asset.b needs asset.a. Both exist, so neither is a missing
         // dependency, but neither can come first.
         p.add_asset("b");
         p.manifest.assets[0].depends_on = {"asset.b"};
         p.manifest.assets[1].depends_on = {"asset.a"};
       },
       C::Dependency, "cyclic asset dependencies"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackBuilder pack;
    c.change(pack);
    expect_refused(validate_manifest(pack.manifest), c.code, c.detail);
  }
}

TEST(ManifestRules, AcceptedEdges) {
  struct Edge {
    const char* name;
    std::function<void(PackBuilder&)> change;
  };
  const Edge cases[] = {
      {"revision of 64", [](PackBuilder& p) { p.manifest.producer.revision = std::string(64, 'e'); }},
      {"identity of 128", [](PackBuilder& p) { p.manifest.pack_id = "p" + std::string(127, 'x'); }},
      {"payload of 256 MiB", [](PackBuilder& p) { p.manifest.payloads[2].bytes = 268435456; }},
      {"pack of exactly 1 GiB",
       [](PackBuilder& p) {
         // The sum is 4 * 268435455 + 4 = 1073741824 bytes, exactly 1 GiB, with each payload still
         // within its own limit. The count is asserted because a sixth payload would break that
         // sum; ASSERT_EQ leaves only this lambda.
         ASSERT_EQ(p.manifest.payloads.size(), 5u);
         for (std::size_t i = 0; i < 4; ++i) p.manifest.payloads[i].bytes = 268435455;
         p.manifest.payloads[4].bytes = 4;
       }},
      {"per-mille of 1000", [](PackBuilder& p) { p.manifest.assets[0].materials[0].metallic_permille = 1000; }},
      {"lods at 0 and 5000",
       [](PackBuilder& p) {
         auto& lods = p.manifest.assets[0].lods;
         // Two levels may share a mesh, and one material may fill several slots.
         lods.push_back(PackLod{1, 5000, "mesh.a", {"mat.a", "mat.a"}});
       }},
      {"dependency on a larger id resolves in a later pass",
       [](PackBuilder& p) {
         // The chain runs from a to b to c, so each dependency stands later in the list than the
         // asset that needs it. Order in the document is not a fault.
         p.add_asset("b");
         p.add_asset("c");
         p.manifest.assets[0].depends_on = {"asset.b"};
         p.manifest.assets[1].depends_on = {"asset.c"};
       }},
      {"shared gameplay identity with equal bytes",
       [](PackBuilder& p) {
         p.add_asset("b");
         // Another payload entry with the same digest and size as col.a.
         const auto& col = p.manifest.payloads[3];
         // The copy is made before push_back, which may move the vector's storage and leave col
         // dangling.
         PackPayload copy = col;
         copy.id = "col.copy";
         copy.path = "gameplay/copy.collision.json";
         p.manifest.payloads.push_back(copy);
         p.manifest.assets[1].collision = GameplayReference{p.manifest.assets[0].collision.id, "col.copy"};
         // The new entry went to the end, so index 6 is still col.b. Left in place it would be
         // refused as an unreferenced payload.
         p.manifest.payloads.erase(p.manifest.payloads.begin() + 6);  // col.b, now unreferenced
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackBuilder pack;
    c.change(pack);
    auto r = validate_manifest(pack.manifest);
    EXPECT_TRUE(r) << r.error().to_string();
  }
}

// ---------------------------------------------------------------------------------------------
// Bounded reads

TEST(BoundedRead, KeepOrDropBytesAndTheExactBound) {
  TempDir t;
  t.write("a/b.bin", "0123456789");
  auto root = sl_platform::fs::Dir::open(t.path());
  ASSERT_TRUE(root);
  // The file is 10 bytes long and the limit is 10: the bound is inclusive. With 9, further down,
  // the same file is refused.
  auto kept = read_bounded_file(*root, "a/b.bin", 10, true);
  ASSERT_TRUE(kept) << kept.error().to_string();
  EXPECT_EQ(std::string(kept->bytes.begin(), kept->bytes.end()), "0123456789");
  EXPECT_EQ(kept->digest, testing::sha256_hex("0123456789"));
  EXPECT_EQ(kept->length, 10u);
  // With bytes dropped the digest and the length are still computed, so a payload can be checked
  // by a caller that does not need its contents.
  auto dropped = read_bounded_file(t.path(), "a/b.bin", 10, false);
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->bytes.empty());
  EXPECT_EQ(dropped->digest, kept->digest);
  EXPECT_EQ(dropped->length, 10u);
  expect_refused(read_bounded_file(*root, "a/b.bin", 9, true), C::Limit, "payload is not a bounded regular file");
  expect_refused(read_bounded_file(*root, "a/missing.bin", 9, true), C::Io,
                 "a/missing.bin: No such file or directory (os error 2)");
  expect_refused(read_bounded_file(*root, "a", 9, true), C::Limit, "payload is not a bounded regular file");
}

TEST(BoundedRead, TheBufferNeverGrowsPastTheBound) {
  // /proc/self/smaps reports a size of 0 and then delivers tens of kilobytes a page at a time,
  // like a payload that grows while it is read. The read runs in a fresh thread, whose census
  // record starts empty, so the thread's largest allocation is the read's own.
  auto proc = sl_platform::fs::Dir::open("/proc/self");
  ASSERT_TRUE(proc);
  struct Probe {
    std::uint64_t length = 0;
    std::uint64_t largest = 0;
  };
  // Runs one read in its own thread and takes the census there, before the thread ends. A refused
  // read leaves length at 0.
  auto probe = [&](std::uint64_t limit) {
    Probe out;
    std::thread reader([&] {
      auto read = read_bounded_file(*proc, "smaps", limit, true);
      if (read) out.length = read->length;
      out.largest = sl_sim::census_snapshot().largest;
    });
    reader.join();
    return out;
  };
  probe(1 << 30);  // the first thread leaves its stack and arena for the next ones
  bool exact = false;
  for (int attempt = 0; attempt < 5 && !exact; ++attempt) {
    // Measures the file first without keeping its bytes; the length found becomes the limit of the
    // second read. smaps can change in between, hence up to five attempts.
    auto whole = read_bounded_file(*proc, "smaps", 1 << 30, false);
    ASSERT_TRUE(whole);
    ASSERT_GT(whole->length, 16384u);
    const Probe read = probe(whole->length);
    // Must hold on every attempt, even one whose read is refused. A buffer that simply doubled
    // would break it: for a text of 40000 bytes it would go from 32768 to 65536.
    EXPECT_LE(read.largest, whole->length);
    // Only a read that filled the limit exactly proves the point; a refused one has length 0 and
    // leads to another attempt.
    exact = read.length == whole->length;
  }
#if !defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer the process's mappings change between two reads of smaps, so the
  // file's length is not stable enough to end a read exactly at the bound.
  EXPECT_TRUE(exact) << "the file never read the same twice";
#endif
}

TEST(BoundedRead, GrowthPastTheBoundWhileReading) {
  // Files of /proc report a size of 0 and then deliver their text: the bound must hold on the
  // bytes actually read, not on the size seen before reading.
  auto proc = sl_platform::fs::Dir::open("/proc/self");
  ASSERT_TRUE(proc);
  // The text differs from the one for an oversized file: here the size seen on opening was
  // acceptable and the limit of 16 was passed while reading.
  expect_refused(read_bounded_file(*proc, "status", 16, false), C::Limit, "file grew beyond byte limit");
}

TEST(BoundedRead, FifoIsRefusedWithoutWaiting) {
  TempDir t;
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // plain blocking open would hang the test.
  ASSERT_EQ(::mkfifo((t / "pipe.bin").c_str(), 0600), 0);
  expect_refused(read_bounded_file(t.path(), "pipe.bin", 100, true), C::Limit, "payload is not a bounded regular file");
}

TEST(BoundedRead, LinksAnywhereBelowTheRootAreRefused) {
  TempDir t;
  t.write("real/f.bin", "x");
  t.write("real/inner/deep/f.bin", "x");
  t.symlink("real", "dirlink");
  t.symlink("f.bin", "real/filelink");
  t.symlink("inner", "real/innerlink");
  t.symlink("/etc/hostname", "outside");
  // The link stands in turn as the first directory, the last name, a middle directory and a name
  // leading out of the root. The first three targets lie inside the root and are refused all the
  // same.
  for (const char* rel : {"dirlink/f.bin", "real/filelink", "real/innerlink/deep/f.bin", "outside"}) {
    SCOPED_TRACE(rel);
    // The error names the whole requested path, not the component that is the link.
    expect_refused(read_bounded_file(t.path(), rel, 100, true), C::UnsafePath, std::string("linked path: ") + rel);
  }
  EXPECT_TRUE(read_bounded_file(t.path(), "real/inner/deep/f.bin", 100, true));
}

TEST(BoundedRead, ALinkSwappedInDuringTheWalkIsRefusedAsALink) {
  // Another process keeps exchanging a middle directory with a link: each read either goes
  // through the real directory or is refused as the linked path it met, never as an I/O fault.
  TempDir t;
  t.write("mid/f.bin", "x");
  t.write("other/f.bin", "y");
  t.symlink("other", "swap");
  auto root = sl_platform::fs::Dir::open(t.path());
  ASSERT_TRUE(root);
  std::atomic<bool> stop{false};
  // RENAME_EXCHANGE swaps the two names in one step, so mid exists at every moment, as a directory
  // or as a link. A missing file is therefore not an acceptable answer.
  std::thread swapper([&] {
    const std::string a = t / "mid";
    const std::string b = t / "swap";
    while (!stop.load()) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  int read = 0;
  int linked = 0;
  std::vector<std::string> other;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  // Ends once both outcomes were seen 500 times, or after 1.5 seconds if one of them stays rare.
  while (std::chrono::steady_clock::now() < until && (read < 500 || linked < 500)) {
    auto r = read_bounded_file(*root, "mid/f.bin", 100, true);
    if (r) {
      ++read;
    } else if (r.error().code == C::UnsafePath && r.error().detail == "linked path: mid/f.bin") {
      ++linked;
    } else if (other.size() < 3) {
      other.push_back(r.error().to_string());
    }
  }
  // The swapper loops until it sees stop, so this must come before join.
  stop = true;
  swapper.join();
  // The message is only built when the check fails, and then other is not empty, so front() is
  // valid.
  EXPECT_TRUE(other.empty()) << other.front();
  // Which outcome shows up depends on scheduling, so only their sum is required to be above zero.
  EXPECT_GT(read + linked, 0);
}

TEST(BoundedRead, OpenUnderRootNamesTheFileBelowTheRoot) {
  TempDir t;
  t.write("a/b.bin", "x");
  auto canonical = sl_platform::fs::canonicalize(t.path());
  ASSERT_TRUE(canonical);
  auto root = sl_platform::fs::Dir::open(*canonical);
  ASSERT_TRUE(root);
  // The root may be given with or without a trailing slash, and the joined path has one slash
  // either way.
  for (const std::string& given : {*canonical, *canonical + "/"}) {
    auto opened = open_under_root(*root, given, "a/b.bin");
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ(opened->path, *canonical + "/a/b.bin");
  }
  // The file is still found with an empty root path: root does the access, while the string only
  // goes into the reported name.
  auto bare = open_under_root(*root, "", "a/b.bin");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->path, "a/b.bin") << "no root path, no leading slash";
  expect_refused(open_under_root(*root, *canonical, "a/../b.bin"), C::UnsafePath,
                 "nonportable relative path: a/../b.bin");
}

// ---------------------------------------------------------------------------------------------
// Admission

TEST(AdmitPack, AdmitsAValidPackAndReadsPayloads) {
  PackBuilder pack;
  // write_manifest stores the manifest as pack.json and returns the digest of its bytes, which
  // serves as the pin.
  const std::string pin = pack.write_manifest();
  auto admitted = admit_pack(pack.root(), "pack.json", pin, AssetProfile::Compact);
  ASSERT_TRUE(admitted) << admitted.error().to_string();
  EXPECT_EQ(admitted->manifest(), pack.manifest);
  EXPECT_EQ(admitted->manifest_sha256(), pin);
  auto canonical = sl_platform::fs::canonicalize(pack.root());
  ASSERT_TRUE(canonical);
  // The root is kept in canonical form, so the comparison needs the canonical path and not the one
  // passed in.
  EXPECT_EQ(admitted->root(), *canonical);
  auto mesh = admitted->read_payload("mesh.a");
  ASSERT_TRUE(mesh) << mesh.error().to_string();
  EXPECT_EQ(std::string(mesh->begin(), mesh->end()), "glTF mesh of a");
  expect_refused(admitted->read_payload("mesh.zz"), C::MissingPayload, "mesh.zz");
}

TEST(AdmitPack, PinIsCheckedBeforeAnythingIsRead) {
  // The root does not exist, so opening it would give an Io error in place of this text. A pin is
  // 64 lowercase hex digits; upper case, 63, 65 and none are refused.
  for (const std::string& pin : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'), std::string()}) {
    expect_refused(admit_pack("/nonexistent/root", "pack.json", pin, AssetProfile::Compact), C::ManifestHash,
                   "invalid expected manifest SHA-256");
  }
}

TEST(AdmitPack, RootAndManifestPathFaults) {
  auto missing_root = admit_pack("/nonexistent/root", "pack.json", std::string(64, 'a'), AssetProfile::Compact);
  ASSERT_FALSE(missing_root);
  // A missing root is reported without a path, whereas a file below it is named in front of the
  // text, as with other.json.
  expect_error(missing_root.error(), C::Io, "No such file or directory (os error 2)");

  PackBuilder pack;
  const std::string pin = pack.write_manifest();
  expect_refused(admit_pack(pack.root(), "../pack.json", pin, AssetProfile::Compact), C::UnsafePath,
                 "nonportable relative path: ../pack.json");
  expect_refused(admit_pack(pack.root(), "other.json", pin, AssetProfile::Compact), C::Io,
                 "other.json: No such file or directory (os error 2)");
  // The link points at the real manifest and the pin matches its bytes, but the manifest's path
  // follows the same rule on links as the payload paths.
  pack.dir.symlink("pack.json", "alias.json");
  expect_refused(admit_pack(pack.root(), "alias.json", pin, AssetProfile::Compact), C::UnsafePath,
                 "linked path: alias.json");
  pack.write_manifest_text(std::string(MANIFEST_BYTE_LIMIT + 1, ' '), "big.json");
  expect_refused(admit_pack(pack.root(), "big.json", pin, AssetProfile::Compact), C::Limit,
                 "payload is not a bounded regular file");
}

TEST(AdmitPack, DigestIsComparedBeforeParsing) {
  PackBuilder pack;
  const std::string pin = pack.write_manifest();
  pack.write_manifest_text("this is not json");
  expect_refused(admit_pack(pack.root(), "pack.json", pin, AssetProfile::Compact), C::ManifestHash,
                 "manifest does not match caller pin");
  // The same bytes under their own digest are then a JSON fault.
  auto as_pinned = admit_pack(pack.root(), "pack.json", testing::sha256_hex("this is not json"),
                              AssetProfile::Compact);
  ASSERT_FALSE(as_pinned);
  EXPECT_EQ(as_pinned.error().code, C::Json);
}

TEST(AdmitPack, ProfileIsCheckedAfterValidation) {
  PackBuilder pack;
  pack.manifest.profile = AssetProfile::Hd;
  std::string pin = pack.write_manifest();
  expect_refused(admit_pack(pack.root(), "pack.json", pin, AssetProfile::Compact), C::ProfileMismatch,
                 "pack does not match requested profile");
  EXPECT_TRUE(admit_pack(pack.root(), "pack.json", pin, AssetProfile::Hd));
  // The profile is still Hd and does not fit the request either, so the schema error shows that
  // the manifest is validated first. The changed manifest needs a new pin, or the digest would be
  // refused before that.
  pack.manifest.schema = "tessary.asset_pack/9";
  pin = pack.write_manifest();
  expect_refused(admit_pack(pack.root(), "pack.json", pin, AssetProfile::Compact), C::UnsupportedSchema,
                 "expected tessary.asset_pack/1, found tessary.asset_pack/9");
}

TEST(AdmitPack, ManifestCannotBeItsOwnPayload) {
  PackBuilder pack;
  // A provenance payload at the manifest's own path, listed after the verified ones.
  PackPayload self;
  self.id = "prov.self";
  self.path = "pack.json";
  // The size and the digest are invented. The refusal rests on the path and comes before the
  // content is compared, or a size or hash error would appear instead.
  self.bytes = 10;
  self.sha256 = std::string(64, 'b');
  self.kind = PayloadKind::Provenance;
  self.format = PayloadFormat::Json;
  pack.manifest.payloads.push_back(self);
  // Without this reference the manifest would fail earlier as holding an unreferenced payload.
  pack.manifest.producer.manifests.push_back("prov.self");
  const std::string pin = pack.write_manifest();
  expect_refused(admit_pack(pack.root(), "pack.json", pin, AssetProfile::Compact), C::InvalidManifest,
                 "manifest cannot be its own payload");
  // An earlier payload fault is reported first: payloads are verified in document order.
  pack.dir.write("textures/a.png", "changed");
  const std::string pin2 = pack.write_manifest();
  expect_refused(admit_pack(pack.root(), "pack.json", pin2, AssetProfile::Compact), C::PayloadHash,
                 "tex.a: payload hash/length mismatch");
}

TEST(AdmitPack, PayloadFilesAreVerified) {
  struct Case {
    const char* name;
    // Runs before the manifest is written, so it may alter files on disk, the manifest or both.
    std::function<void(PackBuilder&)> change;
    C code;
    std::string detail;
  };
  // The declared size serves as the read limit: one byte more is refused as too large, while one
  // byte less is read in full and fails on the comparison.
  const Case cases[] = {
      {"one byte longer", [](PackBuilder& p) { p.dir.write("meshes/a.glb", "glTF mesh of a!"); }, C::Limit,
       "payload is not a bounded regular file"},
      {"one byte shorter", [](PackBuilder& p) { p.dir.write("meshes/a.glb", "glTF mesh of "); }, C::PayloadHash,
       "mesh.a: payload hash/length mismatch"},
      {"one byte changed", [](PackBuilder& p) { p.dir.write("meshes/a.glb", "glTF mesh of b"); }, C::PayloadHash,
       "mesh.a: payload hash/length mismatch"},
      {"missing file", [](PackBuilder& p) { p.dir.remove("meshes/a.glb"); }, C::Io,
       "meshes/a.glb: No such file or directory (os error 2)"},
      {"directory linked inside the root",
       [](PackBuilder& p) {
         // The link leads to the same files inside the root, so the bytes would verify; the link
         // alone is refused.
         std::filesystem::rename(p.dir / "meshes", p.dir / "real_meshes");
         p.dir.symlink("real_meshes", "meshes");
       },
       C::UnsafePath, "linked path: meshes/a.glb"},
      {"file linked",
       [](PackBuilder& p) {
         std::filesystem::rename(p.dir / "meshes/a.glb", p.dir / "meshes/real.glb");
         p.dir.symlink("real.glb", "meshes/a.glb");
       },
       C::UnsafePath, "linked path: meshes/a.glb"},
      {"fifo in place of a payload",
       [](PackBuilder& p) {
         // mkfifo fails on a name that exists, so the payload file is removed first.
         p.dir.remove("meshes/a.glb");
         ASSERT_EQ(::mkfifo((p.dir / "meshes/a.glb").c_str(), 0600), 0);
       },
       C::Limit, "payload is not a bounded regular file"},
      {"directory in place of a payload",
       [](PackBuilder& p) {
         p.dir.remove("meshes/a.glb");
         p.dir.make_dir("meshes/a.glb");
       },
       C::Limit, "payload is not a bounded regular file"},
      {"file in place of a directory",
       [](PackBuilder& p) {
         // With meshes a plain file the walk fails one level up, yet the error still names the
         // full payload path.
         p.dir.remove("meshes");
         p.dir.write("meshes", "x");
       },
       C::Io, "meshes/a.glb: Not a directory (os error 20)"},
      {"reserved name",
       [](PackBuilder& p) {
         // The file exists with the right bytes, so the reserved name aux is what gets it refused.
         p.dir.write("meshes/aux.glb", "glTF mesh of a");
         p.manifest.payloads[2].path = "meshes/aux.glb";
       },
       C::UnsafePath, "nonportable relative path: meshes/aux.glb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackBuilder pack;
    c.change(pack);
    const std::string pin = pack.write_manifest();
    expect_refused(admit_pack(pack.root(), "pack.json", pin, AssetProfile::Compact), c.code, c.detail);
  }
}

TEST(AdmitPack, PayloadChangedAfterAdmission) {
  PackBuilder pack;
  const std::string pin = pack.write_manifest();
  auto admitted = admit_pack(pack.root(), "pack.json", pin, AssetProfile::Compact);
  ASSERT_TRUE(admitted) << admitted.error().to_string();

  // Both texts are 14 bytes long, so only the digest can tell them apart. The file is checked
  // again on reading; having been admitted is not enough.
  pack.dir.write("meshes/a.glb", "glTF mesh of b");
  expect_refused(admitted->read_payload("mesh.a"), C::PayloadHash, "mesh.a: bytes differ from admitted payload");
  pack.dir.write("meshes/a.glb", "glTF mesh of a");
  EXPECT_TRUE(admitted->read_payload("mesh.a"));
  pack.dir.write("meshes/a.glb", "glTF mesh of a and more");
  expect_refused(admitted->read_payload("mesh.a"), C::Limit, "payload is not a bounded regular file");

  // The payload directory replaced by a link to a faithful copy.
  pack.dir.write("meshes/a.glb", "glTF mesh of a");
  std::filesystem::rename(pack.dir / "meshes", pack.dir / "moved");
  pack.dir.symlink("moved", "meshes");
  expect_refused(admitted->read_payload("mesh.a"), C::UnsafePath, "linked path: meshes/a.glb");
}

TEST(AdmitPack, CopiesShareTheRootAndReadIndependently) {
  PackBuilder pack;
  const std::string pin = pack.write_manifest();
  auto admitted = admit_pack(pack.root(), "pack.json", pin, AssetProfile::Compact);
  ASSERT_TRUE(admitted);
  const AdmittedPack copy = *admitted;
  // Overwrites the original and so ends its life; the copy must still be able to read through the
  // root both used.
  admitted = std::unexpected(AdmissionError{});
  EXPECT_TRUE(copy.read_payload("tex.a"));
}

// The pack's files as a caller that checked them would hand them over, by canonical path.
std::shared_ptr<VerifiedFiles> verified_copy(const PackBuilder& pack) {
  auto files = std::make_shared<VerifiedFiles>();
  // The walk starts from the resolved root, so the entries get canonical paths. The manifest is
  // picked up as well and must already be written.
  auto root = sl_platform::fs::canonicalize(pack.root());
  EXPECT_TRUE(root);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(*root)) {
    if (!entry.is_regular_file()) continue;
    auto bytes = sl_platform::fs::read_file_bounded(entry.path().string(), 1 << 20);
    EXPECT_TRUE(bytes);
    std::string digest = sl_platform::crypto::sha256_hex(sl_platform::crypto::sha256(*bytes));
    files->add(entry.path().string(), {std::move(*bytes), std::move(digest)});
  }
  return files;
}

// Adds an entry with the true digest of text. In the cases below it takes the place of the entry
// already held for that path. relative is joined as it is, so "../pack.json" stays unresolved in
// the key.
void put(VerifiedFiles& files, const PackBuilder& pack, const std::string& relative, const std::string& text) {
  files.add(*sl_platform::fs::canonicalize(pack.root()) + "/" + relative,
            {std::vector<std::uint8_t>(text.begin(), text.end()), testing::sha256_hex(text)});
}

TEST(AdmitPack, VerifiedFilesAreAdmittedInPlaceOfTheDisk) {
  PackBuilder pack;
  const std::string pin = pack.write_manifest();
  const auto verified = verified_copy(pack);
  // The disk changes after the files were checked: the checked bytes are the ones admitted.
  pack.dir.write("meshes/a.glb", "glTF mesh of b");
  pack.dir.remove("textures/a.png");
  // Without the held files the changed disk is refused. tex.a stands before mesh.a, so the missing
  // texture is reported and not the changed mesh.
  expect_refused(admit_pack(pack.root(), "pack.json", pin, AssetProfile::Compact), C::Io,
                 "textures/a.png: No such file or directory (os error 2)");
  auto admitted = admit_pack(pack.root(), "pack.json", pin, AssetProfile::Compact, verified);
  ASSERT_TRUE(admitted) << admitted.error().to_string();
  // Reading after admission also takes the held bytes: on disk the mesh now ends in b.
  auto mesh = admitted->read_payload("mesh.a");
  ASSERT_TRUE(mesh) << mesh.error().to_string();
  EXPECT_EQ(std::string(mesh->begin(), mesh->end()), "glTF mesh of a");
  EXPECT_TRUE(admitted->read_payload("tex.a"));
  // The path rule comes first, whatever the caller holds.
  auto dotted = std::make_shared<VerifiedFiles>(*verified);
  auto manifest_bytes = sl_platform::fs::read_file_bounded(pack.root() + "/pack.json", MANIFEST_BYTE_LIMIT);
  ASSERT_TRUE(manifest_bytes);
  // The caller holds the right bytes under this very path, so only the path rule can refuse it.
  put(*dotted, pack, "../pack.json", std::string(manifest_bytes->begin(), manifest_bytes->end()));
  expect_refused(admit_pack(pack.root(), "../pack.json", pin, AssetProfile::Compact, dotted), C::UnsafePath,
                 "nonportable relative path: ../pack.json");
}

TEST(AdmitPack, VerifiedFilesKeepTheBoundsAndTheDigests) {
  PackBuilder pack;
  const std::string pin = pack.write_manifest();
  struct Case {
    const char* name;
    std::string bytes;
    C code;
    std::string detail;
  };
  const Case cases[] = {
      {"one byte longer", "glTF mesh of a!", C::Limit, "payload is not a bounded regular file"},
      {"one byte shorter", "glTF mesh of ", C::PayloadHash, "mesh.a: payload hash/length mismatch"},
      {"one byte changed", "glTF mesh of b", C::PayloadHash, "mesh.a: payload hash/length mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = verified_copy(pack);
    // The digest put stores is right for the wrong bytes, so the refusal must come from the size
    // and digest in the manifest.
    put(*verified, pack, "meshes/a.glb", c.bytes);
    expect_refused(admit_pack(pack.root(), "pack.json", pin, AssetProfile::Compact, verified), c.code, c.detail);
  }
  // A manifest the caller holds is still compared with the pin.
  auto verified = verified_copy(pack);
  put(*verified, pack, "pack.json", "{}");
  expect_refused(admit_pack(pack.root(), "pack.json", pin, AssetProfile::Compact, verified), C::ManifestHash,
                 "manifest does not match caller pin");
  // A file the caller does not hold is read from disk, links refused as ever.
  verified = std::make_shared<VerifiedFiles>();
  // Only the mesh is held, so the manifest and the other payloads come from disk and meet the
  // link.
  put(*verified, pack, "meshes/a.glb", "glTF mesh of a");
  std::filesystem::rename(pack.dir / "textures", pack.dir / "real_textures");
  pack.dir.symlink("real_textures", "textures");
  expect_refused(admit_pack(pack.root(), "pack.json", pin, AssetProfile::Compact, verified), C::UnsafePath,
                 "linked path: textures/a.png");
}

// ---------------------------------------------------------------------------------------------
// Profile parity

struct ParityPair {
  PackBuilder standard;
  PackBuilder compact;
  ParityPair() {
    // Only this profile is set, as the builder's default is compact.
    standard.manifest.profile = AssetProfile::Standard;
    standard.add_asset("b");
    compact.add_asset("b");
    // Compact pack: different meshes and textures, same gameplay payloads.
    compact.dir.write("meshes/a.glb", "small mesh");
    // Writing the file does not update the manifest, so size and digest follow by hand; "small
    // mesh" is 10 bytes. Index 2 is mesh.a.
    compact.manifest.payloads[2].bytes = 10;
    compact.manifest.payloads[2].sha256 = testing::sha256_hex("small mesh");
  }
  // Both manifests are written here, so edits a test makes after construction count. The
  // comparison runs in both directions, which must agree on the outcome; the result returned is
  // that of standard against compact.
  AdmissionResult<void> check() {
    auto a = admit_pack(standard.root(), "pack.json", standard.write_manifest(), AssetProfile::Standard);
    auto b = admit_pack(compact.root(), "pack.json", compact.write_manifest(), AssetProfile::Compact);
    EXPECT_TRUE(a) << a.error().to_string();
    EXPECT_TRUE(b) << b.error().to_string();
    if (!a || !b) return std::unexpected(AdmissionError{});
    auto forward = a->check_profile_parity(*b);
    auto backward = b->check_profile_parity(*a);
    EXPECT_EQ(forward.has_value(), backward.has_value());
    return forward;
  }
};

TEST(ProfileParity, SameGameplayReferencesAreAtParity) {
  ParityPair pair;
  auto r = pair.check();
  EXPECT_TRUE(r) << r.error().to_string();
}

TEST(ProfileParity, FirstDifferenceIsNamed) {
  {
    ParityPair pair;
    // The extra asset exists only in the pack passed as the argument and is still found, so the
    // check covers both lists and not just the caller's own.
    pair.compact.add_asset("c");
    expect_refused(pair.check(), C::ProfileParity, "asset asset.c is not in both packs");
  }
  {
    ParityPair pair;
    // asset.b and asset.bb are each in one pack only; the first in order is reported.
    pair.compact.manifest.assets[1].id = "asset.bb";
    expect_refused(pair.check(), C::ProfileParity, "asset asset.b is not in both packs");
  }
  {
    ParityPair pair;
    pair.compact.dir.write("gameplay/b.collision.json", "{\"other\":1}");
    // Index 6 is b's collision payload. Its digest and its size of 11 bytes are updated, so
    // admission succeeds and the difference is left for the parity check.
    pair.compact.manifest.payloads[6].sha256 = testing::sha256_hex("{\"other\":1}");
    pair.compact.manifest.payloads[6].bytes = 11;
    expect_refused(pair.check(), C::ProfileParity, "asset.b: collision reference differs");
  }
  {
    ParityPair pair;
    // The payload is the same and only the ID differs, which is enough to break parity.
    pair.compact.manifest.assets[0].interaction.id = "gameplay.renamed";
    expect_refused(pair.check(), C::ProfileParity, "asset.a: interaction reference differs");
  }
}

}  // namespace
}  // namespace pack_manifest_test
}  // namespace sl_content
