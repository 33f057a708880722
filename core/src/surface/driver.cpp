// The hybrid SES mesher: analytic with deterministic jittered retries, grid fallback, and the
// clean-up that turns the analytic triangle soup into one closed, outward-wound mesh.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>

#include "core/surface/analytic.hpp"
#include "core/threads.hpp"
#include "diagnostics/cancel.hpp"
#include "core/surface/ses.hpp"
#include "numeric.hpp"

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


}  // namespace

namespace {

// Vertices or triangles per parallel work item.
constexpr std::size_t kBlock = 16384;

// Sorts words whose low halves ascend in the given order by their high halves, keeping that
// order among equal high halves: the full words end up ascending. A stable radix sort, 11 bits
// a pass, each pass counting per block in parallel and scattering block by block, so the result
// does not depend on the schedule.
// Buffers here are written in full by parallel loops before they are read, so they start
// uninitialised: zeroing them on one thread would cost as much as filling them.
template <class T>
std::unique_ptr<T[]> uninitialised(std::size_t n) {
    return std::unique_ptr<T[]>(new T[n]);
}

void sort_by_high_half(std::unique_ptr<std::uint64_t[]>& words, std::size_t n) {
    const std::size_t blocks = core::block_count(n, kBlock);
    constexpr int kBits = 11;
    constexpr std::size_t kBuckets = std::size_t(1) << kBits;
    std::unique_ptr<std::uint64_t[]> other = uninitialised<std::uint64_t>(n);
    std::vector<std::size_t> counts(blocks * kBuckets);
    for (int shift = 32; shift < 64; shift += kBits) {
        auto digit = [&](std::uint64_t w) { return std::size_t(w >> shift) & (kBuckets - 1); };
        std::fill(counts.begin(), counts.end(), 0);
        core::parallel_for_blocks(n, kBlock, [&](std::size_t b, std::size_t lo, std::size_t hi) {
            std::size_t* c = counts.data() + b * kBuckets;
            for (std::size_t i = lo; i < hi; ++i) ++c[digit(words[i])];
        });
        // Exclusive offsets in (digit, block) order.
        std::size_t at = 0;
        for (std::size_t d = 0; d < kBuckets; ++d)
            for (std::size_t b = 0; b < blocks; ++b) {
                const std::size_t c = counts[b * kBuckets + d];
                counts[b * kBuckets + d] = at;
                at += c;
            }
        core::parallel_for_blocks(n, kBlock, [&](std::size_t b, std::size_t lo, std::size_t hi) {
            std::size_t* c = counts.data() + b * kBuckets;
            for (std::size_t i = lo; i < hi; ++i) other[c[digit(words[i])]++] = words[i];
        });
        words.swap(other);
    }
}

// Merges vertices within weld_eps and drops triangles that collapse. A vertex takes the first
// earlier kept vertex within weld_eps, scanning the 27 cells of edge weld_eps around its own
// (dx, then dy, then dz, each -1, 0, 1) and each cell in insertion order. The candidates are
// found through coarser cells sorted once, which gives the same first match without a hash
// lookup per fine cell: most vertices have nothing near them.
}  // namespace

