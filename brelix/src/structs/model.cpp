/*
 * Builds and queries a hierarchy of models, chains, residues, conformers and atoms. Constructors
 * check and normalise text (printable ASCII, surrounding whitespace trimmed, labels upper-cased)
 * and report bad input with an empty optional or false. Atoms also get an element code resolved
 * through a case-insensitive symbol table, and a counter drawn from one process-wide atomic,
 * either singly or through a reserved block. Queries choose each residue's primary conformer and
 * count or iterate its atoms across chains and whole models.
 */
#include <array>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "brelix/model.hpp"
#include "brelix/format.hpp"

namespace brelix {

namespace {

// Entry z - 1 holds the upper-case symbol for element code z, so code 0 is left free to mean no
// element.
constexpr std::array<std::string_view, 118> kElements = {
    "H",  "HE", "LI", "BE", "B",  "C",  "N",  "O",  "F",  "NE", "NA", "MG", "AL", "SI", "P",
    "S",  "CL", "AR", "K",  "CA", "SC", "TI", "V",  "CR", "MN", "FE", "CO", "NI", "CU", "ZN",
    "GA", "GE", "AS", "SE", "BR", "KR", "RB", "SR", "Y",  "ZR", "NB", "MO", "TC", "RU", "RH",
    "PD", "AG", "CD", "IN", "SN", "SB", "TE", "I",  "XE", "CS", "BA", "LA", "CE", "PR", "ND",
    "PM", "SM", "EU", "GD", "TB", "DY", "HO", "ER", "TM", "YB", "LU", "HF", "TA", "W",  "RE",
    "OS", "IR", "PT", "AU", "HG", "TL", "PB", "BI", "PO", "AT", "RN", "FR", "RA", "AC", "TH",
    "PA", "U",  "NP", "PU", "AM", "CM", "BK", "CF", "ES", "FM", "MD", "NO", "LR", "RF", "DB",
    "SG", "BH", "HS", "MT", "DS", "RG", "CN", "NH", "FL", "MC", "LV", "TS", "OG"};

// next_atom_counter and AtomCounterBlock::refill each reserve their values with a single
// fetch_add, so the values they hand out never overlap, even across threads.
std::atomic<std::uint64_t> g_atom_counter{0};

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Only ASCII a-z change; every other byte is copied unchanged.
std::string upper(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return r;
}

bool all_finite(std::initializer_list<double> vs) {
    for (double v : vs)
        if (!std::isfinite(v)) return false;
    return true;
}

}  // namespace

std::string_view element_symbol(ElementCode z) {
    // Code 0 and codes above 118 give an empty view.
    if (z == 0 || z > kElements.size()) return {};
    return kElements[z - 1];
}

namespace {

// Symbols by their one or two letters, any case: code[first][second or 26].
struct ElementTable {
    // Zero marks an unknown pair. Column 26 holds the one-letter symbols, so "C" sits at
    // code[2][26] (6) while "CA" sits at code[2][0] (20).
    std::uint8_t code[26][27] = {};
    ElementTable() {
        for (std::size_t z = 1; z <= kElements.size(); ++z) {
            std::string_view s = kElements[z - 1];
            // Every symbol is one or two upper-case letters, so both indices stay within the
            // array.
            code[s[0] - 'A'][s.size() == 1 ? 26 : s[1] - 'A'] = static_cast<std::uint8_t>(z);
        }
    }
    static int letter(char c) {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a';
        return -1;
    }
    // Text that is empty, longer than two characters or contains a non-letter gives 0; otherwise
    // case is ignored, so "fe" and "Fe" both give 26.
    ElementCode lookup(std::string_view t) const {
        if (t.empty() || t.size() > 2) return 0;
        int a = letter(t[0]);
        if (a < 0) return 0;
        int b = 26;
        // The assignment inside the condition runs only for two-character text, so a single letter
        // keeps column 26.
        if (t.size() == 2 && (b = letter(t[1])) < 0) return 0;
        return code[a][b];
    }
};

const ElementTable& element_table() {
    // A function-local static: built on the first call, with thread-safe initialisation, and
    // shared by every later call.
    static const ElementTable table;
    return table;
}

}  // namespace

ElementCode element_from_symbol(std::string_view text) { return element_table().lookup(text); }

bool is_printable_ascii(std::string_view text) {
    // Reading bytes as unsigned char makes bytes above 127 fail the test instead of counting as
    // negative values.
    for (unsigned char c : text)
        if (c < 32 || c > 126) return false;
    return true;
}

std::string_view trim_ascii(std::string_view text) {
    std::size_t b = 0, e = text.size();
    while (b < e && is_ascii_space(text[b])) ++b;
    while (e > b && is_ascii_space(text[e - 1])) --e;
    // Text made entirely of whitespace gives an empty view.
    return text.substr(b, e - b);
}

// The printable check runs before trimming, so a tab or newline anywhere fails, even at the edges,
// and only spaces are actually trimmed. Text that is empty after trimming also fails. Case is
// kept.
std::optional<std::string> normalise_chain_id(std::string_view text) {
    if (!is_printable_ascii(text)) return std::nullopt;
    std::string_view t = trim_ascii(text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Same rules as chain ids, with ASCII letters then upper-cased.
std::optional<std::string> normalise_label(std::string_view text) {
    auto t = normalise_chain_id(text);
    if (!t) return std::nullopt;
    return upper(*t);
}

std::uint64_t next_atom_counter() { return g_atom_counter.fetch_add(1, std::memory_order_seq_cst); }

// Reserves 4096 values with one atomic step and records them as the half-open range next_ to end_,
// so a reader need not touch the shared counter for every atom.
void AtomCounterBlock::refill() {
    constexpr std::uint64_t kBlock = 4096;
    next_ = g_atom_counter.fetch_add(kBlock, std::memory_order_seq_cst);
    end_ = next_ + kBlock;
}

// Every check runs before any field of a is written, so on false the atom is left as it was.
bool atom_init(Atom& a, bool hetero, std::uint64_t serial_number, std::string_view id,
               std::string_view name, std::string_view element, std::int64_t charge, double x,
               double y, double z, double occupancy, double b_factor, AtomCounterBlock* counters) {
    id = trim_ascii(id);
    name = trim_ascii(name);
    element = trim_ascii(element);
    if (!is_printable_ascii(id) || !is_printable_ascii(name) || !is_printable_ascii(element))
        return false;
    if (!all_finite({x, y, z, occupancy, b_factor})) return false;
    const ElementTable& table = element_table();
    // The element is resolved in order: the element text, then the whole trimmed name, then the
    // first character of the name. With the element blank, a name of "CB1" fails the first two
    // lookups (the name is three characters long) and gives 6 from "C".
    ElementCode e = table.lookup(element);
    if (e == 0) e = table.lookup(name);
    // A name beginning with a non-letter gives no element: the lookup refuses non-letters.
    if (e == 0 && !name.empty()) e = table.lookup(name.substr(0, 1));
    // The counter comes from the caller's block when one is given, and otherwise from the shared
    // atomic.
    a.counter = counters ? counters->take() : next_atom_counter();
    a.serial_number = serial_number;
    a.id.assign(id.data(), id.size());
    a.name.assign(name.data(), name.size());
    // The stored name is upper-cased while the id keeps its case.
    for (char& c : a.name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    a.x = x;
    a.y = y;
    a.z = z;
    a.occupancy = occupancy;
    a.b_factor = b_factor;
    a.charge = charge;
    a.hetero = hetero;
    a.element = e;
    // Cleared so that re-initialising an existing atom does not keep its old anisotropic factors.
    a.anisotropic_temperature_factors.reset();
    return true;
}

std::optional<Atom> atom_new(bool hetero, std::uint64_t serial_number, std::string_view id,
                             std::string_view name, std::string_view element, std::int64_t charge,
                             double x, double y, double z, double occupancy, double b_factor,
                             AtomCounterBlock* counters) {
    Atom a;
    if (!atom_init(a, hetero, serial_number, id, name, element, charge, x, y, z, occupancy,
                   b_factor, counters))
        return std::nullopt;
    return a;
}

// Rebuilt through atom_new rather than copied, so the clone takes a fresh value from the shared
// counter and its element is looked up again from its symbol. An element code of 0 turns into an
// empty symbol, so the name fallback applies again. Throws logic_error if the stored fields no
// longer pass atom_init's checks.
Atom atom_clone(const Atom& atom) {
    auto copy = atom_new(atom.hetero, atom.serial_number, atom.id, atom.name,
                         element_symbol(atom.element), atom.charge, atom.x, atom.y, atom.z,
                         atom.occupancy, atom.b_factor);
    if (!copy) throw std::logic_error("Invalid Atom properties in a clone");
    copy->anisotropic_temperature_factors = atom.anisotropic_temperature_factors;
    return std::move(*copy);
}

// On a non-finite coordinate, returns the message and leaves the atom unchanged; returns nullopt
// once the position is set.
std::optional<std::string> atom_set_pos(Atom& atom, double x, double y, double z) {
    if (!all_finite({x, y, z})) {
        return "One (or more) of values of the new position is not finite for atom " +
               std::to_string(atom.serial_number) + " values (" + format_float_display(x) +
               ", " + format_float_display(y) + ", " + format_float_display(z) + ")";
    }
    atom.x = x;
    atom.y = y;
    atom.z = z;
    return std::nullopt;
}

// The id is trimmed and checked but keeps its case.
std::optional<Chain> chain_new(std::string_view id, std::vector<Residue> residues) {
    auto nid = normalise_chain_id(id);
    if (!nid) return std::nullopt;
    Chain c;
    c.id = std::move(*nid);
    c.residues = std::move(residues);
    return c;
}

Model model_new(std::uint64_t serial_number, std::vector<Chain> chains) {
    Model m;
    m.serial_number = serial_number;
    m.chains = std::move(chains);
    return m;
}

// An insertion code that is given but invalid makes the whole residue fail.
std::optional<Residue> residue_new(std::int64_t serial_number,
                                   std::optional<std::string_view> insertion_code,
                                   std::optional<Conformer> first) {
    Residue r;
    r.serial_number = serial_number;
    if (insertion_code) {
        auto code = normalise_label(*insertion_code);
        if (!code) return std::nullopt;
        r.insertion_code = std::move(*code);
    }
    if (first) r.conformers.push_back(std::move(*first));
    return r;
}

// An invalid alternative location is dropped without failing, whereas an invalid name fails.
std::optional<Conformer> conformer_new(std::string_view name,
                                       std::optional<std::string_view> alternative_location,
                                       std::optional<Atom> first) {
    auto n = normalise_label(name);
    if (!n) return std::nullopt;
    Conformer c;
    c.name = std::move(*n);
    if (alternative_location) {
        if (auto alt = normalise_label(*alternative_location)) c.alternative_location = std::move(*alt);
    }
    if (first) c.atoms.push_back(std::move(*first));
    return c;
}

// A conformer matches only when both the normalised name and the alternative location are equal.
// An invalid alternative location becomes absent, so the atom joins the unlabelled conformer of
// that name. The only failure is an invalid conformer name, and the atom is then discarded.
bool residue_add_atom(Residue& residue, Atom atom, std::string_view conformer_name,
                      std::optional<std::string_view> alternative_location) {
    auto name = normalise_label(conformer_name);
    if (!name) return false;
    std::optional<std::string> alt;
    if (alternative_location) alt = normalise_label(*alternative_location);
    for (Conformer& c : residue.conformers) {
        if (c.name == *name && c.alternative_location == alt) {
            c.atoms.push_back(std::move(atom));
            return true;
        }
    }
    Conformer c;
    c.name = std::move(*name);
    c.alternative_location = std::move(alt);
    c.atoms.push_back(std::move(atom));
    residue.conformers.push_back(std::move(c));
    return true;
}

// Preference order: the first conformer with no alternative location, then the first labelled "A",
// then the first one of any kind. Returns null only when the residue has no conformers.
const Conformer* primary_conformer(const Residue& residue) {
    for (const Conformer& c : residue.conformers)
        if (!c.alternative_location) return &c;
    for (const Conformer& c : residue.conformers)
        if (c.alternative_location && *c.alternative_location == "A") return &c;
    return residue.conformers.empty() ? nullptr : &residue.conformers.front();
}

Conformer* primary_conformer(Residue& residue) {
    // The const_cast is sound here because the residue passed in is itself non-const.
    return const_cast<Conformer*>(primary_conformer(static_cast<const Residue&>(residue)));
}

std::size_t primary_atom_count(const Residue& residue) {
    const Conformer* c = primary_conformer(residue);
    return c ? c->atoms.size() : 0;
}

std::size_t primary_atom_count(const Chain& chain) {
    std::size_t n = 0;
    for (const Residue& r : chain.residues) n += primary_atom_count(r);
    return n;
}

std::size_t primary_atom_count(const Model& model) {
    std::size_t n = 0;
    for (const Chain& c : model.chains) n += primary_atom_count(c);
    return n;
}

// The pointer points into the residue's first conformer, so adding or removing conformers can
// leave it dangling.
const std::string* common_residue_name(const Residue& residue) {
    if (residue.conformers.empty()) return nullptr;
    const std::string& first = residue.conformers.front().name;
    for (const Conformer& c : residue.conformers)
        if (c.name != first) return nullptr;
    return &first;
}

// An end iterator takes the exact state settle leaves once it runs out: ci_ at the chain count,
// ri_ and ai_ at zero and no atom list. A null model gives ci_ 0.
PrimaryAtoms::iterator::iterator(const Model* m, bool end) : m_(m) {
    if (!m || end) {
        m_ = m;
        ci_ = m ? m->chains.size() : 0;
        ri_ = ai_ = 0;
        atoms_ = nullptr;
        return;
    }
    settle();
}

// Moves forward to the next position that holds an atom (or to the end).
void PrimaryAtoms::iterator::settle() {
    while (ci_ < m_->chains.size()) {
        const Chain& ch = m_->chains[ci_];
        while (ri_ < ch.residues.size()) {
            const Conformer* c = primary_conformer(ch.residues[ri_]);
            // Residues with no primary conformer, or whose primary conformer has no atom at ai_,
            // are skipped; ai_ indexes that conformer's atoms.
            if (c && ai_ < c->atoms.size()) {
                atoms_ = &c->atoms;
                return;
            }
            ++ri_;
            ai_ = 0;
        }
        ++ci_;
        ri_ = 0;
        ai_ = 0;
    }
    ri_ = ai_ = 0;
    atoms_ = nullptr;
}

PrimaryAtoms::iterator& PrimaryAtoms::iterator::operator++() {
    // Stepping past a residue's last atom makes settle move on to the next residue or chain that
    // has one.
    ++ai_;
    settle();
    return *this;
}

// Matches exactly three characters, case-sensitively. The table is packed into 32-bit words at
// compile time, so each entry costs one integer comparison.
bool is_amino_acid_name(std::string_view name) {
    // Names packed into words: per-residue filters call this in their inner loops.
    static constexpr auto pack = [](std::string_view s) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 8 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 16;
    };
    static constexpr std::array<std::string_view, 31> kNames = {
        "ALA", "ARG", "ASH", "ASN", "ASP", "ASX", "CYS", "CYX", "GLH", "GLN", "GLU",
        "GLY", "HID", "HIE", "HIM", "HIP", "HIS", "ILE", "LEU", "LYN", "LYS", "MET",
        "PHE", "PRO", "SER", "THR", "TRP", "TYR", "VAL", "SEC", "PYL"};
    static constexpr auto kPacked = [] {
        std::array<std::uint32_t, kNames.size()> out{};
        for (std::size_t i = 0; i < kNames.size(); ++i) out[i] = pack(kNames[i]);
        return out;
    }();
    // This check has to come first, because pack reads s[2].
    if (name.size() != 3) return false;
    const std::uint32_t v = pack(name);
    for (std::uint32_t p : kPacked)
        if (p == v) return true;
    return false;
}

}  // namespace brelix
