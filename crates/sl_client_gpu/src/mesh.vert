#version 450
// Scene mesh, vertex stage: instanced triangle meshes. Each instance brings its model matrix
// (columns m0..m3) and the first three columns of the model's inverse transpose (n0..n2).

layout(set = 0, binding = 0) uniform Camera {
  mat4 view_projection;  // column by column
  vec4 eye;              // metres, w = 1
} camera;

layout(location = 0) in vec3 position;  // object space, metres
layout(location = 1) in vec3 normal;
layout(location = 2) in vec2 uv;
layout(location = 3) in vec4 color;     // linear RGBA factor
layout(location = 4) in vec4 m0;
layout(location = 5) in vec4 m1;
layout(location = 6) in vec4 m2;
layout(location = 7) in vec4 m3;
layout(location = 8) in vec4 n0;
layout(location = 9) in vec4 n1;
layout(location = 10) in vec4 n2;

layout(location = 0) out vec3 out_position;  // world position
layout(location = 1) out vec3 out_normal;    // not normalised
layout(location = 2) out vec2 out_uv;
layout(location = 3) out vec4 out_color;

void main() {
  vec4 world = mat4(m0, m1, m2, m3) * vec4(position, 1.0);
  gl_Position = camera.view_projection * world;
  out_position = world.xyz;
  out_normal = mat3(n0.xyz, n1.xyz, n2.xyz) * normal;
  out_uv = uv;
  out_color = color;
}
