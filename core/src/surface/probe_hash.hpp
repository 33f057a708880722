// Probe centres of the RS faces binned by cells of edge 2 * probe, so the faces whose probe
// spheres can overlap a point's are found without scanning all faces.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/surface/mesh.hpp"
#include "numeric.hpp"

namespace core::surface::detail {

class ProbeHash {
public:
    ProbeHash(const std::vector<Vec3>& probes, double probe) : cell_(std::max(2.0 * probe, 1e-6)) {
        for (std::size_t f = 0; f < probes.size(); ++f) cells_[key(probes[f])].push_back(f);
    }

    // Every face whose probe centre is closer than 2 * probe to p (and possibly a few more),
    // ascending.
    std::vector<std::size_t> near(const Vec3& p) const {
        std::vector<std::size_t> out;
        const Key k = key(p);
        for (std::int64_t dx = -1; dx <= 1; ++dx)
            for (std::int64_t dy = -1; dy <= 1; ++dy)
                for (std::int64_t dz = -1; dz <= 1; ++dz) {
                    auto it = cells_.find(Key{k.x + dx, k.y + dy, k.z + dz});
                    if (it != cells_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
                }
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    struct Key {
        std::int64_t x, y, z;
        bool operator==(const Key& o) const { return x == o.x && y == o.y && z == o.z; }
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const {
            std::uint64_t h = static_cast<std::uint64_t>(k.x) * 0x9e3779b97f4a7c15ULL;
            h ^= static_cast<std::uint64_t>(k.y) * 0xc2b2ae3d27d4eb4fULL + (h << 6) + (h >> 2);
            h ^= static_cast<std::uint64_t>(k.z) * 0x165667b19e3779f9ULL + (h << 6) + (h >> 2);
            return static_cast<std::size_t>(h);
        }
    };
    Key key(const Vec3& p) const {
        return {saturating_key(std::floor(p[0] / cell_)), saturating_key(std::floor(p[1] / cell_)),
                saturating_key(std::floor(p[2] / cell_))};
    }

    double cell_;
    std::unordered_map<Key, std::vector<std::size_t>, KeyHash> cells_;
};

inline double clamp_unit(double x) { return std::clamp(x, -1.0, 1.0); }

}  // namespace core::surface::detail
