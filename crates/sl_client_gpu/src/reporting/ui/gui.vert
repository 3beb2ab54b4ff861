#version 450
// The report form's GUI vertices: pixel positions, atlas coordinates and packed colours.
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 uv;
layout(location = 2) in vec4 color;

layout(set = 0, binding = 0) uniform Screen {
  vec4 scale_translate;  // pixels to clip space: x * scale + translate
  vec4 flags;            // x: 1 when the target stores sRGB (colours are converted to linear)
} screen;

layout(location = 0) out vec2 v_uv;
layout(location = 1) out vec4 v_color;

vec3 linear_from_srgb(vec3 c) {
  return mix(c / 12.92, pow((c + 0.055) / 1.055, vec3(2.4)), step(vec3(0.04045), c));
}

void main() {
  v_uv = uv;
  v_color = screen.flags.x > 0.5 ? vec4(linear_from_srgb(color.rgb), color.a) : color;
  gl_Position = vec4(position * screen.scale_translate.xy + screen.scale_translate.zw, 0.0, 1.0);
}
