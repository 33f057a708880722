// Signed-distance-grid SES mesher: the distance to the solvent-accessible boundary is seeded
// exactly next to that boundary and spread by jump flooding; the probe-offset level set is
// extracted by dual contouring.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <unordered_map>

#include "core/env.hpp"
#include "core/surface/ses.hpp"
#include "core/threads.hpp"
#include "diagnostics/cancel.hpp"
#include "numeric.hpp"

namespace core::surface {

namespace {

using detail::add;
using detail::centring_shift;
using detail::dist2;
using detail::is_zero;
using detail::local_atoms;
using detail::saturating_key;

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

using detail::CellKey;
using detail::CellKeyHash;
using detail::cell_of_point;
using Key = CellKey;
using KeyHash = CellKeyHash;

// Atom indices binned by cubic cells in absolute coordinates, atom order kept within a cell.
// Dense over the key box when that box is small (every real molecule); a map otherwise.
class AtomGrid {
public:
    AtomGrid(const std::vector<Vec3>& centres, double cell) : cell_(cell) {
        std::vector<Key> keys(centres.size());
        lo_ = hi_ = Key{0, 0, 0};
        for (std::size_t i = 0; i < centres.size(); ++i) {
            keys[i] = key_of(centres[i]);
            if (i == 0) lo_ = hi_ = keys[i];
            lo_ = {std::min(lo_.x, keys[i].x), std::min(lo_.y, keys[i].y), std::min(lo_.z, keys[i].z)};
            hi_ = {std::max(hi_.x, keys[i].x), std::max(hi_.y, keys[i].y), std::max(hi_.z, keys[i].z)};
        }
        ext_ = {hi_.x - lo_.x + 1, hi_.y - lo_.y + 1, hi_.z - lo_.z + 1};
        const double cells = double(ext_.x) * double(ext_.y) * double(ext_.z);
        dense_ = cells <= double(1 << 24);
        if (dense_) {
            start_.assign(static_cast<std::size_t>(ext_.x * ext_.y * ext_.z) + 1, 0);
            for (const Key& k : keys) ++start_[dense_index(k) + 1];
            for (std::size_t c = 1; c < start_.size(); ++c) start_[c] += start_[c - 1];
            atoms_.resize(keys.size());
            std::vector<std::uint32_t> fill(start_.begin(), start_.end() - 1);
            for (std::size_t i = 0; i < keys.size(); ++i)
                atoms_[fill[dense_index(keys[i])]++] = static_cast<std::uint32_t>(i);
        } else {
            std::vector<std::uint32_t> order(keys.size());
            for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
            std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
                const Key &ka = keys[a], &kb = keys[b];
                if (ka.x != kb.x) return ka.x < kb.x;
                if (ka.y != kb.y) return ka.y < kb.y;
                return ka.z < kb.z;
            });
            atoms_ = order;
            for (std::size_t s = 0; s < order.size();) {
                std::size_t e = s + 1;
                while (e < order.size() && keys[order[e]] == keys[order[s]]) ++e;
                sparse_.emplace(keys[order[s]], std::pair{static_cast<std::uint32_t>(s),
                                                          static_cast<std::uint32_t>(e)});
                occupied_.push_back(keys[order[s]]);
                s = e;
            }
        }
    }

    double cell() const { return cell_; }
    const Key& lo() const { return lo_; }
    const Key& hi() const { return hi_; }
    bool dense() const { return dense_; }
    const std::vector<Key>& occupied() const { return occupied_; }

    Key key_of(const Vec3& p) const { return cell_of_point(p, cell_); }

    // The atoms of one cell, in atom order (empty when none).
    std::pair<const std::uint32_t*, const std::uint32_t*> at(const Key& k) const {
        if (dense_) {
            if (k.x < lo_.x || k.x > hi_.x || k.y < lo_.y || k.y > hi_.y || k.z < lo_.z || k.z > hi_.z)
                return {nullptr, nullptr};
            const std::size_t c = dense_index(k);
            return {atoms_.data() + start_[c], atoms_.data() + start_[c + 1]};
        }
        auto it = sparse_.find(k);
        if (it == sparse_.end()) return {nullptr, nullptr};
        return {atoms_.data() + it->second.first, atoms_.data() + it->second.second};
    }

private:
    std::size_t dense_index(const Key& k) const {
        return static_cast<std::size_t>((k.x - lo_.x) + ext_.x * ((k.y - lo_.y) + ext_.y * (k.z - lo_.z)));
    }

    double cell_;
    Key lo_{}, hi_{}, ext_{};
    bool dense_ = true;
    std::vector<std::uint32_t> start_;
    std::vector<std::uint32_t> atoms_;
    std::unordered_map<Key, std::pair<std::uint32_t, std::uint32_t>, KeyHash> sparse_;
    std::vector<Key> occupied_;
};

