#include "core/dssp.hpp"

#include <algorithm>
#include <cmath>
#include <cctype>
#include <cstdint>
#include <numbers>
#include <utility>
#include <vector>

#include "core/hbond.hpp"

namespace core {

namespace {

// Bonds with energy below -0.5 kcal/mol, held per acceptor (sorted donors), so memory grows
// with the number of bonds rather than the square of the residue count.
class BondTable {
public:
    // offsets_ indexes donors_ by acceptor row. The fill assumes the callback reports acceptors in
    // non-decreasing order: each time the acceptor advances, the rows of every skipped acceptor
    // are closed at the current bond count.
    explicit BondTable(std::span<const BackboneResidue> residues)
        : offsets_(residues.size() + 1, 0) {
        std::size_t last = 0;
        detail::for_each_backbone_hbond(residues, -0.5,
                                        [&](std::size_t acceptor, std::size_t donor, double,
                                            double) {
                                            for (; last < acceptor; ++last)
                                                offsets_[last + 1] = donors_.size();
                                            donors_.push_back(donor);
                                            acceptors_.push_back(acceptor);
                                        });
        // Closes the rows after the last bonded acceptor, so offsets_[n] equals the bond count and
        // acceptors without bonds get empty rows.
        for (; last < residues.size(); ++last) offsets_[last + 1] = donors_.size();
    }

    // Callers keep both indices within 0 .. n-1.
    bool operator()(std::size_t acceptor, std::size_t donor) const {
        // Linear in the number of bonds held for this acceptor.
        for (std::size_t p = offsets_[acceptor]; p < offsets_[acceptor + 1]; ++p)
            if (donors_[p] == donor) return true;
        return false;
    }

