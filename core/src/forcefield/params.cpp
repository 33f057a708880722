/*
 * Turns built-in INI-like force-field texts into hashed parameter tables and answers typed lookups
 * against them. Each parser walks lines with for_each_line, switches tables on bracketed section
 * headers, splits rows with split_fields and converts numeric fields with parse_number before
 * storing them through put or slot. parse_shared fills the tables both force fields share;
 * parse_ff_ini moves them into ForceFieldParams, parse_charmm19_eef1 runs a second pass over the
 * same text for CHARMM-only sections, and add_obc_params_from adds OBC rows from a separate text.
 * Bond and angle keys are put in byte order both when stored and when looked up, and torsion
 * lookups try fixed lists of reversed and wildcard forms. Charges are keyed as residue:atom, with
 * a per-atom wildcard table and atom-name aliases as fallbacks.
 */
#include "core/forcefield/params.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace core::ff {

namespace data {
// Each built-in text is a pointer plus an explicit byte count; the accessors below wrap them as
// string_views without copying.
extern const char amber96_ini[];
extern const std::size_t amber96_ini_size;
extern const char amber96_obc_ini[];
extern const std::size_t amber96_obc_ini_size;
extern const char charmm19_eef1_ini[];
extern const std::size_t charmm19_eef1_ini_size;
}  // namespace data

std::string_view amber96_ini() { return {data::amber96_ini, data::amber96_ini_size}; }
std::string_view amber96_obc_ini() { return {data::amber96_obc_ini, data::amber96_obc_ini_size}; }
std::string_view charmm19_eef1_ini() {
    return {data::charmm19_eef1_ini, data::charmm19_eef1_ini_size};
}

// FNV-1a folded through a 64-bit finaliser: keys are short type and atom names.
std::uint64_t hash_bytes(std::string_view s, std::uint64_t seed) noexcept {
    // The seed is multiplied and XORed into the FNV offset basis, so different seeds start the
    // byte loop from different states.
    std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9E3779B97F4A7C15ULL);
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    // Mixing in the length and then the shift-multiply-shift steps spreads high bits into the low
    // bits that hash tables index with.
    h ^= s.size();
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
}

namespace {

constexpr double kDegToRad = 0.017453292519943295;

bool is_space(char c) {
    // '\t' through '\r' covers tab, newline, vertical tab, form feed and carriage return, matching
    // C-locale isspace without a locale lookup.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The result is a view into s; an all-space line gives an empty view.
std::string_view trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Calls f(trimmed line) for every line; CRLF and LF read alike, a last line without LF too.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    // Empty text never calls f, and a final '\n' yields no trailing empty line because the loop
    // ends once pos reaches the size; the '\r' of CRLF is removed by trim.
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        f(trim(text.substr(pos, end - pos)));
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
}

// Splits at runs of white space into a reused buffer, stopping after `max` fields (the
// rest of a row is never read).
void split_fields(std::string_view line, std::vector<std::string_view>& out,
                  std::size_t max = std::size_t(-1)) {
    // "A  B C" with max 2 gives {"A", "B"}; trailing white space adds no empty field because i > b
    // is required.
    out.clear();
    std::size_t i = 0;
    while (i < line.size() && out.size() < max) {
        while (i < line.size() && is_space(line[i])) ++i;
        std::size_t b = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        if (i > b) out.push_back(line.substr(b, i - b));
    }
}

// Every leading '[' and trailing ']' is stripped, so "[[Torsions]]" gives "Torsions"; inner spaces
// stay, so "[ Torsions ]" matches no section.
std::string_view section_name(std::string_view line) {
    std::size_t b = 0, e = line.size();
    while (b < e && line[b] == '[') ++b;
    while (e > b && line[e - 1] == ']') --e;
    return line.substr(b, e - b);
}

bool starts_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.compare(0, p.size(), p) == 0;
}

// parse_shared passes false, so a value: row there reaches field splitting, while the OBC and
// CHARMM passes skip it.
bool is_header(std::string_view line, bool value_too) {
    return starts_with(line, "ver:") || starts_with(line, "key:") ||
           (value_too && starts_with(line, "value:"));
}

// Parses the listed fields of a row; false when any is not a number.
template <std::size_t N>
bool numbers(const std::vector<std::string_view>& f, const std::array<std::size_t, N>& idx,
             std::array<double, N>& out) {
    // Indices are not bounds-checked; every caller checks f.size() first.
    for (std::size_t i = 0; i < N; ++i) {
        auto v = parse_number(f[idx[i]]);
        if (!v) return false;
        out[i] = *v;
    }
    return true;
}

