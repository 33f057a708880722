// Points, rigid transforms and the closed-form least-squares superposition that every
// aligner builds on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace align {

using Point = std::array<double, 3>;
using Mat3 = std::array<std::array<double, 3>, 3>;

// y = rotation · x + translation; maps the first structure onto the second.
struct RigidTransform {
    Point translation{0.0, 0.0, 0.0};
    Mat3 rotation{{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}};

    static RigidTransform identity() { return {}; }

    Point apply(const Point& p) const {
        const auto& u = rotation;
        return {translation[0] + u[0][0] * p[0] + u[0][1] * p[1] + u[0][2] * p[2],
                translation[1] + u[1][0] * p[0] + u[1][1] * p[1] + u[1][2] * p[2],
                translation[2] + u[2][0] * p[0] + u[2][1] * p[1] + u[2][2] * p[2]};
    }
    bool operator==(const RigidTransform&) const = default;
};

// Writes transform(points[k]) for the first min(points.size(), out.size()) points.
void apply_rigid_transform(const RigidTransform& t, std::span<const Point> points,
                           std::span<Point> out);

inline double dist2(const Point& a, const Point& b) {
    const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return dx * dx + dy * dy + dz * dz;
}

enum class KabschMode : int { RmsdOnly = 0, TransformOnly = 1, Both = 2 };

struct KabschResult {
    Point translation{0.0, 0.0, 0.0};
    Mat3 rotation{{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}};
    // Sum over the pairs of squared distances after the fit (not divided by n).
    double squared_deviation = 0.0;

    RigidTransform transform() const { return {translation, rotation}; }
};

// Superposes x onto y; absent when x is empty or the lengths differ.
std::optional<KabschResult> kabsch(std::span<const Point> x, std::span<const Point> y,
                                   KabschMode mode);
// The same on the pairs (x[idx[k]], y[idx[k]]), in the order of idx; absent for no index.
std::optional<KabschResult> kabsch_indexed(std::span<const Point> x, std::span<const Point> y,
                                           std::span<const std::uint64_t> idx, KabschMode mode);

}  // namespace align
