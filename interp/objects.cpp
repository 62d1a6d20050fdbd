// Object pairing: the new picture's objects paired with those of the picture before by their
// source and object addresses, a linear 3D motion fitted to objects known only by their points,
// and the parts that turn too fast to be interpolated by a transform.

#include "interp/prepare.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Key of the strict pairing pass. The occurrence is shifted up by eight bits to leave the low bits
// to the flags, so objects that share both addresses but differ in occurrence are kept apart.
std::uint64_t first_key(const PictureObject& o) {
    return hash_combine(hash_combine(o.source_address, o.object_address),
                        (std::uint64_t(std::uint32_t(o.occurrence)) << 8) | o.flags);
}
// Key of the loose pass. It leaves out the object address and the occurrence, so several objects
// can share one key and the caller has to choose among them.
std::uint64_t second_key(const PictureObject& o) {
    return hash_combine(o.source_address, o.flags);
}

const double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

}  // namespace

// Works on a copy, so the caller's matrix is left as it is.
double rotation_cosine(const double* r_in) {
    double r[9], inv[9];
    std::copy(r_in, r_in + 9, r);
    for (int step = 0; step < 12; ++step) {
        // 2 lies outside the range of a cosine, so a test for "smaller than" in the caller takes a
        // singular matrix as not turning.
        if (!matrix_invert3(r, inv, 1e-12)) return 2;
        double change = 0;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                // The swapped indices read the inverse transposed, which for an orthogonal matrix
                // is the matrix itself, so a pure rotation stays unchanged. A scale of 2 shrinks
                // towards 1: (2 + 0.5) / 2 = 1.25, then (1.25 + 0.8) / 2 = 1.025.
                const double v = (r[3 * i + j] + inv[3 * j + i]) / 2;
                change += std::fabs(v - r[3 * i + j]);
                r[3 * i + j] = v;
            }
        if (change < 1e-9) break;
    }
    // The trace of a rotation is 1 + 2 cos(angle): no turn gives (3 - 1) / 2 = 1, a quarter turn
    // (1 - 1) / 2 = 0.
    return (r[0] + r[4] + r[8] - 1) / 2;
}