struct Grid {
    Vec3 origin{};
    double h = 0.0;
    std::size_t nx = 0, ny = 0, nz = 0;
    Vec3 node(std::size_t i, std::size_t j, std::size_t k) const {
        return {origin[0] + h * double(i), origin[1] + h * double(j), origin[2] + h * double(k)};
    }
    std::size_t index(std::size_t i, std::size_t j, std::size_t k) const { return i + nx * (j + ny * k); }
    std::size_t nodes() const { return nx * ny * nz; }
};

// The expanded spheres plus, per atom, the atoms whose expanded spheres overlap its own: only
// those can bury a point of its surface.
struct Spheres {
    std::vector<Vec3> c;
    std::vector<double> R;
    std::vector<std::vector<std::uint32_t>> overlapping;
};

void find_overlaps(Spheres& s, const AtomGrid& grid) {
    const std::size_t n = s.c.size();
    s.overlapping.assign(n, {});
    auto visit = [&](std::size_t i, std::uint32_t j) {
        if (j == i) return;
        const double reach = s.R[i] + s.R[j] + 1e-6;
        if (dist2(s.c[i], s.c[j]) < reach * reach) s.overlapping[i].push_back(j);
    };
    if (grid.dense()) {
        // Radii are at most one cell, so overlapping centres are within two cells per axis.
        for (std::size_t i = 0; i < n; ++i) {
            diagnostics::poll_cancel();
            const Key k = grid.key_of(s.c[i]);
            for (std::int64_t dz = -2; dz <= 2; ++dz)
                for (std::int64_t dy = -2; dy <= 2; ++dy)
                    for (std::int64_t dx = -2; dx <= 2; ++dx) {
                        auto [b, e] = grid.at({k.x + dx, k.y + dy, k.z + dz});
                        for (; b != e; ++b) visit(i, *b);
                    }
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            diagnostics::poll_cancel();
            const Key k = grid.key_of(s.c[i]);
            for (const Key& o : grid.occupied()) {
                if (std::max({std::llabs(o.x - k.x), std::llabs(o.y - k.y), std::llabs(o.z - k.z)}) > 2)
                    continue;
                auto [b, e] = grid.at(o);
                for (; b != e; ++b) visit(i, *b);
            }
        }
    }
}

// The nearest exposed point of the solvent-accessible boundary to p, searched ring by ring
// around p's atom-grid cell. Returns false when no candidate is found.
bool nearest_boundary_point(const Spheres& s, const AtomGrid& grid, const Vec3& p, Vec3& out) {
    const Key K = grid.key_of(p);
    const Key& lo = grid.lo();
    const Key& hi = grid.hi();
    const std::int64_t L = std::max({std::llabs(K.x - lo.x), std::llabs(K.x - hi.x), std::llabs(K.y - lo.y),
                                     std::llabs(K.y - hi.y), std::llabs(K.z - lo.z), std::llabs(K.z - hi.z)});
    bool held = false;
    double best = 0.0;
    auto consider = [&](std::uint32_t i) {
        const Vec3& c = s.c[i];
        const double d = std::sqrt(dist2(p, c));
        Vec3 q;
        if (d < 1e-6) {
            q = c;
        } else {
            const double f = s.R[i] / d;
            q = {c[0] + (p[0] - c[0]) * f, c[1] + (p[1] - c[1]) * f, c[2] + (p[2] - c[2]) * f};
            // A point that cannot replace the held one needs no burial test.
            if (held && !(dist2(q, p) < best)) return;
            for (std::uint32_t j : s.overlapping[i])
                if (dist2(q, s.c[j]) < s.R[j] * s.R[j] - 1e-9) return;
        }
        const double d2 = dist2(q, p);
        if (!held || d2 < best) {
            held = true;
            best = d2;
            out = q;
        }
    };
    auto stop_at = [&](std::int64_t r) {
        const double lim = grid.cell() * double(std::max<std::int64_t>(r - 2, 0));
        return held && best < lim * lim;
    };
    if (grid.dense()) {
        // Rings nearer than the key box hold no atom and cannot stop the walk, so it starts at
        // the first ring that meets the box: from a node far outside (a coarse grid's) there
        // would be a ring per cell of the gap.
        const std::int64_t first = std::max({std::int64_t{0}, lo.x - K.x, K.x - hi.x, lo.y - K.y, K.y - hi.y,
                                             lo.z - K.z, K.z - hi.z});
        for (std::int64_t r = first; r <= L; ++r) {
            diagnostics::poll_cancel();
            if (stop_at(r)) break;
            // Offsets are clipped to the occupied key box: cells outside it hold no atoms.
            const std::int64_t z0 = std::max(-r, lo.z - K.z), z1 = std::min(r, hi.z - K.z);
            const std::int64_t y0 = std::max(-r, lo.y - K.y), y1 = std::min(r, hi.y - K.y);
            const std::int64_t x0 = std::max(-r, lo.x - K.x), x1 = std::min(r, hi.x - K.x);
            for (std::int64_t dz = z0; dz <= z1; ++dz)
                for (std::int64_t dy = y0; dy <= y1; ++dy) {
                    auto visit = [&](std::int64_t dx) {
                        auto [b, e] = grid.at({K.x + dx, K.y + dy, K.z + dz});
                        for (; b != e; ++b) consider(*b);
                    };
                    if (std::llabs(dz) == r || std::llabs(dy) == r) {
                        for (std::int64_t dx = x0; dx <= x1; ++dx) visit(dx);
                    } else {
                        if (-r >= x0) visit(-r);
                        if (r <= x1) visit(r);
                    }
                }
        }
    } else {
        // Sparse atoms: order the occupied cells by the ring walk (ring, dz, dy, dx).
        struct Visit {
            std::int64_t r, dz, dy, dx;
            const Key* key;
        };
        std::vector<Visit> visits;
        visits.reserve(grid.occupied().size());
        for (const Key& o : grid.occupied()) {
            const std::int64_t dx = o.x - K.x, dy = o.y - K.y, dz = o.z - K.z;
            const std::int64_t r = std::max({std::llabs(dx), std::llabs(dy), std::llabs(dz)});
            if (r <= L) visits.push_back({r, dz, dy, dx, &o});
        }
        std::sort(visits.begin(), visits.end(), [](const Visit& a, const Visit& b) {
            if (a.r != b.r) return a.r < b.r;
            if (a.dz != b.dz) return a.dz < b.dz;
            if (a.dy != b.dy) return a.dy < b.dy;
            return a.dx < b.dx;
        });
        for (const Visit& v : visits) {
            diagnostics::poll_cancel();
            // The stop threshold only grows with the ring, so testing it at the next occupied
            // ring is the same as testing it at every ring.
            if (stop_at(v.r)) break;
            auto [b, e] = grid.at(*v.key);
            for (; b != e; ++b) consider(*b);
        }
    }
    return held;
}