    std::size_t size() const { return donors_.size(); }
    std::size_t acceptor(std::size_t p) const { return acceptors_[p]; }
    std::size_t donor(std::size_t p) const { return donors_[p]; }

private:
    std::vector<std::size_t> offsets_;
    std::vector<std::size_t> donors_;
    std::vector<std::size_t> acceptors_;
};

enum : std::uint8_t { kParallel = 1, kAntiparallel = 2 };

struct Bridge {
    std::size_t partner;
    std::uint8_t kind;
};

bool starts_turn(char m) { return m == '>' || m == 'X'; }

}  // namespace

std::string assign_dssp(std::span<const BackboneResidue> res) {
    const std::size_t n = res.size();
    if (n == 0) return {};
    const BondTable bond(res);
    auto same_chain = [&](std::size_t a, std::size_t b) {
        return res[a].chain_index == res[b].chain_index;
    };

    // Turn marks for lengths 3, 4, 5.
    std::string marks[3] = {std::string(n, ' '), std::string(n, ' '), std::string(n, ' ')};
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t t = 3; t <= 5; ++t) {
            // bond(i, i + t) makes a t-turn at i; turns that cross chains are ignored.
            if (i + t >= n || !bond(i, i + t) || !same_chain(i, i + t)) continue;
            std::string& m = marks[t - 3];
            // '>' marks a turn start, '<' an end and 'X' a residue that is both; digits fill the
            // residues strictly inside a turn where they are still blank.
            m[i] = (m[i] == 'X' || m[i] == '<') ? 'X' : '>';
            for (std::size_t p = i + 1; p < i + t; ++p)
                if (m[p] == ' ') m[p] = static_cast<char>('0' + t);
            m[i + t] = (m[i + t] == 'X' || m[i + t] == '>') ? 'X' : '<';
        }
    }

    // Bridges. Every bridge condition is a conjunction whose first bond is in the table, so
    // the pairs (i, k) worth testing are derived from the bonds instead of from all pairs.
    std::vector<std::pair<std::size_t, std::size_t>> candidates;
    if (n >= 4) {
        candidates.reserve(bond.size() * 4);
        auto consider = [&](std::size_t i, std::size_t k) {
            // The bounds keep i - 1, i + 1, k - 1 and k + 1 within 0 .. n-1, and k >= i + 2 tests
            // each unordered pair once. Example: a bond from acceptor 5 to donor 9 offers (6, 9),
            // (5, 9) and (6, 8), while (9, 6) fails.
            if (i >= 1 && i + 4 <= n && k >= i + 2 && k + 2 <= n) candidates.emplace_back(i, k);
        };
        for (std::size_t p = 0; p < bond.size(); ++p) {
            const std::size_t a = bond.acceptor(p);
            const std::size_t d = bond.donor(p);
            consider(a + 1, d);          // bond(i-1, k): parallel
            consider(d, a + 1);          // bond(k-1, i): parallel
            consider(a, d);              // bond(i, k): antiparallel
            if (d >= 1) consider(a + 1, d - 1);  // bond(i-1, k+1): antiparallel
        }
        std::sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    }
    struct Found {
        std::size_t i, k;
        std::uint8_t kind;
    };
    std::vector<Found> found;
    for (const auto& [i, k] : candidates) {
        if (!same_chain(i, k)) continue;
        // Only i and k are checked for a common chain. A pair may satisfy both kinds and then
        // yields two bridges.
        const bool parallel =
            (bond(i - 1, k) && bond(k, i + 1)) || (bond(k - 1, i) && bond(i, k + 1));
        const bool antiparallel =
            (bond(i, k) && bond(k, i)) || (bond(i - 1, k + 1) && bond(k - 1, i + 1));
        if (parallel) found.push_back({i, k, kParallel});
        if (antiparallel) found.push_back({i, k, kAntiparallel});
    }
    // Per-residue bridge lists in insertion order of the pair walk (i ascending, then k).
    std::vector<std::size_t> boff(n + 1, 0);
    for (const Found& f : found) {
        ++boff[f.i + 1];
        ++boff[f.k + 1];
    }
    for (std::size_t x = 0; x < n; ++x) boff[x + 1] += boff[x];
    std::vector<Bridge> blist(boff[n]);
    {
        // fill starts at each residue's offset and advances per entry, so both residues of every
        // bridge list it in walk order.
        std::vector<std::size_t> fill(boff.begin(), boff.end() - 1);
        for (const Found& f : found) {
            blist[fill[f.i]++] = {f.k, f.kind};
            blist[fill[f.k]++] = {f.i, f.kind};
        }
    }
    auto bridges_of = [&](std::size_t x) {
        return std::span<const Bridge>(blist.data() + boff[x], boff[x + 1] - boff[x]);
    };

    // Ladders: bridges of one kind on neighbouring residues with neighbouring partners.
    std::vector<std::uint8_t> ladder(n, 0);
    for (std::size_t i = 1; i + 1 < n; ++i) {
        for (const Bridge& b : bridges_of(i)) {
            const std::int64_t p = static_cast<std::int64_t>(b.partner);
            const std::int64_t d = b.kind == kAntiparallel ? 1 : -1;
            for (const Bridge& q : bridges_of(i - 1)) {
                // For antiparallel bridges the neighbour i - 1 pairs with p + 1, for parallel ones
                // with p - 1. Example: antiparallel (5, 20) and (6, 19): at i = 6 the partner is
                // 19, the bridge of 5 has partner 20, and 20 - 19 = 1, so 5, 6, 19 and 20 join a
                // ladder.
                if (q.kind == b.kind && static_cast<std::int64_t>(q.partner) - p == d) {
                    ladder[i] = ladder[b.partner] = ladder[i - 1] = ladder[q.partner] = 1;
                }
            }
            for (const Bridge& q : bridges_of(i + 1)) {
                if (q.kind == b.kind && static_cast<std::int64_t>(q.partner) - p == -d) {
                    ladder[i] = ladder[b.partner] = ladder[i + 1] = ladder[q.partner] = 1;
                }
            }
        }
    }

    std::string ss(n, 'C');
    const std::string& m3 = marks[0];
    const std::string& m4 = marks[1];
    const std::string& m5 = marks[2];
    // Turn starts at i - 1 and at i make i .. i + 4 a pi helix; the cap at n - 1 keeps the writes
    // in range.
    for (std::size_t i = 1; i < n; ++i)
        if (starts_turn(m5[i - 1]) && starts_turn(m5[i]))
            for (std::size_t p = i; p <= std::min(i + 4, n - 1); ++p) ss[p] = 'I';
    // Written after I, so a 3-10 helix overwrites a pi helix.
    for (std::size_t i = 1; i < n; ++i)
        if (starts_turn(m3[i - 1]) && starts_turn(m3[i]))
            for (std::size_t p = i; p <= std::min(i + 2, n - 1); ++p)
                if (ss[p] != 'H') ss[p] = 'G';
    for (std::size_t x = 0; x < n; ++x) {
        // A ladder residue becomes E over any letter; an isolated bridge becomes B only on a
        // residue still marked C at this point.
        if (boff[x + 1] == boff[x]) continue;
        if (ladder[x]) ss[x] = 'E';
        else if (ss[x] == 'C' || ss[x] == 'S' || ss[x] == 'T') ss[x] = 'B';
    }
    // Alpha helix is written last, so H overrides E, B, G and I.
    if (n >= 2)
        for (std::size_t i = 1; i < n; ++i)
            if (starts_turn(m4[i - 1]) && starts_turn(m4[i]))
                for (std::size_t p = i; p <= std::min(i + 3, n - 1); ++p) ss[p] = 'H';
    for (std::size_t x = 0; x < n; ++x) {
        const char c = ss[x];
        if (c != 'G' && c != 'I') continue;
        const char prev = x > 0 ? ss[x - 1] : 'C';
        const char next = x + 1 < n ? ss[x + 1] : 'C';
        if (c != prev && c != next) ss[x] = 'T';
    }
    // Only digit marks count, so the first and last residues of a turn stay C here.
    for (std::size_t x = 0; x < n; ++x)
        if (ss[x] == 'C' && (std::isdigit(static_cast<unsigned char>(m3[x])) ||
                             std::isdigit(static_cast<unsigned char>(m4[x])) ||
                             std::isdigit(static_cast<unsigned char>(m5[x]))))
            ss[x] = 'T';
    for (std::size_t m = 2; m + 3 <= n; ++m) {
        if (ss[m] != 'C' || !same_chain(m - 2, m) || !same_chain(m, m + 2)) continue;
        const Vec3& p0 = res[m - 2].ca;
        const Vec3& p1 = res[m].ca;
        const Vec3& p2 = res[m + 2].ca;
        const Vec3 a{p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
        const Vec3 b{p2[0] - p1[0], p2[1] - p1[1], p2[2] - p1[2]};
        const double la = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
        const double lb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
        if (!(la > 1e-6) || !(lb > 1e-6)) continue;
        double cosang = (a[0] * b[0] + a[1] * b[1] + a[2] * b[2]) / (la * lb);
        cosang = std::clamp(cosang, -1.0, 1.0);
        // The angle between CA(m-2)->CA(m) and CA(m)->CA(m+2) must exceed 70 degrees: a straight
        // run gives 0, and a right angle gives 90 and S. Clamping keeps acos defined under
        // rounding.
        if (std::acos(cosang) * 180.0 / std::numbers::pi > 70.0) ss[m] = 'S';
    }
    return ss;
}

}  // namespace core
