// Shader modules from SPIR-V and render pipelines.
#include <algorithm>
#include <set>

#include "gpu/internal.hpp"

namespace sl_platform::gpu {

using detail::cat;
using detail::DeviceCore;
using detail::num;
using detail::quoted;
using detail::refuse;
using detail::report_vk;

namespace {

// Turns SPIR-V words into shader modules and checked descriptors into Vulkan graphics pipelines.
// Creating a module records its entry points, and pipeline creation later looks up the requested
// stage names in that list before Vulkan sees them. Each descriptor is checked first, and a broken
// rule is reported through the device core. A failed creation still returns a labelled object
// whose Vulkan handle is null, which is what valid() tests. Pipelines also need a render pass from
// the core's cache, fetched under the device lock.
constexpr std::uint32_t SPIRV_MAGIC = 0x07230203;
constexpr std::uint32_t OP_ENTRY_POINT = 15;
constexpr std::uint32_t MODEL_VERTEX = 0;
constexpr std::uint32_t MODEL_FRAGMENT = 4;

// Reads the entry points of a SPIR-V module (name and execution model), checking the
// instruction stream's framing on the way.
std::string scan_entry_points(std::span<const std::uint32_t> words,
                              std::vector<ShaderModule::Impl::EntryPoint>& out) {
  // A SPIR-V header is five words long, so the first instruction starts at index 5.
  if (words.size() < 5) return "the code is shorter than a SPIR-V header";
  if (words[0] != SPIRV_MAGIC) return "the code does not start with the SPIR-V magic number";
  std::size_t i = 5;
  while (i < words.size()) {
    // The first word of an instruction holds its length in words, itself included, in the high
    // half and the opcode in the low half. For example 0x0005000F is a five-word entry point
    // instruction.
    std::uint32_t count = words[i] >> 16;
    std::uint32_t opcode = words[i] & 0xFFFFu;
    // A zero length would keep the loop on the same word forever, and a length past the end would
    // let the name loop read outside the span. The subtraction cannot wrap because i is below
    // words.size() here.
    if (count == 0 || count > words.size() - i) return "the instruction stream is malformed";
    if (opcode == OP_ENTRY_POINT) {
      // The opcode word, the execution model and the function id come before the name, so four
      // words are the least that leave room for a name.
      if (count < 4) return "an entry point instruction is malformed";
      ShaderModule::Impl::EntryPoint entry;
      entry.model = words[i + 1];
      bool terminated = false;
      for (std::size_t w = i + 3; w < i + count && !terminated; ++w) {
        for (int byte = 0; byte < 4; ++byte) {
          // Characters are packed from the lowest byte up, whatever the host's byte order. "main"
          // is the word 0x6E69616D followed by a zero word, because the terminator no longer fits
          // in the first.
          auto c = static_cast<char>((words[w] >> (8 * byte)) & 0xFFu);
          if (c == '\0') {
            terminated = true;
            break;
          }
          entry.name.push_back(c);
        }
      }
      // The search stops at the end of this instruction, so a name cannot run on into the words of
      // the next one.
      if (!terminated) return "an entry point name is not terminated";
      out.push_back(std::move(entry));
    }
    i += count;
  }
  // An empty string means success. A module without entry points passes too, and is refused only
  // when a pipeline asks it for a stage.
  return {};
}

// Name and model must both match, since SPIR-V lets a vertex and a fragment entry point in one
// module share a name.
bool has_entry(const ShaderModule::Impl& module, std::uint32_t model, std::string_view name) {
  return std::any_of(
      module.entry_points.begin(), module.entry_points.end(),
      [&](const ShaderModule::Impl::EntryPoint& e) { return e.model == model && e.name == name; });
}

// Sizes are in bytes and feed the fit check in vertex_rule. A value outside the enum counts as 16,
// the largest size, which makes that check strictest.
std::uint64_t vertex_format_size(VertexFormat format) {
  switch (format) {
    case VertexFormat::Float32: return 4;
    case VertexFormat::Float32x2: return 8;
    case VertexFormat::Float32x3: return 12;
    case VertexFormat::Float32x4: return 16;
    case VertexFormat::Unorm8x4: return 4;
  }
  return 16;
}

// Each format chosen here must occupy the byte count that vertex_format_size gives for the same
// value, or vertex_rule would check the wrong extent. The two fallbacks agree as well: four
// floats, 16 bytes.
VkFormat vk_vertex_format(VertexFormat format) {
  switch (format) {
    case VertexFormat::Float32: return VK_FORMAT_R32_SFLOAT;
    case VertexFormat::Float32x2: return VK_FORMAT_R32G32_SFLOAT;
    case VertexFormat::Float32x3: return VK_FORMAT_R32G32B32_SFLOAT;
    case VertexFormat::Float32x4: return VK_FORMAT_R32G32B32A32_SFLOAT;
    case VertexFormat::Unorm8x4: return VK_FORMAT_R8G8B8A8_UNORM;
  }
  return VK_FORMAT_R32G32B32A32_SFLOAT;
}

// Like the other translations here, the switch has no default label, so a compiler that warns
// about unhandled enumerators can point out a new one. The return after it covers values outside
// the enum.
VkPrimitiveTopology vk_topology(PrimitiveTopology topology) {
  switch (topology) {
    case PrimitiveTopology::TriangleList: return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    case PrimitiveTopology::TriangleStrip: return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    case PrimitiveTopology::LineList: return VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
    case PrimitiveTopology::PointList: return VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
  }
  return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
}

VkCullModeFlags vk_cull(CullMode mode) {
  switch (mode) {
    case CullMode::None: return VK_CULL_MODE_NONE;
    case CullMode::Front: return VK_CULL_MODE_FRONT_BIT;
    case CullMode::Back: return VK_CULL_MODE_BACK_BIT;
  }
  return VK_CULL_MODE_NONE;
}

VkCompareOp vk_compare(CompareFunction function) {
  switch (function) {
    case CompareFunction::Never: return VK_COMPARE_OP_NEVER;
    case CompareFunction::Less: return VK_COMPARE_OP_LESS;
    case CompareFunction::Equal: return VK_COMPARE_OP_EQUAL;
    case CompareFunction::LessEqual: return VK_COMPARE_OP_LESS_OR_EQUAL;
    case CompareFunction::Greater: return VK_COMPARE_OP_GREATER;
    case CompareFunction::NotEqual: return VK_COMPARE_OP_NOT_EQUAL;
    case CompareFunction::GreaterEqual: return VK_COMPARE_OP_GREATER_OR_EQUAL;
    case CompareFunction::Always: return VK_COMPARE_OP_ALWAYS;
  }
  return VK_COMPARE_OP_ALWAYS;
}

// The same table serves the colour and the alpha equation. In the alpha equation Vulkan takes the
// alpha component of the _COLOR factors, so Src and SrcAlpha mean the same there.
VkBlendFactor vk_blend_factor(BlendFactor factor) {
  switch (factor) {
    case BlendFactor::Zero: return VK_BLEND_FACTOR_ZERO;
    case BlendFactor::One: return VK_BLEND_FACTOR_ONE;
    case BlendFactor::Src: return VK_BLEND_FACTOR_SRC_COLOR;
    case BlendFactor::OneMinusSrc: return VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR;
    case BlendFactor::SrcAlpha: return VK_BLEND_FACTOR_SRC_ALPHA;
    case BlendFactor::OneMinusSrcAlpha: return VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    case BlendFactor::Dst: return VK_BLEND_FACTOR_DST_COLOR;
    case BlendFactor::OneMinusDst: return VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR;
    case BlendFactor::DstAlpha: return VK_BLEND_FACTOR_DST_ALPHA;
    case BlendFactor::OneMinusDstAlpha: return VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA;
  }
  return VK_BLEND_FACTOR_ONE;
}

// For Min and Max, Vulkan ignores the blend factors and compares the unscaled source and
// destination values.
VkBlendOp vk_blend_op(BlendOperation operation) {
  switch (operation) {
    case BlendOperation::Add: return VK_BLEND_OP_ADD;
    case BlendOperation::Subtract: return VK_BLEND_OP_SUBTRACT;
    case BlendOperation::ReverseSubtract: return VK_BLEND_OP_REVERSE_SUBTRACT;
    case BlendOperation::Min: return VK_BLEND_OP_MIN;
    case BlendOperation::Max: return VK_BLEND_OP_MAX;
  }
  return VK_BLEND_OP_ADD;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shader modules

ShaderModule::Impl::~Impl() {
  // The core member is released only after this body has run, so the device is still there for the
  // call. The handle is null when creation was refused or failed.
  if (module != VK_NULL_HANDLE) vkDestroyShaderModule(core->device, module, nullptr);
}

ShaderModule::ShaderModule(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
bool ShaderModule::valid() const noexcept { return impl_ && impl_->module != VK_NULL_HANDLE; }

ShaderModule Device::create_shader_module(const ShaderModuleDescriptor& descriptor) const {
  if (!impl_) return {};
  DeviceCore& core = *impl_->core;
  auto m = std::make_shared<ShaderModule::Impl>();
  m->core = impl_->core;
  m->label = descriptor.label;
  if (core.is_lost()) return ShaderModule(m);
  // The scan may have stored some entry points before it met the fault, so the refusal path clears
  // the list.
  if (std::string why = scan_entry_points(descriptor.spirv, m->entry_points); !why.empty()) {
    refuse(core, "create_shader_module", descriptor.label, why);
    m->entry_points.clear();
    return ShaderModule(m);
  }
  VkShaderModuleCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  // Vulkan wants the code size in bytes, while the span counts 32-bit words: 10 words give 40.
  info.codeSize = descriptor.spirv.size_bytes();
  info.pCode = descriptor.spirv.data();
  VkShaderModule module = VK_NULL_HANDLE;
  if (VkResult r = vkCreateShaderModule(core.device, &info, nullptr, &module); r != VK_SUCCESS) {
    report_vk(core, r, cat({"creating shader module ", quoted(m->label)}));
    return ShaderModule(m);
  }
  m->module = module;
  return ShaderModule(m);
}

// ---------------------------------------------------------------------------------------------
// Render pipelines

RenderPipeline::Impl::~Impl() {
  // Nothing here waits for the GPU, and Vulkan forbids destroying a pipeline that submitted work
  // still uses. Whoever records with it must therefore hold a reference until that work has
  // finished.
  if (pipeline != VK_NULL_HANDLE) vkDestroyPipeline(core->device, pipeline, nullptr);
}

RenderPipeline::RenderPipeline(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
bool RenderPipeline::valid() const noexcept { return impl_ && impl_->pipeline != VK_NULL_HANDLE; }

namespace {

// Returns the first broken rule, or an empty string when the layout is acceptable. One slot is
// appended per buffer in descriptor order, so a slot's index is also its Vulkan binding number. On
// failure the slots gathered so far remain in the vector.
std::string vertex_rule(const VertexState& vertex, const Limits& limits,
                        std::vector<RenderPipeline::Impl::Slot>& slots) {
  if (vertex.buffers.size() > limits.max_vertex_buffers) {
    return cat({num(vertex.buffers.size()), " vertex buffers exceed max_vertex_buffers ",
                num(limits.max_vertex_buffers)});
  }
  // Declared outside the slot loop because shader locations are shared by the whole pipeline: two
  // buffers may not feed the same one.
  std::set<std::uint32_t> locations;
  std::uint64_t attributes = 0;
  for (std::size_t slot = 0; slot < vertex.buffers.size(); ++slot) {
    const VertexBufferLayout& layout = vertex.buffers[slot];
    std::string where = cat({"vertex buffer ", num(slot), ": "});
    if (layout.array_stride > limits.max_vertex_buffer_array_stride ||
        layout.array_stride % 4 != 0) {
      return cat({where, "array_stride ", num(layout.array_stride),
                  " is not a multiple of 4 within max_vertex_buffer_array_stride"});
    }
    RenderPipeline::Impl::Slot info;
    info.stride = layout.array_stride;
    info.step = layout.step_mode;
    // A stride of 0 makes every element read the same bytes, so there is no stride to fit into and
    // the device's maximum stride serves as the bound.
    std::uint64_t room =
        layout.array_stride > 0 ? layout.array_stride : limits.max_vertex_buffer_array_stride;
    for (const VertexAttribute& attribute : layout.attributes) {
      std::uint64_t size = vertex_format_size(attribute.format);
      // The offset is compared with room first so that the unsigned subtraction cannot wrap. With
      // a stride of 16, a Float32x3 at offset 4 needs 12 of the 12 bytes left and fits; at offset
      // 8 only 8 are left and it is refused.
      if (attribute.offset % 4 != 0 || attribute.offset > room || size > room - attribute.offset) {
        return cat({where, "attribute at location ", num(attribute.shader_location), " (offset ",
                    num(attribute.offset), ") does not fit the stride"});
      }
      // The insert runs only for a location in range, and its second member is false when the
      // location is already taken.
      if (attribute.shader_location >= limits.max_vertex_attributes ||
          !locations.insert(attribute.shader_location).second) {
        return cat(
            {where, "location ", num(attribute.shader_location), " is out of range or used twice"});
      }
      // Attributes at offset 0 with 12 bytes and offset 12 with 8 bytes give 20. With a stride of
      // 32, three elements then span 2 * 32 + 20 = 84 bytes, not 96, because the last one needs no
      // trailing padding.
      info.last_stride = std::max(info.last_stride, attribute.offset + size);
      ++attributes;
    }
    slots.push_back(info);
  }
  if (attributes > limits.max_vertex_attributes) {
    return cat({num(attributes), " vertex attributes exceed max_vertex_attributes"});
  }
  return {};
}

}  // namespace

RenderPipeline Device::create_render_pipeline(const RenderPipelineDescriptor& descriptor) const {
  if (!impl_) return {};
  DeviceCore& core = *impl_->core;
  auto p = std::make_shared<RenderPipeline::Impl>();
  p->core = impl_->core;
  p->label = descriptor.label;
  if (core.is_lost()) return RenderPipeline(p);
  // Reports the rule and hands back the object with its pipeline still null, so each check below
  // can leave with a single return.
  auto refusal = [&](std::string_view why) {
    refuse(core, "create_render_pipeline", descriptor.label, why);
    return RenderPipeline(p);
  };

  const auto& layout = descriptor.layout.impl();
  // Comparing core pointers rejects a layout made by another device, whose Vulkan handle would
  // mean nothing to this one. The shader modules get the same test.
  if (!layout || layout->core.get() != &core || layout->layout == VK_NULL_HANDLE) {
    return refusal("the pipeline layout is invalid");
  }
  const auto& vs = descriptor.vertex.module.impl();
  if (!vs || vs->core.get() != &core || vs->module == VK_NULL_HANDLE) {
    return refusal("the vertex shader module is invalid");
  }
  if (!has_entry(*vs, MODEL_VERTEX, descriptor.vertex.entry_point)) {
    return refusal(cat(
        {"the vertex module has no vertex entry point \"", descriptor.vertex.entry_point, "\""}));
  }
  if (std::string why = vertex_rule(descriptor.vertex, core.limits, p->slots); !why.empty()) {
    return refusal(why);
  }
  std::shared_ptr<ShaderModule::Impl> fs;
  // The fragment stage is optional: without it fs stays null and no colour formats are collected,
  // which leaves a depth-only pipeline.
  if (descriptor.fragment) {
    const FragmentState& fragment = *descriptor.fragment;
    fs = fragment.module.impl();
    if (!fs || fs->core.get() != &core || fs->module == VK_NULL_HANDLE) {
      return refusal("the fragment shader module is invalid");
    }
    if (!has_entry(*fs, MODEL_FRAGMENT, fragment.entry_point)) {
      return refusal(
          cat({"the fragment module has no fragment entry point \"", fragment.entry_point, "\""}));
    }
    if (fragment.targets.empty() || fragment.targets.size() > detail::MAX_COLOR_ATTACHMENTS) {
      return refusal(cat(
          {"a fragment stage needs 1 to ", num(detail::MAX_COLOR_ATTACHMENTS), " colour targets"}));
    }
    for (const ColorTargetState& target : fragment.targets) {
      if (is_depth(target.format)) return refusal("a colour target has a depth format");
      // The mask goes to Vulkan unchanged further down, so bits outside the known four have to be
      // stopped here.
      if ((target.write_mask & ~color_write::ALL) != 0)
        return refusal("a write mask has unknown bits");
      p->color_formats.push_back(target.format);
    }
  }
  if (descriptor.depth_stencil) {
    if (!is_depth(descriptor.depth_stencil->format)) {
      return refusal("the depth-stencil state has a colour format");
    }
    p->depth_format = descriptor.depth_stencil->format;
  }
  if (p->color_formats.empty() && !p->depth_format) {
    return refusal("the pipeline has neither colour targets nor depth");
  }

  // Stages.
  std::vector<VkPipelineShaderStageCreateInfo> stages;
  VkPipelineShaderStageCreateInfo stage{};
  stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  stage.stage = VK_SHADER_STAGE_VERTEX_BIT;
  stage.module = vs->module;
  // pName points into the descriptor's own string, which must stay unchanged until the pipeline
  // has been created.
  stage.pName = descriptor.vertex.entry_point.c_str();
  stages.push_back(stage);
  if (fs) {
    // The vector holds a copy of the vertex stage, so the same structure can be overwritten for
    // the fragment stage.
    stage.stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stage.module = fs->module;
    stage.pName = descriptor.fragment->entry_point.c_str();
    stages.push_back(stage);
  }

  // Vertex input.
  std::vector<VkVertexInputBindingDescription> bindings;
  std::vector<VkVertexInputAttributeDescription> attributes;
  for (std::size_t slot = 0; slot < descriptor.vertex.buffers.size(); ++slot) {
    const VertexBufferLayout& layout_of_slot = descriptor.vertex.buffers[slot];
    auto binding = static_cast<std::uint32_t>(slot);
    // The binding number is the buffer's position in the descriptor. A buffer without attributes
    // still gets a binding, which keeps the numbers in step with p->slots.
    bindings.push_back({binding, static_cast<std::uint32_t>(layout_of_slot.array_stride),
                        layout_of_slot.step_mode == VertexStepMode::Instance
                            ? VK_VERTEX_INPUT_RATE_INSTANCE
                            : VK_VERTEX_INPUT_RATE_VERTEX});
    for (const VertexAttribute& a : layout_of_slot.attributes) {
      attributes.push_back({a.shader_location, binding, vk_vertex_format(a.format),
                            static_cast<std::uint32_t>(a.offset)});
    }
  }
  VkPipelineVertexInputStateCreateInfo vertex_input{};
  vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  // Counts and data pointers are taken only after both vectors are complete, since a later
  // push_back could move their storage.
  vertex_input.vertexBindingDescriptionCount = static_cast<std::uint32_t>(bindings.size());
  vertex_input.pVertexBindingDescriptions = bindings.data();
  vertex_input.vertexAttributeDescriptionCount = static_cast<std::uint32_t>(attributes.size());
  vertex_input.pVertexAttributeDescriptions = attributes.data();

  VkPipelineInputAssemblyStateCreateInfo assembly{};
  assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
  assembly.topology = vk_topology(descriptor.primitive.topology);

  // Viewport and scissor are set by each render pass (a negative-height viewport).
  VkPipelineViewportStateCreateInfo viewport{};
  viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
  // The counts must be given even though both states are dynamic; the viewport and scissor
  // pointers may then stay null.
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  std::array<VkDynamicState, 2> dynamic_states{VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo dynamic{};
  dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
  dynamic.dynamicStateCount = static_cast<std::uint32_t>(dynamic_states.size());
  dynamic.pDynamicStates = dynamic_states.data();

  VkPipelineRasterizationStateCreateInfo raster{};
  raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  raster.cullMode = vk_cull(descriptor.primitive.cull_mode);
  // Which winding a triangle shows on screen depends on the sign of the viewport height, so this
  // mapping and the flipped viewport have to change together.
  raster.frontFace = descriptor.primitive.front_face == FrontFace::Ccw
                         ? VK_FRONT_FACE_COUNTER_CLOCKWISE
                         : VK_FRONT_FACE_CLOCKWISE;
  raster.lineWidth = 1.0f;

  VkPipelineMultisampleStateCreateInfo multisample{};
  multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
  // This has to equal the sample count of the attachments the pipeline draws to.
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;

  VkPipelineDepthStencilStateCreateInfo depth{};
  depth.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
  // Without a depth state the zeroed structure leaves depth testing and writing off. The stencil
  // test stays off in both cases.
  if (descriptor.depth_stencil) {
    depth.depthTestEnable = VK_TRUE;
    depth.depthWriteEnable = descriptor.depth_stencil->depth_write_enabled ? VK_TRUE : VK_FALSE;
    depth.depthCompareOp = vk_compare(descriptor.depth_stencil->depth_compare);
  }

  std::vector<VkPipelineColorBlendAttachmentState> blends;
  if (descriptor.fragment) {
    for (const ColorTargetState& target : descriptor.fragment->targets) {
      // A target without a blend state keeps blendEnable at zero, so the shader's output replaces
      // the stored colour, subject to the write mask.
      VkPipelineColorBlendAttachmentState b{};
      if (target.blend) {
        b.blendEnable = VK_TRUE;
        b.srcColorBlendFactor = vk_blend_factor(target.blend->color.src_factor);
        b.dstColorBlendFactor = vk_blend_factor(target.blend->color.dst_factor);
        b.colorBlendOp = vk_blend_op(target.blend->color.operation);
        b.srcAlphaBlendFactor = vk_blend_factor(target.blend->alpha.src_factor);
        b.dstAlphaBlendFactor = vk_blend_factor(target.blend->alpha.dst_factor);
        b.alphaBlendOp = vk_blend_op(target.blend->alpha.operation);
      }
      b.colorWriteMask = target.write_mask;  // the bits match Vulkan's R, G, B, A order
      blends.push_back(b);
    }
  }
  VkPipelineColorBlendStateCreateInfo blend{};
  blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
  // Vulkan requires this count to equal the render pass's colour attachment count. Both come from
  // the fragment targets, one entry each.
  blend.attachmentCount = static_cast<std::uint32_t>(blends.size());
  blend.pAttachments = blends.data();

  // Any render pass with the same formats is compatible with the pipeline.
  detail::RenderPassKey key;
  for (TextureFormat format : p->color_formats) {
    // The limit on targets checked earlier keeps the index inside the array. Two targets fill
    // entries 0 and 1 and leave color_count at 2. The load, store and layout values are fixed, so
    // pipelines with equal formats build equal keys.
    key.colors[key.color_count++] = {detail::vk_format(format), VK_ATTACHMENT_LOAD_OP_DONT_CARE,
                                     VK_ATTACHMENT_STORE_OP_STORE, VK_IMAGE_LAYOUT_UNDEFINED,
                                     VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  }
  if (p->depth_format) {
    key.depth = {detail::vk_format(*p->depth_format), VK_ATTACHMENT_LOAD_OP_DONT_CARE,
                 VK_ATTACHMENT_STORE_OP_STORE, VK_IMAGE_LAYOUT_UNDEFINED,
                 VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
  }
  detail::Deferred deferred;
  VkRenderPass pass = VK_NULL_HANDLE;
  {
    // The inner scope releases the lock before deferred.run. The mutex is not recursive, so a user
    // callback that came back into the device while it was held would deadlock.
    std::lock_guard lock(core.mutex);
    pass = core.render_pass_locked(key, deferred);
  }
  deferred.run(core);
  // Without a render pass there is nothing to create the pipeline against, so the object goes back
  // with a null pipeline.
  if (pass == VK_NULL_HANDLE) return RenderPipeline(p);

  VkGraphicsPipelineCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
  info.stageCount = static_cast<std::uint32_t>(stages.size());
  info.pStages = stages.data();
  info.pVertexInputState = &vertex_input;
  info.pInputAssemblyState = &assembly;
  info.pViewportState = &viewport;
  info.pRasterizationState = &raster;
  info.pMultisampleState = &multisample;
  info.pDepthStencilState = &depth;
  info.pColorBlendState = &blend;
  info.pDynamicState = &dynamic;
  info.layout = layout->layout;
  info.renderPass = pass;
  info.subpass = 0;
  VkPipeline pipeline = VK_NULL_HANDLE;
  if (VkResult r =
          vkCreateGraphicsPipelines(core.device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
      r != VK_SUCCESS) {
    report_vk(core, r, cat({"creating render pipeline ", quoted(p->label)}));
    return RenderPipeline(p);
  }
  // The layout is stored only on success and stays alive with the pipeline. The shader modules are
  // not kept, because Vulkan allows them to be destroyed once the pipeline exists.
  p->layout = layout;
  p->pipeline = pipeline;
  return RenderPipeline(p);
}

}  // namespace sl_platform::gpu
