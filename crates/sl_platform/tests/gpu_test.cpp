// The GPU layer on a real device: adapter facts, clears read back through padded rows, the layer's
// own validation through error scopes, device loss, mapping with polls and time-outs, and
// deferred destruction.
#include <cstdlib>

#include "busy_frag_spv.hpp"
#include "fullscreen_vert_spv.hpp"
#include "gpu/fixture.hpp"
#include "triangle_vert_spv.hpp"

namespace sl_platform::gpu {
namespace gpu_test {
namespace {

using testing::GpuTest;
using testing::near;
using testing::pixel;
using testing::Rgba;
using testing::srgb_byte;
using testing::WAIT;

TEST_F(GpuTest, AdapterDescribesItselfAndDeviceKeepsRequestedLimits) {
  const AdapterInfo& info = adapter.info();
  EXPECT_FALSE(info.name.empty());
  EXPECT_EQ(backend_name(info.backend), "Vulkan");
  EXPECT_FALSE(device_type_name(info.device_type).empty());
  EXPECT_GE(adapter.limits().max_texture_dimension_2d, 2048u);
  // The device enforces what it was created with, not what the adapter could do.
  EXPECT_EQ(device.limits().max_texture_dimension_2d,
            std::min<std::uint32_t>(adapter.limits().max_texture_dimension_2d, 4096));
  // The fixture asks only for a texture dimension, so this limit must come out as the default of a
  // fresh Limits value.
  EXPECT_EQ(device.limits().max_bind_groups, Limits{}.max_bind_groups);
  EXPECT_FALSE(device.is_lost());
}

// Asks for one more than the adapter's own maximum, the smallest request that has to fail. The
// error must name the limit, so that a caller can tell which one was too high.
TEST_F(GpuTest, DeviceAskingBeyondTheAdapterIsRefused) {
  DeviceDescriptor descriptor;
  descriptor.required_limits.max_texture_dimension_2d =
      adapter.limits().max_texture_dimension_2d + 1;
  auto made = adapter.request_device(descriptor);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().code, ErrorCode::DeviceRequest);
  EXPECT_NE(made.error().message.find("max_texture_dimension_2d"), std::string::npos);
}

// A plain TEST, because the GpuTest fixture asserts in SetUp that an adapter exists, which is the
// very thing taken away here.
TEST(GpuWithoutDevice, NoVulkanDriverIsAdapterUnavailable) {
  // The loader reads its driver list when an instance is created.
  const char* saved_icd = std::getenv("VK_ICD_FILENAMES");
  // The Vulkan loader knows both variables, so both are redirected. If only one were, the other
  // could still lead it to a real driver.
  const char* saved_driver = std::getenv("VK_DRIVER_FILES");
  // The values are copied into strings because setenv may invalidate the pointers getenv returned.
  // After this the pointers serve only as null checks, which keep a variable that was unset apart
  // from one set to an empty string.
  std::string icd = saved_icd != nullptr ? saved_icd : "";
  std::string driver = saved_driver != nullptr ? saved_driver : "";
  ::setenv("VK_ICD_FILENAMES", "/nonexistent/no_driver.json", 1);
  ::setenv("VK_DRIVER_FILES", "/nonexistent/no_driver.json", 1);
  Instance instance = create_instance();
  auto adapter = instance.request_adapter();
  // The environment is restored before any assertion. A failed ASSERT returns from the test at
  // once, and later tests in the same process would then find no driver.
  if (saved_icd != nullptr)
    ::setenv("VK_ICD_FILENAMES", icd.c_str(), 1);
  else
    ::unsetenv("VK_ICD_FILENAMES");
  if (saved_driver != nullptr)
    ::setenv("VK_DRIVER_FILES", driver.c_str(), 1);
  else
    ::unsetenv("VK_DRIVER_FILES");
  ASSERT_FALSE(adapter.has_value());
  EXPECT_EQ(adapter.error().code, ErrorCode::AdapterUnavailable);
  EXPECT_FALSE(adapter.error().message.empty());
}

// A clear, copied out with rows padded to 256 bytes and read back top row first.
struct ClearCase {
  TextureFormat format;
  std::uint32_t width;
  std::uint32_t height;
};

// Each case clears a target, copies it out and compares every pixel. The widths sit around the
// 256-byte row alignment: 64 texels fill a row exactly, while 65 need 260 bytes and so take 512. A
// mistake in the padding shows up as wrong pixels from the second row on.
TEST_F(GpuTest, ClearReadsBackThroughPaddedRows) {
  const Color color{1.0, 0.2, 0.6, 1.0};
  const Color scene{0.025, 0.045, 0.065, 1.0};
  for (ClearCase c : {ClearCase{TextureFormat::Rgba8Unorm, 1, 3},   // 4-byte rows padded to 256
                      ClearCase{TextureFormat::Rgba8Unorm, 64, 2},  // exactly 256, no padding
                      ClearCase{TextureFormat::Rgba8Unorm, 65, 3},  // 260 bytes padded to 512
                      ClearCase{TextureFormat::Rgba8UnormSrgb, 7, 5},
                      ClearCase{TextureFormat::Bgra8Unorm, 3, 2}}) {
    SCOPED_TRACE(std::string(texture_format_name(c.format)) + " " + std::to_string(c.width) + "x" +
                 std::to_string(c.height));
    // The sRGB case clears to the darker scene colour, where the encoding moves the values a long
    // way: linear 0.025 would be byte 6 if stored directly but becomes 44 when encoded.
    bool srgb = c.format == TextureFormat::Rgba8UnormSrgb;
    Texture target = make_target(c.width, c.height, c.format);
    CommandEncoder encoder = device.create_command_encoder("clear");
    {
      RenderPassColorAttachment attachment{target.create_view(), LoadOp::Clear, StoreOp::Store,
                                           srgb ? scene : color};
      RenderPassEncoder pass = encoder.begin_render_pass({"clear", {attachment}, std::nullopt});
      // The pass has to end before copy_out records its copy on the same encoder.
      pass.end();
    }
    Buffer readback = copy_out(target, encoder);
    queue.submit(encoder.finish());
    std::vector<std::uint8_t> pixels = map_rows(readback, c.width, c.height);
    // map_rows returns an empty vector when the mapping fails. Stopping here keeps pixel() from
    // indexing past its end.
    ASSERT_EQ(pixels.size(), std::size_t{c.width} * c.height * 4);

    // The clear colour as bytes: 0.2 * 255 = 51 and 0.6 * 255 = 153.
    Rgba expected{255, 51, 153, 255};
    if (srgb) expected = {srgb_byte(scene.r), srgb_byte(scene.g), srgb_byte(scene.b), 255};
    // Bgra8Unorm stores blue first, so the raw bytes come back with red and blue swapped: 153, 51,
    // 255.
    if (c.format == TextureFormat::Bgra8Unorm) expected = {153, 51, 255, 255};
    for (std::uint32_t y = 0; y < c.height; ++y) {
      for (std::uint32_t x = 0; x < c.width; ++x) {
        // The unorm values are whole bytes and must match exactly. The sRGB encoding may round
        // differently on the device, so one step of difference is accepted there.
        ASSERT_TRUE(near(pixel(pixels, c.width, x, y), expected, srgb ? 1 : 0))
            << "pixel " << x << "," << y << " is " << pixel(pixels, c.width, x, y);
      }
    }
  }
  EXPECT_FALSE(faulted->load());
}

// The texture has only COPY_SRC usage and nothing is written to it, so the zeros must come from
// the layer itself. At 5 texels a row is 20 bytes, which also sends the readback through padding.
TEST_F(GpuTest, NewTexturesReadAsZeros) {
  Texture texture = device.create_texture(
      {"fresh", {5, 4, 1}, 1, TextureFormat::Rgba8Unorm, texture_usage::COPY_SRC});
  std::vector<std::uint8_t> pixels = read_back(texture);
  EXPECT_EQ(pixels, std::vector<std::uint8_t>(5 * 4 * 4, 0));
}

TEST_F(GpuTest, QueueWritesLandInOrderBeforeTheNextSubmit) {
  // Two writes to overlapping texels: the later one wins; a partial region keeps the rest.
  Texture texture = device.create_texture({"written",
                                           {4, 2, 1},
                                           1,
                                           TextureFormat::Rgba8Unorm,
                                           texture_usage::COPY_DST | texture_usage::COPY_SRC});
  std::vector<std::uint8_t> first(4 * 2 * 4, 10);
  // The first 12 bytes stay zero and act as a prefix the write must skip through its data offset.
  // If the offset were ignored, zeros would land in the texture instead of 200.
  std::vector<std::uint8_t> second(2 * 1 * 4 + 12, 0);  // one row of 2 texels, 20-byte stride
  for (std::size_t i = 0; i < 8; ++i) second[12 + i] = 200;
  queue.write_texture({texture, 0, {}}, testing::bytes_of(first), {0, 16, 2}, {4, 2, 1});
  // Offset 12 plus one row of 8 bytes ends exactly at byte 20, the end of the data. The origin (1,
  // 1) and the extent 2x1 replace only texels 1 and 2 of the second row. Unlike buffer copies,
  // these writes take row strides of 16 and 20 bytes.
  queue.write_texture({texture, 0, {1, 1, 0}}, testing::bytes_of(second), {12, 20, 1}, {2, 1, 1});
  std::vector<std::uint8_t> pixels = read_back(texture);
  // Texels 0 and 3 border the second write on its own row and (1, 0) lies just above it, so a
  // region placed one texel off in x or one row too high fails one of these checks.
  EXPECT_EQ(pixel(pixels, 4, 0, 1), (Rgba{10, 10, 10, 10}));
  EXPECT_EQ(pixel(pixels, 4, 1, 1), (Rgba{200, 200, 200, 200}));
  EXPECT_EQ(pixel(pixels, 4, 2, 1), (Rgba{200, 200, 200, 200}));
  EXPECT_EQ(pixel(pixels, 4, 3, 1), (Rgba{10, 10, 10, 10}));
  EXPECT_EQ(pixel(pixels, 4, 1, 0), (Rgba{10, 10, 10, 10}));
}

TEST_F(GpuTest, LargeUploadBatchesKeepTheirOrderAndContents) {
  // 80 MiB of texture writes before any submit: more than the layer stages at once.
  constexpr std::uint32_t SIDE = 2048;
  std::vector<Texture> textures;
  // One image is 2048 * 2048 * 4 bytes, or 16 MiB, and five of them make the 80 MiB.
  std::vector<std::uint8_t> texels(std::size_t{SIDE} * SIDE * 4);
  for (std::uint8_t i = 0; i < 5; ++i) {
    textures.push_back(device.create_texture({"large",
                                              {SIDE, SIDE, 1},
                                              1,
                                              TextureFormat::Rgba8Unorm,
                                              texture_usage::COPY_DST | texture_usage::COPY_SRC}));
    // The same vector is refilled for each texture, with 40 up to 44. The test therefore also
    // requires write_texture to be finished with the caller's bytes when it returns; otherwise
    // earlier textures would show later values.
    std::fill(texels.begin(), texels.end(), static_cast<std::uint8_t>(40 + i));
    queue.write_texture({textures.back(), 0, {}}, testing::bytes_of(texels), {0, SIDE * 4, SIDE},
                        {SIDE, SIDE, 1});
  }
  // One 256-byte row for each texture, since that is the smallest row stride a texture-to-buffer
  // copy accepts.
  Buffer readback =
      device.create_buffer({"corners", 256 * 5, buffer_usage::MAP_READ | buffer_usage::COPY_DST});
  CommandEncoder encoder = device.create_command_encoder("corners");
  for (std::uint32_t i = 0; i < 5; ++i) {
    // Takes the last texel of each texture, the end of its upload, and places it at the start of
    // row i.
    encoder.copy_texture_to_buffer({textures[i], 0, {SIDE - 1, SIDE - 1, 0}},
                                   {readback, {256 * i, 256, 1}}, {1, 1, 1});
  }
  queue.submit(encoder.finish());
  // A width of 64 makes a row exactly 256 bytes, so the five separate copies read as one image of
  // five rows. Only x = 0 of each row was written by a copy.
  std::vector<std::uint8_t> rows = map_rows(readback, 64, 5);
  for (std::uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(pixel(rows, 64, 0, i), (Rgba{40 + int(i), 40 + int(i), 40 + int(i), 40 + int(i)}));
  }
  EXPECT_FALSE(faulted->load());
}

// ---------------------------------------------------------------------------------------------
// Error scopes

struct ScopeCase {
  const char* name;
  const char* expected;  // a part of the message
  // Run inside a validation scope. The lambdas capture by reference, so they may only be called
  // while the test body's locals are alive.
  std::function<void()> run;
};

// Each case breaks one rule and names a part of the message it must produce. The message check
// matters as much as the error itself, because it shows that the intended rule refused the call
// and not some other one.
TEST_F(GpuTest, TheLayerCatchesWhatVulkanWouldNot) {
  const std::span<const std::uint32_t> triangle(triangle_vert_spv);
  auto bytes16 = std::vector<std::byte>(16);
  const std::vector<ScopeCase> cases = {
      {"write past a buffer's end", "exceed the buffer's 16 bytes",
       [&] {
         Buffer b =
             device.create_buffer({"small", 16, buffer_usage::COPY_DST | buffer_usage::UNIFORM});
         // Offset 12 plus 8 bytes ends at 20, past the buffer's 16. Both numbers are multiples of
         // 4, so the alignment rule cannot be what refuses it.
         queue.write_buffer(b, 12, std::span(bytes16).first(8));
       }},
      {"write without COPY_DST", "lacks COPY_DST",
       [&] {
         Buffer b = device.create_buffer({"vertices", 16, buffer_usage::VERTEX});
         queue.write_buffer(b, 0, bytes16);
       }},
      {"write of an unaligned size", "multiples of 4",
       [&] {
         Buffer b = device.create_buffer({"small", 16, buffer_usage::COPY_DST});
         queue.write_buffer(b, 0, std::span(bytes16).first(6));
       }},
      {"texture write with too few bytes", "needs 64 bytes",
       [&] {
         Texture t = device.create_texture(
             {"t", {4, 4, 1}, 1, TextureFormat::Rgba8Unorm, texture_usage::COPY_DST});
         std::vector<std::byte> data(60);
         // Four rows of 16 bytes need 64, and the data holds 60.
         queue.write_texture({t, 0, {}}, data, {0, 16, 4}, {4, 4, 1});
       }},
      {"texture write beyond a mip level", "exceeds mip level 1 of 2x2",
       [&] {
         Texture t = device.create_texture(
             {"t", {4, 4, 1}, 2, TextureFormat::Rgba8Unorm, texture_usage::COPY_DST});
         std::vector<std::byte> data(64);
         // Level 1 of a 4x4 texture is 2x2. The data is large enough for the 4x4 extent, so only
         // the extent is wrong.
         queue.write_texture({t, 1, {}}, data, {0, 16, 4}, {4, 4, 1});
       }},
      {"copy rows not aligned to 256 bytes", "not a multiple of 256",
       [&] {
         Texture t = make_target(4, 4);
         Buffer b =
             device.create_buffer({"rb", 1024, buffer_usage::COPY_DST | buffer_usage::MAP_READ});
         CommandEncoder e = device.create_command_encoder("copy");
         // A stride of 16 bytes fits four texels exactly, but copies into a buffer need a multiple
         // of 256. The 1024-byte buffer is big enough, which leaves the stride as the only fault.
         e.copy_texture_to_buffer({t, 0, {}}, {b, {0, 16, 4}}, {4, 4, 1});
         queue.submit(e.finish());
       }},
      {"readback buffer one row short", "needs 784 bytes",
       [&] {
         Texture t = make_target(4, 4);
         Buffer b =
             device.create_buffer({"rb", 256 * 3, buffer_usage::COPY_DST | buffer_usage::MAP_READ});
         CommandEncoder e = device.create_command_encoder("copy");
         // The last row needs no padding: 3 * 256 + 16 = 784 bytes, against the 768 the buffer
         // has.
         e.copy_texture_to_buffer({t, 0, {}}, {b, {0, 256, 4}}, {4, 4, 1});
         queue.submit(e.finish());
       }},
      {"colour and depth sizes differ", "is 4x4 but the pass is 8x8",
       [&] {
         Texture colour = make_target(8, 8);
         Texture d = make_depth(4, 4);
         CommandEncoder e = device.create_command_encoder("pass");
         RenderPassEncoder pass =
             e.begin_render_pass({"mismatch",
                                  {{colour.create_view(), LoadOp::Clear, StoreOp::Store, {}}},
                                  RenderPassDepthStencilAttachment{d.create_view(), LoadOp::Clear,
                                                                   StoreOp::Discard, 1.0f}});
         // The case goes on through the end of the pass and the submit, all within the scope, so
         // the test does not depend on which of these calls reports the mismatch.
         pass.end();
         queue.submit(e.finish());
       }},
      {"uniform binding below the layout's minimum", "below the layout's minimum of 80",
       [&] {
         BindGroupLayout layout = device.create_bind_group_layout(
             {"camera", {{0, shader_stage::VERTEX, BindingType::UniformBuffer, 80}}});
         Buffer b = device.create_buffer({"camera", 64, buffer_usage::UNIFORM});
         // WHOLE_SIZE from offset 0 binds 64 bytes, less than the 80 the layout requires.
         device.create_bind_group({"camera", layout, {{0, BufferBinding{b, 0, WHOLE_SIZE}}}});
       }},
      {"binding of the wrong kind", "expects a sampler",
       [&] {
         BindGroupLayout layout = device.create_bind_group_layout(
             {"material", {{1, shader_stage::FRAGMENT, BindingType::FilteringSampler, 0}}});
         Buffer b = device.create_buffer({"u", 64, buffer_usage::UNIFORM});
         device.create_bind_group({"material", layout, {{1, BufferBinding{b, 0, WHOLE_SIZE}}}});
       }},
      {"texture beyond the device's dimension limit", "lies outside 1 to",
       [&] {
         // Measured against the device's limit, which the fixture caps at 4096, and not against
         // what the adapter offers.
         std::uint32_t too_wide = device.limits().max_texture_dimension_2d + 1;
         device.create_texture(
             {"wide", {too_wide, 1, 1}, 1, TextureFormat::Rgba8Unorm, texture_usage::COPY_DST});
       }},
      {"mip chain longer than the texture allows", "mip_level_count 4 lies outside 1 to 3",
       [&] {
         // A 4x4 texture has the levels 4x4, 2x2 and 1x1, so 3 is the longest chain.
         device.create_texture(
             {"t", {4, 4, 1}, 4, TextureFormat::Rgba8Unorm, texture_usage::COPY_DST});
       }},
      {"code that is not SPIR-V", "magic number",
       [&] {
         // A SPIR-V module must begin with a fixed magic word, and 1 is not it.
         std::vector<std::uint32_t> junk{1, 2, 3, 4, 5, 6};
         device.create_shader_module({"junk", junk});
       }},
      {"pipeline naming an absent entry point", "no vertex entry point \"main\"",
       [&] {
         ShaderModule module = device.create_shader_module({"triangle", triangle});
         PipelineLayout layout = device.create_pipeline_layout({"empty", {}});
         RenderPipelineDescriptor d;
         d.label = "absent entry";
         d.layout = layout;
         // The same module is used with "vs_main" in the bind group case below, so only the entry
         // point's name is wrong here.
         d.vertex = {module, "main", {}};
         d.depth_stencil = DepthStencilState{};
         device.create_render_pipeline(d);
       }},
      {"draw with a bind group missing", "bind group 0 is not set",
       [&] {
         ShaderModule module = device.create_shader_module({"triangle", triangle});
         BindGroupLayout group = device.create_bind_group_layout(
             {"g", {{0, shader_stage::VERTEX, BindingType::UniformBuffer, 0}}});
         PipelineLayout layout = device.create_pipeline_layout({"l", {group}});
         RenderPipelineDescriptor d;
         d.label = "needs group";
         d.layout = layout;
         d.vertex = {module,
                     "vs_main",
                     {{8, VertexStepMode::Vertex, {{VertexFormat::Float32x2, 0, 0}}},
                      {32,
                       VertexStepMode::Instance,
                       {{VertexFormat::Float32x4, 0, 1}, {VertexFormat::Float32x4, 16, 2}}}}};
         d.depth_stencil = DepthStencilState{};
         // This pipeline has to be valid, because the scope keeps its first error and a fault in
         // creation would hide the one from the draw. The vertex layout therefore supplies
         // locations 0 to 2, with strides of 8 and 32 bytes.
         RenderPipeline pipeline = device.create_render_pipeline(d);
         Texture d_target = make_depth(4, 4);
         CommandEncoder e = device.create_command_encoder("draw");
         RenderPassEncoder pass = e.begin_render_pass(
             {"p",
              {},
              RenderPassDepthStencilAttachment{d_target.create_view(), LoadOp::Clear,
                                               StoreOp::Store, 1.0f}});
         pass.set_pipeline(pipeline);
         pass.draw(3);
         pass.end();
         queue.submit(e.finish());
       }},
      {"a command buffer submitted twice", "already submitted",
       [&] {
         CommandEncoder e = device.create_command_encoder("once");
         CommandBuffer cb = e.finish();
         // The copy is submitted in place of the original, so the record of having been submitted
         // must be shared between handles and not kept in each one.
         CommandBuffer copy = cb;
         queue.submit(cb);
         queue.submit(copy);
       }},
  };
  for (const ScopeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a scope of its own, so an error cannot leak into the next case. The ASSERT
    // below guards the dereferences after it.
    std::optional<Error> error = caught(c.run);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, ErrorCode::Validation);
    EXPECT_NE(error->message.find(c.expected), std::string::npos) << error->message;
  }
  // Waits for the work the cases did submit, so that an error raised late would still show in the
  // flag checked next.
  ASSERT_TRUE(device.poll_wait(WAIT).has_value());
  EXPECT_FALSE(faulted->load()) << "every error was caught by its scope";
}

TEST_F(GpuTest, ScopesNestKeepTheFirstErrorAndLeaveTheRestUncaptured) {
  Buffer small = device.create_buffer({"small", 8, buffer_usage::COPY_DST});
  std::vector<std::byte> twelve(12);
  std::vector<std::byte> four(4);

  // A clean call leaves its scope empty.
  EXPECT_FALSE(caught([&] { queue.write_buffer(small, 4, four); }).has_value());

  // A validation error passes an out-of-memory scope and lands in the validation scope around it;
  // that scope keeps the first of two errors.
  device.push_error_scope(ErrorFilter::Validation);
  // The inner scope filters for out-of-memory errors only, so both bad writes below must pass
  // through it to the outer one.
  device.push_error_scope(ErrorFilter::OutOfMemory);
  queue.write_buffer(small, 0, twelve);
  // Offset 2 breaks the multiple-of-4 rule, giving a second error that differs from the first. The
  // text found in the outer scope then tells which of the two was kept.
  queue.write_buffer(small, 2, four);
  // Scopes pop in reverse order of pushing, so this closes the out-of-memory scope and the next
  // pop closes the validation one.
  EXPECT_FALSE(device.pop_error_scope().has_value());
  std::optional<Error> outer = device.pop_error_scope();
  ASSERT_TRUE(outer.has_value());
  EXPECT_NE(outer->message.find("12 bytes at offset 0"), std::string::npos) << outer->message;

  // Popping with no scope open is itself an error, not a crash.
  std::optional<Error> empty = device.pop_error_scope();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->code, ErrorCode::Validation);

