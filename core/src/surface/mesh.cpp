#include "core/surface/mesh.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/threads.hpp"

namespace core::surface {

namespace {

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }

std::uint64_t edge_key(std::uint32_t a, std::uint32_t b) {
    if (a > b) std::swap(a, b);
    return (static_cast<std::uint64_t>(a) << 32) | b;
}

std::uint64_t slot_key(const Triangle& t, int slot) { return edge_key(t[slot], t[(slot + 1) % 3]); }

double triangle_area(const SurfaceMesh& m, const Triangle& t) {
    const Vec3& p0 = m.vertices[t[0]];
    return 0.5 * norm(cross(sub(m.vertices[t[1]], p0), sub(m.vertices[t[2]], p0)));
}

double volume_term(const SurfaceMesh& m, const Triangle& t) {
    return dot(m.vertices[t[0]], cross(m.vertices[t[1]], m.vertices[t[2]])) / 6.0;
}

// Every edge use grouped by undirected edge: the uses of one edge form a run, runs in
// increasing key order, uses in a run in increasing (triangle, slot) order. Built by bucketing
// on the smaller vertex, which is linear where sorting all uses is not.
class EdgeTable {
public:
    explicit EdgeTable(std::span<const Triangle> triangles) {
        std::uint64_t nv = 0;
        for (const Triangle& t : triangles) nv = std::max<std::uint64_t>({nv, t[0] + 1ull, t[1] + 1ull, t[2] + 1ull});
        const std::size_t n_uses = 3 * triangles.size();
        std::vector<std::size_t> start(nv + 1, 0);
        for (const Triangle& t : triangles)
            for (int s = 0; s < 3; ++s) ++start[std::min(t[s], t[(s + 1) % 3]) + 1];
        for (std::size_t v = 0; v < nv; ++v) start[v + 1] += start[v];
        other_.resize(n_uses);
        use_.resize(n_uses);
        std::vector<std::size_t> fill(start.begin(), start.end() - 1);
        for (std::size_t t = 0; t < triangles.size(); ++t)
            for (int s = 0; s < 3; ++s) {
                const std::uint32_t a = triangles[t][s], b = triangles[t][(s + 1) % 3];
                const std::size_t at = fill[std::min(a, b)]++;
                other_[at] = std::max(a, b);
                use_[at] = 3 * t + s;
            }
        // Within a bucket the uses are in (triangle, slot) order; a stable sort on the larger
        // vertex makes the runs while keeping that order.
        core::parallel_for_index((nv + 4095) / 4096, [&](std::size_t block) {
            const std::size_t v_end = std::min<std::size_t>(nv, (block + 1) * 4096);
            for (std::size_t v = block * 4096; v < v_end; ++v)
                for (std::size_t i = start[v] + 1; i < start[v + 1]; ++i)
                    for (std::size_t j = i; j > start[v] && other_[j - 1] > other_[j]; --j) {
                        std::swap(other_[j - 1], other_[j]);
                        std::swap(use_[j - 1], use_[j]);
                    }
        });
        run_start_.reserve(n_uses / 2 + 1);
        for (std::size_t v = 0; v < nv; ++v)
            for (std::size_t i = start[v]; i < start[v + 1]; ++i)
                if (i == start[v] || other_[i] != other_[i - 1]) run_start_.push_back(i);
        run_start_.push_back(n_uses);
    }

    std::size_t runs() const { return run_start_.size() - 1; }
    std::size_t run_begin(std::size_t r) const { return run_start_[r]; }
    std::size_t run_end(std::size_t r) const { return run_start_[r + 1]; }
    // The use at position i: triangle and slot (edge from corner slot to the next corner).
    std::size_t tri(std::size_t i) const { return use_[i] / 3; }
    int slot(std::size_t i) const { return static_cast<int>(use_[i] % 3); }

private:
    std::vector<std::uint32_t> other_;
    std::vector<std::size_t> use_;
    std::vector<std::size_t> run_start_;
};

class UnionFind {
public:
    explicit UnionFind(std::size_t n) : parent_(n) { std::iota(parent_.begin(), parent_.end(), 0); }
    std::size_t find(std::size_t x) {
        while (parent_[x] != x) {
            parent_[x] = parent_[parent_[x]];
            x = parent_[x];
        }
        return x;
    }
    void join(std::size_t a, std::size_t b) {
        a = find(a);
        b = find(b);
        if (a != b) parent_[std::max(a, b)] = std::min(a, b);
    }

private:
    std::vector<std::size_t> parent_;
};

}  // namespace

