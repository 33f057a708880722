// Force-field parameter sets (AMBER96 with optional OBC radii, CHARMM19/EEF1), their
// sectioned-text reader, the parameter lookups by atom types, and the atom-name and charge
// rules the topology builders share.
//
// Parameter sets are built per use from the embedded texts and only read afterwards, so
// one set can be shared by any number of threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace core::ff {

// ---------------------------------------------------------------------------------------
// Hashed text keys with lookup by string_view (no allocation per question).

std::uint64_t hash_bytes(std::string_view s, std::uint64_t seed = 0) noexcept;

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return hash_bytes(s); }
};

template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// Ascending byte order of two texts; a proper prefix sorts first.
struct BondKey {
    std::string a, b;
    bool operator==(const BondKey&) const = default;
};
// End types in ascending byte order, centre in the middle.
struct AngleKey {
    std::string a, b, c;
    bool operator==(const AngleKey&) const = default;
};
// Four texts as written ("*" is an ordinary text that the lookups use as a wildcard).
struct TypeQuad {
    std::array<std::string, 4> t;
    bool operator==(const TypeQuad&) const = default;
};
using QuadView = std::array<std::string_view, 4>;

struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const BondKey& k) const noexcept { return pair(k.a, k.b); }
    std::size_t operator()(const std::pair<std::string_view, std::string_view>& k) const noexcept {
        return pair(k.first, k.second);
    }
    std::size_t operator()(const AngleKey& k) const noexcept { return triple(k.a, k.b, k.c); }
    std::size_t operator()(const std::array<std::string_view, 3>& k) const noexcept {
        return triple(k[0], k[1], k[2]);
    }
    std::size_t operator()(const TypeQuad& k) const noexcept {
        return quad(k.t[0], k.t[1], k.t[2], k.t[3]);
    }
    std::size_t operator()(const QuadView& k) const noexcept { return quad(k[0], k[1], k[2], k[3]); }

    static std::size_t pair(std::string_view a, std::string_view b) noexcept {
        return hash_bytes(b, hash_bytes(a, 0x51));
    }
    static std::size_t triple(std::string_view a, std::string_view b, std::string_view c) noexcept {
        return hash_bytes(c, hash_bytes(b, hash_bytes(a, 0x52)));
    }
    static std::size_t quad(std::string_view a, std::string_view b, std::string_view c,
                            std::string_view d) noexcept {
        return hash_bytes(d, hash_bytes(c, hash_bytes(b, hash_bytes(a, 0x53))));
    }
};

struct KeyEq {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& x, const B& y) const noexcept {
        return view(x) == view(y);
    }

private:
    static std::pair<std::string_view, std::string_view> view(const BondKey& k) { return {k.a, k.b}; }
    static std::pair<std::string_view, std::string_view> view(
        const std::pair<std::string_view, std::string_view>& k) {
        return k;
    }
    static std::array<std::string_view, 3> view(const AngleKey& k) { return {k.a, k.b, k.c}; }
    static std::array<std::string_view, 3> view(const std::array<std::string_view, 3>& k) { return k; }
    static QuadView view(const TypeQuad& k) { return {k.t[0], k.t[1], k.t[2], k.t[3]}; }
    static QuadView view(const QuadView& k) { return k; }
};

template <class K, class V>
using KeyMap = std::unordered_map<K, V, KeyHash, KeyEq>;
template <class K>
using KeySet = std::unordered_set<K, KeyHash, KeyEq>;

// ---------------------------------------------------------------------------------------
// Value types

struct ChargeEntry {
    double q = 0;      // partial charge, e
    std::string type;  // atom type
};

struct BondParams {
    double k = 0;   // kcal/mol/A^2; E = k (r - r0)^2
    double r0 = 0;  // A
};

struct AngleParams {
    double k = 0;       // kcal/mol/rad^2
    double theta0 = 0;  // rad
};

struct LjParams {
    double r = 0;        // A, as written (R, or Rmin/2)
    double epsilon = 0;  // kcal/mol
};

// E = v / divisor * (1 + cos(periodicity * phi - phase))
struct TorsionTerm {
    double v = 0;            // kcal/mol
    double phase = 0;        // rad
    double periodicity = 0;  // as written; 0 for the term-count rows
    double divisor = 1;      // >= 1
};

struct ObcParams {
    double radius = 0;  // intrinsic Born radius, A
    double scale = 0;   // HCT overlap scale factor
};

struct Eef1Params {
    double volume = 0;   // A^3
    double dg_ref = 0;   // kcal/mol
    double dg_free = 0;  // kcal/mol
    double sigma_w = 0;  // correlation length, A
    double r_min = 0;    // A
};

