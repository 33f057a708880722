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

// Which arcs where two probes cut each other, longer than a half circle, get chords no longer
// than a half circle's n_phi chords: all of them, or those shared with the listed faces.
struct LongArcChords {
    bool all = false;
    const std::vector<std::size_t>* with = nullptr;  // ascending face indices

    bool fine(std::size_t g) const { return all || (with && std::binary_search(with->begin(), with->end(), g)); }
};

// spheric_patch with the probe hash built once for all faces. `coarse_long` (when given)
// receives, ascending, the faces whose long arc with this one kept the coarse chords.
Expected<SurfaceMesh> spheric_patch_near(const Vec3& P, const std::array<Vec3, 3>& contacts,
                                         const std::vector<Vec3>& probes, const ProbeHash& hash, std::size_t f,
                                         std::size_t n_phi, double probe, double grid, const LongArcChords& chords,
                                         std::vector<std::size_t>* coarse_long = nullptr);

// The faces, ascending, whose long arc shared with face f gets fine chords: those of its
// coarse_long where the patch of f, or the neighbour's while f is on the neighbour's list too,
// crossed itself in its chart (`crossed`). Both copies of the arc are resampled alike, so the
// patches still meet; the decision waits only for the faces on f's own list.
std::vector<std::size_t> long_arcs_to_refine(std::size_t f, const std::vector<char>& crossed,
                                             const std::vector<std::vector<std::size_t>>& coarse_long);

inline double clamp_unit(double x) { return std::clamp(x, -1.0, 1.0); }

}  // namespace core::surface::detail
