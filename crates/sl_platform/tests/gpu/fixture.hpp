#pragma once
// A real device per test (lavapipe in CI). Each test process owns its instance and device, so
// test processes may run in parallel; nothing is shared between them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sl_platform/gpu.hpp"

namespace sl_platform::gpu::testing {

// Waits are generous: many test processes may share the CPU that renders.
inline constexpr std::chrono::seconds WAIT{30};

template <class T>
std::span<const std::byte> bytes_of(const std::vector<T>& values) {
  return std::as_bytes(std::span<const T>(values));
}

// The 8-bit sRGB encoding of a linear value.
inline int srgb_byte(double linear) {
  double encoded =
      linear <= 0.0031308 ? linear * 12.92 : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
  return static_cast<int>(std::lround(encoded * 255.0));
}

class GpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    instance = create_instance();
    auto found = instance.request_adapter();
    ASSERT_TRUE(found.has_value()) << "no GPU adapter: " << found.error().message;
    adapter = *found;
    DeviceDescriptor descriptor;
    descriptor.label = "test device";
    descriptor.required_limits.max_texture_dimension_2d =
        std::min<std::uint32_t>(adapter.limits().max_texture_dimension_2d, 4096);
    // The callbacks only store into flags, as every user of the layer does.
    descriptor.device_lost = [flag = lost, reason = lost_reason](DeviceLostReason r,
                                                                 std::string_view) {
      reason->store(static_cast<int>(r), std::memory_order_relaxed);
      flag->fetch_add(1, std::memory_order_release);
    };
    descriptor.uncaptured_error = [flag = faulted](const Error&) {
      flag->store(true, std::memory_order_release);
    };
    auto made = adapter.request_device(descriptor);
    ASSERT_TRUE(made.has_value()) << made.error().message;
    device = *made;
    queue = device.queue();
  }

  Texture make_target(std::uint32_t width, std::uint32_t height,
                      TextureFormat format = TextureFormat::Rgba8Unorm) const {
    return device.create_texture({"target",
                                  {width, height, 1},
                                  1,
                                  format,
                                  texture_usage::RENDER_ATTACHMENT | texture_usage::COPY_SRC});
  }

  Texture make_depth(std::uint32_t width, std::uint32_t height) const {
    return device.create_texture({"depth",
                                  {width, height, 1},
                                  1,
                                  TextureFormat::Depth32Float,
                                  texture_usage::RENDER_ATTACHMENT});
  }

  // Copies level 0 of a texture into a buffer with rows padded to 256 bytes.
  Buffer copy_out(const Texture& texture, CommandEncoder& encoder) const {
    std::uint64_t padded = padded_bytes_per_row(std::uint64_t{texture.width()} * 4);
    Buffer readback = device.create_buffer(
        {"readback", padded * texture.height(), buffer_usage::MAP_READ | buffer_usage::COPY_DST});
    encoder.copy_texture_to_buffer(
        {texture, 0, {}}, {readback, {0, static_cast<std::uint32_t>(padded), texture.height()}},
        {texture.width(), texture.height(), 1});
    return readback;
  }

  // Maps a readback buffer and returns its rows without padding.
  std::vector<std::uint8_t> map_rows(Buffer& readback, std::uint32_t width,
                                     std::uint32_t height) const {
    auto status = std::make_shared<std::atomic<int>>(-1);
    readback.map_async(MapMode::Read, 0, WHOLE_SIZE,
                       [status](MapStatus s) { status->store(static_cast<int>(s)); });
    auto polled = device.poll_wait(WAIT);
    EXPECT_TRUE(polled.has_value()) << polled.error().message;
    EXPECT_EQ(status->load(), static_cast<int>(MapStatus::Success));
    auto mapped = readback.mapped_range();
    if (!mapped) {
      ADD_FAILURE() << mapped.error().message;
      return {};
    }
    std::uint64_t padded = padded_bytes_per_row(std::uint64_t{width} * 4);
    EXPECT_EQ(mapped->size(), padded * height);
    std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height && mapped->size() >= padded * height; ++y) {
      std::memcpy(pixels.data() + std::size_t{y} * width * 4, mapped->data() + y * padded,
                  std::size_t{width} * 4);
    }
    readback.unmap();
    return pixels;
  }

  // Reads level 0 of a texture back: width × height × 4 bytes, top row first.
  std::vector<std::uint8_t> read_back(const Texture& texture) const {
    CommandEncoder encoder = device.create_command_encoder("readback");
    Buffer readback = copy_out(texture, encoder);
    queue.submit(encoder.finish());
    return map_rows(readback, texture.width(), texture.height());
  }

  // Runs `body` inside a validation scope and returns what the scope caught.
  template <class Body>
  std::optional<Error> caught(Body&& body) const {
    device.push_error_scope(ErrorFilter::Validation);
    body();
    return device.pop_error_scope();
  }

  Instance instance;
  Adapter adapter;
  Device device;
  Queue queue;
  std::shared_ptr<std::atomic<int>> lost = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> lost_reason = std::make_shared<std::atomic<int>>(-1);
  std::shared_ptr<std::atomic<bool>> faulted = std::make_shared<std::atomic<bool>>(false);
};

// One RGBA pixel of a tight pixel list.
struct Rgba {
  int r, g, b, a;
  bool operator==(const Rgba&) const = default;
};

inline Rgba pixel(const std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t x,
                  std::uint32_t y) {
  std::size_t i = (std::size_t{y} * width + x) * 4;
  return {pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]};
}

inline std::ostream& operator<<(std::ostream& out, const Rgba& p) {
  return out << "(" << p.r << ", " << p.g << ", " << p.b << ", " << p.a << ")";
}

inline bool near(const Rgba& a, const Rgba& b, int tolerance = 1) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance && std::abs(a.a - b.a) <= tolerance;
}

}  // namespace sl_platform::gpu::testing
