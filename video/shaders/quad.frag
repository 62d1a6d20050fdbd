// The board's polygon filling: a pixel belongs to the quad when its centre lies between the two
// edges crossing its row, and the texture coordinate is stepped along the edges and then across
// the row. Rendering finer than the arcade, the quad grows by half an arcade pixel to close the
// seams. With LATE_DEPTH (groups ordered by their own depth planes) the depth test runs after
// the shader, so a see-through texel writes no depth. PLAIN_QUADS leaves out what a batch of
// plain quads never runs (checkerboard pictures, replacement pictures, the texel filter): a
// software rasterizer runs every branch of a program for every fragment, taken or not.
#ifndef LATE_DEPTH
layout(early_fragment_tests) in;
#endif

layout(std140) BIND(3) uniform Params {
    vec4 pa;
    vec4 pb;
    vec4 pc;
};
BIND(0) uniform usampler2D u_tex;
BIND(1) uniform sampler2D u_pal;
BIND(2) uniform sampler2DArray u_repl;
BIND(4) uniform sampler2DArray u_ref;

layout(location = 0) in vec2 v_pos;
layout(location = 1) flat in vec4 f_p01;
layout(location = 2) flat in vec4 f_p23;
layout(location = 3) flat in vec4 f_t01;
layout(location = 4) flat in vec4 f_t23;
layout(location = 5) flat in uvec4 f_misc;
layout(location = 6) in vec4 v_edge;
layout(location = 7) flat in vec4 f_zp;

layout(location = 0) out vec4 o_color;

// Texture memory as one strip of 256-byte rows: a quad's page starts at row `base`, its rows
// wrap inside the page, a column past 255 runs on into the next row.
uint texel(uint base, ivec2 t) {
    int idx = int(base) * 256 + (t.y & 255) * 256 + t.x;
    if (idx < 0 || idx >= 4194304) return 0u;
    return texelFetch(u_tex, ivec2(idx & 255, idx >> 8), 0).r;
}

vec3 palette(uint idx) {
    idx &= 0x7FFFu;
    return texelFetch(u_pal, ivec2(int(idx & 255u), int(idx >> 8)), 0).rgb;
}

vec2 P[4];
vec3 T[4];

