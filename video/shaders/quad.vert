// One quad is one instance of a four-vertex strip; the fragment stages decide coverage from the
// corners. A convex quad's strip is its own outline grown by what the fragment stages can accept
// beyond it (an occluder's: the outline itself, its edge stage pulls inward); the others cover
// their bounding box. The outline saves the fragments of the box's empty corners, which on a
// software rasterizer are most of the work.
layout(std140) BIND(3) uniform Params {
    vec4 pa;
    vec4 pb;
    vec4 pc;
};

layout(location = 0) in vec4 a_p01;
layout(location = 1) in vec4 a_p23;
layout(location = 2) in vec4 a_t01;
layout(location = 3) in vec4 a_t23;
layout(location = 4) in uvec4 a_misc;
layout(location = 5) in vec4 a_zp;

layout(location = 0) out vec2 v_pos;
layout(location = 1) flat out vec4 f_p01;
layout(location = 2) flat out vec4 f_p23;
layout(location = 3) flat out vec4 f_t01;
layout(location = 4) flat out vec4 f_t23;
layout(location = 5) flat out uvec4 f_misc;
layout(location = 6) out vec4 v_edge;
layout(location = 7) flat out vec4 f_zp;

float cross2(vec2 a, vec2 b) { return a.x * b.y - a.y * b.x; }

// The strip's corner VID on the quad's outline grown by `grow` x (|n.x| + |n.y|) arcade pixels
// outward from each edge (n its unit normal): the fragment stages accept at most half a pixel
// that way beyond an edge, finer than the arcade, and nothing at its own resolution, so `grow`
// keeps a safe margin. The corners run P0, P1, P3, P2 so that the strip's two triangles cover a
// convex quad. False, `pos` unchanged, for a quad that is not convex or has a short edge or a
// sharp corner: it keeps its bounding box.
bool outline_corner(vec2 P[4], float grow, inout vec2 pos) {
    vec2 N[4];
    float m[4];
    float area = 0.0;
    for (int i = 0; i < 4; ++i) area += cross2(P[i], P[(i + 1) & 3]);
    if (abs(area) <= 2.0) return false;
    float s = area > 0.0 ? 1.0 : -1.0;
    for (int i = 0; i < 4; ++i) {
        vec2 e = P[(i + 1) & 3] - P[i];
        float len = length(e);
        if (len < 0.5) return false;
        if (s * cross2(e, P[(i + 2) & 3] - P[(i + 1) & 3]) < 0.0) return false;
        N[i] = s * vec2(-e.y, e.x) / len;  // inward
        m[i] = grow * (abs(N[i].x) + abs(N[i].y));
    }
    // Corner j lies between edge j - 1 and edge j; its grown place is where their shifted
    // lines meet: dot(N, delta) = -m for both. Every vertex checks all four corners, so that
    // the four agree on outline or box.
    vec2 D[4];
    for (int j = 0; j < 4; ++j) {
        vec2 na = N[(j + 3) & 3], nb = N[j];
        float ma = m[(j + 3) & 3], mb = m[j];
        float det = cross2(na, nb);
        if (abs(det) < 1e-3) {
            if (dot(na, nb) < 0.0) return false;
            D[j] = -0.5 * (ma * na + mb * nb);  // a straight corner
        } else {
            D[j] = vec2(-ma * nb.y + mb * na.y, -na.x * mb + nb.x * ma) / det;
        }
        if (dot(D[j], D[j]) > 16.0) return false;
    }
    const int kCorner[4] = int[4](0, 1, 3, 2);
    int j = kCorner[VID & 3];
    pos = P[j] + D[j];
    return true;
}

void main() {
    vec2 P[4] = vec2[4](a_p01.xy, a_p01.zw, a_p23.xy, a_p23.zw);
    vec2 lo = min(min(P[0], P[1]), min(P[2], P[3]));
    vec2 hi = max(max(P[0], P[1]), max(P[2], P[3]));
    vec2 pg = vec2(pa.y, 512.0);
    if (pa.z > 0.5) {
        lo -= 1.0;
        hi += 1.0;
    }
    lo = clamp(floor(lo), vec2(0.0), pg);
    hi = clamp(ceil(hi), vec2(0.0), pg);
    vec2 c = vec2(float(VID & 1), float(VID >> 1));
    vec2 pos = lo + (hi - lo) * c;

    bool occluder = pb.w > 0.5 && pb.w < 1.5;
    outline_corner(P, occluder ? 0.0 : (pa.z > 0.5 ? 1.0 : 0.5), pos);
    float z = (occluder ? float(a_misc.w) : pb.x + float(IID)) * pb.y + pb.z;
    if (pb.w > 1.5) z = (a_zp.x * (pos.x - P[0].x) + a_zp.y * (pos.y - P[0].y) + a_zp.z) * pb.y + pb.z;
    gl_Position = vec4(pos / pg * 2.0 - 1.0, z, 1.0);
    v_pos = pos;

    vec2 E[4];
    float area = 0.0;
    for (int i = 0; i < 4; ++i) {
        E[i] = P[(i + 1) & 3] - P[i];
        area += cross2(P[i], P[(i + 1) & 3]);
    }
    float s = area > 0.0 ? 1.0 : -1.0;
    bool convex = abs(area) > 2.0;
    for (int i = 0; i < 4; ++i) {
        if (s * cross2(E[i], E[(i + 1) & 3]) < 0.0) convex = false;
    }
    float k = occluder ? -1.5 : 1.5;
    vec4 d;
    for (int i = 0; i < 4; ++i) {
        float di = (occluder && !convex) ? -1.0 : 1.0;
        float len = length(E[i]);
        if (convex && len > 0.001) {
            vec2 n = s * vec2(-E[i].y, E[i].x) / len;
            di = dot(n, pos - P[i]) + k * (abs(n.x) + abs(n.y));
        }
        d[i] = di;
    }
    v_edge = d;
    f_p01 = a_p01;
    f_p23 = a_p23;
    f_t01 = a_t01;
    f_t23 = a_t23;
    f_misc = a_misc;
    f_zp = a_zp;
}
