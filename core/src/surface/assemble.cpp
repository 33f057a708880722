// The analytic solvent-excluded surface: reduced-surface graph, toric patches, convex caps
// bounded by the contact arcs, concave patches, and icospheres for atoms with no contact.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <limits>
#include <numbers>
#include <unordered_map>

#include "core/env.hpp"
#include "core/surface/analytic.hpp"
#include "core/threads.hpp"
#include "chunks.hpp"
#include "numeric.hpp"
#include "probe_hash.hpp"

namespace core::surface {

using namespace detail;

namespace {

using Clock = std::chrono::steady_clock;

// Returns the elapsed seconds since t, clamped at zero.
double seconds_since(Clock::time_point t) {
    const double s = std::chrono::duration<double>(Clock::now() - t).count();
    return s < 0.0 ? 0.0 : s;
}

// Upper bounds on the samples one call may create; beyond them the request is refused rather
// than left to exhaust memory.
constexpr double kMaxPatchSamples = 1.0e7;
constexpr double kMaxChartSamples = 1.0e7;

// Walks an atom's contact arcs into closed loops and fills the cap they bound on the atom sphere,
// seen from a pole away from the most-buried side. fill_failed is set only when the final fill
// fails, not for the earlier checks.
Status convex_cap(const std::vector<AtomSphere>& atoms, std::size_t a, const std::vector<ContactArc>& arcs,
                  double probe, double grid, SurfaceMesh& mesh, bool& fill_failed) {
    // face_ends maps each RS face to the arc ends lying on it, as (arc index, 0 for start or 1 for
    // end). face_order keeps first-seen order, so the checks report faces deterministically.
    std::unordered_map<std::size_t, std::vector<std::pair<std::size_t, int>>> face_ends;
    std::vector<std::size_t> face_order;
    for (std::size_t m = 0; m < arcs.size(); ++m) {
        const ContactArc& arc = arcs[m];
        // An arc must have both end faces, which must differ and carry at least two points, or
        // neither, making a full ring of at least three points.
        if (arc.start_face && arc.end_face) {
            if (*arc.start_face == *arc.end_face || arc.points.size() < 2)
                return geometry_error("degenerate bounded contact arc");
            for (int end = 0; end < 2; ++end) {
                const std::size_t face = end == 0 ? *arc.start_face : *arc.end_face;
                auto& list = face_ends[face];
                if (list.empty()) face_order.push_back(face);
                list.push_back({m, end});
            }
        } else if (arc.start_face || arc.end_face) {
            return geometry_error("half-ring contact arc (one end None) \u2014 invalid");
        } else if (arc.points.size() < 3) {
            return geometry_error("degenerate full-ring contact arc");
        }
    }
    for (std::size_t face : face_order) {
        const std::size_t n = face_ends[face].size();
        // Exactly two ends per face give the walk a single continuation at every face.
        if (n != 2)
            return geometry_error("RS face " + std::to_string(face) + " touches " + std::to_string(n) +
                                  " contact arcs on this atom (expected 2; \u22653 \u21d2 cospherical/singular)");
    }

    std::vector<bool> visited(arcs.size(), false);
    std::vector<std::vector<Vec3>> loops;
    for (std::size_t first = 0; first < arcs.size(); ++first) {
        if (visited[first]) continue;
        visited[first] = true;
        std::vector<Vec3> loop = arcs[first].points;
        // A full ring is a closed loop by itself.
        if (!arcs[first].start_face) {
            loops.push_back(std::move(loop));
            continue;
        }
        const std::size_t s0 = *arcs[first].start_face;
        std::size_t F = *arcs[first].end_face;
        std::size_t steps = 0;
        while (true) {
            // More steps than there are arcs means the chain never returns to s0.
            if (steps >= arcs.size()) return geometry_error("cap loop did not close");
            ++steps;
            const auto& entries = face_ends[F];
            const std::pair<std::size_t, int>* taken = nullptr;
            bool ambiguous = false;
            // The arc just arrived by is already visited, so the one unvisited entry at F is the
            // continuation. Two unvisited entries leave the walk undecided.
            for (const auto& entry : entries) {
                if (visited[entry.first]) continue;
                if (taken) ambiguous = true;
                else taken = &entry;
            }
            if (!taken || ambiguous)
                return geometry_error("ambiguous cap continuation at RS face " + std::to_string(F));
            const ContactArc& arc = arcs[taken->first];
            visited[taken->first] = true;
            std::vector<Vec3> pts = arc.points;
            // An arc entered at its end is reversed, so its points run onward from the shared
            // face.
            if (taken->second == 1) std::reverse(pts.begin(), pts.end());
            if (pts.front() != loop.back())
                return geometry_error("cap arcs do not meet bit-exactly at RS face " + std::to_string(F));
            // The shared endpoint is already the loop's last point, so the arc's first point is
            // skipped.
            loop.insert(loop.end(), pts.begin() + 1, pts.end());
            const std::size_t next = taken->second == 0 ? *arc.end_face : *arc.start_face;
            if (next == s0) break;
            F = next;
        }
        if (loop.back() != loop.front()) return geometry_error("cap loop closure is not bit-exact");
        // The closing point repeats the first and is removed, leaving an open list of distinct
        // points.
        loop.pop_back();
        loops.push_back(std::move(loop));
    }
    for (bool v : visited)
        if (!v) return geometry_error("some contact arcs left unwalked");

    // The pole points away from the largest region buried by a neighbour.
    std::vector<std::size_t> others;
    for (const ContactArc& arc : arcs) others.push_back(arc.other);
    std::sort(others.begin(), others.end());
    others.erase(std::unique(others.begin(), others.end()), others.end());
    const Vec3 ca = centre_of(atoms[a]);
    const double Ra = probe + atoms[a].r;
    bool have = false;
    SphereCap largest;
    for (std::size_t b : others) {
        const Vec3 d = sub(centre_of(atoms[b]), ca);
        if (dot(d, d) < 1e-6) continue;
        const double D = norm(d), Rb = probe + atoms[b].r;
        // The expanded spheres of radius r + probe meet on a plane at distance w / (2D) from ca.
        // Its angle from ca gives the buried cap. For example, Ra = Rb = 3 and D = 3 give cos =
        // 0.5, an angle of pi/3.
        const double w = D * D + Ra * Ra - Rb * Rb;
        // Skips neighbours whose expanded spheres do not meet in a circle.
        if (!(std::fabs(Ra - Rb) < D && D <= Ra + Rb && Ra * Ra - w * w / (4.0 * D * D) >= 0.0 && D >= 1e-6)) continue;
        const double t = w / (2.0 * D * D);
        const SphereCap cap{scale(d, 1.0 / D), std::acos(std::clamp(t * D / Ra, -1.0, 1.0))};
        // The widest cap wins, and a later one wins ties.
        if (!have || cap.angle >= largest.angle) largest = cap;
        have = true;
    }
    // Needs at least one neighbour cap wider than 0.01 rad to fix the pole.
    if (!have || !(largest.angle > 0.01)) return geometry_error("contact cap pole");
    Expected<SurfaceMesh> piece = fill_spherical_region(ca, loops, scale(largest.axis, -1.0), atoms[a].r, grid);
    if (!piece.ok()) {
        fill_failed = true;
        return piece.error();
    }
    mesh = std::move(piece.value());
    return std::nullopt;
}

std::uint32_t icosphere_midpoint(std::uint32_t p, std::uint32_t q, std::vector<Vec3>& verts,
                                 std::unordered_map<std::uint64_t, std::uint32_t>& cache) {
    // The unordered pair is packed into 64 bits, so edges (p, q) and (q, p) share one midpoint
    // vertex.
    const std::uint64_t key = (std::uint64_t(std::min(p, q)) << 32) | std::max(p, q);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    const Vec3 s = add(verts[p], verts[q]);
    const auto idx = static_cast<std::uint32_t>(verts.size());
    verts.push_back(scale(s, 1.0 / norm(s)));  // midpoints of unit neighbours are never short
    cache.emplace(key, idx);
    return idx;
}

SurfaceMesh icosphere(const AtomSphere& atom, double grid) {
    constexpr double a = 0.5257311121191336, b = 0.85065080835204;
    std::vector<Vec3> verts = {{-a, b, 0}, {a, b, 0},  {-a, -b, 0}, {a, -b, 0}, {0, -a, b},  {0, a, b},
                               {0, -a, -b}, {0, a, -b}, {b, 0, -a},  {b, 0, a},  {-b, 0, -a}, {-b, 0, a}};
    std::vector<Triangle> tris = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                                  {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                                  {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                                  {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};
    // levels = ceil(log2(r / grid)), held between 2 and 5, and each level quadruples the
    // triangles. For example, r = 1.8 and grid = 0.2 give log2 9 ≈ 3.17, so 4 levels and 20 * 4^4
    // = 5120 triangles.
    const double want = std::ceil(std::log2(atom.r / grid));
    const int levels = want >= 5.0 ? 5 : (want >= 2.0 ? static_cast<int>(want) : 2);
    for (int level = 0; level < levels; ++level) {
        // Each level gets a fresh cache, because its edges are new.
        std::unordered_map<std::uint64_t, std::uint32_t> cache;
        std::vector<Triangle> next;
        next.reserve(tris.size() * 4);
        for (const Triangle& t : tris) {
            const std::uint32_t pq = icosphere_midpoint(t[0], t[1], verts, cache);
            const std::uint32_t qs = icosphere_midpoint(t[1], t[2], verts, cache);
            const std::uint32_t sp = icosphere_midpoint(t[2], t[0], verts, cache);
            next.push_back({t[0], pq, sp});
            next.push_back({t[1], qs, pq});
            next.push_back({t[2], sp, qs});
            next.push_back({pq, qs, sp});
        }
        tris = std::move(next);
    }
    SurfaceMesh piece;
    const Vec3 c = centre_of(atom);
    // The unit vertices are scaled to the atom radius and moved to its centre.
    for (const Vec3& v : verts) piece.vertices.push_back(add(c, scale(v, atom.r)));
    piece.triangles = std::move(tris);
    return piece;
}

// An atom without contact arcs is wholly exposed or wholly buried; it is exposed when a probe
// can touch it somewhere. Testing the twelve icosahedron directions also gives an atom whose
// neighbours all lie inside it its surface.
bool wholly_exposed(const std::vector<AtomSphere>& atoms, std::size_t a, double probe) {
    constexpr double s = 0.5257311121191336, t = 0.85065080835204;
    const Vec3 dirs[12] = {{-s, t, 0}, {s, t, 0},  {-s, -t, 0}, {s, -t, 0}, {0, -s, t},  {0, s, t},
                           {0, -s, -t}, {0, s, -t}, {t, 0, -s},  {t, 0, s},  {-t, 0, -s}, {-t, 0, s}};
    const Vec3 ca = centre_of(atoms[a]);
    const double Ra = probe + atoms[a].r;
    // Centres closer than the graph resolves count as one sphere: the larger (then the first)
    // carries the surface.
    for (std::size_t b = 0; b < atoms.size(); ++b) {
        // Only centres within 1e-3 (a squared distance under 1e-6) count as the same sphere.
        if (b == a || dist2(ca, centre_of(atoms[b])) >= 1e-6) continue;
        const double Rb = probe + atoms[b].r;
        if (Rb > Ra || (Rb == Ra && b < a)) return false;
    }
    for (const Vec3& d : dirs) {
        // x is where a probe centre would sit touching atom a in direction d. The atom counts as
        // exposed as soon as one such point lies outside every other expanded sphere.
        const Vec3 x = add(ca, scale(d, Ra));
        bool buried = false;
        for (std::size_t b = 0; b < atoms.size() && !buried; ++b) {
            if (b == a) continue;
            const double Rb = probe + atoms[b].r;
            buried = dist2(x, centre_of(atoms[b])) < Rb * Rb - 1e-9;
        }
        if (!buried) return true;
    }
    return false;
}

}  // namespace

namespace {

// Hands pieces on to a sink in order, counting them; the sink's work on them is put off to the
// next flush. Past the 32-bit vertex range the pieces are dropped, and the stages still run so
// that their own errors come first.
class Feed final : public PieceSink {
public:
    explicit Feed(PieceSink& sink) : sink_(sink) {}
    // Every piece is counted, even ones dropped past the limit. The caller's piece is left empty
    // either way.
    void add(SurfaceMesh& piece) override {
        n_vertices_ += piece.vertices.size();
        n_triangles_ += piece.triangles.size();
        // Once set, too_many_ stays set, so every later piece is dropped too.
        if (n_vertices_ >= std::numeric_limits<std::uint32_t>::max()) too_many_ = true;
        if (!too_many_) pending_.push_back(std::move(piece));
        piece = SurfaceMesh();
    }
    void flush() override {
        for (SurfaceMesh& piece : pending_) {
            sink_.add(piece);
            piece = SurfaceMesh();
        }
        pending_.clear();
        sink_.flush();
    }
    Status end() {
        flush();
        // An empty surface is reported before an oversized one.
        if (n_triangles_ == 0) return geometry_error("analytic surface is empty");
        if (too_many_)
            return MeshError{MeshError::Kind::TooLarge, "the surface needs more vertices than 32-bit indices can address"};
        return std::nullopt;
    }

private:
    PieceSink& sink_;
    std::vector<SurfaceMesh> pending_;
    std::size_t n_vertices_ = 0, n_triangles_ = 0;
    bool too_many_ = false;
};

class SoupSink final : public PieceSink {
public:
    // Every piece is appended into the single `mesh`.
    void add(SurfaceMesh& piece) override { append_mesh(mesh, piece); }
    SurfaceMesh mesh;
};

}  // namespace

Status mesh_ses_analytic_into(const std::vector<AtomSphere>& atoms, std::size_t n_theta, std::size_t n_phi,
                              double probe, double grid, bool long_arc_chords, PieceSink& sink) {
    // The negated test also rejects a NaN grid.
    if (!(grid > 0.0)) return geometry_error("bad sampling params");
    // For example, n_theta = 10 and n_phi = 10 give 11 * 2 * 11 = 242 patch samples.
    const double patch_samples = (double(n_theta) + 1.0) * 2.0 * (double(n_phi) + 1.0);
    // A chart spans at most 2 pi radians across and is sampled every `grid`.
    const double chart_samples = (2.0 * std::numbers::pi / grid + 1.0) * (2.0 * std::numbers::pi / grid + 1.0);
    if (patch_samples > kMaxPatchSamples || chart_samples > kMaxChartSamples)
        return MeshError{MeshError::Kind::TooLarge,
                         "sampling too fine: lower n_theta or n_phi, or raise grid"};
    // Timings go to stderr only when SES_PROFILE is set.
    const bool prof = core::env_text_set("SES_PROFILE");
    const Clock::time_point t0 = Clock::now();

    Expected<RsGraph> built = build_rs_graph(atoms, probe);
    if (!built.ok()) return built.error();
    const RsGraph& graph = built.value();
    if (prof)
        std::fprintf(stderr, "[SES_PROFILE] build_graph %.2fs (%zu rs_faces, %zu toric)\n", seconds_since(t0),
                     graph.faces.size(), graph.patches.size());
    const Clock::time_point t1 = Clock::now();

    Feed feed(sink);
    ContactArcMap arcs;
    // The toric stage also fills `arcs` with each atom's contact arcs, which the cap stage
    // consumes.
    if (Status s = toric_stage_pieces(atoms, probe, n_theta, n_phi, graph, feed, arcs)) return *s;
    if (prof) std::fprintf(stderr, "[SES_PROFILE] toric loop %.2fs\n", seconds_since(t1));
    const Clock::time_point t2 = Clock::now();

    // Caps and concave patches are independent pieces: they are built in parallel and then
    // handed on, or their first error returned, in atom and face order, as one pass would.
    struct CapPiece {
        SurfaceMesh piece;
        Status status;
        bool fill_failed = false;
    };
    // cap_atoms holds pointers into `arcs`, which stay valid because the map is not changed below.
    std::vector<std::pair<std::size_t, const std::vector<ContactArc>*>> cap_atoms;
    cap_atoms.reserve(arcs.size());
    for (const auto& [a, atom_arcs] : arcs) cap_atoms.push_back({a, &atom_arcs});
    Status failed;
    in_chunks<CapPiece>(
        cap_atoms.size(), feed,
        [&](std::size_t i, CapPiece& c) {
            c.status = convex_cap(atoms, cap_atoms[i].first, *cap_atoms[i].second, probe, grid, c.piece, c.fill_failed);
        },
        [&](std::size_t i, CapPiece& c) {
            // The first failing atom's status is kept. Returning false stops further pieces from
            // being handed on.
            if (c.status) {
                if (prof && c.fill_failed)
                    std::fprintf(stderr, "[SES_PROFILE] caps to crossing (atom %zu) %.2fs\n", cap_atoms[i].first,
                                 seconds_since(t2));
                failed = std::move(c.status);
                return false;
            }
            feed.add(c.piece);
            return true;
        });
    if (failed) return failed;
    if (prof) std::fprintf(stderr, "[SES_PROFILE] cap loop (full) %.2fs\n", seconds_since(t2));

    std::vector<Vec3> probes;
    probes.reserve(graph.faces.size());
    for (const RsFace& f : graph.faces) probes.push_back(f.probe);
    // probes is indexed by face, so face indices double as probe indices in the hash and in the
    // concave patches.
    const ProbeHash hash(probes, probe);
    // Concave patches go in pass 1 with coarse chords on long arcs; a face whose patch, or its
    // neighbour's, then crossed itself is rebuilt with fine chords on their shared arc. That
    // decision only waits for the faces on the face's own long arcs, so the pieces are handed on
    // in face order as soon as it is made, and only those behind an undecided face are held.
    const std::size_t n_faces = graph.faces.size();
    // coarse_long[f] lists the neighbouring faces on f's coarsely sampled long arcs, sorted by
    // spheric_patch_near. crossed[f] marks a pass-1 patch that failed by crossing itself.
    std::vector<std::vector<std::size_t>> coarse_long(n_faces);
    std::vector<char> crossed(n_faces, 0);
    std::vector<std::optional<Expected<SurfaceMesh>>> held(n_faces);
    auto concave_patch = [&](std::size_t f, const LongArcChords& chords, std::vector<std::size_t>* coarse) {
        const RsFace& face = graph.faces[f];
        std::array<Vec3, 3> contacts;
        const std::size_t ids[3] = {face.i, face.j, face.k};
        for (int m = 0; m < 3; ++m)
            if (!contact_point(centre_of(atoms[ids[m]]), atoms[ids[m]].r, face.probe, contacts[m]))
                return Expected<SurfaceMesh>(geometry_error("probe coincident with atom centre"));
        return spheric_patch_near(face.probe, contacts, probes, hash, f, n_phi, probe, grid, chords, coarse);
    };
    // Faces below built_to have pass-1 results, and faces below next have already been handed on.
    std::size_t next = 0, built_to = 0;
    // Hands on the decided faces from `next` on; false on the first error.
    auto hand_on = [&]() {
        for (; next < built_to; ++next) {
            const std::vector<std::size_t>& near = coarse_long[next];
            // A face waits while any neighbour on its coarse long arcs has no result yet, because
            // crossed[g] and coarse_long[g] are needed to decide.
            if (std::any_of(near.begin(), near.end(), [&](std::size_t g) { return g >= built_to; })) return true;
            const std::vector<std::size_t> fine_with = long_arcs_to_refine(next, crossed, coarse_long);
            std::optional<Expected<SurfaceMesh>>& piece = held[next];
            // Only a face with arcs to refine is rebuilt. Otherwise its pass-1 result is used as
            // is, so a pass-1 error with nothing to refine ends the run here.
            if (!fine_with.empty()) piece.emplace(concave_patch(next, {long_arc_chords, &fine_with}, nullptr));
            if (!piece->ok()) {
                failed = piece->error();
                return false;
            }
            feed.add(piece->value());
            piece.reset();
        }
        return true;
    };
    in_chunks<std::optional<Expected<SurfaceMesh>>>(
        n_faces, feed,
        [&](std::size_t f, std::optional<Expected<SurfaceMesh>>& out) {
            out.emplace(concave_patch(f, {long_arc_chords, nullptr}, &coarse_long[f]));
        },
        [&](std::size_t f, std::optional<Expected<SurfaceMesh>>& piece) {
            // Only errors whose message contains this phrase count as crossings.
            crossed[f] = !piece->ok() && piece->error().message.find("crosses an existing constraint") != std::string::npos;
            held[f] = std::move(piece);
            // built_to advances to f + 1, which relies on the results arriving in face order.
            built_to = f + 1;
            return hand_on();
        });
    if (failed) return failed;

    // Atoms with no contact arcs get a whole icosphere, and only if some direction is free.
    for (std::size_t a = 0; a < atoms.size(); ++a)
        if (!arcs.count(a) && wholly_exposed(atoms, a, probe)) {
            SurfaceMesh piece = icosphere(atoms[a], grid);
            feed.add(piece);
        }
    // end() flushes the pending pieces and then reports an empty or oversized surface.
    return feed.end();
}

// Collects every piece into one mesh through SoupSink, returning the first error instead if there
// is one.
Expected<SurfaceMesh> mesh_ses_analytic(const std::vector<AtomSphere>& atoms, std::size_t n_theta,
                                        std::size_t n_phi, double probe, double grid, bool long_arc_chords) {
    SoupSink soup;
    if (Status s = mesh_ses_analytic_into(atoms, n_theta, n_phi, probe, grid, long_arc_chords, soup)) return *s;
    return std::move(soup.mesh);
}

}  // namespace core::surface