TypeQuad quad_of(std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
    return TypeQuad{{std::string(a), std::string(b), std::string(c), std::string(d)}};
}

TorsionTerm torsion_term(const std::array<double, 4>& v) {
    // v: div, V, phi0, f. NaN.max(1) is 1.
    double div = std::isnan(v[0]) ? 1.0 : std::max(v[0], 1.0);
    // div is kept at least 1; phi0 goes from degrees to radians, and TorsionTerm takes V, phi0, f,
    // div rather than the row's order.
    return TorsionTerm{v[1], v[2] * kDegToRad, v[3], div};
}

// A later row replaces an earlier one with the same key.
template <class V>
void put(TextMap<V>& map, std::string_view key, V value) {
    // try_emplace leaves value untouched when the key exists, so it can still be moved into the
    // existing entry.
    auto [it, fresh] = map.try_emplace(std::string(key), std::move(value));
    if (!fresh) it->second = std::move(value);
}

template <class K, class V, class Q>
V& slot(KeyMap<K, V>& map, const Q& view, K (*make)(const Q&)) {
    // Looks up by view first, so make builds owned key strings only for a new key, whose slot
    // starts as a default V.
    auto it = map.find(view);
    if (it == map.end()) it = map.emplace(make(view), V{}).first;
    return it->second;
}

TypeQuad quad_from_view(const QuadView& q) { return quad_of(q[0], q[1], q[2], q[3]); }

// The rows both parameter sets share (the first pass).
struct SharedTables {
    TextMap<ChargeEntry> charges, wildcard_charges;
    KeyMap<BondKey, BondParams> bonds;
    KeyMap<AngleKey, AngleParams> angles;
    KeyMap<TypeQuad, TorsionTerms> torsions, impropers;
    TextSet improper_centres;
    TextMap<LjParams> lj;
    // Used unless a @SCEE= row overrides it.
    double scee = 1.2;
};

enum class Section { Other, Bonds, Angles, Torsions, Impropers, Lj, ResImpropers, Charges };
// Indexed by Section value, so it must follow the enum's order; each count is one past the highest
// field read: bonds 5, angles 6, torsions 10, LJ and charges 4, residue impropers 1.
constexpr std::size_t kFieldsRead[] = {0, 5, 6, 10, 10, 4, 1, 4};

Section first_pass_section(std::string_view name) {
    if (name == "QuadraticBondStretch") return Section::Bonds;
    if (name == "QuadraticAngleBend") return Section::Angles;
    if (name == "Torsions") return Section::Torsions;
    if (name == "ImproperTorsions") return Section::Impropers;
    if (name == "LennardJones") return Section::Lj;
    if (name == "ResidueImproperTorsions") return Section::ResImpropers;
    if (name == "ChargesAndTypeNames") return Section::Charges;
    return Section::Other;
}