  // Outside every scope the error reaches the uncaptured-error callback.
  EXPECT_FALSE(faulted->load());
  // The flag is read straight after the call with no poll between, so the callback must have run
  // by the time write_buffer returns. The check just before shows that none of the earlier errors
  // reached it.
  queue.write_buffer(small, 0, twelve);
  EXPECT_TRUE(faulted->load(std::memory_order_acquire));
  EXPECT_EQ(lost->load(), 0);
}

// ---------------------------------------------------------------------------------------------
// Device loss

TEST_F(GpuTest, DestroyedDeviceIsSeenAsLost) {
  // A mapping that is still pending when the device goes fails with DeviceLost.
  Texture target = make_target(16, 16);
  CommandEncoder encoder = device.create_command_encoder("before loss");
  Buffer readback = copy_out(target, encoder);
  queue.submit(encoder.finish());
  // -1 marks a callback that has not run yet.
  auto map_status = std::make_shared<std::atomic<int>>(-1);
  readback.map_async(MapMode::Read, 0, WHOLE_SIZE,
                     [map_status](MapStatus s) { map_status->store(static_cast<int>(s)); });

  // No poll follows before the checks, so the loss callback and the pending mapping's callback
  // must both have run when destroy returns.
  device.destroy();
  EXPECT_TRUE(device.is_lost());
  // The acquire load pairs with the release increment in the fixture's callback, which stores the
  // reason first. Seeing 1 here means the reason read next is the stored one.
  EXPECT_EQ(lost->load(std::memory_order_acquire), 1);
  EXPECT_EQ(lost_reason->load(), static_cast<int>(DeviceLostReason::Destroyed));
  EXPECT_EQ(map_status->load(), static_cast<int>(MapStatus::DeviceLost));
  auto polled = device.poll();
  ASSERT_FALSE(polled.has_value());
  EXPECT_EQ(polled.error().code, ErrorCode::DeviceLost);

  // Every later call does nothing and reports nothing.
  device.push_error_scope(ErrorFilter::Validation);
  Buffer after = device.create_buffer({"after", 16, buffer_usage::COPY_DST});
  EXPECT_FALSE(after.valid());
  // 64 bytes into a 16-byte buffer would be a validation error on a live device. After the loss it
  // must stay silent, as the empty scope and the unset flag confirm below.
  queue.write_buffer(after, 0, std::vector<std::byte>(64));
  CommandEncoder late = device.create_command_encoder("after loss");
  queue.submit(late.finish());
  readback.map_async(MapMode::Read, 0, WHOLE_SIZE,
                     [map_status](MapStatus s) { map_status->store(static_cast<int>(s)); });
  EXPECT_EQ(map_status->load(), static_cast<int>(MapStatus::DeviceLost));
  EXPECT_FALSE(device.pop_error_scope().has_value());
  EXPECT_FALSE(faulted->load());

  // The fixture counts losses instead of setting a flag, so a second report from this repeated
  // destroy would show as 2.
  device.destroy();
  EXPECT_EQ(lost->load(), 1) << "the loss is reported once";
}

