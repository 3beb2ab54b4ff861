/*
 * Checks that static GLB meshes are decoded into vertices, indices and materials, and that
 * unusable input is refused with a fixed code and message. Most tests take a valid one-triangle
 * document from a builder, edit its JSON or bytes, serialise it and decode the result. The refusal
 * table holds one fault per entry, each otherwise valid enough to get past the checks that come
 * earlier. The remaining tests cover limits at their edges, transforms, generated normals, memory
 * use and systematically damaged bytes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "sl_client_gpu/assets.hpp"
#include "sl_sim/census.hpp"
#include "support/fixtures.hpp"

namespace assets_glb_test {
namespace {

using namespace sl_client_gpu;
using namespace test_support;

// Overwrites four bytes in place, lowest byte first, as GLB stores its integers. 1'048'577 is
// 0x00100001 and is written as 01 00 10 00. The four bytes from the offset on must already exist.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Makes an object with one member; callers insert further members into the returned value.
json::Value object_with(std::string_view key, json::Value v) {
  json::Value o = json::Value::object();
  o.insert(std::string(key), std::move(v));
  return o;
}

// One fault applied to a valid input, and the refusal it must give.
struct Refusal {
  const char* name;
  // Holds the complete decode call and not just an edit, because some cases need their own limits,
  // asset description or raw bytes.
  std::function<Result<DecodedAsset>()> run;
  ErrorCode code;
  std::string detail;
};

// Applies a fault to the finished triangle document, so it can overwrite members that are already
// valid. One slot matches the triangle's single material; another number is a fault in itself.
Result<DecodedAsset> with(std::function<void(GlbBuilder&)> fault, std::size_t slots = 1, Limits limits = {}) {
  GlbBuilder b = triangle_builder();
  fault(b);
  return decode(b.build(), slots, limits);
}

// The refusals of mesh decoding, one fixture each, in checking order.
std::vector<Refusal> refusals() {
  std::vector<Refusal> r;
  // 20 bytes is the smallest possible container, a 12-byte header and an 8-byte chunk header. The
  // length is checked before the zero bytes are looked at, hence Capacity and not a header error.
  r.push_back({"19 bytes", [] { return decode(Bytes(19, 0)); }, ErrorCode::Capacity, "GLB source length"});
  r.push_back({"longer than the source bound",
               [] {
                 Limits l;
                 const Bytes glb = triangle_glb();
                 // Sets the bound one byte below the real size, so the file is too long by the
                 // smallest amount.
                 l.source_bytes = glb.size() - 1;
                 return decode(glb, 1, l);
               },
               ErrorCode::Capacity, "GLB source length"});
  r.push_back({"length field one more",
               [] {
                 Bytes glb = triangle_glb();
                 // Offset 8 is the header's total length field, which must equal the number of
                 // bytes given.
                 put32(glb, 8, static_cast<std::uint32_t>(glb.size() + 1));
                 return decode(glb);
               },
               ErrorCode::InvalidAsset, "GLB header/version/length"});
  r.push_back({"JSON chunk over 1 MiB",
               [] {
                 Bytes glb = triangle_glb();
                 // Offset 12 is the length of the first chunk, here 2^20 + 1. The file is far
                 // shorter than that, so the message also shows that the bound is tested before
                 // the chunk is compared with the bytes present.
                 put32(glb, 12, 1'048'577);
                 return decode(glb);
               },
               ErrorCode::Capacity, "GLB JSON chunk bound/type"});
  // The message begins with "glTF: " and a path to the member, the form that errors from the
  // document reader have.
  r.push_back({"index outside its list",
               [] { return with([](GlbBuilder& b) { set(b.node(0), "mesh", 5); }); }, ErrorCode::InvalidAsset,
               "glTF: nodes[0].mesh: index 5 outside meshes"});
  r.push_back({"required extension",
               [] {
                 return with([](GlbBuilder& b) {
                   array_member(b.doc(), "extensionsRequired").push("KHR_draco_mesh_compression");
                 });
               },
               ErrorCode::UnsupportedAsset, "required glTF extensions"});
  r.push_back({"skin outside exact mode",
               [] {
                 return with([](GlbBuilder& b) {
                   // The skin names an existing node as its joint, so the document is valid and
                   // only the static mode refuses it. UsedExtensionsAndExactBindPose decodes such
                   // a skin with the last argument set.
                   json::Value joints = json::Value::array();
                   joints.push(0);
                   array_member(b.doc(), "skins").push(object_with("joints", std::move(joints)));
                 });
               },
               ErrorCode::UnsupportedAsset,
               "skinning/animation is not yet implemented; refusing a silent bind-pose substitute"});
  r.push_back({"buffer with a URI",
               [] {
                 GlbBuilder b = triangle_builder();
                 json::Value buffer = json::Value::object();
                 // The byte length is the true one, which leaves the URI as the only fault.
                 buffer.insert("byteLength", static_cast<std::uint64_t>(b.bin().size()));
                 buffer.insert("uri", "data:application/octet-stream;base64,AAAA");
                 json::Value buffers = json::Value::array();
                 buffers.push(std::move(buffer));
                 set(b.doc(), "buffers", std::move(buffers));
                 return decode(b.build(true, true));
               },
               ErrorCode::UnsupportedAsset, "GLB must have exactly one embedded buffer; external/data URIs refused"});
  r.push_back({"unused image with a URI",
               [] {
                 return with([](GlbBuilder& b) {
                   // No texture refers to this image. It is refused all the same, so the check
                   // covers the image list and not just what the mesh uses.
                   array_member(b.doc(), "images").push(object_with("uri", "../../etc/passwd"));
                 });
               },
               ErrorCode::UnsupportedAsset, "external/data image URIs refused"});
  r.push_back({"4097 nodes",
               [] {
                 return with([](GlbBuilder& b) {
                   // The triangle already has one node, so 4096 more make 4097, one above the
                   // bound.
                   for (int i = 0; i < 4096; ++i) b.add_node(json::Value::object());
                 });
               },
               ErrorCode::Capacity, "GLB node/mesh bound"});
  r.push_back({"missing BIN chunk", [] { return decode(triangle_builder().build(false)); }, ErrorCode::InvalidAsset,
               "missing BIN chunk"});
  r.push_back({"buffer longer than BIN",
               [] {
                 GlbBuilder b = triangle_builder();
                 json::Value buffer = json::Value::object();
                 // The GLB format lets the BIN chunk be up to 3 bytes longer than the buffer for
                 // padding, never shorter; 4 extra bytes cannot be taken for padding.
                 buffer.insert("byteLength", static_cast<std::uint64_t>(b.bin().size() + 4));
                 json::Value buffers = json::Value::array();
                 buffers.push(std::move(buffer));
                 set(b.doc(), "buffers", std::move(buffers));
                 return decode(b.build(true, true));
               },
               ErrorCode::InvalidAsset, "buffer exceeds BIN chunk"});
  r.push_back({"view past BIN",
               [] {
                 // The enlarged view ends far beyond the few dozen bytes of the triangle's data,
                 // while the view list and the accessors stay as they were.
                 return with([](GlbBuilder& b) {
                   set(array_member(b.doc(), "bufferViews").as_array()[1], "byteLength", 1000);
                 });
               },
               ErrorCode::InvalidAsset, "buffer view outside BIN chunk"});
  r.push_back({"sparse accessor",
               [] {
                 return with([](GlbBuilder& b) {
                   // The sparse block has its required members and valid view numbers, so the
                   // reader accepts it and the decoder's own rule gives the refusal.
                   json::Value sparse = json::Value::object();
                   sparse.insert("count", 1);
                   sparse.insert("indices", object_with("bufferView", 0));
                   sparse.insert("values", object_with("bufferView", 0));
                   set(array_member(b.doc(), "accessors").as_array()[0], "sparse", std::move(sparse));
                 });
               },
               ErrorCode::UnsupportedAsset, "sparse accessors"});
  r.push_back({"unused accessor over the index bound",
               [] {
                 Limits l;
                 // The triangle's own three indices just fit this limit. The added accessor of 4
                 // elements breaks it though no primitive uses it.
                 l.indices_per_asset = 3;
                 return with([](GlbBuilder& b) { b.add_accessor(0, 5121, "SCALAR", 4); }, 1, l);
               },
               ErrorCode::Capacity, "accessor count bound"});
  r.push_back({"accessor without a view",
               [] {
                 return with([](GlbBuilder& b) {
                   // glTF defines an accessor without a buffer view as all zeros. The decoder
                   // refuses such an accessor instead of producing the zeros.
                   json::Value a = json::Value::object();
                   a.insert("componentType", 5126);
                   a.insert("count", 3);
                   a.insert("type", "VEC3");
                   array_member(b.doc(), "accessors").push(std::move(a));
                 });
               },
               ErrorCode::UnsupportedAsset, "implicit-zero accessors"});
  r.push_back({"accessor one byte past its view",
               [] {
                 // The index accessor keeps its element count but starts one byte later, so its
                 // end falls one byte outside the view.
                 return with([](GlbBuilder& b) {
                   set(array_member(b.doc(), "accessors").as_array()[1], "byteOffset", 1);
                 });
               },
               ErrorCode::InvalidAsset, "accessor extent outside buffer view"});
  r.push_back({"no LOD",
               [] {
                 auto asset = simple_asset("asset.t", "mesh.t");
                 // The GLB itself is valid; the asset description has no level of detail left to
                 // map its materials.
                 asset.lods.clear();
                 return decode(triangle_glb(), asset);
               },
               ErrorCode::InvalidAsset, "missing LOD0"});
  r.push_back({"two slots for one material", [] { return decode(triangle_glb(), 2); }, ErrorCode::InvalidAsset,
               "GLB material slots differ from admitted LOD material mapping"});
  r.push_back({"no scene",
               [] {
                 return with([](GlbBuilder& b) {
                   // Removes the member altogether instead of emptying the list. The erase relies
                   // on the triangle having "scenes", as find_if must not return the end.
                   b.doc().as_object().erase(std::find_if(b.doc().as_object().begin(), b.doc().as_object().end(),
                                                          [](const json::Member& m) { return m.key == "scenes"; }));
                 });
               },
               ErrorCode::InvalidAsset, "missing scene"});
  r.push_back({"4097 visits of a diamond graph",
               [] {
                 return with([](GlbBuilder& b) {
                   // Node k lists node k+1 twice: 2^13 visits from 14 nodes, no cycle.
                   for (std::uint32_t k = 1; k <= 13; ++k) {
                     // The triangle owns node 0, so the node added in round k gets number k and
                     // its children point to the node added next. The graph is 14 levels deep,
                     // well below the 64 that NodeDepthAndSharedMeshes accepts, so the count of
                     // visits must stop it and not the depth.
                     json::Value children = json::Value::array();
                     children.push(k + 1);
                     children.push(k + 1);
                     b.add_node(object_with("children", std::move(children)));
                   }
                   // Node 14 is the leaf to which the last pair of child entries points.
                   b.add_node(json::Value::object());
                   json::Value roots = json::Value::array();
                   roots.push(1);
                   set(array_member(b.doc(), "scenes").as_array()[0], "nodes", std::move(roots));
                 });
               },
               ErrorCode::Capacity, "node traversal work bound"});
  r.push_back({"node that is its own child",
               [] {
                 return with([](GlbBuilder& b) {
                   json::Value children = json::Value::array();
                   // Unlike the diamond graph this is a true cycle, and it is reported with the
                   // same message as a chain that is too deep.
                   children.push(0);
                   set(b.node(0), "children", std::move(children));
                 });
               },
               ErrorCode::InvalidAsset, "cyclic/deep node graph"});
  r.push_back({"scale 1e-3 on every axis",
               [] {
                 return with([](GlbBuilder& b) {
                   // The determinant is 1e-9, small but not zero: the decoder treats a node this
                   // small as singular.
                   const double s[] = {1e-3, 1e-3, 1e-3};
                   set(b.node(0), "scale", numbers(s));
                 });
               },
               ErrorCode::InvalidAsset, "nonfinite/singular node transform"});
  r.push_back({"line primitive", [] { return with([](GlbBuilder& b) { set(b.primitive(0), "mode", 1); }); },
               ErrorCode::UnsupportedAsset, "only static triangle primitives are supported"});
  r.push_back({"second primitive over the bound",
               [] {
                 Limits l;
                 // The mesh starts with one primitive, which the limit allows, so the copy made
                 // below is the one that exceeds it.
                 l.primitives_per_asset = 1;
                 return with(
                     [](GlbBuilder& b) {
                       // Taken before the push, since growing the array may move the primitive it
                       // is copied from.
                       json::Value copy = b.primitive(0);
                       for (json::Member& m : array_member(b.doc(), "meshes").as_array()[0].as_object())
                         if (m.key == "primitives") m.value.push(std::move(copy));
                     },
                     1, l);
               },
               ErrorCode::Capacity, "primitive bound"});
  r.push_back({"no POSITION",
               [] {
                 // Accessor 0 holds the positions, valid three-component floats, so the primitive
                 // fails only because no attribute is called POSITION.
                 return with([](GlbBuilder& b) { set(b.primitive(0), "attributes", object_with("NORMAL", 0)); });
               },
               ErrorCode::InvalidAsset, "POSITION required"});
  r.push_back({"4 vertices without indices",
               [] {
                 GlbBuilder b;
                 const glm::vec3 p[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
                 b.add_material();
                 // Without an index accessor the vertices are used in order, and 4 of them do not
                 // divide into whole triangles.
                 b.add_triangle_mesh(b.add_vec3(p), std::nullopt, 0);
                 b.add_node_with_mesh(0);
                 const std::uint32_t root = 0;
                 b.add_scene(std::span(&root, 1));
                 return decode(b.build());
               },
               ErrorCode::Capacity, "vertex/index bounds"});
  r.push_back({"geometry over the budget",
               [] {
                 Limits l;
                 l.decoded_bytes = 155;  // the triangle is 3 x 48 + 3 x 4 = 156 bytes
                 return decode(triangle_glb(), 1, l);
               },
               ErrorCode::Capacity, "decoded geometry byte bound"});
  r.push_back({"default material",
               [] {
                 return with([](GlbBuilder& b) {
                   // glTF gives a primitive without a material a default one. Here each primitive
                   // has to name its own, so that it can be mapped to a slot.
                   auto& o = b.primitive(0).as_object();
                   o.erase(std::find_if(o.begin(), o.end(), [](const json::Member& m) { return m.key == "material"; }));
                 });
               },
               ErrorCode::InvalidAsset, "explicit material required"});
  // Attention: "material slot" cannot be reached through a document. The reader refuses a
  // material index outside the document's materials, and the slot count equals the material
  // count by the check before the walk; the decoder keeps the check as a guard.
  r.push_back({"slot names a material the asset lacks",
               [] {
                 auto asset = simple_asset("asset.t", "mesh.t");
                 // The number of slots still equals the number of materials, so the count check
                 // passes and the lookup of the name is what fails.
                 asset.lods[0].materials[0] = "mat.unknown";
                 return decode(triangle_glb(), asset);
               },
               ErrorCode::InvalidAsset, "material mapping"});
  r.push_back({"emissive factor (0, 0, 0.001)",
               [] {
                 return with([](GlbBuilder& b) {
                   // A single small nonzero component is enough: an emissive material is refused
                   // rather than drawn without its glow.
                   const double e[] = {0, 0, 0.001};
                   set(b.material(0), "emissiveFactor", numbers(e));
                 });
               },
               ErrorCode::UnsupportedAsset,
               "normal, occlusion, emissive and metallic/roughness texture channels are not yet implemented"});
  r.push_back({"base colour factor above 1",
               [] {
                 return with([](GlbBuilder& b) {
                   // Only alpha is out of the range 0 to 1, so the check has to cover all four
                   // components.
                   const double f[] = {1, 1, 1, 1.5};
                   set(b.material(0), "pbrMetallicRoughness", object_with("baseColorFactor", numbers(f)));
                 });
               },
               ErrorCode::InvalidAsset, "base color factor"});
  r.push_back({"POSITION of two components",
               [] {
                 // Two components need fewer bytes than three, so the accessor still fits its view
                 // and the refusal comes from the type.
                 return with([](GlbBuilder& b) { set(array_member(b.doc(), "accessors").as_array()[0], "type", "VEC2"); });
               },
               ErrorCode::InvalidAsset, "POSITION accessor"});
  r.push_back({"NaN position",
               [] {
                 GlbBuilder b;
                 const float nan = std::numeric_limits<float>::quiet_NaN();
                 // One bad component in the second vertex; a check of the first vertex alone would
                 // miss it.
                 const glm::vec3 p[] = {{0, 0, 0}, {nan, 0, 0}, {0, 1, 0}};
                 const std::uint32_t idx[] = {0, 1, 2};
                 const auto pos = b.add_vec3(p);
                 b.add_material();
                 b.add_triangle_mesh(pos, b.add_indices(idx), 0);
                 // A NORMAL of the wrong count is not read before the positions refuse.
                 const glm::vec3 n[] = {{0, 0, 1}};
                 set(b.primitive(0), "attributes", [&] {
                   json::Value a = object_with("POSITION", pos);
                   a.insert("NORMAL", b.add_vec3(n));
                   return a;
                 }());
                 b.add_node_with_mesh(0);
                 const std::uint32_t root = 0;
                 b.add_scene(std::span(&root, 1));
                 return decode(b.build());
               },
               ErrorCode::InvalidAsset, "POSITION values"});
  r.push_back({"index 3 of 3 vertices",
               [] {
                 return with([](GlbBuilder& b) {
                   // Valid indices for three vertices are 0 to 2, so 3 is the first one outside.
                   const std::uint32_t idx[] = {0, 1, 3};
                   set(b.primitive(0), "indices", b.add_indices(idx));
                 });
               },
               ErrorCode::InvalidAsset, "index outside vertex buffer"});
  r.push_back({"NORMAL of 4 elements",
               [] {
                 return with([](GlbBuilder& b) {
                   // The values are good unit normals; only their number differs from the three
                   // positions.
                   const glm::vec3 n[] = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
                   json::Value a = object_with("POSITION", 0);
                   a.insert("NORMAL", b.add_vec3(n));
                   set(b.primitive(0), "attributes", std::move(a));
                 });
               },
               ErrorCode::InvalidAsset, "normal count"});
  r.push_back({"infinite colour",
               [] {
                 return with([](GlbBuilder& b) {
                   const float inf = std::numeric_limits<float>::infinity();
                   // One component of the middle vertex is infinite, so count and type are right
                   // and each value has to be inspected.
                   const glm::vec4 c[] = {{1, 1, 1, 1}, {inf, 1, 1, 1}, {1, 1, 1, 1}};
                   json::Value a = object_with("POSITION", 0);
                   a.insert("COLOR_0", b.add_vec4(c));
                   set(b.primitive(0), "attributes", std::move(a));
                 });
               },
               ErrorCode::InvalidAsset, "vertex attribute count/finite values"});
  r.push_back({"positions overflow under the node transform",
               [] {
                 GlbBuilder b;
                 // The position and the scale below are both finite, but 1e30 * 1e10 = 1e40 is
                 // above the float maximum of about 3.4e38. The fault exists only after the
                 // transform, so vertices must be checked again there.
                 const glm::vec3 p[] = {{0, 0, 0}, {1e30f, 0, 0}, {0, 1, 0}};
                 const std::uint32_t idx[] = {0, 1, 2};
                 b.add_material();
                 b.add_triangle_mesh(b.add_vec3(p), b.add_indices(idx), 0);
                 b.add_node_with_mesh(0);
                 const double s[] = {1e10, 1, 1};
                 set(b.node(0), "scale", numbers(s));
                 const std::uint32_t root = 0;
                 b.add_scene(std::span(&root, 1));
                 return decode(b.build());
               },
               ErrorCode::InvalidAsset, "transformed vertex values"});
  r.push_back({"base colour texture on set 1",
               [] {
                 return with([](GlbBuilder& b) {
                   // The image is a real PNG and the texture index is valid, leaving the
                   // coordinate set as the only fault.
                   const auto image = b.add_image(solid_png(2, 2, 1, 2, 3), "image/png");
                   const auto texture = b.add_texture(image, std::nullopt);
                   json::Value info = object_with("index", texture);
                   info.insert("texCoord", 1);
                   set(b.material(0), "pbrMetallicRoughness", object_with("baseColorTexture", std::move(info)));
                 });
               },
               ErrorCode::UnsupportedAsset, "only TEXCOORD_0 supported"});
  r.push_back({"JPEG image",
               [] {
                 return with([](GlbBuilder& b) {
                   // These four bytes only start a JPEG and hold no picture, so the refusal cannot
                   // depend on decoding it.
                   const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0};
                   const auto texture = b.add_texture(b.add_image(jpeg, "image/jpeg"), std::nullopt);
                   set(b.material(0), "pbrMetallicRoughness",
                       object_with("baseColorTexture", object_with("index", texture)));
                 });
               },
               ErrorCode::UnsupportedAsset, "embedded PNG texture required"});
  r.push_back({"scene of a node without mesh",
               [] {
                 return with([](GlbBuilder& b) {
                   // The mesh is still in the document, but the scene's only root is now an empty
                   // node, so the walk finds nothing to draw.
                   b.add_node(json::Value::object());
                   json::Value roots = json::Value::array();
                   roots.push(1);
                   set(array_member(b.doc(), "scenes").as_array()[0], "nodes", std::move(roots));
                 });
               },
               ErrorCode::InvalidAsset, "scene has no drawable triangles"});
  return r;
}

TEST(GlbDecode, EveryRefusalInCheckingOrder) {
  // The untouched triangle must decode first; otherwise the cases below could be refused for a
  // reason that has nothing to do with their fault.
  ASSERT_TRUE(decode(triangle_glb()).has_value());
  const auto cases = refusals();
  // Fixes the size of the table, so that a case cannot drop out unnoticed.
  EXPECT_EQ(cases.size(), 41u);
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.run();
    ASSERT_FALSE(got.has_value());
    // Code and message are both compared, as several cases share a code and only the message tells
    // which check refused.
    EXPECT_EQ(got.error(), Error(c.code, c.detail)) << got.error().debug();
  }
}

TEST(GlbDecode, ContainerBoundsAtTheirEdges) {
  // 20 bytes announcing an empty JSON chunk pass the header checks and reach the reader.
  Bytes empty = glb_container("", std::nullopt);
  // 12 bytes of header plus 8 of chunk header and no content: the smallest size that passes the
  // length check, one more than the table's first case.
  ASSERT_EQ(empty.size(), 20u);
  auto reader = decode(empty);
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error().code, ErrorCode::InvalidAsset);
  // The prefix shows that the error comes from the document reader, so the container checks were
  // passed.
  EXPECT_TRUE(reader.error().detail.starts_with("glTF: ")) << reader.error().detail;

  // A JSON chunk of exactly 1 MiB decodes; a first chunk of type BIN does not.
  GlbBuilder b = triangle_builder();
  std::string text = [&] {
    Bytes glb = b.build();
    // Reads the chunk length back, lowest byte first. The top byte is cast to unsigned before the
    // shift, because a set high bit would not fit in an int.
    const std::uint32_t len = glb[12] | (glb[13] << 8) | (glb[14] << 16) | (static_cast<std::uint32_t>(glb[15]) << 24);
    // The JSON text starts at byte 20, behind the file header and the first chunk header.
    return std::string(glb.begin() + 20, glb.begin() + 20 + len);
  }();
  // Trailing spaces are plain white space in JSON, so the text grows to 2^20 bytes without a
  // change in meaning. The table shows that one byte more is refused.
  text.resize(1'048'576, ' ');
  Bytes big = glb_container(text, b.bin());
  EXPECT_TRUE(decode(big).has_value());
  Bytes bin_first = triangle_glb();
  // Offset 16 is the type of the first chunk; the value is stored as the characters BIN and a zero
  // byte, where JSON is expected.
  put32(bin_first, 16, 0x004E4942);
  auto bin_type = decode(bin_first);
  ASSERT_FALSE(bin_type.has_value());
  EXPECT_EQ(bin_type.error(), Error(ErrorCode::Capacity, "GLB JSON chunk bound/type"));
}

TEST(GlbDecode, AccessorEndingAtItsViewEndPasses) {
  // Three positions read from a view of exactly 36 bytes, then from an offset of 12 in 48 bytes.
  GlbBuilder b = triangle_builder();
  // The first row is a decoy: if the accessor's offset were ignored, vertex 0 would be (9, 9, 9)
  // and not the origin.
  const glm::vec3 p[] = {{9, 9, 9}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  const auto view = b.add_view(std::span(reinterpret_cast<const std::uint8_t*>(p), sizeof(p)));
  // Three elements of 12 bytes from offset 12 end at 12 + 36 = 48, exactly the size of the view.
  // With offset 13 below they would end at 49 and are refused.
  const auto acc = b.add_accessor(view, 5126, "VEC3", 3, 12);
  set(b.primitive(0), "attributes", object_with("POSITION", acc));
  auto ok = decode(b.build());
  ASSERT_TRUE(ok.has_value()) << ok.error().debug();
  EXPECT_EQ(ok->primitives[0].vertices[0].position, glm::vec3(0, 0, 0));
  set(array_member(b.doc(), "accessors").as_array()[acc], "byteOffset", 13);
  auto past = decode(b.build());
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().detail, "accessor extent outside buffer view");
}

TEST(GlbDecode, UsedExtensionsAndExactBindPose) {
  GlbBuilder used = triangle_builder();
  // An extension listed as used but not as required may be ignored by a reader, unlike the
  // required one in the refusal table.
  array_member(used.doc(), "extensionsUsed").push("KHR_materials_emissive_strength");
  EXPECT_TRUE(decode(used.build()).has_value());

  GlbBuilder skinned = triangle_builder();
  json::Value joints = json::Value::array();
  joints.push(0);
  array_member(skinned.doc(), "skins").push(object_with("joints", std::move(joints)));
  EXPECT_FALSE(decode(skinned.build()).has_value());
  // The same document is refused by default and accepted with the last argument set, which yields
  // the mesh in its bind pose with its three vertices.
  auto exact = decode(skinned.build(), simple_asset("asset.t", "mesh.t"), Limits{}, true);
  ASSERT_TRUE(exact.has_value()) << exact.error().debug();
  EXPECT_EQ(exact->primitives[0].vertices.size(), 3u);
}

TEST(GlbDecode, MirroredNodesSwapWinding) {
  GlbBuilder b = triangle_builder();
  const double s[] = {-1, 1, 1};
  set(b.node(0), "scale", numbers(s));
  auto asset = decode(b.build());
  ASSERT_TRUE(asset.has_value()) << asset.error().debug();
  const Primitive& p = asset->primitives[0];
  EXPECT_EQ(p.vertices[1].position, glm::vec3(-1, 0, 0));
  // A negative determinant turns the triangle over, so the decoder swaps the last two indices, 0 1
  // 2 to 0 2 1. Without the swap the face would point away from its normal and could be culled.
  EXPECT_EQ(p.indices, (std::vector<std::uint32_t>{0, 2, 1}));
  // The face normal (+z in object space) maps through the mirror to +z, and the swapped winding
  // still faces it: (b - a) x (c - a) of the stored order points the same way.
  const glm::vec3 a = p.vertices[p.indices[0]].position, bb = p.vertices[p.indices[1]].position,
                  c = p.vertices[p.indices[2]].position;
  EXPECT_GT(glm::dot(glm::cross(bb - a, c - a), p.vertices[0].normal), 0.0f);
  EXPECT_EQ(p.vertices[0].normal, glm::vec3(0, 0, 1));
}

TEST(GlbDecode, MissingNormalsAreAreaWeightedFaceSums) {
  GlbBuilder b;
  // Triangle A (area 0.5, normal +z) and triangle B (area 2, normal +x) share vertex 0; triangle C
  // is degenerate and alone owns vertex 5.
  const glm::vec3 p[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 2, 0}, {0, 0, 2}, {3, 3, 3}};
  // The third triangle uses vertex 5 three times, so its cross product is zero and adds nothing to
  // that vertex's sum.
  const std::uint32_t idx[] = {0, 1, 2, 0, 3, 4, 5, 5, 5};
  b.add_material();
  b.add_triangle_mesh(b.add_vec3(p), b.add_indices(idx), 0);
  b.add_node_with_mesh(0);
  const std::uint32_t root = 0;
  b.add_scene(std::span(&root, 1));
  auto asset = decode(b.build());
  ASSERT_TRUE(asset.has_value()) << asset.error().debug();
  const auto& v = asset->primitives[0].vertices;
  // Independent sum: (1,0,0)x(0,1,0) = (0,0,1); (0,2,0)x(0,0,2) = (4,0,0).
  const glm::vec3 shared = glm::normalize(glm::vec3(4, 0, 1));
  EXPECT_NEAR(v[0].normal.x, shared.x, 1e-6);
  EXPECT_NEAR(v[0].normal.z, shared.z, 1e-6);
  // Vertices 1 and 3 belong to one triangle each, so they get that face's normal exactly.
  EXPECT_EQ(v[1].normal, glm::vec3(0, 0, 1));
  EXPECT_EQ(v[3].normal, glm::vec3(1, 0, 0));
  // A zero sum has no direction and would give NaN if normalised, so such a vertex gets +y
  // instead.
  EXPECT_EQ(v[5].normal, glm::vec3(0, 1, 0));
}

TEST(GlbDecode, NormalsUseTheInverseTransposeAndColoursTheFactor) {
  GlbBuilder b = triangle_builder();
  const glm::vec3 n[] = {{1, 1, 0}, {1, 1, 0}, {1, 1, 0}};
  const glm::vec4 c[] = {{0.5f, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 0.5f}};
  json::Value attrs = object_with("POSITION", 0);
  attrs.insert("NORMAL", b.add_vec3(n));
  attrs.insert("COLOR_0", b.add_vec4(c));
  set(b.primitive(0), "attributes", std::move(attrs));
  // For this scale the inverse transpose multiplies normals by (0.5, 1, 1), so (1, 1, 0) turns
  // into (0.5, 1, 0). The plain matrix would give (2, 1, 0), tilted the wrong way.
  const double s[] = {2, 1, 1};
  set(b.node(0), "scale", numbers(s));
  // The translation must show in the positions and not in the normals: vertex 1 goes from (1, 0,
  // 0) to (2, 0, 5).
  const double t[] = {0, 0, 5};
  set(b.node(0), "translation", numbers(t));
  const double f[] = {0.5, 1, 1, 1};
  set(b.material(0), "pbrMetallicRoughness", object_with("baseColorFactor", numbers(f)));
  auto asset = decode(b.build());
  ASSERT_TRUE(asset.has_value()) << asset.error().debug();
  const auto& v = asset->primitives[0].vertices;
  EXPECT_EQ(v[1].position, glm::vec3(2, 0, 5));
  const glm::vec3 expected = glm::normalize(glm::vec3(0.5f, 1, 0));
  EXPECT_NEAR(v[0].normal.x, expected.x, 1e-6);
  EXPECT_NEAR(v[0].normal.y, expected.y, 1e-6);
  // The vertex colour is multiplied by the material's base colour factor: 0.5 * 0.5 = 0.25 in red,
  // while the other channels have factor 1.
  EXPECT_EQ(v[0].color, glm::vec4(0.25f, 1, 1, 1));
  EXPECT_EQ(v[2].color, glm::vec4(0.5f, 1, 1, 0.5f));
  // The primitive has no TEXCOORD_0, and missing coordinates are filled with zero.
  EXPECT_EQ(v[0].uv, glm::vec2(0, 0));
}

TEST(GlbDecode, NodeDepthAndSharedMeshes) {
  auto chain = [](std::uint32_t levels) {
    GlbBuilder b = triangle_builder();
    // Node 0 holds the mesh; nodes 1..levels-1 form a chain above it; the scene starts at the top.
    std::uint32_t below = 0;
    // Each round adds a parent above the previous node, so a chain of 64 levels is 63 added nodes
    // plus the mesh node. The mesh is at the bottom, which forces the walk down to the deepest
    // level.
    for (std::uint32_t k = 1; k < levels; ++k) {
      json::Value children = json::Value::array();
      children.push(below);
      below = b.add_node(object_with("children", std::move(children)));
    }
    json::Value roots = json::Value::array();
    roots.push(below);
    set(array_member(b.doc(), "scenes").as_array()[0], "nodes", std::move(roots));
    return b.build();
  };
  EXPECT_TRUE(decode(chain(64)).has_value());
  auto deep = decode(chain(65));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().detail, "cyclic/deep node graph");

  GlbBuilder twice = triangle_builder();
  const double t[] = {10, 0, 0};
  // Two nodes refer to the one mesh. Its vertices are written once per node with that node's
  // transform applied, hence two primitives.
  const std::uint32_t second = twice.add_node(object_with("mesh", 0));
  set(twice.node(second), "translation", numbers(t));
  const std::uint32_t roots[] = {0, second};
  json::Value root_list = json::Value::array();
  for (auto r : roots) root_list.push(r);
  set(array_member(twice.doc(), "scenes").as_array()[0], "nodes", std::move(root_list));
  auto asset = decode(twice.build());
  ASSERT_TRUE(asset.has_value());
  ASSERT_EQ(asset->primitives.size(), 2u);
  EXPECT_EQ(asset->primitives[1].vertices[0].position, glm::vec3(10, 0, 0));
  Limits l;
  // One copy of the mesh has 3 vertices and fits, two have 6 and do not. The limit therefore
  // counts the vertices produced, not those stored in the document.
  l.vertices_per_asset = 5;
  auto bounded = decode(twice.build(), 1, l);
  ASSERT_FALSE(bounded.has_value());
  EXPECT_EQ(bounded.error().detail, "vertex/index bounds");
}

TEST(GlbDecode, BytesAndGeometryOfTheResult) {
  auto asset = decode(triangle_glb());
  ASSERT_TRUE(asset.has_value());
  // 3 x 48 + 3 x 4 geometry plus the 4-byte white pixel.
  EXPECT_EQ(geometry_bytes(*asset), 156u);
  // The total includes the texture pixels, 156 + 4, whereas geometry_bytes counts only vertices
  // and indices.
  EXPECT_EQ(asset->bytes, 160u);
  EXPECT_FALSE(asset->has_idle());
  EXPECT_EQ(asset->primitives[0].material, plain_material("mat.0"));

  DecodedAsset two;
  two.primitives.resize(2);
  two.primitives[0].vertices.resize(3);
  two.primitives[0].indices.resize(3);
  two.primitives[1].vertices.resize(4);
  two.primitives[1].indices.resize(6);
  // Summed over both primitives: (3 + 4) * 48 + (3 + 6) * 4 = 336 + 36 = 372.
  EXPECT_EQ(geometry_bytes(two), 372u);
}

TEST(GlbDecode, AttributeCountsAreComparedBeforeTheirValuesAreCopied) {
  // A NORMAL accessor of 400,000 elements beside 3 positions is refused without copying it out.
  const std::vector<glm::vec3> many(400'000, glm::vec3(0, 0, 1));
  for (const char* semantic : {"NORMAL", "TEXCOORD_0", "COLOR_0"}) {
    SCOPED_TRACE(semantic);
    GlbBuilder b = triangle_builder();
    const std::string name(semantic);
    std::uint32_t acc = 0;
    if (name == "NORMAL") {
      acc = b.add_vec3(many);
    } else if (name == "TEXCOORD_0") {
      acc = b.add_vec2(std::vector<glm::vec2>(400'000, glm::vec2(0)));
    } else {
      acc = b.add_vec4(std::vector<glm::vec4>(400'000, glm::vec4(1)));
    }
    json::Value a = object_with("POSITION", 0);
    a.insert(name, acc);
    set(b.primitive(0), "attributes", std::move(a));
    // The container is built before the first snapshot, so the builder's own large buffers are not
    // counted.
    const Bytes glb = b.build();
    const auto before = sl_sim::census_snapshot();
    auto r = decode(glb);
    const auto after = sl_sim::census_snapshot();
    ASSERT_FALSE(r.has_value());
    // Normals have a message of their own, while texture coordinates and colours share one.
    EXPECT_EQ(r.error().detail, name == "NORMAL" ? "normal count" : "vertex attribute count/finite values");
    // The smallest of the three arrays, 400,000 coordinate pairs of 8 bytes, takes 3.2 MB, so a
    // copy of any of them would be well above this limit.
    EXPECT_LT(after.bytes - before.bytes, 1'000'000u);
  }
}

TEST(GlbDecode, TransformNumbersBeyondTheFloatRangeAreRefused) {
  for (const char* member : {"translation", "scale"}) {
    SCOPED_TRACE(member);
    GlbBuilder b = triangle_builder();
    // 1e300 is a valid JSON number and a finite double, but it exceeds the float range. The
    // refusal has to come from the node transform, before vertices are touched.
    const double huge[] = {1e300, 1, 1};
    set(b.node(0), member, numbers(huge));
    auto r = decode(b.build());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error(ErrorCode::InvalidAsset, "nonfinite/singular node transform"));
  }
}

TEST(GlbDecode, HostileBytesNeverCrash) {
  // Every truncation and every single-byte corruption of a valid container is refused or
  // decoded, never read out of bounds.
  const Bytes glb = triangle_glb();
  for (std::size_t n = 0; n < glb.size(); ++n) {
    auto r = decode(Bytes(glb.begin(), glb.begin() + static_cast<std::ptrdiff_t>(n)));
    // The loop stops before the full size, so each prefix disagrees with the length field or is
    // too short to have one, and none may decode.
    EXPECT_FALSE(r.has_value());
  }
  for (std::size_t i = 0; i < glb.size(); ++i) {
    // The three masks change the lowest bit, the highest bit and all bits, giving small errors,
    // sign or large size errors, and full inversions.
    for (std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}, std::uint8_t{0xFF}}) {
      Bytes bad = glb;
      bad[i] ^= flip;
      auto r = decode(bad);
      // Success is allowed here: a changed byte in a position, for example, can still form a valid
      // triangle. A refusal must carry one of the three codes meant for bad input.
      if (!r) {
        EXPECT_TRUE(r.error().code == ErrorCode::InvalidAsset || r.error().code == ErrorCode::UnsupportedAsset ||
                    r.error().code == ErrorCode::Capacity)
            << r.error().debug();
      }
    }
  }
}

}  // namespace
}  // namespace assets_glb_test
