// Darkens the page under the blurred shadow mask.
layout(std140) BIND(3) uniform Params {
    vec4 pa;
    vec4 pb;
    vec4 pc;
};
BIND(0) uniform sampler2D u_mask;

layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 o_color;

void main() {
    float a = texture(u_mask, v_uv).r * pc.x;
    if (a <= 0.002) discard;
    o_color = vec4(0.0, 0.0, 0.0, a);
}
