// A 7 x 7 Gaussian over the shadow mask.
layout(std140) BIND(3) uniform Params {
    vec4 pa;
    vec4 pb;
    vec4 pc;
};
BIND(0) uniform sampler2D u_mask;

layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 o_color;

void main() {
    float radius = max(pc.y, 0.5);
    float sigma = radius / 2.0;
    float stp = max(1.0, radius / 3.0);
    vec4 sum = vec4(0.0);
    float weights = 0.0;
    for (int j = -3; j <= 3; ++j) {
        for (int i = -3; i <= 3; ++i) {
            vec2 d = vec2(float(i), float(j)) * stp;
            float w = exp(-dot(d, d) / (2.0 * sigma * sigma));
            sum += texture(u_mask, v_uv + d * pc.zw) * w;
            weights += w;
        }
    }
    o_color = sum / weights;
}
