// Space-group tables: symbols are compiled in; the general positions are generated from the
// Hall symbols once, on first use.
#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "brelix/model.hpp"

namespace brelix {

namespace {

// hm is the symbol matched first by symmetry_from_symbol and returned by symmetry_symbol; hall is
// the text parsed into operators.
struct SymbolPair {
    std::string_view hm;
    std::string_view hall;
};

// Entry i describes space group i + 1; the static_assert ties the table to the 1 to 230 range used
// by every lookup.
constexpr SymbolPair kSymbols[] = {
#include "symmetry_table.inc"
};
constexpr std::size_t kGroups = sizeof(kSymbols) / sizeof(kSymbols[0]);
static_assert(kGroups == 230);

// Every translation of a space group in these settings is a multiple of 1/12 of a cell edge,
// so operators are composed exactly in integers and converted to doubles at the end.
constexpr int kDen = 12;

using Rot = std::array<std::array<int, 3>, 3>;
using Vec = std::array<int, 3>;

struct Op {
    Rot r{};
    Vec t{};
};

constexpr Rot kIdentity{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

// In C++, % can give a negative result, so kDen is added back; wrap(-3) is 9 and wrap(14) is 2.
int wrap(int v) {
    v %= kDen;
    return v < 0 ? v + kDen : v;
}

Vec wrap(Vec v) {
    for (int& x : v) x = wrap(x);
    return v;
}

// A plain integer matrix-vector product; the result is not reduced modulo the cell.
Vec times(const Rot& r, const Vec& v) {
    Vec out{};
    for (int i = 0; i < 3; ++i) out[i] = r[i][0] * v[0] + r[i][1] * v[1] + r[i][2] * v[2];
    return out;
}

// a after b
Op compose(const Op& a, const Op& b) {
    // b is applied first: the rotation is a.r times b.r and the translation is a.r times b.t plus
    // a.t, reduced into 0 to 11.
    Op out;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            out.r[i][j] = a.r[i][0] * b.r[0][j] + a.r[i][1] * b.r[1][j] + a.r[i][2] * b.r[2][j];
    Vec rt = times(a.r, b.t);
    for (int i = 0; i < 3; ++i) out.t[i] = wrap(rt[i] + a.t[i]);
    return out;
}

// Proper rotations about c; the a and b versions follow by cycling the axes.
Rot rotation_about_c(int order) {
    // Any order other than 2, 3, 4 or 6 gives the identity. The threefold sends (x, y, z) to (-y,
    // x - y, z).
    switch (order) {
        case 2: return {{{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}};
        case 3: return {{{0, -1, 0}, {1, -1, 0}, {0, 0, 1}}};
        case 4: return {{{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}};
        case 6: return {{{1, -1, 0}, {1, 0, 0}, {0, 0, 1}}};
        default: return kIdentity;
    }
}

// axis: 0 = a, 1 = b, 2 = c
Rot principal_rotation(int order, int axis) {
    const Rot z = rotation_about_c(order);
    // For axis 0 the shift is 1, so row and column 2 of the c-axis matrix land on index 0 (a);
    // axis 2 gives shift 0 and leaves the matrix as it is.
    const int shift = (axis + 1) % 3;  // where the c-axis role lands
    Rot out{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out[(i + shift) % 3][(j + shift) % 3] = z[i][j];
    return out;
}

// Twofold axes perpendicular to the preceding principal axis: ' along the difference of the
// other two basis vectors, " along their sum.
Rot face_diagonal_twofold(int preceding_axis, bool sum) {
    // s is the sign of the off-diagonal entries: +1 for the " axis and -1 for the ' axis.
    const int s = sum ? 1 : -1;
    switch (preceding_axis) {
        case 0: return {{{-1, 0, 0}, {0, 0, s}, {0, s, 0}}};
        case 1: return {{{0, 0, s}, {0, -1, 0}, {s, 0, 0}}};
        default: return {{{0, s, 0}, {s, 0, 0}, {0, 0, -1}}};
    }
}

constexpr Rot kBodyDiagonalThreefold{{{0, 0, 1}, {1, 0, 0}, {0, 1, 0}}};

struct HallGroup {
    std::vector<Vec> centring;  // zero vector first
    std::vector<Op> generators;
};

// Half-cell letters add 6 twelfths and quarter-cell letters add 3. An unknown letter returns
// false, which makes the whole symbol fail to parse.
bool add_translation(char c, Vec& t) {
    constexpr int h = kDen / 2, q = kDen / 4;
    switch (c) {
        case 'a': t[0] += h; return true;
        case 'b': t[1] += h; return true;
        case 'c': t[2] += h; return true;
        case 'n': t[0] += h, t[1] += h, t[2] += h; return true;
        case 'u': t[0] += q; return true;
        case 'v': t[1] += q; return true;
        case 'w': t[2] += q; return true;
        case 'd': t[0] += q, t[1] += q, t[2] += q; return true;
        default: return false;
    }
}

// Only spaces separate tokens; runs of spaces collapse and no token is ever empty.
std::vector<std::string_view> split_blanks(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        std::size_t j = i;
        while (j < s.size() && s[j] != ' ') ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// Vectors are in twelfths with the zero vector first; for example, R adds (8, 4, 4) and (4, 8, 8).
// An unknown letter gives nullopt.
std::optional<std::vector<Vec>> centring_vectors(char lattice) {
    const int h = kDen / 2, t1 = kDen / 3, t2 = 2 * kDen / 3;
    switch (lattice) {
        case 'P': return std::vector<Vec>{{0, 0, 0}};
        case 'A': return std::vector<Vec>{{0, 0, 0}, {0, h, h}};
        case 'B': return std::vector<Vec>{{0, 0, 0}, {h, 0, h}};
        case 'C': return std::vector<Vec>{{0, 0, 0}, {h, h, 0}};
        case 'I': return std::vector<Vec>{{0, 0, 0}, {h, h, h}};
        case 'R': return std::vector<Vec>{{0, 0, 0}, {t2, t1, t1}, {t1, t2, t2}};
        case 'S': return std::vector<Vec>{{0, 0, 0}, {t1, t1, t2}, {t2, t2, t1}};
        case 'T': return std::vector<Vec>{{0, 0, 0}, {t1, t2, t1}, {t2, t1, t2}};
        case 'F': return std::vector<Vec>{{0, 0, 0}, {0, h, h}, {h, 0, h}, {h, h, 0}};
        default: return std::nullopt;
    }
}

// Origin shift "(i j k)" in twelfths.
std::optional<Vec> parse_shift(std::string_view s) {
    // Each of the three parts is an optional minus sign followed by one or two digits. The values
    // are not wrapped here but after the shift is applied.
    auto parts = split_blanks(s);
    if (parts.size() != 3) return std::nullopt;
    Vec v{};
    for (int i = 0; i < 3; ++i) {
        std::string_view p = parts[i];
        bool neg = !p.empty() && p[0] == '-';
        if (neg) p.remove_prefix(1);
        if (p.empty() || p.size() > 2) return std::nullopt;
        int x = 0;
        for (char c : p) {
            if (c < '0' || c > '9') return std::nullopt;
            x = x * 10 + (c - '0');
        }
        v[i] = neg ? -x : x;
    }
    return v;
}

// The shift, if present, has to end the symbol. The first token is the lattice letter, and a
// leading '-' there adds inversion. Each later token is one generator: an optional '-' for
// improper, the order digit, an optional screw digit smaller than the order, an optional axis
// character, then translation letters.
std::optional<HallGroup> parse_hall(std::string_view symbol) {
    std::optional<Vec> shift;
    if (auto open = symbol.find('('); open != std::string_view::npos) {
        auto close = symbol.find(')', open);
        if (close == std::string_view::npos || close + 1 != symbol.size()) return std::nullopt;
        shift = parse_shift(symbol.substr(open + 1, close - open - 1));
        if (!shift) return std::nullopt;
        symbol = symbol.substr(0, open);
    }
    auto tokens = split_blanks(symbol);
    if (tokens.empty()) return std::nullopt;

    std::string_view lattice = tokens[0];
    bool centric = !lattice.empty() && lattice[0] == '-';
    if (centric) lattice.remove_prefix(1);
    if (lattice.size() != 1) return std::nullopt;
    auto centring = centring_vectors(lattice[0]);
    if (!centring) return std::nullopt;

    HallGroup g;
    g.centring = std::move(*centring);
    int prev_order = 0;
    int prev_axis = -1;  // principal axis of the preceding operator, -1 when not principal
    for (std::size_t k = 1; k < tokens.size(); ++k) {
        std::string_view tok = tokens[k];
        std::size_t p = 0;
        // split_blanks never yields an empty token, so tok[0] always exists.
        bool improper = tok[p] == '-';
        // A token that is only "-" fails here.
        if (improper && ++p >= tok.size()) return std::nullopt;
        int order = tok[p] - '0';
        if (order != 1 && order != 2 && order != 3 && order != 4 && order != 6) return std::nullopt;
        ++p;
        int screw = 0;
        if (p < tok.size() && tok[p] >= '1' && tok[p] <= '9') {
            screw = tok[p] - '0';
            if (screw >= order) return std::nullopt;
            ++p;
        }
        char axis = 0;
        if (p < tok.size() && std::string_view("xyz'\"*").find(tok[p]) != std::string_view::npos)
            axis = tok[p++];
        Op op;
        for (; p < tok.size(); ++p)
            if (!add_translation(tok[p], op.t)) return std::nullopt;

        std::size_t position = k - 1;
        // Order 1 gives the identity, but any translation letters on it are still kept.
        if (order == 1) {
            op.r = kIdentity;
            prev_axis = -1;
        } else {
            // Default axes by position: the first operator lies along c; a second twofold lies
            // along x after a 2 or 4 and along ' after a 3 or 6; a third threefold lies along the
            // body diagonal. For "P 4 2", the 4 is about c and the 2 about a. Any other case
            // without an explicit axis fails.
            if (axis == 0) {
                if (position == 0) {
                    axis = 'z';
                } else if (position == 1 && order == 2) {
                    if (prev_order == 2 || prev_order == 4) axis = 'x';
                    else if (prev_order == 3 || prev_order == 6) axis = '\'';
                } else if (position == 2 && order == 3) {
                    axis = '*';
                }
                if (axis == 0) return std::nullopt;
            }
            if (axis == 'x' || axis == 'y' || axis == 'z') {
                int a = axis - 'x';
                op.r = principal_rotation(order, a);
                // The screw adds screw/order of a cell along its own axis: 6 with screw 1 gives 2
                // twelfths, 4 with screw 1 gives 3, and 3 with screw 1 gives 4, all exact.
                op.t[a] += screw * kDen / order;
                prev_axis = a;
            } else if (axis == '\'' || axis == '"') {
                if (order != 2 || screw != 0) return std::nullopt;
                // after a body-diagonal threefold the twofold lies in the a,b plane
                op.r = face_diagonal_twofold(prev_axis < 0 ? 2 : prev_axis, axis == '"');
                prev_axis = -1;
            } else {
                if (order != 3 || screw != 0) return std::nullopt;
                op.r = kBodyDiagonalThreefold;
                prev_axis = -1;
            }
        }
        // Only the rotation is negated; the translation keeps its sign.
        if (improper)
            for (auto& row : op.r)
                for (int& x : row) x = -x;
        op.t = wrap(op.t);
        g.generators.push_back(op);
        prev_order = order;
    }
    // Pure inversion through the origin goes in as the last generator, before the origin shift is
    // applied to every generator.
    if (centric) {
        Op inv;
        for (int i = 0; i < 3; ++i) inv.r[i][i] = -1;
        g.generators.push_back(inv);
    }
    if (shift) {
        // Seitz matrices transformed to the shifted origin: t' = t + v - R v.
        for (Op& op : g.generators) {
            // For pure inversion (R = -I), the new translation is 2v; a shift of (0 0 3) gives (0,
            // 0, 6), which is half a cell along c.
            Vec rv = times(op.r, *shift);
            for (int i = 0; i < 3; ++i) op.t[i] += (*shift)[i] - rv[i];
            op.t = wrap(op.t);
        }
    }
    return g;
}

// Because the centring list starts with the zero vector, a difference of zero counts as a centring
// too.
bool is_centring(const HallGroup& g, const Vec& d) {
    Vec w = wrap(d);
    for (const Vec& c : g.centring)
        if (c == w) return true;
    return false;
}

// One representative per rotation part (translations modulo the centring), identity first,
// generators next in symbol order, then products; each centring vector then repeats them.
std::optional<std::vector<TransformationMatrix>> general_positions(std::string_view hall) {
    // add takes in an operator with a new rotation part, or one whose translation differs from the
    // stored one by a centring vector. Any other translation for a known rotation means the
    // generators contradict each other, and the whole result is rejected.
    auto g = parse_hall(hall);
    if (!g) return std::nullopt;
    std::vector<Op> reps{Op{kIdentity, {0, 0, 0}}};
    auto add = [&](const Op& op) {
        for (const Op& r : reps) {
            if (r.r != op.r) continue;
            Vec d;
            for (int i = 0; i < 3; ++i) d[i] = op.t[i] - r.t[i];
            return is_centring(*g, d);
        }
        reps.push_back(op);
        return true;
    };
    for (const Op& gen : g->generators)
        if (!add(gen)) return std::nullopt;
    // reps grows inside this loop, so it uses an index rather than a range-for. Multiplying every
    // representative by every generator on the right reaches all products.
    for (std::size_t i = 0; i < reps.size(); ++i) {
        // Stops generators that never close from running on forever.
        if (reps.size() > 48) return std::nullopt;  // no point group is larger
        for (const Op& gen : g->generators) {
            Op p = compose(reps[i], gen);
            if (!add(p)) return std::nullopt;
        }
    }

    std::vector<TransformationMatrix> out;
    // The pairing of the identity with the zero centring vector is skipped exactly once, hence the
    // minus one.
    out.reserve(g->centring.size() * reps.size() - 1);
    for (const Vec& c : g->centring) {
        for (const Op& r : reps) {
            Vec t;
            for (int i = 0; i < 3; ++i) t[i] = wrap(r.t[i] + c[i]);
            // Only the identity with zero translation is left out; the identity combined with a
            // nonzero centring vector stays in the list.
            if (r.r == kIdentity && t == Vec{0, 0, 0}) continue;
            TransformationMatrix m;
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j) m.rows[i][j] = static_cast<double>(r.r[i][j]);
                // The translation becomes a fraction of a cell edge, e.g. 6 twelfths becomes 0.5.
                m.rows[i][3] = static_cast<double>(t[i]) / kDen;
            }
            out.push_back(m);
        }
    }
    return out;
}

using OperationTables = std::array<std::vector<TransformationMatrix>, kGroups>;

// One bad built-in symbol throws logic_error, and that error surfaces from the first call to
// operation_tables.
OperationTables build_operation_tables() {
    OperationTables tables;
    for (std::size_t i = 0; i < kGroups; ++i) {
        auto ops = general_positions(kSymbols[i].hall);
        if (!ops)
            throw std::logic_error("Invalid built-in Hall symbol '" + std::string(kSymbols[i].hall) +
                                   "'");
        tables[i] = std::move(*ops);
    }
    return tables;
}

const OperationTables& operation_tables() {
    // Built in full on first use; every later call shares the same tables.
    static const OperationTables tables = build_operation_tables();
    return tables;
}

// Every accessor goes through this check, so a Symmetry index outside 1 to 230 throws instead of
// reading past the table.
std::size_t checked_slot(Symmetry s) {
    if (s.index < 1 || s.index > kGroups)
        throw std::logic_error("Space group number " + std::to_string(s.index) + " out of range");
    return static_cast<std::size_t>(s.index - 1);
}

}  // namespace

// After trimming, the text is compared exactly (case-sensitively) against every hm symbol before
// any Hall symbol, so an hm match always wins; within each pass, the first match wins.
std::optional<Symmetry> symmetry_from_symbol(std::string_view text) {
    std::string_view t = trim_ascii(text);
    for (std::size_t i = 0; i < kGroups; ++i)
        if (kSymbols[i].hm == t) return Symmetry{i + 1};
    for (std::size_t i = 0; i < kGroups; ++i)
        if (kSymbols[i].hall == t) return Symmetry{i + 1};
    return std::nullopt;
}

// Out-of-range numbers give nullopt rather than the exception that checked_slot throws.
std::optional<Symmetry> symmetry_from_index(std::uint64_t index) {
    if (index < 1 || index > kGroups) return std::nullopt;
    return Symmetry{index};
}

std::string_view symmetry_symbol(Symmetry s) { return kSymbols[checked_slot(s)].hm; }

std::string_view symmetry_hall_symbol(Symmetry s) { return kSymbols[checked_slot(s)].hall; }

// Adds one for the identity, which symmetry_operations leaves out; a first call also builds all
// 230 tables.
std::size_t symmetry_z(Symmetry s) { return symmetry_operations(s).size() + 1; }

const std::vector<TransformationMatrix>& symmetry_operations(Symmetry s) {
    return operation_tables()[checked_slot(s)];
}

}  // namespace brelix
