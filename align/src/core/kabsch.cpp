// Closed-form least-squares superposition: eigenvalues of the 3x3 normal matrix from the
// trigonometric solution of its cubic, eigenvectors from cofactors. The order of every
// operation is fixed; alignment scores downstream depend on it.
#include <cmath>

#include "align/kabsch.hpp"

namespace align {

void apply_rigid_transform(const RigidTransform& t, std::span<const Point> points,
                           std::span<Point> out) {
    // Transforms only as many points as both spans hold.
    const std::size_t n = points.size() < out.size() ? points.size() : out.size();
    for (std::size_t k = 0; k < n; ++k) out[k] = t.apply(points[k]);
}

namespace {

constexpr int kIp[9] = {0, 1, 3, 1, 2, 4, 3, 4, 5};
constexpr int kT[4] = {1, 2, 0, 1};
// Cofactors and squared column norms at or below kTiny count as zero.
constexpr double kTiny = 1e-8;
// Squared norm at or below which an orthogonalised column is treated as degenerate and rebuilt.
constexpr double kSmall = 0.01;

// The row of the smallest magnitude in column `col`; ties go to the later row.
int smallest_row(const double m[3][3], int col) {
    // p starts at 1.0, so if every magnitude exceeds 1 row 0 is returned.
    double p = 1.0;
    int j = 0;
    for (int i = 0; i < 3; ++i) {
        if (std::fabs(m[i][col]) <= p) {
            p = std::fabs(m[i][col]);
            j = i;
        }
    }
    return j;
}

void normalise_column(double m[3][3], int col) {
    const double s = m[0][col] * m[0][col] + m[1][col] * m[1][col] + m[2][col] * m[2][col];
    // A near-zero column is set to zero instead of being divided by a tiny norm.
    const double f = s > kTiny ? 1.0 / std::sqrt(s) : 0.0;
    for (int i = 0; i < 3; ++i) m[i][col] *= f;
}

template <class Pair>
std::optional<KabschResult> kabsch_core(std::size_t n, Pair pair, KabschMode mode) {
    if (n == 0) return std::nullopt;
    const double nn = static_cast<double>(n);

    double s1[3] = {0, 0, 0}, s2[3] = {0, 0, 0}, sxy[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    // One pass collects coordinate sums and raw cross-product sums; centring is applied afterwards
    // by subtraction.
    for (std::size_t k = 0; k < n; ++k) {
        const Point& x = pair.x(k);
        const Point& y = pair.y(k);
        for (int a = 0; a < 3; ++a) {
            s1[a] += x[a];
            s2[a] += y[a];
            for (int b = 0; b < 3; ++b) sxy[a][b] += x[a] * y[b];
        }
    }
    const double xc[3] = {s1[0] / nn, s1[1] / nn, s1[2] / nn};
    const double yc[3] = {s2[0] / nn, s2[1] / nn, s2[2] / nn};

    // e0 is the summed squared distance of both sets from their centroids, needed only for the
    // residual.
    double e0 = 0.0;
    if (mode != KabschMode::TransformOnly) {
        for (std::size_t k = 0; k < n; ++k) {
            const Point& x = pair.x(k);
            const Point& y = pair.y(k);
            for (int m = 0; m < 3; ++m) {
                const double d1 = x[m] - xc[m];
                const double d2 = y[m] - yc[m];
                e0 += d1 * d1 + d2 * d2;
            }
        }
    }

    // r[b][a]: rows over the coordinates of y, columns over those of x.
    double r[3][3];
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) r[b][a] = sxy[a][b] - s1[a] * s2[b] / nn;
    // sigma = det(r); its sign decides below whether the smallest singular value is subtracted.
    const double sigma = r[0][0] * (r[1][1] * r[2][2] - r[1][2] * r[2][1]) -
                         r[0][1] * (r[1][0] * r[2][2] - r[1][2] * r[2][0]) +
                         r[0][2] * (r[1][0] * r[2][1] - r[1][1] * r[2][0]);

    // rr = rᵀr packed column by column into its upper triangle: rr[0]=(0,0), rr[1]=(0,1),
    // rr[2]=(1,1), rr[3]=(0,2), rr[4]=(1,2), rr[5]=(2,2).
    double rr[6];
    {
        int m = 0;
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i <= j; ++i)
                rr[m++] = r[0][i] * r[0][j] + r[1][i] * r[1][j] + r[2][i] * r[2][j];
    }

