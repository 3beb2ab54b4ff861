// Drawing on a real device: instanced indexed triangles with culling, depth and blending, and a
// texture with mip levels sampled through a bind group.
#include "fullscreen_vert_spv.hpp"
#include "gpu/fixture.hpp"
#include "textured_frag_spv.hpp"
#include "triangle_frag_spv.hpp"
#include "triangle_vert_spv.hpp"

namespace sl_platform::gpu {
namespace draw_test {
namespace {

using testing::GpuTest;
using testing::near;
using testing::pixel;
using testing::Rgba;

// Two groups of four floats make 32 bytes. The pipelines below use that size as the stride and
// read the colour at offset 16, so the layout must not change alone.
struct Instance4 {
  float offset[4];  // x, y, depth, unused
  float color[4];
};

// Each instance isolates one rule: 0 and 1 plain drawing, 2 culling, 3 the depth test and 4
// blending. They sit in the quadrants of the target, with 3 placed over 0.
TEST_F(GpuTest, TrianglesAreCulledDepthTestedAndBlendedTopRowFirst) {
  constexpr std::uint32_t SIZE = 64;
  // One counter-clockwise triangle (+Y up); indices 3..5 draw it clockwise.
  const std::vector<float> positions{-0.3f, -0.3f, 0.3f, -0.3f, 0.0f, 0.3f};
  // The second triple uses the same corners in the opposite order, so its winding is reversed and
  // it becomes a back face.
  const std::vector<std::uint32_t> indices{0, 1, 2, 0, 2, 1};
  const std::vector<Instance4> instances{
      {{-0.5f, 0.5f, 0.5f, 0}, {1, 0, 0, 1}},      // 0 red, upper left
      {{0.5f, -0.5f, 0.5f, 0}, {0, 1, 0, 1}},      // 1 green, lower right
      {{0.5f, 0.5f, 0.5f, 0}, {0, 0, 1, 1}},       // 2 blue, upper right, drawn clockwise: culled
      {{-0.5f, 0.5f, 0.8f, 0}, {1, 1, 0, 1}},      // 3 yellow behind red: hidden by depth
      {{-0.5f, -0.5f, 0.5f, 0}, {1, 1, 1, 0.5f}},  // 4 half-transparent white, lower left
  };
  Buffer vertex_buffer =
      device.create_buffer_init({"positions", testing::bytes_of(positions), buffer_usage::VERTEX});
  Buffer index_buffer =
      device.create_buffer_init({"indices", testing::bytes_of(indices), buffer_usage::INDEX});
  Buffer instance_buffer =
      device.create_buffer_init({"instances", testing::bytes_of(instances), buffer_usage::VERTEX});

  ShaderModule vs = device.create_shader_module({"triangle vs", triangle_vert_spv});
  ShaderModule fs = device.create_shader_module({"triangle fs", triangle_frag_spv});
  PipelineLayout layout = device.create_pipeline_layout({"no groups", {}});
  RenderPipelineDescriptor d;
  d.layout = layout;
  // Slot 0 advances per vertex by 8 bytes, one pair of floats at location 0. Slot 1 advances per
  // instance and feeds locations 1 and 2.
  d.vertex = {vs,
              "vs_main",
              {{8, VertexStepMode::Vertex, {{VertexFormat::Float32x2, 0, 0}}},
               {sizeof(Instance4),
                VertexStepMode::Instance,
                {{VertexFormat::Float32x4, 0, 1}, {VertexFormat::Float32x4, 16, 2}}}}};
  d.primitive = {PrimitiveTopology::TriangleList, FrontFace::Ccw, CullMode::Back};
  // Depth is cleared to 1.0, so red at 0.5 passes and is stored. Yellow at 0.8 is then not less
  // than 0.5 and is dropped, which needs red to be drawn first.
  d.depth_stencil = DepthStencilState{TextureFormat::Depth32Float, true, CompareFunction::Less};
  d.fragment =
      FragmentState{fs, "fs_main", {{TextureFormat::Rgba8Unorm, std::nullopt, color_write::ALL}}};
  d.label = "opaque";
  // The scope stays open until after the submit, so one check covers both pipelines, the recording
  // and the copy.
  device.push_error_scope(ErrorFilter::Validation);
  RenderPipeline opaque = device.create_render_pipeline(d);
  d.label = "transparent";
  // The descriptor is reused after `opaque` was built from it. Only the depth write, the blending
  // and the label differ, so all the other state is shared by both pipelines.
  d.depth_stencil->depth_write_enabled = false;
  d.fragment->targets[0].blend = BlendState::alpha_blending();
  RenderPipeline transparent = device.create_render_pipeline(d);

  Texture target = make_target(SIZE, SIZE);
  Texture depth = make_depth(SIZE, SIZE);
  CommandEncoder encoder = device.create_command_encoder("triangles");
  {
    // The inner block confines the pass, which must have ended before the copy is recorded on the
    // same encoder.
    RenderPassEncoder pass = encoder.begin_render_pass(
        {"triangles",
         {{target.create_view(), LoadOp::Clear, StoreOp::Store, {0, 0, 0, 1}}},
         RenderPassDepthStencilAttachment{depth.create_view(), LoadOp::Clear, StoreOp::Discard,
                                          1.0f}});
    pass.set_pipeline(opaque);
    pass.set_vertex_buffer(0, vertex_buffer);
    pass.set_vertex_buffer(1, instance_buffer);
    pass.set_index_buffer(index_buffer, IndexFormat::Uint32);
    pass.draw_indexed(3, 2);           // instances 0 and 1
    // The arguments are index count, instance count, first index, base vertex and first instance.
    // Starting at index 3 selects the reversed triple, and starting at instance 2 selects blue.
    pass.draw_indexed(3, 1, 3, 0, 2);  // instance 2, clockwise
    pass.draw_indexed(3, 1, 0, 0, 3);  // instance 3, farther than instance 0
    // The vertex and index buffers set earlier stay bound when the pipeline changes, so only the
    // pipeline is set again.
    pass.set_pipeline(transparent);
    pass.draw_indexed(3, 1, 0, 0, 4);  // instance 4 over the clear colour
    pass.end();
  }
  // Recorded after the pass in the same encoder, so the copy sees the finished drawing once both
  // are submitted together.
  Buffer readback = copy_out(target, encoder);
  queue.submit(encoder.finish());
  std::optional<Error> error = device.pop_error_scope();
  ASSERT_FALSE(error.has_value()) << error->message;
  std::vector<std::uint8_t> pixels = map_rows(readback, SIZE, SIZE);
  ASSERT_EQ(pixels.size(), std::size_t{SIZE} * SIZE * 4);

  // The centre of each triangle: x = (ndc.x + 1) / 2 × 64, y = (1 − ndc.y) / 2 × 64, row 0 on top.
  EXPECT_EQ(pixel(pixels, SIZE, 16, 19), (Rgba{255, 0, 0, 255})) << "upper left: red in front";
  EXPECT_EQ(pixel(pixels, SIZE, 48, 51), (Rgba{0, 255, 0, 255})) << "lower right: green";
  EXPECT_EQ(pixel(pixels, SIZE, 48, 19), (Rgba{0, 0, 0, 255})) << "upper right: culled";
  // Half of white over black is 0.5 × 255 = 127.5, which may round either way, so this comparison
  // allows a small difference where the others are exact.
  EXPECT_TRUE(near(pixel(pixels, SIZE, 16, 51), Rgba{128, 128, 128, 255}))
      << "lower left: half white over black, alpha kept opaque: " << pixel(pixels, SIZE, 16, 51);
  EXPECT_EQ(pixel(pixels, SIZE, 32, 1), (Rgba{0, 0, 0, 255})) << "background";
  EXPECT_FALSE(faulted->load());
}

// Each case goes just past one limit and must come back as a validation error with readable
// numbers, not as a fault of the device.
TEST_F(GpuTest, DrawOutsideTheBoundBuffersIsRefused) {
  const std::vector<float> positions{-0.3f, -0.3f, 0.3f, -0.3f, 0.0f, 0.3f};
  const std::vector<std::uint32_t> indices{0, 1, 2};
  // A single instance is 32 bytes, the figure that the first case expects to find in the message.
  const std::vector<Instance4> one{{{0, 0, 0.5f, 0}, {1, 1, 1, 1}}};
  Buffer vertex_buffer =
      device.create_buffer_init({"positions", testing::bytes_of(positions), buffer_usage::VERTEX});
  Buffer index_buffer =
      device.create_buffer_init({"indices", testing::bytes_of(indices), buffer_usage::INDEX});
  Buffer instance_buffer =
      device.create_buffer_init({"instances", testing::bytes_of(one), buffer_usage::VERTEX});
  ShaderModule vs = device.create_shader_module({"triangle vs", triangle_vert_spv});
  ShaderModule fs = device.create_shader_module({"triangle fs", triangle_frag_spv});
  RenderPipelineDescriptor d;
  d.label = "triangles";
  d.layout = device.create_pipeline_layout({"no groups", {}});
  d.vertex = {vs,
              "vs_main",
              {{8, VertexStepMode::Vertex, {{VertexFormat::Float32x2, 0, 0}}},
               {sizeof(Instance4),
                VertexStepMode::Instance,
                {{VertexFormat::Float32x4, 0, 1}, {VertexFormat::Float32x4, 16, 2}}}}};
  d.fragment =
      FragmentState{fs, "fs_main", {{TextureFormat::Rgba8Unorm, std::nullopt, color_write::ALL}}};
  RenderPipeline pipeline = device.create_render_pipeline(d);
  Texture target = make_target(8, 8);

  // `expected` is only a part of the message, so the wording around it may change without breaking
  // the test.
  struct Case {
    const char* name;
    const char* expected;
    std::function<void(RenderPassEncoder&)> draw;
  };
  // Two instances need 2 × 32 = 64 bytes of 32. First index 1 plus three indices reaches 4 of 3.
  // Four vertices need 4 × 8 = 32 bytes of 24. The last case sets a pipeline made for Rgba8Unorm
  // in a Bgra8Unorm pass.
  const std::vector<Case> cases = {
      {"a second instance", "vertex buffer slot 1 needs 64 bytes but 32",
       [](RenderPassEncoder& p) { p.draw_indexed(3, 2); }},
      {"indices past the end", "indices 1+3 exceed the 3 bound indices",
       [](RenderPassEncoder& p) { p.draw_indexed(3, 1, 1); }},
      {"vertices past the end", "vertex buffer slot 0 needs 32 bytes but 24",
       [](RenderPassEncoder& p) { p.draw(4); }},
      {"a pipeline for another format", "targets [Rgba8Unorm] depth none but the pass has",
       [&](RenderPassEncoder& p) { p.set_pipeline(pipeline); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is picked by its name, so renaming its row means changing this string as well.
    bool other_format = std::string_view(c.name) == "a pipeline for another format";
    Texture pass_target = other_format ? make_target(8, 8, TextureFormat::Bgra8Unorm) : target;
    // Recording and submission both run inside the callback, so the error is caught at whichever
    // step it is raised. Each case has an encoder of its own, so one refusal cannot affect the
    // next.
    std::optional<Error> error = caught([&] {
      CommandEncoder encoder = device.create_command_encoder("bounds");
      RenderPassEncoder pass = encoder.begin_render_pass(
          {"bounds",
           {{pass_target.create_view(), LoadOp::Clear, StoreOp::Store, {}}},
           std::nullopt});
      // The format case starts with nothing bound: its own callback sets the pipeline, and that is
      // the only possible cause of its error.
      if (!other_format) {
        pass.set_pipeline(pipeline);
        pass.set_vertex_buffer(0, vertex_buffer);
        pass.set_vertex_buffer(1, instance_buffer);
        pass.set_index_buffer(index_buffer, IndexFormat::Uint32);
      }
      c.draw(pass);
      pass.end();
      queue.submit(encoder.finish());
    });
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->message.find(c.expected), std::string::npos) << error->message;
  }
  EXPECT_FALSE(faulted->load());
}

struct TextureCase {
  TextureFormat texture_format;
  TextureFormat target_format;
};

// Runs once with linear formats and once with sRGB ones, and draws the same texture from level 0
// and then from level 1.
TEST_F(GpuTest, TextureSampledThroughABindGroupPerMipLevel) {
  for (TextureCase c :
       {TextureCase{TextureFormat::Rgba8Unorm, TextureFormat::Rgba8Unorm},
        TextureCase{TextureFormat::Rgba8UnormSrgb, TextureFormat::Rgba8UnormSrgb}}) {
    SCOPED_TRACE(texture_format_name(c.texture_format));
    // Level 0: red, green / blue, white (top row first); level 1: one texel.
    Texture texture =
        device.create_texture({"texels",
                               {2, 2, 1},
                               2,
                               c.texture_format,
                               texture_usage::TEXTURE_BINDING | texture_usage::COPY_DST});
    const std::vector<std::uint8_t> level0{255, 0, 0,   255, 0,   255, 0,   255,
                                           0,   0, 255, 255, 255, 255, 255, 255};
    const std::vector<std::uint8_t> level1{10, 200, 30, 255};
    // The source layout is offset, bytes per row and rows: two texels of 4 bytes make 8. The
    // single texel of level 1 needs 4.
    queue.write_texture({texture, 0, {}}, testing::bytes_of(level0), {0, 8, 2}, {2, 2, 1});
    queue.write_texture({texture, 1, {}}, testing::bytes_of(level1), {0, 4, 1}, {1, 1, 1});
    // Nearest filtering returns a texel unmixed, so the pixels can be compared with the source
    // bytes.
    Sampler sampler = device.create_sampler(
        {"nearest", AddressMode::ClampToEdge, AddressMode::ClampToEdge, AddressMode::ClampToEdge,
         FilterMode::Nearest, FilterMode::Nearest, FilterMode::Nearest, 0.0f, 1.0f});
    // The material block: a tint, then the level to sample.
    std::vector<float> material{1, 1, 1, 1, 0, 0, 0, 0};
    // Eight floats make 32 bytes, the size the layout below asks for at binding 2. COPY_DST is
    // needed for the write between the two frames.
    Buffer uniforms = device.create_buffer_init(
        {"material", testing::bytes_of(material), buffer_usage::UNIFORM | buffer_usage::COPY_DST});

    BindGroupLayout group_layout = device.create_bind_group_layout(
        {"material",
         {{0, shader_stage::FRAGMENT, BindingType::FloatTexture2d, 0},
          {1, shader_stage::FRAGMENT, BindingType::FilteringSampler, 0},
          {2, shader_stage::FRAGMENT, BindingType::UniformBuffer, 32}}});
    // The binding numbers must match those of the layout: 0 the texture view, 1 the sampler, 2 the
    // whole uniform buffer.
    BindGroup group = device.create_bind_group(
        {"material",
         group_layout,
         {{0, texture.create_view()}, {1, sampler}, {2, BufferBinding{uniforms, 0, WHOLE_SIZE}}}});
    ShaderModule vs = device.create_shader_module({"fullscreen", fullscreen_vert_spv});
    ShaderModule fs = device.create_shader_module({"textured", textured_frag_spv});
    RenderPipelineDescriptor d;
    d.label = "textured";
    d.layout = device.create_pipeline_layout({"material only", {group_layout}});
    // No vertex buffers are described, so the shader has to form its corners without them. Four
    // vertices drawn as a strip make two triangles.
    d.vertex = {vs, "vs_main", {}};
    d.primitive.topology = PrimitiveTopology::TriangleStrip;
    d.fragment = FragmentState{fs, "fs_main", {{c.target_format, std::nullopt, color_write::ALL}}};
    device.push_error_scope(ErrorFilter::Validation);
    RenderPipeline pipeline = device.create_render_pipeline(d);

    // Two frames: the write between their submits reaches only the second.
    auto frame = [&](const Texture& target) {
      CommandEncoder encoder = device.create_command_encoder("frame");
      {
        RenderPassEncoder pass = encoder.begin_render_pass(
            {"frame", {{target.create_view(), LoadOp::Clear, StoreOp::Store, {}}}, std::nullopt});
        pass.set_pipeline(pipeline);
        pass.set_bind_group(0, group);
        pass.draw(4);
      }
      queue.submit(encoder.finish());
    };
    Texture base = make_target(4, 4, c.target_format);
    Texture small = make_target(4, 4, c.target_format);
    frame(base);
    // Index 4 is the first float after the four of the tint, the level to sample. The whole block
    // is then written again.
    material[4] = 1.0f;
    queue.write_buffer(uniforms, 0, testing::bytes_of(material));
    frame(small);
    std::optional<Error> error = device.pop_error_scope();
    ASSERT_FALSE(error.has_value()) << error->message;

    std::vector<std::uint8_t> first = read_back(base);
    std::vector<std::uint8_t> second = read_back(small);
    // 4 × 4 pixels of 4 bytes each make 64, with no row padding left in the result.
    ASSERT_EQ(first.size(), 64u);
    ASSERT_EQ(second.size(), 64u);
    // sRGB texels decode to linear and the sRGB target encodes them again.
    int tolerance = c.texture_format == TextureFormat::Rgba8UnormSrgb ? 1 : 0;
    EXPECT_TRUE(near(pixel(first, 4, 0, 0), Rgba{255, 0, 0, 255}, tolerance))
        << pixel(first, 4, 0, 0);
    // Each texel covers a block of 2 × 2 pixels. Pixel (3, 1) has its centre at 3.5 / 4 = 0.875
    // across and 1.5 / 4 = 0.375 down, so it reads the right texel of the top row, green.
    EXPECT_TRUE(near(pixel(first, 4, 3, 1), Rgba{0, 255, 0, 255}, tolerance))
        << pixel(first, 4, 3, 1);
    EXPECT_TRUE(near(pixel(first, 4, 1, 3), Rgba{0, 0, 255, 255}, tolerance))
        << pixel(first, 4, 1, 3);
    EXPECT_TRUE(near(pixel(first, 4, 2, 2), Rgba{255, 255, 255, 255}, tolerance))
        << pixel(first, 4, 2, 2);
    // Level 1 is one texel, so the whole target must have its colour. A frame that still used
    // level 0 would show the four colours.
    for (std::uint32_t y = 0; y < 4; ++y) {
      for (std::uint32_t x = 0; x < 4; ++x) {
        ASSERT_TRUE(near(pixel(second, 4, x, y), Rgba{10, 200, 30, 255}, tolerance))
            << x << "," << y << ": " << pixel(second, 4, x, y);
      }
    }
  }
  EXPECT_FALSE(faulted->load());
}

}  // namespace
}  // namespace draw_test
}  // namespace sl_platform::gpu