// Occupancy byte, two 4-byte flood buffers, the 8-byte field and a 4-byte cell slot.
constexpr double kBytesPerNode = 17.0;
// No machine holds this many nodes (and counts beyond it would no longer be exact integers).
constexpr double kMaxNodes = 9.0e15;

// The grid's lower corner and node counts over the probe-inflated spheres, padded; in floating
// point, so that an absurd box gives absurd counts rather than wrapped ones.
struct GridExtent {
    Vec3 origin{};
    double counts[3] = {};
    double span[3] = {};  // of the probe-inflated spheres, unpadded
    double nodes() const { return counts[0] * counts[1] * counts[2]; }
};

Expected<GridExtent> grid_extent(const std::vector<AtomSphere>& atoms, double probe, double h) {
    Vec3 lo{}, hi{};
    for (int a = 0; a < 3; ++a) {
        lo[a] = std::numeric_limits<double>::quiet_NaN();
        hi[a] = std::numeric_limits<double>::quiet_NaN();
        for (const AtomSphere& atom : atoms) {
            const double c = a == 0 ? atom.x : a == 1 ? atom.y : atom.z;
            lo[a] = std::fmin(lo[a], c - (atom.r + probe));
            hi[a] = std::fmax(hi[a], c + (atom.r + probe));
        }
    }
    const double pad = probe + 2.0 * h;
    GridExtent e;
    for (int a = 0; a < 3; ++a) {
        e.origin[a] = lo[a] - pad;
        e.span[a] = hi[a] - lo[a];
        e.counts[a] = std::ceil((hi[a] - lo[a] + 2.0 * pad) / h) + 1.0;
        if (!std::isfinite(e.counts[a]))
            return MeshError{MeshError::Kind::Invalid, "atom coordinates and radii must be finite"};
    }
    return e;
}

MeshError too_fine(double h, const GridExtent& e, double available) {
    char msg[256];
    std::snprintf(msg, sizeof msg,
                  "grid spacing %g is too fine for this molecule: %.0f x %.0f x %.0f nodes need "
                  "about %.3g GB, more than the %.3g GB of memory available",
                  h, e.counts[0], e.counts[1], e.counts[2], e.nodes() * kBytesPerNode / 1e9, available / 1e9);
    return MeshError{MeshError::Kind::TooLarge, msg};
}

MeshError no_surface(double h) {
    char msg[160];
    std::snprintf(msg, sizeof msg, "grid spacing %g finds no surface: the atoms fall between its nodes", h);
    return MeshError{MeshError::Kind::Invalid, msg};
}