double mesh_area(const SurfaceMesh& mesh) {
    double sum = -0.0;
    for (const Triangle& t : mesh.triangles) sum += triangle_area(mesh, t);
    return sum;
}

double mesh_signed_volume(const SurfaceMesh& mesh) {
    double sum = -0.0;
    for (const Triangle& t : mesh.triangles) sum += volume_term(mesh, t);
    return sum;
}

std::size_t count_open_edges(std::span<const Triangle> triangles) {
    const EdgeTable edges(triangles);
    std::size_t open = 0;
    for (std::size_t r = 0; r < edges.runs(); ++r)
        if (edges.run_end(r) - edges.run_begin(r) != 2) ++open;
    return open;
}

bool is_watertight(std::span<const Triangle> triangles) {
    return !triangles.empty() && count_open_edges(triangles) == 0;
}

std::vector<std::size_t> triangle_components(std::span<const Triangle> triangles) {
    const std::size_t n = triangles.size();
    UnionFind uf(n);
    // Joining every use of an edge with its first user gives the same classes as the
    // first-user map walked in triangle order.
    const EdgeTable edges(triangles);
    for (std::size_t r = 0; r < edges.runs(); ++r)
        for (std::size_t i = edges.run_begin(r) + 1; i < edges.run_end(r); ++i)
            uf.join(edges.tri(edges.run_begin(r)), edges.tri(i));
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<std::size_t> label_of_root(n, kNone);
    std::vector<std::size_t> labels(n);
    std::size_t next = 0;
    for (std::size_t t = 0; t < n; ++t) {
        const std::size_t r = uf.find(t);
        if (label_of_root[r] == kNone) label_of_root[r] = next++;
        labels[t] = label_of_root[r];
    }
    return labels;
}

std::size_t component_count(std::span<const std::size_t> labels) {
    std::size_t n = 0;
    for (std::size_t l : labels) n = std::max(n, l + 1);
    return n;
}

std::vector<ComponentMeasure> component_volumes_areas(const SurfaceMesh& mesh) {
    const std::vector<std::size_t> labels = triangle_components(mesh.triangles);
    std::vector<ComponentMeasure> out(component_count(labels));
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
        out[labels[t]].volume += volume_term(mesh, mesh.triangles[t]);
        out[labels[t]].area += triangle_area(mesh, mesh.triangles[t]);
    }
    return out;
}

namespace {

std::vector<double> winding_numbers(const SurfaceMesh& mesh, std::span<const std::size_t> labels,
                                    std::size_t n_components, const Vec3& p) {
    std::vector<double> sums(n_components, 0.0);
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
        const Triangle& tri = mesh.triangles[t];
        const Vec3 a = sub(mesh.vertices[tri[0]], p);
        const Vec3 b = sub(mesh.vertices[tri[1]], p);
        const Vec3 c = sub(mesh.vertices[tri[2]], p);
        const double la = norm(a), lb = norm(b), lc = norm(c);
        // Solid angle of the triangle seen from p (Van Oosterom-Strackee).
        const double num = dot(a, cross(b, c));
        const double den = la * lb * lc + dot(a, b) * lc + dot(b, c) * la + dot(a, c) * lb;
        sums[labels[t]] += 2.0 * std::atan2(num, den);
    }
    for (double& s : sums) s /= 12.566370614359172;
    return sums;
}

std::vector<std::size_t> nesting_depths(const SurfaceMesh& mesh,
                                        std::span<const std::size_t> labels,
                                        std::size_t n_components) {
    std::vector<std::size_t> depths(n_components, 0);
    std::vector<bool> seen(n_components, false);
    std::vector<Vec3> reps(n_components);
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
        if (seen[labels[t]]) continue;
        seen[labels[t]] = true;
        reps[labels[t]] = mesh.vertices[mesh.triangles[t][0]];
    }
    for (std::size_t c = 0; c < n_components; ++c) {
        const Vec3& p = reps[c];
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) continue;
        const std::vector<double> w = winding_numbers(mesh, labels, n_components, p);
        std::size_t depth = 0;
        for (std::size_t o = 0; o < n_components; ++o)
            if (o != c && std::fabs(w[o]) > 0.5) ++depth;
        depths[c] = depth;
    }
    return depths;
}

}  // namespace

std::vector<double> component_winding_numbers(const SurfaceMesh& mesh, const Vec3& p) {
    const std::vector<std::size_t> labels = triangle_components(mesh.triangles);
    return winding_numbers(mesh, labels, component_count(labels), p);
}

