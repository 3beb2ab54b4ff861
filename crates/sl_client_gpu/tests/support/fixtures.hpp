#pragma once
// Shared helpers of the asset tests: a pack admitted once per test binary, and decode helpers.
#include <memory>
#include <optional>

#include "sl_client_gpu/assets.hpp"
#include "content_builders/glb_builder.hpp"
#include "support/pack_builder.hpp"
#include "support/png_writer.hpp"

namespace test_support {

// A pack with one textured asset; its texture payloads "tex.red" (4x4 red, opaque), "tex.big"
// (8x8 grey) and "tex.large" (64x64, larger than a small GLB) are what materials of test assets
// may name.
const sl_content::AdmittedPack& shared_pack();

// A triangle builder: positions (0,0,0), (1,0,0), (0,1,0), u32 indices 0 1 2, material 0, node 0
// with mesh 0, scene 0 with root 0. Accessor 0 is POSITION, accessor 1 the indices.
GlbBuilder triangle_builder();

// decode_glb with an own texture pool (or `pool`), the texture ceiling at the full limit.
sl_client_gpu::Result<sl_client_gpu::DecodedAsset> decode(
    const Bytes& glb, const sl_content::PackAsset& asset, const sl_client_gpu::Limits& limits = {},
    bool exact_bind_pose = false, sl_client_gpu::TexturePool* pool = nullptr);
// The same with simple_asset("asset.t", "mesh.t", slots).
sl_client_gpu::Result<sl_client_gpu::DecodedAsset> decode(const Bytes& glb, std::size_t slots = 1,
                                                          const sl_client_gpu::Limits& limits = {});

}  // namespace test_support
