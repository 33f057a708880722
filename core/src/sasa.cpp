#include "core/sasa.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include <unistd.h>

#include "core/elements.hpp"
#include "core/threads.hpp"
#include "diagnostics/out_of_memory.hpp"

namespace core {

// ---------------------------------------------------------------------------------------
// Radii

std::optional<RadiiSet> parse_radii_set(std::string_view text) {
    // ASCII lower-casing matches exactly what Unicode lower-casing would accept: no non-ASCII
    // code point lower-cases to a letter of these names.
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "bondi") return RadiiSet::Bondi;
    if (lower == "protor" || lower == "naccess" || lower == "freesasa") return RadiiSet::ProtOr;
    return std::nullopt;
}

namespace {

bool is_aromatic_residue(std::string_view r) {
    return r == "PHE" || r == "TYR" || r == "TRP" || r == "HIS";
}

}  // namespace

double protor_radius(std::string_view atom_name, std::string_view residue_name,
                     std::string_view element_symbol) {
    const std::string_view a = trim_whitespace(atom_name);
    const std::string_view r = trim_whitespace(residue_name);
    const std::string_view e = trim_whitespace(element_symbol);
    if (e == "C") {
        if (a == "C") return 1.61;
        if (is_aromatic_residue(r)) {
            if (a == "CG") return 1.61;
            if (a == "CD1" || a == "CD2" || a == "CE1" || a == "CE2" || a == "CE3" ||
                a == "CZ" || a == "CZ2" || a == "CZ3" || a == "CH2")
                return 1.76;
        }
        return 1.88;
    }
    if (e == "H") return 1.00;
    if (e == "N") return 1.64;
    if (e == "O") return (a == "OG" || a == "OH" || a == "OG1") ? 1.46 : 1.42;
    if (e == "S") return 1.77;
    return element_vdw_radius(e).value_or(1.5);
}

SasaInput collect_sasa_atoms(const brelix::PDB& structure, RadiiSet radii_set) {
    SasaInput in;
    if (structure.models.empty()) return in;
    const brelix::Model& model = structure.models.front();
    const std::size_t n = brelix::primary_atom_count(model);
    in.positions.reserve(n);
    in.radii.reserve(n);
    for (const brelix::Chain& chain : model.chains) {
        for (const brelix::Residue& residue : chain.residues) {
            const brelix::Conformer* conf = brelix::primary_conformer(residue);
            if (!conf) continue;
            const std::string* common = brelix::common_residue_name(residue);
            const std::string_view rname = common ? std::string_view(*common) : std::string_view();
            for (const brelix::Atom& atom : conf->atoms) {
                in.positions.push_back({atom.x, atom.y, atom.z});
                const std::string_view symbol = atom.element_symbol();
                in.radii.push_back(radii_set == RadiiSet::Bondi
                                       ? element_vdw_radius(symbol).value_or(1.5)
                                       : protor_radius(atom.name, rname, symbol));
            }
        }
    }
    return in;
}

// ---------------------------------------------------------------------------------------
// Test points

namespace {

// The test points and their patch layout take about 64 bytes per point. Refuse a count that
// free physical memory cannot hold: with overcommit the allocation itself would succeed and
// touching it would get the whole process killed instead of failing.
void check_point_memory(std::size_t n) {
    const auto wanted = diagnostics::bytes_of(n, 64);
    if (n > std::numeric_limits<std::ptrdiff_t>::max() / 64)
        throw diagnostics::OutOfMemory("placing surface test points", wanted);
#if defined(_SC_AVPHYS_PAGES) && defined(_SC_PAGESIZE)
    const long pages = sysconf(_SC_AVPHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0 &&
        static_cast<double>(n) * 64.0 > static_cast<double>(pages) * static_cast<double>(page))
        throw diagnostics::OutOfMemory("placing surface test points", wanted);
#endif
}

}  // namespace