std::vector<std::size_t> component_nesting_depths(const SurfaceMesh& mesh) {
    const std::vector<std::size_t> labels = triangle_components(mesh.triangles);
    return nesting_depths(mesh, labels, component_count(labels));
}

bool orient_components_outward(SurfaceMesh& mesh) {
    const std::vector<std::size_t> labels = triangle_components(mesh.triangles);
    const std::size_t n = component_count(labels);
    const std::vector<std::size_t> depths = nesting_depths(mesh, labels, n);
    std::vector<double> volumes(n, 0.0);
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t)
        volumes[labels[t]] += volume_term(mesh, mesh.triangles[t]);
    std::vector<bool> flip(n, false);
    for (std::size_t c = 0; c < n; ++c) {
        if (volumes[c] == 0.0) continue;
        const bool positive = volumes[c] > 0.0;
        const bool body = depths[c] % 2 == 0;
        flip[c] = positive != body;
    }
    bool any = false;
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
        if (!flip[labels[t]]) continue;
        std::swap(mesh.triangles[t][1], mesh.triangles[t][2]);
        any = true;
    }
    return any;
}

void orient_consistently(std::span<Triangle> triangles) {
    // Across each slot, the other triangle of a two-sided edge; boundary and non-manifold edges
    // propagate nothing. The keys do not change when a triangle is reversed, so this is built once.
    constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::array<std::uint32_t, 3>> across(triangles.size(), {kNone, kNone, kNone});
    {
        const EdgeTable edges(triangles);
        for (std::size_t r = 0; r < edges.runs(); ++r) {
            const std::size_t b = edges.run_begin(r);
            if (edges.run_end(r) - b != 2) continue;
            across[edges.tri(b)][edges.slot(b)] = static_cast<std::uint32_t>(edges.tri(b + 1));
            across[edges.tri(b + 1)][edges.slot(b + 1)] = static_cast<std::uint32_t>(edges.tri(b));
        }
    }
    auto has_directed = [](const Triangle& t, std::uint32_t u, std::uint32_t v) {
        return (t[0] == u && t[1] == v) || (t[1] == u && t[2] == v) || (t[2] == u && t[0] == v);
    };
    // Reversing swaps corners 1 and 2, which permutes the slots: slot 0 (0-1) becomes 2 (2-0),
    // slot 1 (1-2) stays, slot 2 (2-0) becomes 0 (0-1).
    auto reverse = [&](std::uint32_t t) {
        std::swap(triangles[t][1], triangles[t][2]);
        std::swap(across[t][0], across[t][2]);
    };
    std::vector<bool> visited(triangles.size(), false);
    std::vector<std::uint32_t> stack;
    for (std::size_t j = 0; j < triangles.size(); ++j) {
        if (visited[j]) continue;
        visited[j] = true;
        stack.push_back(static_cast<std::uint32_t>(j));
        while (!stack.empty()) {
            const std::uint32_t s = stack.back();
            stack.pop_back();
            for (int e = 0; e < 3; ++e) {
                const std::uint32_t t = across[s][e];
                if (t == kNone || t == s || visited[t]) continue;
                const std::uint32_t u = triangles[s][e];
                const std::uint32_t v = triangles[s][(e + 1) % 3];
                if (has_directed(triangles[t], u, v)) reverse(t);
                visited[t] = true;
                stack.push_back(t);
            }
        }
    }
}

bool segment_crosses_triangle(const Vec3& p, const Vec3& q, const Vec3& a, const Vec3& b,
                              const Vec3& c) {
    constexpr double kEps = 1e-9;
    constexpr double kHigh = 0.999999999;
    const Vec3 d = sub(q, p);
    const Vec3 e1 = sub(b, a);
    const Vec3 e2 = sub(c, a);
    const Vec3 h = cross(d, e2);
    const double det = dot(e1, h);
    if (std::fabs(det) <= kEps * norm(e1) * norm(h)) return false;
    const double inv = 1.0 / det;
    const Vec3 s = sub(p, a);
    const double u = dot(s, h) * inv;
    if (u <= kEps || u >= kHigh) return false;
    const Vec3 r = cross(s, e1);
    const double v = dot(d, r) * inv;
    if (v <= kEps || u + v >= kHigh) return false;
    const double t = dot(e2, r) * inv;
    return t > kEps && t < kHigh;
}

}  // namespace core::surface
