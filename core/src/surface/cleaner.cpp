// Toric patches: the probe sphere's meridian arcs between the two contacts, sampled along the
// free roll arc, trimmed where they enter neighbouring probes or cross the torus axis, and
// stitched into strips.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/surface/analytic.hpp"
#include "core/threads.hpp"
#include "chunks.hpp"
#include "intervals.hpp"
#include "numeric.hpp"
#include "probe_hash.hpp"

namespace core::surface {

using namespace detail;

namespace {

// The intervals of arc_cap_intervals, appended to `out`; they join only one another.
void append_arc_cap_intervals(const Vec3& a, const Vec3& b, const SphereCap& cap, std::vector<Interval>& out) {
    // Intervals already in `out` come from other caps, so `first` stops the join below from
    // extending any of them.
    const std::size_t first = out.size();
    // A is the angle from a to b, taken as unit vectors. The clamp keeps acos in its domain when
    // rounding pushes the dot product past ±1.
    const double A = std::acos(clamp_unit(dot(a, b)));
    const Vec3 n = cross(a, b);
    const double ln = norm(n);
    // When a and b are nearly parallel or opposite, there is no arc plane and nothing is appended.
    if (ln < 1e-6) return;
    const Vec3 k = scale(n, 1.0 / ln);
    // The arc is p(t) = a cos t + ka sin t for t in [0, A], so that dot(p(t), axis) = x cos t + y
    // sin t = B cos(t - phi).
    const Vec3 ka = cross(k, a);
    const double x = dot(a, cap.axis), y = dot(ka, cap.axis), cr = std::cos(cap.angle);
    const double B = std::sqrt(x * x + y * y);
    double bp[8];
    int nb = 0;
    bp[nb++] = 0.0;
    bp[nb++] = A;
    // The arc crosses the cap's rim only where B cos(t - phi) = cr. For example, with B = 0.5 and
    // cr = 0.8 there is no root, so only the endpoints split the arc and the midpoint test decides
    // the whole of it.
    if (B > 1e-12 && std::fabs(cr / B) < 1.0) {
        constexpr double kTwoPi = 2.0 * std::numbers::pi;
        const double phi = std::atan2(y, x), alpha = std::acos(cr / B);
        // The roots phi ± alpha are shifted by ±2π so that any root lying in (0, A) is found. With
        // the two endpoints, the eight slots of bp hold every case.
        const double cands[6] = {phi - alpha - kTwoPi, phi - alpha, phi - alpha + kTwoPi,
                                 phi + alpha - kTwoPi, phi + alpha, phi + alpha + kTwoPi};
        for (double t : cands)
            if (t > 1e-12 && t < A - 1e-12) bp[nb++] = t;
    }
    // An insertion sort is enough for so few values.
    for (int m = 1; m < nb; ++m)  // at most eight values
        for (int q = m; q > 0 && bp[q] < bp[q - 1]; --q) std::swap(bp[q], bp[q - 1]);
    for (int m = 0; m + 1 < nb; ++m) {
        const double t1 = bp[m], t2 = bp[m + 1];
        if (t2 - t1 < 1e-9) continue;
        const double mid = (t1 + t2) / 2.0;
        // The test is written negated so that a NaN counts as outside the cap.
        if (!(x * std::cos(mid) + y * std::sin(mid) > cr)) continue;
        // A piece that starts where the last appended one ends is joined to it rather than added.
        if (out.size() > first && std::fabs(t1 - out.back().second) <= 1e-9) out.back().second = t2;
        else out.push_back({t1, t2});
    }
}

}  // namespace

// The result is a list of angle ranges measured from a along the arc toward b.
std::vector<std::pair<double, double>> arc_cap_intervals(const Vec3& a, const Vec3& b, const SphereCap& cap) {
    std::vector<Interval> out;
    append_arc_cap_intervals(a, b, cap, out);
    return out;
}

namespace {

// w is the unit direction in the arc plane perpendicular to a, and it is absent when the two
// contacts are collinear with the probe. P is the probe centre, and kept holds the angle ranges
// that survive trimming.
struct MeridianSample {
    std::optional<Vec3> w;
    std::vector<Interval> kept;
    Vec3 P{};
    Vec3 a{};
};

// Ranges that only touch, or that overlap by no more than 1e-9, do not count.
bool overlaps(const Interval& x, const Interval& y) {
    return std::max(x.first, y.first) < std::min(x.second, y.second) - 1e-9;
}

// The strips toric_band adds between two samples.
std::size_t band_strips(const MeridianSample& A, const MeridianSample& B) {
    // This counts exactly the strips toric_band emits, so that the caller can reserve space
    // exactly.
    if (!A.w || !B.w) return 0;
    std::size_t n = 0;
    for (const Interval& ia : A.kept)
        for (const Interval& ib : B.kept) n += overlaps(ia, ib);
    return n;
}

void toric_band(SurfaceMesh& piece, const MeridianSample& A, const MeridianSample& B, std::size_t n_phi,
                double probe) {
    if (!A.w || !B.w || A.kept.empty() || B.kept.empty()) return;
    auto count_overlaps = [](const Interval& x, const std::vector<Interval>& others) {
        std::size_t c = 0;
        for (const Interval& o : others) c += overlaps(x, o);
        return c;
    };
    for (const Interval& ia : A.kept)
        for (const Interval& ib : B.kept) {
            if (!overlaps(ia, ib)) continue;
            std::vector<Vec3> pa, pb;
            // With a one-to-one pairing, each arc keeps its own trimmed ends. Otherwise both arcs
            // are sampled over the shared range only, so that one range in A never yields strips
            // that disagree with its several partners in B.
            if (count_overlaps(ia, B.kept) == 1 && count_overlaps(ib, A.kept) == 1) {
                pa = sample_arc(A.P, A.a, *A.w, probe, ia.first, ia.second, n_phi);
                pb = sample_arc(B.P, B.a, *B.w, probe, ib.first, ib.second, n_phi);
            } else {
                const double lo = std::max(ia.first, ib.first), hi = std::min(ia.second, ib.second);
                pa = sample_arc(A.P, A.a, *A.w, probe, lo, hi, n_phi);
                pb = sample_arc(B.P, B.a, *B.w, probe, lo, hi, n_phi);
            }
            // Each arc adds n_phi + 1 points: pa sits at base to base + np, and pb follows it. For
            // example, with n_phi = 2 the triangles are {0,3,4}, {0,4,1}, {1,4,5} and {1,5,2}.
            const auto base = static_cast<std::uint32_t>(piece.vertices.size());
            piece.vertices.insert(piece.vertices.end(), pa.begin(), pa.end());
            piece.vertices.insert(piece.vertices.end(), pb.begin(), pb.end());
            const auto np = static_cast<std::uint32_t>(n_phi);
            for (std::uint32_t m = 0; m < np; ++m) {
                piece.triangles.push_back({base + m, base + np + 1 + m, base + np + 2 + m});
                piece.triangles.push_back({base + m, base + np + 2 + m, base + m + 1});
            }
        }
}

}  // namespace

namespace {

struct ToricPiece {
    Status status;
    SurfaceMesh piece;
    std::vector<Vec3> on_i, on_j;
};

// On any error, out carries only the status and no geometry.
ToricPiece toric_patch(const std::vector<AtomSphere>& atoms, double probe, std::size_t n_theta, std::size_t n_phi,
                       const ToricPatch& patch, const std::vector<Vec3>& probes, const ProbeHash& hash) {
    ToricPiece out;
    const AtomSphere& ai = atoms[patch.i];
    const AtomSphere& aj = atoms[patch.j];
    const std::optional<RollCircle> circle = roll_circle(ai, aj, probe);
    if (!circle) {
        out.status = geometry_error("toric pair lost its roll circle");
        return out;
    }
    // A patch ending at probe faces gets n_theta + 1 samples with n_theta bands. A full ring gets
    // n_theta samples, plus a closing band back to sample 0. For example, n_theta = 8 gives 9 or 8
    // samples, and 8 bands either way.
    const bool bounded = patch.start_face || patch.end_face;
    const std::size_t count = bounded ? n_theta + 1 : n_theta;
    if (count < 2) {
        out.status = geometry_error("bad toric trim inputs");
        return out;
    }
    std::vector<Vec3> centres(count), on_i(count), on_j(count);
    const Vec3 ci{ai.x, ai.y, ai.z}, cj{aj.x, aj.y, aj.z};
    for (std::size_t k = 0; k < count; ++k) {
        // The ends use the face probes themselves, so the strips meet those faces exactly.
        if (k == 0 && patch.start_face) centres[k] = probes[*patch.start_face];
        else if (k == n_theta && patch.end_face) centres[k] = probes[*patch.end_face];
        else
            centres[k] = circle_point(*circle, patch.theta_start +
                                                   ((patch.theta_end - patch.theta_start) * double(k)) / double(n_theta));
        if (!contact_point(ci, ai.r, centres[k], on_i[k]) || !contact_point(cj, aj.r, centres[k], on_j[k])) {
            out.status = geometry_error("probe coincident with atom centre");
            return out;
        }
    }
    std::vector<MeridianSample> samples(count);
    // Neighbouring samples mostly fall in one cell of the probe hash and share its answer.
    std::vector<std::size_t> near;
    CellKey near_key{};
    std::vector<SphereCap> caps;
    std::vector<Interval> removed;
    for (std::size_t k = 0; k < count; ++k) {
        MeridianSample& s = samples[k];
        s.P = centres[k];
        const Vec3 da = sub(on_i[k], s.P), db = sub(on_j[k], s.P);
        const double la = norm(da), lb = norm(db);
        if (la < 1e-6 || lb < 1e-6) {
            out.status = geometry_error(la < 1e-6 ? "contact_a at probe" : "contact_b at probe");
            return out;
        }
        s.a = scale(da, 1.0 / la);
        const Vec3 b = scale(db, 1.0 / lb);
        caps.clear();
        // The k == 0 check forces the first lookup, since near_key is not yet meaningful.
        if (const CellKey key = hash.key(s.P); k == 0 || !(key == near_key)) {
            near = hash.near(s.P);
            near_key = key;
        }
        for (std::size_t g : near) {
            // The probes of this patch's own end faces would cut its ends away, so they are
            // skipped. An empty optional matches no index.
            if (g == patch.start_face || g == patch.end_face) continue;
            const Vec3 q = sub(probes[g], s.P);
            const double d = norm(q);
            // Only probes closer than two radii intersect this probe's sphere. The cap's
            // half-angle is the angle of that intersection circle: for d = probe it is acos(0.5),
            // which is 60°.
            if (d >= 1e-9 && d < 2.0 * probe && d >= 1e-6)
                caps.push_back({scale(q, 1.0 / d), std::acos(clamp_unit(d / (2.0 * probe)))});
        }
        // When the probe is wider than the roll circle, the meridians cross the torus axis, and
        // the part past it is cut away as a cap facing the circle centre. For example, probe 1.4
        // and radius 0.7 give 60°.
        if (probe > circle->radius) {
            const Vec3 q = sub(circle->centre, s.P);
            const double d = norm(q);
            if (d < 1e-6) {
                out.status = geometry_error("toric axis cap has no direction");
                return out;
            }
            caps.push_back({scale(q, 1.0 / d), std::acos(clamp_unit(d / probe))});
        }
        removed.clear();
        for (const SphereCap& cap : caps) append_arc_cap_intervals(s.a, b, cap, removed);
        const double A = std::acos(clamp_unit(dot(s.a, b)));
        // The removed ranges are merged and then complemented over [0, A], which leaves the kept
        // ranges in ascending order.
        s.kept = complement_intervals(removed.empty() ? removed : merge_intervals(removed), A);
        const Vec3 n = cross(s.a, b);
        const double ln = norm(n);
        // Without w, sample_arc cannot turn a toward b, so every band touching this sample is
        // skipped.
        if (ln >= 1e-6) s.w = cross(scale(n, 1.0 / ln), s.a);
    }
    std::size_t strips = 0;
    // The strips are counted first so that vertices and triangles are reserved exactly once.
    for (std::size_t k = 0; k + 1 < count; ++k) strips += band_strips(samples[k], samples[k + 1]);
    if (!bounded) strips += band_strips(samples[count - 1], samples[0]);
    out.piece.vertices.reserve(strips * 2 * (n_phi + 1));
    out.piece.triangles.reserve(strips * 2 * n_phi);
    for (std::size_t k = 0; k + 1 < count; ++k) toric_band(out.piece, samples[k], samples[k + 1], n_phi, probe);
    if (!bounded) toric_band(out.piece, samples[count - 1], samples[0], n_phi, probe);
    // The contact points are handed on for the contact arcs of both atoms.
    out.on_i = std::move(on_i);
    out.on_j = std::move(on_j);
    return out;
}

}  // namespace

Status toric_stage_pieces(const std::vector<AtomSphere>& atoms, double probe, std::size_t n_theta, std::size_t n_phi,
                          const RsGraph& graph, PieceSink& sink, ContactArcMap& arcs) {
    std::vector<Vec3> probes;
    probes.reserve(graph.faces.size());
    for (const RsFace& f : graph.faces) probes.push_back(f.probe);
    const ProbeHash hash(probes, probe);
    // Patches are independent: built in parallel, then taken in patch order, the first error
    // ending the stage as in one sequential pass.
    Status failed;
    // A build may fail. The take step stops at the first failure in patch order, and later patches
    // are never added.
    in_chunks<ToricPiece>(
        graph.patches.size(), sink,
        [&](std::size_t p, ToricPiece& piece) {
            piece = toric_patch(atoms, probe, n_theta, n_phi, graph.patches[p], probes, hash);
        },
        [&](std::size_t p, ToricPiece& piece) {
            // A status is set only on failure.
            if (piece.status) {
                failed = std::move(piece.status);
                return false;
            }
            const ToricPatch& patch = graph.patches[p];
            sink.add(piece.piece);
            // Each atom records the arc with the partner atom's index and the same face bounds.
            arcs[patch.i].push_back({patch.start_face, patch.end_face, std::move(piece.on_i), patch.j});
            arcs[patch.j].push_back({patch.start_face, patch.end_face, std::move(piece.on_j), patch.i});
            return true;
        });
    // The status stays unset when every patch succeeds.
    return failed;
}

Status toric_stage(const std::vector<AtomSphere>& atoms, double probe, std::size_t n_theta, std::size_t n_phi,
                   const RsGraph& graph, SurfaceMesh& mesh, ContactArcMap& arcs) {
    struct Soup final : PieceSink {
        explicit Soup(SurfaceMesh& m) : mesh(m) {}
        // Each piece is appended to the shared mesh as it is taken, in patch order.
        void add(SurfaceMesh& piece) override { append_mesh(mesh, piece); }
        SurfaceMesh& mesh;
    } soup(mesh);
    return toric_stage_pieces(atoms, probe, n_theta, n_phi, graph, soup, arcs);
}

void append_mesh(SurfaceMesh& mesh, const SurfaceMesh& piece) {
    // The piece's indices are shifted by the vertex count before appending, so that they point at
    // its copied vertices.
    const auto base = static_cast<std::uint32_t>(mesh.vertices.size());
    mesh.vertices.insert(mesh.vertices.end(), piece.vertices.begin(), piece.vertices.end());
    // Growth stays geometric: an exact reserve per piece would copy the whole soup every time.
    if (mesh.triangles.capacity() < mesh.triangles.size() + piece.triangles.size())
        mesh.triangles.reserve(std::max(2 * mesh.triangles.capacity(), mesh.triangles.size() + piece.triangles.size()));
    for (const Triangle& t : piece.triangles) mesh.triangles.push_back({t[0] + base, t[1] + base, t[2] + base});
}

}  // namespace core::surface