// E = k (psi - psi0)^2
struct HarmonicImproperTerm {
    double k = 0;     // kcal/mol/rad^2
    double psi0 = 0;  // rad
};

using TorsionTerms = std::vector<TorsionTerm>;

// ---------------------------------------------------------------------------------------
// Parameter sets

struct ForceFieldParams {
    std::optional<double> nonbonded_cutoff;  // A; absent means 15.0
    std::optional<double> switch_on;         // A; see effective_switch_on()
    TextMap<ChargeEntry> charges;            // "RES:ATOM"
    TextMap<ChargeEntry> wildcard_charges;   // "ATOM" (rows keyed "*:ATOM")
    KeyMap<BondKey, BondParams> bonds;
    KeyMap<AngleKey, AngleParams> angles;
    KeyMap<TypeQuad, TorsionTerms> torsions;
    KeyMap<TypeQuad, TorsionTerms> impropers;
    TextSet improper_centres;  // "RES:ATOM"
    TextMap<LjParams> lj;
    TextMap<ObcParams> obc;  // empty until add_obc_params
    double scee = 1.2;
    double scnb = 2.0;
    bool gb_with_cutoff = false;

    double effective_cutoff() const { return nonbonded_cutoff.value_or(15.0); }
    double effective_switch_on() const {
        if (switch_on) return *switch_on;
        return nonbonded_cutoff ? *nonbonded_cutoff - 1e-9 : 13.0;
    }
};

struct Charmm19Params {
    std::optional<double> nonbonded_cutoff;  // A; absent means 9.0
    std::optional<double> switch_on;
    TextMap<ChargeEntry> charges;
    TextMap<ChargeEntry> wildcard_charges;
    KeyMap<BondKey, BondParams> bonds;
    KeyMap<AngleKey, AngleParams> angles;
    KeyMap<TypeQuad, TorsionTerms> torsions;
    KeyMap<TypeQuad, TorsionTerms> impropers;  // periodic; empty for the built-in text
    TextSet improper_centres;
    TextMap<LjParams> lj;
    TextMap<Eef1Params> eef1;
    TextMap<LjParams> lj14;
    TextMap<std::vector<TypeQuad>> residue_impropers;  // centre first, file order
    TextMap<KeySet<TypeQuad>> residue_torsions;
    KeyMap<TypeQuad, std::vector<HarmonicImproperTerm>> harmonic_impropers;
    double scee = 1.2;
    double scnb = 2.0;

    double effective_cutoff() const { return nonbonded_cutoff.value_or(9.0); }
    double effective_switch_on() const {
        if (switch_on) return *switch_on;
        return nonbonded_cutoff ? *nonbonded_cutoff - 1e-9 : 7.0;
    }
};

// The embedded texts.
std::string_view amber96_ini();
std::string_view amber96_obc_ini();
std::string_view charmm19_eef1_ini();

// Reads one sectioned text; malformed rows are skipped silently.
ForceFieldParams parse_ff_ini(std::string_view text);
// parse_ff_ini(amber96_ini()).
ForceFieldParams load_amber96_params();
// Fills `obc` from the embedded OBC table (rows replace earlier entries of a class).
ForceFieldParams add_obc_params(ForceFieldParams params);
void add_obc_params_from(ForceFieldParams& params, std::string_view text);
Charmm19Params load_charmm19_eef1_params();
Charmm19Params parse_charmm19_eef1(std::string_view text);

// Decimal number of a whole field (optional sign, digits, fraction, exponent; "inf" and
// "nan" as well); nullopt when any character is left over.
std::optional<double> parse_number(std::string_view field);

// ---------------------------------------------------------------------------------------
// Lookups by atom types

bool byte_less(std::string_view a, std::string_view b) noexcept;
BondKey bond_key(std::string_view a, std::string_view b);
AngleKey angle_key(std::string_view i, std::string_view j, std::string_view k);

const BondParams* lookup_bond(const KeyMap<BondKey, BondParams>& bonds, const BondKey& key);
const BondParams* lookup_bond(const KeyMap<BondKey, BondParams>& bonds, std::string_view a,
                              std::string_view b);  // canonicalises
const AngleParams* lookup_angle(const KeyMap<AngleKey, AngleParams>& angles, const AngleKey& key);
const AngleParams* lookup_angle(const KeyMap<AngleKey, AngleParams>& angles, std::string_view i,
                                std::string_view j, std::string_view k);  // canonicalises

const TorsionTerms* lookup_torsion_amber96(const ForceFieldParams& p, std::string_view a,
                                           std::string_view b, std::string_view c,
                                           std::string_view d);
const TorsionTerms* lookup_torsion_charmm19(const Charmm19Params& p, std::string_view a,
                                            std::string_view b, std::string_view c,
                                            std::string_view d);
