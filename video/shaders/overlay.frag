// The board's overlay: entries with bit 15 are drawn through the palette, the others leave the
// page as it is.
BIND(0) uniform usampler2D u_ovl;
BIND(1) uniform sampler2D u_pal;

layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 o_color;

void main() {
    uint v = texelFetch(u_ovl, ivec2(floor(v_uv * 512.0)), 0).r;
    if ((v & 0x8000u) == 0u) discard;
    uint idx = v & 0x7FFFu;
    o_color = vec4(texelFetch(u_pal, ivec2(int(idx & 255u), int(idx >> 8)), 0).rgb, 1.0);
}
