// One quad is one instance of a four-vertex strip over its bounding box; the fragment stages
// decide coverage from the corners.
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
