// Small numeric helpers shared by the surface meshers.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "core/surface/mesh.hpp"
#include "core/surface/ses.hpp"

namespace core::surface::detail {

// Float-to-integer conversion for cell keys. A plain cast of NaN or of a value beyond the
// integer range is undefined; this saturates at +-2^52 (far beyond any real grid, and small
// enough that key arithmetic cannot overflow) and maps NaN to 0.
inline std::int64_t saturating_key(double v) {
    constexpr double kLimit = 4503599627370496.0;  // 2^52
    if (std::isnan(v)) return 0;
    if (v >= kLimit) return static_cast<std::int64_t>(kLimit);
    if (v <= -kLimit) return -static_cast<std::int64_t>(kLimit);
    return static_cast<std::int64_t>(v);
}

// Signed cell coordinates of a point, and their hash.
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

// floor(p / cell) per axis (the cell division of the atom and probe grids).
inline CellKey cell_of_point(const std::array<double, 3>& p, double cell) {
    return {saturating_key(std::floor(p[0] / cell)), saturating_key(std::floor(p[1] / cell)),
            saturating_key(std::floor(p[2] / cell))};
}

// Point indices binned by cubic cells; `around` lists the 27 cells about a point (dx outermost,
// dz innermost), each cell's indices in insertion order.
class PointCells {
public:
    explicit PointCells(double cell) : cell_(cell) {}
    double cell() const { return cell_; }
    CellKey key(const std::array<double, 3>& p) const { return cell_of_point(p, cell_); }
    void add(const std::array<double, 3>& p, std::size_t index) { cells_[key(p)].push_back(index); }
    std::vector<std::size_t> around(const std::array<double, 3>& p) const {
        std::vector<std::size_t> out;
        const CellKey k = key(p);
        for (std::int64_t dx = -1; dx <= 1; ++dx)
            for (std::int64_t dy = -1; dy <= 1; ++dy)
                for (std::int64_t dz = -1; dz <= 1; ++dz) {
                    auto it = cells_.find({k.x + dx, k.y + dy, k.z + dz});
                    if (it != cells_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
                }
        return out;
    }

private:
    double cell_;
    std::unordered_map<CellKey, std::vector<std::size_t>, CellKeyHash> cells_;
};

inline Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline Vec3 add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline Vec3 scale(const Vec3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
inline double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }
inline double dist2(const Vec3& a, const Vec3& b) {
    const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return dx * dx + dy * dy + dz * dz;
}

// Where the meshers work: atom centres taken relative to the first atom and snapped to
// multiples of 2^-14 Å. The first atom moves with the molecule, so the relative centres are the
// same wherever it sits up to the rounding of the input itself (1e-10 Å at 1e6 Å); the
// construction makes discrete choices that such noise could flip, and the snap, far below any
// meaningful precision of a structure, takes it out (coordinates of three decimals never sit
// near a snapping boundary). Zero for no atoms or a first atom that is not finite.
inline Vec3 centring_shift(const std::vector<AtomSphere>& atoms) {
    if (atoms.empty()) return {0.0, 0.0, 0.0};
    const AtomSphere& a = atoms.front();
    if (!std::isfinite(a.x) || !std::isfinite(a.y) || !std::isfinite(a.z)) return {0.0, 0.0, 0.0};
    return {a.x, a.y, a.z};
}

inline Vec3 centre_of(const AtomSphere& a) { return {a.x, a.y, a.z}; }

inline bool is_zero(const Vec3& v) { return v[0] == 0.0 && v[1] == 0.0 && v[2] == 0.0; }

inline std::vector<AtomSphere> local_atoms(const std::vector<AtomSphere>& atoms, const Vec3& shift) {
    constexpr double kQuantum = 16384.0;  // 2^14 per Å
    auto snap = [](double v) { return std::nearbyint(v * kQuantum) / kQuantum; };
    std::vector<AtomSphere> out = atoms;
    for (AtomSphere& a : out) {
        a.x = snap(a.x - shift[0]);
        a.y = snap(a.y - shift[1]);
        a.z = snap(a.z - shift[2]);
    }
    return out;
}

// Where the segment from an atom centre c (radius r) to the probe centre P leaves the atom; one
// expression for every stage, so patches sharing a contact agree bit for bit. False when P
// coincides with c.
inline bool contact_point(const Vec3& c, double r, const Vec3& P, Vec3& out) {
    const Vec3 d = sub(P, c);
    const double l = norm(d);
    if (l < 1e-6) return false;
    out = add(c, scale(d, r / l));
    return true;
}

// Whether an environment variable is set (any value, the empty one included).
inline bool env_set(const char* name) { return std::getenv(name) != nullptr; }

// Milliseconds between stage ends on a monotonic clock, for the profiling lines.
class StageClock {
public:
    StageClock() : last_(std::chrono::steady_clock::now()) {}
    double lap_ms() {
        const auto now = std::chrono::steady_clock::now();
        const double ms = std::chrono::duration<double, std::milli>(now - last_).count();
        last_ = now;
        return ms;
    }

    double peek_ms() const {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - last_).count();
    }

private:
    std::chrono::steady_clock::time_point last_;
};

}  // namespace core::surface::detail