std::vector<Vec3> sphere_points(std::size_t n) {
    check_point_memory(n);
    std::vector<Vec3> pts(n);
    const double step = 2.0 / static_cast<double>(n);
    double z = step * -0.5 + 1.0;
    double angle = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double s = std::sqrt(std::max(1.0 - z * z, 0.0));
        pts[i] = {std::cos(angle) * s, std::sin(angle) * s, z};
        z = z - step;
        angle = angle + 2.399963229728653;
    }
    return pts;
}

// ---------------------------------------------------------------------------------------
// Grid

namespace {

// Cells per axis are bounded so a cell key packs into 63 bits; beyond that, cells at the far
// end merge, which keeps neighbouring atoms in the same or adjacent cells.
constexpr std::int64_t kMaxCellsPerAxis = std::int64_t{1} << 20;

bool finite3(const Vec3& p) {
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

std::int64_t clamp_cell(double v, std::int64_t lo, std::int64_t hi) {
    if (!(v >= static_cast<double>(lo))) return lo;  // also NaN
    if (v >= static_cast<double>(hi)) return hi;
    return static_cast<std::int64_t>(v);
}

std::uint64_t cell_key(std::int64_t ix, std::int64_t iy, std::int64_t iz) {
    return (static_cast<std::uint64_t>(ix) << 42) | (static_cast<std::uint64_t>(iy) << 21) |
           static_cast<std::uint64_t>(iz);
}

}  // namespace

std::array<std::int64_t, 3> SasaGrid::cell_of(const Vec3& p) const {
    std::array<std::int64_t, 3> c{};
    // Points beyond the grid map two cells out, so they see no cell at all; on an axis whose
    // far cells were merged, they map into the merged cell.
    for (int a = 0; a < 3; ++a)
        c[a] = clamp_cell(std::floor((p[a] - origin[a]) / cell_edge), -2,
                          capped[a] ? dims[a] - 1 : dims[a] + 1);
    return c;
}

std::pair<std::uint32_t, std::uint32_t> SasaGrid::cell_range(std::int64_t ix, std::int64_t iy,
                                                             std::int64_t iz) const {
    if (ix < 0 || iy < 0 || iz < 0 || ix >= dims[0] || iy >= dims[1] || iz >= dims[2])
        return {0, 0};
    if (dense) {
        const auto cell = static_cast<std::size_t>((ix * dims[1] + iy) * dims[2] + iz);
        return {starts[cell], starts[cell + 1]};
    }
    const std::uint64_t key = cell_key(ix, iy, iz);
    auto it = std::lower_bound(keys.begin(), keys.end(), key);
    if (it == keys.end() || *it != key) return {0, 0};
    const auto k = static_cast<std::size_t>(it - keys.begin());
    return {starts[k], starts[k + 1]};
}

std::pair<std::uint32_t, std::uint32_t> SasaGrid::run_range(std::int64_t ix, std::int64_t iy,
                                                            std::int64_t iz_lo,
                                                            std::int64_t iz_hi) const {
    if (ix < 0 || iy < 0 || ix >= dims[0] || iy >= dims[1]) return {0, 0};
    iz_lo = std::max<std::int64_t>(iz_lo, 0);
    iz_hi = std::min<std::int64_t>(iz_hi, dims[2] - 1);
    if (iz_lo > iz_hi) return {0, 0};
    if (dense) {
        const auto first = static_cast<std::size_t>((ix * dims[1] + iy) * dims[2] + iz_lo);
        const auto last = static_cast<std::size_t>((ix * dims[1] + iy) * dims[2] + iz_hi);
        return {starts[first], starts[last + 1]};
    }
    // Keys order cells by (ix, iy, iz), so the occupied cells of a z-run are adjacent.
    const auto b = std::lower_bound(keys.begin(), keys.end(), cell_key(ix, iy, iz_lo));
    const auto e = std::lower_bound(b, keys.end(), cell_key(ix, iy, iz_hi) + 1);
    return {starts[static_cast<std::size_t>(b - keys.begin())],
            starts[static_cast<std::size_t>(e - keys.begin())]};
}

SasaGrid build_sasa_grid(const std::vector<Vec3>& positions, const std::vector<double>& radii,
                         double probe) {
    if (positions.size() != radii.size())
        throw std::logic_error("surface area input: positions and radii differ in length");
    if (positions.size() >= std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
    SasaGrid g;
    const std::size_t n = positions.size();

    // The cell edge covers the largest possible reach |r'_i + r'_j| of two expanded radii,
    // whatever the sign of the probe, so no overlapping pair is ever missed.
    double reach = 0.0;
    Vec3 lo{0, 0, 0}, hi{0, 0, 0};
    std::size_t n_valid = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double r = probe + radii[i];
        if (!finite3(positions[i]) || !std::isfinite(r)) continue;
        reach = std::max(reach, std::fabs(r));
        for (int a = 0; a < 3; ++a) {
            lo[a] = n_valid ? std::min(lo[a], positions[i][a]) : positions[i][a];
            hi[a] = n_valid ? std::max(hi[a], positions[i][a]) : positions[i][a];
        }
        ++n_valid;
    }
    g.cell_edge = reach * 2 + 0.01;
    g.origin = lo;
    if (n_valid == 0) {
        g.dims = {0, 0, 0};
        g.starts.assign(1, 0);
        return g;
    }
    double cells = 1.0;
    for (int a = 0; a < 3; ++a) {
        const double span = std::floor((hi[a] - lo[a]) / g.cell_edge);
        g.capped[a] = !(span < static_cast<double>(kMaxCellsPerAxis - 1));
        g.dims[a] = clamp_cell(span, 0, kMaxCellsPerAxis - 1) + 1;
        cells *= static_cast<double>(g.dims[a]);
    }
    g.dense = cells <= std::max(65536.0, 8.0 * static_cast<double>(n_valid));

    // Cell of every valid atom (binned inside the grid).
    std::vector<std::uint64_t> cell_of_atom(n, std::numeric_limits<std::uint64_t>::max());
    for (std::size_t i = 0; i < n; ++i) {
        const double r = probe + radii[i];
        if (!finite3(positions[i]) || !std::isfinite(r)) continue;
        std::array<std::int64_t, 3> c{};
        for (int a = 0; a < 3; ++a)
            c[a] = clamp_cell(std::floor((positions[i][a] - g.origin[a]) / g.cell_edge), 0,
                              g.dims[a] - 1);
        cell_of_atom[i] = g.dense ? static_cast<std::uint64_t>((c[0] * g.dims[1] + c[1]) *
                                                                   g.dims[2] + c[2])
                                  : cell_key(c[0], c[1], c[2]);
    }

    g.atoms.resize(n_valid);
    if (g.dense) {
        const auto n_cells = static_cast<std::size_t>(cells);
        g.starts.assign(n_cells + 1, 0);
        for (std::size_t i = 0; i < n; ++i)
            if (cell_of_atom[i] != std::numeric_limits<std::uint64_t>::max())
                ++g.starts[cell_of_atom[i] + 1];
        for (std::size_t c = 0; c < n_cells; ++c) g.starts[c + 1] += g.starts[c];
        std::vector<std::uint32_t> fill(g.starts.begin(), g.starts.end() - 1);
        for (std::size_t i = 0; i < n; ++i)
            if (cell_of_atom[i] != std::numeric_limits<std::uint64_t>::max())
                g.atoms[fill[cell_of_atom[i]]++] = static_cast<std::uint32_t>(i);
    } else {
        std::vector<std::uint32_t> order;
        order.reserve(n_valid);
        for (std::size_t i = 0; i < n; ++i)
            if (cell_of_atom[i] != std::numeric_limits<std::uint64_t>::max())
                order.push_back(static_cast<std::uint32_t>(i));
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            return cell_of_atom[a] < cell_of_atom[b];
        });
        g.starts.push_back(0);
        for (std::size_t k = 0; k < order.size(); ++k) {
            const std::uint64_t key = cell_of_atom[order[k]];
            if (g.keys.empty() || g.keys.back() != key) {
                if (!g.keys.empty()) g.starts.push_back(static_cast<std::uint32_t>(k));
                g.keys.push_back(key);
            }
            g.atoms[k] = order[k];
        }
        g.starts.push_back(static_cast<std::uint32_t>(order.size()));
    }
    return g;
}

