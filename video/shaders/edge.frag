// Occluders, masks and cut-outs: depth only, inside the (pulled-in or pushed-out) outline.
layout(location = 6) in vec4 v_edge;

void main() {
    if (min(min(v_edge.x, v_edge.y), min(v_edge.z, v_edge.w)) < 0.0) discard;
}
