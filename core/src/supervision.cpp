/*
 * Turns one protein chain of a parsed structure into fixed-shape per-residue arrays in the atom37
 * and atom14 layouts: atom positions and masks, pseudo-beta points, backbone and side-chain
 * torsions, and rigid-group frames. The name tables are resolved once into per-type slot tables
 * (kTypeTables) that the writer indexes by residue type. select_supervision_chain must run first:
 * it picks the chain, counts the residues that will be kept and rejects coordinates float32 cannot
 * hold. write_supervision_features then fills caller-supplied rows, laid out by kFields, in three
 * passes: collect atoms, derive per-residue features, then the torsions that need neighbouring
 * residues.
 */
#include "core/supervision.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace core::supervision {

namespace {

using Vec = std::array<double, 3>;
using Quad = std::array<std::string_view, 4>;

// Atom37 layout: the index of a name here is its slot in every per-residue atom37 row; the slots
// of N, CA, C, CB and OXT are pinned by the static_assert below.
constexpr std::array<std::string_view, 37> kAtom37 = {
    "N",   "CA",  "C",   "CB",  "O",   "CG",  "CG1", "CG2", "OG",  "OG1", "SG",  "CD",  "CD1",
    "CD2", "ND1", "ND2", "OD1", "OD2", "SD",  "CE",  "CE1", "CE2", "CE3", "NE",  "NE1", "NE2",
    "OE1", "OE2", "CH2", "NH1", "NH2", "OH",  "CZ",  "CZ2", "CZ3", "NZ",  "OXT"};

// The index order defines aatype values 0 to 19; index 5 (GLY) is relied on for the pseudo-beta
// choice, and any name not listed maps to kUnknownType.
constexpr std::array<std::string_view, 20> kTypeNames = {
    "ALA", "CYS", "ASP", "GLU", "PHE", "GLY", "HIS", "ILE", "LYS", "LEU",
    "MET", "ASN", "PRO", "GLN", "ARG", "SER", "THR", "VAL", "TRP", "TYR"};

using Names14 = std::array<std::string_view, 14>;
// Atom14 layout per type, in kTypeNames order plus a final all-empty row; unused trailing
// positions are empty string_views, which make_type_table turns into -1 slots, and every non-empty
// name must appear in kAtom37.
constexpr std::array<Names14, 21> kAtom14 = {{
    {"N", "CA", "C", "O", "CB"},
    {"N", "CA", "C", "O", "CB", "SG"},
    {"N", "CA", "C", "O", "CB", "CG", "OD1", "OD2"},
    {"N", "CA", "C", "O", "CB", "CG", "CD", "OE1", "OE2"},
    {"N", "CA", "C", "O", "CB", "CG", "CD1", "CD2", "CE1", "CE2", "CZ"},
    {"N", "CA", "C", "O"},
    {"N", "CA", "C", "O", "CB", "CG", "ND1", "CD2", "CE1", "NE2"},
    {"N", "CA", "C", "O", "CB", "CG1", "CG2", "CD1"},
    {"N", "CA", "C", "O", "CB", "CG", "CD", "CE", "NZ"},
    {"N", "CA", "C", "O", "CB", "CG", "CD1", "CD2"},
    {"N", "CA", "C", "O", "CB", "CG", "SD", "CE"},
    {"N", "CA", "C", "O", "CB", "CG", "OD1", "ND2"},
    {"N", "CA", "C", "O", "CB", "CG", "CD"},
    {"N", "CA", "C", "O", "CB", "CG", "CD", "OE1", "NE2"},
    {"N", "CA", "C", "O", "CB", "CG", "CD", "NE", "CZ", "NH1", "NH2"},
    {"N", "CA", "C", "O", "CB", "OG"},
    {"N", "CA", "C", "O", "CB", "OG1", "CG2"},
    {"N", "CA", "C", "O", "CB", "CG1", "CG2"},
    {"N", "CA", "C", "O", "CB", "CG", "CD1", "CD2", "NE1", "CE2", "CE3", "CZ2", "CZ3", "CH2"},
    {"N", "CA", "C", "O", "CB", "CG", "CD1", "CD2", "CE1", "CE2", "CZ", "OH"},
    {},
}};

// Shared chi1 and chi2 quads; each chi angle is the dihedral over four named atoms.
constexpr Quad kChi1{"N", "CA", "CB", "CG"};
constexpr Quad kChi2{"CA", "CB", "CG", "CD"};
// n counts the leading quads of q that are in use; later quads stay empty and are never resolved.
struct ChiList {
    int n = 0;
    std::array<Quad, 4> q{};
};
// Rows follow kAtom14's order, and n also fixes how many side-chain rigid groups (4 onwards) a
// type gets.
constexpr std::array<ChiList, 21> kChi = {{
    {0, {}},                                                                   // ALA
    {1, {{{"N", "CA", "CB", "SG"}}}},                                          // CYS
    {2, {{kChi1, {"CA", "CB", "CG", "OD1"}}}},                                 // ASP
    {3, {{kChi1, kChi2, {"CB", "CG", "CD", "OE1"}}}},                          // GLU
    {2, {{kChi1, {"CA", "CB", "CG", "CD1"}}}},                                 // PHE
    {0, {}},                                                                   // GLY
    {2, {{kChi1, {"CA", "CB", "CG", "ND1"}}}},                                 // HIS
    {2, {{{"N", "CA", "CB", "CG1"}, {"CA", "CB", "CG1", "CD1"}}}},             // ILE
    {4, {{kChi1, kChi2, {"CB", "CG", "CD", "CE"}, {"CG", "CD", "CE", "NZ"}}}}, // LYS
    {2, {{kChi1, {"CA", "CB", "CG", "CD1"}}}},                                 // LEU
    {3, {{kChi1, {"CA", "CB", "CG", "SD"}, {"CB", "CG", "SD", "CE"}}}},        // MET
    {2, {{kChi1, {"CA", "CB", "CG", "OD1"}}}},                                 // ASN
    {2, {{kChi1, kChi2}}},                                                     // PRO
    {3, {{kChi1, kChi2, {"CB", "CG", "CD", "OE1"}}}},                          // GLN
    {4, {{kChi1, kChi2, {"CB", "CG", "CD", "NE"}, {"CG", "CD", "NE", "CZ"}}}}, // ARG
    {1, {{{"N", "CA", "CB", "OG"}}}},                                          // SER
    {1, {{{"N", "CA", "CB", "OG1"}}}},                                         // THR
    {1, {{{"N", "CA", "CB", "CG1"}}}},                                         // VAL
    {2, {{kChi1, {"CA", "CB", "CG", "CD1"}}}},                                 // TRP
    {2, {{kChi1, {"CA", "CB", "CG", "CD1"}}}},                                 // TYR
    {0, {}},                                                                   // unknown
}};

// Exact, case-sensitive match returning -1 when absent; constexpr so the static_assert below can
// check slot numbers at compile time.
constexpr int slot_of(std::string_view name) {
    for (int k = 0; k < 37; ++k)
        if (kAtom37[static_cast<std::size_t>(k)] == name) return k;
    return -1;
}

// The tables above resolved to atom37 slots once, at compile time.
struct TypeTable {
    std::array<std::int8_t, 14> a14_to_37{};  // -1: empty slot
    int n_chi = 0;
    // chi[c] holds the four atom37 slots of chi angle c; rows at or beyond n_chi are -1.
    std::array<std::array<std::int8_t, 4>, 4> chi{};
    // Each defined group is a (p1, p2, p3) slot triple for frame_from_three_points: 0 is the
    // backbone, 3 the carbonyl, 4 + c the group of chi c; groups 1 and 2 are never defined.
    std::array<std::array<std::int8_t, 3>, 8> group{};  // -1: group not defined
    // ambiguous marks atom14 positions whose symmetric partners can swap; ambiguous_group is the
    // rigid group holding them, or -1.
    std::array<bool, 14> ambiguous{};
    int ambiguous_group = -1;
};

int must_slot(std::string_view name) {
    const int k = slot_of(name);
    // Every atom14 and chi name is an atom37 name; a broken table is an internal failure.
    if (k < 0) throw std::logic_error("atom name " + std::string(name) + " missing from the atom37 table");
    return k;
}

// t runs over 0 to 20; row 20 yields no atom14 slots and no chi angles, but still gets backbone
// groups 0 and 3.
TypeTable make_type_table(std::size_t t) {
    TypeTable tt;
    for (std::size_t j = 0; j < 14; ++j)
        tt.a14_to_37[j] = static_cast<std::int8_t>(kAtom14[t][j].empty() ? -1 : must_slot(kAtom14[t][j]));
    tt.n_chi = kChi[t].n;
    for (std::size_t c = 0; c < 4; ++c)
        for (std::size_t a = 0; a < 4; ++a)
            tt.chi[c][a] =
                static_cast<std::int8_t>(static_cast<int>(c) < tt.n_chi ? must_slot(kChi[t].q[c][a]) : -1);
    // Start every group as undefined so only the ones set below report existence.
    for (auto& g : tt.group) g = {-1, -1, -1};
    tt.group[0] = {static_cast<std::int8_t>(slot_of("C")), static_cast<std::int8_t>(slot_of("CA")),
                   static_cast<std::int8_t>(slot_of("N"))};
    tt.group[3] = {static_cast<std::int8_t>(slot_of("CA")), static_cast<std::int8_t>(slot_of("C")),
                   static_cast<std::int8_t>(slot_of("O"))};
    // Group 4 + c takes the last three atoms of chi c, so its frame origin is the third chi atom.
    // Example LYS, n_chi 4: groups 4 to 7 use (CA,CB,CG), (CB,CG,CD), (CG,CD,CE) and (CD,CE,NZ).
    for (int c = 0; c < tt.n_chi; ++c)
        tt.group[static_cast<std::size_t>(4 + c)] = {tt.chi[static_cast<std::size_t>(c)][1],
                                                     tt.chi[static_cast<std::size_t>(c)][2],
                                                     tt.chi[static_cast<std::size_t>(c)][3]};
    // Row 20 has no name, so it never matches the four types below.
    const std::string_view name = t < 20 ? kTypeNames[t] : std::string_view();
    if (name == "ASP" || name == "GLU" || name == "PHE" || name == "TYR") {
        // The last chi group holds the swappable atoms: ASP, PHE and TYR (n_chi 2) give group 5,
        // GLU (n_chi 3) group 6.
        tt.ambiguous_group = 3 + tt.n_chi;
        for (std::size_t j = 0; j < 14; ++j) {
            const std::string_view a = kAtom14[t][j];
            if (name == "ASP") tt.ambiguous[j] = a == "OD1" || a == "OD2";
            else if (name == "GLU") tt.ambiguous[j] = a == "OE1" || a == "OE2";
            else tt.ambiguous[j] = a == "CD1" || a == "CD2" || a == "CE1" || a == "CE2";
        }
    }
    return tt;
}

// Built once during static initialisation rather than constant evaluation, since must_slot can
// throw; a throw here escapes static initialisation and ends the program.
const auto kTypeTables = [] {
    std::array<TypeTable, 21> out{};
    for (std::size_t t = 0; t < 21; ++t) out[t] = make_type_table(t);
    return out;
}();

// Fixed slots for the backbone atoms; the static_assert ties them to kAtom37, so reordering that
// table fails to compile.
constexpr int kN = 0, kCA = 1, kC = 2, kCB = 3;
static_assert(slot_of("N") == kN && slot_of("CA") == kCA && slot_of("C") == kC &&
              slot_of("CB") == kCB && slot_of("OXT") == 36);

// Names of at most four ASCII bytes packed into one word, for quick comparisons.
constexpr std::uint32_t pack(std::string_view s) {
    // Byte i fills bits 8i to 8i+7 and characters after the fourth are ignored. Example: "CA"
    // gives 'C' | ('A' << 8).
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < s.size() && i < 4; ++i)
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[i])) << (8 * i);
    return v;
}
// Packed forms let collected_slot and type_of_normalised compare one integer per entry instead of
// strings.
constexpr auto kAtom37Packed = [] {
    std::array<std::uint32_t, 37> out{};
    for (std::size_t k = 0; k < 37; ++k) out[k] = pack(kAtom37[k]);
    return out;
}();
constexpr auto kTypePacked = [] {
    std::array<std::uint32_t, 20> out{};
    for (std::size_t t = 0; t < 20; ++t) out[t] = pack(kTypeNames[t]);
    return out;
}();

