// Probe centres of the RS faces binned by cells of edge 2 * probe, so the faces whose probe
// spheres can overlap a point's are found without scanning all faces.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/surface/analytic.hpp"
#include "numeric.hpp"

namespace core::surface::detail {

class ProbeHash {
public:
    ProbeHash(const std::vector<Vec3>& probes, double probe) : cells_(std::max(2.0 * probe, 1e-6)) {
        for (std::size_t f = 0; f < probes.size(); ++f) cells_.add(probes[f], f);
    }

    // Every face whose probe centre is closer than 2 * probe to p (and possibly a few more),
    // ascending.
    std::vector<std::size_t> near(const Vec3& p) const {
        std::vector<std::size_t> out = cells_.around(p);
        std::sort(out.begin(), out.end());
        return out;
    }

    // The cell that decides near(p): points in one cell get the same answer.
    CellKey key(const Vec3& p) const { return cells_.key(p); }

private:
    PointCells cells_;
};

// spheric_patch with the probe hash built once for all faces; `long_arc_chords` as for
// mesh_ses_analytic.
Expected<SurfaceMesh> spheric_patch_near(const Vec3& P, const std::array<Vec3, 3>& contacts,
                                         const std::vector<Vec3>& probes, const ProbeHash& hash, std::size_t f,
                                         std::size_t n_phi, double probe, double grid, bool long_arc_chords);

inline double clamp_unit(double x) { return std::clamp(x, -1.0, 1.0); }

}  // namespace core::surface::detail