namespace {

// `chained`: vertices within weld_eps of each other join, and so do chains of them (each
// cluster becomes its lowest vertex); otherwise the first-kept rule of weld_vertices.
void weld(SurfaceMesh& mesh, double weld_eps, bool chained) {
    const std::size_t n = mesh.vertices.size();
    const double inv = 1.0 / weld_eps;
    // Candidates are found through coarse cells, sorted once; any coarse edge finds the same
    // ones. This edge keeps most searches inside the vertex's own cell while cells stay nearly
    // empty at the spacing of the analytic samples.
    const double inv_coarse = 1.0 / std::max(2.0 * weld_eps, std::min(256.0 * weld_eps, 0.005));
    auto cell = [](const Vec3& p, double scale_by) {
        return CellKey{saturating_key(std::floor(p[0] * scale_by)), saturating_key(std::floor(p[1] * scale_by)),
                       saturating_key(std::floor(p[2] * scale_by))};
    };
    // Each vertex as one 64-bit word: a 32-bit hash of its coarse cell above its index. Cells
    // that collide share a run, which only adds vertices the distance test rejects.
    auto hashed = [](const CellKey& k) {
        return splitmix_output(std::uint64_t(k.x) * 0x9e3779b97f4a7c15ULL ^ std::uint64_t(k.y) * 0xc2b2ae3d27d4eb4fULL ^
                               std::uint64_t(k.z) * 0x165667b19e3779f9ULL) >> 32 << 32;
    };
    constexpr std::uint64_t kIndexBits = 0xffffffffULL;
    const std::size_t n_blocks = core::block_count(n, kBlock);
    std::unique_ptr<std::uint64_t[]> locs = uninitialised<std::uint64_t>(n);
    core::parallel_for_blocks(n, kBlock, [&](std::size_t, std::size_t lo, std::size_t hi) {
        for (std::size_t v = lo; v < hi; ++v) locs[v] = hashed(cell(mesh.vertices[v], inv_coarse)) | v;
    });
    sort_by_high_half(locs, n);
    std::unique_ptr<std::uint32_t[]> pos = uninitialised<std::uint32_t>(n);
    core::parallel_for_blocks(n, kBlock, [&](std::size_t, std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) pos[locs[i] & kIndexBits] = std::uint32_t(i);
    });
    // Candidates first, in parallel: every earlier vertex within weld_eps whose fine cell is
    // among the 27 around the vertex's own. Which of them are kept is only known in order.
    // With each candidate, its fine-cell offset as one number ordered like (dx, dy, dz).
    struct Candidate {
        std::uint32_t v, u;
        std::uint8_t offset;
    };
    std::vector<std::vector<Candidate>> found(n_blocks);
    core::parallel_for_blocks(n, kBlock, [&](std::size_t b, std::size_t lo_v, std::size_t hi_v) {
        auto& out = found[b];
        for (std::size_t v = lo_v; v < hi_v; ++v) {
            // The own run's place in the sorted words is a cache miss per vertex; fetching it a
            // few vertices ahead hides most of it.
            if (v + 16 < hi_v) __builtin_prefetch(locs.get() + (pos[v + 16] > 0 ? pos[v + 16] - 1 : 0));
            const Vec3& p = mesh.vertices[v];
            const CellKey fine = cell(p, inv);
            const CellKey own = cell(p, inv_coarse);
            const CellKey lo = cell(sub(p, {weld_eps, weld_eps, weld_eps}), inv_coarse);
            const CellKey hi = cell(add(p, {weld_eps, weld_eps, weld_eps}), inv_coarse);
            auto consider = [&](std::uint32_t u) {
                const Vec3& q = mesh.vertices[u];
                if (!(std::sqrt(dist2(q, p)) <= weld_eps)) return;
                const CellKey f = cell(q, inv);
                if (std::llabs(f.x - fine.x) > 1 || std::llabs(f.y - fine.y) > 1 || std::llabs(f.z - fine.z) > 1) return;
                out.push_back({std::uint32_t(v), u, std::uint8_t((f.x - fine.x + 1) * 9 + (f.y - fine.y + 1) * 3 + (f.z - fine.z + 1))});
            };
            for (std::int64_t cx = lo.x; cx <= hi.x; ++cx)
                for (std::int64_t cy = lo.y; cy <= hi.y; ++cy)
                    for (std::int64_t cz = lo.z; cz <= hi.z; ++cz) {
                        const CellKey k{cx, cy, cz};
                        if (k == own) {
                            // The earlier vertices of the own run sit just before this one.
                            const std::uint64_t key = locs[pos[v]] & ~kIndexBits;
                            for (std::size_t i = pos[v]; i > 0 && (locs[i - 1] & ~kIndexBits) == key; --i)
                                consider(std::uint32_t(locs[i - 1] & kIndexBits));
                            continue;
                        }
                        const std::uint64_t key = hashed(k);
                        const std::uint64_t* end = locs.get() + n;
                        for (const std::uint64_t* it = std::lower_bound(static_cast<const std::uint64_t*>(locs.get()), end, key);
                             it != end && (*it & ~kIndexBits) == key && (*it & kIndexBits) < v; ++it)
                            consider(std::uint32_t(*it & kIndexBits));
                    }
        }
    });
    locs.reset();
    pos.reset();
    // In order: a vertex takes the first kept candidate in the 27-cell scan order (dx, then dy,
    // then dz, each -1, 0, 1), and within a cell the earliest kept; else it is kept.
    constexpr std::uint32_t kNew = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> image(n, kNew);
    std::vector<bool> kept(n, false);
    std::vector<Vec3> welded;
    welded.reserve(n);
    if (chained) {
        // Union by the lower root, so every root is its cluster's lowest vertex.
        std::vector<std::uint32_t> root(n);
        for (std::size_t v = 0; v < n; ++v) root[v] = std::uint32_t(v);
        auto find = [&](std::uint32_t x) {
            while (root[x] != x) x = root[x] = root[root[x]];
            return x;
        };
        for (const auto& block_found : found)
            for (const Candidate& c : block_found) {
                const std::uint32_t a = find(c.v), b = find(c.u);
                if (a != b) root[std::max(a, b)] = std::min(a, b);
            }
        for (std::size_t v = 0; v < n; ++v) {
            const std::uint32_t r = find(std::uint32_t(v));
            if (r == v) {
                image[v] = static_cast<std::uint32_t>(welded.size());
                welded.push_back(mesh.vertices[v]);
            } else {
                image[v] = image[r];
            }
        }
    }
    std::size_t block = 0, at = 0;
    for (std::size_t v = 0; v < n && !chained; ++v) {
        while (block < n_blocks && at == found[block].size()) {
            ++block;
            at = 0;
        }
        std::uint32_t best = kNew;
        std::pair<std::uint8_t, std::uint32_t> best_order{};
        for (; block < n_blocks && at < found[block].size() && found[block][at].v == v; ++at) {
            const Candidate& c = found[block][at];
            if (!kept[c.u]) continue;
            const std::pair<std::uint8_t, std::uint32_t> order{c.offset, image[c.u]};
            if (best == kNew || order < best_order) {
                best = c.u;
                best_order = order;
            }
        }
        if (best != kNew) {
            image[v] = image[best];
            continue;
        }
        kept[v] = true;
        image[v] = static_cast<std::uint32_t>(welded.size());
        welded.push_back(mesh.vertices[v]);
    }
    found = {};
    mesh.vertices = std::move(welded);
    // Triangles remapped in place in parallel, then the collapsed ones squeezed out in order.
    const std::size_t nt = mesh.triangles.size();
    core::parallel_for_blocks(nt, kBlock, [&](std::size_t, std::size_t lo, std::size_t hi) {
        for (std::size_t t = lo; t < hi; ++t)
            for (std::uint32_t& x : mesh.triangles[t]) x = image[x];
    });
    std::erase_if(mesh.triangles, [](const Triangle& r) { return r[0] == r[1] || r[1] == r[2] || r[0] == r[2]; });
}

}  // namespace