// Space plus the ASCII whitespace range from tab to carriage return, independent of locale.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// ASCII-only upper-casing; every other byte passes through unchanged.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// Slot of a raw atom name after trimming and upper-casing; -1 for hydrogens and names
// without a slot (no atom37 name is longer than three characters).
int collected_slot(std::string_view raw) {
    const std::string_view s = trim(raw);
    if (s.empty() || s.size() > 3) return -1;
    // At most three characters, which the size check above guarantees.
    char buf[3];
    for (std::size_t i = 0; i < s.size(); ++i) buf[i] = upper(s[i]);
    // Tested after upper-casing, so names starting with lower-case h or d are rejected too.
    if (buf[0] == 'H' || buf[0] == 'D') return -1;
    const std::uint32_t v = pack(std::string_view(buf, s.size()));
    for (int k = 0; k < 37; ++k)
        if (kAtom37Packed[static_cast<std::size_t>(k)] == v) return k;
    return -1;
}

int type_of_normalised(std::string_view name) {
    // Expects an already trimmed, upper-case name; anything not exactly three bytes or not in
    // kTypeNames becomes kUnknownType.
    if (name.size() != 3) return kUnknownType;
    const std::uint32_t v = pack(name);
    for (int t = 0; t < 20; ++t)
        if (kTypePacked[static_cast<std::size_t>(t)] == v) return t;
    return kUnknownType;
}

