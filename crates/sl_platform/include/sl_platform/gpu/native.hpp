#pragma once
// The Vulkan handles behind the GPU layer, for the few units that must hand them to another
// library: the report overlay's ImGui backend and the window's surface creation. Every other unit
// uses sl_platform/gpu.hpp alone and never includes a Vulkan header.
#include <vulkan/vulkan.h>

#include <cstdint>

#include "sl_platform/gpu.hpp"

namespace sl_platform::gpu::native {

VkInstance instance(const Instance& instance);
VkPhysicalDevice physical_device(const Adapter& adapter);
VkDevice device(const Device& device);
VkQueue queue(const Device& device);
std::uint32_t queue_family(const Device& device);

// The command buffer and render pass of a pass that is recording (null handles otherwise), for
// commands of another library inside the pass. Once they are taken, the pass accepts no further
// calls through the layer except end(): native commands come last in a pass.
VkCommandBuffer command_buffer(RenderPassEncoder& pass);
VkRenderPass render_pass(RenderPassEncoder& pass);

// Takes ownership of a surface created on `instance` (for example by the window library).
Surface adopt_surface(const Instance& instance, VkSurfaceKHR surface);

}  // namespace sl_platform::gpu::native
