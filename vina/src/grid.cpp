// Grid cache of the ligand-receptor energy per ligand class over the search box.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/cell_grid.hpp"
#include "core/threads.hpp"
#include "vina/vina.hpp"

namespace vina {

namespace {

// The classes of the ligand's non-dummy atoms, mapped as against the receptor, in order of
// first appearance.
std::vector<std::uint8_t> ligand_classes(const Molecule& ligand) {
    std::vector<std::uint8_t> out;
    bool seen[kXsTypeCount] = {};
    for (std::uint8_t xs : ligand.xs_types) {
        if (xs_is_dummy(xs)) continue;
        const std::uint8_t c = xs_inter_class(xs);
        if (!seen[c]) {
            seen[c] = true;
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

double GridCache::cells_for_span(double span, double spacing) {
    const double n = std::floor(span / spacing);
    return n >= 1.0 ? n : 1.0;
}

bool GridCache::span_fits(double span, double spacing) {
    return span > 0 && std::isfinite(cells_for_span(span, spacing) / span);
}

double GridCache::value_count(const Molecule& ligand, const Vec3& lo, const Vec3& hi, double spacing) {
    // In floating point: a huge box gives a huge count, never a wrapped one. A ligand without
    // grid classes still counts one grid, so that the points alone are bounded too.
    double values = static_cast<double>(std::max<std::size_t>(1, ligand_classes(ligand).size()));
    for (int k = 0; k < 3; ++k) values *= cells_for_span(hi[k] - lo[k], spacing) + 1.0;
    return values;
}

GridCache::GridCache(const Molecule& receptor, const Molecule& ligand, const Vec3& lo, const Vec3& hi,
                     const Precalculate& p, double spacing) {
    const std::vector<std::uint8_t> classes = ligand_classes(ligand);
    const ReceptorAtoms rec(receptor);
    for (int k = 0; k < 3; ++k)
        if (!(hi[k] - lo[k] > 0)) throw std::logic_error("grid axis " + std::to_string(k) + " has non-positive span");
    // Callers refuse larger boxes before building; checked again so no cast below can overflow.
    const double values = value_count(ligand, lo, hi, spacing);
    if (!(values <= static_cast<double>(kMaxValues)))
        throw std::length_error("grid cache of " + std::to_string(values) + " values");
    for (int k = 0; k < 3; ++k) {
        const double span = hi[k] - lo[k];
        const double n = cells_for_span(span, spacing);
        origin_[k] = lo[k];
        cells_[k] = n;
        factor_[k] = n / span;
        spacing_[k] = span / n;
        points_[k] = core::detail::saturating_cell_index(n, kMaxValues) + 1;
    }
    slot_.fill(-1);
    for (std::size_t t = 0; t < classes.size(); ++t) slot_[classes[t]] = static_cast<int>(t);
    const std::size_t nc = classes.size(), ny = points_[1], nz = points_[2];
    grids_.assign(nc, std::vector<double>(points_[0] * ny * nz, 0.0));
    if (nc == 0) return;

    core::parallel_for_index(points_[0], [&](std::size_t i) {
        const double px = origin_[0] + static_cast<double>(i) * spacing_[0];
        // Receptor atoms within the cutoff of this slab, in receptor order: the sums come out
        // as over all atoms, since the others add nothing.
        std::vector<std::uint32_t> slab, row;
        for (std::size_t b = 0; b < rec.x.size(); ++b)
            if (std::fabs(rec.x[b] - px) <= 8.0) slab.push_back(static_cast<std::uint32_t>(b));
        std::vector<std::size_t> pair_rows(nc * kXsTypeCount);
        for (std::size_t t = 0; t < nc; ++t)
            for (int c = 0; c < kXsTypeCount; ++c)
                pair_rows[t * kXsTypeCount + static_cast<std::size_t>(c)] =
                    pair_type_index(classes[t], static_cast<std::uint8_t>(c));
        std::vector<double> sums(nc);
        for (std::size_t j = 0; j < ny; ++j) {
            const double py = origin_[1] + static_cast<double>(j) * spacing_[1];
            row.clear();
            for (std::uint32_t b : slab)
                if (std::fabs(rec.y[b] - py) <= 8.0) row.push_back(b);
            for (std::size_t k = 0; k < nz; ++k) {
                const double pz = origin_[2] + static_cast<double>(k) * spacing_[2];
                std::fill(sums.begin(), sums.end(), 0.0);
                for (std::uint32_t b : row) {
                    const double dx = px - rec.x[b], dy = py - rec.y[b], dz = pz - rec.z[b];
                    const double r2 = dx * dx + dy * dy + dz * dz;
                    if (!(r2 <= Precalculate::kCutoffSqr)) continue;
                    const std::size_t* pr = &pair_rows[rec.xs[b]];
                    for (std::size_t t = 0; t < nc; ++t) sums[t] += fast_lookup(p, pr[t * kXsTypeCount], r2);
                }
                const std::size_t at = (i * ny + j) * nz + k;
                for (std::size_t t = 0; t < nc; ++t) grids_[t][at] = sums[t];
            }
        }
    });
}

bool GridCache::evaluate(std::uint8_t xs, const Vec3& p, double v, double& energy, Vec3& gradient) const {
    const int s = xs < kXsTypeCount ? slot_[xs] : -1;
    if (s < 0) return false;
    const std::vector<double>& g = grids_[static_cast<std::size_t>(s)];
    if (std::isnan(p[0]) || std::isnan(p[1]) || std::isnan(p[2])) {
        // No cell to read; the NaN makes the optimiser reject the point.
        energy = std::numeric_limits<double>::quiet_NaN();
        gradient = {energy, energy, energy};
        return true;
    }
    std::size_t cell[3];
    double frac[3], outside = 0.0;
    int dir[3];
    for (int k = 0; k < 3; ++k) {
        const double u = (p[k] - origin_[k]) * factor_[k];
        const std::size_t n = points_[k] - 1;
        if (u < 0) {
            cell[k] = 0, frac[k] = 0.0, dir[k] = -1;
            outside += -u * spacing_[k];
        } else if (u > cells_[k]) {
            cell[k] = n - 1, frac[k] = 1.0, dir[k] = 1;
            outside += (u - cells_[k]) * spacing_[k];
        } else {
            // The upper face itself is inside: interpolated, without penalty.
            const double c = std::min(std::floor(u), static_cast<double>(n - 1));
            cell[k] = static_cast<std::size_t>(c), frac[k] = u - c, dir[k] = 0;
        }
    }
    const std::size_t ny = points_[1], nz = points_[2];
    auto at = [&](std::size_t i, std::size_t j, std::size_t k) { return g[(i * ny + j) * nz + k]; };
    const std::size_t i = cell[0], j = cell[1], k = cell[2];
    const double c000 = at(i, j, k), c001 = at(i, j, k + 1), c010 = at(i, j + 1, k), c011 = at(i, j + 1, k + 1);
    const double c100 = at(i + 1, j, k), c101 = at(i + 1, j, k + 1), c110 = at(i + 1, j + 1, k),
                 c111 = at(i + 1, j + 1, k + 1);
    const double fx = frac[0], fy = frac[1], fz = frac[2];
    const double gx = 1 - fx, gy = 1 - fy, gz = 1 - fz;
    double value = gx * (gy * (gz * c000 + fz * c001) + fy * (gz * c010 + fz * c011)) +
                   fx * (gy * (gz * c100 + fz * c101) + fy * (gz * c110 + fz * c111));
    double d[3] = {
        gy * (gz * (c100 - c000) + fz * (c101 - c001)) + fy * (gz * (c110 - c010) + fz * (c111 - c011)),
        gx * (gz * (c010 - c000) + fz * (c011 - c001)) + fx * (gz * (c110 - c100) + fz * (c111 - c101)),
        gx * (gy * (c001 - c000) + fy * (c011 - c010)) + fx * (gy * (c101 - c100) + fy * (c111 - c110)),
    };
    const double c = curl_factor(value, v);
    if (c != 1.0) {
        value *= c;
        for (double& dk : d) dk *= c * c;
    }
    energy = kOutsideSlope * outside + value;
    for (int a = 0; a < 3; ++a)
        gradient[a] = dir[a] != 0 ? kOutsideSlope * dir[a] : d[a] * factor_[a];
    return true;
}

}  // namespace vina