// ---------------------------------------------------------------------------------------------
// Mapping

TEST_F(GpuTest, MapWaitsForTheGpuAndAWaitCanRunOutOfTime) {
  // Keep the device busy with a slow full-screen draw, then ask for the readback.
  ShaderModule vs = device.create_shader_module({"fullscreen", fullscreen_vert_spv});
  ShaderModule fs = device.create_shader_module({"busy", busy_frag_spv});
  PipelineLayout layout = device.create_pipeline_layout({"none", {}});
  RenderPipelineDescriptor d;
  d.label = "busy";
  d.layout = layout;
  d.vertex = {vs, "vs_main", {}};
  // The four vertices of the draw form a strip that covers the target. No vertex buffers are
  // described, so the shader has to produce the positions without them.
  d.primitive.topology = PrimitiveTopology::TriangleStrip;
  d.fragment =
      FragmentState{fs, "fs_main", {{TextureFormat::Rgba8Unorm, std::nullopt, color_write::ALL}}};
  RenderPipeline pipeline = device.create_render_pipeline(d);
  Texture target = make_target(512, 512);
  CommandEncoder encoder = device.create_command_encoder("busy");
  {
    // The pass is closed by leaving this block, without a call to end(), so that copy_out can
    // record on the encoder afterwards.
    RenderPassEncoder pass = encoder.begin_render_pass(
        {"busy", {{target.create_view(), LoadOp::Clear, StoreOp::Store, {}}}, std::nullopt});
    pass.set_pipeline(pipeline);
    pass.draw(4);
  }
  Buffer readback = copy_out(target, encoder);
  queue.submit(encoder.finish());
  auto status = std::make_shared<std::atomic<int>>(-1);
  readback.map_async(MapMode::Read, 0, WHOLE_SIZE,
                     [status](MapStatus s) { status->store(static_cast<int>(s)); });

  // The whole test rests on the draw taking longer than 1 ms. If the shader or the target were
  // made cheaper, the time-out might not happen and this check would fail.
  auto short_wait = device.poll_wait(std::chrono::milliseconds(1));
  ASSERT_FALSE(short_wait.has_value()) << "the draw finished within 1 ms";
  EXPECT_EQ(short_wait.error().code, ErrorCode::Timeout);
  EXPECT_EQ(status->load(), -1) << "the mapping waits for the GPU";
  // A poll that does not wait reports unfinished work as an ordinary Pending result, while a wait
  // that runs out of time returns an error.
  auto no_wait = device.poll();
  ASSERT_TRUE(no_wait.has_value());
  EXPECT_EQ(*no_wait, PollStatus::Pending);
  EXPECT_FALSE(readback.mapped_range().has_value());

  // The same request is still open: the earlier time-out neither cancelled it nor ran its
  // callback, so this wait can complete it.
  auto long_wait = device.poll_wait(WAIT);
  ASSERT_TRUE(long_wait.has_value()) << long_wait.error().message;
  EXPECT_EQ(*long_wait, PollStatus::QueueEmpty);
  EXPECT_EQ(status->load(), static_cast<int>(MapStatus::Success));
  auto mapped = readback.mapped_range(0, 4);
  ASSERT_TRUE(mapped.has_value());
  // Byte 3 is the alpha of the first texel in an Rgba8 row.
  EXPECT_EQ(std::to_integer<int>((*mapped)[3]), 255);
  EXPECT_FALSE(faulted->load());
}

