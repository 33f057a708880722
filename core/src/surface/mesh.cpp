#include "core/surface/mesh.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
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

// Triangles or vertices per parallel work item.
constexpr std::size_t kBlock = 16384;

double triangle_area(const SurfaceMesh& m, const Triangle& t) {
    const Vec3& p0 = m.vertices[t[0]];
    return 0.5 * norm(cross(sub(m.vertices[t[1]], p0), sub(m.vertices[t[2]], p0)));
}

double volume_term(const SurfaceMesh& m, const Triangle& t) {
    return dot(m.vertices[t[0]], cross(m.vertices[t[1]], m.vertices[t[2]])) / 6.0;
}

// Every edge use grouped by undirected edge, built in linear time by bucketing on the smaller
// vertex: bucket u holds the uses whose edge is (u, w) with w >= u, sorted by (w, triangle,
// slot), so the uses of one edge form a run, runs come in increasing key order and uses in a
// run in increasing (triangle, slot) order. Idx must hold 3 * triangle count.
template <class Idx>
class EdgeTable {
public:
    explicit EdgeTable(std::span<const Triangle> triangles) {
        const std::size_t n_tri = triangles.size();
        // Every block holds at least one triangle, so the largest index over the blocks is the
        // largest used.
        std::vector<std::uint32_t> block_max(core::block_count(n_tri, kBlock), 0);
        core::parallel_for_blocks(n_tri, kBlock, [&](std::size_t b, std::size_t lo, std::size_t hi) {
            for (std::size_t t = lo; t < hi; ++t)
                block_max[b] = std::max({block_max[b], triangles[t][0], triangles[t][1], triangles[t][2]});
        });
        const std::size_t nv = n_tri == 0 ? 0 : std::size_t(*std::max_element(block_max.begin(), block_max.end())) + 1;
        nv_ = nv;
        start_.assign(nv + 1, 0);
        core::parallel_for_blocks(n_tri, kBlock, [&](std::size_t, std::size_t lo, std::size_t hi) {
            for (std::size_t t = lo; t < hi; ++t)
                for (int s = 0; s < 3; ++s)
                    std::atomic_ref<Idx>(start_[std::min(triangles[t][s], triangles[t][(s + 1) % 3]) + 1])
                        .fetch_add(1, std::memory_order_relaxed);
        });
        for (std::size_t v = 0; v < nv; ++v) start_[v + 1] += start_[v];
        // Every entry is written by the fill, so the arrays start uninitialised (and their pages
        // are first touched by the parallel fill rather than by one zeroing thread).
        other_.reset(new std::uint32_t[3 * n_tri]);
        use_.reset(new Idx[3 * n_tri]);
        std::vector<Idx> fill(start_.begin(), start_.end() - 1);
        core::parallel_for_blocks(n_tri, kBlock, [&](std::size_t, std::size_t lo, std::size_t hi) {
            for (std::size_t t = lo; t < hi; ++t)
                for (int s = 0; s < 3; ++s) {
                    const std::uint32_t x = triangles[t][s], y = triangles[t][(s + 1) % 3];
                    const Idx at = std::atomic_ref<Idx>(fill[std::min(x, y)]).fetch_add(1, std::memory_order_relaxed);
                    other_[at] = std::max(x, y);
                    use_[at] = static_cast<Idx>(3 * t + s);
                }
        });
        // The parallel fill leaves each bucket in any order; sorting on the full (other, use)
        // pair makes the table the same for every schedule. Buckets hold a handful of uses.
        core::parallel_for_blocks(nv, kBlock, [&](std::size_t, std::size_t lo, std::size_t hi) {
            for (std::size_t v = lo; v < hi; ++v)
                for (Idx i = start_[v] + 1; i < start_[v + 1]; ++i)
                    for (Idx j = i; j > start_[v] && (other_[j - 1] > other_[j] ||
                                                      (other_[j - 1] == other_[j] && use_[j - 1] > use_[j]));
                         --j) {
                        std::swap(other_[j - 1], other_[j]);
                        std::swap(use_[j - 1], use_[j]);
                    }
        });
    }

    // f(begin, end) for every run in key order, on the calling thread.
    template <class F>
    void for_runs(F&& f) const {
        for (std::size_t v = 0; v < nv_; ++v) runs_of(v, f);
    }
    // The number of edges not used by exactly two triangles, in parallel over the buckets.
    std::size_t count_open() const {
        std::vector<std::size_t> open(core::block_count(nv_, kBlock), 0);
        core::parallel_for_blocks(nv_, kBlock, [&](std::size_t b, std::size_t lo, std::size_t hi) {
            for (std::size_t v = lo; v < hi; ++v)
                runs_of(v, [&](std::size_t i, std::size_t j) { open[b] += j - i != 2; });
        });
        return std::accumulate(open.begin(), open.end(), std::size_t(0));
    }

