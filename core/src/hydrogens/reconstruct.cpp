/*
 * Rebuilds the template atoms, heavy and hydrogen, that amino acid residues of the first model
 * lack. For each residue with a common name and a template from find_residue_template, the present
 * atoms are gathered by trimmed name. complete_residue then walks the template's bonds depth first
 * and places each missing atom from the atom it was reached from. The template offset is turned by
 * three_anchor_rotation when three known anchors lie nearby in the bond graph. Placed atoms join
 * the known set, and all new atoms are appended after the scan with serials counted up from
 * serial_base.
 */
#include "core/hydrogens/reconstruct.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/forcefield/templates.hpp"
#include "core/hydrogens/geometry.hpp"
#include "pending.hpp"

namespace core::hyd {

namespace {

using Mat3 = std::array<Vec3, 3>;  // rows

Mat3 identity() { return {Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}}; }

Vec3 mat_vec(const Mat3& m, const Vec3& v) { return {dot(m[0], v), dot(m[1], v), dot(m[2], v)}; }

Mat3 multiply(const Mat3& a, const Mat3& b) {
    Mat3 out{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            out[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
    return out;
}

// 2 m m^T - I: a half turn about the unit axis m.
Mat3 half_turn(const Vec3& m) {
    Mat3 out{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out[i][j] = 2.0 * m[i] * m[j] - (i == j ? 1.0 : 0.0);
    return out;
}

// This is the axis-angle matrix, and k must be a unit vector.
Mat3 rotation(const Vec3& k, double theta) {
    const double c = std::cos(theta), s = std::sin(theta), t = 1.0 - c;
    return {Vec3{c + t * k[0] * k[0], t * k[0] * k[1] - s * k[2], t * k[0] * k[2] + s * k[1]},
            Vec3{t * k[0] * k[1] + s * k[2], c + t * k[1] * k[1], t * k[1] * k[2] - s * k[0]},
            Vec3{t * k[0] * k[2] - s * k[1], t * k[1] * k[2] + s * k[0], c + t * k[2] * k[2]}};
}

// The rotation that carries the template triangle (tA, tB, tC) onto the structure's
// (sA, sB, sC): first B onto B's direction, then about that axis C into C's half-plane.
Mat3 three_anchor_rotation(const Vec3& sA, const Vec3& sB, const Vec3& sC, const Vec3& tA,
                           const Vec3& tB, const Vec3& tC) {
    constexpr double kTiny = 1e-8;
    Vec3 us = sB - sA, ws = sC - sA;
    // When B coincides with A, C's direction takes B's place in the first step.
    if (dot(us, us) < kTiny && dot(ws, ws) >= kTiny) us = ws;
    Vec3 ut = tB - tA, wt = tC - tA;
    // The template swaps B and C instead, so that C's offset is the one aligned in the first step.
    if (dot(ut, ut) < kTiny && dot(wt, wt) >= kTiny) std::swap(ut, wt);
    // With no usable direction on either side, the offset is used unrotated.
    if (dot(us, us) < kTiny || dot(ut, ut) < kTiny) return identity();
    const Vec3 us_hat = unit(us), ut_hat = unit(ut);

    // A half turn about the bisector of the two directions carries ut_hat exactly onto us_hat.
    const Vec3 h = ut_hat + us_hat;
    // Opposite directions: any half turn about an axis normal to us_hat flips ut_hat onto it.
    const Mat3 r1 = dot(h, h) >= 1e-5 ? half_turn(unit(h)) : half_turn(any_perpendicular(us_hat));

    Mat3 r2 = identity();
    const Vec3 w1 = mat_vec(r1, wt);
    if (dot(w1, w1) > kTiny && dot(ws, ws) > kTiny) {
        // a and b are the normals of the planes that hold the shared axis and, in turn, C's
        // structure direction and its rotated template direction; the angle between them is the
        // turn needed about that axis.
        const Vec3 a = cross(us_hat, unit(ws));
        const Vec3 b = cross(us_hat, unit(w1));
        if (dot(a, a) > kTiny && dot(b, b) > kTiny) {
            const Vec3 a_hat = unit(a), b_hat = unit(b);
            const Vec3 n = cross(b_hat, a_hat);
            const double c = dot(a_hat, b_hat);
            if (dot(n, n) >= kTiny) {
                const double theta = std::acos(std::clamp(c, -1.0, 1.0));
                if (theta > 1e-5) r2 = rotation(unit(n), theta);
            } else if (c < 0) {
                r2 = half_turn(unit(us_hat));
            }
        }
    }
    // r1 is applied first, then r2.
    return multiply(r2, r1);
}

struct Placed {
    std::string_view name;
    std::string_view element;
    Vec3 position;
};

// Places the template atoms the residue lacks, walking the template's bonds depth first
// from the first known atom.
std::vector<Placed> complete_residue(const ff::ResidueTemplate& tpl,
                                     const std::unordered_map<std::string, Vec3>& present) {
    std::unordered_map<std::string_view, Vec3> tpos;
    std::unordered_map<std::string_view, std::string_view> telem;
    for (const auto& a : tpl.atoms) {
        tpos.emplace(a.name, Vec3{a.x, a.y, a.z});
        telem.emplace(a.name, a.element);
    }
    std::unordered_map<std::string_view, Vec3> known;
    std::string_view start;
    for (const auto& a : tpl.atoms) {
        auto it = present.find(std::string(a.name));
        if (it == present.end()) continue;
        known.emplace(a.name, it->second);
        // The walk starts from the first template atom, in template order, that the residue has.
        if (start.empty()) start = a.name;
    }
    std::vector<Placed> placed;
    // Fewer than three present atoms cannot fix an orientation, so nothing is placed.
    if (known.size() < 3) return placed;

    auto other_end = [](const ff::TemplateBond& b, std::string_view x) -> std::string_view {
        if (b.a == x) return b.b;
        if (b.b == x) return b.a;
        return {};
    };
    auto place = [&](std::string_view x, std::string_view y) {
        // This searches breadth first from x over the template bonds, passing through unknown
        // atoms, and collects up to two more known atoms nearest to x in bond count.
        std::vector<std::string_view> anchors{x};
        std::unordered_set<std::string_view> seen{x};
        std::deque<std::string_view> queue{x};
        while (!queue.empty() && anchors.size() < 3) {
            const std::string_view p = queue.front();
            queue.pop_front();
            for (const auto& b : tpl.bonds) {
                const std::string_view n = other_end(b, p);
                if (n.empty() || !seen.insert(n).second) continue;
                if (known.count(n)) {
                    anchors.push_back(n);
                    if (anchors.size() == 3) break;
                }
                queue.push_back(n);
            }
        }
        const Vec3 sA = known.at(x), tA = tpos.at(x), tY = tpos.at(y);
        Vec3 pos;
        if (anchors.size() == 3) {
            const Mat3 r = three_anchor_rotation(sA, known.at(anchors[1]), known.at(anchors[2]), tA,
                                                 tpos.at(anchors[1]), tpos.at(anchors[2]));
            pos = sA + mat_vec(r, tY - tA);
        } else {
            // With fewer than three anchors, only the template offset from x is added, unrotated.
            pos = sA + (tY - tA);
        }
        // The new atom becomes known, so later placements can use it as x or as an anchor.
        known.insert_or_assign(y, pos);
        auto e = telem.find(y);
        placed.push_back({y, e == telem.end() || e->second.empty() ? "C" : e->second, pos});
    };

    std::vector<std::string_view> stack{start};
    std::unordered_set<std::string_view> visited;
    while (!stack.empty()) {
        const std::string_view x = stack.back();
        stack.pop_back();
        // An atom may be pushed several times, but only its first pop is expanded.
        if (!visited.insert(x).second) continue;
        for (const auto& b : tpl.bonds) {
            const std::string_view y = other_end(b, x);
            if (y.empty() || visited.count(y)) continue;
            stack.push_back(y);
            // Each missing atom is placed once, from the first atom that reaches it, and template
            // atoms that bonds do not link to start are never placed.
            if (!known.count(y)) place(x, y);
        }
    }
    return placed;
}

struct PendingAtom {
    std::string_view name, element;
    std::size_t chain, residue;
    Vec3 position;
    std::uint64_t serial;
};

}  // namespace

ReconstructCounts reconstruct_from_templates(std::vector<brelix::Model>& models) {
    ReconstructCounts counts;
    if (models.empty()) return counts;
    brelix::Model& model = models.front();
    std::uint64_t serial = serial_base(models);
    std::vector<PendingAtom> pending;
    std::unordered_map<std::string, Vec3> present;
    for (std::size_t ci = 0; ci < model.chains.size(); ++ci) {
        const auto& residues = model.chains[ci].residues;
        for (std::size_t ri = 0; ri < residues.size(); ++ri) {
            const brelix::Residue& res = residues[ri];
            if (!is_amino_acid_residue(res)) continue;
            const std::string* name = brelix::common_residue_name(res);
            // The residue is skipped when common_residue_name gives none.
            if (!name) continue;
            const ff::ResidueTemplate* tpl = ff::find_residue_template(*name);
            if (!tpl) continue;
            present.clear();
            for (const brelix::Atom& a : brelix::primary_conformer(res)->atoms)
                present.insert_or_assign(std::string(brelix::trim_ascii(a.name)), Vec3{a.x, a.y, a.z});
            for (const Placed& p : complete_residue(*tpl, present)) {
                // Only coordinates near the limits of a double can overflow here.
                if (!is_finite(p.position)) continue;
                pending.push_back({p.name, p.element, ci, ri, p.position, ++serial});
                ++counts.added;
                // Any element other than H counts as heavy here, D included.
                if (p.element != "H") ++counts.heavy_added;
            }
        }
    }
    for (const PendingAtom& p : pending) {
        const bool hydrogen = p.element == "H" || p.element == "D";
        // Heavy atoms get a B factor of 20, and H and D atoms get 0.
        auto atom = new_added_atom(p.serial, p.name, p.element, p.position, hydrogen ? 0.0 : 20.0);
        if (!atom) continue;
        brelix::conformer_add_atom(model.chains[p.chain].residues[p.residue].conformers.front(),
                                   std::move(*atom));
    }
    return counts;
}

}  // namespace core::hyd
