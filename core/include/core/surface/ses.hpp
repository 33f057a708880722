// Solvent-excluded-surface meshers: the signed-distance-grid mesher and its inputs.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/surface/mesh.hpp"

namespace core::surface {

// One input sphere: centre and radius in Å, kept in atom order.
struct AtomSphere {
    double x = 0.0, y = 0.0, z = 0.0, r = 0.0;
};

struct MeshError {
    enum class Kind {
        Invalid,   // an argument outside the mesher's domain
        TooLarge,  // the grid or mesh would not fit in memory or 32-bit indices
        Geometry,  // the analytic construction failed on this geometry
    };
    Kind kind = Kind::Invalid;
    std::string message;
};

// A value or the reason there is none.
template <class T>
class Expected {
public:
    Expected(T value) : v_(std::move(value)) {}
    Expected(MeshError error) : v_(std::move(error)) {}
    bool ok() const { return v_.index() == 0; }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    const MeshError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, MeshError> v_;
};

// The SES of the atoms with the given probe radius, by dual contouring of a signed distance field
// sampled every `spacing` Å; closed, consistently wound, non-negative volume, no normals.
// Refuses a non-positive or non-finite spacing, a negative or non-finite probe, no atoms, and
// a grid that would not fit in the available memory. Seeding and flooding run on the current
// data-parallel pool; the result does not depend on its size.
Expected<SurfaceMesh> mesh_ses_grid(const std::vector<AtomSphere>& atoms, double probe,
                                    double spacing);

}  // namespace core::surface
