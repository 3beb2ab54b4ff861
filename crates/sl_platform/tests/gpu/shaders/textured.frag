#version 450
layout(set = 0, binding = 0) uniform texture2D base_texture;
layout(set = 0, binding = 1) uniform sampler base_sampler;
layout(set = 0, binding = 2) uniform Material {
  vec4 tint;
  vec4 params;  // x: the mip level to sample
} material;
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 out_color;

void main() {
  out_color = textureLod(sampler2D(base_texture, base_sampler), v_uv, material.params.x) * material.tint;
}