void sasa_grid_neighbors(const SasaGrid& grid, const Vec3& point, std::vector<std::size_t>& out) {
    if (grid.atoms.empty()) return;
    const auto c = grid.cell_of(point);
    for (std::int64_t dx = -1; dx <= 1; ++dx)
        for (std::int64_t dy = -1; dy <= 1; ++dy) {
            const auto [b, e] = grid.run_range(c[0] + dx, c[1] + dy, c[2] - 1, c[2] + 1);
            for (std::uint32_t k = b; k < e; ++k) out.push_back(grid.atoms[k]);
        }
}

// ---------------------------------------------------------------------------------------
// Engine

namespace {

constexpr double kPi = 3.141592653589793;

// The test points grouped into small compact patches of the unit sphere. A neighbour whose
// buried cap clearly misses a patch, or clearly covers it, is decided for the whole patch at
// once; only patches near a cap's rim get the per-point test. The decision keeps a margin far
// above rounding error, so every point ends up classified exactly as the per-point test
// would classify it.
struct Patches {
    std::vector<double> ux, uy, uz;           // points, grouped by patch
    std::vector<std::uint32_t> begin;         // per patch + 1
    std::vector<double> cx, cy, cz, spread;   // centre direction and max |u - centre|
};

Patches make_patches(const std::vector<Vec3>& pts) {
    const std::size_t n = pts.size();
    // About three dozen points per patch (measured best at 960 points).
    const double angle = std::sqrt(36.0 * 4.0 * kPi / static_cast<double>(n));
    const std::size_t bands = std::max<std::size_t>(
        1, std::min<std::size_t>(static_cast<std::size_t>(std::lround(kPi / angle)), 4096));
    std::vector<std::size_t> band_offset(bands + 1, 0);
    std::vector<std::size_t> sectors(bands);
    for (std::size_t k = 0; k < bands; ++k) {
        const double mid = (static_cast<double>(k) + 0.5) * kPi / static_cast<double>(bands);
        sectors[k] = std::max<std::size_t>(
            1, std::min<std::size_t>(
                   static_cast<std::size_t>(std::lround(2.0 * kPi * std::sin(mid) / angle)), 8192));
        band_offset[k + 1] = band_offset[k] + sectors[k];
    }
    const std::size_t n_patches = band_offset[bands];
    std::vector<std::uint32_t> patch_of(n);
    std::vector<std::uint32_t> count(n_patches + 1, 0);
    for (std::size_t t = 0; t < n; ++t) {
        const double theta = std::acos(std::clamp(pts[t][2], -1.0, 1.0));
        const std::size_t k = std::min<std::size_t>(
            bands - 1, static_cast<std::size_t>(theta / kPi * static_cast<double>(bands)));
        const double phi = std::atan2(pts[t][1], pts[t][0]) + kPi;
        const std::size_t sct = std::min<std::size_t>(
            sectors[k] - 1,
            static_cast<std::size_t>(phi / (2.0 * kPi) * static_cast<double>(sectors[k])));
        patch_of[t] = static_cast<std::uint32_t>(band_offset[k] + sct);
        ++count[patch_of[t] + 1];
    }
    Patches P;
    std::vector<std::uint32_t> start(n_patches + 1, 0);
    for (std::size_t q = 0; q < n_patches; ++q) start[q + 1] = start[q] + count[q + 1];
    P.ux.resize(n);
    P.uy.resize(n);
    P.uz.resize(n);
    std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
    for (std::size_t t = 0; t < n; ++t) {
        const std::uint32_t at = fill[patch_of[t]]++;
        P.ux[at] = pts[t][0];
        P.uy[at] = pts[t][1];
        P.uz[at] = pts[t][2];
    }
    P.begin.push_back(0);
    for (std::size_t q = 0; q < n_patches; ++q) {
        const std::uint32_t b = start[q], e = start[q + 1];
        if (b == e) continue;
        double mx = 0, my = 0, mz = 0;
        for (std::uint32_t t = b; t < e; ++t) {
            mx += P.ux[t];
            my += P.uy[t];
            mz += P.uz[t];
        }
        double len = std::sqrt(mx * mx + my * my + mz * mz);
        if (!(len > 1e-6)) mx = P.ux[b], my = P.uy[b], mz = P.uz[b], len = 1.0;
        mx /= len;
        my /= len;
        mz /= len;
        double spread = 0;
        for (std::uint32_t t = b; t < e; ++t) {
            const double ex = P.ux[t] - mx, ey = P.uy[t] - my, ez = P.uz[t] - mz;
            spread = std::max(spread, std::sqrt(ex * ex + ey * ey + ez * ez));
        }
        P.cx.push_back(mx);
        P.cy.push_back(my);
        P.cz.push_back(mz);
        P.spread.push_back(spread * (1.0 + 1e-9) + 1e-12);
        P.begin.push_back(e);
    }
    return P;
}

// Everything shared read-only by the per-atom computations.
struct Context {
    const std::vector<Vec3>* positions = nullptr;
    std::vector<double> rexp, rexp2;
    std::vector<std::uint8_t> valid;
    // Centres and radii in grid order, so a neighbour search reads a few contiguous runs.
    std::vector<double> gx, gy, gz, gr, gr2;
    Patches patches;
    SasaGrid grid;
    std::size_t n_points = 0;
    double inv_n = 0;
    double tol = 0;  // margin of the patch decisions (Å²)
};

// Per-thread buffers: the neighbours of one atom, by coordinate, and a patch's rim neighbours.
// They only grow, to the largest candidate count seen, so the lists are written without
// bounds checks: every candidate is stored and the count advances by the test's outcome.
struct Scratch {
    std::vector<double> nx, ny, nz, nr2, dx, dy, dz, base, dlen;
    std::vector<std::uint32_t> rim;
    void fit(std::size_t n) {
        if (nx.size() >= n) return;
        for (auto* v : {&nx, &ny, &nz, &nr2, &dx, &dy, &dz, &base, &dlen}) v->resize(n);
        rim.resize(n);
    }
};

Context make_context(const std::vector<Vec3>& positions, const std::vector<double>& radii,
                     std::size_t n_points, double probe) {
    if (positions.size() != radii.size())
        throw std::logic_error("surface area input: positions and radii differ in length");
    if (n_points == 0) throw std::logic_error("surface area: no test points");
    Context ctx;
    const std::size_t n = positions.size();
    ctx.positions = &positions;
    ctx.rexp.resize(n);
    ctx.rexp2.resize(n);
    ctx.valid.resize(n);
    double extent = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ctx.rexp[i] = probe + radii[i];
        ctx.rexp2[i] = ctx.rexp[i] * ctx.rexp[i];
        ctx.valid[i] = finite3(positions[i]) && std::isfinite(ctx.rexp[i]);
        if (ctx.valid[i])
            extent = std::max({extent, std::fabs(positions[i][0]), std::fabs(positions[i][1]),
                               std::fabs(positions[i][2]), std::fabs(ctx.rexp[i])});
    }
    // Rounding in the per-point test is a few ulps of the coordinates' magnitude; the margin
    // is many orders above it.
    ctx.tol = 1e-10 * (extent + 1.0) * (extent + 1.0);
    ctx.patches = make_patches(sphere_points(n_points));
    ctx.n_points = n_points;
    ctx.inv_n = 1.0 / static_cast<double>(n_points);
    ctx.grid = build_sasa_grid(positions, radii, probe);
    const std::size_t n_grid = ctx.grid.atoms.size();
    for (auto* v : {&ctx.gx, &ctx.gy, &ctx.gz, &ctx.gr, &ctx.gr2}) v->resize(n_grid);
    for (std::size_t k = 0; k < n_grid; ++k) {
        const std::size_t i = ctx.grid.atoms[k];
        ctx.gx[k] = positions[i][0];
        ctx.gy[k] = positions[i][1];
        ctx.gz[k] = positions[i][2];
        ctx.gr[k] = ctx.rexp[i];
        ctx.gr2[k] = ctx.rexp2[i];
    }
    return ctx;
}

