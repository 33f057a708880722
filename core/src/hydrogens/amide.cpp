/*
 * Places backbone amide hydrogens on the first model and supplies helpers that the other placers
 * share. add_amide_hydrogens walks each chain in order and carries the C position of the previous
 * amino acid residue. It puts one H on the N of each residue that follows a bonded neighbour, on
 * the outer bisector of the C(i-1)-N-CA angle. Planned hydrogens go into a pending list with
 * serials counted up from serial_base, and insert_pending appends them only after the walk, so the
 * walk reads only the input atoms. amide_hydrogen_coordinates reads back each H of the primary
 * conformers as flat x, y, z triples.
 */
#include <algorithm>
#include <charconv>
#include <string>

#include "pending.hpp"

namespace core::hyd {

std::uint64_t serial_base(const std::vector<brelix::Model>& models) {
    std::uint64_t s = 0;
    for (std::size_t m = 0; m < models.size(); ++m)
        for (const brelix::Chain& chain : models[m].chains)
            for (const brelix::Residue& res : chain.residues)
                for (const brelix::Conformer& conf : res.conformers)
                    for (const brelix::Atom& a : conf.atoms) {
                        // Serials count only in the first model, where atoms are added, while
                        // numeric ids count in every model.
                        if (m == 0) s = std::max(s, a.serial_number);
                        const std::string_view id = brelix::trim_ascii(a.id);
                        std::uint64_t v = 0;
                        const auto r = std::from_chars(id.data(), id.data() + id.size(), v);
                        // The whole trimmed id must parse as a number, so an id of 12A or an empty
                        // id adds nothing.
                        if (r.ec == std::errc() && r.ptr == id.data() + id.size() && !id.empty())
                            s = std::max(s, v);
                    }
    return s;
}

std::optional<brelix::Atom> new_added_atom(std::uint64_t serial, std::string_view name,
                                           std::string_view element, const Vec3& p,
                                           double b_factor) {
    // Twenty digits hold the largest 64-bit value, so the conversion always fits the buffer.
    char id[24];
    const auto end = std::to_chars(id, id + sizeof id, serial).ptr;
    return brelix::atom_new(false, serial, std::string_view(id, static_cast<std::size_t>(end - id)),
                            name, element, 0, p[0], p[1], p[2], 1.0, b_factor);
}

const brelix::Atom* find_atom(const brelix::Conformer& conf, std::string_view name) {
    const brelix::Atom* found = nullptr;
    for (const brelix::Atom& a : conf.atoms)
        if (brelix::trim_ascii(a.name) == name) found = &a;
    return found;
}

void ResidueNames::assign(const brelix::Residue& residue) {
    names_.clear();
    if (residue.conformers.empty()) return;
    const brelix::Conformer* primary = brelix::primary_conformer(residue);
    for (const brelix::Atom& a : primary->atoms) names_.push_back(brelix::trim_ascii(a.name));
    // The first conformer's names are added only when it differs from the primary one, so no
    // conformer is scanned twice.
    if (primary != &residue.conformers.front())
        for (const brelix::Atom& a : residue.conformers.front().atoms)
            names_.push_back(brelix::trim_ascii(a.name));
}

bool ResidueNames::contains(std::string_view name) const {
    return std::find(names_.begin(), names_.end(), name) != names_.end();
}

void ConformerAtoms::assign(const brelix::Conformer& conformer) {
    atoms_.clear();
    for (const brelix::Atom& a : conformer.atoms)
        atoms_.emplace_back(brelix::trim_ascii(a.name), Vec3{a.x, a.y, a.z});
}

const Vec3* ConformerAtoms::find(std::string_view name) const {
    // Scanning from the back returns the last atom of a repeated name, as find_atom does.
    for (auto it = atoms_.rbegin(); it != atoms_.rend(); ++it)
        if (it->first == name) return &it->second;
    return nullptr;
}

bool is_amino_acid_residue(const brelix::Residue& residue) {
    return !residue.conformers.empty() && brelix::is_amino_acid_name(residue.conformers.front().name);
}


void insert_pending(brelix::Model& model, const std::vector<PendingHydrogen>& pending) {
    for (const PendingHydrogen& h : pending) {
        auto atom = new_added_atom(h.serial, h.name, "H", h.position, 0.0);
        // A refused atom is dropped without changing the counts, which were already taken when it
        // was planned.
        if (!atom) continue;
        brelix::conformer_add_atom(model.chains[h.chain].residues[h.residue].conformers.front(),
                                   std::move(*atom));
    }
}

namespace {

Vec3 pos(const brelix::Atom& a) { return {a.x, a.y, a.z}; }

bool is_proline(const brelix::Residue& r) {
    const std::string* name = brelix::common_residue_name(r);
    return name && *name == "PRO";
}

}  // namespace

HydrogenCounts add_amide_hydrogens(std::vector<brelix::Model>& models) {
    HydrogenCounts counts;
    if (models.empty() || models.front().chains.empty()) return counts;
    brelix::Model& model = models.front();
    // The first added hydrogen gets serial base + 1; e.g. with atom serials up to 1500, the first
    // H is 1501.
    std::uint64_t serial = serial_base(models);
    constexpr double kNH = 1.01;
    constexpr double kMaxPeptideSq = 3.24;  // C(i-1)-N up to 1.8 A

    std::vector<PendingHydrogen> pending;
    ResidueNames names;
    for (std::size_t ci = 0; ci < model.chains.size(); ++ci) {
        // The previous residue's C; has_prev false at chain starts and after breaks.
        Vec3 prev_c{};
        bool has_prev = false;
        const auto& residues = model.chains[ci].residues;
        for (std::size_t ri = 0; ri < residues.size(); ++ri) {
            const brelix::Residue& r = residues[ri];
            if (!is_amino_acid_residue(r)) {
                has_prev = false;
                continue;
            }
            const brelix::Conformer& prim = *brelix::primary_conformer(r);
            const brelix::Atom* n = find_atom(prim, "N");
            const brelix::Atom* ca = find_atom(prim, "CA");
            const brelix::Atom* c = find_atom(prim, "C");
            if (!n || !ca || !c) {
                // A residue missing N, CA or C ends the run. It counts as skipped only after a
                // break, and the next residue then counts itself as a run start.
                if (!has_prev) ++counts.skipped;
                has_prev = false;
                continue;
            }
            // The first residue of a run gets no H but supplies the C for the next one.
            if (!has_prev) {
                ++counts.skipped;
                prev_c = pos(*c);
                has_prev = true;
                continue;
            }
            const Vec3 pn = pos(*n);
            const Vec3 from_prev = pn - prev_c;
            // This is updated before the checks below, so the next residue is tested against this
            // C even when this residue gets no hydrogen.
            prev_c = pos(*c);
            // A C(i-1)-N gap over 1.8 A is treated as a chain break, and a proline N gets no
            // hydrogen.
            if (dot(from_prev, from_prev) > kMaxPeptideSq || is_proline(r)) {
                ++counts.skipped;
                continue;
            }
            names.assign(r);
            if (names.contains("H") || names.contains("HN")) {
                ++counts.skipped;
                continue;
            }
            // The unit vectors C(i-1)->N and CA->N are summed and normalised, so the H points away
            // from both neighbours; the sum is zero when the two cancel.
            const Vec3 d = unit(unit(from_prev) + unit(pn - pos(*ca)));
            const Vec3 h = pn + kNH * d;
            if (is_zero(d) || !is_finite(h)) {
                ++counts.skipped;
                continue;
            }
            pending.push_back({"H", ci, ri, h, ++serial});
            ++counts.added;
        }
    }
    insert_pending(model, pending);
    return counts;
}

std::vector<double> amide_hydrogen_coordinates(const std::vector<brelix::Model>& models) {
    std::vector<double> out;
    if (models.empty()) return out;
    for (const brelix::Chain& chain : models.front().chains)
        for (const brelix::Residue& r : chain.residues) {
            if (!is_amino_acid_residue(r)) continue;
            for (const brelix::Atom& a : brelix::primary_conformer(r)->atoms)
                if (brelix::trim_ascii(a.name) == "H") out.insert(out.end(), {a.x, a.y, a.z});
        }
    return out;
}

}  // namespace core::hyd
