/*
 * Draws prepared frames with a GPU device, from assets that must be uploaded beforehand. Creation
 * picks an adapter and colour format, then builds the shared layouts and four mesh pipelines.
 * Preloading stages a batch from the library, checks it against the count and byte limits, uploads
 * it, and replaces the caches only once everything has succeeded. Setting the presentation time
 * rewrites the vertices of idle-animated assets, and rendering then looks up each draw in the
 * cache, draws opaque instances in groups and blends transparent ones afterwards. Device callbacks
 * and these methods share two atomic flags that make later work fail.
 */
#include "sl_client_gpu/gpu.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <tuple>

#include "mesh_frag_spv.hpp"
#include "mesh_vert_spv.hpp"

namespace sl_client_gpu {

namespace pg = sl_platform::gpu;

namespace gpu {
pg::Instance instance() { return pg::create_instance(); }
}  // namespace gpu

namespace {

constexpr const char* DEVICE_REFUSAL = "device lost or GPU validation failed; recreate renderer from admitted bytes";
// Smallest accepted absolute determinant. A uniform scale of 0.01 gives about 1e-6 and passes,
// while 0.002 gives about 8e-9 and is refused.
constexpr float SINGULAR_DETERMINANT = 1e-8f;

template <class T>
std::span<const std::byte> bytes_of(std::span<const T> values) noexcept {
  return std::as_bytes(values);
}

// The span refers to the argument itself, so the value must stay alive until the call that
// receives the bytes has finished with them.
template <class T>
std::span<const std::byte> bytes_of(const T& value) noexcept {
  return std::as_bytes(std::span<const T, 1>(&value, 1));
}

// Writes 16 floats column by column, so a translation lands in elements 12 to 14.
void store_columns(const glm::mat4& m, float* out) noexcept {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) out[c * 4 + r] = m[c][r];
}

bool finite(const glm::mat4& m) noexcept {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      if (!std::isfinite(m[c][r])) return false;
  return true;
}

// The squared distance as a signed integer that orders like the IEEE 754 total order.
std::int32_t total_order_key(float value) noexcept {
  const auto bits = std::bit_cast<std::int32_t>(value);
  // Negative values have every bit except the sign flipped, so larger magnitudes order lower;
  // non-negative values keep their bits. For example, -0.0 maps to -1 and +0.0 to 0. Comparing
  // integers also gives std::sort a strict order whatever the float holds, which a plain float
  // comparison cannot do for NaN.
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

pg::AddressMode address_mode(Wrap wrap) noexcept {
  switch (wrap) {
    case Wrap::Clamp: return pg::AddressMode::ClampToEdge;
    case Wrap::Repeat: return pg::AddressMode::Repeat;
    case Wrap::Mirror: return pg::AddressMode::MirrorRepeat;
  }
  // Reached only by a value outside the three enumerators, which is treated as clamping.
  return pg::AddressMode::ClampToEdge;
}

// Returns false on overflow, and total then holds the wrapped sum. Callers must therefore collect
// the result and discard the total if any addition failed.
bool add_bytes(std::uint64_t& total, std::uint64_t more) noexcept {
  return !__builtin_add_overflow(total, more, &total);
}

pg::RenderPipeline make_pipeline(const pg::Device& device, const pg::PipelineLayout& layout,
                                 const pg::ShaderModule& vertex, const pg::ShaderModule& fragment,
                                 pg::TextureFormat format, bool transparent, bool double_sided) {
  using pg::VertexFormat;
  // Offsets and stride must match the memory layout of Vertex, whose arrays are uploaded as raw
  // bytes: 12 + 12 + 8 + 16 = 48 bytes.
  pg::VertexBufferLayout vertices{48,
                                  pg::VertexStepMode::Vertex,
                                  {{VertexFormat::Float32x3, 0, 0},
                                   {VertexFormat::Float32x3, 12, 1},
                                   {VertexFormat::Float32x2, 24, 2},
                                   {VertexFormat::Float32x4, 32, 3}}};
  // The stride must equal the size of one Instance record: four model columns and three normal
  // columns of four floats each, 7 * 16 = 112 bytes.
  pg::VertexBufferLayout instances{112, pg::VertexStepMode::Instance, {}};
  // Shader locations continue after the four vertex attributes, so the seven columns occupy
  // locations 4 to 10.
  for (std::uint32_t i = 0; i < 7; ++i)
    instances.attributes.push_back({VertexFormat::Float32x4, std::uint64_t{16} * i, 4 + i});

  pg::RenderPipelineDescriptor descriptor;
  descriptor.label = "baseline indexed instancing";
  descriptor.layout = layout;
  descriptor.vertex = {vertex, "vs_main", {vertices, instances}};
  descriptor.primitive = {pg::PrimitiveTopology::TriangleList, pg::FrontFace::Ccw,
                          double_sided ? pg::CullMode::None : pg::CullMode::Back};
  // Transparent surfaces are tested against depth but do not write it. They stay hidden behind
  // opaque geometry without blocking other transparent surfaces, whose order comes from the sort
  // in render.
  descriptor.depth_stencil = pg::DepthStencilState{DEPTH_FORMAT, !transparent, pg::CompareFunction::Less};
  pg::ColorTargetState target{format, std::nullopt, pg::color_write::ALL};
  if (transparent) target.blend = pg::BlendState::alpha_blending();
  descriptor.fragment = pg::FragmentState{fragment, "fs_main", {target}};
  return device.create_render_pipeline(descriptor);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// GPU records

CameraUniform CameraUniform::create(const glm::mat4& view_projection, glm::vec3 eye) noexcept {
  CameraUniform u{};
  store_columns(view_projection, u.view_projection);
  u.eye[0] = eye.x;
  u.eye[1] = eye.y;
  u.eye[2] = eye.z;
  u.eye[3] = 1.0f;
  return u;
}

Instance Instance::create(const glm::mat4& transform) noexcept {
  Instance record{};
  store_columns(transform, record.model);
  // The inverse transpose keeps normals perpendicular to surfaces under non-uniform scale:
  // stretching x by 2 scales the normal's x by 0.5. It needs an invertible matrix, which render
  // checks before building any record.
  const glm::mat4 normals = glm::transpose(glm::inverse(transform));
  // Copies three whole columns. With a translated transform, the fourth float of each column
  // carries a term of the inverse's translation and is not zero padding, so only the first three
  // belong to the normal matrix.
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 4; ++r) record.normals[c * 4 + r] = normals[c][r];
  return record;
}

MaterialParams MaterialParams::create(const sl_content::PackMaterial& material) noexcept {
  // Zero-initialised because the whole record is uploaded as bytes, including the flag slots that
  // are not assigned below.
  MaterialParams p{};
  // The pack stores thousandths as integers, so 250 becomes 0.25.
  p.pbr[0] = static_cast<float>(material.metallic_permille) / 1000.0f;
  p.pbr[1] = static_cast<float>(material.roughness_permille) / 1000.0f;
  p.pbr[2] = static_cast<float>(material.alpha_cutoff_permille) / 1000.0f;
  p.pbr[3] = material.model == sl_content::MaterialModel::Unlit ? 1.0f : 0.0f;
  p.flags[0] = material.alpha_mode == sl_content::AlphaMode::Mask ? 1.0f : 0.0f;
  return p;
}

// Together with the overload below, this lets the caches be searched with string views, without
// building an AssetKey for each lookup. Both compare the manifest first and the asset id second,
// and they must agree with the order used between stored keys or lookups would miss entries.
bool Renderer::AssetKeyLess::operator()(const AssetKey& a,
                                        const std::pair<std::string_view, std::string_view>& b) const noexcept {
  return std::tie(a.manifest_sha256, a.asset_id) < std::tie(b.first, b.second);
}

bool Renderer::AssetKeyLess::operator()(const std::pair<std::string_view, std::string_view>& a,
                                        const AssetKey& b) const noexcept {
  return std::tie(a.first, a.second) < std::tie(b.manifest_sha256, b.asset_id);
}

// ---------------------------------------------------------------------------------------------
// Creation

Renderer::~Renderer() = default;

// Takes an optional surface. With one, the adapter must be compatible with it and the colour
// format comes from its list; without one, the renderer draws offscreen in CAPTURE_FORMAT. Each
// failure returns an error and drops the partly built renderer.
Result<Renderer> Renderer::create(const pg::Instance& instance, const pg::Surface* surface, Limits limits) {
  pg::RequestAdapterOptions options;
  options.power_preference = pg::PowerPreference::LowPower;
  options.force_fallback_adapter = false;
  options.compatible_surface = surface;
  auto adapter = instance.request_adapter(options);
  if (!adapter) return std::unexpected(Error(ErrorCode::AdapterUnavailable, adapter.error().message));

  pg::TextureFormat format = CAPTURE_FORMAT;
  if (surface != nullptr) {
    const pg::SurfaceCapabilities capabilities = surface->capabilities(*adapter);
    // Takes the first sRGB colour format in the order the surface reports them. A surface that
    // offers only linear formats is refused, since output would otherwise be written without sRGB
    // encoding.
    auto srgb = std::find_if(capabilities.formats.begin(), capabilities.formats.end(),
                             [](pg::TextureFormat f) { return pg::is_srgb(f) && !pg::is_depth(f); });
    if (srgb == capabilities.formats.end())
      return std::unexpected(Error(ErrorCode::Surface, "surface has no sRGB format"));
    format = *srgb;
  }

  Renderer r;
  // The flags live on the heap and are shared with the device callbacks. They stay valid and at
  // the same address when the renderer is moved out of this function, and for as long as a
  // callback still exists.
  r.lost_ = std::make_shared<std::atomic<bool>>(false);
  r.faulted_ = std::make_shared<std::atomic<bool>>(false);
  pg::DeviceDescriptor descriptor;
  descriptor.label = "Tessary v3 baseline device";
  descriptor.required_limits = pg::Limits{};
  // The requested texture limit is the smaller of what the adapter offers and the renderer's own
  // maximum, so the request never asks for more than the adapter has.
  descriptor.required_limits.max_texture_dimension_2d =
      std::min(adapter->limits().max_texture_dimension_2d, MAX_TARGET_DIMENSION);
  // The callback captures its own reference to the flag and not the renderer, which may have moved
  // or been destroyed by the time it runs. The release store pairs with the acquire load in
  // check_device.
  descriptor.device_lost = [lost = r.lost_](pg::DeviceLostReason, std::string_view) {
    lost->store(true, std::memory_order_release);
  };
  descriptor.uncaptured_error = [faulted = r.faulted_](const pg::Error&) {
    faulted->store(true, std::memory_order_release);
  };
  auto device = adapter->request_device(descriptor);
  if (!device) return std::unexpected(Error(ErrorCode::Device, device.error().message));

  // Both counts must be at least one and within the fixed maxima. The instance count sizes the
  // instance buffer below and bounds every frame in render.
  if (limits.instances < 1 || limits.instances > MAX_RENDERER_INSTANCES || limits.assets < 1 ||
      limits.assets > MAX_RENDERER_ASSETS)
    return std::unexpected(Error(ErrorCode::Capacity, "renderer configuration bounds"));

  r.adapter_ = *adapter;
  r.device_ = *device;
  r.queue_ = r.device_.queue();
  r.format_ = format;
  r.limits_ = limits;
  const pg::Device& d = r.device_;

  // Collects validation errors from the layouts, shaders and pipelines so that they come back as a
  // creation error instead of reaching the uncaptured-error callback.
  d.push_error_scope(pg::ErrorFilter::Validation);
  const pg::BindGroupLayout camera_layout = d.create_bind_group_layout(
      {"scene camera",
       {{0, pg::shader_stage::VERTEX | pg::shader_stage::FRAGMENT, pg::BindingType::UniformBuffer, 0}}});
  r.camera_buffer_ = d.create_buffer(
      {"camera", sizeof(CameraUniform), pg::buffer_usage::UNIFORM | pg::buffer_usage::COPY_DST});
  r.camera_bind_ = d.create_bind_group(
      {"camera", camera_layout, {{0, pg::BufferBinding{r.camera_buffer_, 0, pg::WHOLE_SIZE}}}});
  // Kept as a member because upload_asset builds one bind group per primitive against this layout.
  // The binding numbers 0, 1 and 2 must match the entries filled in there.
  r.material_layout_ = d.create_bind_group_layout(
      {"admitted material",
       {{0, pg::shader_stage::FRAGMENT, pg::BindingType::FloatTexture2d, 0},
        {1, pg::shader_stage::FRAGMENT, pg::BindingType::FilteringSampler, 0},
        {2, pg::shader_stage::FRAGMENT, pg::BindingType::UniformBuffer, 0}}});
  const pg::PipelineLayout layout =
      d.create_pipeline_layout({"baseline mesh layout", {camera_layout, r.material_layout_}});
  const pg::ShaderModule vertex = d.create_shader_module({"baseline mesh shader", mesh_vert_spv});
  const pg::ShaderModule fragment = d.create_shader_module({"baseline mesh shader", mesh_frag_spv});
  // The nesting fixes the indices that render relies on: opaque 0, opaque double-sided 1,
  // transparent 2, transparent double-sided 3.
  for (bool transparent : {false, true})
    for (bool double_sided : {false, true})
      r.pipelines_.push_back(make_pipeline(d, layout, vertex, fragment, format, transparent, double_sided));
  if (std::optional<pg::Error> error = d.pop_error_scope())
    return std::unexpected(Error(ErrorCode::Device, error->message));

  r.instances_ = d.create_buffer({"bounded instance transforms", limits.instances * sizeof(Instance),
                                  pg::buffer_usage::VERTEX | pg::buffer_usage::COPY_DST});
  // Reserved once so that frames within the instance limit reuse the same storage. The transparent
  // list can still grow beyond this, because one draw adds an entry for each transparent primitive
  // of its asset.
  r.draw_refs_.reserve(limits.instances);
  r.instance_data_.reserve(limits.instances);
  r.transparent_.reserve(limits.instances);
  return r;
}

sl_client_core::RigRanges Renderer::declared_rig_ranges() const { return rig_ranges(); }

// ---------------------------------------------------------------------------------------------
// Device state

bool Renderer::device_lost() const noexcept {
  // A renderer without its flag, such as one that has been moved from, counts as lost.
  return !lost_ || lost_->load(std::memory_order_acquire);
}

Result<void> Renderer::check_device() const {
  const bool lost = !lost_ || lost_->load(std::memory_order_acquire);
  const bool faulted = !faulted_ || faulted_->load(std::memory_order_acquire);
  // Nothing here clears either flag, so after the first loss or uncaptured error every call that
  // starts with this check keeps failing until a new renderer is created.
  if (lost || faulted) return std::unexpected(Error(ErrorCode::Device, DEVICE_REFUSAL));
  return {};
}

std::uint32_t Renderer::target_dimension_limit() const noexcept {
  // Without a device the limit is 0. ensure_depth then refuses every size, and preload refuses any
  // new texture that has a non-zero dimension.
  return std::min(device_.impl() ? device_.limits().max_texture_dimension_2d : 0u, MAX_TARGET_DIMENSION);
}

GpuStats Renderer::stats() const noexcept {
  GpuStats s;
  // Covers only the cached resources. Upload bytes and draw calls belong to one frame, and render
  // adds them to its own copy.
  s.logical_resident_bytes = static_cast<std::size_t>(resident_bytes_);
  s.asset_entries = cache_.size();
  s.texture_entries = textures_.size();
  s.texture_uploads = texture_uploads_;
  return s;
}

// ---------------------------------------------------------------------------------------------
// Loading phase

Result<void> Renderer::preload(AssetLibrary& library, std::span<const std::string> ids) {
  if (auto ok = check_device(); !ok) return ok;
  // Bounds the request by the instance limit before the library does any work. The separate limit
  // on cached assets is checked later, when duplicates and already cached ids are known.
  if (ids.size() > limits_.instances)
    return std::unexpected(Error(ErrorCode::Capacity, "GPU asset request count"));

  std::vector<std::string> requested;
  requested.reserve(ids.size());
  // The missing-asset marker is not requested from the library, because it is built locally below
  // and added to every new cache.
  for (const std::string& id : ids)
    if (id != MISSING_ASSET) requested.push_back(id);

  Result<LibraryStage> stage = library.stage(requested);
  if (!stage) return std::unexpected(std::move(stage.error()));

  const std::string& manifest = library.pack().manifest_sha256();
  // The current cache can be extended only while the manifest is unchanged and each requested id
  // that is already cached still agrees with the staged asset on whether it has an idle animation.
  // That choice is baked into the upload: only idle assets get writable vertex buffers and keep
  // their source data. On any mismatch the cache is rebuilt from this request alone, and assets
  // not named in it are dropped.
  bool keep = active_manifest_ == manifest;
  for (const std::string& id : requested) {
    if (!keep) break;
    auto cached = cache_.find(std::pair<std::string_view, std::string_view>(manifest, id));
    if (cached == cache_.end()) continue;
    const AssetHandle staged = stage->asset(id);
    keep = staged && staged->has_idle() == (cached->second->idle != nullptr);
  }

  // Work proceeds on copies, so an early return leaves the live caches, and frames drawn from
  // them, as they were.
  AssetCache assets = keep ? cache_ : AssetCache{};
  TextureCache textures = keep ? textures_ : TextureCache{};

  std::map<AssetKey, AssetHandle> uploads;
  AssetKey marker_key = library.key(MISSING_ASSET);
  if (!assets.contains(marker_key))
    uploads.emplace(std::move(marker_key), std::make_shared<const DecodedAsset>(missing_marker()));
  for (const std::string& id : requested) {
    AssetKey key = library.key(id);
    // Skips ids that are already cached or repeated within the request, so each asset is uploaded
    // and counted once.
    if (assets.contains(key) || uploads.contains(key)) continue;
    AssetHandle staged = stage->asset(id);
    if (!staged) return std::unexpected(Error(ErrorCode::MissingAsset, "staged asset"));
    uploads.emplace(std::move(key), std::move(staged));
  }

  // The limit counts the missing-asset marker too. With room for 10 assets, at most nine others
  // fit beside it.
  if (assets.size() + uploads.size() > limits_.assets)
    return std::unexpected(Error(ErrorCode::Capacity, "GPU asset cache bound; entire batch retained or refused"));

  const std::uint32_t dimension_limit = target_dimension_limit();
  std::uint64_t geometry = 0;
  bool overflow = false;
  std::map<TextureKey, PixelsHandle> new_textures;
  for (const auto& [key, asset] : uploads) {
    std::uint64_t uniforms = 0;
    // Each primitive gets its own material uniform buffer, so an asset with three primitives adds
    // three MaterialParams to its geometry bytes. Overflow is only recorded here and rejected once
    // all sums are finished, before they are compared with the limit.
    overflow |= __builtin_mul_overflow(std::uint64_t{sizeof(MaterialParams)}, asset->primitives.size(), &uniforms);
    overflow |= !add_bytes(geometry, geometry_bytes(*asset));
    overflow |= !add_bytes(geometry, uniforms);
    for (const Primitive& primitive : asset->primitives) {
      const Pixels& pixels = *primitive.pixels;
      if (pixels.width() > dimension_limit || pixels.height() > dimension_limit)
        return std::unexpected(Error(ErrorCode::Capacity, "texture exceeds device dimension limit"));
      // Textures are shared by key across primitives and assets. A key that is already in the
      // working cache, or that another primitive has queued, adds no second upload.
      if (textures.contains(pixels.key())) continue;
      if (auto existing = textures_.find(pixels.key()); existing != textures_.end()) {
        textures.emplace(existing->first, existing->second);  // reused by content, never uploaded twice
      } else {
        new_textures.emplace(pixels.key(), primitive.pixels);
      }
    }
  }
  std::uint64_t new_texture_bytes = 0;
  for (const auto& [key, pixels] : new_textures) overflow |= !add_bytes(new_texture_bytes, pixels->bytes());
  std::uint64_t delta = geometry;
  overflow |= !add_bytes(delta, new_texture_bytes);
  if (overflow) return std::unexpected(Error(ErrorCode::Capacity, "GPU allocation size overflow"));
  // Clamped at zero, because an unsigned subtraction would wrap to a huge allowance. The current
  // resident bytes count in full even when the cache is being replaced, since old and new
  // resources exist side by side until the commit. With a limit of 100 and 70 resident, a
  // replacement needing 40 new bytes is refused.
  const std::uint64_t room = limits_.gpu_bytes > resident_bytes_ ? limits_.gpu_bytes - resident_bytes_ : 0;
  if (delta > room)
    return std::unexpected(Error(ErrorCode::Capacity, "GPU byte bound including staged replacement and mip levels"));

  // Error scopes nest, so they are popped in reverse: out-of-memory first, then validation. Both
  // pops must run before either result is acted on, or a scope would stay open and swallow later
  // errors.
  device_.push_error_scope(pg::ErrorFilter::Validation);
  device_.push_error_scope(pg::ErrorFilter::OutOfMemory);
  // Textures go first because upload_asset finds each primitive's texture in this map when it
  // builds the bind group.
  for (const auto& [key, pixels] : new_textures) textures.emplace(key, upload_texture(*pixels));
  for (const auto& [key, asset] : uploads) assets.emplace(key, upload_asset(asset, textures));
  const std::optional<pg::Error> out_of_memory = device_.pop_error_scope();
  const std::optional<pg::Error> validation = device_.pop_error_scope();
  if (out_of_memory || validation) {
    const pg::Error& error = out_of_memory ? *out_of_memory : *validation;
    return std::unexpected(Error(ErrorCode::Device, "staged upload refused: " + error.message));
  }
  // A device loss during the upload is reported through the flags and not through the scopes, so
  // it is checked again before anything is committed.
  if (auto ok = check_device(); !ok) return ok;

  // Commit: nothing below can fail.
  if (keep) {
    // The kept cache is already included in the total, so only the newly uploaded geometry and
    // textures are added.
    resident_bytes_ += delta;
  } else {
    // A rebuilt cache started empty, so geometry already covers all of its assets. Texture bytes
    // are summed again because textures reused from the old cache were left out of the delta.
    std::uint64_t texture_bytes = 0;
    for (const auto& [key, texture] : textures) texture_bytes += texture->bytes;
    resident_bytes_ = geometry + texture_bytes;
  }
  // Sizes the shared posing scratch for the largest first primitive among the idle assets, so that
  // set_presentation_time has storage ready before the first pose.
  std::size_t posed = 0;
  for (const auto& [key, asset] : assets)
    if (asset->idle && !asset->idle->primitives.empty())
      posed = std::max(posed, asset->idle->primitives.front().vertices.size());
  posed_vertices_.assign(posed, Vertex{glm::vec3(0.0f), glm::vec3(0.0f), glm::vec2(0.0f), glm::vec4(0.0f)});
  cache_ = std::move(assets);
  textures_ = std::move(textures);
  // Counts textures actually sent to the GPU; those reused by key do not raise it.
  texture_uploads_ += new_textures.size();
  active_manifest_ = manifest;
  // The library accepts the staged batch only after the renderer has switched over, so a refused
  // upload commits nothing on either side.
  library.commit(std::move(*stage));
  return {};
}

// The sampler is built from the pixels' own sampling settings and stored with the texture, so
// primitives that share a texture key share its filtering and wrapping as well.
std::shared_ptr<const GpuTexture> Renderer::upload_texture(const Pixels& pixels) const {
  auto texture = std::make_shared<GpuTexture>();
  texture->texture = device_.create_texture(
      {"shared admitted base color sRGB",
       {pixels.width(), pixels.height(), 1},
       pixels.mip_count(),
       pg::TextureFormat::Rgba8UnormSrgb,
       pg::texture_usage::TEXTURE_BINDING | pg::texture_usage::COPY_DST});
  for (std::uint32_t level = 0; level < pixels.mip_count(); ++level) {
    const LevelView view = pixels.level(level);
    // Rows are tightly packed at four bytes per pixel, so a level 64 pixels wide has 256-byte
    // rows.
    queue_.write_texture({texture->texture, level, {}}, std::as_bytes(view.rgba),
                         {0, view.width * 4, view.height}, {view.width, view.height, 1});
  }
  const Sampling& sampling = pixels.sampling();
  pg::SamplerDescriptor sampler;
  sampler.label = "authored atlas sampling with complete mip chain";
  sampler.address_mode_u = address_mode(sampling.wrap_s);
  sampler.address_mode_v = address_mode(sampling.wrap_t);
  sampler.address_mode_w = pg::AddressMode::ClampToEdge;
  sampler.mag_filter = sampling.linear_mag ? pg::FilterMode::Linear : pg::FilterMode::Nearest;
  sampler.min_filter = linear(sampling.min) ? pg::FilterMode::Linear : pg::FilterMode::Nearest;
  sampler.mipmap_filter = linear_mips(sampling.min) ? pg::FilterMode::Linear : pg::FilterMode::Nearest;
  sampler.lod_min_clamp = 0.0f;
  // Levels count from zero, so a chain of five levels is clamped to 4.
  sampler.lod_max_clamp = static_cast<float>(pixels.mip_count() - 1);
  texture->sampler = device_.create_sampler(sampler);
  texture->view = texture->texture.create_view();
  // Remembered so that preload can total the textures of a rebuilt cache without the source
  // pixels.
  texture->bytes = pixels.bytes();
  return texture;
}

std::shared_ptr<const GpuAsset> Renderer::upload_asset(const AssetHandle& asset, const TextureCache& textures) const {
  auto uploaded = std::make_shared<GpuAsset>();
  uploaded->primitives.reserve(asset->primitives.size());
  for (const Primitive& primitive : asset->primitives) {
    GpuPrimitive gpu;
    // Only idle assets need COPY_DST, because set_presentation_time overwrites their vertices.
    // Other vertex buffers are never written again after creation.
    const std::uint32_t vertex_usage = pg::buffer_usage::VERTEX | (asset->has_idle() ? pg::buffer_usage::COPY_DST : 0u);
    gpu.vertices = device_.create_buffer_init(
        {"admitted vertices", bytes_of(std::span<const Vertex>(primitive.vertices)), vertex_usage});
    gpu.indices = device_.create_buffer_init(
        {"admitted indices", bytes_of(std::span<const std::uint32_t>(primitive.indices)), pg::buffer_usage::INDEX});
    gpu.index_count = static_cast<std::uint32_t>(primitive.indices.size());
    const MaterialParams params = MaterialParams::create(primitive.material);
    gpu.material = device_.create_buffer_init({"material parameters", bytes_of(params), pg::buffer_usage::UNIFORM});
    pg::BindGroupDescriptor bind;
    bind.label = "admitted material";
    bind.layout = material_layout_;
    if (auto texture = textures.find(primitive.pixels->key()); texture != textures.end()) {
      bind.entries = {{0, texture->second->view},
                      {1, texture->second->sampler},
                      {2, pg::BufferBinding{gpu.material, 0, pg::WHOLE_SIZE}}};
    }
    gpu.bind = device_.create_bind_group(bind);  // incomplete without its texture: a validation error
    gpu.transparent = primitive.material.alpha_mode == sl_content::AlphaMode::Blend;
    gpu.double_sided = primitive.material.double_sided;
    uploaded->primitives.push_back(std::move(gpu));
  }
  // Keeps the decoded asset alive for later sampling. A non-null idle pointer is also what marks
  // the cached entry as animated, both in preload and in set_presentation_time.
  if (asset->has_idle()) uploaded->idle = asset;
  return uploaded;
}

// Meant to run before render: queue writes take effect ahead of command buffers submitted later,
// so the next frame sees the new pose. It stops at the first asset that cannot be sampled, and
// poses already queued for earlier assets remain.
Result<void> Renderer::set_presentation_time(std::chrono::nanoseconds elapsed) {
  if (auto ok = check_device(); !ok) return ok;
  for (const auto& [key, asset] : cache_) {
    if (!asset->idle) continue;
    // One scratch serves all assets in turn, so each pose is queued before the next one overwrites
    // it. Only the first primitive of an asset is posed.
    if (auto posed = asset->idle->sample_idle(elapsed, posed_vertices_); !posed) return posed;
    queue_.write_buffer(asset->primitives.front().vertices, 0,
                        bytes_of(std::span<const Vertex>(posed_vertices_)));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Drawing

Result<void> Renderer::ensure_depth(std::uint32_t width, std::uint32_t height) {
  // Refuses zero and oversized targets before any texture is created. A start_capture call relies
  // on this to reject bad sizes early.
  const std::uint32_t limit = target_dimension_limit();
  if (width == 0 || height == 0 || width > limit || height > limit)
    return std::unexpected(Error(ErrorCode::Capacity, "GPU target dimensions outside configured/device limit"));
  // The depth texture is reused while the size stays the same and replaced on any change, because
  // depth and colour attachments of one pass must have equal dimensions.
  if (depth_ && depth_->width == width && depth_->height == height) return {};
  Depth depth;
  depth.width = width;
  depth.height = height;
  depth.texture = device_.create_texture(
      {"scene depth", {width, height, 1}, 1, DEPTH_FORMAT, pg::texture_usage::RENDER_ATTACHMENT});
  depth.view = depth.texture.create_view();
  depth_ = std::move(depth);
  return {};
}

// Validates the device, target size, camera and every draw before queueing anything, so a refused
// frame writes no buffers and submits no commands. The target must have the colour format chosen
// at creation, since the pipelines were built for it.
Result<GpuStats> Renderer::render(const pg::TextureView& target, std::uint32_t width, std::uint32_t height,
                                  const Frame& frame) {
  if (auto ok = check_device(); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = ensure_depth(width, height); !ok) return std::unexpected(std::move(ok.error()));
  if (frame.draws.size() > limits_.instances)
    return std::unexpected(Error(ErrorCode::Capacity, "frame instance bound"));
  if (!finite(frame.view_projection) || !std::isfinite(frame.eye.x) || !std::isfinite(frame.eye.y) ||
      !std::isfinite(frame.eye.z))
    return std::unexpected(Error(ErrorCode::MissingCamera, "nonfinite frame camera"));

  draw_refs_.clear();
  for (std::size_t i = 0; i < frame.draws.size(); ++i) {
    const Draw& draw = frame.draws[i];
    // The comparison is negated so that a NaN determinant, which can arise from overflow even with
    // finite elements, is refused as well. Instance::create later inverts this matrix.
    if (!finite(draw.transform) || !(std::fabs(glm::determinant(draw.transform)) >= SINGULAR_DETERMINANT))
      return std::unexpected(Error(ErrorCode::InvalidAsset, "nonfinite/singular draw transform"));
    const std::string_view id = draw.asset_id.view();
    auto cached = cache_.find(std::pair<std::string_view, std::string_view>(active_manifest_, id));
    if (cached == cache_.end())
      return std::unexpected(Error(ErrorCode::MissingAsset, "not preloaded: " + std::string(id)));
    // Holds a borrowed pointer into the cache and a view of the draw's id. They are used only
    // during this call, while neither the cache nor the frame changes, and the list is cleared
    // before the next use.
    draw_refs_.push_back({cached->second.get(), id, static_cast<std::uint32_t>(i)});
  }
  if (!depth_) return std::unexpected(Error(ErrorCode::Device, "depth missing after creation"));

  // Group the instances by asset id (as bytes), keeping the frame's order within a group.
  std::sort(draw_refs_.begin(), draw_refs_.end(), [](const DrawRef& a, const DrawRef& b) {
    if (int c = a.asset_id.compare(b.asset_id); c != 0) return c < 0;
    // std::sort is not stable, so the draw index settles ties and keeps the result the same from
    // run to run.
    return a.draw < b.draw;
  });
  instance_data_.clear();
  // Records follow the sorted order, so position k in draw_refs_ is also instance k in the buffer.
  // Both the grouped and the single transparent draws below depend on this match.
  for (const DrawRef& ref : draw_refs_) instance_data_.push_back(Instance::create(frame.draws[ref.draw].transform));

  // A frame without draws skips this upload but still runs the pass, which clears the target.
  if (!instance_data_.empty()) queue_.write_buffer(instances_, 0, bytes_of(std::span<const Instance>(instance_data_)));
  const CameraUniform camera = CameraUniform::create(frame.view_projection, frame.eye);
  queue_.write_buffer(camera_buffer_, 0, bytes_of(camera));

  pg::CommandEncoder encoder = device_.create_command_encoder("disclosed scene");
  std::size_t draw_calls = 0;
  {
    pg::RenderPassDescriptor pass_descriptor;
    pass_descriptor.label = "disclosed world";
    pass_descriptor.color_attachments = {{target, pg::LoadOp::Clear, pg::StoreOp::Store, CLEAR}};
    // Depth starts at the farthest value, 1.0, for the Less comparison. It is discarded after the
    // pass because the next frame clears it again.
    pass_descriptor.depth_stencil_attachment =
        pg::RenderPassDepthStencilAttachment{depth_->view, pg::LoadOp::Clear, pg::StoreOp::Discard, 1.0f};
    pg::RenderPassEncoder pass = encoder.begin_render_pass(pass_descriptor);
    // Camera and instance buffer are bound once for the whole pass. They stay valid across
    // pipeline switches because all four pipelines share one layout.
    pass.set_bind_group(0, camera_bind_);
    pass.set_vertex_buffer(1, instances_);

    transparent_.clear();
    std::uint32_t sequence = 0;
    for (std::size_t begin = 0; begin < draw_refs_.size();) {
      // Extends the run over neighbours with the same id, which works only because of the sort
      // above. Draws tree, rock, tree become rock, tree, tree, so the second run has first 1 and
      // count 2.
      std::size_t end = begin + 1;
      while (end < draw_refs_.size() && draw_refs_[end].asset_id == draw_refs_[begin].asset_id) ++end;
      const GpuAsset& asset = *draw_refs_[begin].asset;
      const auto first = static_cast<std::uint32_t>(begin);
      const auto count = static_cast<std::uint32_t>(end - begin);
      for (const GpuPrimitive& primitive : asset.primitives) {
        // Transparent primitives cannot be drawn as a group, since instances of different assets
        // may interleave in depth. Each instance gets its own entry and waits until all opaque
        // geometry is drawn.
        if (primitive.transparent) {
          for (std::uint32_t k = first; k < first + count; ++k) {
            // Column 3 is the translation, so sorting uses the instance origin and not its nearest
            // surface. An origin offset from the eye by (3, 4, 0) gives a squared distance of 25;
            // the square root would not change the order.
            const glm::vec3 at(frame.draws[draw_refs_[k].draw].transform[3]);
            const glm::vec3 offset = at - frame.eye;
            transparent_.push_back({total_order_key(glm::dot(offset, offset)), sequence++, &primitive, k});
          }
          continue;
        }
        pass.set_pipeline(pipelines_[primitive.double_sided ? 1 : 0]);
        pass.set_bind_group(1, primitive.bind);
        pass.set_vertex_buffer(0, primitive.vertices);
        pass.set_index_buffer(primitive.indices, pg::IndexFormat::Uint32);
        // One call draws the whole run. The base instance makes the GPU read transforms from the
        // run's first record onward.
        pass.draw_indexed(primitive.index_count, count, 0, 0, first);
        ++draw_calls;
      }
      begin = end;
    }

    // Farthest first; equal distances keep their order of discovery.
    std::sort(transparent_.begin(), transparent_.end(), [](const TransparentEntry& a, const TransparentEntry& b) {
      if (a.distance_key != b.distance_key) return a.distance_key > b.distance_key;
      return a.sequence < b.sequence;
    });
    // Nearer surfaces must blend over those behind them, so entries are drawn one by one in sorted
    // order, with the state set again for each.
    for (const TransparentEntry& entry : transparent_) {
      const GpuPrimitive& primitive = *entry.primitive;
      pass.set_pipeline(pipelines_[primitive.double_sided ? 3 : 2]);
      pass.set_bind_group(1, primitive.bind);
      pass.set_vertex_buffer(0, primitive.vertices);
      pass.set_index_buffer(primitive.indices, pg::IndexFormat::Uint32);
      pass.draw_indexed(primitive.index_count, 1, 0, 0, entry.instance);
      ++draw_calls;
    }
    pass.end();
  }
  // The buffer writes queued above take effect before this submission, so the pass reads this
  // frame's camera and transforms.
  queue_.submit(encoder.finish());

  GpuStats s = stats();
  s.instance_upload_bytes = instance_data_.size() * sizeof(Instance);
  s.draw_calls = draw_calls;
  return s;
}

}  // namespace sl_client_gpu
