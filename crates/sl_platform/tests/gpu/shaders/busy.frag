#version 450
// Deliberately slow: keeps the device busy long enough to observe a wait running out of time.
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 out_color;

void main() {
  float x = v_uv.x + v_uv.y;
  for (int i = 0; i < 500; ++i) {
    x = fract(sin(x * 12.9898 + float(i)) * 43758.5453);
  }
  out_color = vec4(x, 0.0, 0.0, 1.0);
}