void parse_shared(std::string_view text, SharedTables& t) {
    // Room for the built-in texts' rows, so the tables do not grow row by row.
    t.charges.reserve(2048);
    t.bonds.reserve(128);
    t.angles.reserve(256);
    t.torsions.reserve(256);
    t.impropers.reserve(128);
    t.improper_centres.reserve(512);
    t.lj.reserve(64);
    Section section = Section::Other;
    std::vector<std::string_view> f;
    f.reserve(16);
    for_each_line(text, [&](std::string_view line) {
        // Checks run in order: blank or ';' lines, '@' directives, section headers, column
        // headers, then rows of a known section.
        if (line.empty() || line[0] == ';') return;
        if (line[0] == '@') {
            if (starts_with(line, "@SCEE=")) {
                // "@SCEE=" is six characters; an unparsable value keeps the previous scee, and
                // other '@' lines are ignored here.
                if (auto v = parse_number(line.substr(6))) t.scee = *v;
            }
            return;
        }
        if (line[0] == '[') {
            section = first_pass_section(section_name(line));
            return;
        }
        if (is_header(line, false)) return;
        if (section == Section::Other) return;
        split_fields(line, f, kFieldsRead[static_cast<int>(section)]);
        if (f.empty()) return;
        switch (section) {
            case Section::Bonds: {
                std::array<double, 2> v;
                if (f.size() < 5 || !numbers<2>(f, {3, 4}, v)) return;
                BondParams bp{v[0], v[1]};
                // Types in either order share one key: HC then CT, or CT then HC, both store (CT,
                // HC); a later row for the same pair replaces the earlier.
                bool sw = byte_less(f[2], f[1]);
                std::pair<std::string_view, std::string_view> key{sw ? f[2] : f[1], sw ? f[1] : f[2]};
                auto it = t.bonds.find(key);
                if (it == t.bonds.end())
                    t.bonds.emplace(BondKey{std::string(key.first), std::string(key.second)}, bp);
                else it->second = bp;
                return;
            }
            case Section::Angles: {
                std::array<double, 2> v;
                if (f.size() < 6 || !numbers<2>(f, {4, 5}, v)) return;
                AngleParams ap{v[0], v[1] * kDegToRad};
                bool sw = byte_less(f[3], f[1]);
                // Only the two ends are ordered; the centre type stays in place.
                std::array<std::string_view, 3> key{sw ? f[3] : f[1], f[2], sw ? f[1] : f[3]};
                auto it = t.angles.find(key);
                if (it == t.angles.end())
                    t.angles.emplace(AngleKey{std::string(key[0]), std::string(key[1]),
                                              std::string(key[2])},
                                     ap);
                else it->second = ap;
                return;
            }
            case Section::Torsions:
            case Section::Impropers: {
                std::array<double, 4> v;
                if (f.size() < 10 || !numbers<4>(f, {6, 7, 8, 9}, v)) return;
                auto& map = section == Section::Torsions ? t.torsions : t.impropers;
                // Rows for the same quad accumulate as further terms rather than replacing; quads
                // are stored as written, and reversed order is handled at lookup.
                slot<TypeQuad, TorsionTerms, QuadView>(map, QuadView{f[1], f[2], f[3], f[4]},
                                                       &quad_from_view)
                    .push_back(torsion_term(v));
                return;
            }
            case Section::Lj: {
                std::array<double, 2> v;
                if (f.size() < 4 || !numbers<2>(f, {2, 3}, v)) return;
                put(t.lj, f[1], LjParams{v[0], v[1]});
                return;
            }
            case Section::ResImpropers:
                // Only f[0] is read here, and it is kept only when it contains ':'.
                if (f[0].find(':') != std::string_view::npos) t.improper_centres.emplace(f[0]);
                return;
            case Section::Charges: {
                std::array<double, 1> v;
                if (f.size() < 4 || !numbers<1>(f, {2}, v)) return;
                ChargeEntry e{v[0], std::string(f[3])};
                // A "*:" prefix stores the entry under the atom name alone, e.g. "*:N" under "N".
                if (starts_with(f[1], "*:")) put(t.wildcard_charges, f[1].substr(2), std::move(e));
                else put(t.charges, f[1], std::move(e));
                return;
            }
            case Section::Other:
                return;
        }
    });
}

}  // namespace

std::optional<double> parse_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::size_t start = 0;
    // from_chars rejects a leading '+', so one is skipped here; "+", "++1" and "+-1" are rejected,
    // and any '(' rejects the text.
    if (s[0] == '+') {
        start = 1;
        if (s.size() == 1 || s[1] == '+' || s[1] == '-') return std::nullopt;
    }
    std::string_view body = s.substr(start);
    if (body.find('(') != std::string_view::npos) return std::nullopt;
    double v = 0;
    auto res = std::from_chars(body.data(), body.data() + body.size(), v);
    if (res.ec == std::errc::result_out_of_range) {
        // Overflow and underflow still name a number: saturate like a decimal reader would.
        bool neg = !body.empty() && body[0] == '-';
        std::size_t e = body.find_first_of("eE");
        bool tiny = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
        // Even on overflow the whole text must match, so "1e999x" is rejected.
        if (res.ptr != body.data() + body.size()) return std::nullopt;
        // Only the first 'e' or 'E' is checked: "1e-400" gives 0.0 and "-1e400" gives -HUGE_VAL.
        v = tiny ? (neg ? -0.0 : 0.0) : (neg ? -HUGE_VAL : HUGE_VAL);
        return v;
    }
    // Trailing characters reject the text, e.g. "1.5x".
    if (res.ec != std::errc() || res.ptr != body.data() + body.size()) return std::nullopt;
    return v;
}

ForceFieldParams parse_ff_ini(std::string_view text) {
    SharedTables t;
    parse_shared(text, t);
    // obc stays empty here; add_obc_params fills it.
    ForceFieldParams p;
    p.charges = std::move(t.charges);
    p.wildcard_charges = std::move(t.wildcard_charges);
    p.bonds = std::move(t.bonds);
    p.angles = std::move(t.angles);
    p.torsions = std::move(t.torsions);
    p.impropers = std::move(t.impropers);
    p.improper_centres = std::move(t.improper_centres);
    p.lj = std::move(t.lj);
    p.scee = t.scee;
    return p;
}