// Finds by least squares the matrix that takes point offsets from the centre before to offsets
// from the centre now. The caller must first copy the paired object before into object_fit,
// because its point range is read from there. Objects without flag 0x10 keep the copied values.
void fit_object_motion(const PrepareArgs& a, std::size_t object) {
    QuadPairing& p = a.pairing;
    const PictureObject& now = a.now.objects[object];
    PictureObject& fit = p.object_fit[object];
    if (!(now.flags & 0x10)) return;
    const PictureInterp::PointSet& before = *a.before.points;
    auto within = [](std::int64_t first, std::uint64_t count, std::size_t points,
                     std::size_t valid) {
        // The sign is tested before the cast, since a negative first point would turn into a huge
        // unsigned number. Points take three floats, hence the division by 3.
        return first >= 0 && std::uint64_t(first) + count <= points / 3 &&
               std::uint64_t(first) + count <= valid;
    };
    if (!within(now.first_point, now.point_count, a.now.points.size(), a.now.point_valid.size()) ||
        !within(fit.first_point, fit.point_count, before.points.size(), before.valid.size())) {
        // A point range outside either set undoes the new object's pairing, so later steps do not
        // index points with it.
        p.object_pair[object] = -1;
        return;
    }
    // Cleared first because the copied entry may carry an old mark; the early returns below then
    // leave the object paired but not fitted.
    fit.fitted = 0;
    const std::uint32_t m = std::min(now.point_count, fit.point_count);
    std::vector<std::int32_t>& common = p.scratch.insertion;
    common.clear();
    for (std::uint32_t i = 0; i < m; ++i)
        if (a.now.point_valid[std::size_t(now.first_point) + i] == 1 &&
            before.valid[std::size_t(fit.first_point) + i] == 1)
            common.push_back(std::int32_t(i));
    // Three points always lie in one plane and cannot fix a 3D matrix, so at least four are
    // needed.
    if (common.size() < 4) return;
    // Thins out large objects to bound the work: 47 common points are all used, 48 give a step of
    // 2 and 24 samples, 100 a step of 4 and 25 samples.
    const std::size_t step = common.size() / 24 >= 2 ? common.size() / 24 : 1;
    auto point = [](const std::vector<float>& v, std::int64_t first, std::int32_t i, int c) {
        return double(v[3 * std::size_t(first + i) + std::size_t(c)]);
    };
    double cb[3] = {}, cn[3] = {};
    std::size_t used = 0;
    for (std::size_t u = 0; u < common.size(); u += step, ++used)
        for (int c = 0; c < 3; ++c) {
            cb[c] += point(before.points, fit.first_point, common[u], c);
            cn[c] += point(a.now.points, now.first_point, common[u], c);
        }
    for (int c = 0; c < 3; ++c) {
        fit.fit_centre_before[c] = cb[c] / double(used);
        fit.fit_centre_now[c] = cn[c] / double(used);
    }
    // A sums the products of the before offsets with themselves, B those of the now offsets with
    // the before offsets. The least-squares matrix is then B times the inverse of A.
    double A[9] = {}, B[9] = {};
    for (std::size_t u = 0; u < common.size(); u += step) {
        double pb[3], qn[3];
        for (int c = 0; c < 3; ++c) {
            pb[c] = point(before.points, fit.first_point, common[u], c) - fit.fit_centre_before[c];
            qn[c] = point(a.now.points, now.first_point, common[u], c) - fit.fit_centre_now[c];
        }
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                A[3 * r + c] += pb[r] * pb[c];
                B[3 * r + c] += qn[r] * pb[c];
            }
    }
    const double tr = A[0] + A[4] + A[8];
    // The determinant of A is at most (tr / 3) cubed, reached when the points spread equally in
    // the three directions. Less than a ten-thousandth of that means nearly flat points, whose
    // motion across the plane is undetermined. The negated comparisons also reject NaN.
    if (!(tr > 0) || !(matrix_det3(A) > tr * tr * tr * 0.0001 / 27)) return;
    double Ai[9], M[9], Mi[9];
    if (!matrix_invert3(A, Ai, 0)) return;
    matrix_multiply3(B, Ai, M);
    const double dm = matrix_det3(M);
    // The determinant is the change of volume. Outside 0.5 to 2 the points do not describe a
    // believable motion of one part, and a mirrored fit has a negative determinant.
    if (!(dm > 0.5 && dm < 2) || !matrix_invert3(M, Mi, 0)) return;
    // rotation leads from before to now and fit_matrix back from now to before. The fit is stored
    // unchanged, so it may hold some scale or shear; rotation_cosine removes that for its own
    // measure.
    std::copy(M, M + 9, fit.rotation);
    std::copy(Mi, Mi + 9, fit.fit_matrix);
    fit.fitted = 1;
}

