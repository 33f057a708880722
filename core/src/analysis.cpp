/*
 * Reads geometry from the first model of a parsed structure and measures it. Coordinates come out
 * as alpha-carbon positions, per-residue N/CA/C triplets with break indices, or every primary
 * atom. The triplets and breaks feed phi_psi_omega, which leaves angles undefined across each
 * break, and the distance matrix feeds the contact map. first_far_atom turns an index in a
 * position list back into an atom, so that list must follow the primary-atom order that
 * collect_atom_positions produces.
 */
#include "core/analysis.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/elements.hpp"

namespace core {

namespace {

// The atomic number of calcium, compared against the parsed element code.
constexpr brelix::ElementCode kCalcium = 20;

// An atom named CA is a calcium ion, not an alpha carbon, when its element is calcium and
// its residue shows nothing of an amino acid. The element alone does not decide: the model
// infers calcium from the name "CA" when a file leaves the element column blank.
bool is_calcium_ion(const brelix::Atom& atom, const brelix::Conformer& conf) {
    if (atom.element != kCalcium) return false;
    if (brelix::is_amino_acid_name(conf.name)) return false;
    // Any atom named N or C in the same conformer counts as backbone evidence, so the CA stays an
    // alpha carbon.
    for (const brelix::Atom& other : conf.atoms) {
        const std::string_view n = trim_whitespace(other.name);
        if (n == "N" || n == "C") return false;
    }
    return true;
}

double distance(const Point& a, const Point& b) {
    const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    // Summed in the same grouping as dot, so this equals norm(sub(a, b)) exactly.
    return std::sqrt((dx * dx + dy * dy) + dz * dz);
}

Point sub(const Point& a, const Point& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Point cross(const Point& a, const Point& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Point& a, const Point& b) { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }
double norm(const Point& a) { return std::sqrt(dot(a, a)); }

}  // namespace

std::vector<Point> collect_ca_coords(const brelix::PDB& structure) {
    std::vector<Point> out;
    // Only the first model is read, and no models gives an empty list; residues without a primary
    // conformer contribute nothing.
    if (structure.models.empty()) return out;
    for (const brelix::Chain& chain : structure.models.front().chains)
        for (const brelix::Residue& residue : chain.residues) {
            const brelix::Conformer* conf = brelix::primary_conformer(residue);
            if (!conf) continue;
            for (const brelix::Atom& atom : conf->atoms)
                if (trim_whitespace(atom.name) == "CA" && !is_calcium_ion(atom, *conf))
                    out.push_back({atom.x, atom.y, atom.z});
        }
    return out;
}

BackboneTrace collect_backbone_triplets(const brelix::PDB& structure) {
    BackboneTrace trace;
    if (structure.models.empty()) return trace;
    for (const brelix::Chain& chain : structure.models.front().chains) {
        const std::size_t start = trace.triplets.size();
        for (const brelix::Residue& residue : chain.residues) {
            if (residue.conformers.empty()) continue;
            if (!brelix::is_amino_acid_name(residue.conformers.front().name)) continue;
            const brelix::Conformer* conf = brelix::primary_conformer(residue);
            const Point* n = nullptr;
            const Point* ca = nullptr;
            const Point* c = nullptr;
            // Later atoms with the same name overwrite earlier ones; the pointers only record
            // which of the three names were seen.
            Point pn{}, pca{}, pc{};
            for (const brelix::Atom& atom : conf->atoms) {
                const std::string_view name = trim_whitespace(atom.name);
                if (name == "N") pn = {atom.x, atom.y, atom.z}, n = &pn;
                else if (name == "CA") pca = {atom.x, atom.y, atom.z}, ca = &pca;
                else if (name == "C") pc = {atom.x, atom.y, atom.z}, c = &pc;
            }
            if (!n || !ca || !c) continue;
            // A CA more than 4.5 Å from the previous triplet's CA, which may lie in the previous
            // chain, marks a break at the new triplet's index.
            if (!trace.triplets.empty() && distance(pca, trace.triplets.back().ca) > 4.5)
                trace.breaks.push_back(trace.triplets.size());
            trace.triplets.push_back({pn, pca, pc});
        }
        // Each non-empty chain also records its first triplet index after its internal breaks, so
        // the list is unsorted and may hold an index twice; phi_psi_omega only tests membership.
        if (trace.triplets.size() > start) trace.breaks.push_back(start);
    }
    return trace;
}

std::vector<Point> collect_atom_positions(const brelix::PDB& structure) {
    std::vector<Point> out;
    // Same atom order as primary_atoms, which first_far_atom relies on to turn an index back into
    // an atom.
    const brelix::PrimaryAtoms atoms = brelix::primary_atoms(structure);
    out.reserve(atoms.size());
    for (const brelix::Atom& atom : atoms) out.push_back({atom.x, atom.y, atom.z});
    return out;
}

double dihedral_degrees(const Point& p0, const Point& p1, const Point& p2, const Point& p3) {
    const Point b1 = sub(p1, p0), b2 = sub(p2, p1), b3 = sub(p3, p2);
    Point c1 = cross(b1, b2), c2 = cross(b2, b3);
    const double n1 = norm(c1), n2 = norm(c2);
    if (n1 < 1e-10 || n2 < 1e-10) {
        // Two coincident consecutive atoms leave a bond without direction: no angle at all.
        // Distinct atoms on one line keep the convention of an angle of 0.
        if (norm(b1) < 1e-10 || norm(b2) < 1e-10 || norm(b3) < 1e-10)
            return std::numeric_limits<double>::quiet_NaN();
        return 0.0;
    }
    for (int a = 0; a < 3; ++a) {
        c1[a] /= n1;
        c2[a] /= n2;
    }
    const double nb2 = norm(b2);
    // A middle bond shorter than 1e-10 can still leave both normals above the threshold when the
    // outer bonds are long; a fixed axis then replaces its direction.
    const Point u = nb2 > 1e-10 ? Point{b2[0] / nb2, b2[1] / nb2, b2[2] / nb2} : Point{0, 0, 1};
    const Point w = cross(c1, u);
    const double x = dot(c1, c2);
    const double y = dot(w, c2);
    // Negating y sets the sign of the rotation; the result lies in [-180, 180] and the constant
    // converts radians to degrees.
    return std::atan2(-y, x) * 57.29577951308232;
}

Dihedrals phi_psi_omega(const std::vector<BackboneTriplet>& t,
                        const std::vector<std::size_t>& breaks) {
    const std::size_t n = t.size();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // All three lists start as NaN, so phi[0], omega[0], the last psi and every angle that would
    // span a break stay NaN.
    Dihedrals d{std::vector<double>(n, nan), std::vector<double>(n, nan),
                std::vector<double>(n, nan)};
    std::vector<std::uint8_t> is_break(n, 0);
    for (std::size_t b : breaks)
        if (b < n) is_break[b] = 1;
    for (std::size_t i = 1; i < n; ++i) {
        // Indices at or past n are ignored. At a break index i, phi[i], omega[i] and psi[i-1] are
        // skipped: with n = 3 and breaks {0, 2}, only phi[1], omega[1] and psi[0] get values.
        if (is_break[i]) continue;
        d.phi[i] = dihedral_degrees(t[i - 1].c, t[i].n, t[i].ca, t[i].c);
        d.omega[i] = dihedral_degrees(t[i - 1].ca, t[i - 1].c, t[i].n, t[i].ca);
        d.psi[i - 1] = dihedral_degrees(t[i - 1].n, t[i - 1].ca, t[i - 1].c, t[i].n);
    }
    return d;
}

// out must hold n*n doubles; row i, column j receives the distance between points i and j.
void pairwise_distance_matrix(const std::vector<Point>& p, double* out) {
    const std::size_t n = p.size();
    // Whole rows over coordinate arrays: (xi - xj)² equals (xj - xi)² exactly, so computing
    // both halves gives the mirrored values bit for bit, with sequential stores that vectorise.
    std::vector<double> xs(n), ys(n), zs(n);
    for (std::size_t j = 0; j < n; ++j) {
        xs[j] = p[j][0];
        ys[j] = p[j][1];
        zs[j] = p[j][2];
    }
    for (std::size_t i = 0; i < n; ++i) {
        const double xi = xs[i], yi = ys[i], zi = zs[i];
        double* row = out + i * n;
        for (std::size_t j = 0; j < n; ++j) {
            const double dx = xi - xs[j], dy = yi - ys[j], dz = zi - zs[j];
            row[j] = std::sqrt((dx * dx + dy * dy) + dz * dz);
        }
        // For finite coordinates the diagonal is already zero, but an infinite or NaN coordinate
        // would put NaN there, so it is forced to 0.
        row[i] = 0.0;
    }
}

std::vector<double> pairwise_distance_matrix(const std::vector<Point>& p) {
    std::vector<double> d(p.size() * p.size());
    pairwise_distance_matrix(p, d.data());
    return d;
}

std::vector<std::uint8_t> contact_map_from_distances(const std::vector<double>& distances,
                                                     double cutoff) {
    std::vector<std::uint8_t> out(distances.size());
    // Same layout as the distance list. A NaN distance compares false and yields 0, and with a
    // non-negative cutoff every diagonal entry is 1.
    for (std::size_t k = 0; k < distances.size(); ++k)
        out[k] = static_cast<std::uint8_t>(distances[k] <= cutoff);
    return out;
}

Point compute_centroid(const std::vector<Point>& points) {
    double sx = 0.0, sy = 0.0, sz = 0.0;
    for (const Point& q : points) {
        sx += q[0];
        sy += q[1];
        sz += q[2];
    }
    // No points gives 0/0, a NaN centroid, which the radius of gyration inherits.
    const double n = static_cast<double>(points.size());
    return {sx / n, sy / n, sz / n};
}

double compute_radius_of_gyration(const std::vector<Point>& points) {
    const Point c = compute_centroid(points);
    double s = 0.0;
    for (const Point& q : points) {
        const double dx = q[0] - c[0], dy = q[1] - c[1], dz = q[2] - c[2];
        s += (dx * dx + dy * dy) + dz * dz;
    }
    return std::sqrt(s / static_cast<double>(points.size()));
}

std::optional<FarAtom> first_far_atom(const brelix::PDB& structure,
                                      const std::vector<Point>& positions) {
    const std::optional<FarCoordinate> f = first_far_coordinate(positions, kMaxGyrationCoordinate);
    if (!f) return std::nullopt;
    auto atom = brelix::primary_atoms(structure).begin();
    // Advances through primary_atoms once per index, so the cost is linear in f->index; the index
    // must name an atom, which holds when positions came from collect_atom_positions of the same
    // structure.
    for (std::size_t i = 0; i < f->index; ++i) ++atom;
    return FarAtom{atom->serial_number, *f};
}

}  // namespace core