// Grid sizes and memory, estimated before anything large is allocated.
Expected<Grid> size_grid(const std::vector<AtomSphere>& atoms, double probe, double h) {
    Expected<GridExtent> extent = grid_extent(atoms, probe, h);
    if (!extent.ok()) return extent.error();
    const GridExtent& e = extent.value();
    // The nodes along an axis lie at lo - probe + m h (m = -2, -1, 0, ...): a step longer than
    // span + probe puts none strictly inside the spheres' box (with probe 0, one on its face,
    // which can touch a sphere but bounds no surface), so there is no surface to find. Refused
    // before sampling, for a step so long that its node positions round by more than an atom
    // could land one on an atom after all.
    for (int a = 0; a < 3; ++a)
        if (h > e.span[a] + probe) return no_surface(h);
    const double nodes = e.nodes();
    const double available = double(core::available_memory_bytes());
    if (nodes > kMaxNodes || nodes * kBytesPerNode > available) return too_fine(h, e, available);
    Grid g;
    g.h = h;
    g.origin = e.origin;
    g.nx = static_cast<std::size_t>(e.counts[0]);
    g.ny = static_cast<std::size_t>(e.counts[1]);
    g.nz = static_cast<std::size_t>(e.counts[2]);
    return g;
}

// Parallel over the grid's (j, k) rows; each row is written by one task.
template <class F>
void for_rows(const Grid& g, F&& f) {
    core::parallel_for_index(g.ny * g.nz, [&](std::size_t row) { f(row % g.ny, row / g.ny); });
}

// Corner offsets, edges as corner pairs, and faces (corners in cyclic order, edges between).
constexpr int kCorner[8][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0},
                               {0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}};
