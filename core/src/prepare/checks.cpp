/*
 * Inspects and prepares models read from a structure. remove_hydrogens strips H and D atoms from
 * every conformer of every model. The other checks read only the first model: they count heavy
 * atoms missing against force-field residue templates, flag insertion codes, alternate locations,
 * nonstandard residues and metals, and count chain breaks and CA chirality outliers. Per-residue
 * atom tests use the primary conformer, except the glycine and altloc tests, which look at all
 * conformers.
 */
#include "core/prepare/checks.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <unordered_set>

#include "core/elements.hpp"
#include "core/forcefield/templates.hpp"

namespace core::prep {

namespace {

// Deuterium counts as hydrogen.
bool is_hydrogen(const brelix::Atom& a) {
    const auto s = a.element_symbol();
    return s == "H" || s == "D";
}

template <std::size_t N>
bool in(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Includes protonation-state names such as HID, CYX and ASH beside the twenty standard residues,
// so those do not raise the nonstandard flag.
constexpr std::array<std::string_view, 32> kStandard = {
    "ALA", "ARG", "ASN", "ASP", "CYS", "GLN", "GLU", "GLY", "HIS", "ILE", "LEU",
    "LYS", "MET", "PHE", "PRO", "SER", "THR", "TRP", "TYR", "VAL", "HID", "HIE",
    "HIP", "HSD", "HSE", "HSP", "CYX", "CYM", "ASH", "GLH", "LYN", "TYM"};
// Names counted as nonstandard even when the residue is not recognised as an amino acid.
constexpr std::array<std::string_view, 25> kModified = {
    "MSE", "SEP", "TPO", "PTR", "CSO", "CSD", "KCX", "MLY", "M3L", "MLZ", "HYP", "PCA", "CME",
    "OCS", "SAC", "LLP", "CAS", "SEC", "PYL", "FME", "AYA", "NEP", "SCY", "CSS", "CGU"};
constexpr std::array<std::string_view, 17> kNucleic = {
    "A", "C", "G", "I", "U", "DA", "DC", "DG", "DT", "DU", "DI", "ADE", "CYT", "GUA", "THY",
    "URA", "DGN"};

// Decided by the first conformer's name; a residue without conformers is never an amino acid.
bool is_amino_acid_residue(const brelix::Residue& r) {
    return !r.conformers.empty() && brelix::is_amino_acid_name(r.conformers.front().name);
}

// Matches on the trimmed atom name and returns the first hit, or nullptr.
const brelix::Atom* first_named(const brelix::Conformer& c, std::string_view name) {
    for (const brelix::Atom& a : c.atoms)
        if (brelix::trim_ascii(a.name) == name) return &a;
    return nullptr;
}

using Vec = std::array<double, 3>;
Vec pos(const brelix::Atom& a) { return {a.x, a.y, a.z}; }
Vec sub(const Vec& a, const Vec& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

}  // namespace

void remove_hydrogens(std::vector<brelix::Model>& models) {
    for (brelix::Model& m : models)
        for (brelix::Chain& c : m.chains)
            for (brelix::Residue& r : c.residues)
                for (brelix::Conformer& conf : r.conformers) std::erase_if(conf.atoms, is_hydrogen);
}

// Sums, over each amino acid whose common name has a template, the template's non-hydrogen atoms
// absent by name from the primary conformer. A residue lacking CB and CG against a template
// listing both adds 2. Residues without a common name or template add nothing.
std::uint64_t count_missing_heavy_atoms(const std::vector<brelix::Model>& models) {
    if (models.empty()) return 0;
    std::uint64_t missing = 0;
    // Holds views into the residue's atom names; it is cleared per residue so names never carry
    // over.
    std::unordered_set<std::string_view> names;
    for (const brelix::Chain& chain : models.front().chains)
        for (const brelix::Residue& r : chain.residues) {
            if (!is_amino_acid_residue(r)) continue;
            const std::string* name = brelix::common_residue_name(r);
            if (!name) continue;
            const ff::ResidueTemplate* tpl = ff::find_residue_template(*name);
            if (!tpl) continue;
            names.clear();
            for (const brelix::Atom& a : brelix::primary_conformer(r)->atoms)
                names.insert(brelix::trim_ascii(a.name));
            for (const auto& a : tpl->atoms)
                if (a.element != "H" && a.element != "D" && !names.count(a.name)) ++missing;
        }
    return missing;
}

bool is_nucleic_residue(std::string_view name) { return in(kNucleic, name); }

// Atoms without an element are skipped.
bool has_metal_atom(std::span<const brelix::Atom> atoms) {
    for (const brelix::Atom& a : atoms)
        if (a.element && is_metal_element(a.element_symbol())) return true;
    return false;
}

StructureInspection inspect_structure(const std::vector<brelix::Model>& models) {
    StructureInspection out;
    out.n_models = models.size();
    if (models.empty()) return out;
    for (const brelix::Chain& chain : models.front().chains)
        for (const brelix::Residue& r : chain.residues) {
            if (r.insertion_code) out.has_insertion_codes = true;
            // A single conformer that still carries an altloc label also counts.
            if (r.conformers.size() >= 2 ||
                (r.conformers.size() == 1 && r.conformers[0].alternative_location))
                out.has_altlocs = true;
            if (r.conformers.empty()) continue;
            const std::string& first = r.conformers.front().name;
            const std::string* common = brelix::common_residue_name(r);
            if (brelix::is_amino_acid_name(first)) {
                // An amino acid is nonstandard unless its common name is a three-letter entry of
                // kStandard, so a missing common name also sets the flag.
                if (!common || common->size() != 3 || !in(kStandard, *common))
                    out.has_nonstandard_residues = true;
            } else if (common && common->size() == 3 && in(kModified, *common)) {
                out.has_nonstandard_residues = true;
            }
            if (has_metal_atom(brelix::primary_conformer(r)->atoms)) out.has_metals = true;
        }
    return out;
}

// Counts chain breaks and CA chirality outliers in the first model. Each residue index counts
// every residue of every chain, including those without atoms, so indices run on across chains.
ChainGeometryReport check_chain_geometry(const std::vector<brelix::Model>& models) {
    ChainGeometryReport out;
    if (models.empty()) return out;
    // A C-N distance above 2.5 Å between consecutive amino acids is a break; a peptide bond near
    // 1.33 Å passes, 3.8 Å does not.
    constexpr double kMaxPeptide = 2.5;
    std::uint64_t index = 0;
    for (const brelix::Chain& chain : models.front().chains) {
        // State of the last residue with atoms. Residues without atoms (those a SEQRES walk
        // adds, absent from an mmCIF atom list) leave it alone: a run of them between two
        // amino acids is one break, tested across by C-N as an mmCIF read sees it, and
        // counted outright when either end lacks its atom. A run the walk invents where the
        // author numbering skips numbers spans a peptide bond and is no break.
        bool prev_is_amino = false, has_prev_c = false, unobserved_run = false;
        Vec prev_c{};
        for (const brelix::Residue& r : chain.residues) {
            const brelix::Conformer* conf = brelix::primary_conformer(r);
            if (!conf || conf->atoms.empty()) {
                // A run of atomless residues is marked only when the residue before it was an
                // amino acid.
                unobserved_run = unobserved_run || prev_is_amino;
                ++index;
                continue;
            }
            const bool amino = is_amino_acid_residue(r);
            if (amino) {
                const brelix::Atom* n = first_named(*conf, "N");
                // Across an atomless run, a missing C or N counts as one gap; with both present,
                // the distance test below decides.
                if (prev_is_amino && unobserved_run && !(has_prev_c && n)) {
                    ++out.n_chain_gaps;
                } else if (prev_is_amino && has_prev_c && n) {
                    const Vec d = sub(pos(*n), prev_c);
                    if (std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) > kMaxPeptide)
                        ++out.n_chain_gaps;
                }
                // Counted as glycine only when every conformer is GLY, so a mixed residue is still
                // tested.
                const bool glycine = std::all_of(r.conformers.begin(), r.conformers.end(),
                                                 [](const auto& c) { return c.name == "GLY"; });
                const brelix::Atom* ca = first_named(*conf, "CA");
                const brelix::Atom* c = first_named(*conf, "C");
                const brelix::Atom* cb = first_named(*conf, "CB");
                // (N-CA) × (C-CA) dotted with (CB-CA) is negative for the mirrored CA
                // configuration, which is reported with its index.
                if (!glycine && n && ca && c && cb) {
                    const Vec a = sub(pos(*n), pos(*ca)), b = sub(pos(*c), pos(*ca)),
                              v = sub(pos(*cb), pos(*ca));
                    const Vec x{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
                                a[0] * b[1] - a[1] * b[0]};
                    if (x[0] * v[0] + x[1] * v[1] + x[2] * v[2] < 0) {
                        ++out.n_chirality_outliers;
                        out.chirality_residue_indices.push_back(index);
                    }
                }
            }
            // Any residue with atoms, amino acid or not, becomes the new previous residue and ends
            // the atomless run.
            prev_is_amino = amino;
            unobserved_run = false;
            const brelix::Atom* c = first_named(*conf, "C");
            has_prev_c = c != nullptr;
            if (c) prev_c = pos(*c);
            ++index;
        }
    }
    return out;
}

}  // namespace core::prep