// Pairs in two passes, strict then loose, then replaces the motion of parts that turn too fast.
// `now` must be the record that a.now refers to, because fit_object_motion reads through `a`. The
// pairing tables must already be sized and reset to negative entries.
void phase_object_pairing(const PrepareArgs& a, PictureRecord& now) {
    QuadPairing& p = a.pairing;
    const std::size_t n = a.count();
    const std::size_t objects = now.objects.size();
    for (std::size_t i = 0; i < n; ++i) {
        const PolygonSource& s = source_of(now.sources, i);
        // Object indices count from 1, so index 3 means objects[2]; anything below 1 means no
        // object.
        if (s.object_index < 1 || std::uint64_t(s.object_index) > objects) continue;
        PictureObject& o = now.objects[std::size_t(s.object_index - 1)];
        // The first polygon with a nonzero address decides; later ones find the field filled. Flag
        // 0x20 keeps an object from taking an address this way, and an object left at zero is not
        // paired.
        if (o.source_address == 0 && !(o.flags & 0x20)) o.source_address = s.object;
    }
    // This return comes after the addresses are filled, because the next picture needs them when
    // this one has become the picture before.
    if (!a.before.had_quads || !a.before.objects) return;
    const std::vector<PictureObject>& before = *a.before.objects;
    std::vector<std::pair<std::uint64_t, std::int32_t>>& keys = p.scratch.sorted_keys;
    // The second pass offers only what the first left over, so a loose match cannot take an object
    // that has a strict partner.
    for (int pass = 0; pass < 2; ++pass) {
        keys.clear();
        for (std::size_t j = 0; j < before.size(); ++j)
            if (before[j].source_address != 0 && (pass == 0 || p.object_pair_before[j] < 0))
                keys.push_back(
                    {pass == 0 ? first_key(before[j]) : second_key(before[j]), std::int32_t(j)});
        // Pairs sort by key and then by index, so among equal keys the lowest index is tried first
        // and the result is repeatable.
        std::sort(keys.begin(), keys.end());
        for (std::size_t o = 0; o < objects; ++o) {
            const PictureObject& x = now.objects[o];
            if (x.source_address == 0 || p.object_pair[o] >= 0) continue;
            const std::uint64_t key = pass == 0 ? first_key(x) : second_key(x);
            // Stored indices are not negative, so searching with -1 lands on the first entry of
            // the key.
            auto it = std::lower_bound(keys.begin(), keys.end(),
                                       std::pair<std::uint64_t, std::int32_t>{key, -1});
            for (; it != keys.end() && it->first == key; ++it) {
                const auto j = static_cast<std::size_t>(it->second);
                if (p.object_pair_before[j] >= 0) continue;
                const bool counts = before[j].point_count == x.point_count;
                // The strict pass demands equal point counts. The loose one demands them only with
                // flag 0x10, where the fit compares points by their position in the list.
                if (pass == 0 ? !counts : ((x.flags & 0x10) && !counts)) continue;
                p.object_pair[o] = std::int32_t(j);
                p.object_pair_before[j] = std::int32_t(o);
                // Must come before the fit, which reads the old point range from this entry and
                // may withdraw the pairing.
                p.object_fit[o] = before[j];
                fit_object_motion(a, o);
                break;
            }
        }
    }
    // Parts that turned by more than about 20 degrees.
    std::vector<std::uint8_t>& spinning = p.scratch.paired;
    spinning.assign(objects, 0);
    bool any = false;
    for (std::size_t o = 0; o < objects; ++o) {
        if (p.object_pair[o] < 0 || (now.objects[o].flags & 0x04)) continue;
        const PictureObject& fit = p.object_fit[o];
        double R[9];
        if (now.objects[o].flags & 0x10) {
            if (!fit.fitted) continue;
            std::copy(fit.rotation, fit.rotation + 9, R);
        } else {
            double Pi[9];
            if (!matrix_invert3(fit.rotation, Pi, 1e-12)) continue;
            // The present rotation times the inverse of the old one is the turn between the two
            // pictures.
            matrix_multiply3(now.objects[o].rotation, Pi, R);
        }
        // A turn of 30 degrees has cosine 0.866 and is marked; one of 10 degrees has 0.985 and is
        // not.
        if (rotation_cosine(R) < 0.9397) spinning[o] = any = 1;
    }
    if (!any) return;
    std::vector<std::int32_t>& first_address = p.scratch.next_table;
    first_address.assign(objects, 0);
    // Walking backwards lets the lowest quad index write last, so the address of each object's
    // first polygon remains.
    for (std::size_t i = n; i-- > 0;) {
        const PolygonSource& s = source_of(now.sources, i);
        if (s.object_index >= 1 && std::uint64_t(s.object_index) <= objects)
            first_address[std::size_t(s.object_index - 1)] = std::int32_t(s.object);
    }
    for (std::size_t o = 0; o < objects; ++o) {
        if (!spinning[o]) continue;
        PictureObject& fit = p.object_fit[o];
        fit.spinning = 1;
        ++p.statistics.spinning;
        if (!(now.objects[o].flags & 0x10)) continue;
        std::int64_t carrier = -1;
        // Looks for a steady, fitted object with the same first address to carry the spinning one.
        // The one with the most points wins, and on a tie the lower index stays.
        for (std::size_t c = 0; c < objects; ++c) {
            if (c == o || first_address[c] == 0 || first_address[c] != first_address[o] ||
                p.object_pair[c] < 0 || spinning[c] || !(now.objects[c].flags & 0x10) ||
                !p.object_fit[c].fitted)
                continue;
            if (carrier < 0 ||
                now.objects[c].point_count > now.objects[std::size_t(carrier)].point_count)
                carrier = std::int64_t(c);
        }
        if (carrier >= 0) {
            // A carrier is itself not spinning, so this loop does not overwrite its motion and the
            // order of the objects does not matter.
            const PictureObject& f = p.object_fit[std::size_t(carrier)];
            std::copy(f.rotation, f.rotation + 9, fit.rotation);
            std::copy(f.fit_matrix, f.fit_matrix + 9, fit.fit_matrix);
            std::copy(f.fit_centre_before, f.fit_centre_before + 3, fit.fit_centre_before);
            std::copy(f.fit_centre_now, f.fit_centre_now + 3, fit.fit_centre_now);
            ++p.statistics.carried_by_object;
        } else {
            // With the identity and the object's own centres, which the fit has set, the part only
            // moves from centre to centre without turning.
            std::copy(kIdentity, kIdentity + 9, fit.rotation);
            std::copy(kIdentity, kIdentity + 9, fit.fit_matrix);
        }
        fit.fitted = 1;
    }
}

