// A rectangle: pa holds its first and opposite corner in normalised device coordinates, pb the
// matching texture corners.
layout(std140) BIND(3) uniform Params {
    vec4 pa;
    vec4 pb;
    vec4 pc;
};

layout(location = 0) out vec2 v_uv;

void main() {
    vec2 c = vec2(float(VID & 1), float(VID >> 1));
    gl_Position = vec4(mix(pa.xy, pa.zw, c), 0.0, 1.0);
    v_uv = mix(pb.xy, pb.zw, c);
}
