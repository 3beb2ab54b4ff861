#version 450
// Scene mesh, fragment stage: base colour = texture x vertex colour; an alpha test for masked
// materials; an unlit path; otherwise one fixed directional light with a compact
// metallic-roughness specular term over a constant ambient share. The output is linear; an sRGB
// target stores its encoding.

layout(set = 0, binding = 0) uniform Camera {
  mat4 view_projection;
  vec4 eye;
} camera;

layout(set = 1, binding = 0) uniform texture2D base_texture;  // sRGB texels, sampled as linear
layout(set = 1, binding = 1) uniform sampler base_sampler;
layout(set = 1, binding = 2) uniform Material {
  vec4 pbr;    // metallic, roughness, alpha cutoff, unlit flag
  vec4 flags;  // mask flag, unused, unused, unused
} material;

layout(location = 0) in vec3 in_position;
layout(location = 1) in vec3 in_normal;
layout(location = 2) in vec2 in_uv;
layout(location = 3) in vec4 in_color;

layout(location = 0) out vec4 out_color;

const float PI = 3.14159265;
const vec3 LIGHT = vec3(-0.4, 0.8, -0.5);

void main() {
  vec4 base = texture(sampler2D(base_texture, base_sampler), in_uv) * in_color;
  if (material.flags.x > 0.5 && base.a < material.pbr.z) {
    discard;
  }
  if (material.pbr.w > 0.5) {
    out_color = base;
    return;
  }

  // Double-sided surfaces are lit from the side the viewer sees.
  vec3 n = normalize(in_normal);
  if (!gl_FrontFacing) {
    n = -n;
  }
  vec3 l = normalize(LIGHT);
  vec3 v = normalize(camera.eye.xyz - in_position);
  vec3 h = normalize(l + v);
  float nl = max(dot(n, l), 0.0);
  float nv = max(dot(n, v), 0.001);
  float nh = max(dot(n, h), 0.0);

  float metallic = material.pbr.x;
  float roughness = max(material.pbr.y, 0.08);
  float r2 = roughness * roughness;
  float a2 = r2 * r2;
  float d = nh * nh * (a2 - 1.0) + 1.0;
  float distribution = a2 / max(PI * d * d, 0.0001);
  float k = (roughness + 1.0) * (roughness + 1.0) / 8.0;
  float geometry = (nl / max(nl * (1.0 - k) + k, 0.001)) * (nv / (nv * (1.0 - k) + k));
  vec3 f0 = mix(vec3(0.04), base.rgb, metallic);
  float t = 1.0 - max(dot(h, v), 0.0);
  vec3 fresnel = f0 + (1.0 - f0) * (t * t * t * t * t);
  vec3 specular = distribution * geometry * fresnel / max(4.0 * nl * nv, 0.001);
  vec3 diffuse = (1.0 - fresnel) * (1.0 - metallic) * base.rgb / PI;
  vec3 color = base.rgb * 0.28 + (diffuse + specular) * nl * 2.3;
  out_color = vec4(color, base.a);
}