// Four points at a time, as two pairs in portable two-lane vector code. Each lane does the
// scalar test's exact operations, in the same order, so every point is classified as the
// scalar test would.
typedef double Pair __attribute__((vector_size(2 * sizeof(double))));
// Whatever integer type the compiler gives a lane comparison (all bits set where true).
using PairMask = decltype(Pair{} > Pair{});

Pair load2(const double* p) {
    Pair v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Points of patch [b, e) that no rim neighbour buries. The neighbour that buried the last
// group is tried first: nearby points are mostly buried by the same atom.
std::size_t accessible_points(const Patches& P, std::uint32_t b, std::uint32_t e, double cx,
                              double cy, double cz, double ri, const double* nx, const double* ny,
                              const double* nz, const double* nr2, const std::uint32_t* rim,
                              std::size_t nr) {
    std::size_t accessible = 0, last = 0;
    std::uint32_t t = b;
    for (; t + 4 <= e; t += 4) {
        const Pair ax = cx + ri * load2(&P.ux[t]), bx = cx + ri * load2(&P.ux[t + 2]);
        const Pair ay = cy + ri * load2(&P.uy[t]), by = cy + ri * load2(&P.uy[t + 2]);
        const Pair az = cz + ri * load2(&P.uz[t]), bz = cz + ri * load2(&P.uz[t + 2]);
        PairMask ba = {0, 0}, bb = {0, 0};
        auto test = [&](std::uint32_t j) {
            const Pair exa = ax - nx[j], eya = ay - ny[j], eza = az - nz[j];
            const Pair exb = bx - nx[j], eyb = by - ny[j], ezb = bz - nz[j];
            ba |= nr2[j] > (exa * exa + eya * eya) + eza * eza;
            bb |= nr2[j] > (exb * exb + eyb * eyb) + ezb * ezb;
        };
        auto all_buried = [&] { return (ba[0] & ba[1] & bb[0] & bb[1]) != 0; };
        test(rim[last]);
        for (std::size_t k = 0; k < nr && !all_buried(); ++k) {
            test(rim[k]);
            last = k;
        }
        // Lanes are -1 where buried.
        accessible += static_cast<std::size_t>(4 + ba[0] + ba[1] + bb[0] + bb[1]);
    }
    for (; t < e; ++t) {
        const double px = cx + ri * P.ux[t];
        const double py = cy + ri * P.uy[t];
        const double pz = cz + ri * P.uz[t];
        bool buried = false;
        for (std::size_t k = 0; k < nr && !buried; ++k) {
            const std::uint32_t j = rim[k];
            const double ex = px - nx[j], ey = py - ny[j], ez = pz - nz[j];
            buried = nr2[j] > (ex * ex + ey * ey) + ez * ez;
        }
        accessible += !buried;
    }
    return accessible;
}

// Area of the atom in grid slot `slot` (atoms outside the grid are not computed here).
double atom_area(const Context& ctx, std::size_t slot, Scratch& s) {
    const std::size_t i = ctx.grid.atoms[slot];
    const double cx = ctx.gx[slot], cy = ctx.gy[slot], cz = ctx.gz[slot];
    const double ri = ctx.gr[slot];

    // Neighbours: atoms whose expanded spheres overlap this one's.
    const SasaGrid& g = ctx.grid;
    const auto c = g.cell_of((*ctx.positions)[i]);
    std::pair<std::uint32_t, std::uint32_t> runs[9];
    std::size_t candidates = 0;
    for (std::int64_t dx = -1, r = 0; dx <= 1; ++dx)
        for (std::int64_t dy = -1; dy <= 1; ++dy, ++r) {
            runs[r] = g.run_range(c[0] + dx, c[1] + dy, c[2] - 1, c[2] + 1);
            candidates += runs[r].second - runs[r].first;
        }
    s.fit(candidates + 1);
    double* nx = s.nx.data();
    double* ny = s.ny.data();
    double* nz = s.nz.data();
    double* nr2 = s.nr2.data();
    std::size_t m = 0;
    for (const auto& [b, e] : runs)
        for (std::uint32_t k = b; k < e; ++k) {
            const double ex = cx - ctx.gx[k], ey = cy - ctx.gy[k], ez = cz - ctx.gz[k];
            const double d2 = (ex * ex + ey * ey) + ez * ez;
            const double reach = ri + ctx.gr[k];
            nx[m] = ctx.gx[k];
            ny[m] = ctx.gy[k];
            nz[m] = ctx.gz[k];
            nr2[m] = ctx.gr2[k];
            m += static_cast<std::size_t>((d2 < reach * reach) & (k != slot));
        }
    const Patches& P = ctx.patches;
    if (m == 0) return ((ctx.inv_n * static_cast<double>(ctx.n_points)) * 4.0 * kPi) * ctx.gr2[slot];

    // For a point u, |ri u - d|² - rj² = base - 2 ri (u . d) with d = cj - ci; over a patch
    // with centre c and spread δ, u . d lies within c . d ± δ |d|.
    double* ddx = s.dx.data();
    double* ddy = s.dy.data();
    double* ddz = s.dz.data();
    double* base = s.base.data();
    double* dlen = s.dlen.data();
    for (std::size_t j = 0; j < m; ++j) {
        ddx[j] = nx[j] - cx;
        ddy[j] = ny[j] - cy;
        ddz[j] = nz[j] - cz;
        const double d2 = (ddx[j] * ddx[j] + ddy[j] * ddy[j]) + ddz[j] * ddz[j];
        base[j] = ri * ri + d2 - nr2[j];
        dlen[j] = 2.0 * std::fabs(ri) * std::sqrt(d2);
    }
    const double tol = ctx.tol;
    const double two_ri = 2.0 * ri;
    std::uint32_t* rim = s.rim.data();

    std::size_t accessible = 0;
    const std::size_t n_patches = P.cx.size();
    for (std::size_t q = 0; q < n_patches; ++q) {
        const double pcx = P.cx[q], pcy = P.cy[q], pcz = P.cz[q], spread = P.spread[q];
        std::size_t nr = 0;
        bool covered = false;
        for (std::size_t j = 0; j < m; ++j) {
            const double mid = base[j] - two_ri * ((pcx * ddx[j] + pcy * ddy[j]) + pcz * ddz[j]);
            const double half = spread * dlen[j];
            // Rare, so well predicted; the rim test is not, hence no branch for it.
            if (mid + half < -tol) {
                covered = true;
                break;
            }
            rim[nr] = static_cast<std::uint32_t>(j);
            nr += static_cast<std::size_t>(mid - half <= tol);
        }
        if (covered) continue;
        const std::uint32_t b = P.begin[q], e = P.begin[q + 1];
        if (nr == 0) {
            accessible += e - b;
            continue;
        }
        accessible += accessible_points(P, b, e, cx, cy, cz, ri, nx, ny, nz, nr2, rim, nr);
    }
    return ((ctx.inv_n * static_cast<double>(accessible)) * 4.0 * kPi) * ctx.gr2[slot];
}

}  // namespace

