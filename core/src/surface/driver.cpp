// The hybrid SES mesher: analytic with deterministic jittered retries, grid fallback, and the
// clean-up that turns the analytic triangle soup into one closed, outward-wound mesh.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <unordered_map>

#include "core/surface/analytic.hpp"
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

struct CellKey {
    std::int64_t x, y, z;
    bool operator==(const CellKey& o) const { return x == o.x && y == o.y && z == o.z; }
};
struct CellKeyHash {
    std::size_t operator()(const CellKey& k) const {
        std::uint64_t h = static_cast<std::uint64_t>(k.x) * 0x9e3779b97f4a7c15ULL;
        h ^= static_cast<std::uint64_t>(k.y) * 0xc2b2ae3d27d4eb4fULL + (h << 6) + (h >> 2);
        h ^= static_cast<std::uint64_t>(k.z) * 0x165667b19e3779f9ULL + (h << 6) + (h >> 2);
        return static_cast<std::size_t>(h);
    }
};

// Merges vertices within weld_eps (first come, first kept) and drops triangles that collapse.
void weld(SurfaceMesh& mesh, double weld_eps) {
    const double inv = 1.0 / weld_eps;
    std::unordered_map<CellKey, std::vector<std::uint32_t>, CellKeyHash> cells;
    std::vector<Vec3> welded;
    std::vector<std::uint32_t> image(mesh.vertices.size());
    for (std::size_t v = 0; v < mesh.vertices.size(); ++v) {
        const Vec3& p = mesh.vertices[v];
        const CellKey k{saturating_key(std::floor(p[0] * inv)), saturating_key(std::floor(p[1] * inv)),
                        saturating_key(std::floor(p[2] * inv))};
        bool found = false;
        for (std::int64_t dx = -1; dx <= 1 && !found; ++dx)
            for (std::int64_t dy = -1; dy <= 1 && !found; ++dy)
                for (std::int64_t dz = -1; dz <= 1 && !found; ++dz) {
                    auto it = cells.find({k.x + dx, k.y + dy, k.z + dz});
                    if (it == cells.end()) continue;
                    for (std::uint32_t w : it->second)
                        if (std::sqrt(dist2(welded[w], p)) <= weld_eps) {
                            image[v] = w;
                            found = true;
                            break;
                        }
                }
        if (found) continue;
        image[v] = static_cast<std::uint32_t>(welded.size());
        cells[k].push_back(image[v]);
        welded.push_back(p);
    }
    std::vector<Triangle> kept;
    kept.reserve(mesh.triangles.size());
    for (const Triangle& t : mesh.triangles) {
        const Triangle r{image[t[0]], image[t[1]], image[t[2]]};
        if (r[0] != r[1] && r[1] != r[2] && r[0] != r[2]) kept.push_back(r);
    }
    mesh.vertices = std::move(welded);
    mesh.triangles = std::move(kept);
}

std::uint64_t edge_key(std::uint32_t a, std::uint32_t b) {
    if (a > b) std::swap(a, b);
    return (std::uint64_t(a) << 32) | b;
}

// Slivers that hang off the surface (no edge shared by exactly two triangles) go; slivers
// embedded in a two-sided surface stay.
void remove_loose_slivers(SurfaceMesh& mesh, double weld_eps) {
    const std::vector<std::size_t> candidates = sliver_candidates(mesh, weld_eps);
    if (candidates.empty()) return;
    std::unordered_map<std::uint64_t, std::size_t> uses;
    for (const Triangle& t : mesh.triangles)
        for (int e = 0; e < 3; ++e) ++uses[edge_key(t[e], t[(e + 1) % 3])];
    std::vector<bool> removed(mesh.triangles.size(), false);
    bool changed = true;
    while (changed) {
        changed = false;
        for (std::size_t c : candidates) {
            if (removed[c]) continue;
            const Triangle& t = mesh.triangles[c];
            bool two_sided = false;
            for (int e = 0; e < 3; ++e) two_sided |= uses[edge_key(t[e], t[(e + 1) % 3])] == 2;
            if (two_sided) continue;
            removed[c] = true;
            changed = true;
            for (int e = 0; e < 3; ++e) --uses[edge_key(t[e], t[(e + 1) % 3])];
        }
    }
    std::vector<Triangle> kept;
    kept.reserve(mesh.triangles.size());
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t)
        if (!removed[t]) kept.push_back(mesh.triangles[t]);
    mesh.triangles = std::move(kept);
}

void clean_analytic(SurfaceMesh& mesh, double weld_eps) {
    weld(mesh, weld_eps);
    remove_loose_slivers(mesh, weld_eps);
    orient_consistently(mesh.triangles);
    if (mesh_signed_volume(mesh) < 0.0)
        for (Triangle& t : mesh.triangles) std::swap(t[1], t[2]);
}

}  // namespace

std::vector<std::size_t> sliver_candidates(const SurfaceMesh& mesh, double weld_eps) {
    std::vector<std::size_t> out;
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
        const Vec3& p0 = mesh.vertices[mesh.triangles[t][0]];
        const Vec3& p1 = mesh.vertices[mesh.triangles[t][1]];
        const Vec3& p2 = mesh.vertices[mesh.triangles[t][2]];
        const double L = std::max({norm(sub(p1, p0)), norm(sub(p2, p1)), norm(sub(p0, p2))});
        if (L > 0.0 && norm(cross(sub(p1, p0), sub(p2, p0))) / L < weld_eps) out.push_back(t);
    }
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

Expected<SesMeshResult> mesh_ses(const std::vector<AtomSphere>& atoms, std::size_t n_theta, std::size_t n_phi,
                                 double probe, double grid, double weld_eps, double sdf_spacing) {
    if (!std::isfinite(weld_eps) || !(weld_eps > 0.0))
        return MeshError{MeshError::Kind::Invalid, "weld tolerance must be positive and finite"};
    bool crossing = false;
    for (unsigned k = 0; k <= 12; ++k) {
        double width = 0.0;
        if (k >= 1) width = crossing ? (k == 1 ? 0.005 : 0.01) : std::min(std::ldexp(1e-4, int(k) - 1), 0.01);
        Expected<SurfaceMesh> analytic =
            mesh_ses_analytic(k == 0 ? atoms : jittered_atoms(atoms, k, width), n_theta, n_phi, probe, grid);
        if (analytic.ok()) {
            if (k >= 1 && env_set("SES_DEBUG_CROSS"))
                std::fprintf(stderr, "[SES_RETRY] recovered at perturbation attempt %u\n", k);
            SesMeshResult result;
            result.mesh = std::move(analytic.value());
            clean_analytic(result.mesh, weld_eps);
            result.method = k == 0 ? SesMeshResult::Method::Analytic : SesMeshResult::Method::AnalyticPerturbed;
            result.attempt = k;
            return result;
        }
        const MeshError& error = analytic.error();
        if (error.kind == MeshError::Kind::TooLarge) return error;
        if (k == 12 || !worth_retry(error.message)) break;
        crossing = contains(error.message, kCrossing);
    }
    Expected<SurfaceMesh> fallback = mesh_ses_grid(atoms, probe, sdf_spacing);
    if (!fallback.ok()) return fallback.error();
    SesMeshResult result;
    result.mesh = std::move(fallback.value());
    result.method = SesMeshResult::Method::NumericalGrid;
    result.grid_spacing = sdf_spacing;
    return result;
}

}  // namespace core::surface
