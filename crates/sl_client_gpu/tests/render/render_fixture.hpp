#pragma once
// Renderer tests on a real Vulkan device (lavapipe in CI): a pack of small quads with known
// materials, frames built around a fixed camera, and pixel helpers.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <glm/glm.hpp>

#include "sl_client_gpu/assets.hpp"
#include "sl_client_gpu/frame.hpp"
#include "sl_client_gpu/gpu.hpp"
#include "support/pack_builder.hpp"

namespace render_test {

using Bytes = std::vector<std::uint8_t>;

// A 1 m quad in the XY plane centred on the origin, facing +Z (counter-clockwise seen from +Z),
// normals +Z, one primitive per material slot (each a copy of the quad).
Bytes quad_glb(std::size_t primitives = 1);

// One pack of quads, admitted once per test binary. Colours are those of their textures:
//   quad.red, quad.green            opaque unlit (255,0,0) / (0,255,0)
//   quad.red.again                  opaque unlit, the same red texture as quad.red
//   quad.glass.blue, quad.glass.yellow   blend unlit, alpha 128
//   quad.mixed                      two primitives: opaque unlit red, then blend unlit blue
//   quad.mask                       mask unlit, cutoff 500, texture alpha given per test pack
//   quad.lit.white                  pbr, metallic 0, roughness 500, untextured (white)
//   quad.lit.double                 the same, double-sided
//   quad.wide                       opaque unlit red with a 4097 x 1 texture
sl_content::AdmittedPack build_quads(test_support::PackBuilder& files, std::string_view variant);
struct QuadPack {
  test_support::PackBuilder files;
  sl_content::AdmittedPack pack;
  explicit QuadPack(std::string_view variant = "");
};
const sl_content::AdmittedPack& quads();

// A material for the quads: the plain test material with the given model and alpha mode.
sl_content::PackMaterial material(std::string_view id, sl_content::MaterialModel model,
                                  sl_content::AlphaMode alpha, std::string_view texture = "");

// A renderer without a surface; fails the test when none can be created.
sl_client_gpu::Renderer make_renderer(const sl_client_gpu::Limits& limits = {});

// A frame seen from `eye` looking at `target` for an image of `aspect`, with these draws.
sl_client_gpu::Frame looking_at(glm::vec3 eye, glm::vec3 target, float aspect,
                                std::vector<sl_client_gpu::Draw> draws = {});
// The default test camera: from (0, 0, 3) towards the origin.
sl_client_gpu::Frame facing_quads(std::vector<sl_client_gpu::Draw> draws = {}, float aspect = 1.0f);

// translation x uniform scale.
glm::mat4 at(float x, float y, float z, float scale = 1.0f);

struct Rgba {
  int r, g, b, a;
  bool operator==(const Rgba&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Rgba& p);
Rgba pixel(const std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t x, std::uint32_t y);
bool near(const Rgba& a, const Rgba& b, int tolerance = 1);

// The 8-bit sRGB encoding of a linear value (clamped), and the exact decoding of a byte.
int srgb_byte(double linear);
double srgb_linear(int byte);

}  // namespace render_test
