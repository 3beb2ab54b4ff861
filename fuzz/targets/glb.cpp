// GLB containers: the container and its glTF document, or a typed refusal; every accessor of a
// read document reads inside its BIN chunk or reads nothing.
#include "sl_client_gpu/assets/gltf.hpp"
#include "support.hpp"

namespace gltf = sl_client_gpu::gltf;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto glb = gltf::parse_glb(fuzz::bytes(data, size));
  if (!glb) {
    // The JSON chunk's reader alone, on the same bytes.
    (void)gltf::parse_document(fuzz::bytes(data, size));
    return 0;
  }
  const gltf::Document& document = glb->document;
  for (std::size_t i = 0; i < document.accessors.size() && i < 64; ++i) {
    // Callers bound an accessor's count before reading; so does this one.
    if (document.accessors[i].count > 4096) continue;
    const auto a = static_cast<std::uint32_t>(i);
    if (auto v = gltf::read_vec3(document, glb->bin, a)) FUZZ_CHECK(v->size() == document.accessors[i].count);
    (void)gltf::read_texcoords(document, glb->bin, a);
    (void)gltf::read_colors(document, glb->bin, a);
    (void)gltf::read_indices(document, glb->bin, a);
    (void)gltf::read_joints(document, glb->bin, a);
    (void)gltf::read_weights(document, glb->bin, a);
    (void)gltf::read_scalars(document, glb->bin, a);
    (void)gltf::read_rotations(document, glb->bin, a);
    (void)gltf::read_mat4(document, glb->bin, a);
  }
  for (const auto& node : document.nodes) (void)gltf::decompose(node);
  return 0;
}