ForceFieldParams load_amber96_params() { return parse_ff_ini(amber96_ini()); }

// Reads only [OBCSolvation] rows, with every section header resetting in_obc; f[1] is the type and
// f[2], f[3] the two values, a later row replacing an earlier one.
void add_obc_params_from(ForceFieldParams& params, std::string_view text) {
    bool in_obc = false;
    std::vector<std::string_view> f;
    for_each_line(text, [&](std::string_view line) {
        if (line.empty() || line[0] == ';' || line[0] == '@') return;
        if (is_header(line, true)) return;
        if (line[0] == '[') {
            in_obc = section_name(line) == "OBCSolvation";
            return;
        }
        if (!in_obc) return;
        std::size_t cut = line.find(';');
        // Inline ';' comments are cut only in this pass, so a trailing comment does not become
        // extra fields.
        if (cut != std::string_view::npos) line = trim(line.substr(0, cut));
        split_fields(line, f);
        std::array<double, 2> v;
        if (f.size() < 4 || !numbers<2>(f, {2, 3}, v)) return;
        put(params.obc, f[1], ObcParams{v[0], v[1]});
    });
}

// Takes params by value and returns the extended copy; load_amber96_params(choice) moves its table
// in.
ForceFieldParams add_obc_params(ForceFieldParams params) {
    add_obc_params_from(params, amber96_obc_ini());
    return params;
}

Charmm19Params parse_charmm19_eef1(std::string_view text) {
    SharedTables t;
    parse_shared(text, t);
    Charmm19Params p;
    p.charges = std::move(t.charges);
    p.wildcard_charges = std::move(t.wildcard_charges);
    p.bonds = std::move(t.bonds);
    p.angles = std::move(t.angles);
    p.torsions = std::move(t.torsions);
    p.impropers = std::move(t.impropers);
    p.improper_centres = std::move(t.improper_centres);
    p.lj = std::move(t.lj);
    p.scee = t.scee;

    // ImproperTorsions and ResidueImproperTorsions are read by both passes under different row
    // layouts, each pass keeping only rows its own checks accept.
    enum class S2 { Other, Harmonic, ResImpropers, ResTorsions, Lj14, Eef1 } section = S2::Other;
    std::vector<std::string_view> f;
    f.reserve(16);
    for_each_line(text, [&](std::string_view line) {
        if (line.empty() || line[0] == ';') return;
        if (is_header(line, true)) return;
        if (line[0] == '@') {
            if (starts_with(line, "@E14FAC=")) {
                auto e = parse_number(line.substr(8));
                // scee becomes 1 / E14FAC, e.g. 0.4 gives 2.5; it runs after the first pass and so
                // overrides @SCEE, while values at or below 1e-10 keep the earlier scee.
                if (e && *e > 1e-10) p.scee = 1.0 / *e;
            }
            return;
        }
        if (line[0] == '[') {
            std::string_view name = section_name(line);
            section = name == "ImproperTorsions"          ? S2::Harmonic
                      : name == "ResidueImproperTorsions" ? S2::ResImpropers
                      : name == "ResidueTorsions"         ? S2::ResTorsions
                      : name == "LennardJones14"          ? S2::Lj14
                      : name == "EEF1Solvation"           ? S2::Eef1
                                                          : S2::Other;
            return;
        }
        if (section == S2::Other) return;
        // Nine fields reach f[8], the highest read by the EEF1 rows.
        split_fields(line, f, 9);
        switch (section) {
            case S2::Harmonic: {
                std::array<double, 2> v;
                // Harmonic rows need seven fields with numbers at 5 and 6; the angle goes from
                // degrees to radians and terms accumulate per quad.
                if (f.size() < 7 || !numbers<2>(f, {5, 6}, v)) return;
                slot<TypeQuad, std::vector<HarmonicImproperTerm>, QuadView>(
                    p.harmonic_impropers, QuadView{f[1], f[2], f[3], f[4]}, &quad_from_view)
                    .push_back(HarmonicImproperTerm{v[0], v[1] * kDegToRad});
                return;
            }
            case S2::ResImpropers: {
                if (f.size() < 5) return;
                // Builds the same residue:atom form the first pass keeps, from f[0] and f[1].
                std::string centre;
                centre.reserve(f[0].size() + 1 + f[1].size());
                centre.append(f[0]).push_back(':');
                centre.append(f[1]);
                p.improper_centres.insert(std::move(centre));
                auto it = p.residue_impropers.find(f[0]);
                if (it == p.residue_impropers.end())
                    it = p.residue_impropers.emplace(std::string(f[0]), std::vector<TypeQuad>{}).first;
                // Quads are appended per residue, duplicates included.
                it->second.push_back(quad_of(f[1], f[2], f[3], f[4]));
                return;
            }
            case S2::ResTorsions: {
                if (f.size() < 6) return;
                // The residue name is f[1] here; f[0] is not read.
                auto it = p.residue_torsions.find(f[1]);
                if (it == p.residue_torsions.end())
                    it = p.residue_torsions.emplace(std::string(f[1]), KeySet<TypeQuad>{}).first;
                QuadView q{f[2], f[3], f[4], f[5]};
                // contains on the view skips building owned strings for a duplicate quad.
                if (!it->second.contains(q)) it->second.insert(quad_from_view(q));
                return;
            }
            case S2::Lj14: {
                std::array<double, 2> v;
                if (f.size() < 4 || !numbers<2>(f, {2, 3}, v)) return;
                put(p.lj14, f[1], LjParams{v[0], v[1]});
                return;
            }
            case S2::Eef1: {
                std::array<double, 5> v;
                // Fields 5 and 6 are not read.
                if (f.size() < 9 || !numbers<5>(f, {2, 3, 4, 7, 8}, v)) return;
                // Rows whose first three values all have magnitude at most 1e-10 are dropped, NaN
                // ones too since the comparisons fail; such types get null from
                // lookup_eef1_charmm19.
                if (!(std::abs(v[0]) > 1e-10 || std::abs(v[1]) > 1e-10 || std::abs(v[2]) > 1e-10))
                    return;
                put(p.eef1, f[1], Eef1Params{v[0], v[1], v[2], v[3], v[4]});
                return;
            }
            case S2::Other:
                return;
        }
    });
    return p;
}