constexpr int kEdge[12][2] = {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {0, 2}, {1, 3},
                              {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
constexpr int kFaceCorners[6][4] = {{0, 2, 6, 4}, {1, 3, 7, 5}, {0, 1, 5, 4},
                                    {2, 3, 7, 6}, {0, 1, 3, 2}, {4, 5, 7, 6}};
constexpr int kFaceEdges[6][4] = {{4, 10, 6, 8}, {5, 11, 7, 9}, {0, 9, 2, 8},
                                  {1, 11, 3, 10}, {0, 5, 1, 4}, {2, 7, 3, 6}};

int uf_find(int* parent, int x) {
    while (parent[x] != x) {
        parent[x] = parent[parent[x]];
        x = parent[x];
    }
    return x;
}
void uf_join(int* parent, int a, int b) {
    a = uf_find(parent, a);
    b = uf_find(parent, b);
    if (a != b) parent[std::max(a, b)] = std::min(a, b);
}

// Joins the crossed edges of one cell along the surface curves on its faces; each resulting
// group is one disk of surface and gets one vertex. An ambiguous face (all four edges crossed)
// is split by the sign of its bilinear saddle; a bit set in `flipped` takes the other split.
void group_edges(const double v[8], const bool crossed[12], unsigned flipped, int parent[12]) {
    for (int e = 0; e < 12; ++e) parent[e] = e;
    for (int f = 0; f < 6; ++f) {
        const int* fe = kFaceEdges[f];
        const int n = crossed[fe[0]] + crossed[fe[1]] + crossed[fe[2]] + crossed[fe[3]];
        if (n == 2) {
            int a = -1, b = -1;
            for (int m = 0; m < 4; ++m)
                if (crossed[fe[m]]) (a < 0 ? a : b) = fe[m];
            uf_join(parent, a, b);
        } else if (n == 4) {
            const int* fc = kFaceCorners[f];
            const double w0 = v[fc[0]], w1 = v[fc[1]], w2 = v[fc[2]], w3 = v[fc[3]];
            const double den = w0 - w1 + w2 - w3;
            bool pair01;
            if (std::fabs(den) < 1e-12) {
                pair01 = true;
            } else {
                // Sign of the bilinear interpolant at its saddle decides which corners the
                // surface separates.
                const double saddle = (w0 * w2 - w1 * w3) / den;
                pair01 = (w0 >= 0.0) == (saddle >= 0.0);
            }
            if ((flipped >> f) & 1u) pair01 = !pair01;
            if (pair01) {
                uf_join(parent, fe[0], fe[1]);
                uf_join(parent, fe[2], fe[3]);
            } else {
                uf_join(parent, fe[1], fe[2]);
                uf_join(parent, fe[3], fe[0]);
            }
        }
    }
}

// Ambiguous faces whose two curve pieces belong to one group, as a bit mask over the faces.
unsigned doubled_faces(const bool crossed[12], int parent[12]) {
    unsigned mask = 0;
    for (int f = 0; f < 6; ++f) {
        const int* fe = kFaceEdges[f];
        if (!(crossed[fe[0]] && crossed[fe[1]] && crossed[fe[2]] && crossed[fe[3]])) continue;
        const int r = uf_find(parent, fe[0]);
        if (uf_find(parent, fe[1]) == r && uf_find(parent, fe[2]) == r && uf_find(parent, fe[3]) == r)
            mask |= 1u << f;
    }
    return mask;
}

// Corner values of cell (i, j, k); returns the number of outside corners.
int load_cell(const Grid& g, const std::vector<double>& field, std::size_t i, std::size_t j, std::size_t k,
              double v[8]) {
    int outside = 0;
    for (int c = 0; c < 8; ++c) {
        v[c] = field[g.index(i + kCorner[c][0], j + kCorner[c][1], k + kCorner[c][2])];
        outside += v[c] < 0.0;
    }
    return outside;
}

void crossed_edges(const double v[8], bool crossed[12]) {
    for (int e = 0; e < 12; ++e) crossed[e] = (v[kEdge[e][0]] < 0.0) != (v[kEdge[e][1]] < 0.0);
}

// An ambiguous face whose two curve pieces both cells beside it join into one disk each: the
// two disk vertices would meet along one mesh edge of four triangles, a tube thinner than a
// cell squeezed to a line.
struct PinchedFace {
    std::size_t cell;  // the cell below the face along `axis`
    int axis;
};

Expected<SurfaceMesh> contour_cells(const Grid& g, const std::vector<double>& field,
                                    const std::unordered_map<std::size_t, unsigned>& flips,
                                    std::vector<PinchedFace>* pinched) {
    SurfaceMesh mesh;
    const std::size_t cx = g.nx - 1, cy = g.ny - 1, cz = g.nz - 1;
    // Per cell, the slot of its 12 edge vertices (kNone for cells that are not mixed).
    std::vector<std::uint32_t> slot(cx * cy * cz, kNone);
    std::vector<std::array<std::uint32_t, 12>> edge_vertex;
    // Cells with a doubled face and their faces, in cell order; only kept when pinches are
    // looked for.
    std::vector<std::pair<std::size_t, unsigned>> doubled;
    const MeshError too_many{MeshError::Kind::TooLarge,
                             "the surface needs more vertices than 32-bit indices can address"};
    for (std::size_t k = 0; k < cz; ++k)
        for (std::size_t j = 0; j < cy; ++j) {
            diagnostics::poll_cancel();
            for (std::size_t i = 0; i < cx; ++i) {
                double v[8];
                const int outside = load_cell(g, field, i, j, k, v);
                if (outside == 0 || outside == 8) continue;
                bool crossed[12];
                crossed_edges(v, crossed);
                const std::size_t cell = i + cx * (j + cy * k);
                unsigned flipped = 0;
                if (!flips.empty()) {
                    auto it = flips.find(cell);
                    if (it != flips.end()) flipped = it->second;
                }
                int parent[12];
                group_edges(v, crossed, flipped, parent);
                if (pinched) {
                    if (const unsigned d = doubled_faces(crossed, parent)) doubled.emplace_back(cell, d);
                }
                std::array<std::uint32_t, 12> ev;
                ev.fill(kNone);
                int group_vertex[12];
                Vec3 sum[12];
                int count[12];
                for (int e = 0; e < 12; ++e) group_vertex[e] = -1;
                const std::size_t first_vertex = mesh.vertices.size();
                for (int e = 0; e < 12; ++e) {
                    if (!crossed[e]) continue;
                    const int root = uf_find(parent, e);
                    if (group_vertex[root] < 0) {
                        if (mesh.vertices.size() >= kNone) return too_many;
                        group_vertex[root] = static_cast<int>(mesh.vertices.size() - first_vertex);
                        mesh.vertices.push_back({0, 0, 0});
                        sum[root] = {0, 0, 0};
                        count[root] = 0;
                    }
                    const int a = kEdge[e][0], b = kEdge[e][1];
                    const Vec3 pa = g.node(i + kCorner[a][0], j + kCorner[a][1], k + kCorner[a][2]);
                    const Vec3 pb = g.node(i + kCorner[b][0], j + kCorner[b][1], k + kCorner[b][2]);
                    const double t = v[a] / (v[a] - v[b]);
                    for (int x = 0; x < 3; ++x) sum[root][x] += pa[x] + t * (pb[x] - pa[x]);
                    ++count[root];
                    ev[e] = static_cast<std::uint32_t>(first_vertex + group_vertex[root]);
                }
                for (int e = 0; e < 12; ++e) {
                    if (group_vertex[e] < 0) continue;
                    const double inv = 1.0 / count[e];
                    mesh.vertices[first_vertex + group_vertex[e]] = {sum[e][0] * inv, sum[e][1] * inv,
                                                                     sum[e][2] * inv};
                }
                if (edge_vertex.size() >= kNone) return too_many;
                slot[cell] = static_cast<std::uint32_t>(edge_vertex.size());
                edge_vertex.push_back(ev);
            }
        }

    if (pinched) {
        // Upper faces x = 1, y = 1, z = 1 (faces 1, 3, 5) meet the neighbour's faces 0, 2, 4.
        const std::size_t step[3] = {1, cx, cx * cy};
        for (const auto& [cell, mask] : doubled)
            for (int axis = 0; axis < 3; ++axis) {
                const std::size_t at[3] = {cell % cx, (cell / cx) % cy, cell / (cx * cy)};
                const std::size_t size[3] = {cx, cy, cz};
                if (!((mask >> (2 * axis + 1)) & 1u) || at[axis] + 1 >= size[axis]) continue;
                const std::pair<std::size_t, unsigned> key{cell + step[axis], 0u};
                auto other = std::lower_bound(doubled.begin(), doubled.end(), key);
                if (other != doubled.end() && other->first == key.first &&
                    ((other->second >> (2 * axis)) & 1u))
                    pinched->push_back({cell, axis});
            }
        if (!pinched->empty()) return mesh;  // the caller contours again with the faces resolved
    }
    auto lookup = [&](std::size_t i, std::size_t j, std::size_t k, int edge) {
        const std::uint32_t s = slot[i + cx * (j + cy * k)];
        return s == kNone ? kNone : edge_vertex[s][edge];
    };
    auto quad = [&](std::uint32_t v0, std::uint32_t v1, std::uint32_t v2, std::uint32_t v3, bool flip) {
        if (v0 == kNone || v1 == kNone || v2 == kNone || v3 == kNone) return;
        if (flip) {
            mesh.triangles.push_back({v0, v2, v1});
            mesh.triangles.push_back({v0, v3, v2});
        } else {
            mesh.triangles.push_back({v0, v1, v2});
            mesh.triangles.push_back({v0, v2, v3});
        }
    };
    for (std::size_t k = 0; k < g.nz; ++k)
        for (std::size_t j = 0; j < g.ny; ++j) {
            diagnostics::poll_cancel();
            for (std::size_t i = 0; i < g.nx; ++i) {
                const double v = field[g.index(i, j, k)];
                const bool out = v < 0.0;
                if (j >= 1 && k >= 1 && i + 1 < g.nx && out != (field[g.index(i + 1, j, k)] < 0.0))
                    quad(lookup(i, j - 1, k - 1, 3), lookup(i, j, k - 1, 2), lookup(i, j, k, 0),
                         lookup(i, j - 1, k, 1), out);
                if (i >= 1 && k >= 1 && j + 1 < g.ny && out != (field[g.index(i, j + 1, k)] < 0.0))
                    quad(lookup(i - 1, j, k - 1, 7), lookup(i, j, k - 1, 6), lookup(i, j, k, 4),
                         lookup(i - 1, j, k, 5), !out);
                if (i >= 1 && j >= 1 && k + 1 < g.nz && out != (field[g.index(i, j, k + 1)] < 0.0))
                    quad(lookup(i - 1, j - 1, k, 11), lookup(i, j - 1, k, 10), lookup(i, j, k, 8),
                         lookup(i - 1, j, k, 9), out);
            }
        }
    return mesh;
}

Expected<SurfaceMesh> dual_contour(const Grid& g, const std::vector<double>& field) {
    std::unordered_map<std::size_t, unsigned> flips;
    std::vector<PinchedFace> pinched;
    Expected<SurfaceMesh> first = contour_cells(g, field, flips, &pinched);
    if (!first.ok() || pinched.empty()) return first;
    first.value() = SurfaceMesh{};  // free the first try before the second
    // Resolve each pinched face the other way in both of its cells, which splits both disks in
    // two. Splitting only refines the groups, so a face found unpinched stays so; faces are
    // checked again in order because an earlier split may already have parted them.
    const std::size_t cx = g.nx - 1, cy = g.ny - 1;
    const std::size_t step[3] = {1, cx, cx * cy};
    auto still_doubled = [&](std::size_t cell, int face) {
        double v[8];
        bool crossed[12];
        int parent[12];
        load_cell(g, field, cell % cx, (cell / cx) % cy, cell / (cx * cy), v);
        crossed_edges(v, crossed);
        auto it = flips.find(cell);
        group_edges(v, crossed, it == flips.end() ? 0u : it->second, parent);
        return ((doubled_faces(crossed, parent) >> face) & 1u) != 0;
    };
    for (const PinchedFace& p : pinched) {
        const std::size_t above = p.cell + step[p.axis];
        const int upper_face = 2 * p.axis + 1, lower_face = 2 * p.axis;
        if (!still_doubled(p.cell, upper_face) || !still_doubled(above, lower_face)) continue;
        flips[p.cell] |= 1u << upper_face;
        flips[above] |= 1u << lower_face;
    }
    return contour_cells(g, field, flips, nullptr);
}

Expected<SurfaceMesh> mesh_grid(const std::vector<AtomSphere>& atoms, double probe, double h) {
    const bool prof = core::env_text_set("SES_SDF_PROF");
    Spheres s;
    s.c.reserve(atoms.size());
    s.R.reserve(atoms.size());
    for (const AtomSphere& a : atoms) {
        s.c.push_back({a.x, a.y, a.z});
        s.R.push_back(a.r + probe);
    }
    Expected<Grid> sized = size_grid(atoms, probe, h);
    if (!sized.ok()) return sized.error();
    const Grid g = sized.value();
    const std::size_t n_nodes = g.nodes();
    detail::StageClock clock;
    auto report = [&](const char* stage) {
        const double ms = clock.lap_ms();
        if (prof) std::fprintf(stderr, "  SDF %s: %.1fms\n", stage, ms);
    };

    double largest = 0.0;
    for (double R : s.R)
        if (R > largest) largest = R;  // a NaN radius is ignored
    const AtomGrid grid(s.c, std::max(1.0, largest));
    find_overlaps(s, grid);
    report("atomgrid_build");

    std::vector<std::uint8_t> occ(n_nodes, 0);
    const double inv_h = 1.0 / h;
    for (std::size_t a = 0; a < s.c.size(); ++a) {
        diagnostics::poll_cancel();
        const Vec3& c = s.c[a];
        const double R = s.R[a];
        std::size_t first[3], last[3];
        const std::size_t n[3] = {g.nx, g.ny, g.nz};
        bool empty = false;
        for (int x = 0; x < 3; ++x) {
            const std::int64_t f = std::max<std::int64_t>(0, saturating_key(std::floor((c[x] - R - g.origin[x]) * inv_h)));
            const std::int64_t l = std::min<std::int64_t>(static_cast<std::int64_t>(n[x]) - 1,
                                                          saturating_key(std::ceil((c[x] + R - g.origin[x]) * inv_h)));
            if (l < f) empty = true;
            first[x] = static_cast<std::size_t>(f);
            last[x] = static_cast<std::size_t>(std::max(l, f));
        }
        if (empty) continue;
        const double R2 = R * R;
        for (std::size_t k = first[2]; k <= last[2]; ++k)
            for (std::size_t j = first[1]; j <= last[1]; ++j)
                for (std::size_t i = first[0]; i <= last[0]; ++i)
                    if (dist2(g.node(i, j, k), c) <= R2) occ[g.index(i, j, k)] = 1;
    }
    report("occupancy");

    // Seeds: nodes with a face neighbour of the other occupancy take their exact nearest
    // boundary point. Rows collect their seeds; concatenating rows in order numbers them.
    std::vector<std::vector<std::pair<std::size_t, Vec3>>> row_seeds(g.ny * g.nz);
    for_rows(g, [&](std::size_t j, std::size_t k) {
        auto& out = row_seeds[j + g.ny * k];
        for (std::size_t i = 0; i < g.nx; ++i) {
            const std::size_t n = g.index(i, j, k);
            const std::uint8_t o = occ[n];
            const bool seed = (i > 0 && occ[n - 1] != o) || (i + 1 < g.nx && occ[n + 1] != o) ||
                              (j > 0 && occ[n - g.nx] != o) || (j + 1 < g.ny && occ[n + g.nx] != o) ||
                              (k > 0 && occ[n - g.nx * g.ny] != o) ||
                              (k + 1 < g.nz && occ[n + g.nx * g.ny] != o);
            if (!seed) continue;
            Vec3 q;
            if (nearest_boundary_point(s, grid, g.node(i, j, k), q)) out.emplace_back(n, q);
        }
    });
    std::vector<Vec3> points;
    std::vector<std::uint32_t> buf_a(n_nodes, kNone);
    for (auto& row : row_seeds) {
        for (auto& [n, q] : row) {
            if (points.size() >= kNone)
                return MeshError{MeshError::Kind::TooLarge, "too many boundary seeds for 32-bit indices"};
            buf_a[n] = static_cast<std::uint32_t>(points.size());
            points.push_back(q);
        }
        std::vector<std::pair<std::size_t, Vec3>>().swap(row);
    }
    std::vector<std::vector<std::pair<std::size_t, Vec3>>>().swap(row_seeds);

    // Jump flooding: each pass lets a node adopt a neighbour's point at distance `step` that
    // is nearer; the final step of 1 is repeated once to mend the worst misses.
    const double need = std::ceil(probe / h) + 4.0;
    std::size_t P = 1;
    while (double(P) < need) P *= 2;
    std::vector<std::size_t> steps;
    for (std::size_t st = P; st >= 1; st /= 2) steps.push_back(st);
    steps.push_back(1);
    std::vector<std::uint32_t> buf_b(n_nodes, kNone);
    std::vector<std::uint32_t>* src = &buf_a;
    std::vector<std::uint32_t>* dst = &buf_b;
    for (std::size_t st : steps) {
        const std::vector<std::uint32_t>& in = *src;
        std::vector<std::uint32_t>& out = *dst;
        const std::int64_t s64 = static_cast<std::int64_t>(st);
        for_rows(g, [&](std::size_t j, std::size_t k) {
            // The up to nine rows at (dy, dz) offsets, in visiting order, and whether the
            // centre row is among them.
            const std::uint32_t* rows[9];
            bool centre[9];
            int n_rows = 0;
            for (int dz = -1; dz <= 1; ++dz) {
                const std::int64_t kk = static_cast<std::int64_t>(k) + dz * s64;
                if (kk < 0 || kk >= static_cast<std::int64_t>(g.nz)) continue;
                for (int dy = -1; dy <= 1; ++dy) {
                    const std::int64_t jj = static_cast<std::int64_t>(j) + dy * s64;
                    if (jj < 0 || jj >= static_cast<std::int64_t>(g.ny)) continue;
                    rows[n_rows] = in.data() + g.index(0, static_cast<std::size_t>(jj), static_cast<std::size_t>(kk));
                    centre[n_rows++] = dz == 0 && dy == 0;
                }
            }
            const std::int64_t nx = static_cast<std::int64_t>(g.nx);
            const std::uint32_t* own = in.data() + g.index(0, j, k);
            std::uint32_t* target = out.data() + g.index(0, j, k);
            const double py = g.origin[1] + g.h * double(j), pz = g.origin[2] + g.h * double(k);
            for (std::int64_t i = 0; i < nx; ++i) {
                const Vec3 p{g.origin[0] + g.h * double(i), py, pz};
                std::uint32_t cur = own[i];
                double best = cur == kNone ? std::numeric_limits<double>::infinity() : dist2(points[cur], p);
                auto offer = [&](std::uint32_t idx) {
                    if (idx == kNone || idx == cur) return;
                    const double d2 = dist2(points[idx], p);
                    if (d2 < best) {
                        best = d2;
                        cur = idx;
                    }
                };
                const bool left = i - s64 >= 0, right = i + s64 < nx;
                for (int r = 0; r < n_rows; ++r) {
                    const std::uint32_t* row = rows[r];
                    if (left) offer(row[i - s64]);
                    if (!centre[r]) offer(row[i]);  // the node's own point cannot improve
                    if (right) offer(row[i + s64]);
                }
                target[i] = cur;
            }
        });
        std::swap(src, dst);
    }
    std::vector<std::uint32_t>().swap(*dst);
    report("seed+flood");

    std::vector<double> field(n_nodes);
    const std::vector<std::uint32_t>& nearest = *src;
    for_rows(g, [&](std::size_t j, std::size_t k) {
        for (std::size_t i = 0; i < g.nx; ++i) {
            const std::size_t n = g.index(i, j, k);
            double d = nearest[n] == kNone ? 1e18 : std::sqrt(dist2(g.node(i, j, k), points[nearest[n]]));
            if (occ[n] == 0) d = -d;
            double value = d - probe;
            if (value == 0.0) value = 2.220446049250313e-16;  // no node exactly on the surface
            field[n] = value;
        }
    });
    std::vector<std::uint32_t>().swap(*src);
    std::vector<Vec3>().swap(points);
    std::vector<std::uint8_t>().swap(occ);
    report("finalize");

    Expected<SurfaceMesh> contoured = dual_contour(g, field);
    std::vector<double>().swap(field);
    const double ms = clock.lap_ms();
    if (prof)
        std::fprintf(stderr, "  SDF dual_contour: %.1fms  (grid %zux%zux%zu = %zu nodes)\n", ms, g.nx,
                     g.ny, g.nz, n_nodes);
    if (!contoured.ok()) return contoured;
    SurfaceMesh& mesh = contoured.value();
    orient_consistently(mesh.triangles);
    if (mesh_signed_volume(mesh) < 0.0)
        for (Triangle& t : mesh.triangles) std::swap(t[1], t[2]);
    return contoured;
}

}  // namespace

std::optional<MeshError> grid_beyond_any_memory(const std::vector<AtomSphere>& atoms, double probe, double spacing) {
    // Sized in the frame mesh_ses_grid meshes in, so the counts are the ones it would report.
    Expected<GridExtent> extent = grid_extent(local_atoms(atoms, centring_shift(atoms)), probe, spacing);
    if (!extent.ok() || !(extent.value().nodes() > kMaxNodes)) return std::nullopt;
    return too_fine(spacing, extent.value(), double(core::available_memory_bytes()));
}

Expected<SurfaceMesh> mesh_ses_grid(const std::vector<AtomSphere>& atoms, double probe, double spacing) {
    if (!std::isfinite(spacing) || spacing <= 0.0)
        return MeshError{MeshError::Kind::Invalid, "grid spacing must be finite and positive"};
    if (!std::isfinite(probe) || probe < 0.0)
        return MeshError{MeshError::Kind::Invalid, "probe must be finite \u2265 0"};
    if (atoms.empty()) return MeshError{MeshError::Kind::Invalid, "no atoms to mesh"};
    if (atoms.size() >= kNone) return MeshError{MeshError::Kind::TooLarge, "too many atoms"};
    const Vec3 shift = centring_shift(atoms);
    Expected<SurfaceMesh> mesh = mesh_grid(local_atoms(atoms, shift), probe, spacing);
    if (!mesh.ok()) return mesh;
    if (mesh.value().triangles.empty()) return no_surface(spacing);
    if (!is_zero(shift))
        for (Vec3& v : mesh.value().vertices) v = add(v, shift);
    return mesh;
}

}  // namespace core::surface