const TorsionTerms* lookup_improper_amber96(const ForceFieldParams& p, std::string_view a,
                                            std::string_view b, std::string_view c,
                                            std::string_view d);
const TorsionTerms* lookup_improper_charmm19(const Charmm19Params& p, std::string_view a,
                                             std::string_view b, std::string_view c,
                                             std::string_view d);
// i is the centre and stays first.
const std::vector<HarmonicImproperTerm>* lookup_charmm_improper(const Charmm19Params& p,
                                                                std::string_view i,
                                                                std::string_view j,
                                                                std::string_view k,
                                                                std::string_view l);
const LjParams* lookup_lj_amber96(const ForceFieldParams& p, std::string_view type);
const LjParams* lookup_lj_charmm19(const Charmm19Params& p, std::string_view type);
const LjParams* lookup_lj14_charmm19(const Charmm19Params& p, std::string_view type);
const ObcParams* lookup_obc_params(const ForceFieldParams& p, std::string_view type);
const Eef1Params* lookup_eef1_charmm19(const Charmm19Params& p, std::string_view type);
const std::vector<TypeQuad>* lookup_residue_impropers_charmm19(const Charmm19Params& p,
                                                               std::string_view residue);

// ---------------------------------------------------------------------------------------
// Atom names, charges and hydrogens

// 0 to 2 alternative spellings of a hydrogen counter (HB2 -> 2HB, 1HB; 1HB -> HB1; H -> 1H).
std::vector<std::string> atom_name_aliases(std::string_view name);
// The reference itself, then at most one alternative with the same prefix (+, - or =).
std::vector<std::string> normalize_atom_name(std::string_view reference);

const ChargeEntry* lookup_charge_amber96(const ForceFieldParams& p, std::string_view residue,
                                         std::string_view atom);
const ChargeEntry* lookup_charge_charmm19(const Charmm19Params& p, std::string_view residue,
                                          std::string_view atom);
// As lookup_charge_*, then through each alias of the atom name.
const ChargeEntry* find_charge_entry_amber96(const ForceFieldParams& p, std::string_view residue,
                                             std::string_view atom);
const ChargeEntry* find_charge_entry_charmm19(const Charmm19Params& p, std::string_view residue,
                                              std::string_view atom);

// Whether an atom takes part in the topology: never for water, always for heavy atoms,
// for H/D only when some form of the residue has a charge entry for the name.
bool is_known_hydrogen_amber96(std::string_view residue, std::string_view atom,
                               std::string_view element, const ForceFieldParams& p,
                               std::string_view variant);
bool is_known_hydrogen_charmm19(std::string_view residue, std::string_view atom,
                                std::string_view element, const Charmm19Params& p,
                                std::string_view variant);
bool is_water_residue(std::string_view name);

using ResidueLinks = std::unordered_map<std::size_t, std::size_t>;

struct ResidueAtomHash {
    using is_transparent = void;
    std::size_t operator()(const std::pair<std::size_t, std::string>& k) const noexcept {
        return hash_bytes(k.second, k.first);
    }
    std::size_t operator()(const std::pair<std::size_t, std::string_view>& k) const noexcept {
        return hash_bytes(k.second, k.first);
    }
};
struct ResidueAtomEq {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& x, const B& y) const noexcept {
        return x.first == y.first && std::string_view(x.second) == std::string_view(y.second);
    }
};
// (residue index, atom name) -> atom index
using ResidueAtomIndex =
    std::unordered_map<std::pair<std::size_t, std::string>, std::size_t, ResidueAtomHash, ResidueAtomEq>;

// Resolves "+X" (next residue), "-X" (previous), "=X" (linked residue) or "X" relative to
// residue r, retrying with the aliases of the name.
std::optional<std::size_t> resolve_residue_atom_ref(const ResidueLinks& links,
                                                    const ResidueAtomIndex& atoms, std::size_t r,
                                                    std::string_view reference);
bool has_residue_torsion_charmm19(const Charmm19Params& p, std::string_view residue,
                                  std::string_view a, std::string_view b, std::string_view c,
                                  std::string_view d);

}  // namespace core::ff

namespace core::ff {

// The force-field names the Python functions accept (compared byte for byte).
enum class ForceFieldChoice { Amber96, Amber96Obc, Amber96ObcCutoff, Charmm19Eef1 };
std::optional<ForceFieldChoice> force_field_choice(std::string_view name);

// The AMBER96 set of a choice other than Charmm19Eef1: plain, with the OBC table, or with
// the OBC table and the generalized-Born cutoff flag.
ForceFieldParams load_amber96_params(ForceFieldChoice choice);

}  // namespace core::ff
