// The display picture into the window: supersampled when it is finer than the window, and the
// picture-tube look (glow, scanlines, mask, corners) when asked for.
layout(std140) BIND(3) uniform Params {
    vec4 pa;
    vec4 pb;
    vec4 pc;
};
BIND(0) uniform sampler2D u_page;

layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 o_color;

float luma(vec3 c) { return dot(c, vec3(0.299, 0.587, 0.114)); }

void main() {
    vec2 lo = min(pb.xy, pb.zw), hi = max(pb.xy, pb.zw);
    vec2 fw = vec2(abs(dFdx(v_uv.x)) + abs(dFdy(v_uv.x)), abs(dFdx(v_uv.y)) + abs(dFdy(v_uv.y)));
    vec2 size = vec2(textureSize(u_page, 0));
    vec2 per = fw * size;
    int n = int(clamp(ceil(max(per.x, per.y) * 0.5 - 0.05), 1.0, 4.0));
    vec3 col;
    if (n == 1) {
        col = texture(u_page, v_uv).rgb;
    } else {
        col = vec3(0.0);
        for (int j = 0; j < n; ++j) {
            for (int i = 0; i < n; ++i) {
                vec2 o = ((vec2(float(i), float(j)) + 0.5) / float(n) - 0.5) * fw;
                col += texture(u_page, clamp(v_uv + o, lo, hi)).rgb;
            }
        }
        col /= float(n * n);
    }
    float look = pc.y, k = clamp(pc.z, 0.0, 1.0);
    if (look > 1.5 && k > 0.0) {
        vec2 ap = vec2(size.y / (512.0 * size.x), 1.0 / 512.0);
        vec3 glow = vec3(0.0);
        for (int i = 0; i < 6; ++i) {
            float a = float(i) * 1.0471976;
            vec3 c1 = texture(u_page, clamp(v_uv + vec2(cos(a), sin(a)) * 2.5 * ap, lo, hi)).rgb;
            float b = a + 0.5235988;
            vec3 c2 = texture(u_page, clamp(v_uv + vec2(cos(b), sin(b)) * 6.0 * ap, lo, hi)).rgb;
            glow += c1 * smoothstep(0.62, 1.0, luma(c1)) * 0.6 + c2 * smoothstep(0.62, 1.0, luma(c2)) * 0.4;
        }
        glow /= 6.0;
        col = 1.0 - (1.0 - clamp(col, 0.0, 1.0)) * (1.0 - clamp(glow * 0.4 * k, 0.0, 1.0));
        float rows = fw.y * 512.0;
        float line = 0.5 - 0.5 * cos(6.2831853 * v_uv.y * 512.0);
        col *= 1.0 - 0.55 * k * (1.0 - line) * clamp((0.62 - rows) / 0.15, 0.0, 1.0);
        int m = int(gl_FragCoord.x) % 3;
        vec3 mask = vec3(m == 0 ? 1.0 : 0.78, m == 1 ? 1.0 : 0.78, m == 2 ? 1.0 : 0.78);
        col *= mix(vec3(1.0), mask, 0.7 * k);
        col *= 1.0 + 0.32 * k;
        vec2 c = (v_uv - lo) / max(hi - lo, vec2(1e-6)) * 2.0 - 1.0;
        col *= 1.0 - 0.22 * k * dot(c, c) * 0.5;
    }
    o_color = vec4(clamp(col, 0.0, 1.0), 1.0);
}
