// The shapes of the shadow quads, white where covered; see-through texels of cut-out and
// one-colour textures stay clear.
BIND(0) uniform usampler2D u_tex;

layout(location = 0) in vec2 v_pos;
layout(location = 1) flat in vec4 f_p01;
layout(location = 2) flat in vec4 f_p23;
layout(location = 3) flat in vec4 f_t01;
layout(location = 4) flat in vec4 f_t23;
layout(location = 5) flat in uvec4 f_misc;

layout(location = 0) out vec4 o_color;

void main() {
    vec2 P[4] = vec2[4](f_p01.xy, f_p01.zw, f_p23.xy, f_p23.zw);
    vec2 T[4] = vec2[4](f_t01.xy, f_t01.zw, f_t23.xy, f_t23.zw);
    float y = v_pos.y;
    float xl = 1e9, xr = -1e9;
    vec2 tl = vec2(0.0), tr = vec2(0.0);
    int n = 0;
    for (int i = 0; i < 4; ++i) {
        int j = (i + 1) & 3;
        float ya = P[i].y, yb = P[j].y;
        if ((ya <= y && y < yb) || (yb <= y && y < ya)) {
            float t = (y - ya) / (yb - ya);
            float x = mix(P[i].x, P[j].x, t);
            vec2 tc = mix(T[i], T[j], t);
            if (x < xl) {
                xl = x;
                tl = tc;
            }
            if (x > xr) {
                xr = x;
                tr = tc;
            }
            ++n;
        }
    }
    if (n < 2 || v_pos.x < xl || v_pos.x >= xr) discard;
    uint flags = f_misc.x & 0xFFFFu;
    uint mode = flags & 0xC00u;
    if ((flags & 0x300u) == 0x100u && (mode == 0x800u || mode == 0xC00u)) {
        ivec2 t = ivec2(floor(mix(tl, tr, (v_pos.x - xl) / max(xr - xl, 1e-6))));
        int idx = int(f_misc.z & 0x3FFFu) * 256 + (t.y & 255) * 256 + t.x;
        uint v = (idx < 0 || idx >= 4194304) ? 0u : texelFetch(u_tex, ivec2(idx & 255, idx >> 8), 0).r;
        if (v == 0u) discard;
    }
    o_color = vec4(1.0);
}