bool scan(float y, out float xl, out float xr, out vec3 tl, out vec3 tr) {
    xl = 1e9;
    xr = -1e9;
    tl = vec3(0.0, 0.0, 1.0);
    tr = vec3(0.0, 0.0, 1.0);
    int n = 0;
    for (int i = 0; i < 4; ++i) {
        int j = (i + 1) & 3;
        float ya = P[i].y, yb = P[j].y;
        if ((ya <= y && y < yb) || (yb <= y && y < ya)) {
            float t = (y - ya) / (yb - ya);
            float x = mix(P[i].x, P[j].x, t);
            vec3 tc = mix(T[i], T[j], t);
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
    return n >= 2;
}

// The checkerboard rule of 2D pictures: the solid texels of one parity with see-through
// neighbours, and the see-through gaps between them.
bool zero_at(uint base, ivec2 t) { return texel(base, t) == 0u; }

int zero_neighbours(uint base, ivec2 t) {
    return int(zero_at(base, t + ivec2(-1, 0))) + int(zero_at(base, t + ivec2(1, 0))) +
           int(zero_at(base, t + ivec2(0, -1))) + int(zero_at(base, t + ivec2(0, 1)));
}

bool solid(uint base, ivec2 t, uint parity) {
    return uint((t.x + t.y) & 1) == parity && !zero_at(base, t) && zero_neighbours(base, t) >= 3;
}

bool gap(uint base, ivec2 t, uint parity) {
    if (uint((t.x + t.y) & 1) == parity || !zero_at(base, t)) return false;
    if (4 - zero_neighbours(base, t) < 2) return false;
    ivec2 nb[4] = ivec2[4](ivec2(-1, 0), ivec2(1, 0), ivec2(0, -1), ivec2(0, 1));
    for (int i = 0; i < 4; ++i) {
        ivec2 q = t + nb[i];
        if (!zero_at(base, q) && solid(base, q, parity)) return true;
    }
    return false;
}

bool part_of_board(uint base, ivec2 t, uint parity) {
    if (!zero_at(base, t)) return solid(base, t, parity);
    if (uint((t.x + t.y) & 1) != parity) return gap(base, t, parity);
    ivec2 nb[4] = ivec2[4](ivec2(-1, 0), ivec2(1, 0), ivec2(0, -1), ivec2(0, 1));
    bool any_zero = false;
    for (int i = 0; i < 4; ++i) {
        ivec2 q = t + nb[i];
        if (zero_at(base, q)) {
            any_zero = true;
            if (!gap(base, q, parity)) return false;
        }
    }
    return any_zero;
}

const float kBayer[16] = float[16](0.0, 8.0, 2.0, 10.0, 12.0, 4.0, 14.0, 6.0, 3.0, 11.0, 1.0, 9.0,
                                   15.0, 7.0, 13.0, 5.0);

void main() {
    if (min(min(v_edge.x, v_edge.y), min(v_edge.z, v_edge.w)) < 0.0) discard;
    uint flags = f_misc.x & 0xFFFFu;
    uint pix = f_misc.y & 0xFFFFu;
    // Only bits 0-13 of the base are wired on the board.
    uint base = f_misc.z & 0x3FFFu;
    uint cl = f_misc.x >> 16;
    uint ch = f_misc.y >> 16;
    bool finer = pa.z > 0.5;
    vec2 vp = clamp(v_pos, vec2(0.5), vec2(pa.y - 0.5, 511.5));

    P[0] = f_p01.xy;
    P[1] = f_p01.zw;
    P[2] = f_p23.xy;
    P[3] = f_p23.zw;
    vec2 uv0 = f_t01.xy, uv1 = f_t01.zw, uv2 = f_t23.xy, uv3 = f_t23.zw;
    float fade = 1.0;
    vec4 w = vec4(1.0);
    if (pb.w < 1.5 && f_zp.x > 0.0) {
        fade = max(max(f_zp.x, f_zp.y), max(f_zp.z, f_zp.w));
        w = f_zp / fade;
    }
    T[0] = vec3(uv0 * w.x, w.x);
    T[1] = vec3(uv1 * w.y, w.y);
    T[2] = vec3(uv2 * w.z, w.z);
    T[3] = vec3(uv3 * w.w, w.w);

    float xl, xr;
    vec3 tl, tr;
    if (finer) {
        float ymin = min(min(P[0].y, P[1].y), min(P[2].y, P[3].y));
        float ymax = max(max(P[0].y, P[1].y), max(P[2].y, P[3].y));
        if (vp.y < ymin - 0.5 || vp.y >= ymax + 0.5) discard;
        bool covered = false;
        for (int k = 0; k < 3 && !covered; ++k) {
            float dy = k == 0 ? 0.0 : (k == 1 ? -0.5 : 0.5);
            float y = clamp(vp.y + dy, ymin, ymax - 0.001);
            covered = scan(y, xl, xr, tl, tr) && xl - 0.5 <= vp.x && vp.x < xr + 0.5;
        }
        if (!covered) discard;
    } else {
        vp = floor(vp) + 0.5;
        if (!scan(vp.y, xl, xr, tl, tr) || vp.x < xl || vp.x >= xr) discard;
    }
    vec3 uvw = mix(tl, tr, clamp((vp.x - xl) / max(xr - xl, 1e-6), 0.0, 1.0));
    vec2 uv = uvw.xy / max(uvw.z, 1e-6);

    if (fade < 0.999) {
        float threshold = 0.5;
        if (finer) {
            ivec2 f = ivec2(gl_FragCoord.xy);
            threshold = (kBayer[(f.y & 3) * 4 + (f.x & 3)] + 0.5) / 16.0;
        }
        if (fade <= threshold) discard;
    }
    if (ch != 0u) {
        if (uv.x < float(cl & 255u) || uv.y < float(cl >> 8) || uv.x >= float(ch & 255u) + 1.0 ||
            uv.y >= float(ch >> 8) + 1.0)
            discard;
    }
    if ((flags & 0x2000u) != 0u && ((int(floor(v_pos.x)) ^ int(floor(v_pos.y))) & 1) == 1) discard;

    bool textured = (flags & 0x300u) == 0x100u;
    uint mode = flags & 0xC00u;
    if (!textured || mode == 0x400u) {
        o_color = vec4(palette(pix + (flags & 0xFFu)), 1.0);
        return;
    }
#ifndef PLAIN_QUADS
    bool marked = (f_misc.z & 0x10000u) != 0u && mode == 0x800u;
    uint parity = (f_misc.z >> 17) & 1u;
    vec4 shade = vec4(palette(pix + ((f_misc.z >> 18) & 0xFFu)), 0.5);
    if (marked && (pa.x <= 0.5 || f_misc.w != 0u) &&
        part_of_board(base, ivec2(floor(uv)), parity)) {
        o_color = shade;
        return;
    }

    if (f_misc.w != 0u) {
        // A replacement picture from a texture pack, with the palette's animation added as the
        // difference between the live palette and the reference colours.
        float layer = float(int(f_misc.w & 0xFFu) - 1);
        int dy = int((f_misc.w >> 8) & 0x7FFFu) - 16384;
        bool key_by_texel = (f_misc.w & 0x80000000u) != 0u;
        vec2 tmin = min(min(uv0, uv1), min(uv2, uv3)) - 0.5;
        vec2 tmax = max(max(uv0, uv1), max(uv2, uv3)) + 0.5;
        vec2 gx = dFdx(uv), gy = dFdy(uv);
        vec2 hf = max(0.5 * (abs(gx) + abs(gy)), vec2(0.125));
        vec2 lo = tmin + hf, hi = tmax - hf;
        vec2 uc;
        uc.x = lo.x < hi.x ? clamp(uv.x, lo.x, hi.x) : (tmin.x + tmax.x) * 0.5;
        uc.y = lo.y < hi.y ? clamp(uv.y, lo.y, hi.y) : (tmin.y + tmax.y) * 0.5;
        float ry = float(base) + mod(uc.y, 256.0);
        vec2 scale = vec2(256.0, 1024.0);
        vec4 rc = textureGrad(u_repl, vec3(uc.x / 256.0, (ry + float(dy)) / 1024.0, layer),
                              gx / scale, gy / scale);
        if (mode != 0u) {
            if (key_by_texel ? texel(base, ivec2(floor(uv))) == 0u : rc.a < 0.5) discard;
        }
        if (mode == 0xC00u) {
            o_color = vec4(palette(pix + (flags & 0xFFu)), 1.0);
            return;
        }
        vec2 st = uv - 0.5;
        vec2 i0 = floor(st);
        vec2 fr = st - i0;
        vec3 psum = vec3(0.0), rsum = vec3(0.0);
        float aw = 0.0;
        for (int k = 0; k < 4; ++k) {
            int ddx = k & 1, ddy = k >> 1;
            float wk = (ddx == 1 ? fr.x : 1.0 - fr.x) * (ddy == 1 ? fr.y : 1.0 - fr.y);
            int idx = int(base) * 256 + ((int(i0.y) + ddy) & 255) * 256 + int(i0.x) + ddx;
            if (idx < 0 || idx > 4194303) continue;
            uint t = texelFetch(u_tex, ivec2(idx & 255, idx >> 8), 0).r;
            if (mode != 0u && t == 0u) continue;
            vec4 ref = texelFetch(u_ref, ivec3(idx & 255, clamp((idx >> 8) + dy, 0, 1023), int(layer)), 0);
            if (ref.a < 0.5) continue;
            psum += palette(pix + t) * wk;
            rsum += ref.rgb * wk;
            aw += wk;
        }
        vec3 col = rc.rgb + (aw > 0.0 ? (psum - rsum) / aw : vec3(0.0));
        if (mode == 0u) col = mix(palette(pix + texel(base, ivec2(floor(uv)))), col, rc.a);
        o_color = vec4(clamp(col, 0.0, 1.0), 1.0);
        return;
    }

#endif
    if (pa.x <= 0.5) {
        uint t = texel(base, ivec2(floor(uv)));
        if (mode != 0u && t == 0u) discard;
        o_color = vec4(palette(mode == 0xC00u ? pix + (flags & 0xFFu) : pix + t), 1.0);
        return;
    }
#ifndef PLAIN_QUADS
    vec2 st = uv - 0.5;
    vec2 i0 = floor(st);
    vec2 fr = st - i0;
    vec3 sum = vec3(0.0);
    float aw = 0.0, bw = 0.0;
    for (int k = 0; k < 4; ++k) {
        ivec2 d = ivec2(k & 1, k >> 1);
        float wk = (d.x == 1 ? fr.x : 1.0 - fr.x) * (d.y == 1 ? fr.y : 1.0 - fr.y);
        ivec2 tp = ivec2(i0) + d;
        if (marked && part_of_board(base, tp, parity)) {
            bw += wk;
            continue;
        }
        uint t = texel(base, tp);
        float a = (mode != 0u && t == 0u) ? 0.0 : 1.0;
        sum += palette(mode == 0xC00u ? pix + (flags & 0xFFu) : pix + t) * wk * a;
        aw += wk * a;
    }
    if (aw < 0.5 && bw > 0.0 && aw + bw >= 0.5) {
        o_color = shade;
        return;
    }
    if (aw < 0.5) discard;
    o_color = vec4(sum / aw, 1.0);
#endif
}