Charmm19Params load_charmm19_eef1_params() { return parse_charmm19_eef1(charmm19_eef1_ini()); }

// ---------------------------------------------------------------------------------------
// Lookups

bool byte_less(std::string_view a, std::string_view b) noexcept {
    // string_view compares as unsigned bytes through char_traits<char>::compare (memcmp).
    return a.compare(b) < 0;
}

BondKey bond_key(std::string_view a, std::string_view b) {
    // Same byte order as the parser uses for stored keys, so built keys match.
    if (byte_less(b, a)) std::swap(a, b);
    return BondKey{std::string(a), std::string(b)};
}

AngleKey angle_key(std::string_view i, std::string_view j, std::string_view k) {
    if (byte_less(k, i)) std::swap(i, k);
    return AngleKey{std::string(i), std::string(j), std::string(k)};
}

const BondParams* lookup_bond(const KeyMap<BondKey, BondParams>& bonds, const BondKey& key) {
    // An empty table returns before hashing.
    if (bonds.empty()) return nullptr;
    auto it = bonds.find(key);
    return it == bonds.end() ? nullptr : &it->second;
}

const BondParams* lookup_bond(const KeyMap<BondKey, BondParams>& bonds, std::string_view a,
                              std::string_view b) {
    if (bonds.empty()) return nullptr;
    // Orders the views and then finds by a view pair, so no strings are allocated.
    if (byte_less(b, a)) std::swap(a, b);
    auto it = bonds.find(std::pair<std::string_view, std::string_view>{a, b});
    return it == bonds.end() ? nullptr : &it->second;
}

const AngleParams* lookup_angle(const KeyMap<AngleKey, AngleParams>& angles, const AngleKey& key) {
    if (angles.empty()) return nullptr;
    auto it = angles.find(key);
    return it == angles.end() ? nullptr : &it->second;
}

const AngleParams* lookup_angle(const KeyMap<AngleKey, AngleParams>& angles, std::string_view i,
                                std::string_view j, std::string_view k) {
    if (angles.empty()) return nullptr;
    if (byte_less(k, i)) std::swap(i, k);
    auto it = angles.find(std::array<std::string_view, 3>{i, j, k});
    return it == angles.end() ? nullptr : &it->second;
}

