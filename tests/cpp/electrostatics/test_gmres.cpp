/*
 * Exercises gmres on small dense systems: convergence across restart lengths, early exits, the
 * max_iter cap, rejected settings, cancellation and non-finite input, plus the dense and local
 * stage operators and the refusal of an oversized dense allocation. The helpers build a
 * DenseOperator from row-major values, a diagonally dominant nonsymmetric matrix, and a product
 * through apply into a vector sized by dim(). gmres returns a variant of GmresResult or BemError,
 * which the tests unpack with std::get or test with holds_alternative; cancellation is the one
 * failure raised as an exception instead.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "diagnostics/cancel.hpp"

#include "electrostatics/dense.hpp"
#include "electrostatics/solver.hpp"

using namespace es;

namespace {

// Sets the fields directly; values is read row-major as n·n entries, so [[0,2],[3,0]] applied to
// (1,1) gives (2,3).
DenseOperator matrix(std::size_t n, std::vector<double> values) {
    DenseOperator m;
    m.n = n;
    m.values = std::move(values);
    return m;
}

// A diagonally dominant nonsymmetric test system.
DenseOperator test_matrix(std::size_t n) {
    // Diagonal entries grow as 4 + i while each off-diagonal entry is a sine divided by n, so a
    // row's off-diagonal sum is at most (n − 1)/n < 1 and the diagonal dominates; sin(1 + i + 2j)
    // differs from sin(1 + j + 2i), so the matrix is not symmetric.
    std::vector<double> v(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) v[i * n + j] = i == j ? 4.0 + i : std::sin(1.0 + i + 2.0 * j) / n;
    return matrix(n, std::move(v));
}

// The result is sized by A.dim() so that apply can write every entry; it gives the b = A·x0 that
// the tests solve for.
std::vector<double> product(const BemOperator& A, const std::vector<double>& x) {
    std::vector<double> y(A.dim());
    A.apply(x, y);
    return y;
}

}  // namespace

// A zero right-hand side must return the zero vector after no steps, with a relative residual of
// exactly 0.0 even though b has zero norm.
TEST(Gmres, ZeroRightHandSideTakesNoStep) {
    const DenseOperator A = test_matrix(5);
    const std::vector<double> b(5, 0.0), d = A.diagonal();
    const auto r = std::get<GmresResult>(gmres(A, b, d, SolverSettings{}));
    EXPECT_EQ(r.steps, 0u);
    EXPECT_EQ(r.x, std::vector<double>(5, 0.0));
    EXPECT_EQ(relative_residual(A, r.x, b), 0.0);
}

// The parameter is the restart length, the second SolverSettings field, with tolerance first and
// max_iter third.
class GmresRestart : public ::testing::TestWithParam<std::size_t> {};

TEST_P(GmresRestart, SolvesTheSystem) {
    const std::size_t n = 12;
    const DenseOperator A = test_matrix(n);
    std::vector<double> x0(n);
    // x0 is the known solution, and b is built from it so that r.x can be compared entry by entry.
    for (std::size_t i = 0; i < n; ++i) x0[i] = std::cos(0.3 * i);
    const std::vector<double> b = product(A, x0);
    const SolverSettings s{1e-12, GetParam(), 1000};
    const auto r = std::get<GmresResult>(gmres(A, b, A.diagonal(), s));
    EXPECT_LE(relative_residual(A, r.x, b), 1e-12);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(r.x[i], x0[i], 1e-10);
    // Every restart length except 1 must converge within 13 steps, one more than n = 12; restart 1
    // only has to stay within max_iter = 1000.
    EXPECT_LE(r.steps, GetParam() == 1 ? 1000u : 13u);
}

// Restart lengths below, equal to and far above n = 12.
INSTANTIATE_TEST_SUITE_P(Lengths, GmresRestart, ::testing::Values(1u, 3u, 12u, 500u));

TEST(Gmres, MaxIterOneOnAHarderSystemDoesNotConverge) {
    const DenseOperator A = test_matrix(8);
    const std::vector<double> b(8, 1.0);
    // One step with an all-ones vector in place of A.diagonal() cannot reach 1e-12, so the outcome
    // is the BemError carrying the not-converged text.
    const auto r = gmres(A, b, std::vector<double>(8, 1.0), SolverSettings{1e-12, 200, 1});
    ASSERT_TRUE(std::holds_alternative<BemError>(r));
    EXPECT_EQ(std::get<BemError>(r).text(), "GMRES did not converge within max_iter");
}

TEST(Gmres, InvalidSettingsFailAtOnce) {
    const DenseOperator A = test_matrix(3);
    const std::vector<double> b(3, 1.0), d(3, 1.0);
    // A zero tolerance, a NaN tolerance and max_iter 0 are each rejected with Kind::NotConverged.
    for (SolverSettings s : {SolverSettings{0.0, 10, 10}, SolverSettings{NAN, 10, 10}, SolverSettings{1e-6, 10, 0}})
        EXPECT_EQ(std::get<BemError>(gmres(A, b, d, s)).kind, BemError::Kind::NotConverged);
}

TEST(Gmres, ExactSolutionInsideACycleEndsItEarly) {
    // The identity: the first Arnoldi step already spans the solution (breakdown, h = 0).
    const DenseOperator I = matrix(3, {1, 0, 0, 0, 1, 0, 0, 0, 1});
    const std::vector<double> b{1, 2, 3};
    const auto r = std::get<GmresResult>(gmres(I, b, std::vector<double>(3, 1.0), SolverSettings{1e-12, 50, 100}));
    EXPECT_EQ(r.steps, 1u);
    EXPECT_EQ(r.x, b);
}

TEST(Gmres, CycleNeverOutgrowsTheStepsLeft) {
    // A restart far beyond max_iter: the same steps and solution as a cycle of max_iter steps,
    // and no storage for the steps that cannot run (a full cycle here would need terabytes).
    const DenseOperator A = test_matrix(12);
    const std::vector<double> b(12, 1.0);
    for (std::size_t max_iter : {1u, 5u, 9u}) {
        const SolverSettings capped{1e-3, max_iter, max_iter}, huge{1e-3, std::size_t{1} << 40, max_iter};
        const GmresOutcome a = gmres(A, b, A.diagonal(), capped), c = gmres(A, b, A.diagonal(), huge);
        // Both runs must agree on success or failure (index 0 is GmresResult), and on success
        // their x and step counts must be bitwise equal.
        ASSERT_EQ(a.index(), c.index());
        if (a.index() == 0) {
            EXPECT_EQ(std::get<GmresResult>(a).x, std::get<GmresResult>(c).x);
            EXPECT_EQ(std::get<GmresResult>(a).steps, std::get<GmresResult>(c).steps);
        }
    }

    // A 2^20-dimensional operator with y = 2x: storage sized by the 2^40 restart rather than the 3
    // steps allowed would be enormous, and one step gives x = b/2 = 0.5 everywhere.
    class Scaling final : public BemOperator {
    public:
        std::size_t dim() const override { return 1u << 20; }
        void apply(std::span<const double> x, std::span<double> y) const override {
            for (std::size_t i = 0; i < x.size(); ++i) y[i] = 2.0 * x[i];
        }
        std::vector<double> diagonal() const override { return std::vector<double>(dim(), 2.0); }
    } S;
    const std::vector<double> ones(S.dim(), 1.0);
    const auto r = std::get<GmresResult>(gmres(S, ones, S.diagonal(), SolverSettings{1e-12, std::size_t{1} << 40, 3}));
    EXPECT_EQ(r.steps, 1u);
    EXPECT_EQ(r.x[12345], 0.5);
}

// With the token in a CancelScope, the first call completes normally; after request(), the same
// call throws diagnostics::Cancelled instead of returning a variant.
TEST(Gmres, StopsBetweenStepsWhenItsCallIsStopped) {
    const DenseOperator A = test_matrix(8);
    diagnostics::CancelToken token;
    diagnostics::CancelScope scope(&token);
    const std::vector<double> b(8, 1.0);
    EXPECT_TRUE(std::holds_alternative<GmresResult>(gmres(A, b, A.diagonal(), SolverSettings{1e-10, 4, 100})));
    token.request();
    EXPECT_THROW(gmres(A, b, A.diagonal(), SolverSettings{1e-10, 4, 100}), diagnostics::Cancelled);
}

TEST(Gmres, NonFiniteSystemIsReported) {
    // A NaN matrix entry must come back as Kind::NonFinite, not as a result.
    const DenseOperator A = matrix(2, {NAN, 0, 0, 1});
    const std::vector<double> b{1, 1};
    EXPECT_EQ(std::get<BemError>(gmres(A, b, std::vector<double>(2, 1.0), SolverSettings{})).kind,
              BemError::Kind::NonFinite);
}

TEST(Operators, DenseAndLocalStage) {
    // K has a zero diagonal and applies row-major. With 1.0 as the second argument, the stage
    // operator drops K, so (1, 2) maps to (4π, 8π).
    const DenseOperator K = matrix(2, {0, 2, 3, 0});
    EXPECT_EQ(K.diagonal(), (std::vector<double>{0, 0}));
    EXPECT_EQ(product(K, {1, 1}), (std::vector<double>{2, 3}));
    // l = 1: the stage operator is 4π I.
    const LocalStageOperator A1(K, 1.0);
    const auto y = product(A1, {1, 2});
    EXPECT_DOUBLE_EQ(y[0], 4 * M_PI);
    EXPECT_DOUBLE_EQ(y[1], 8 * M_PI);
    EXPECT_EQ(A1.dim(), 2u);
}

TEST(Operators, AllocationRefusalIsAMessage) {
    DenseOperator m;
    // 2^31 panels would need 2^62 matrix entries. The refusal comes back as a message starting
    // with the prefix, which rfind at position 0 checks, and m.values stays empty.
    const auto e = allocate_dense(m, std::size_t{1} << 31);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->rfind("cannot allocate a dense BEM matrix", 0), 0u);
    EXPECT_TRUE(m.values.empty());
}
