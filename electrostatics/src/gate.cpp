/*
 * Checks a surface mesh and its point charges before an electrostatic solve. mesh_topology_report
 * gathers closure, winding consistency, duplicate faces, self-intersections, touching components,
 * and each component's volume sign against its nesting depth. mesh_quality_report measures panel
 * angles, aspect ratios, areas and charge placement, using distances and summed solid angles.
 * topology_verdicts and quality_verdicts turn the two reports into messages, each flagged fatal or
 * advisory, and fatal_verdict_texts keeps only the fatal ones. assign_charges_to_components maps
 * each charge to the innermost component that encloses it.
 */
#include "electrostatics/gate.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "electrostatics/adaptive.hpp"

namespace es {

namespace cs = core::surface;

namespace {

constexpr double kFourPi = 12.566370614359172;

// Packs an ordered pair with a in the high 32 bits, so (1,2) and (2,1) give different keys.
// self_intersections also uses it with i < j as an unordered pair key.
std::uint64_t directed_key(std::uint32_t a, std::uint32_t b) { return (std::uint64_t{a} << 32) | b; }

// A closed, consistently wound mesh crosses each shared edge exactly once in each direction. So
// every directed edge must occur once and its reverse must also occur once. An open edge has no
// reverse, so an open mesh never counts as oriented. An empty span returns true.
bool consistently_oriented(std::span<const Triangle> tris) {
    std::unordered_map<std::uint64_t, std::uint32_t> count;
    count.reserve(tris.size() * 3);
    for (const Triangle& t : tris)
        for (int k = 0; k < 3; ++k) ++count[directed_key(t[k], t[(k + 1) % 3])];
    for (const auto& [key, n] : count) {
        if (n != 1) return false;
        // Swapping the two 32-bit halves of the key gives the key of the reversed edge.
        const auto rev = count.find((key << 32) | (key >> 32));
        if (rev == count.end() || rev->second != 1) return false;
    }
    return true;
}

// Sorting the three indices makes rotations and flipped windings of one face compare equal. Every
// repeat after the first is counted, so three copies of a face add 2.
std::size_t duplicate_faces(std::span<const Triangle> tris) {
    struct Hash {
        std::size_t operator()(const Triangle& t) const {
            return std::hash<std::uint64_t>{}((std::uint64_t{t[0]} << 42) ^ (std::uint64_t{t[1]} << 21) ^ t[2]);
        }
    };
    std::unordered_set<Triangle, Hash> seen;
    seen.reserve(tris.size());
    std::size_t dup = 0;
    for (Triangle t : tris) {
        std::sort(t.begin(), t.end());
        if (!seen.insert(t).second) ++dup;
    }
    return dup;
}

// Pairs of triangles that pierce each other, found through a spatial hash of median edge size;
// absent when the mesh is too irregular to check within the cell and pair budgets.
std::optional<std::size_t> self_intersections(const cs::SurfaceMesh& mesh) {
    // With fewer than two faces there is no pair to test, so the count is 0.
    const std::size_t F = mesh.triangles.size();
    if (F < 2) return 0;
    std::vector<std::array<Vec3, 3>> tv(F);
    std::vector<double> longest(F);
    for (std::size_t i = 0; i < F; ++i) {
        for (int k = 0; k < 3; ++k) {
            tv[i][k] = mesh.vertices[mesh.triangles[i][k]];
            // A non-finite coordinate cannot be bucketed, so the whole check becomes inconclusive.
            for (double c : tv[i][k])
                if (!std::isfinite(c)) return std::nullopt;
        }
        longest[i] = std::max({norm(tv[i][1] - tv[i][0]), norm(tv[i][2] - tv[i][1]), norm(tv[i][0] - tv[i][2])});
    }
    std::vector<double> sorted = longest;
    std::sort(sorted.begin(), sorted.end());
    // The cell size is the median longest edge; for even F this is the upper median, so F = 4
    // reads sorted[2].
    const double h = sorted[F / 2];
    // A zero or non-finite median means most faces are degenerate, and no grid can be built.
    if (!std::isfinite(h) || !(h > 0)) return std::nullopt;
    struct CellHash {
        std::size_t operator()(const std::array<std::int64_t, 3>& c) const {
            // Mixes the three signed cell coordinates into one hash value; equal cells are still
            // decided by array equality.
            std::uint64_t x = static_cast<std::uint64_t>(c[0]) * 0x9E3779B97F4A7C15ULL;
            x ^= static_cast<std::uint64_t>(c[1]) * 0xC2B2AE3D27D4EB4FULL + (x << 6) + (x >> 2);
            x ^= static_cast<std::uint64_t>(c[2]) * 0x165667B19E3779F9ULL + (x << 6) + (x >> 2);
            return static_cast<std::size_t>(x);
        }
    };
    std::unordered_map<std::array<std::int64_t, 3>, std::vector<std::uint32_t>, CellHash> cells;
    for (std::size_t i = 0; i < F; ++i) {
        double lo[3], hi[3];
        for (int d = 0; d < 3; ++d) {
            const double mn = std::min({tv[i][0][d], tv[i][1][d], tv[i][2][d]});
            const double mx = std::max({tv[i][0][d], tv[i][1][d], tv[i][2][d]});
            // These are the cell index ranges of the triangle's bounding box. The 1e15 bound keeps
            // the later int64 casts within range.
            lo[d] = std::floor(mn / h);
            hi[d] = std::floor(mx / h);
            if (!std::isfinite(lo[d]) || !std::isfinite(hi[d]) || std::fabs(lo[d]) > 1e15 || std::fabs(hi[d]) > 1e15)
                return std::nullopt;
        }
        // This is the number of cells the box covers. A face spanning more than 4096 cells, such
        // as a 17×17×17 box, makes the grid too coarse for the mesh, so the result is absent.
        const double count = (hi[0] - lo[0] + 1) * (hi[1] - lo[1] + 1) * (hi[2] - lo[2] + 1);
        if (!std::isfinite(count) || count > 4096) return std::nullopt;
        for (auto x = static_cast<std::int64_t>(lo[0]); x <= static_cast<std::int64_t>(hi[0]); ++x)
            for (auto y = static_cast<std::int64_t>(lo[1]); y <= static_cast<std::int64_t>(hi[1]); ++y)
                for (auto z = static_cast<std::int64_t>(lo[2]); z <= static_cast<std::int64_t>(hi[2]); ++z)
                    cells[{x, y, z}].push_back(static_cast<std::uint32_t>(i));
    }
    // Pairs that share several cells are tested only once. After 64·F distinct pairs the check
    // gives up rather than run close to quadratic.
    std::unordered_set<std::uint64_t> tested;
    const std::size_t budget = 64 * F;
    std::size_t hits = 0;
    for (const auto& [cell, list] : cells) {
        for (std::size_t a = 0; a < list.size(); ++a) {
            for (std::size_t b = a + 1; b < list.size(); ++b) {
                // The two indices are ordered so that the pair key does not depend on the order
                // within the cell list.
                const std::uint32_t i = std::min(list[a], list[b]), j = std::max(list[a], list[b]);
                if (i == j || !tested.insert(directed_key(i, j)).second) continue;
                if (tested.size() > budget) return std::nullopt;
                const auto& P = tv[i];
                const auto& Q = tv[j];
                bool cross = false;
                // The pair counts as piercing if any edge of either triangle crosses the other
                // triangle. Both directions are tested because the crossing edge may belong to
                // either face.
                for (int k = 0; k < 3 && !cross; ++k)
                    cross = cs::segment_crosses_triangle(P[k], P[(k + 1) % 3], Q[0], Q[1], Q[2]);
                for (int k = 0; k < 3 && !cross; ++k)
                    cross = cs::segment_crosses_triangle(Q[k], Q[(k + 1) % 3], P[0], P[1], P[2]);
                if (cross) ++hits;
            }
        }
    }
    return hits;
}

// Records the first component label seen for each vertex index. Any index also used by a face of
// another label means two components share a vertex. This works on indices, so coincident
// positions with different indices are not compared.
bool components_touch(std::span<const Triangle> tris, std::span<const std::size_t> labels) {
    std::unordered_map<std::uint32_t, std::size_t> owner;
    owner.reserve(tris.size() * 2);
    for (std::size_t t = 0; t < tris.size(); ++t)
        for (std::uint32_t v : tris[t]) {
            const auto [it, fresh] = owner.emplace(v, labels[t]);
            if (!fresh && it->second != labels[t]) return true;
        }
    return false;
}

// Formats v with the given number of digits after the point, so fixed(0.0123, 2) gives "0.01".
std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

}  // namespace

// Builds the topology report. The nesting-dependent fields are filled only when the mesh is both
// closed and consistently wound.
MeshTopologyReport mesh_topology_report(const cs::SurfaceMesh& mesh) {
    MeshTopologyReport r;
    const std::span<const Triangle> tris(mesh.triangles);
    r.n_open_edges = cs::count_open_edges(tris);
    r.watertight = r.n_open_edges == 0;
    r.oriented = consistently_oriented(tris);
    r.signed_volume = cs::mesh_signed_volume(mesh);
    const std::vector<cs::ComponentMeasure> measures = cs::component_volumes_areas(mesh);
    std::vector<std::size_t> depths;
    // Without depths, every component is expected to have a positive volume and n_cavities stays
    // 0.
    if (r.watertight && r.oriented) depths = cs::component_nesting_depths(mesh);
    for (std::size_t i = 0; i < measures.size(); ++i) {
        const double V = measures[i].volume, A = measures[i].area;
        // A non-positive area is clamped to 0 before the power is taken, so pow never sees a
        // negative base.
        const double a = A <= 0 ? 0.0 : A;
        // The test compares volume to area^1.5, so it does not depend on the mesh's scale. For A =
        // 100 a component with |V| ≤ 1e-6 is indeterminate. Such a component is skipped for the
        // orientation count.
        if (!std::isfinite(V) || std::fabs(V) <= 1e-9 * std::pow(a, 1.5)) {
            r.indeterminate_volume = true;
            continue;
        }
        // Even depth (a body) expects positive signed volume, and odd depth (a cavity) expects
        // negative. For example, a depth-1 component with V > 0 is counted as misoriented.
        const double expected = (i < depths.size() && depths[i] % 2 == 1) ? -1.0 : 1.0;
        if ((V > 0 ? 1.0 : -1.0) != expected) ++r.n_misoriented;
    }
    const std::vector<std::size_t> labels = cs::triangle_components(tris);
    r.n_components = cs::component_count(labels);
    r.n_duplicate_faces = duplicate_faces(tris);
    r.n_self_intersections = self_intersections(mesh);
    r.n_cavities = static_cast<std::size_t>(std::count_if(depths.begin(), depths.end(), [](std::size_t d) {
        return d % 2 == 1;
    }));
    r.components_touch = components_touch(tris, labels);
    // Outward only when every orientation check ran and passed.
    r.is_outward = r.watertight && r.oriented && r.n_misoriented == 0 && !r.indeterminate_volume;
    return r;
}

// Computes per-panel shape measures and per-charge placement measures in one pass over each
// charge's panels. It costs charges × panels distance and solid-angle evaluations.
MeshQualityReport mesh_quality_report(std::span<const Panel> panels, std::span<const PointCharge> charges) {
    MeshQualityReport r;
    r.n_panels = panels.size();
    double min_angle = INFINITY, min_area = INFINITY;
    for (const Panel& p : panels) {
        const Vec3* P[3] = {&p.a, &p.b, &p.c};
        double angle = INFINITY;
        for (int k = 0; k < 3; ++k) {
            const Vec3 e1 = *P[(k + 1) % 3] - *P[k], e2 = *P[(k + 2) % 3] - *P[k];
            // atan2 of |e1×e2| and e1·e2 gives the angle at vertex k. It stays accurate near 0°
            // and 180°, where acos would lose precision.
            angle = std::min(angle, std::atan2(norm(cross(e1, e2)), dot(e1, e2)));
        }
        double deg = angle * 57.29577951308232;
        // A NaN angle from a zero-length edge is reported as 0°, so it still drives min_angle
        // down.
        if (!std::isfinite(deg)) deg = 0;
        min_angle = std::min(min_angle, deg);
        const double l01 = norm(p.b - p.a), l12 = norm(p.c - p.b), l20 = norm(p.a - p.c);
        const double L = std::max({l01, l12, l20});
        const double A = p.area;
        const bool bad_l = !(L > 0) || !std::isfinite(L);
        double aspect = INFINITY;
        if (!bad_l && std::isfinite(A)) {
            // rho is the area normalised by the squared longest edge, which makes the aspect
            // measure scale-free.
            const double rho = A / (L * L);
            if (rho > 0) {
                const double a = l20 / L, b = l01 / L, c = l12 / L;
                // With edges scaled by L, this is abc·s/(8ρ²), where s is the semiperimeter. For
                // an equilateral triangle with unit edges, ρ = √3/4 and 1.5/1.5 = 1. Thinner
                // triangles give larger values.
                aspect = (a * b * c * (a + b + c) * 0.5) / (8 * rho * rho);
                if (!std::isfinite(aspect)) aspect = INFINITY;
            }
        }
        // An infinite aspect from a degenerate panel still raises the maximum; only NaN is
        // ignored.
        if (!std::isnan(aspect)) r.max_aspect_ratio = std::max(r.max_aspect_ratio, aspect);
        // For an equilateral triangle 2A/L² is about 0.87. A panel below 1e-4 is counted as
        // near-degenerate, as is any panel with an unusable edge or area.
        if (bad_l || !std::isfinite(A) || 2 * A / (L * L) < 1e-4) ++r.n_near_degenerate;
        min_area = std::min(min_area, A);
        r.max_area = std::max(r.max_area, A);
    }
    // With no panels the minima would stay infinite, so both are reported as 0.
    r.min_angle_deg = panels.empty() ? 0 : min_angle;
    r.min_area = panels.empty() ? 0 : min_area;
    // These stay infinite when there are no charges or no panels, so the gap verdicts in
    // quality_verdicts do not fire.
    r.min_charge_distance = INFINITY;
    r.min_charge_gap_ratio = INFINITY;
    for (const PointCharge& q : charges) {
        const Vec3 x{q.x, q.y, q.z};
        double winding = 0.0;
        for (const Panel& p : panels) {
            const double d = closest_point_on_triangle(x, p.a, p.b, p.c).distance;
            r.min_charge_distance = std::min(r.min_charge_distance, d);
            // The local element size is the longer of the two edges that meet at vertex a.
            const double m = std::max(norm(p.b - p.a), norm(p.a - p.c));
            if (m > 0) r.min_charge_gap_ratio = std::min(r.min_charge_gap_ratio, d / m);
            const Vec3 a = p.a - x, b = p.b - x, c = p.c - x;
            const double la = norm(a), lb = norm(b), lc = norm(c);
            // Adds twice the atan2 form of the signed solid angle that the triangle subtends at x.
            // Summed over a closed surface and divided by 4π, this gives the winding number of x.
            winding += 2.0 * std::atan2(dot(a, cross(b, c)),
                                        la * lb * lc + dot(a, b) * lc + dot(a, c) * lb + dot(b, c) * la);
        }
        // Inside a closed surface the winding is about ±1, with the sign set by orientation, and
        // outside it is about 0. The absolute value makes the test independent of orientation.
        if (std::fabs(winding / kFourPi) < 0.5) ++r.n_charges_outside;
    }
    return r;
}

// Returns one entry per charge, in input order. An entry is empty when the charge is non-finite or
// does not lie in solute material.
std::vector<std::optional<std::size_t>> assign_charges_to_components(std::span<const PointCharge> charges,
                                                                     const cs::SurfaceMesh& mesh) {
    std::vector<std::optional<std::size_t>> out;
    out.reserve(charges.size());
    std::optional<std::vector<std::size_t>> depths;
    for (const PointCharge& q : charges) {
        if (!std::isfinite(q.x) || !std::isfinite(q.y) || !std::isfinite(q.z)) {
            out.push_back(std::nullopt);
            continue;
        }
        const std::vector<double> w = cs::component_winding_numbers(mesh, {q.x, q.y, q.z});
        std::vector<std::size_t> inside;
        for (std::size_t c = 0; c < w.size(); ++c)
            if (std::fabs(w[c]) > 0.5) inside.push_back(c);
        // An even number of enclosing components, including none, puts the charge outside
        // material. For example, a charge inside a body and also inside one of its cavities has
        // two and gets no component.
        if (inside.size() % 2 == 0) {
            out.push_back(std::nullopt);
            continue;
        }
        // Nesting depths are computed at most once, and only if some charge needs them.
        if (!depths) depths = cs::component_nesting_depths(mesh);
        std::size_t best = inside[0];
        for (std::size_t c : inside)
            if ((*depths)[c] >= (*depths)[best]) best = c;
        out.push_back(best);
    }
    return out;
}

// Each verdict pairs a message with a fatal flag; the messages are appended in a fixed order of
// checks.
std::vector<GateVerdict> topology_verdicts(const MeshTopologyReport& r) {
    std::vector<GateVerdict> v;
    if (!r.watertight)
        v.push_back({std::to_string(r.n_open_edges) +
                         " non-manifold/boundary edge(s): the surface is not closed, so interior/exterior (and "
                         "the molecular potential) are undefined",
                     true});
    if (!r.oriented)
        v.push_back({"inconsistent triangle winding: the double-layer sign is unreliable (orient the mesh "
                     "consistently)",
                     true});
    if (r.n_duplicate_faces > 0)
        v.push_back({std::to_string(r.n_duplicate_faces) + " duplicate (coincident) face(s): the surface is "
                                                            "double-counted",
                     true});
    if (r.n_self_intersections && *r.n_self_intersections > 0)
        v.push_back({std::to_string(*r.n_self_intersections) +
                         " self-intersecting triangle pair(s): the surface penetrates itself, so "
                         "interior/exterior (and the molecular potential) are undefined",
                     true});
    // An absent count means the check gave up. That alone is fatal, since a closed surface without
    // self-intersection cannot be confirmed.
    if (!r.n_self_intersections)
        v.push_back({"self-intersection check was inconclusive (mesh too irregular / multi-scale to verify "
                     "cheaply): a clean closed surface cannot be assured \u2014 pass a cleaner mesh or override",
                     true});
    // Touching, volume and nesting verdicts are only meaningful for a closed, consistently wound
    // mesh, so they are issued only then.
    if (r.watertight && r.oriented) {
        if (r.components_touch)
            v.push_back({"two surface components touch (share a vertex): the region topology (and so the "
                         "nesting/cavity classification) is ill-defined \u2014 separate the components",
                         true});
        if (r.indeterminate_volume)
            v.push_back({"a component has indeterminate enclosed volume (\u22480 or non-finite): orientation "
                         "cannot be established",
                         true});
        if (r.n_misoriented > 0)
            v.push_back({std::to_string(r.n_misoriented) +
                             " component(s) oriented wrong for their nesting parity (sign \u2260 (\u22121)^depth): "
                             "orient outward-from-solute (body +, cavity \u2212, \u2026), or the double-layer "
                             "sign is reversed",
                         true});
        if (r.n_cavities > 0)
            v.push_back({std::to_string(r.n_cavities) +
                             " buried cavity / nested component(s): handled via nesting orientation (cavity "
                             "science gate passes), but multi-region is less-exercised than the single-body case "
                             "\u2014 sanity-check the result",
                         false});
    }
    if (r.n_components > 1)
        v.push_back({std::to_string(r.n_components) +
                         " disconnected surface components: ensure each charge is assigned to (inside) the "
                         "correct body \u2014 a mis-assigned charge is a silent error",
                     false});
    return v;
}

// Turns the quality report into verdicts. Sliver panels, charges outside the surface, and charges
// within 0.01 element sizes of it are fatal; the rest are advisory.
std::vector<GateVerdict> quality_verdicts(const MeshQualityReport& r) {
    std::vector<GateVerdict> v;
    if (r.n_near_degenerate > 0)
        v.push_back({std::to_string(r.n_near_degenerate) +
                         " near-degenerate (sliver / unreliable-normal) triangle(s): the collocation is unreliable",
                     true});
    if (r.n_charges_outside > 0)
        v.push_back({std::to_string(r.n_charges_outside) +
                         " charge(s) lie outside the closed surface (winding number \u2248 0): the interior-source "
                         "model is violated \u2014 check charge placement / mesh closure",
                     true});
    // A ratio below 0.01 is fatal, and a ratio from 0.01 up to 0.3 is only advisory. The default
    // infinity emits neither.
    if (r.min_charge_gap_ratio < 0.01)
        v.push_back({"a charge is within " + fixed(r.min_charge_gap_ratio, 2) +
                         "\u00d7 the local element size of the surface (< 0.01); the molecular-potential trace is "
                         "near-singular",
                     true});
    else if (r.min_charge_gap_ratio < 0.3)
        v.push_back({"a charge is close to the surface (" + fixed(r.min_charge_gap_ratio, 2) +
                         "\u00d7 the local element size)",
                     false});
    if (r.min_angle_deg < 10)
        v.push_back({"smallest triangle angle " + fixed(r.min_angle_deg, 1) +
                         "\u00b0 (< 10\u00b0): sliver elements degrade accuracy",
                     false});
    if (r.max_aspect_ratio > 10)
        v.push_back({"max aspect ratio " + fixed(r.max_aspect_ratio, 1) + " (> 10): poorly-shaped elements", false});
    return v;
}

// Keeps the messages of fatal verdicts, in their original order.
std::vector<std::string> fatal_verdict_texts(std::span<const GateVerdict> verdicts) {
    std::vector<std::string> out;
    for (const GateVerdict& v : verdicts)
        if (v.fatal) out.push_back(v.message);
    return out;
}

}  // namespace es
