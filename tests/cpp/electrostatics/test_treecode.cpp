/*
 * Tests the treecode pieces: octree building, panel cubature, the Taylor coefficients of 1/r, and
 * Chebyshev–Lobatto interpolation. The Laplace and Yukawa treecode operators are compared against
 * dense matrices, followed by full local and nonlocal solves. Meshes come from sphere_panels, an
 * icosahedron refined by midpoint splitting and projected onto a sphere, optionally stretched into
 * an ellipsoid; from the faces of a box; or from a fan of stacked triangles. Dense assembles the
 * reference matrices once per mesh, and product with relative_error compares operator products in
 * the 2-norm.
 */
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <map>

#include "electrostatics/dense.hpp"
#include "electrostatics/energy.hpp"
#include "electrostatics/treecode.hpp"
#include "../test_arena.hpp"

using namespace es;

namespace {

// The icosahedron refined `level` times onto a sphere, optionally stretched along x.
std::vector<Panel> sphere_panels(int level, double radius, double stretch = 1.0) {
    // t is the golden ratio; the points (±1, ±t, 0) and their cyclic shifts are the icosahedron's
    // twelve vertices, which the next line scales onto the unit sphere.
    const double t = (1 + std::sqrt(5.0)) / 2;
    std::vector<Vec3> v{{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
                        {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
    for (Vec3& p : v) p = p * (1.0 / norm(p));
    // Twenty faces; each level multiplies the count by 4, so level l yields 20·4^l panels, such as
    // 320 at level 2 and 1280 at level 3.
    std::vector<Triangle> f{{0, 11, 5}, {0, 5, 1}, {0, 1, 7}, {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
                            {11, 10, 2}, {10, 7, 6}, {7, 1, 8}, {3, 9, 4}, {3, 4, 2}, {3, 2, 6}, {3, 6, 8},
                            {3, 8, 9}, {4, 9, 5}, {2, 4, 11}, {6, 2, 10}, {8, 6, 7}, {9, 8, 1}};
    for (int l = 0; l < level; ++l) {
        // mid maps each unordered edge to its midpoint vertex, so the two faces sharing an edge
        // reuse one new vertex; minmax makes (a, b) and (b, a) the same key.
        std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> mid;
        auto m = [&](std::uint32_t a, std::uint32_t b) {
            const auto key = std::minmax(a, b);
            auto it = mid.find(key);
            if (it != mid.end()) return it->second;
            // The sum of two unit vectors, normalized, puts the midpoint back on the sphere.
            Vec3 p = v[a] + v[b];
            v.push_back(p * (1.0 / norm(p)));
            return mid[key] = static_cast<std::uint32_t>(v.size() - 1);
        };
        std::vector<Triangle> g;
        for (const Triangle& tr : f) {
            const std::uint32_t ab = m(tr[0], tr[1]), bc = m(tr[1], tr[2]), ca = m(tr[2], tr[0]);
            // Three corner triangles plus the middle one, each keeping the parent's winding.
            g.insert(g.end(), {{tr[0], ab, ca}, {tr[1], bc, ab}, {tr[2], ca, bc}, {ab, bc, ca}});
        }
        f = std::move(g);
    }
    // Scaling happens after refinement, and stretch applies only to x, so radius 5 and stretch 1.6
    // give semi-axes 8, 5 and 5.
    for (Vec3& p : v) p = Vec3{p[0] * radius * stretch, p[1] * radius, p[2] * radius};
    return panels_from_mesh(f, v);
}

std::vector<double> density(std::size_t n) {
    std::vector<double> x(n);
    // A smooth, nonconstant density with values between 0.5 and 1.5.
    for (std::size_t i = 0; i < n; ++i) x[i] = 1.0 + 0.5 * std::sin(0.37 * i);
    return x;
}

std::vector<double> product(const BemOperator& A, const std::vector<double>& x) {
    std::vector<double> y(A.dim());
    A.apply(x, y);
    return y;
}

// Computes the norm of a − b over the norm of b, where b is the dense reference.
double relative_error(const std::vector<double>& a, const std::vector<double>& b) {
    double e = 0, n = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        e += (a[i] - b[i]) * (a[i] - b[i]);
        n += b[i] * b[i];
    }
    return std::sqrt(e / n);
}

struct Dense {
    LaplaceMatrices laplace;
    YukawaMatrices yukawa;
    // An assembly that returns an error fails the test through EXPECT_FALSE; the matrices then
    // serve as references for every product and diagonal check.
    explicit Dense(const std::vector<Panel>& p, double kappa) {
        EXPECT_FALSE(assemble_laplace_matrices(p, laplace).has_value());
        EXPECT_FALSE(assemble_regular_yukawa_matrices(p, kappa, QuadratureRule::fixed(), yukawa).has_value());
    }
};

}  // namespace

TEST(Octree, OneLeafUpTo32PanelsAndBoundsOtherwise) {
    const auto small = sphere_panels(0, 1.0);
    std::vector<Vec3> cs;
    for (const Panel& p : small) cs.push_back(centroid(p));
    // Twenty panels fit in one leaf. The 1280 panels of level 3 must split into more than 8 nodes,
    // with node 0 holding all of them and each leaf holding at most 32.
    EXPECT_EQ(build_octree(small, cs).size(), 1u);
    const auto big = sphere_panels(3, 1.0);
    cs.clear();
    for (const Panel& p : big) cs.push_back(centroid(p));
    const auto nodes = build_octree(big, cs);
    EXPECT_GT(nodes.size(), 8u);
    EXPECT_EQ(nodes[0].panels.size(), big.size());
    for (const OctreeNode& n : nodes) {
        if (n.children.empty()) EXPECT_LE(n.panels.size(), 32u);
        std::size_t sum = 0;
        for (std::uint32_t c : n.children) {
            // &n − nodes.data() is n's own index, so children must be stored after their parent,
            // and their panel counts must add up to the parent's.
            EXPECT_GT(c, &n - nodes.data());
            sum += nodes[c].panels.size();
        }
        if (!n.children.empty()) EXPECT_EQ(sum, n.panels.size());
    }
}

TEST(Octree, CoincidentCentroidsStayOneLeaf) {
    auto panels = sphere_panels(2, 1.0);
    // Identical centroids cannot be separated by any split, and a NaN centroid compares false
    // against every bound; both must end in a single leaf.
    std::vector<Vec3> cs(panels.size(), Vec3{0.1, 0.2, 0.3});
    EXPECT_EQ(build_octree(panels, cs).size(), 1u);
    std::vector<Vec3> nan(panels.size(), Vec3{NAN, 0, 0});
    EXPECT_EQ(build_octree(panels, nan).size(), 1u);
}

TEST(Cubature, SizesWeightsAndRefusal) {
    const Panel p = sphere_panels(0, 1.0)[0];
    // n points per direction give n² points; the weights sum to the area and, for n > 1, the
    // weighted x reproduces area × centroid x, so linear functions integrate exactly. n = 0
    // throws.
    for (std::uint32_t n : {1u, 2u, 4u, 11u}) {
        const auto pts = panel_cubature(p, n);
        ASSERT_EQ(pts.size(), std::size_t{n} * n);
        double w = 0, mx = 0;
        for (const auto& c : pts) {
            w += c.w;
            mx += c.w * c.y[0];
        }
        EXPECT_NEAR(w, p.area, 1e-13);
        if (n > 1) EXPECT_NEAR(mx, p.area * centroid(p)[0], 1e-13);
    }
    EXPECT_THROW(panel_cubature(p, 0), std::logic_error);
}

TEST(Taylor, SeriesReproducesTheKernel) {
    const Vec3 R{3.0, -1.0, 2.0}, d{0.2, 0.1, -0.3};  // x − c and y − c
    const std::uint32_t p = 12;
    // The coefficients fill a (p + 1)³ array indexed (kx, ky, kz), of which only the terms with kx
    // + ky + kz ≤ p are read. Here |R| = √14 ≈ 3.74 and |d| ≈ 0.374, a ratio of 0.1, so order 12
    // leaves an error near 1e-13, below the 1e-12 tolerance.
    const auto a = taylor_coefficients(R, p);
    double s = 0;
    for (std::uint32_t kx = 0; kx <= p; ++kx)
        for (std::uint32_t ky = 0; ky + kx <= p; ++ky)
            for (std::uint32_t kz = 0; kz + ky + kx <= p; ++kz)
                s += a[(kx * (p + 1) + ky) * (p + 1) + kz] * std::pow(d[0], kx) * std::pow(d[1], ky) *
                     std::pow(d[2], kz);
    EXPECT_NEAR(s, 1.0 / norm(R - d), 1e-12);
}

TEST(Chebyshev, NodesWeightsAndBasis) {
    // Order 4 gives 5 sorted nodes on [−1, 3] that include both ends; order 0 on the degenerate
    // interval [2, 2] gives the single point 2.
    const auto x = chebyshev_lobatto_nodes(4, -1.0, 3.0);
    ASSERT_EQ(x.size(), 5u);
    EXPECT_DOUBLE_EQ(x.front(), -1.0);
    EXPECT_DOUBLE_EQ(x.back(), 3.0);
    EXPECT_TRUE(std::is_sorted(x.begin(), x.end()));
    EXPECT_EQ(chebyshev_lobatto_nodes(0, 2.0, 2.0), std::vector<double>{2.0});
    EXPECT_EQ(barycentric_weights(3), (std::vector<double>{0.5, -1, 1, -0.5}));
    const auto w = barycentric_weights(4);
    // A point on a node gives the unit vector; elsewhere the basis reproduces cubics exactly.
    EXPECT_EQ(lagrange_basis(x, w, x[2] + 1e-14), (std::vector<double>{0, 0, 1, 0, 0}));
    const auto l = lagrange_basis(x, w, 0.7);
    double s = 0, c = 0;
    for (std::size_t k = 0; k < x.size(); ++k) {
        s += l[k];
        c += l[k] * x[k] * x[k] * x[k];
    }
    EXPECT_NEAR(s, 1.0, 1e-14);
    // 0.7³ = 0.343: interpolation on 5 nodes reproduces this cubic, and the basis sums to 1.
    EXPECT_NEAR(c, 0.343, 1e-13);
}

TEST(Treecode, OneLeafEqualsDenseExactly) {
    // Twenty panels form a single leaf, so every product, for both layers and both kernels, must
    // equal the dense product bitwise.
    const auto panels = sphere_panels(0, 2.0);  // 20 panels
    const Dense dense(panels, 0.3);
    const auto x = density(panels.size());
    EXPECT_EQ(product(TreecodeOperator(panels, LayerKind::Single, 6, 0.5), x), product(dense.laplace.V, x));
    EXPECT_EQ(product(TreecodeOperator(panels, LayerKind::Double, 6, 0.5), x), product(dense.laplace.K, x));
    EXPECT_EQ(product(YukawaTreecodeOperator(panels, LayerKind::Single, 6, 0.3, 0.5), x),
              product(dense.yukawa.V, x));
    EXPECT_EQ(product(YukawaTreecodeOperator(panels, LayerKind::Double, 6, 0.3, 0.5), x),
              product(dense.yukawa.K, x));
}

// The parameters are the order p, the MAC ratio theta and the allowed relative error.
class TreecodeAccuracy : public ::testing::TestWithParam<std::tuple<std::uint32_t, double, double>> {};

TEST_P(TreecodeAccuracy, MatchesDenseProducts) {
    const auto [p, theta, bound] = GetParam();
    const auto panels = sphere_panels(3, 5.0, 1.6);  // 1,280 panels of an ellipsoid
    const double kappa = 0.35;
    const Dense dense(panels, kappa);
    const auto x = density(panels.size());
    const TreecodeOperator V(panels, LayerKind::Single, p, theta), K(panels, LayerKind::Double, p, theta);
    EXPECT_LT(relative_error(product(V, x), product(dense.laplace.V, x)), bound);
    EXPECT_LT(relative_error(product(K, x), product(dense.laplace.K, x)), bound);
    // Diagonals are compared exactly, not within the error bound.
    EXPECT_EQ(V.diagonal(), dense.laplace.V.diagonal());
    EXPECT_EQ(K.diagonal(), dense.laplace.K.diagonal());
    if (p > 6) return;  // the Chebyshev grids grow as p³; the default order is the one that matters there
    const YukawaTreecodeOperator VY(panels, LayerKind::Single, p, kappa, theta);
    const YukawaTreecodeOperator KY(panels, LayerKind::Double, p, kappa, theta);
    EXPECT_LT(relative_error(product(VY, x), product(dense.yukawa.V, x)), bound);
    EXPECT_LT(relative_error(product(KY, x), product(dense.yukawa.K, x)), bound);
    EXPECT_EQ(VY.diagonal(), dense.yukawa.V.diagonal());
}

// Order 6 with theta 0.5 is allowed 3e-3; orders 8 and 12 at the tighter theta 0.3 must reach
// 2e-6.
INSTANTIATE_TEST_SUITE_P(Orders, TreecodeAccuracy,
                         ::testing::Values(std::make_tuple(6u, 0.5, 3e-3), std::make_tuple(8u, 0.3, 2e-6),
                                           std::make_tuple(12u, 0.3, 2e-6)));

// The faces of a box give nodes flat on one axis under parents that are not: their panels reach
// the parent's grid directly, while every other node's charges come from its children's grids.
TEST(Treecode, YukawaOnFlatFacesMatchesDense) {
    // Each face is a 12 × 12 grid of squares cut into two triangles, which gives 6·144·2 = 1728
    // panels on a box with half-sides 1.5, 2 and 1.
    const int n = 12;
    const Vec3 h{1.5, 2.0, 1.0};
    std::vector<Vec3> v;
    std::vector<Triangle> f;
    for (int axis = 0; axis < 3; ++axis)
        for (double side : {-1.0, 1.0}) {
            // Places grid point (i, j) on the given face, spanning [−h, h] along the other two
            // axes; every call pushes a new vertex, so neighbouring triangles do not share
            // vertices.
            const auto at = [&](int i, int j) {
                Vec3 p{};
                const int u = (axis + 1) % 3, w = (axis + 2) % 3;
                p[axis] = side * h[axis];
                p[u] = h[u] * (2.0 * i / n - 1.0);
                p[w] = h[w] * (2.0 * j / n - 1.0);
                v.push_back(p);
                return static_cast<std::uint32_t>(v.size() - 1);
            };
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) {
                    const std::uint32_t a = at(i, j), b = at(i + 1, j), c = at(i + 1, j + 1), d = at(i, j + 1);
                    // On the positive face, (b − a) × (c − a) points along +axis; swapping b and c
                    // on the negative face flips it, so every normal points out of the box.
                    f.push_back(side > 0 ? Triangle{a, b, c} : Triangle{a, c, b});
                    f.push_back(side > 0 ? Triangle{a, c, d} : Triangle{a, d, c});
                }
        }
    const auto panels = panels_from_mesh(f, v);
    const double kappa = 0.35;
    const Dense dense(panels, kappa);
    const auto x = density(panels.size());
    for (LayerKind kind : {LayerKind::Single, LayerKind::Double}) {
        const YukawaTreecodeOperator op(panels, kind, 8, kappa, 0.3);
        EXPECT_LT(relative_error(product(op, x), product(kind == LayerKind::Single ? dense.yukawa.V : dense.yukawa.K, x)),
                  2e-6);
    }
}

// The kept near field holds the same values the product would compute, and every target is summed
// by one task in a fixed order: neither the budget nor the thread count may change a bit. The fan
// of panels with nearly one centroid stays a single leaf of 100 targets, cut into two blocks.
TEST(Treecode, KeptNearFieldAndThreadCountLeaveProductsUnchanged) {
    std::vector<Panel> fan;
    // One large triangle repeated 100 times, 0.01 apart in z, all with normal (0, 0, 1); the
    // centroids (1, 1, 1 + z) differ only in z.
    for (int i = 0; i < 100; ++i) {
        const double z = 0.01 * i;
        fan.push_back(make_subpanel({3, 0, z}, {0, 3, z}, {0, 0, 3 + z}, {0, 0, 1}));
    }
    for (const auto& panels : {sphere_panels(3, 5.0, 1.6), fan}) {
        const auto x = density(panels.size());
        // Builds the same operator with a budget that keeps the whole near field, with the partial
        // budget and with none, and asserts the kept bytes fall in that order. All three products
        // must be bitwise equal, including under 1- and 3-thread arenas.
        auto check = [&](auto make, std::size_t partial_budget) {
            const auto full = make(std::size_t{1} << 30);
            const auto partial = make(partial_budget);
            const auto none = make(0);
            ASSERT_GT(full.kept_near_bytes(), partial.kept_near_bytes());
            ASSERT_GT(partial.kept_near_bytes(), 0u);
            EXPECT_EQ(none.kept_near_bytes(), 0u);
            const auto y = product(full, x);
            EXPECT_EQ(product(partial, x), y);
            EXPECT_EQ(product(none, x), y);
            for (int threads : {1, 3}) {
                tbb::task_arena arena(usable_threads(threads));
                arena.execute([&] { EXPECT_EQ(product(partial, x), y) << threads << " threads"; });
            }
        };
        // For the fan, the partial budget is 64 rows of 100 doubles, 51,200 bytes; for the
        // ellipsoid it is 256 KiB.
        const std::size_t partial = panels.size() == fan.size() ? 64 * 100 * sizeof(double) : 256 << 10;
        // V and K built together keep the values each computes alone.
        const auto [V, K] = TreecodeOperator::single_and_double(panels, 6, 0.5, std::size_t{1} << 30);
        EXPECT_EQ(product(V, x), product(TreecodeOperator(panels, LayerKind::Single, 6, 0.5, 0), x));
        EXPECT_EQ(product(K, x), product(TreecodeOperator(panels, LayerKind::Double, 6, 0.5, 0), x));
        const auto [VY, KY] = YukawaTreecodeOperator::single_and_double(panels, 4, 0.35, 0.5, std::size_t{1} << 30);
        EXPECT_EQ(product(VY, x), product(YukawaTreecodeOperator(panels, LayerKind::Single, 4, 0.35, 0.5, 0), x));
        EXPECT_EQ(product(KY, x), product(YukawaTreecodeOperator(panels, LayerKind::Double, 4, 0.35, 0.5, 0), x));
        for (LayerKind kind : {LayerKind::Single, LayerKind::Double}) {
            check([&](std::size_t budget) { return TreecodeOperator(panels, kind, 6, 0.5, budget); }, partial);
            check([&](std::size_t budget) { return YukawaTreecodeOperator(panels, kind, 4, 0.35, 0.5, budget); },
                  partial);
            // The leaf panels' charges, kept or recomputed per product.
            const YukawaTreecodeOperator kept(panels, kind, 4, 0.35, 0.5, 0), fresh(panels, kind, 4, 0.35, 0.5, 0, 0);
            ASSERT_GT(kept.kept_weight_bytes(), 0u);
            EXPECT_EQ(fresh.kept_weight_bytes(), 0u);
            EXPECT_EQ(product(fresh, x), product(kept, x));
        }
    }
    std::vector<Vec3> cs;
    for (const Panel& p : fan) cs.push_back(centroid(p));
    // Confirms the fan is a single leaf, so its two partial-budget blocks both fall within that
    // one leaf.
    EXPECT_EQ(build_octree(fan, cs).size(), 1u);
}

TEST(Treecode, OrderAndThetaChecks) {
    const auto panels = sphere_panels(0, 1.0);
    // Order 20 is the largest accepted; 21 and 0 are refused, and theta must lie strictly between
    // 0 and 1, with each refusal thrown as logic_error.
    EXPECT_NO_THROW(TreecodeOperator(panels, LayerKind::Single, 20, 0.5));
    auto message = [&](std::uint32_t p, double theta) {
        try {
            TreecodeOperator(panels, LayerKind::Single, p, theta);
        } catch (const std::logic_error& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(message(21, 0.5), "treecode order p must be in 1..=20, got 21");
    EXPECT_EQ(message(0, 2.0), "treecode order p must be in 1..=20, got 0");
    EXPECT_EQ(message(6, 1.0), "treecode MAC ratio theta must be in (0, 1), got 1");
    EXPECT_EQ(message(6, 0.0), "treecode MAC ratio theta must be in (0, 1), got 0");
    // A NaN kappa is also refused at construction.
    EXPECT_THROW(YukawaTreecodeOperator(panels, LayerKind::Single, 6, NAN, 0.5), std::logic_error);
    const std::vector<PointCharge> q{{0, 0, 0, 1}};
    // The solve functions return the same texts as a BemError. With both p = 0 and theta = 2.0
    // invalid, the message names p, so p is checked first.
    const auto r = solve_local_treecode(panels, q, SolverSettings{}, 0, 1, 78, 2.0);
    EXPECT_EQ(std::get<BemError>(r).text(), "treecode order p must be in 1..=20, got 0");
    const auto r2 = solve_nonlocal_treecode(panels, q, DielectricModel{}, SolverSettings{}, 6, 1.0);
    EXPECT_EQ(std::get<BemError>(r2).text(), "treecode MAC ratio theta must be in (0, 1), got 1");
    // An empty panel list with a valid p and theta gives Kind::NoElements.
    EXPECT_EQ(std::get<BemError>(solve_local_treecode({}, q, SolverSettings{}, 6, 1, 78, 0.5)).kind,
              BemError::Kind::NoElements);
}

TEST(Treecode, NonlocalSolveCloseToDense) {
    // One unit charge inside a 320-panel sphere of radius 2. The treecode solve must not be
    // adaptive, must cap no panels, and must come within 1% of the dense solution in both u and q.
    const auto panels = sphere_panels(2, 2.0);
    const std::vector<PointCharge> q{{0.2, 0, 0, 1.0}};
    const DielectricModel m{};
    const auto dense = std::get<BemSolution>(solve_nonlocal_dense(panels, q, m, SolverSettings{}, QuadratureRule::fixed()));
    const auto tree = std::get<BemSolution>(solve_nonlocal_treecode(panels, q, m, SolverSettings{}, 6, 0.5));
    EXPECT_FALSE(tree.quadrature.adaptive);
    EXPECT_EQ(tree.capped_panels, 0u);
    EXPECT_LT(relative_error(tree.u, dense.u), 1e-2);
    EXPECT_LT(relative_error(tree.q, dense.q), 1e-2);
}

TEST(Treecode, LocalSolveMatchesDenseEnergyInputs) {
    // Two charges inside a 1280-panel sphere with dielectric values 1 and 78. u_mol must match
    // exactly, u and q within 3e-3, and the reaction-field energy within 0.1%.
    const auto panels = sphere_panels(3, 2.0);
    const std::vector<PointCharge> q{{0.3, -0.2, 0.1, 1.0}, {-0.4, 0.1, 0.2, -0.5}};
    const auto dense = std::get<BemSolution>(solve_local_dense(panels, q, 1.0, 78.0, SolverSettings{}));
    const auto tree = std::get<BemSolution>(solve_local_treecode(panels, q, SolverSettings{}, 6, 1.0, 78.0, 0.5));
    EXPECT_TRUE(tree.converged);
    EXPECT_EQ(tree.u_mol, dense.u_mol);
    EXPECT_LT(relative_error(tree.u, dense.u), 3e-3);
    EXPECT_LT(relative_error(tree.q, dense.q), 3e-3);
    const double e_tree = reaction_field_energy(panels, q, tree), e_dense = reaction_field_energy(panels, q, dense);
    EXPECT_NEAR(e_tree / e_dense, 1.0, 1e-3);
}
