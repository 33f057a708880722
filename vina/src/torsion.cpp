// Torsion tree of a flexible ligand and the placement of its atoms from a conformation.
#include <cmath>
#include <stdexcept>
#include <unordered_map>

#include "vina/vina.hpp"

namespace vina {

namespace {

constexpr double kEps = 2.220446049250313e-16;

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

Vec3 rotate(const std::array<double, 9>& m, const Vec3& v) {
    return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
            m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

}  // namespace

Quat quat_normalize(const Quat& q) {
    const double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    // Written as !(len >= kEps) so that a NaN length also falls back to the identity quaternion.
    if (!(len >= kEps)) return {1.0, 0.0, 0.0, 0.0};
    return {q[0] / len, q[1] / len, q[2] / len, q[3] / len};
}

// Hamilton product r * q with the scalar part first; r is applied after q.
Quat quat_mul(const Quat& r, const Quat& q) {
    return {r[0] * q[0] - r[1] * q[1] - r[2] * q[2] - r[3] * q[3],
            r[0] * q[1] + r[1] * q[0] + r[2] * q[3] - r[3] * q[2],
            r[0] * q[2] - r[1] * q[3] + r[2] * q[0] + r[3] * q[1],
            r[0] * q[3] + r[1] * q[2] - r[2] * q[1] + r[3] * q[0]};
}

Quat quat_from_rotation_vector(const Vec3& v) {
    const double theta = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // A zero vector gives the identity; s = sin(theta/2) / theta also normalises the axis.
    if (theta == 0.0) return {1.0, 0.0, 0.0, 0.0};
    const double s = std::sin(theta / 2) / theta;
    return {std::cos(theta / 2), s * v[0], s * v[1], s * v[2]};
}

std::array<double, 9> quat_to_matrix(const Quat& q) {
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    return {1 - 2 * (y * y + z * z), 2 * (x * y - w * z),     2 * (x * z + w * y),
            2 * (x * y + w * z),     1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
            2 * (x * z - w * y),     2 * (y * z + w * x),     1 - 2 * (x * x + y * y)};
}

// step holds translation in entries 0–2, a rotation vector in 3–5 and one entry per torsion from 6
// on, so it needs at least 6 + torsions entries.
void conf_step(Conformation& c, const std::vector<double>& step, double scale) {
    for (int k = 0; k < 3; ++k) c.position[k] += scale * step[k];
    const Vec3 rho{scale * step[3], scale * step[4], scale * step[5]};
    if (std::sqrt(rho[0] * rho[0] + rho[1] * rho[1] + rho[2] * rho[2]) > kEps)
        c.orientation = quat_normalize(quat_mul(quat_from_rotation_vector(rho), c.orientation));
    for (std::size_t t = 0; t < c.torsions.size(); ++t) c.torsions[t] += scale * step[6 + t];
}

Parsed<TorsionTree> build_torsion_tree(const Molecule& mol, const PdbqtStructure& s) {
    const std::size_t n = mol.size();
    const std::size_t nf = s.fragment_parent.size();
    std::unordered_map<std::uint32_t, std::uint32_t> by_serial;
    by_serial.reserve(n);
    for (std::size_t i = 0; i < n; ++i) by_serial[mol.serials[i]] = static_cast<std::uint32_t>(i);
    auto missing = [](std::uint32_t serial) {
        return PdbqtError{"BRANCH atom " + std::to_string(serial) +
                          " is not a kept heavy atom of the ligand (missing, hydrogen or water)"};
    };

    // A branch fragment's origin is its child atom, the far end of the rotatable bond; fragment 0
    // takes the first root atom below.
    std::vector<Vec3> origins(nf, Vec3{0.0, 0.0, 0.0});
    for (std::size_t j = 0; j < nf; ++j) {
        if (!s.fragment_child_atom[j]) continue;
        auto it = by_serial.find(*s.fragment_child_atom[j]);
        if (it == by_serial.end()) return missing(*s.fragment_child_atom[j]);
        origins[j] = mol.coords[it->second];
    }
    bool has_root = false;
    for (std::size_t i = 0; i < n; ++i)
        if (mol.atom_fragment[i] == 0) {
            if (nf > 0) origins[0] = mol.coords[i];
            has_root = true;
            break;
        }
    // A tree needs at least one fragment and an atom in fragment 0.
    if (!has_root || nf == 0) return PdbqtError{kNoRootAtom};

    TorsionTree t;
    t.relative_origins = origins;
    t.axes.assign(nf, Vec3{0.0, 0.0, 0.0});
    for (std::size_t i = 1; i < nf; ++i) {
        if (!s.fragment_parent[i] || !s.fragment_parent_atom[i])
            return PdbqtError{"fragment " + std::to_string(i) + " is a second ROOT; only BRANCH may follow the ROOT"};
        const std::uint32_t p = *s.fragment_parent[i];
        // Offset of the child origin from the parent's origin in input coordinates; fragment 0
        // keeps its absolute origin, which input_conformation uses as the position.
        t.relative_origins[i] = sub(origins[i], origins[p]);
        auto it = by_serial.find(*s.fragment_parent_atom[i]);
        if (it == by_serial.end()) return missing(*s.fragment_parent_atom[i]);
        // The torsion axis is the unit vector from the parent atom to the child atom.
        const Vec3 d = sub(origins[i], mol.coords[it->second]);
        const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        if (!(len > kEps))
            return PdbqtError{"BRANCH " + std::to_string(*s.fragment_parent_atom[i]) + " " +
                              std::to_string(s.fragment_child_atom[i].value_or(0)) +
                              ": the two bond atoms coincide"};
        t.axes[i] = {d[0] / len, d[1] / len, d[2] / len};
    }
    t.relative_coords.resize(n);
    for (std::size_t a = 0; a < n; ++a) {
        const std::uint32_t f = mol.atom_fragment[a];
        if (f >= nf) throw std::logic_error("fragment index out of range");
        // Each atom is stored relative to its fragment's origin, so with an identity orientation
        // and zero torsions conf_to_coords rebuilds the input coordinates.
        t.relative_coords[a] = sub(mol.coords[a], origins[f]);
    }
    t.atom_fragment = mol.atom_fragment;
    t.fragment_parent = s.fragment_parent;
    return t;
}

Conformation input_conformation(const TorsionTree& tree) {
    Conformation c;
    c.torsions.assign(tree.n_torsions(), 0.0);
    c.position = tree.relative_origins.empty() ? Vec3{0, 0, 0} : tree.relative_origins[0];
    return c;
}

void conf_to_coords(const TorsionTree& tree, const Conformation& conf, ConfCoords& out) {
    const std::size_t nf = tree.n_fragments();
    // Fragment 0 carries no torsion, so torsion i - 1 belongs to fragment i.
    if (nf == 0 || conf.torsions.size() != nf - 1) throw std::logic_error("torsion count mismatch");
    out.frames.resize(nf);
    out.world_axes.resize(nf);
    FragmentFrame& root = out.frames[0];
    root.orientation = quat_normalize(conf.orientation);
    root.origin = conf.position;
    root.rotation = quat_to_matrix(root.orientation);
    out.world_axes[0] = {0.0, 0.0, 0.0};
    // Frames are built in index order; this works because every parent has a lower index than its
    // child, as parse_pdbqt assigns them.
    for (std::size_t i = 1; i < nf; ++i) {
        if (!tree.fragment_parent[i]) throw std::logic_error("non-root has parent");
        const FragmentFrame& p = out.frames[*tree.fragment_parent[i]];
        // The stored axis and offset are in input orientation; rotating by the parent's frame
        // carries them into world space.
        const Vec3 axis = rotate(p.rotation, tree.axes[i]);
        const Vec3 rel = rotate(p.rotation, tree.relative_origins[i]);
        FragmentFrame& f = out.frames[i];
        f.origin = {p.origin[0] + rel[0], p.origin[1] + rel[1], p.origin[2] + rel[2]};
        const double half = conf.torsions[i - 1] / 2;
        const double sh = std::sin(half);
        // A rotation by the torsion angle about the world axis, composed before the parent
        // orientation. Example: a torsion of pi gives half = pi/2 and r = (0, axis), a half turn
        // about the bond.
        const Quat r{std::cos(half), sh * axis[0], sh * axis[1], sh * axis[2]};
        f.orientation = quat_normalize(quat_mul(r, p.orientation));
        f.rotation = quat_to_matrix(f.orientation);
        out.world_axes[i] = axis;
    }
    // Coordinates are produced only for atoms covered by both per-atom arrays.
    const std::size_t n = std::min(tree.relative_coords.size(), tree.atom_fragment.size());
    out.coords.resize(n);
    for (std::size_t a = 0; a < n; ++a) {
        const FragmentFrame& f = out.frames[tree.atom_fragment[a]];
        const Vec3 r = rotate(f.rotation, tree.relative_coords[a]);
        out.coords[a] = {f.origin[0] + r[0], f.origin[1] + r[1], f.origin[2] + r[2]};
    }
}

ConfCoords conf_to_coords(const TorsionTree& tree, const Conformation& conf) {
    ConfCoords out;
    conf_to_coords(tree, conf, out);
    return out;
}

}  // namespace vina