std::vector<double> shrake_rupley_sasa(const std::vector<Vec3>& positions,
                                       const std::vector<double>& radii, std::size_t n_points,
                                       double probe) {
    if (positions.empty()) return {};
    const Context ctx = make_context(positions, radii, n_points, probe);
    // Atoms with a non-finite centre or radius are not in the grid and keep NaN.
    std::vector<double> areas(positions.size(), std::numeric_limits<double>::quiet_NaN());
    Scratch s;
    for (std::size_t k = 0; k < ctx.grid.atoms.size(); ++k)
        areas[ctx.grid.atoms[k]] = atom_area(ctx, k, s);
    return areas;
}

std::vector<double> shrake_rupley_sasa_auto(const std::vector<Vec3>& positions,
                                            const std::vector<double>& radii,
                                            std::size_t n_points, double probe) {
    if (positions.size() <= 500) return shrake_rupley_sasa(positions, radii, n_points, probe);
    const Context ctx = make_context(positions, radii, n_points, probe);
    std::vector<double> areas(positions.size(), std::numeric_limits<double>::quiet_NaN());
    // Runs in the pool of the calling thread: a batch call's, else the default one. Atoms go in
    // grid order, so each block's neighbourhoods overlap in cache; a block's scratch costs
    // little beside its sixteen atoms' areas.
    parallel_for_blocks(ctx.grid.atoms.size(), 16, [&](std::size_t, std::size_t lo, std::size_t hi) {
        Scratch s;
        for (std::size_t k = lo; k != hi; ++k) areas[ctx.grid.atoms[k]] = atom_area(ctx, k, s);
    });
    return areas;
}