TEST_F(GpuTest, MappingRules) {
  Buffer plain =
      device.create_buffer({"plain", 256, buffer_usage::COPY_DST | buffer_usage::UNIFORM});
  Buffer readable =
      device.create_buffer({"readable", 256, buffer_usage::COPY_DST | buffer_usage::MAP_READ});
  // The callback holds a reference to this vector, which is destroyed before the two buffers above
  // because it is declared after them. Dropping a buffer with a pending request runs the callback,
  // so neither buffer may have one open when the test returns.
  std::vector<int> statuses;
  auto record = [&statuses](MapStatus s) { statuses.push_back(static_cast<int>(s)); };

  // Refused requests call back at once with ValidationError and raise a validation error.
  EXPECT_TRUE(caught([&] { plain.map_async(MapMode::Read, 0, WHOLE_SIZE, record); }).has_value());
  // The range 4 to 12 lies inside the buffer and its size is a multiple of 4, so the offset is
  // what gets refused. The accepted request further down starts at 8.
  EXPECT_TRUE(caught([&] { readable.map_async(MapMode::Read, 4, 8, record); }).has_value());
  // The buffer has 256 bytes, so a range of 512 runs past its end.
  EXPECT_TRUE(caught([&] { readable.map_async(MapMode::Read, 0, 512, record); }).has_value());
  EXPECT_EQ(statuses, std::vector<int>(3, static_cast<int>(MapStatus::ValidationError)));
  EXPECT_FALSE(readable.mapped_range().has_value());
  EXPECT_TRUE(caught([&] {
                // MAP_READ is refused together with VERTEX; the readable buffers in these tests
                // pair it with COPY_DST only.
                device.create_buffer({"both", 4, buffer_usage::MAP_READ | buffer_usage::VERTEX});
              }).has_value());

  // Unmapping a pending request aborts it; a new request then maps the range it asked for.
  statuses.clear();
  readable.map_async(MapMode::Read, 0, WHOLE_SIZE, record);
  readable.unmap();
  ASSERT_TRUE(device.poll_wait(WAIT).has_value());
  // Maps bytes 8 to 24. The callbacks must arrive in the order of the requests, the aborted one
  // first, and the aborted one must not report a second time when the queue is polled.
  readable.map_async(MapMode::Read, 8, 16, record);
  ASSERT_TRUE(device.poll_wait(WAIT).has_value());
  EXPECT_EQ(statuses, (std::vector<int>{static_cast<int>(MapStatus::Aborted),
                                        static_cast<int>(MapStatus::Success)}));
  EXPECT_TRUE(readable.mapped_range(8, 16).has_value());
  // Starts at byte 0, before the mapping begins at 8, although the two ranges overlap.
  EXPECT_FALSE(readable.mapped_range(0, 16).has_value()) << "outside the mapped range";

  // A mapped buffer cannot be written or used by a submission.
  std::vector<std::byte> four(4);
  EXPECT_TRUE(caught([&] { queue.write_buffer(readable, 0, four); }).has_value());
  // Unmapping gives the buffer back to the GPU, and the same write that was just refused now
  // passes. It also leaves no request open at the end of the test.
  readable.unmap();
  EXPECT_FALSE(caught([&] { queue.write_buffer(readable, 0, four); }).has_value());

  // Dropping a buffer with a pending request aborts it.
  statuses.clear();
  {
    Buffer dropped =
        device.create_buffer({"dropped", 16, buffer_usage::COPY_DST | buffer_usage::MAP_READ});
    dropped.map_async(MapMode::Read, 0, WHOLE_SIZE, record);
  }
  // Checked without a poll, so the abort must be reported while the last handle is being
  // destroyed.
  EXPECT_EQ(statuses, std::vector<int>{static_cast<int>(MapStatus::Aborted)});
  EXPECT_FALSE(faulted->load());
}

