// The hybrid SES mesher: analytic with deterministic jittered retries, grid fallback, and the
// clean-up that turns the analytic triangle soup into one closed, outward-wound mesh.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "core/surface/analytic.hpp"
#include "core/threads.hpp"
#include "diagnostics/cancel.hpp"
#include "core/surface/ses.hpp"
#include "numeric.hpp"
#include "weld.hpp"

namespace core::surface {

using namespace detail;

namespace {

constexpr const char* kRetryPhrases[] = {"cospherical",      "tangent third", "degenerate caps",
                                         "does not close",   "singular",      "RS face",
                                         "degenerate spheric triple", "crosses an existing constraint"};
constexpr const char* kCrossing = "crosses an existing constraint";

bool contains(const std::string& text, const char* phrase) { return text.find(phrase) != std::string::npos; }

bool worth_retry(const std::string& message) {
    for (const char* p : kRetryPhrases)
        if (contains(message, p)) return true;
    return false;
}

std::uint64_t splitmix_output(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Vertices or triangles per parallel work item.
constexpr std::size_t kBlock = 16384;

}  // namespace

void weld_vertices(SurfaceMesh& mesh, double weld_eps) {
    Welder welder(weld_eps);
    welder.add(mesh);
    mesh = welder.take();
}

namespace {

std::uint64_t edge_key(std::uint32_t a, std::uint32_t b) {
    if (a > b) std::swap(a, b);
    return (std::uint64_t(a) << 32) | b;
}

// Slivers that hang off the surface (no edge shared by exactly two triangles) go; slivers
// embedded in a two-sided surface stay.
void remove_loose_slivers(SurfaceMesh& mesh, double weld_eps) {
    const std::vector<std::size_t> candidates = sliver_candidates(mesh, weld_eps);
    if (candidates.empty()) return;
    // Only the edges of candidates are ever looked up, so only theirs are counted.
    std::vector<std::uint64_t> keys;
    std::vector<bool> touched(mesh.vertices.size(), false);
    for (std::size_t c : candidates)
        for (int e = 0; e < 3; ++e) {
            const Triangle& t = mesh.triangles[c];
            keys.push_back(edge_key(t[e], t[(e + 1) % 3]));
            touched[t[e]] = true;
        }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    auto slot = [&](std::uint64_t key) {
        return std::size_t(std::lower_bound(keys.begin(), keys.end(), key) - keys.begin());
    };
    std::vector<std::size_t> uses(keys.size(), 0);
    const std::size_t nt = mesh.triangles.size();
    core::parallel_for_blocks(nt, kBlock, [&](std::size_t, std::size_t lo, std::size_t hi) {
        for (std::size_t t = lo; t < hi; ++t)
            for (int e = 0; e < 3; ++e) {
                const Triangle& tri = mesh.triangles[t];
                if (!touched[tri[e]] || !touched[tri[(e + 1) % 3]]) continue;
                const std::uint64_t key = edge_key(tri[e], tri[(e + 1) % 3]);
                const std::size_t i = slot(key);
                if (i < keys.size() && keys[i] == key) std::atomic_ref<std::size_t>(uses[i]).fetch_add(1, std::memory_order_relaxed);
            }
    });
    std::vector<bool> removed(mesh.triangles.size(), false);
    bool changed = true;
    while (changed) {
        changed = false;
        for (std::size_t c : candidates) {
            if (removed[c]) continue;
            const Triangle& t = mesh.triangles[c];
            bool two_sided = false;
            for (int e = 0; e < 3; ++e) two_sided |= uses[slot(edge_key(t[e], t[(e + 1) % 3]))] == 2;
            if (two_sided) continue;
            removed[c] = true;
            changed = true;
            for (int e = 0; e < 3; ++e) --uses[slot(edge_key(t[e], t[(e + 1) % 3]))];
        }
    }
    std::size_t kept = 0;
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t)
        if (!removed[t]) mesh.triangles[kept++] = mesh.triangles[t];
    mesh.triangles.resize(kept);
}

// The analytic surface, welded as its pieces arrive; `chained` joins chains of copies.
Expected<SurfaceMesh> welded_analytic(const std::vector<AtomSphere>& atoms, std::size_t n_theta, std::size_t n_phi,
                                      double probe, double grid, bool long_arc_chords, double weld_eps, bool chained) {
    Welder welder(weld_eps, chained);
    if (Status s = mesh_ses_analytic_into(atoms, n_theta, n_phi, probe, grid, long_arc_chords, welder)) return *s;
    // Handing the mesh over and cleaning it up need room of the order of the mesh.
    release_freed_memory();
    return welder.take();
}

// Returns the open-edge count of the cleaned mesh, and its area and volume in `measure`.
std::size_t clean_analytic(SurfaceMesh& mesh, double weld_eps, ComponentMeasure& measure) {
    remove_loose_slivers(mesh, weld_eps);
    const std::size_t open = orient_consistently_counting_open(mesh.triangles);
    // Reversing every triangle negates each volume term exactly and keeps each area, so one
    // pass measures the mesh either way round.
    measure = mesh_area_and_volume(mesh);
    if (measure.volume < 0.0) {
        for (Triangle& t : mesh.triangles) std::swap(t[1], t[2]);
        measure.volume = -measure.volume;
    }
    return open;
}

}  // namespace

std::vector<std::size_t> sliver_candidates(const SurfaceMesh& mesh, double weld_eps) {
    const std::size_t n = mesh.triangles.size();
    std::vector<std::vector<std::size_t>> found(core::block_count(n, kBlock));
    core::parallel_for_blocks(n, kBlock, [&](std::size_t b, std::size_t lo, std::size_t hi) {
        for (std::size_t t = lo; t < hi; ++t) {
            const Vec3& p0 = mesh.vertices[mesh.triangles[t][0]];
            const Vec3& p1 = mesh.vertices[mesh.triangles[t][1]];
            const Vec3& p2 = mesh.vertices[mesh.triangles[t][2]];
            // The longest edge's square root is the largest of the three roots.
            const Vec3 e0 = sub(p1, p0), e1 = sub(p2, p1), e2 = sub(p0, p2);
            const double L2 = std::max({dot(e0, e0), dot(e1, e1), dot(e2, e2)});
            const Vec3 c = cross(e0, sub(p2, p0));
            const double c2 = dot(c, c);
            // An altitude of twice the tolerance or more needs no roots (the factor 2 outweighs
            // every rounding while the bound is a normal number).
            const double bound = 4.0 * weld_eps * weld_eps * L2;
            if (bound >= std::numeric_limits<double>::min() && c2 > bound) continue;
            const double L = std::sqrt(L2);
            if (L > 0.0 && std::sqrt(c2) / L < weld_eps) found[b].push_back(t);
        }
    });
    std::vector<std::size_t> out;
    for (const auto& f : found) out.insert(out.end(), f.begin(), f.end());
    return out;
}

std::vector<AtomSphere> jittered_atoms(const std::vector<AtomSphere>& atoms, unsigned k, double width) {
    constexpr std::uint64_t kGamma = 0x9e3779b97f4a7c15ULL;
    std::vector<AtomSphere> out = atoms;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint64_t s = (std::uint64_t(k) * kGamma) ^ (std::uint64_t(i) * 0xd1b54a32d192ed03ULL);
        double u[3];
        for (int j = 1; j <= 3; ++j) {
            const std::uint64_t z = splitmix_output(s + std::uint64_t(j) * kGamma);
            u[j - 1] = 2.0 * (double(z) * 5.421010862427522e-20) - 1.0;  // 2^-64
        }
        const double l = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
        if (l < 1e-6) {
            out[i].x += width;
        } else {
            out[i].x += width * u[0] / l;
            out[i].y += width * u[1] / l;
            out[i].z += width * u[2] / l;
        }
    }
    return out;
}

