#version 450
// One triangle per instance: the instance moves it, sets its depth and its colour.
layout(location = 0) in vec2 position;
layout(location = 1) in vec4 offset;  // x, y, depth
layout(location = 2) in vec4 color;
layout(location = 0) out vec4 v_color;

void main() {
  v_color = color;
  gl_Position = vec4(position + offset.xy, offset.z, 1.0);
}