TEST_F(GpuTest, ObjectsOutliveTheirHandlesUntilTheGpuIsDone) {
  // The texture, its data and the encoder go out of scope right after the submit; the readback
  // must still see the written texels.
  Buffer readback;
  {
    Texture texture = device.create_texture({"short-lived",
                                             {32, 32, 1},
                                             1,
                                             TextureFormat::Rgba8Unorm,
                                             texture_usage::COPY_DST | texture_usage::COPY_SRC});
    std::vector<std::uint8_t> texels(32 * 32 * 4);
    // The pattern makes misplaced data visible: each byte differs from the next by 7 modulo 256,
    // and neighbouring rows of 128 bytes differ by 128. Byte 37, for example, holds 259 - 256 = 3.
    for (std::size_t i = 0; i < texels.size(); ++i) texels[i] = static_cast<std::uint8_t>(i * 7);
    queue.write_texture({texture, 0, {}}, testing::bytes_of(texels), {0, 128, 32}, {32, 32, 1});
    CommandEncoder encoder = device.create_command_encoder("copy");
    // The readback handle lives outside the block and is the only one left after it. The submitted
    // work itself must keep the texture and the staged texels alive until the copy has run.
    readback = copy_out(texture, encoder);
    queue.submit(encoder.finish());
  }
  std::vector<std::uint8_t> pixels = map_rows(readback, 32, 32);
  ASSERT_EQ(pixels.size(), 32u * 32 * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    ASSERT_EQ(pixels[i], static_cast<std::uint8_t>(i * 7)) << "byte " << i;
  }
}