    std::size_t tri(std::size_t i) const { return std::size_t(use_[i]) / 3; }

private:
    template <class F>
    void runs_of(std::size_t v, F&& f) const {
        for (std::size_t i = start_[v]; i < start_[v + 1];) {
            std::size_t j = i + 1;
            while (j < start_[v + 1] && other_[j] == other_[i]) ++j;
            f(i, j);
            i = j;
        }
    }

    std::size_t nv_ = 0;
    std::vector<Idx> start_;
    std::unique_ptr<std::uint32_t[]> other_;
    std::unique_ptr<Idx[]> use_;
};

// Runs g(table) with the narrowest index type that addresses every edge use.
template <class G>
decltype(auto) with_edge_table(std::span<const Triangle> triangles, G&& g) {
    if (3 * triangles.size() < std::numeric_limits<std::uint32_t>::max())
        return g(EdgeTable<std::uint32_t>(triangles));
    return g(EdgeTable<std::uint64_t>(triangles));
}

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

ComponentMeasure mesh_area_and_volume(const SurfaceMesh& mesh) {
    double area = -0.0, volume = -0.0;
    for (const Triangle& t : mesh.triangles) {
        area += triangle_area(mesh, t);
        volume += volume_term(mesh, t);
    }
    return {volume, area};
}

std::size_t count_open_edges(std::span<const Triangle> triangles) {
    return with_edge_table(triangles, [](const auto& edges) {
        return edges.count_open();
    });
}

bool is_watertight(std::span<const Triangle> triangles) {
    return !triangles.empty() && count_open_edges(triangles) == 0;
}