// Counts as a funnel, each `continue` dropping a polygon from the later figures. Totals build up
// over pictures until they are printed.
void phase_statistics(const PrepareArgs& a) {
    QuadPairing& p = a.pairing;
    MatchStatistics& st = p.statistics;
    const std::size_t n = std::min(a.count(), p.key.size());
    const std::size_t objects = a.now.objects.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (p.key[i] & 1) continue;
        ++st.polygons;
        const PolygonSource& s = source_of(a.now.sources, i);
        if (s.object_index < 1 || std::uint64_t(s.object_index) > objects) continue;
        ++st.with_source;
        const auto k = std::size_t(s.object_index - 1);
        if (k >= p.object_pair.size() || p.object_pair[k] < 0) continue;
        ++st.of_paired;
        auto at = p.quad_by_key_before.find(p.key_dup[i]);
        if (at == p.quad_by_key_before.end() || at->value < 0 ||
            std::size_t(at->value) >= a.before.quads->size())
            continue;
        const PolygonSource& sb = source_of(*a.before.sources, std::size_t(at->value));
        // object_index counts from 1 and object_pair from 0. The quad found by key must belong to
        // the paired object, or its points cannot be compared.
        if (sb.object_index - 1 != p.object_pair[k]) continue;
        if (!std::equal(s.point, s.point + 4, sb.point)) {
            ++st.other_points;
            continue;
        }
        float offset[8];
        // Spinning parts hold a replaced motion that is not meant to reproduce their old corners,
        // so they would distort the distances.
        if (p.object_fit[k].spinning || !a.project || !*a.project || !(*a.project)(i, offset))
            continue;
        const GpuQuad& q = a.now.quads[i];
        const GpuQuad& b = (*a.before.quads)[std::size_t(at->value)];
        double e = 0;
        for (int c = 0; c < 4; ++c) {
            // The offset leads from the new place to the old, so the sum should meet the old
            // corner: 100 with offset -3 against 97.1 leaves 0.1. The largest difference on either
            // axis counts for the quad.
            e = std::max(e, double(std::fabs(q.p[c].x + offset[2 * c] - b.p[c].x)));
            e = std::max(e, double(std::fabs(q.p[c].y + offset[2 * c + 1] - b.p[c].y)));
        }
        ++st.same_points;
        st.distance += e;
        st.largest = std::max(st.largest, e);
        if (e > 0.25) ++st.farther;
    }
    if (a.frame.vblank < st.printed_at + 300) return;
    const double polygons = double(st.polygons), same = double(st.same_points);
    std::fprintf(stderr,
                 "INTERP3D f%llu polygons of the 3D world %llu: with a source %.1f %%, of a paired "
                 "object %.1f %%; in both pictures on the same points %llu (on other points %llu), "
                 "projected with the old matrix they lie %.4f pixels from where they were on "
                 "average, %.3f at most, %llu farther than a quarter; spinning parts %llu, %llu of "
                 "them carried by their object%c",
                 static_cast<unsigned long long>(a.frame.vblank),
                 static_cast<unsigned long long>(st.polygons),
                 polygons > 0 ? double(st.with_source) * 100 / polygons : 0.0,
                 polygons > 0 ? double(st.of_paired) * 100 / polygons : 0.0,
                 static_cast<unsigned long long>(st.same_points),
                 static_cast<unsigned long long>(st.other_points),
                 same > 0 ? st.distance / same : 0.0, st.largest,
                 static_cast<unsigned long long>(st.farther),
                 static_cast<unsigned long long>(st.spinning),
                 static_cast<unsigned long long>(st.carried_by_object), '\n');
    st = MatchStatistics{};
    // Set after the reset, which would otherwise wipe it and make the next call print again.
    st.printed_at = a.frame.vblank;
}