namespace {

template <class V>
const V* first_of(const KeyMap<TypeQuad, V>& map, std::initializer_list<QuadView> forms) {
    // Forms are tried in order and the first hit wins, so an exact match beats any wildcard row.
    if (map.empty()) return nullptr;
    for (const auto& q : forms) {
        auto it = map.find(q);
        if (it != map.end()) return &it->second;
    }
    return nullptr;
}

const TorsionTerms* torsion_forms(const KeyMap<TypeQuad, TorsionTerms>& m, std::string_view a,
                                  std::string_view b, std::string_view c, std::string_view d) {
    // For (HC, CT, CT, OH) this tries HC-CT-CT-OH, OH-CT-CT-HC, *-CT-CT-OH, *-CT-CT-HC,
    // HC-CT-CT-*, OH-CT-CT-*, then *-CT-CT-* twice, since b equals c.
    return first_of(m, {{a, b, c, d},
                        {d, c, b, a},
                        {"*", b, c, d},
                        {"*", c, b, a},
                        {a, b, c, "*"},
                        {d, c, b, "*"},
                        {"*", b, c, "*"},
                        {"*", c, b, "*"}});
}

template <class V>
const V* find_text(const TextMap<V>& map, std::string_view key) {
    if (map.empty()) return nullptr;
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

}  // namespace

const TorsionTerms* lookup_torsion_amber96(const ForceFieldParams& p, std::string_view a,
                                           std::string_view b, std::string_view c,
                                           std::string_view d) {
    return torsion_forms(p.torsions, a, b, c, d);
}

const TorsionTerms* lookup_torsion_charmm19(const Charmm19Params& p, std::string_view a,
                                            std::string_view b, std::string_view c,
                                            std::string_view d) {
    return torsion_forms(p.torsions, a, b, c, d);
}

const TorsionTerms* lookup_improper_amber96(const ForceFieldParams& p, std::string_view a,
                                            std::string_view b, std::string_view c,
                                            std::string_view d) {
    // Amber impropers also allow two wildcards on the first two or last two positions, but have no
    // reversed one-wildcard forms.
    return first_of(p.impropers, {{a, b, c, d},
                                  {d, c, b, a},
                                  {"*", b, c, d},
                                  {a, b, c, "*"},
                                  {"*", "*", c, d},
                                  {d, c, "*", "*"}});
}

const TorsionTerms* lookup_improper_charmm19(const Charmm19Params& p, std::string_view a,
                                             std::string_view b, std::string_view c,
                                             std::string_view d) {
    // CHARMM cosine impropers try only exact, reversed and one wildcard at either end.
    return first_of(p.impropers, {{a, b, c, d}, {d, c, b, a}, {"*", b, c, d}, {a, b, c, "*"}});
}

const std::vector<HarmonicImproperTerm>* lookup_charmm_improper(const Charmm19Params& p,
                                                                std::string_view i,
                                                                std::string_view j,
                                                                std::string_view k,
                                                                std::string_view l) {
    const auto& m = p.harmonic_impropers;
    if (m.empty()) return nullptr;
    auto probe = [&](const QuadView& q) -> const std::vector<HarmonicImproperTerm>* {
        auto it = m.find(q);
        return it == m.end() ? nullptr : &it->second;
    };
    const std::string_view o[3] = {j, k, l};
    // i stays first while j, k, l are tried in all six orders.
    static constexpr int kOrders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2},
                                          {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (const auto& ord : kOrders)
        if (auto r = probe({i, o[ord[0]], o[ord[1]], o[ord[2]]})) return r;
    // Then, for each of j, k and l in turn, that type alone with wildcards in the other two
    // places: fourth, second, then third.
    for (std::string_view x : o) {
        if (auto r = probe({i, "*", "*", x})) return r;
        if (auto r = probe({i, x, "*", "*"})) return r;
        if (auto r = probe({i, "*", x, "*"})) return r;
    }
    return nullptr;
}

const LjParams* lookup_lj_amber96(const ForceFieldParams& p, std::string_view type) {
    return find_text(p.lj, type);
}
const LjParams* lookup_lj_charmm19(const Charmm19Params& p, std::string_view type) {
    return find_text(p.lj, type);
}
const LjParams* lookup_lj14_charmm19(const Charmm19Params& p, std::string_view type) {
    return find_text(p.lj14, type);
}
const ObcParams* lookup_obc_params(const ForceFieldParams& p, std::string_view type) {
    return find_text(p.obc, type);
}
const Eef1Params* lookup_eef1_charmm19(const Charmm19Params& p, std::string_view type) {
    return find_text(p.eef1, type);
}
const std::vector<TypeQuad>* lookup_residue_impropers_charmm19(const Charmm19Params& p,
                                                               std::string_view residue) {
    return find_text(p.residue_impropers, residue);
}

// ---------------------------------------------------------------------------------------
// Names and charges

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

template <class Set>
const ChargeEntry* lookup_charge(const Set& p, std::string_view residue, std::string_view atom) {
    if (!p.charges.empty()) {
        // Keys up to 96 bytes are built in this stack buffer to avoid an allocation; longer keys
        // use a std::string.
        char buf[96];
        std::size_t n = residue.size() + 1 + atom.size();
        if (n <= sizeof buf) {
            std::memcpy(buf, residue.data(), residue.size());
            buf[residue.size()] = ':';
            std::memcpy(buf + residue.size() + 1, atom.data(), atom.size());
            auto it = p.charges.find(std::string_view(buf, n));
            if (it != p.charges.end()) return &it->second;
        } else {
            std::string key;
            key.append(residue).push_back(':');
            key.append(atom);
            auto it = p.charges.find(std::string_view(key));
            if (it != p.charges.end()) return &it->second;
        }
    }
    // The wildcard table by atom name is used when no residue entry matches, including when
    // charges is empty.
    return find_text(p.wildcard_charges, atom);
}

template <class Set>
const ChargeEntry* find_charge(const Set& p, std::string_view residue, std::string_view atom) {
    if (auto e = lookup_charge(p, residue, atom)) return e;
    if (atom.empty()) return nullptr;
    // After the exact name, each alias is tried in the order atom_name_aliases gives.
    for (const auto& alias : atom_name_aliases(atom))
        if (auto e = lookup_charge(p, residue, alias)) return e;
    return nullptr;
}

template <class Set>
bool known_hydrogen(std::string_view residue, std::string_view atom, std::string_view element,
                    const Set& p, std::string_view variant) {
    // Water hydrogens count as unknown; any element other than a one-letter H or D counts as
    // known.
    if (is_water_residue(residue)) return false;
    if (element.size() != 1) return true;
    if (element != "H" && element != "D") return true;
    if (find_charge(p, variant, atom) || find_charge(p, residue, atom)) return true;
    // Tries the variant, the residue, then "RES-N" and "RES-C", the last by swapping the final
    // character.
    std::string form(residue);
    form += "-N";
    if (find_charge(p, form, atom)) return true;
    form.back() = 'C';
    return find_charge(p, form, atom) != nullptr;
}

}  // namespace