std::vector<std::size_t> triangle_components(std::span<const Triangle> triangles) {
    const std::size_t n = triangles.size();
    UnionFind uf(n);
    // Joining every use of an edge with its first user gives the same classes as the
    // first-user map walked in triangle order.
    with_edge_table(triangles, [&](const auto& edges) {
        edges.for_runs([&](std::size_t b, std::size_t e) {
            for (std::size_t i = b + 1; i < e; ++i) uf.join(edges.tri(b), edges.tri(i));
        });
    });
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

namespace {

constexpr std::uint32_t kNoTriangle = std::numeric_limits<std::uint32_t>::max();

// The triangles at every vertex in increasing order, a triangle once per corner it has there, so
// every use of an edge (u, w) is found among the triangles at u: 4 bytes per corner and one offset
// per vertex, half of what a table of edge uses takes. Idx must hold 3 * triangle count.
template <class Idx>
class VertexTriangles {
public:
    explicit VertexTriangles(std::span<const Triangle> triangles) : triangles_(triangles) {
        // One pass each, in triangle order, so every list comes out sorted: cheaper than
        // atomic counts and fills followed by sorting the lists, even on several threads.
        std::uint32_t top = 0;
        for (const Triangle& t : triangles) top = std::max({top, t[0], t[1], t[2]});
        const std::size_t nv = triangles.empty() ? 0 : std::size_t(top) + 1;
        start_.assign(nv + 1, 0);
        for (const Triangle& t : triangles)
            for (std::uint32_t x : t) ++start_[x + 1];
        for (std::size_t v = 0; v < nv; ++v) start_[v + 1] += start_[v];
        tris_.reset(new std::uint32_t[3 * triangles.size()]);
        for (std::size_t t = 0; t < triangles.size(); ++t)
            for (std::uint32_t x : triangles[t]) tris_[start_[x]++] = std::uint32_t(t);
        for (std::size_t v = nv; v > 0; --v) start_[v] = start_[v - 1];
        start_[0] = 0;
    }

    // What lies across corner e's edge of triangle s: the other use when the edge has exactly
    // two (possibly s itself), else none; `same` when that use runs the edge the same way;
    // `open` on the first use of an edge that does not have two.
    struct Across {
        std::uint32_t t = kNoTriangle;
        bool same = false, open = false;
    };
    // For the three corners' edges of s at once: the triangles at corner 0 carry the uses of
    // edges 0 and 2, those at corner 1 the uses of edge 1.
    void across_all(std::uint32_t s, Across out[3]) const {
        const Triangle& S = triangles_[s];
        Query q[3] = {{S[0], S[1], 0}, {S[1], S[2], 1}, {S[2], S[0], 2}};
        Query* at_0[2] = {&q[0], &q[2]};
        Query* at_1[1] = {&q[1]};
        scan(s, S[0], at_0, 2);
        scan(s, S[1], at_1, 1);
        for (int e = 0; e < 3; ++e) {
            const Query& x = q[e];
            if (x.count == 2) out[e] = {x.other_t, triangles_[x.other_t][x.other_k] == x.a, false};
            else out[e] = {kNoTriangle, false, x.first_t == s && x.first_k == e};
        }
    }

private:
    struct Query {
        std::uint32_t a, b;  // the edge as corner e of s runs it
        int e;
        std::size_t count = 0;
        std::uint32_t first_t = 0, other_t = 0;
        int first_k = 0, other_k = 0;
    };
    void scan(std::uint32_t s, std::uint32_t u, Query* const* qs, int nq) const {
        for (Idx i = start_[u]; i < start_[u + 1]; ++i) {
            const std::uint32_t t = tris_[i];
            if (i > start_[u] && tris_[i - 1] == t) continue;
            const Triangle& T = triangles_[t];
            for (int m = 0; m < nq; ++m) {
                Query& q = *qs[m];
                const std::uint32_t w = q.a == u ? q.b : q.a;
                // Most triangles at u lack w, and then use no edge (u, w).
                if (T[0] != w && T[1] != w && T[2] != w) continue;
                for (int k = 0; k < 3; ++k) {
                    const std::uint32_t x = T[k], y = T[(k + 1) % 3];
                    if (!((x == q.a && y == q.b) || (x == q.b && y == q.a))) continue;
                    if (q.count++ == 0) {
                        q.first_t = t;
                        q.first_k = k;
                    }
                    if (t != s || k != q.e) {
                        q.other_t = t;
                        q.other_k = k;
                    }
                }
            }
        }
    }

    std::span<const Triangle> triangles_;
    std::vector<Idx> start_;
    std::unique_ptr<std::uint32_t[]> tris_;
};

// The walk itself: from the lowest unvisited triangle, depth first, each neighbour across a
// two-sided edge reversed when needed. Reversing swaps corners 1 and 2, so a reversed
// triangle's slots 0, 1, 2 are its given slots 2, 1, 0; the walk takes them in that order, as
// it would on the reversed list.
template <class Table>
void walk_in_order(std::size_t n, const Table& table, std::vector<std::uint8_t>& flip) {
    std::vector<std::uint8_t> visited(n, 0);
    std::vector<std::uint32_t> stack;
    for (std::size_t j = 0; j < n; ++j) {
        if (visited[j]) continue;
        visited[j] = 1;
        stack.push_back(static_cast<std::uint32_t>(j));
        while (!stack.empty()) {
            const std::uint32_t s = stack.back();
            stack.pop_back();
            typename Table::Across across[3];
            table.across_all(s, across);
            for (int k = 0; k < 3; ++k) {
                const int e = flip[s] ? 2 - k : k;
                const auto& x = across[e];
                if (x.t == kNoTriangle || x.t == s || visited[x.t]) continue;
                flip[x.t] = flip[s] ^ std::uint8_t(x.same);
                visited[x.t] = 1;
                stack.push_back(x.t);
            }
        }
    }
}

// Where every piece can be wound consistently, the walk's result does not depend on its
// order: each triangle is reversed exactly when its parity relative to the lowest triangle of
// its piece says so. Parities are found by walks inside blocks in parallel, joined across
// blocks by a union-find over the block-local pieces; false (flip undefined) when some piece
// cannot be wound consistently, where only the walk in order defines the result. The block
// walks meet every edge use once and count the open edges on the way.
template <class Table>
bool orient_by_parity(std::size_t n, const Table& table, std::vector<std::uint8_t>& flip, std::size_t& open) {
    constexpr int kSpanBits = 16;
    constexpr std::size_t kSpan = std::size_t(1) << kSpanBits;
    const std::size_t spans = core::block_count(n, kSpan);
    // Block-local piece of each triangle, numbered within its block in order of their lowest
    // triangles (a block has room for no more pieces than 16 bits count), and in `flip` the
    // reversal relative to that lowest triangle (bit 0) and whether the walk has been there
    // (bit 1).
    constexpr std::uint8_t kSeen = 2;
    std::vector<std::uint16_t> piece(n);
    std::vector<std::uint32_t> pieces_in(spans + 1, 0);
    struct Pending {
        std::uint32_t s, t;
        std::uint8_t parity;  // reversal of t relative to s's piece
    };
    std::vector<std::vector<Pending>> pending(spans);
    std::vector<std::size_t> open_in(spans, 0);
    std::atomic<bool> inconsistent{false};
    core::parallel_for_blocks(n, kSpan, [&](std::size_t blk, std::size_t lo, std::size_t hi) {
        std::vector<std::uint32_t> stack;
        std::uint32_t count = 0;
        for (std::size_t j = lo; j < hi; ++j) {
            if (flip[j] & kSeen) continue;
            piece[j] = static_cast<std::uint16_t>(count++);
            flip[j] = kSeen;
            stack.push_back(static_cast<std::uint32_t>(j));
            while (!stack.empty()) {
                const std::uint32_t s = stack.back();
                stack.pop_back();
                typename Table::Across across[3];
                table.across_all(s, across);
                for (int e = 0; e < 3; ++e) {
                    const auto& x = across[e];
                    open_in[blk] += x.open;
                    if (x.t == kNoTriangle || x.t == s) continue;
                    const std::uint8_t want = (flip[s] & 1u) ^ std::uint8_t(x.same);
                    if (x.t < lo || x.t >= hi) {
                        if (x.t > s) pending[blk].push_back({s, x.t, want});
                    } else if (!(flip[x.t] & kSeen)) {
                        piece[x.t] = piece[j];
                        flip[x.t] = kSeen | want;
                        stack.push_back(x.t);
                    } else if ((flip[x.t] & 1u) != want) {
                        inconsistent.store(true, std::memory_order_relaxed);
                    }
                }
            }
        }
        pieces_in[blk + 1] = count;
    });
    open = std::accumulate(open_in.begin(), open_in.end(), std::size_t(0));
    if (inconsistent.load()) return false;
    for (std::size_t b = 0; b < spans; ++b) pieces_in[b + 1] += pieces_in[b];
    auto global = [&](std::size_t t) { return pieces_in[t >> kSpanBits] + piece[t]; };
    // Union-find over the pieces with the parity of each relative to its parent; the lower
    // piece stays root, so a set's root holds its lowest triangle, where the walk starts.
    const std::size_t n_pieces = pieces_in[spans];
    std::vector<std::uint32_t> parent(n_pieces);
    std::iota(parent.begin(), parent.end(), 0u);
    std::vector<std::uint8_t> up(n_pieces, 0);
    auto find = [&](std::uint32_t x) {
        std::uint8_t p = 0;
        std::uint32_t r = x;
        while (parent[r] != r) {
            p ^= up[r];
            r = parent[r];
        }
        for (std::uint32_t y = x, q = p; y != r;) {
            const std::uint32_t next = parent[y];
            const std::uint8_t step = up[y];
            parent[y] = r;
            up[y] = std::uint8_t(q);
            q ^= step;
            y = next;
        }
        return std::pair{r, p};
    };
    for (const auto& list : pending)
        for (const Pending& l : list) {
            const auto [ra, pa] = find(global(l.s));
            const auto [rb, pb] = find(global(l.t));
            const std::uint8_t rel = pa ^ l.parity ^ (flip[l.t] & 1u) ^ pb;  // reversal of rb relative to ra
            if (ra == rb) {
                if (rel != 0) return false;
                continue;
            }
            parent[std::max(ra, rb)] = std::min(ra, rb);
            up[std::max(ra, rb)] = rel;
        }
    // Every piece then points at its set's root with its parity relative to it.
    for (std::uint32_t c = 0; c < n_pieces; ++c) find(c);
    core::parallel_for_blocks(n, kBlock, [&](std::size_t, std::size_t lo, std::size_t hi) {
        for (std::size_t t = lo; t < hi; ++t) flip[t] = (flip[t] & 1u) ^ up[global(t)];
    });
    return true;
}

template <class Idx>
std::size_t orient_with(std::span<Triangle> triangles) {
    // The neighbours are read from the given winding; the reversals are applied at the end.
    const std::size_t n = triangles.size();
    std::vector<std::uint8_t> flip(n, 0);
    std::size_t open = 0;
    {
        const VertexTriangles<Idx> table(triangles);
        if (!orient_by_parity(n, table, flip, open)) {
            std::fill(flip.begin(), flip.end(), 0);
            walk_in_order(n, table, flip);
        }
    }
    core::parallel_for_blocks(n, kBlock, [&](std::size_t, std::size_t lo, std::size_t hi) {
        for (std::size_t t = lo; t < hi; ++t)
            if (flip[t]) std::swap(triangles[t][1], triangles[t][2]);
    });
    return open;
}

}  // namespace

std::size_t orient_consistently_counting_open(std::span<Triangle> triangles) {
    if (3 * triangles.size() < std::numeric_limits<std::uint32_t>::max()) return orient_with<std::uint32_t>(triangles);
    return orient_with<std::uint64_t>(triangles);
}

void orient_consistently(std::span<Triangle> triangles) { orient_consistently_counting_open(triangles); }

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
