// Boundary-element operators: the common interface, dense matrices, the composed operators of
// the local and nonlocal models, and the molecular potentials of the point charges.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "electrostatics/config.hpp"
#include "electrostatics/panels.hpp"

namespace es {

inline constexpr double kTwoPi = 6.283185307179586;

class BemOperator {
public:
    virtual ~BemOperator() = default;
    virtual std::size_t dim() const = 0;
    // y = A x (overwritten).
    virtual void apply(std::span<const double> x, std::span<double> y) const = 0;
    virtual std::vector<double> diagonal() const = 0;
};

class DenseOperator final : public BemOperator {
public:
    std::vector<double> values;  // row-major N × N
    std::size_t n = 0;
    std::size_t dim() const override { return n; }
    void apply(std::span<const double> x, std::span<double> y) const override;
    std::vector<double> diagonal() const override;
};

// Zero-filled n × n storage, or a "cannot allocate …" text when the size overflows, exceeds the
// machine's memory or the allocation fails.
std::optional<std::string> allocate_dense(DenseOperator& op, std::size_t n);

struct LaplaceMatrices {
    DenseOperator V, K;
};
struct YukawaMatrices {
    DenseOperator V, K;
    std::size_t capped = 0;
};

// Error text instead of matrices when the storage cannot be had.
std::optional<std::string> assemble_laplace_matrices(std::span<const Panel> panels, LaplaceMatrices& out);
std::optional<std::string> assemble_regular_yukawa_matrices(std::span<const Panel> panels, double kappa,
                                                            const QuadratureRule& rule, YukawaMatrices& out);

struct MolecularPotentials {
    std::vector<double> u_mol, q_mol;
};
MolecularPotentials molecular_potentials(std::span<const Panel> panels, std::span<const PointCharge> charges,
                                         double eps_omega);

// A1 x = 2π(1 + l)x + (l − 1)K x.
class LocalStageOperator final : public BemOperator {
public:
    LocalStageOperator(const BemOperator& K, double l) : K_(K), l_(l) {}
    std::size_t dim() const override { return K_.dim(); }
    void apply(std::span<const double> x, std::span<double> y) const override;
    std::vector<double> diagonal() const override;

private:
    const BemOperator& K_;
    double l_;
};

// The 3N block system of the nonlocal model over [u; q; w].
class NonlocalBlockOperator final : public BemOperator {
public:
    NonlocalBlockOperator(const BemOperator& V, const BemOperator& K, const BemOperator& VY, const BemOperator& KY,
                          double eps_omega, double eps_sigma, double eps_inf)
        : V_(V), K_(K), VY_(VY), KY_(KY), eo_(eps_omega), es_(eps_sigma), ei_(eps_inf) {}
    std::size_t dim() const override { return 3 * V_.dim(); }
    void apply(std::span<const double> x, std::span<double> y) const override;
    std::vector<double> diagonal() const override;

private:
    const BemOperator &V_, &K_, &VY_, &KY_;
    double eo_, es_, ei_;
};

}  // namespace es