std::vector<double> structure_atom_sasa(const brelix::PDB& structure, std::size_t n_points,
                                        RadiiSet radii_set, double probe) {
    const SasaInput in = collect_sasa_atoms(structure, radii_set);
    return shrake_rupley_sasa_auto(in.positions, in.radii, n_points, probe);
}

double sum_areas(const std::vector<double>& areas) {
    double total = -0.0;
    for (double a : areas) total += a;
    return total;
}

std::vector<double> residue_sasa_sums(const brelix::PDB& structure,
                                      const std::vector<double>& atom_areas) {
    std::vector<double> out;
    if (structure.models.empty()) return out;
    std::size_t p = 0;
    for (const brelix::Chain& chain : structure.models.front().chains) {
        for (const brelix::Residue& residue : chain.residues) {
            const brelix::Conformer* conf = brelix::primary_conformer(residue);
            double sum = -0.0;
            if (conf) {
                const std::size_t m = conf->atoms.size();
                if (m > atom_areas.size() - std::min(p, atom_areas.size()))
                    throw std::logic_error("residue surface areas: fewer atom areas than atoms");
                for (std::size_t k = 0; k < m; ++k) sum += atom_areas[p + k];
                p += m;
            }
            out.push_back(sum);
        }
    }
    return out;
}