// Drops the device while a clear, a copy and a mapping may still be running, then releases the
// remaining handles. The order is the point: target, readback and encoder all outlive the
// fixture's device handle.
TEST_F(GpuTest, DroppingTheDeviceWithWorkInFlightIsSafe) {
  Texture target = make_target(256, 256);
  CommandEncoder encoder = device.create_command_encoder("in flight");
  {
    RenderPassEncoder pass = encoder.begin_render_pass(
        {"clear", {{target.create_view(), LoadOp::Clear, StoreOp::Store, {}}}, std::nullopt});
  }
  Buffer readback = copy_out(target, encoder);
  queue.submit(encoder.finish());
  auto status = std::make_shared<std::atomic<int>>(-1);
  readback.map_async(MapMode::Read, 0, WHOLE_SIZE,
                     [status](MapStatus s) { status->store(static_cast<int>(s)); });
  // Assigning empty handles releases the fixture's device and queue. The pending mapping must be
  // settled during these two lines, since there is no device left to poll.
  device = Device();
  queue = Queue();
  // Aborted and not DeviceLost: letting go of the handles counts as the caller's choice, unlike
  // destroy(), which reports a loss.
  EXPECT_EQ(status->load(), static_cast<int>(MapStatus::Aborted));
  EXPECT_EQ(lost->load(), 0) << "dropping the device is not a loss";
  // The objects still held stay usable for release.
  target = Texture();
  // Releasing these after the device must not touch anything that is already gone, and a crash
  // here would fail the test.
  readback = Buffer();
}

}  // namespace
}  // namespace gpu_test
}  // namespace sl_platform::gpu
