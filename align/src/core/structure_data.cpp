// CA/C3' traces of the first model for the aligners.
#include "align/structure_data.hpp"

#include <cmath>

#include "brelix/format.hpp"

namespace align {

// Any value other than RNA is reported as "Protein".
std::string_view mol_type_name(MolType t) { return t == MolType::RNA ? "RNA" : "Protein"; }

std::string StructureData::display() const {
    return "StructureData(chain='" + chain_id + "', n_residues=" + std::to_string(coords.size()) +
           ", mol_type=" + std::string(mol_type_name(mol_type)) + ")";
}

// Returns the first axis (0–2) whose coordinate is not within ±kMaxAlignCoordinate, or -1 if none.
// The negated <= also flags NaN, and infinities exceed the limit.
int out_of_range_axis(const Point& p) {
    for (int k = 0; k < 3; ++k)
        if (!(std::fabs(p[static_cast<std::size_t>(k)]) <= kMaxAlignCoordinate)) return k;
    return -1;
}

// where names the structure and what names the atom and axis; value is printed with the library's
// display formatting.
std::string coordinate_out_of_range_message(std::string_view where, std::string_view what,
                                            double value) {
    return "Coordinate out of range in " + std::string(where) + ": " + std::string(what) +
           " is " + brelix::format_float_display(value) +
           " (alignment takes finite coordinates up to 1e8 in magnitude)";
}

// Exact, case-sensitive match against the listed names, so a padded name such as " A" does not
// match.
bool is_nucleotide_name(std::string_view n) {
    static constexpr std::string_view kNames[] = {"A",  "C",  "G",  "T",   "U",
                                                  "DA", "DT", "DG", "DC",  "DU",
                                                  "ADE", "THY", "GUA", "CYT", "URA"};
    for (auto k : kNames)
        if (n == k) return true;
    return false;
}

char residue_one_letter(std::string_view n) {
    // Only three-letter names are looked up; anything else maps to 'X', as does an unlisted
    // three-letter name.
    if (n.size() != 3) return 'X';
    struct Entry {
        std::string_view name;
        char letter;
    };
    // Several residue names can share one letter, so the mapping cannot be inverted.
    static constexpr Entry kTable[] = {
        {"ALA", 'A'}, {"DAL", 'A'}, {"ASX", 'B'}, {"CYS", 'C'}, {"DCY", 'C'}, {"ASP", 'D'},
        {"DAS", 'D'}, {"GLU", 'E'}, {"DGL", 'E'}, {"PHE", 'F'}, {"DPN", 'F'}, {"GLY", 'G'},
        {"HIS", 'H'}, {"DHI", 'H'}, {"ILE", 'I'}, {"DIL", 'I'}, {"LYS", 'K'}, {"DLY", 'K'},
        {"LEU", 'L'}, {"DLE", 'L'}, {"MET", 'M'}, {"MED", 'M'}, {"MSE", 'M'}, {"ASN", 'N'},
        {"DSG", 'N'}, {"PYL", 'O'}, {"PRO", 'P'}, {"DPR", 'P'}, {"GLN", 'Q'}, {"DGN", 'Q'},
        {"ARG", 'R'}, {"DAR", 'R'}, {"SER", 'S'}, {"DSN", 'S'}, {"THR", 'T'}, {"DTH", 'T'},
        {"SEC", 'U'}, {"VAL", 'V'}, {"DVA", 'V'}, {"TRP", 'W'}, {"DTR", 'W'}, {"TYR", 'Y'},
        {"DTY", 'Y'}, {"GLX", 'Z'},
    };
    for (const auto& e : kTable)
        if (e.name == n) return e.letter;
    return 'X';
}

namespace {

// The conformer the aligners read: the first without alternative location or with "A",
// else the first.
const brelix::Conformer* chosen_conformer(const brelix::Residue& r) {
    for (const auto& c : r.conformers)
        if (!c.alternative_location || *c.alternative_location == "A") return &c;
    // Null only when the residue has no conformers at all.
    return r.conformers.empty() ? nullptr : &r.conformers.front();
}

// The first taken atom outside the aligners' range: which coordinate, and its value.
struct Fault {
    std::string what;
    double value = 0.0;
};

// Accumulates one traced atom per residue, possibly across several chains. Fault holds the first
// out-of-range coordinate seen.
struct Trace {
    std::vector<Point> coords;
    std::string sequence;
    std::size_t n_nucleotide = 0, n_amino = 0;
    std::optional<Fault> fault;
    // Ties, including an empty trace, count as Protein.
    MolType mol_type() const { return n_nucleotide > n_amino ? MolType::RNA : MolType::Protein; }
};

// For each residue's chosen conformer, appends the first non-hetero atom named C3' (nucleotide
// names) or CA (all other names). Residues without such an atom add nothing. lower_nucleotides
// writes nucleotide letters in lower case.
void add_residues(const brelix::Chain& chain, bool lower_nucleotides, Trace& t) {
    for (const auto& r : chain.residues) {
        const brelix::Conformer* c = chosen_conformer(r);
        if (!c) continue;
        const bool nucleotide = is_nucleotide_name(c->name);
        const std::string_view want = nucleotide ? "C3'" : "CA";
        for (const auto& a : c->atoms) {
            // Atom names are trimmed before comparison, so " CA " matches "CA".
            if (a.hetero || brelix::trim_ascii(a.name) != want) continue;
            const Point p{a.x, a.y, a.z};
            // Only the first out-of-range atom is recorded, yet every point is still appended.
            // Callers must check fault before using the coordinates.
            if (const int k = out_of_range_axis(p); k >= 0 && !t.fault)
                t.fault = Fault{std::string(1, "xyz"[k]) + " of the " + std::string(want) +
                                    " atom of residue " + std::to_string(r.serial_number) +
                                    r.insertion_code.value_or("") + " in chain " + chain.id,
                                p[static_cast<std::size_t>(k)]};
            t.coords.push_back(p);
            if (nucleotide) {
                // The first letter of the residue name is used: "URA" gives 'U', or 'u' when
                // lowered.
                char l = c->name.empty() ? 'X' : c->name[0];
                if (lower_nucleotides && l >= 'A' && l <= 'Z') l = static_cast<char>(l - 'A' + 'a');
                t.sequence.push_back(l);
                ++t.n_nucleotide;
            } else {
                t.sequence.push_back(residue_one_letter(c->name));
                ++t.n_amino;
            }
            // At most one atom per residue is taken.
            break;
        }
    }
}

std::string name_or_unknown(const brelix::PDB& pdb) {
    return pdb.identifier ? *pdb.identifier : std::string("unknown");
}

}  // namespace

// Builds a single trace from the first model, merging every chain or only those whose id equals
// chain. chain_id records the first chain taken. It fails when there are no models, no traced
// atoms or an out-of-range coordinate.
diagnostics::Result<StructureData> structure_data_from_pdb(const brelix::PDB& pdb,
                                                           std::optional<std::string_view> chain) {
    if (pdb.models.empty()) return diagnostics::make_error("PDB has no models");
    const brelix::Model& model = pdb.models.front();
    StructureData out;
    Trace t;
    bool first = true;
    for (const auto& ch : model.chains) {
        if (chain && ch.id != *chain) continue;
        if (first) {
            out.chain_id = ch.id;
            first = false;
        }
        add_residues(ch, true, t);
    }
    // This test comes first; a fault can only exist if some atom was appended.
    if (t.coords.empty()) {
        std::string msg = "No CA/C3' atoms found in " + name_or_unknown(pdb);
        if (chain) msg += " chain " + std::string(*chain);
        return diagnostics::make_error(std::move(msg));
    }
    if (t.fault)
        return diagnostics::make_error(
            coordinate_out_of_range_message(name_or_unknown(pdb), t.fault->what, t.fault->value));
    // The secondary structure is computed over the merged trace, so its windows can span
    // consecutive chains when several are taken.
    out.sec_structure = ca_secondary_structure(t.coords);
    out.mol_type = t.mol_type();
    out.coords = std::move(t.coords);
    out.sequence = std::move(t.sequence);
    // A missing identifier becomes an empty string here, while error messages use "unknown".
    out.identifier = pdb.identifier ? *pdb.identifier : std::string();
    return out;
}

// Returns one ComplexChain per chain of the first model that has traced atoms, skipping chains
// with none. An out-of-range coordinate in any chain fails the whole call. Nucleotide letters keep
// their case here.
diagnostics::Result<std::vector<ComplexChain>> chain_structures_from_pdb(const brelix::PDB& pdb) {
    if (pdb.models.empty()) return diagnostics::make_error("PDB has no models");
    std::vector<ComplexChain> out;
    for (const auto& ch : pdb.models.front().chains) {
        Trace t;
        add_residues(ch, false, t);
        if (t.fault)
            return diagnostics::make_error(coordinate_out_of_range_message(
                name_or_unknown(pdb), t.fault->what, t.fault->value));
        if (t.coords.empty()) continue;
        ComplexChain c;
        c.sec_structure = ca_secondary_structure(t.coords);
        c.mol_type = t.mol_type();
        c.coords = std::move(t.coords);
        c.sequence = std::move(t.sequence);
        c.chain_id = ch.id;
        out.push_back(std::move(c));
    }
    if (out.empty())
        return diagnostics::make_error("No chains with CA/C3' atoms found in " +
                                       name_or_unknown(pdb));
    return out;
}

}  // namespace align