std::vector<std::string> atom_name_aliases(std::string_view name) {
    std::vector<std::string> out;
    if (name.empty()) return out;
    // A leading digit moves to the end: "1HB" gives "HB1".
    if (is_digit(name.front())) {
        std::string a(name.substr(1));
        a.push_back(name.front());
        out.push_back(std::move(a));
        return out;
    }
    if (is_digit(name.back())) {
        char d = name.back();
        std::string_view stem = name.substr(0, name.size() - 1);
        out.push_back(std::string(1, d) + std::string(stem));
        // "HB2" gives "2HB" and "1HB"; "HB1" gives only "1HB", since digit 1 gets no lower form.
        if (d >= '2') out.push_back(std::string(1, static_cast<char>(d - 1)) + std::string(stem));
        return out;
    }
    if (name == "H") out.emplace_back("1H");
    return out;
}

std::vector<std::string> normalize_atom_name(std::string_view reference) {
    std::vector<std::string> out;
    // The reference itself always comes first.
    out.emplace_back(reference);
    std::string_view prefix, name = reference;
    if (!reference.empty() && (reference[0] == '+' || reference[0] == '-' || reference[0] == '=')) {
        prefix = reference.substr(0, 1);
        name = reference.substr(1);
    }
    if (name.empty()) return out;
    std::string alt(prefix);
    // A '+', '-' or '=' prefix stays on the alternative: "-HB2" gives {"-HB2", "-2HB"}, with no
    // lowered digit unlike atom_name_aliases.
    if (is_digit(name.front())) {
        alt.append(name.substr(1)).push_back(name.front());
    } else if (is_digit(name.back())) {
        alt.push_back(name.back());
        alt.append(name.substr(0, name.size() - 1));
    } else if (name == "H") {
        alt.append("1H");
    } else {
        return out;
    }
    out.push_back(std::move(alt));
    return out;
}