void weld_vertices(SurfaceMesh& mesh, double weld_eps) { weld(mesh, weld_eps, false); }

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
    std::vector<Triangle> kept;
    kept.reserve(mesh.triangles.size());
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t)
        if (!removed[t]) kept.push_back(mesh.triangles[t]);
    mesh.triangles = std::move(kept);
}

// Returns the open-edge count of the cleaned mesh.
std::size_t clean_analytic(SurfaceMesh& mesh, double weld_eps, bool chained) {
    weld(mesh, weld_eps, chained);
    remove_loose_slivers(mesh, weld_eps);
    const std::size_t open = orient_consistently_counting_open(mesh.triangles);
    if (mesh_signed_volume(mesh) < 0.0)
        for (Triangle& t : mesh.triangles) std::swap(t[1], t[2]);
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
            const double L = std::max({norm(sub(p1, p0)), norm(sub(p2, p1)), norm(sub(p0, p2))});
            if (L > 0.0 && norm(cross(sub(p1, p0), sub(p2, p0))) / L < weld_eps) found[b].push_back(t);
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
            mesh_ses_analytic(k == 0 ? set : jittered_atoms(set, k, width), n_theta, n_phi, probe, grid,
                              long_arc_chords);
        std::size_t open = 0;
        if (analytic.ok()) {
            open = clean_analytic(analytic.value(), weld_eps, chained);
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
            const ComponentMeasure measure = mesh_area_and_volume(result.mesh);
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
