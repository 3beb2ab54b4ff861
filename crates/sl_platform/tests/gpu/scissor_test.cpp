// Packed byte colours as vertex input and scissor rectangles, on a real device.
#include "colored_vert_spv.hpp"
#include "gpu/fixture.hpp"
#include "triangle_frag_spv.hpp"

namespace sl_platform::gpu {
namespace scissor_test {
namespace {

using testing::GpuTest;
using testing::pixel;
using testing::Rgba;

// Two floats and four bytes, read by the pipeline below as attribute 0 at offset 0 and attribute 1
// at offset 8. Moving or adding a field means changing those offsets too.
struct ColoredVertex {
  float position[2];
  std::uint8_t color[4];
};
// The struct's size is also the vertex stride, so padding after the colour would shift every
// vertex after the first.
static_assert(sizeof(ColoredVertex) == 12);

TEST_F(GpuTest, ScissorLimitsDrawsAndBytesAreColours) {
  constexpr std::uint32_t SIZE = 32;
  // One triangle that covers the whole target.
  const std::vector<ColoredVertex> vertices{
      {{-1, -1}, {255, 0, 0, 255}}, {{3, -1}, {255, 0, 0, 255}}, {{-1, 3}, {255, 0, 0, 255}},
      {{-1, -1}, {0, 0, 255, 255}}, {{3, -1}, {0, 0, 255, 255}}, {{-1, 3}, {0, 0, 255, 255}}};
  Buffer vertex_buffer =
      device.create_buffer_init({"vertices", testing::bytes_of(vertices), buffer_usage::VERTEX});
  RenderPipelineDescriptor d;
  d.label = "colored";
  d.layout = device.create_pipeline_layout({"no groups", {}});
  // Unorm8x4 hands the shader each byte divided by 255, so 255 arrives as 1.0 and the Rgba8Unorm
  // target stores it as 255 again.
  d.vertex = {device.create_shader_module({"colored vs", colored_vert_spv}),
              "vs_main",
              {{sizeof(ColoredVertex),
                VertexStepMode::Vertex,
                {{VertexFormat::Float32x2, 0, 0}, {VertexFormat::Unorm8x4, 8, 1}}}}};
  d.primitive = {PrimitiveTopology::TriangleList, FrontFace::Ccw, CullMode::None};
  d.fragment = FragmentState{device.create_shader_module({"fs", triangle_frag_spv}),
                             "fs_main",
                             {{TextureFormat::Rgba8Unorm, std::nullopt, color_write::ALL}}};
  // The scope opens before the pipeline is made and closes after the submit, so an error from
  // creation, recording or submission ends the test with its message before the pixels are
  // compared.
  device.push_error_scope(ErrorFilter::Validation);
  RenderPipeline pipeline = device.create_render_pipeline(d);
  Texture target = make_target(SIZE, SIZE);
  CommandEncoder encoder = device.create_command_encoder("scissor");
  {
    RenderPassEncoder pass = encoder.begin_render_pass(
        {"scissor", {{target.create_view(), LoadOp::Clear, StoreOp::Store, {0, 0, 0, 1}}}, std::nullopt});
    pass.set_pipeline(pipeline);
    pass.set_vertex_buffer(0, vertex_buffer);
    pass.set_scissor_rect(0, 0, 16, 8);  // top-left strip: red
    pass.draw(3);
    // The rectangle would reach x = 124 and y = 124 on a 32-pixel target, so only columns and rows
    // 24 to 31 remain.
    pass.set_scissor_rect(24, 24, 100, 100);  // clipped to the target: blue bottom-right corner
    // First vertex 3 skips the red triangle and draws the blue one.
    pass.draw(3, 1, 3);
    pass.set_scissor_rect(500, 500, 4, 4);  // wholly outside: nothing
    pass.draw(3);
    pass.end();
  }
  Buffer readback = copy_out(target, encoder);
  queue.submit(encoder.finish());
  auto error = device.pop_error_scope();
  ASSERT_FALSE(error.has_value()) << error->message;
  auto pixels = map_rows(readback, SIZE, SIZE);
  EXPECT_EQ(pixel(pixels, SIZE, 2, 2), (Rgba{255, 0, 0, 255}));
  // The strip covers x 0 to 15 and y 0 to 7, so (15, 7) is its last pixel, while (16, 2) and (2,
  // 8) lie one step outside and keep the black clear colour.
  EXPECT_EQ(pixel(pixels, SIZE, 15, 7), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(pixel(pixels, SIZE, 16, 2), (Rgba{0, 0, 0, 255}));
  EXPECT_EQ(pixel(pixels, SIZE, 2, 8), (Rgba{0, 0, 0, 255}));
  EXPECT_EQ(pixel(pixels, SIZE, 31, 31), (Rgba{0, 0, 255, 255}));
  // Column 23 is one short of the blue rectangle's left edge at 24.
  EXPECT_EQ(pixel(pixels, SIZE, 23, 31), (Rgba{0, 0, 0, 255}));
}

}  // namespace
}  // namespace scissor_test
}  // namespace sl_platform::gpu
