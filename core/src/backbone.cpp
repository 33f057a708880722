/*
 * Builds one backbone record for each amino-acid residue of the first model that has N, CA, C and
 * O, tagged with its chain index; these records are the input of assign_dssp. Amide hydrogens come
 * from the file when present. Otherwise, once a chain has been read, each is placed from the
 * previous kept residue of that chain; prolines carry none.
 */
#include "core/backbone.hpp"

#include <cmath>
#include <string_view>

namespace core {

namespace {

double norm(const Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

Vec3 unit_or_zero(const Vec3& v) {
    double len = norm(v);
    // Below 1e-10 the direction becomes zero, so a degenerate bond adds nothing to the bisector
    // sum.
    if (len >= 1e-10) return {v[0] / len, v[1] / len, v[2] / len};
    return {0.0, 0.0, 0.0};
}

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// Amide H of residue `cur` on the bisector of C(prev)->N and CA->N, 1.01 A from N.
Vec3 place_amide_h(const BackboneResidue& prev, const BackboneResidue& cur) {
    Vec3 e1 = unit_or_zero(sub(cur.n, prev.c));
    Vec3 e2 = unit_or_zero(sub(cur.n, cur.ca));
    Vec3 s{e1[0] + e2[0], e1[1] + e2[1], e1[2] + e2[2]};
    double len = norm(s);
    // When C, N and CA lie on one line the unit vectors cancel and leave no bisector, so the
    // hydrogen is put on N itself.
    if (len < 1e-10) return cur.n;
    Vec3 h;
    for (int k = 0; k < 3; ++k) h[k] = cur.n[k] + (s[k] / len) * 1.01;
    return h;
}

bool is_proline(const brelix::Residue& r) {
    const std::string& first = r.conformers.front().name;
    // Expects at least one conformer, which extract_backbone checks. A residue counts as proline
    // only when every alternate is PRO, so mixed alternates get a hydrogen.
    if (first != "PRO") return false;
    for (const auto& c : r.conformers)
        if (c.name != first) return false;
    return true;
}

}  // namespace

std::vector<BackboneResidue> extract_backbone(const brelix::PDB& structure) {
    std::vector<BackboneResidue> out;
    if (structure.models.empty()) return out;
    const brelix::Model& model = structure.models.front();

    for (std::size_t ci = 0; ci < model.chains.size(); ++ci) {
        const std::size_t chain_start = out.size();
        for (const brelix::Residue& res : model.chains[ci].residues) {
            if (res.conformers.empty()) continue;
            if (!brelix::is_amino_acid_name(res.conformers.front().name)) continue;
            const bool proline = is_proline(res);
            const brelix::Conformer* conf = brelix::primary_conformer(res);

            const Vec3* slot_n = nullptr;
            const Vec3* slot_ca = nullptr;
            const Vec3* slot_c = nullptr;
            const Vec3* slot_o = nullptr;
            const Vec3* slot_h = nullptr;
            Vec3 pos[5];
            // For repeated names the last atom wins; HN is accepted as the amide hydrogen.
            for (const brelix::Atom& a : conf->atoms) {
                std::string_view name = brelix::trim_ascii(a.name);
                int k;
                if (name == "N") k = 0;
                else if (name == "CA") k = 1;
                else if (name == "C") k = 2;
                else if (name == "O") k = 3;
                else if (name == "H" || name == "HN") k = 4;
                else continue;
                pos[k] = {a.x, a.y, a.z};
                const Vec3** slots[5] = {&slot_n, &slot_ca, &slot_c, &slot_o, &slot_h};
                *slots[k] = &pos[k];
            }
            // Residues lacking a heavy backbone atom are dropped, so output indices do not follow
            // residue indices, and the residues on either side of a gap become neighbours.
            if (!slot_n || !slot_ca || !slot_c || !slot_o) continue;

            BackboneResidue e;
            e.n = *slot_n;
            e.ca = *slot_ca;
            e.c = *slot_c;
            e.o = *slot_o;
            e.chain_index = ci;
            // has_h is 0 for proline; h_missing flags a non-proline residue whose hydrogen still
            // has to be placed.
            e.has_h = proline ? 0 : 1;
            if (slot_h && !proline) e.h = *slot_h;
            e.h_missing = (!slot_h && !proline) ? 1 : 0;
            out.push_back(e);
        }
        if (out.size() == chain_start) continue;
        // The first residue of a chain has no predecessor to place its hydrogen from.
        if (out[chain_start].h_missing) out[chain_start].has_h = 0;
        // The predecessor is the previous kept residue, even when a dropped residue lies between
        // them.
        for (std::size_t i = chain_start + 1; i < out.size(); ++i)
            if (out[i].h_missing) out[i].h = place_amide_h(out[i - 1], out[i]);
    }
    return out;
}

}  // namespace core