// Small double-precision vector helpers for the dihedral and frame code.
Vec sub(const Vec& a, const Vec& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(const Vec& a, const Vec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec cross(const Vec& a, const Vec& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double norm(const Vec& a) { return std::sqrt(dot(a, a)); }
Vec scale(const Vec& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }

// A kept residue while its row is filled: type, collected atom37 slots and its positions (the
// row of all_atom_positions).
struct ResRow {
    std::int32_t type = kUnknownType;
    // Bit k is set once slot k has been filled; the 37 slots fit in the 64-bit word, and callers
    // only pass slots 0 to 36 to has().
    std::uint64_t present = 0;
    // Points into the output all_atom_positions buffer; the later passes read coordinates back
    // from there.
    const float* pos = nullptr;

    bool has(int slot) const { return (present >> slot) & 1u; }
};

// Reads a slot's xyz from the output row; only meaningful when has(slot) is true, since absent
// slots keep whatever the buffer held.
Vec at(const ResRow& r, int slot) {
    const float* p = r.pos + 3 * slot;
    return {p[0], p[1], p[2]};
}

// A residue is kept when it has a conformer whose first entry has an amino-acid name; the selector
// and the writer both use this test, so their residue counts agree.
bool kept(const brelix::Residue& res) {
    return !res.conformers.empty() && brelix::is_amino_acid_name(res.conformers.front().name);
}

std::int32_t residue_type(const brelix::Residue& res) {
    const std::string* common = brelix::common_residue_name(res);
    // Residues without a common name fall back to UNK, which is not in kTypeNames and so becomes
    // kUnknownType.
    const std::string_view name = common ? trim(*common) : std::string_view("UNK");
    if (name.size() != 3) return kUnknownType;
    char buf[3];
    for (std::size_t i = 0; i < 3; ++i) buf[i] = upper(name[i]);
    return type_of_normalised(std::string_view(buf, 3));
}

// Positions are stored as float32. The geometry is computed from them in double, where the
// squared differences of float32 values (up to about 5e77) and the normalised axes and normals
// (lengths of at least 1e-8) all stay finite: the float32 range is the only bound, and a
// coordinate beyond it (or NaN) would become an infinite position and NaN frames and angles.
constexpr double kMaxFloat = std::numeric_limits<float>::max();

// The first atom of a kept residue that write_supervision_features collects and whose
// coordinates a float32 position cannot hold.
std::optional<SupervisionError> unholdable_coordinate(const brelix::Residue& res,
                                                      const std::string& chain_id) {
    // The same atom list that write_supervision_features collects from.
    const std::vector<brelix::Atom>& atoms = brelix::primary_conformer(res)->atoms;
    for (std::size_t k = 0; k < atoms.size(); ++k) {
        const brelix::Atom& a = atoms[k];
        // A coordinate beyond the float range or NaN fails, since fabs(NaN) <= max is false; the
        // bitwise & evaluates all three comparisons without short-circuiting.
        if ((std::fabs(a.x) <= kMaxFloat) & (std::fabs(a.y) <= kMaxFloat) & (std::fabs(a.z) <= kMaxFloat))
            continue;
        // Atoms that are not collected (hydrogens, names without a slot, repeats) are not held.
        const int slot = collected_slot(a.name);
        if (slot < 0) continue;
        bool repeat = false;
        // Mirrors the collection loop's first-atom-wins rule: an earlier atom with the same slot
        // means this one would not be stored. The scan is quadratic in the residue's atom count.
        for (std::size_t j = 0; j < k && !repeat; ++j) repeat = collected_slot(atoms[j].name) == slot;
        if (repeat) continue;
        const double v[3] = {a.x, a.y, a.z};
        // At least one coordinate failed the test above, so the scan below stops at the first such
        // axis.
        int axis = 0;
        while (std::fabs(v[axis]) <= kMaxFloat) ++axis;
        // snprintf cuts the text to 95 characters if it runs longer.
        char value[96];
        std::snprintf(value, sizeof value, "%c = %g lies beyond the float32 range of the positions (+-%g)",
                      "xyz"[axis], v[axis], kMaxFloat);
        return SupervisionError{false, "structure_supervision_example cannot hold atom " +
                                           std::string(trim(a.name)) + " of residue " +
                                           std::to_string(res.serial_number) +
                                           res.insertion_code.value_or("") + " in chain " + chain_id +
                                           ": " + value};
    }
    return std::nullopt;
}

// Casts a field's raw row pointer to its element type; T must match the int32 or float kind that
// kFields gives the field.
template <class T>
T* rows(const FieldRows& out, Field f) {
    return static_cast<T*>(out[static_cast<std::size_t>(f)]);
}

}  // namespace

// Each entry gives the field name, whether rows are int32 (the rest are float32), the trailing
// shape after the residue axis, and the elements per residue (the shape's product, 1 for scalars).
// These counts are the strides the writer uses, e.g. 37×3 = 111 for all_atom_positions and 8×4×4 =
// 128 for frames.
const std::array<FieldInfo, kFieldCount> kFields = {{
    {"aatype", true, {0, 0, 0}, 1},
    {"residue_index", true, {0, 0, 0}, 1},
    {"seq_mask", false, {0, 0, 0}, 1},
    {"all_atom_positions", false, {37, 3, 0}, 111},
    {"all_atom_mask", false, {37, 0, 0}, 37},
    {"atom37_atom_exists", false, {37, 0, 0}, 37},
    {"atom14_gt_positions", false, {14, 3, 0}, 42},
    {"atom14_gt_exists", false, {14, 0, 0}, 14},
    {"atom14_atom_exists", false, {14, 0, 0}, 14},
    {"residx_atom14_to_atom37", true, {14, 0, 0}, 14},
    {"residx_atom37_to_atom14", true, {37, 0, 0}, 37},
    {"atom14_atom_is_ambiguous", false, {14, 0, 0}, 14},
    {"pseudo_beta", false, {3, 0, 0}, 3},
    {"pseudo_beta_mask", false, {0, 0, 0}, 1},
    {"phi", false, {0, 0, 0}, 1},
    {"psi", false, {0, 0, 0}, 1},
    {"omega", false, {0, 0, 0}, 1},
    {"phi_mask", false, {0, 0, 0}, 1},
    {"psi_mask", false, {0, 0, 0}, 1},
    {"omega_mask", false, {0, 0, 0}, 1},
    {"chi_angles", false, {4, 0, 0}, 4},
    {"chi_mask", false, {4, 0, 0}, 4},
    {"rigidgroups_gt_frames", false, {8, 4, 4}, 128},
    {"rigidgroups_gt_exists", false, {8, 0, 0}, 8},
    {"rigidgroups_group_exists", false, {8, 0, 0}, 8},
    {"rigidgroups_group_is_ambiguous", false, {8, 0, 0}, 8},
}};

// The name must already be trimmed and upper-case.
int residue_type_index(std::string_view name) { return type_of_normalised(name); }

int atom37_slot(std::string_view name) { return slot_of(name); }

// An unrecognised name indexes the kUnknownType row.
const std::array<std::string_view, 14>& atom14_names(std::string_view name) {
    return kAtom14[static_cast<std::size_t>(residue_type_index(name))];
}

std::span<const std::array<std::string_view, 4>> chi_atom_quads(std::string_view name) {
    const ChiList& c = kChi[static_cast<std::size_t>(residue_type_index(name))];
    // Only the first n quads are returned, so the span is empty for ALA and GLY.
    return {c.q.data(), static_cast<std::size_t>(c.n)};
}

// Computes the torsion about p1–p2 from the normals of planes (p0,p1,p2) and (p1,p2,p3) via atan2,
// so the result lies in [-π, π], and returns 0 when either triple is nearly collinear. Example: p0
// (0,1,0), p1 at the origin, p2 (1,0,0), p3 (1,1,0) is planar cis and gives 0; moving p3 to
// (1,-1,0) makes it trans, with magnitude π.
float supervision_dihedral(const Vec& p0, const Vec& p1, const Vec& p2, const Vec& p3) {
    const Vec b1 = sub(p1, p0), b2 = sub(p2, p1), b3 = sub(p3, p2);
    const Vec A = cross(b1, b2), B = cross(b2, b3);
    const double nA = norm(A), nB = norm(B);
    if (nA < 1e-8 || nB < 1e-8) return 0.0f;
    const Vec a = scale(A, 1.0 / nA), b = scale(B, 1.0 / nB);
    // If A passed the check, b2 is already non-zero, so this floor only guards the division.
    const Vec e = scale(b2, 1.0 / std::max(norm(b2), 1e-8));
    const Vec m = cross(a, e);
    return static_cast<float>(std::atan2(-dot(m, b), dot(a, b)));
}

// Builds a 4×4 row-major rigid transform: columns 0 to 2 are a Gram–Schmidt basis (e1 along p1→p2,
// e2 the part of p2→p3 orthogonal to e1, e3 = e1×e2), column 3 is the origin p2, and the bottom
// row is 0 0 0 1. Any degenerate step returns the identity.
std::array<float, 16> frame_from_three_points(const Vec& p1, const Vec& p2, const Vec& p3,
                                              bool backbone) {
    std::array<float, 16> f{};
    f[0] = f[5] = f[10] = f[15] = 1.0f;
    const Vec v = sub(p2, p1);
    const double nv = norm(v);
    if (nv < 1e-8) return f;
    const Vec e1 = scale(v, 1.0 / nv);
    Vec w = sub(p3, p2);
    w = sub(w, scale(e1, dot(e1, w)));
    const double nw = norm(w);
    if (nw < 1e-8) return f;
    const Vec e2 = scale(w, 1.0 / nw);
    const Vec t = cross(e1, e2);
    const double nt = norm(t);
    if (nt < 1e-8) return f;
    const Vec e3 = scale(t, 1.0 / nt);
    // Backbone frames negate e1 and e3; flipping two axes is a half turn about e2, so the rotation
    // stays right-handed.
    const double sx = backbone ? -1.0 : 1.0;
    for (std::size_t r = 0; r < 3; ++r) {
        f[4 * r + 0] = static_cast<float>(sx * e1[r]);
        f[4 * r + 1] = static_cast<float>(e2[r]);
        f[4 * r + 2] = static_cast<float>(sx * e3[r]);
        f[4 * r + 3] = static_cast<float>(p2[r]);
    }
    return f;
}

// Only the first model is searched. A given chain_id picks the first chain with that id; otherwise
// the model must hold exactly one chain.
std::variant<SupervisionChain, SupervisionError> select_supervision_chain(
    const brelix::PDB& structure, const std::optional<std::string>& chain_id) {
    if (structure.models.empty()) return SupervisionError{false, "structure has no models"};
    const brelix::Model& model = structure.models.front();
    const brelix::Chain* chain = nullptr;
    if (chain_id) {
        for (const brelix::Chain& c : model.chains)
            if (c.id == *chain_id) {
                chain = &c;
                break;
            }
        if (!chain)
            return SupervisionError{false, "chain_id " + *chain_id + " not found in model 1"};
    } else {
        if (model.chains.size() != 1)
            return SupervisionError{false,
                                    "structure_supervision_example v0 is chain-level; pass "
                                    "chain_id for multi-chain structures"};
        chain = &model.chains.front();
    }
    std::size_t n = 0;
    // Only the first unholdable atom in the chain is kept; later residues are just counted.
    std::optional<SupervisionError> unholdable;
    for (const brelix::Residue& res : chain->residues) {
        if (!kept(res)) continue;
        ++n;
        if (!unholdable) unholdable = unholdable_coordinate(res, chain->id);
    }
    // Rejecting an empty or non-protein chain here means the writer never sees length 0.
    if (n == 0)
        return SupervisionError{false,
                                "structure_supervision_example currently requires a protein chain"};
    if (unholdable) return std::move(*unholdable);
    // The pointer refers into structure, which must outlive the result; n is the kept-residue
    // count that the output rows are sized for.
    return SupervisionChain{chain, n};
}

// Precondition: chain comes from select_supervision_chain on the same, unchanged structure, and
// each row in out holds length times the kFields per-residue count. Only present or existing
// entries (plus identity frames) are written, so every other entry keeps the buffer's prior
// contents.
void write_supervision_features(const SupervisionChain& chain, const FieldRows& out) {
    const std::size_t L = chain.length;

    auto* aatype = rows<std::int32_t>(out, Aatype);
    auto* residue_index = rows<std::int32_t>(out, ResidueIndex);
    auto* seq_mask = rows<float>(out, SeqMask);
    auto* pos37 = rows<float>(out, AllAtomPositions);
    auto* mask37 = rows<float>(out, AllAtomMask);
    auto* exists37 = rows<float>(out, Atom37AtomExists);
    auto* pos14 = rows<float>(out, Atom14GtPositions);
    auto* gt_exists14 = rows<float>(out, Atom14GtExists);
    auto* exists14 = rows<float>(out, Atom14AtomExists);
    auto* to37 = rows<std::int32_t>(out, ResidxAtom14ToAtom37);
    auto* to14 = rows<std::int32_t>(out, ResidxAtom37ToAtom14);
    auto* ambiguous14 = rows<float>(out, Atom14AtomIsAmbiguous);
    auto* pseudo_beta = rows<float>(out, PseudoBeta);
    auto* pseudo_beta_mask = rows<float>(out, PseudoBetaMask);
    auto* chi = rows<float>(out, ChiAngles);
    auto* chi_mask = rows<float>(out, ChiMask);
    auto* frames = rows<float>(out, RigidgroupsGtFrames);
    auto* gt_exists = rows<float>(out, RigidgroupsGtExists);
    auto* group_exists = rows<float>(out, RigidgroupsGroupExists);
    auto* group_ambiguous = rows<float>(out, RigidgroupsGroupIsAmbiguous);

    // First pass: gather each kept residue's atoms into all_atom_positions, because the later
    // passes read coordinates back through ResRow::pos.
    std::vector<ResRow> kept_rows(L);
    std::size_t i = 0;
    for (const brelix::Residue& res : chain.chain->residues) {
        if (!kept(res)) continue;
        ResRow& r = kept_rows[i];
        r.type = residue_type(res);
        // 111 = 37 slots × 3 coordinates per kept residue.
        r.pos = &pos37[111 * i];
        // Hydrogens, names without a slot and repeated names (the first atom wins) are skipped.
        for (const brelix::Atom& a : brelix::primary_conformer(res)->atoms) {
            const int k = collected_slot(a.name);
            if (k < 0 || r.has(k)) continue;
            r.present |= std::uint64_t{1} << k;
            const auto ks = static_cast<std::size_t>(k);
            float* dst = &pos37[3 * (37 * i + ks)];
            dst[0] = static_cast<float>(a.x);
            dst[1] = static_cast<float>(a.y);
            dst[2] = static_cast<float>(a.z);
            mask37[37 * i + ks] = 1.0f;
        }
        ++i;
    }

    // Second pass: per-residue features that need only this residue's own atoms.
    for (std::size_t i = 0; i < L; ++i) {
        const ResRow& r = kept_rows[i];
        const TypeTable& tt = kTypeTables[static_cast<std::size_t>(r.type)];
        aatype[i] = r.type;
        // This is the position among kept residues, not the structure's residue serial number.
        residue_index[i] = static_cast<std::int32_t>(i);
        seq_mask[i] = 1.0f;
        for (std::size_t j = 0; j < 14; ++j) {
            const int k = tt.a14_to_37[j];
            if (k < 0) continue;
            const auto ks = static_cast<std::size_t>(k);
            exists37[37 * i + ks] = 1.0f;
            exists14[14 * i + j] = 1.0f;
            // The two maps are inverses over existing atoms; atom37 slots with no atom14 position
            // keep their prior to14 value.
            to37[14 * i + j] = k;
            to14[37 * i + ks] = static_cast<std::int32_t>(j);
            if (tt.ambiguous[j]) ambiguous14[14 * i + j] = 1.0f;
            if (r.has(k)) {
                // 12 bytes = three float32 coordinates.
                std::memcpy(&pos14[3 * (14 * i + j)], r.pos + 3 * ks, 12);
                gt_exists14[14 * i + j] = 1.0f;
            }
        }
        // Type 5 is GLY in kTypeNames, which has no CB, so its pseudo-beta uses CA.
        const int pb = r.type == 5 ? kCA : kCB;  // GLY
        if (r.has(pb)) {
            std::memcpy(&pseudo_beta[3 * i], r.pos + 3 * pb, 12);
            pseudo_beta_mask[i] = 1.0f;
        }

        float* fr = &frames[128 * i];
        // Preset every group to the identity (the diagonal of each 16-float block), so undefined
        // or incomplete groups hold it.
        for (std::size_t g = 0; g < 8; ++g)
            for (std::size_t d = 0; d < 4; ++d) fr[16 * g + 5 * d] = 1.0f;
        for (std::size_t g = 0; g < 8; ++g) {
            const auto& trip = tt.group[g];
            if (trip[0] < 0) continue;
            // group_exists depends only on the type; gt_exists also needs all three atoms to be
            // present.
            group_exists[8 * i + g] = 1.0f;
            if (!(r.has(trip[0]) && r.has(trip[1]) && r.has(trip[2]))) continue;
            // g == 0 selects the backbone variant; a degenerate triple still gets gt_exists 1,
            // with an identity frame.
            const auto f = frame_from_three_points(at(r, trip[0]), at(r, trip[1]), at(r, trip[2]),
                                                   g == 0);
            std::memcpy(&fr[16 * g], f.data(), sizeof f);
            gt_exists[8 * i + g] = 1.0f;
        }
        if (tt.ambiguous_group >= 0)
            group_ambiguous[8 * i + static_cast<std::size_t>(tt.ambiguous_group)] = 1.0f;

        // Each chi needs all four of its atoms; otherwise its angle and mask are left unwritten.
        for (std::size_t c = 0; c < static_cast<std::size_t>(tt.n_chi); ++c) {
            const auto& q = tt.chi[c];
            if (!(r.has(q[0]) && r.has(q[1]) && r.has(q[2]) && r.has(q[3]))) continue;
            chi[4 * i + c] = supervision_dihedral(at(r, q[0]), at(r, q[1]), at(r, q[2]), at(r, q[3]));
            chi_mask[4 * i + c] = 1.0f;
        }
    }

    auto* phi = rows<float>(out, Phi);
    auto* psi = rows<float>(out, Psi);
    auto* omega = rows<float>(out, Omega);
    auto* phi_mask = rows<float>(out, PhiMask);
    auto* psi_mask = rows<float>(out, PsiMask);
    auto* omega_mask = rows<float>(out, OmegaMask);
    // Third pass: backbone torsions that need neighbouring rows. Neighbours are the adjacent kept
    // rows, with no check of numbering or distance.
    for (std::size_t i = 0; i < L; ++i) {
        const ResRow& r = kept_rows[i];
        const bool backbone = r.has(kN) && r.has(kCA) && r.has(kC);
        // The first residue gets no phi or omega and the last gets no psi; those entries are not
        // written.
        if (i >= 1) {
            const ResRow& p = kept_rows[i - 1];
            if (p.has(kC) && backbone) {
                phi[i] = supervision_dihedral(at(p, kC), at(r, kN), at(r, kCA), at(r, kC));
                phi_mask[i] = 1.0f;
            }
            // Unlike phi, omega does not need the current residue's C.
            if (p.has(kCA) && p.has(kC) && r.has(kN) && r.has(kCA)) {
                omega[i] = supervision_dihedral(at(p, kCA), at(p, kC), at(r, kN), at(r, kCA));
                omega_mask[i] = 1.0f;
            }
        }
        if (i + 1 < L) {
            const ResRow& n = kept_rows[i + 1];
            if (backbone && n.has(kN)) {
                psi[i] = supervision_dihedral(at(r, kN), at(r, kCA), at(r, kC), at(n, kN));
                psi_mask[i] = 1.0f;
            }
        }
    }
}

}  // namespace core::supervision