const ChargeEntry* lookup_charge_amber96(const ForceFieldParams& p, std::string_view residue,
                                         std::string_view atom) {
    return lookup_charge(p, residue, atom);
}
const ChargeEntry* lookup_charge_charmm19(const Charmm19Params& p, std::string_view residue,
                                          std::string_view atom) {
    return lookup_charge(p, residue, atom);
}
const ChargeEntry* find_charge_entry_amber96(const ForceFieldParams& p, std::string_view residue,
                                             std::string_view atom) {
    return find_charge(p, residue, atom);
}
const ChargeEntry* find_charge_entry_charmm19(const Charmm19Params& p, std::string_view residue,
                                              std::string_view atom) {
    return find_charge(p, residue, atom);
}

bool is_known_hydrogen_amber96(std::string_view residue, std::string_view atom,
                               std::string_view element, const ForceFieldParams& p,
                               std::string_view variant) {
    return known_hydrogen(residue, atom, element, p, variant);
}
bool is_known_hydrogen_charmm19(std::string_view residue, std::string_view atom,
                                std::string_view element, const Charmm19Params& p,
                                std::string_view variant) {
    return known_hydrogen(residue, atom, element, p, variant);
}

bool is_water_residue(std::string_view name) {
    return name == "TIP3" || name == "HOH" || name == "WAT" || name == "H2O" || name == "TIP" ||
           name == "SPC" || name == "DOD";
}

std::optional<std::size_t> resolve_residue_atom_ref(const ResidueLinks& links,
                                                    const ResidueAtomIndex& atoms, std::size_t r,
                                                    std::string_view reference) {
    std::size_t res = r;
    std::string_view name = reference;
    if (!reference.empty()) {
        // '+' takes the next residue, '-' the previous one, '=' the linked residue from links,
        // anything else the same residue.
        switch (reference[0]) {
            case '+':
                res = r + 1;
                name = reference.substr(1);
                break;
            case '-':
                // Residue 0 has no previous one.
                if (r == 0) return std::nullopt;
                res = r - 1;
                name = reference.substr(1);
                break;
            case '=': {
                auto it = links.find(r);
                if (it == links.end()) return std::nullopt;
                res = it->second;
                name = reference.substr(1);
                break;
            }
            default:
                break;
        }
    }
    // The exact name is tried before its aliases.
    auto it = atoms.find(std::pair<std::size_t, std::string_view>{res, name});
    if (it != atoms.end()) return it->second;
    for (const auto& alias : atom_name_aliases(name)) {
        auto a = atoms.find(std::pair<std::size_t, std::string_view>{res, alias});
        if (a != atoms.end()) return a->second;
    }
    return std::nullopt;
}

bool has_residue_torsion_charmm19(const Charmm19Params& p, std::string_view residue,
                                  std::string_view a, std::string_view b, std::string_view c,
                                  std::string_view d) {
    auto it = p.residue_torsions.find(residue);
    if (it == p.residue_torsions.end()) return false;
    const auto& set = it->second;
    // Each name has one or two forms, so at most 16 combinations, each checked forward and
    // reversed.
    auto fa = normalize_atom_name(a), fb = normalize_atom_name(b), fc = normalize_atom_name(c),
         fd = normalize_atom_name(d);
    for (const auto& x : fa)
        for (const auto& y : fb)
            for (const auto& z : fc)
                for (const auto& w : fd) {
                    if (set.contains(QuadView{x, y, z, w})) return true;
                    if (set.contains(QuadView{w, z, y, x})) return true;
                }
    return false;
}

}  // namespace core::ff

namespace core::ff {

std::optional<ForceFieldChoice> force_field_choice(std::string_view name) {
    // Matching is exact and case-sensitive; unknown names give nullopt.
    if (name == "amber" || name == "amber96") return ForceFieldChoice::Amber96;
    if (name == "amber96_obc" || name == "amber96+obc" || name == "amber96_obc2")
        return ForceFieldChoice::Amber96Obc;
    if (name == "amber96_obc_cutoff" || name == "amber96+obc_cutoff")
        return ForceFieldChoice::Amber96ObcCutoff;
    if (name == "charmm" || name == "charmm19" || name == "charmm19_eef1")
        return ForceFieldChoice::Charmm19Eef1;
    return std::nullopt;
}

ForceFieldParams load_amber96_params(ForceFieldChoice choice) {
    ForceFieldParams p = load_amber96_params();
    if (choice == ForceFieldChoice::Amber96Obc || choice == ForceFieldChoice::Amber96ObcCutoff) {
        p = add_obc_params(std::move(p));
        // Only the cutoff choice sets gb_with_cutoff, which neighbor_list_setup_amber96 reads to
        // build a generalised-Born list.
        p.gb_with_cutoff = choice == ForceFieldChoice::Amber96ObcCutoff;
    }
    return p;
}

}  // namespace core::ff