    // spur is a third of rr's trace, cof a third of the sum of its principal 2x2 minors, and det2
    // = det(rr) = sigma²; these are the cubic's coefficients.
    const double spur = (rr[0] + rr[2] + rr[5]) / 3.0;
    const double cof =
        (((((rr[2] * rr[5] - rr[4] * rr[4]) + rr[0] * rr[5]) - rr[3] * rr[3]) + rr[0] * rr[2]) -
         rr[1] * rr[1]) /
        3.0;
    const double det2 = sigma * sigma;
    double e[3] = {spur, spur, spur};

    KabschResult out;
    const bool want_transform = mode != KabschMode::RmsdOnly;

    // spur ≤ 0 means r is entirely zero, since its trace is the sum of squares of r, so the else
    // branch only matches centroids.
    if (spur > 0) {
        double a[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        bool failed = false;
        const double h = spur * spur - cof;
        const double g = (spur * cof - det2) / 2.0 - spur * h;
        // h ≤ 0 leaves all three eigenvalues at spur and a as the identity.
        if (h > 0) {
            double q = h * h * h - g * g;
            // q is clamped against rounding; atan2 then gives phi in [0, π/3], and e[1] ≥ e[2]
            // because sth ≥ 0.
            if (q < 0) q = 0;
            const double phi = std::atan2(std::sqrt(q), -g) / 3.0;
            const double sh = std::sqrt(h);
            const double cth = sh * std::cos(phi);
            const double sth = sh * 1.73205080756888 * std::sin(phi);
            e[0] = (spur + cth) + cth;
            e[1] = (spur - cth) + sth;
            e[2] = (spur - cth) - sth;

            if (want_transform) {
                // Eigenvectors only for e[0] and e[2] (l = 0, 2), from cofactors of d·I − rr; the
                // middle one comes from their cross product.
                for (int l = 0; l < 3; l += 2) {
                    const double d = e[l];
                    double ss[6];
                    ss[0] = (d - rr[2]) * (d - rr[5]) - rr[4] * rr[4];
                    ss[1] = (d - rr[5]) * rr[1] + rr[3] * rr[4];
                    ss[2] = (d - rr[0]) * (d - rr[5]) - rr[3] * rr[3];
                    ss[3] = (d - rr[2]) * rr[3] + rr[1] * rr[4];
                    ss[4] = (d - rr[0]) * rr[4] + rr[1] * rr[3];
                    ss[5] = (d - rr[0]) * (d - rr[2]) - rr[1] * rr[1];
                    for (double& s : ss)
                        if (std::fabs(s) <= kTiny) s = 0.0;
                    // Picks the cofactor vector whose diagonal entry (ss[0], ss[2] or ss[5]) is
                    // largest in magnitude, avoiding a near-zero vector.
                    int j;
                    if (std::fabs(ss[0]) >= std::fabs(ss[2]))
                        j = std::fabs(ss[0]) < std::fabs(ss[5]) ? 2 : 0;
                    else
                        j = std::fabs(ss[2]) >= std::fabs(ss[5]) ? 1 : 2;
                    for (int i = 0; i < 3; ++i) a[i][l] = ss[kIp[3 * j + i]];
                    normalise_column(a, l);
                }
                const double d = a[0][0] * a[0][2] + a[1][0] * a[1][2] + a[2][0] * a[2][2];
                int m1, m;
                // The vector whose eigenvalue lies closer to e[1] (m1) is made orthogonal to the
                // other (m). Example: e = {9, 5, 4} gives 4 > 1, so column 2 is adjusted against
                // column 0.
                if (e[0] - e[1] > e[1] - e[2]) {
                    m1 = 2;
                    m = 0;
                } else {
                    m1 = 0;
                    m = 2;
                }
                double p = 0.0;
                for (int i = 0; i < 3; ++i) {
                    a[i][m1] -= d * a[i][m];
                    p += a[i][m1] * a[i][m1];
                }
                // Too little left after projection: a vector is built from two components of
                // column m, orthogonal to it by construction since a[k][m]·(−a[l][m]) +
                // a[l][m]·a[k][m] = 0.
                if (p <= kSmall) {
                    const int j = smallest_row(a, m);
                    const int k = kT[j], l = kT[j + 1];
                    p = std::sqrt(a[k][m] * a[k][m] + a[l][m] * a[l][m]);
                    if (p > kSmall) {
                        a[j][m1] = 0.0;
                        a[k][m1] = -a[l][m] / p;
                        a[l][m1] = a[k][m] / p;
                    } else {
                        // Both parts too small: no rotation is built here and the translation is
                        // zeroed below.
                        failed = true;
                    }
                } else {
                    const double f = 1.0 / std::sqrt(p);
                    for (int i = 0; i < 3; ++i) a[i][m1] *= f;
                }
                if (!failed) {
                    // Middle column = column 2 × column 0.
                    a[0][1] = a[1][2] * a[2][0] - a[1][0] * a[2][2];
                    a[1][1] = a[2][2] * a[0][0] - a[2][0] * a[0][2];
                    a[2][1] = a[0][2] * a[1][0] - a[0][0] * a[1][2];
                }
            }
        }

        if (want_transform) {
            if (failed) {
                out.translation = {0.0, 0.0, 0.0};
            } else {
                double b[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
                // b's columns are r applied to the first two eigenvectors, normalised; the same
                // orthogonalise-or-rebuild steps as for a follow.
                for (int l = 0; l < 2; ++l) {
                    for (int i = 0; i < 3; ++i)
                        b[i][l] = r[i][0] * a[0][l] + r[i][1] * a[1][l] + r[i][2] * a[2][l];
                    normalise_column(b, l);
                }
                const double d = b[0][0] * b[0][1] + b[1][0] * b[1][1] + b[2][0] * b[2][1];
                double p = 0.0;
                for (int i = 0; i < 3; ++i) {
                    b[i][1] -= d * b[i][0];
                    p += b[i][1] * b[i][1];
                }
                bool give_up = false;
                if (p <= kSmall) {
                    const int j = smallest_row(b, 0);
                    const int k = kT[j], m = kT[j + 1];
                    p = std::sqrt(b[k][0] * b[k][0] + b[m][0] * b[m][0]);
                    if (p > kSmall) {
                        b[j][1] = 0.0;
                        b[k][1] = -b[m][0] / p;
                        b[m][1] = b[k][0] / p;
                    } else {
                        give_up = true;
                    }
                } else {
                    const double f = 1.0 / std::sqrt(p);
                    for (int i = 0; i < 3; ++i) b[i][1] *= f;
                }
                if (!give_up) {
                    // b's third column = b column 0 × b column 1; the rotation is then B·Aᵀ.
                    b[0][2] = b[1][0] * b[2][1] - b[1][1] * b[2][0];
                    b[1][2] = b[2][0] * b[0][1] - b[2][1] * b[0][0];
                    b[2][2] = b[0][0] * b[1][1] - b[0][1] * b[1][0];
                    for (int i = 0; i < 3; ++i)
                        for (int j = 0; j < 3; ++j)
                            out.rotation[i][j] =
                                b[i][0] * a[j][0] + b[i][1] * a[j][1] + b[i][2] * a[j][2];
                }
                const auto& u = out.rotation;
                // Translation takes x's rotated centroid onto y's, so rotation·x + translation
                // lands x on y.
                for (int i = 0; i < 3; ++i)
                    out.translation[i] =
                        yc[i] - (u[i][0] * xc[0] + u[i][1] * xc[1] + u[i][2] * xc[2]);
            }
        }
    } else {
        // With no spread, centroids are matched by translation alone.
        for (int i = 0; i < 3; ++i) out.translation[i] = yc[i] - xc[i];
    }

    if (mode != KabschMode::TransformOnly) {
        // Square roots of the eigenvalues of rᵀr are the singular values of r; negatives from
        // rounding become 0.
        for (double& v : e) v = std::sqrt(v < 0 ? 0.0 : v);
        // When det(r) < 0 the smallest singular value is subtracted instead of added; the residual
        // is e0 − 2d, clamped at 0.
        const double d = ((sigma < 0 ? -e[2] : e[2]) + e[1]) + e[0];
        const double sd = (e0 - d) - d;
        out.squared_deviation = sd < 0 ? 0.0 : sd;
    }
    return out;
}

}  // namespace

std::optional<KabschResult> kabsch(std::span<const Point> x, std::span<const Point> y,
                                   KabschMode mode) {
    // Unequal lengths yield no result rather than pairing by position.
    if (x.size() != y.size()) return std::nullopt;
    struct P {
        const Point* xs;
        const Point* ys;
        const Point& x(std::size_t k) const { return xs[k]; }
        const Point& y(std::size_t k) const { return ys[k]; }
    };
    return kabsch_core(x.size(), P{x.data(), y.data()}, mode);
}

// Pairs x[idx[k]] with y[idx[k]]; the same index selects both, and idx.size() is the pair count.
std::optional<KabschResult> kabsch_indexed(std::span<const Point> x, std::span<const Point> y,
                                           std::span<const std::uint64_t> idx, KabschMode mode) {
    struct P {
        const Point* xs;
        const Point* ys;
        const std::uint64_t* id;
        const Point& x(std::size_t k) const { return xs[id[k]]; }
        const Point& y(std::size_t k) const { return ys[id[k]]; }
    };
    return kabsch_core(idx.size(), P{x.data(), y.data(), idx.data()}, mode);
}

}  // namespace align
