// Secondary structure from CA distances within five-residue windows, then smoothed.
#include <cmath>

#include "align/structure_data.hpp"

namespace align {

namespace {

// Euclidean distance, taken as the root of dist2.
inline double dist(const Point& a, const Point& b) { return std::sqrt(dist2(a, b)); }

// Classifies the middle residue of a five-residue window from its six CA distances dij, where i
// and j are window positions. It returns helix when every distance is within 2.1 of its helix
// reference, strand when every distance is within 1.42 of its strand reference, turn when the 1–5
// span is under 8, and coil otherwise.
char assign(double d13, double d14, double d15, double d24, double d25, double d35) {
    constexpr double dh = 2.1, de = 1.42;
    if (std::fabs(d15 - 6.37) < dh && std::fabs(d14 - 5.18) < dh && std::fabs(d25 - 5.18) < dh &&
        std::fabs(d13 - 5.45) < dh && std::fabs(d24 - 5.45) < dh && std::fabs(d35 - 5.45) < dh)
        return 'H';
    if (std::fabs(d15 - 13.0) < de && std::fabs(d14 - 10.4) < de && std::fabs(d25 - 10.4) < de &&
        std::fabs(d13 - 6.1) < de && std::fabs(d24 - 6.1) < de && std::fabs(d35 - 6.1) < de)
        return 'E';
    // Written as a negated test so that a NaN d15 yields 'T' rather than 'C'.
    if (!(d15 >= 8.0)) return 'T';
    return 'C';
}

}  // namespace

std::string ca_secondary_structure(std::span<const Point> p) {
    const std::size_t n = p.size();
    // The two residues at each end never get a full window and stay 'C'.
    std::string s(n, 'C');
    for (std::size_t i = 2; i + 2 < n; ++i) {
        const double d13 = dist(p[i - 2], p[i]);
        const double d14 = dist(p[i - 2], p[i + 1]);
        const double d15 = dist(p[i - 2], p[i + 2]);
        const double d24 = dist(p[i - 1], p[i + 1]);
        const double d25 = dist(p[i - 1], p[i + 2]);
        const double d35 = dist(p[i], p[i + 2]);
        s[i] = assign(d13, d14, d15, d24, d25, d35);
    }
    // Fewer than five points leaves every residue 'C', since the window loop never ran.
    if (n < 5) return s;

    // An H or E whose four neighbours within two positions all differ from it is reset to coil.
    for (std::size_t i = 2; i + 2 < n; ++i) {
        const char c = s[i];
        if ((c == 'H' || c == 'E') && s[i - 2] != c && s[i - 1] != c && s[i + 1] != c &&
            s[i + 2] != c)
            s[i] = 'C';
    }
    // Two-residue H or E runs with two non-matching residues on each side become coil. The break
    // only skips a strand test that could not match, since s[i] must differ from c.
    for (std::size_t i = 0; i + 5 < n; ++i) {
        for (char c : {'H', 'E'}) {
            if (c == 'E' && s[i] == 'E') break;
            if (s[i] != c && s[i + 1] != c && s[i + 2] == c && s[i + 3] == c && s[i + 4] != c &&
                s[i + 5] != c) {
                s[i + 2] = 'C';
                s[i + 3] = 'C';
            }
        }
    }
    // A single-residue gap inside H or E is filled, so H?H becomes HHH. The scan runs left to
    // right, so a filled residue can take part in the next check.
    for (std::size_t i = 0; i + 2 < n; ++i) {
        if (s[i] == 'H' && s[i + 1] != 'H' && s[i + 2] == 'H') s[i + 1] = 'H';
        else if (s[i] == 'E' && s[i + 1] != 'E' && s[i + 2] == 'E') s[i + 1] = 'E';
    }
    return s;
}

}  // namespace align