namespace {

void move_vertices(SurfaceMesh& mesh, const Vec3& by) {
    core::parallel_for_blocks(mesh.vertices.size(), kBlock, [&](std::size_t, std::size_t lo, std::size_t hi) {
        for (std::size_t v = lo; v < hi; ++v) mesh.vertices[v] = add(mesh.vertices[v], by);
    });
}

// The atoms without those whose sphere lies wholly inside another's (of two equal spheres at one
// centre, the later). Their inflated spheres lie inside the other's too, so the surface is the
// same without them; with them every probe touching the outer sphere near them is degenerate.
std::vector<AtomSphere> without_enclosed_atoms(const std::vector<AtomSphere>& atoms) {
    double largest = 0.0;
    for (const AtomSphere& a : atoms) largest = std::max(largest, a.r);
    PointCells cells(largest);
    for (std::size_t i = 0; i < atoms.size(); ++i) cells.add(centre_of(atoms[i]), i);
    std::vector<AtomSphere> kept;
    kept.reserve(atoms.size());
    for (std::size_t b = 0; b < atoms.size(); ++b) {
        const Vec3 cb = centre_of(atoms[b]);
        bool enclosed = false;
        for (std::size_t a : cells.around(cb)) {
            if (a == b) continue;
            const double d = std::sqrt(dist2(centre_of(atoms[a]), cb));
            const bool same = d == 0.0 && atoms[a].r == atoms[b].r;
            if (same ? a < b : d + atoms[b].r <= atoms[a].r) {
                enclosed = true;
                break;
            }
        }
        if (!enclosed) kept.push_back(atoms[b]);
    }
    return kept;
}

// The attempts, the fallback and the measures, all in the frame the atoms are given in.
Expected<SesMeshResult> mesh_ses_here(const std::vector<AtomSphere>& given, std::size_t n_theta, std::size_t n_phi,
                                      double probe, double grid, double weld_eps, double sdf_spacing) {
    // Atoms spread so far that no machine could hold the fallback grid lie far beyond molecular
    // scale, where rounding makes the analytic attempts fail too, only slowly: refused at once.
    if (std::optional<MeshError> e = grid_beyond_any_memory(given, probe, sdf_spacing)) return *e;
    // Every vertex lies within an inflated sphere, so within `reach` of the origin per axis,
    // where doubles lie up to reach * 2^-52 apart. A finer tolerance welds only exact copies,
    // which leaves the analytic surface open (copies of a shared point differ in their last
    // bits), and its cells outgrow the exact integers, slowing the weld to a crawl: all to end
    // in the grid fallback.
    double reach = 0.0;
    for (const AtomSphere& a : given)
        reach = std::max(reach, std::max({std::fabs(a.x), std::fabs(a.y), std::fabs(a.z)}) + a.r + probe);
    const double finest = reach * std::numeric_limits<double>::epsilon();
    if (weld_eps < finest) {
        char msg[200];
        std::snprintf(msg, sizeof msg,
                      "weld_eps (%g) must be at least %g: a double resolves no finer distance at this molecule's "
                      "coordinates",
                      weld_eps, finest);
        return MeshError{MeshError::Kind::Invalid, msg};
    }
    // Atoms whose sphere lies inside another's are left out from the start: the surface is the
    // same without them, and with them every probe touching the outer sphere near them is
    // degenerate. With none enclosed the atoms are meshed as given. Attempt 0 is repeated,
    // exactly and before any jitter, when a chart boundary crossed itself (with finer chords on
    // probe-intersection arcs longer than a half circle) and when the weld left the mesh open
    // (welding chains of copies: copies of one boundary point computed on two sides of a nearly
    // tangent crossing can spread over more than weld_eps, and the first-kept rule splits them).
    // The retries keep both.
    const std::vector<AtomSphere> reduced = without_enclosed_atoms(given);
    const std::vector<AtomSphere>& set = reduced.size() < given.size() ? reduced : given;
    const std::vector<AtomSphere>& atoms = given;
    bool chained = false, long_arc_chords = false;
    bool crossing = false;
    for (unsigned k = 0; k <= 12; ++k) {
        diagnostics::poll_cancel();
        double width = 0.0;
        if (k >= 1) width = crossing ? (k == 1 ? 0.005 : 0.01) : std::min(std::ldexp(1e-4, int(k) - 1), 0.01);
        Expected<SurfaceMesh> analytic =
            welded_analytic(k == 0 ? set : jittered_atoms(set, k, width), n_theta, n_phi, probe, grid,
                            long_arc_chords, weld_eps, chained);
        std::size_t open = 0;
        ComponentMeasure measure;
        if (analytic.ok()) {
            open = clean_analytic(analytic.value(), weld_eps, measure);
            // A surface that is not closed after the clean-up is a failure of the construction
            // (near-coincident atoms, say), not a result: retried, then left to the grid. One
            // that the weld has swallowed whole is no surface at all: left to the grid.
            if (analytic.value().triangles.empty()) analytic = geometry_error("analytic mesh is empty after welding");
            else if (open != 0) analytic = geometry_error("analytic mesh does not close after welding");
        }
        if (analytic.ok()) {
            if (k >= 1 && env_set("SES_DEBUG_CROSS"))
                std::fprintf(stderr, "[SES_RETRY] recovered at perturbation attempt %u\n", k);
            SesMeshResult result;
            result.mesh = std::move(analytic.value());
            result.method = k == 0 ? SesMeshResult::Method::Analytic : SesMeshResult::Method::AnalyticPerturbed;
            result.attempt = k;
            result.open_edges = open;
            result.area = measure.area;
            result.volume = measure.volume;
            return result;
        }
        const MeshError& error = analytic.error();
        if (env_set("SES_DEBUG_CROSS"))
            std::fprintf(stderr, "[SES_RETRY] attempt %u failed: %s\n", k, error.message.c_str());
        if (error.kind == MeshError::Kind::TooLarge) return error;
        if (k == 0 && !long_arc_chords && contains(error.message, kCrossing)) {
            long_arc_chords = true;
            if (env_set("SES_DEBUG_CROSS")) std::fprintf(stderr, "[SES_RETRY] attempt 0 again with finer long arcs\n");
            --k;
            continue;
        }
        if (k == 0 && !chained && open != 0) {
            chained = true;
            if (env_set("SES_DEBUG_CROSS")) std::fprintf(stderr, "[SES_RETRY] attempt 0 again welding chains\n");
            --k;
            continue;
        }
        if (k == 12 || !worth_retry(error.message)) break;
        crossing = contains(error.message, kCrossing);
    }
    Expected<SurfaceMesh> fallback = mesh_ses_grid(atoms, probe, sdf_spacing);
    if (!fallback.ok()) return fallback.error();
    SesMeshResult result;
    result.mesh = std::move(fallback.value());
    result.method = SesMeshResult::Method::NumericalGrid;
    result.grid_spacing = sdf_spacing;
    result.open_edges = count_open_edges(result.mesh.triangles);
    const ComponentMeasure measure = mesh_area_and_volume(result.mesh);
    result.area = measure.area;
    result.volume = measure.volume;
    return result;
}

}  // namespace

Expected<SesMeshResult> mesh_ses(const std::vector<AtomSphere>& atoms, std::size_t n_theta, std::size_t n_phi,
                                 double probe, double grid, double weld_eps, double sdf_spacing) {
    if (!std::isfinite(weld_eps) || !(weld_eps > 0.0))
        return MeshError{MeshError::Kind::Invalid, "weld tolerance must be positive and finite"};
    // A tolerance as large as an atom would merge that atom's whole surface into a point.
    double smallest = std::numeric_limits<double>::infinity();
    for (const AtomSphere& a : atoms) smallest = std::min(smallest, a.r);
    if (!(weld_eps < smallest)) {
        char msg[160];
        std::snprintf(msg, sizeof msg, "weld_eps (%g) must be smaller than the smallest atom radius (%g)", weld_eps,
                      smallest);
        return MeshError{MeshError::Kind::Invalid, msg};
    }
    const Vec3 shift = centring_shift(atoms);
    Expected<SesMeshResult> result =
        mesh_ses_here(local_atoms(atoms, shift), n_theta, n_phi, probe, grid, weld_eps, sdf_spacing);
    if (result.ok() && !is_zero(shift)) move_vertices(result.value().mesh, shift);
    return result;
}

}  // namespace core::surface
