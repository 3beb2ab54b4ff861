/*
 * Builds the renderer tests' scene in memory: quad meshes and solid-colour PNGs go into a pack
 * builder under string ids, assets and materials refer to them by those ids, and admission turns
 * the whole into the pack a test draws from. The ids registered with the builder must therefore
 * match the ids the assets name. The other functions serve the two ends of a test: a renderer and
 * a camera frame to draw with, then pixel and sRGB helpers to judge the captured bytes. The
 * default pack is held in a function-local static, so its tests share one admitted instance.
 */
#include "render/render_fixture.hpp"

#include <cmath>

#include "sl_client_gpu/frame/basis.hpp"
#include "content_builders/glb_builder.hpp"
#include "support/png_writer.hpp"

namespace render_test {

using namespace sl_client_gpu;
namespace json = sl_platform::json;

// All primitives reuse the same four accessors and differ only in material, so a two-primitive
// quad draws two materials over exactly the same surface.
Bytes quad_glb(std::size_t primitives) {
  test_support::GlbBuilder b;
  const glm::vec3 positions[] = {{-0.5f, -0.5f, 0}, {0.5f, -0.5f, 0}, {0.5f, 0.5f, 0}, {-0.5f, 0.5f, 0}};
  const glm::vec3 normals[] = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
  const glm::vec2 uvs[] = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
  // Edges 0 to 1 (+X) and 0 to 2 (+X+Y) have a cross product along +Z, matching the normals; the
  // opposite order would turn the front face away from them.
  const std::uint32_t indices[] = {0, 1, 2, 0, 2, 3};
  const auto position = b.add_vec3(positions);
  const auto normal = b.add_vec3(normals);
  const auto uv = b.add_vec2(uvs);
  const auto index = b.add_indices(indices);
  json::Value prims = json::Value::array();
  for (std::size_t i = 0; i < primitives; ++i) {
    // Built anew on each pass because it is moved into the primitive below.
    json::Value attributes = json::Value::object();
    attributes.insert("POSITION", position);
    attributes.insert("NORMAL", normal);
    attributes.insert("TEXCOORD_0", uv);
    json::Value prim = json::Value::object();
    prim.insert("attributes", std::move(attributes));
    prim.insert("indices", index);
    prim.insert("material", static_cast<std::uint32_t>(b.add_material()));
    prims.push(std::move(prim));
  }
  json::Value mesh = json::Value::object();
  mesh.insert("primitives", std::move(prims));
  test_support::array_member(b.doc(), "meshes").push(std::move(mesh));
  const std::uint32_t root = b.add_node_with_mesh(0);
  b.add_scene(std::span(&root, 1));
  return b.build();
}

sl_content::PackMaterial material(std::string_view id, sl_content::MaterialModel model, sl_content::AlphaMode alpha,
                                  std::string_view texture) {
  sl_content::PackMaterial m = test_support::plain_material(id);
  m.model = model;
  m.alpha_mode = alpha;
  // With no texture given, the base colour stays as plain_material set it.
  if (!texture.empty()) m.base_color_texture = std::string(texture);
  return m;
}

namespace {

using sl_content::AlphaMode;
using sl_content::MaterialModel;

// The mesh follows from the number of materials: one selects mesh.quad, anything else mesh.quad2.
// Since mesh.quad2 has two primitives, pass one or two materials.
sl_content::PackAsset quad_asset(std::string_view id, std::vector<sl_content::PackMaterial> materials) {
  sl_content::PackAsset a;
  a.id = std::string(id);
  sl_content::PackLod lod;
  lod.mesh = materials.size() == 1 ? "mesh.quad" : "mesh.quad2";
  // The ids are copied out before the next statement moves the materials away.
  for (const auto& m : materials) lod.materials.push_back(m.id);
  a.materials = std::move(materials);
  a.lods.push_back(std::move(lod));
  return a;
}

}  // namespace

sl_content::AdmittedPack build_quads(test_support::PackBuilder& files, std::string_view variant) {
  files.add_mesh("mesh.quad", quad_glb(1));
  files.add_mesh("mesh.quad2", quad_glb(2));
  files.add_texture("tex.red", test_support::solid_png(2, 2, 255, 0, 0));
  files.add_texture("tex.green", test_support::solid_png(2, 2, 0, 255, 0));
  files.add_texture("tex.blue.half", test_support::solid_png(2, 2, 0, 0, 255, 128));
  files.add_texture("tex.yellow.half", test_support::solid_png(2, 2, 255, 255, 0, 128));
  // 127 / 255 is about 0.498 and 128 / 255 about 0.502, so these two textures sit on either side
  // of a 0.5 mask cutoff.
  files.add_texture("tex.alpha.low", test_support::solid_png(1, 1, 255, 255, 255, 127));
  files.add_texture("tex.alpha.high", test_support::solid_png(1, 1, 255, 255, 255, 128));
  files.add_texture("tex.grey", test_support::solid_png(1, 1, 128, 128, 128));
  files.add_texture("tex.copper", test_support::solid_png(1, 1, 200, 100, 50));
  files.add_texture("tex.wide", test_support::solid_png(4097, 1, 255, 0, 0));

  files.add_asset(quad_asset("quad.red", {material("m.red", MaterialModel::Unlit, AlphaMode::Opaque, "tex.red")}));
  files.add_asset(quad_asset("quad.red.again", {material("m.red", MaterialModel::Unlit, AlphaMode::Opaque, "tex.red")}));
  files.add_asset(quad_asset("quad.green", {material("m.green", MaterialModel::Unlit, AlphaMode::Opaque, "tex.green")}));
  files.add_asset(quad_asset("quad.glass.blue", {material("m.blue", MaterialModel::Unlit, AlphaMode::Blend, "tex.blue.half")}));
  files.add_asset(
      quad_asset("quad.glass.yellow", {material("m.yellow", MaterialModel::Unlit, AlphaMode::Blend, "tex.yellow.half")}));
  files.add_asset(quad_asset("quad.mixed", {material("m.red", MaterialModel::Unlit, AlphaMode::Opaque, "tex.red"),
                                            material("m.blue", MaterialModel::Unlit, AlphaMode::Blend, "tex.blue.half")}));
  files.add_asset(quad_asset("quad.mask.low", {material("m.low", MaterialModel::Unlit, AlphaMode::Mask, "tex.alpha.low")}));
  files.add_asset(quad_asset("quad.mask.high", {material("m.high", MaterialModel::Unlit, AlphaMode::Mask, "tex.alpha.high")}));
  auto lit = material("m.lit", MaterialModel::PbrMetallicRoughness, AlphaMode::Opaque);
  lit.roughness_permille = 500;
  files.add_asset(quad_asset("quad.lit.white", {lit}));
  // The previous asset holds its own copy, so quad.lit.white is unaffected. Both assets keep the
  // material id m.lit, so that id alone does not tell the two materials apart.
  lit.double_sided = true;
  files.add_asset(quad_asset("quad.lit.double", {lit}));
  auto grey = material("m.grey", MaterialModel::PbrMetallicRoughness, AlphaMode::Opaque, "tex.grey");
  files.add_asset(quad_asset("quad.lit.grey", {grey}));
  auto smooth = grey;
  smooth.id = "m.smooth";
  smooth.roughness_permille = 0;
  files.add_asset(quad_asset("quad.lit.smooth", {smooth}));
  auto copper = material("m.copper", MaterialModel::PbrMetallicRoughness, AlphaMode::Opaque, "tex.copper");
  copper.metallic_permille = 1000;
  copper.roughness_permille = 200;
  files.add_asset(quad_asset("quad.lit.copper", {copper}));
  files.add_asset(quad_asset("quad.wide", {material("m.wide", MaterialModel::Unlit, AlphaMode::Opaque, "tex.wide")}));
  // A non-empty variant adds one more green quad under that id, giving a pack whose contents
  // differ from the default one.
  if (!variant.empty())
    files.add_asset(quad_asset(variant, {material("m.green", MaterialModel::Unlit, AlphaMode::Opaque, "tex.green")}));
  return files.admit();
}

// Relies on files being declared before pack: members are initialised in that order, so the
// builder exists when build_quads fills it.
QuadPack::QuadPack(std::string_view variant) : pack(build_quads(files, variant)) {}

const sl_content::AdmittedPack& quads() {
  // Built on the first call and kept until exit, so the returned reference stays valid for the
  // whole run.
  static QuadPack pack;
  return pack.pack;
}

Renderer make_renderer(const Limits& limits) {
  auto renderer = Renderer::create(gpu::instance(), nullptr, limits);
  if (!renderer) {
    ADD_FAILURE() << "no renderer: " << renderer.error().debug();
    // There is no renderer to return, so the process ends here and the remaining tests do not run;
    // the failure above is recorded first to show the reason.
    std::abort();
  }
  return std::move(*renderer);
}

Frame looking_at(glm::vec3 eye, glm::vec3 target, float aspect, std::vector<Draw> draws) {
  Frame frame;
  frame.eye = eye;
  // The view is applied first, then the projection. The target must differ from the eye, since
  // normalising a zero vector gives no direction.
  frame.view_projection = basis::perspective(aspect) * basis::look_to(eye, glm::normalize(target - eye));
  frame.draws = std::move(draws);
  return frame;
}

Frame facing_quads(std::vector<Draw> draws, float aspect) {
  return looking_at({0.0f, 0.0f, 3.0f}, {0.0f, 0.0f, 0.0f}, aspect, std::move(draws));
}

glm::mat4 at(float x, float y, float z, float scale) {
  glm::mat4 m(scale);
  // mat4(scale) also puts the scale in the w corner; replacing the last column restores w to 1.
  // With at(1, 2, 3, 2) the point (0.5, 0, 0) lands on (2, 2, 3).
  m[3] = glm::vec4(x, y, z, 1.0f);
  return m;
}

std::ostream& operator<<(std::ostream& out, const Rgba& p) {
  return out << "(" << p.r << ", " << p.g << ", " << p.b << ", " << p.a << ")";
}

Rgba pixel(const std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
  // Rows are tightly packed, four bytes per pixel: with width 480, pixel (2, 1) starts at byte
  // 1928. An x past the width reads from the next row, while an index past the buffer makes at()
  // throw.
  const std::size_t i = (std::size_t{y} * width + x) * 4;
  return {pixels.at(i), pixels.at(i + 1), pixels.at(i + 2), pixels.at(i + 3)};
}

bool near(const Rgba& a, const Rgba& b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance &&
         std::abs(a.a - b.a) <= tolerance;
}

int srgb_byte(double linear) {
  linear = std::clamp(linear, 0.0, 1.0);
  // Near black the curve is a straight line, above that a power. Linear 0.5 encodes to about
  // 0.7354, which is byte 188.
  const double encoded = linear <= 0.0031308 ? linear * 12.92 : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
  return static_cast<int>(std::lround(encoded * 255.0));
}

double srgb_linear(int byte) {
  const double c = byte / 255.0;
  // Byte 10 (0.0392) still takes the linear part and byte 11 (0.0431) the power. Nothing is
  // rounded, so byte 188 gives about 0.503, not the 0.5 it may have been encoded from.
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

}  // namespace render_test
