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
layout(location = 8) flat in vec4 f_T[3];
layout(location = 11) flat in vec4 f_st[3];
layout(location = 14) flat in vec4 f_sx;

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

// The corners, and the row scan's values of each edge as the vertex stage worked them out
// (corner i's texture coordinate Ti, its steps per row STi and component i of SX), in plain
// variables: the scan names each edge in its own call, as a software rasterizer runs an indexed
// read of a per-pixel array one pixel at a time.
vec2 P0, P1, P2, P3;
vec3 T0, T1, T2, T3;
vec3 ST0, ST1, ST2, ST3;
vec4 SX;

// Four vec3 packed in three vec4.
void unpack(vec4 v[3], out vec3 c0, out vec3 c1, out vec3 c2, out vec3 c3) {
    c0 = v[0].xyz;
    c1 = vec3(v[0].w, v[1].xy);
    c2 = vec3(v[1].zw, v[2].x);
    c3 = v[2].yzw;
}

// One edge, from corner a to corner b, in the row scan: where it crosses row y, if it does, and
// whether that is the leftmost or rightmost crossing yet. Selects only: a software rasterizer
// runs a branch taken by some of its pixels as masked stores to all of them.
void scan_edge(float y, vec2 a, vec2 b, float sx, vec3 ta, vec3 st, inout float xl,
               inout float xr, inout vec3 tl, inout vec3 tr, inout int n) {
    bool crosses = (a.y <= y && y < b.y) || (b.y <= y && y < a.y);
    float d = y - a.y;
    float x = a.x + d * sx;
    vec3 tc = ta + d * st;
    bool left = crosses && x < xl, right = crosses && x > xr;
    xl = left ? x : xl;
    tl = left ? tc : tl;
    xr = right ? x : xr;
    tr = right ? tc : tr;
    n += crosses ? 1 : 0;
}

// The edges crossing row y: the leftmost and rightmost crossing and their texture coordinates.
bool scan(float y, out float xl, out float xr, out vec3 tl, out vec3 tr) {
    xl = 1e9;
    xr = -1e9;
    tl = vec3(0.0, 0.0, 1.0);
    tr = vec3(0.0, 0.0, 1.0);
    int n = 0;
    scan_edge(y, P0, P1, SX.x, T0, ST0, xl, xr, tl, tr, n);
    scan_edge(y, P1, P2, SX.y, T1, ST1, xl, xr, tl, tr, n);
    scan_edge(y, P2, P3, SX.z, T2, ST2, xl, xr, tl, tr, n);
    scan_edge(y, P3, P0, SX.w, T3, ST3, xl, xr, tl, tr, n);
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

    P0 = f_p01.xy;
    P1 = f_p01.zw;
    P2 = f_p23.xy;
    P3 = f_p23.zw;
    vec2 uv0 = f_t01.xy, uv1 = f_t01.zw, uv2 = f_t23.xy, uv3 = f_t23.zw;
    float fade = 1.0;
    if (pb.w < 1.5 && f_zp.x > 0.0) fade = max(max(f_zp.x, f_zp.y), max(f_zp.z, f_zp.w));
    unpack(f_T, T0, T1, T2, T3);
    unpack(f_st, ST0, ST1, ST2, ST3);
    SX = f_sx;

    // Whether the quad covers the pixel, by the row scan: at the arcade's own size the pixel's
    // centre lies in the row's span; rendering finer the pixel lies within half an arcade pixel
    // of the quad (its rows grown by half a row), its own row tried first, then half a row above
    // and below. The scan that covers it gives the texture coordinate.
    float ymin = min(min(P0.y, P1.y), min(P2.y, P3.y));
    float ymax = max(max(P0.y, P1.y), max(P2.y, P3.y));
    if (!finer) vp = floor(vp) + 0.5;
    if (finer && (vp.y < ymin - 0.5 || vp.y >= ymax + 0.5)) discard;
    float reach = finer ? 0.5 : 0.0;
    float xl, xr;
    vec3 tl, tr;
    bool covered = scan(finer ? clamp(vp.y, ymin, ymax - 0.001) : vp.y, xl, xr, tl, tr) &&
                   xl - reach <= vp.x && vp.x < xr + reach;
    // The rows above and below in a loop whose length only the scale decides: a software
    // rasterizer runs a branch (and a loop of known length) for all its pixels, taken or not,
    // but leaves a loop once no pixel runs it any more.
    int tries = finer ? 2 : 0;
    for (int k = 0; k < tries && !covered; ++k) {
        float y = clamp(vp.y + (k == 0 ? -0.5 : 0.5), ymin, ymax - 0.001);
        covered = scan(y, xl, xr, tl, tr) && xl - 0.5 <= vp.x && vp.x < xr + 0.5;
    }
    if (!covered) discard;
    vec3 uvw = mix(tl, tr, clamp((vp.x - xl) / max(xr - xl, 1e-6), 0.0, 1.0));
    vec2 uv = uvw.xy / max(uvw.z, 1e-6);

    if (fade < 0.999) {
        float threshold = 0.5;
        if (finer) {
            // The 4 x 4 ordered-dither matrix (rows 0 8 2 10, 12 4 14 6, 3 11 1 9, 15 7 13 5)
            // from the bits of x and y: a software rasterizer reads a table one pixel at a time.
            ivec2 f = ivec2(gl_FragCoord.xy);
            int xy = f.x ^ f.y;
            int m = ((xy & 1) << 3) | ((f.y & 1) << 2) | (xy & 2) | ((f.y >> 1) & 1);
            threshold = (float(m) + 0.5) / 16.0;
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
    bool one_colour = !textured || mode == 0x400u;
#ifdef PLAIN_QUADS
    // A software rasterizer runs both ways of a branch on a quad's kind for every pixel: one
    // texel and one palette read serve every kind of plain quad.
    uint t = texel(base, ivec2(floor(uv)));
    if (!one_colour && mode != 0u && t == 0u) discard;
    o_color = vec4(palette(one_colour || mode == 0xC00u ? pix + (flags & 0xFFu) : pix + t), 1.0);
#else
    if (one_colour) {
        o_color = vec4(palette(pix + (flags & 0xFFu)), 1.0);
        return;
    }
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

    if (pa.x <= 0.5) {
        uint t = texel(base, ivec2(floor(uv)));
        if (mode != 0u && t == 0u) discard;
        o_color = vec4(palette(mode == 0xC00u ? pix + (flags & 0xFFu) : pix + t), 1.0);
        return;
    }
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