std::optional<double> max_asa(std::string_view name) {
    static constexpr std::pair<std::string_view, double> kMax[] = {
        {"ALA", 129}, {"ARG", 274}, {"ASN", 195}, {"ASP", 193}, {"CYS", 167},
        {"GLN", 225}, {"GLU", 223}, {"GLY", 104}, {"HIS", 224}, {"ILE", 197},
        {"LEU", 201}, {"LYS", 236}, {"MET", 224}, {"PHE", 240}, {"PRO", 159},
        {"SER", 155}, {"THR", 172}, {"TRP", 285}, {"TYR", 263}, {"VAL", 174},
    };
    const std::string_view t = trim_whitespace(name);
    if (t.size() != 3) return std::nullopt;
    for (const auto& [n, v] : kMax)
        if (n == t) return v;
    return std::nullopt;
}

std::vector<double> relative_sasa_values(const brelix::PDB& structure,
                                         const std::vector<double>& residue_areas) {
    std::vector<double> out;
    if (structure.models.empty()) return out;
    std::size_t k = 0;
    for (const brelix::Chain& chain : structure.models.front().chains) {
        for (const brelix::Residue& residue : chain.residues) {
            if (k >= residue_areas.size())
                throw std::logic_error("relative surface areas: fewer residue areas than residues");
            const std::string* common = brelix::common_residue_name(residue);
            const std::optional<double> m = max_asa(common ? std::string_view(*common) : "?");
            out.push_back(m && *m > 0 ? residue_areas[k] / *m
                                      : std::numeric_limits<double>::quiet_NaN());
            ++k;
        }
    }
    return out;
}

}  // namespace core
