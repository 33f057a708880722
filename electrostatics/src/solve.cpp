/*
 * Checks a surface electrostatics request, picks one of four boundary-element solves (dense or
 * treecode, local or nonlocal), runs it and packs the reaction-field energy and vertex potentials
 * into a SolveResult. solve_surface checks things in a fixed order: empty input, solver and
 * dielectric settings, fast-summation parameters, the dense memory budget, finite coordinates,
 * triangle indices and areas, topology, then mesh and charge quality. Any failure ends the call
 * with a SolveError in res.outcome, and the advisories gathered before it are kept.
 * SolveError::message turns the error kind, together with its count, gib or verdicts fields, into
 * user text.
 */
#include "electrostatics/solve.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "electrostatics/energy.hpp"
#include "electrostatics/solver.hpp"
#include "electrostatics/treecode.hpp"

namespace es {

// Only InvalidRequest and SolveFailed show the caller's text; every other kind builds its wording
// from count, gib or verdicts. The trailing return covers a kind value that matches none of the
// enumerators.
std::string SolveError::message() const {
    switch (kind) {
        case Kind::InvalidRequest:
        case Kind::SolveFailed: return text;
        case Kind::EmptyInput: return "need at least one triangle and one charge";
        case Kind::DegenerateTriangle:
            return "degenerate (zero-area / collinear) triangle at index " + std::to_string(count);
        case Kind::NonFiniteInput: return "non-finite value in vertices / charge positions / charge values";
        case Kind::NonlocalCavities:
            return std::to_string(count) +
                   " buried cavity / nested component(s) with nonlocal=true: the nonlocal formulation on cavities "
                   "is not yet validated (the cavity science gate is local-only). Use a single-region mesh, or "
                   "the local solve.";
        case Kind::DenseTooLarge:
            return std::to_string(count) + " triangles would allocate ~" + std::to_string(gib) +
                   " GiB of dense matrices (the BEM is O(N\u00b2)); coarsen the mesh or set allow_large to "
                   "override.";
        case Kind::QualityRejected: {
            std::string joined;
            // The verdicts are joined with "; ", so {"a", "b"} gives "a; b", and an empty list
            // leaves nothing after the colon.
            for (std::size_t i = 0; i < verdicts.size(); ++i) joined += (i ? "; " : "") + verdicts[i];
            return "mesh/charge quality unacceptable for a reliable solve: " + joined +
                   ". Fix the mesh/charge placement, or set allow_low_quality to override.";
        }
    }
    return text;
}

namespace {

// Has the same 128-bit type as the byte estimate in solve_surface that it is compared with.
constexpr unsigned __int128 kDenseBudget = 6442450944ULL;  // 6 GiB

// Kinds with fixed wording go through simple with an empty text; count carries the triangle index
// or the tally that message prints.
SolveError make_error(SolveError::Kind k, std::string text, std::size_t count = 0) {
    SolveError e;
    e.kind = k;
    e.text = std::move(text);
    e.count = count;
    return e;
}
SolveError invalid(std::string t) { return make_error(SolveError::Kind::InvalidRequest, std::move(t)); }
SolveError simple(SolveError::Kind k, std::size_t count = 0) { return make_error(k, {}, count); }

// Shortest decimal form, as the advisories show p and θ.

}  // namespace

// The mesh is taken by value because its components may be re-oriented in place before panels are
// built from it.
SolveResult solve_surface(core::surface::SurfaceMesh mesh, const std::vector<PointCharge>& charges,
                          const SolveOptions& o) {
    SolveResult res;
    // Moves the whole result out, so advisories pushed before the failure go back to the caller
    // along with the error.
    auto fail = [&](SolveError e) {
        res.outcome = std::move(e);
        return std::move(res);
    };
    const std::size_t N = mesh.triangles.size();
    if (charges.empty() || N == 0) return fail(simple(SolveError::Kind::EmptyInput));
    if (auto e = check_solver_settings(o.tol, o.restart, o.max_iter)) return fail(invalid(*e));
    static const char* const kNames[4] = {"eps_omega", "eps_sigma", "eps_inf", "lambda"};
    if (auto e = check_dielectric_model(o.model, kNames)) return fail(invalid(*e));
    bool fast = o.fast_summation.has_value();
    FastSummation fs = o.fast_summation.value_or(FastSummation{});
    // Adaptive quadrature exists only on the dense nonlocal path, so this flag both cancels a
    // requested treecode and blocks the automatic switch to the treecode below.
    const bool adaptive_nonlocal = o.nonlocal && o.quadrature.adaptive;
    if (fast) {
        if (fs.p < 1 || fs.p > kMaxTreecodeOrder)
            return fail(invalid("fast_summation.p (expansion order) must be in 1..=" + std::to_string(kMaxTreecodeOrder) +
                                ", got " + std::to_string(fs.p)));
        // The test is negated as a whole so that a NaN theta is rejected as well.
        if (!(std::isfinite(fs.theta) && fs.theta > 0 && fs.theta < 1))
            return fail(invalid("fast_summation.theta must be in (0, 1), got " + shortest_decimal(fs.theta)));
        if (adaptive_nonlocal) {
            fast = false;
            res.advisories.push_back(
                "fast_summation is ignored with quadrature='adaptive' on the nonlocal solve (the treecode near "
                "field is fixed-quadrature); the dense adaptive path is used.");
        }
    }
    {
        // Dense storage estimate: N² doubles of 8 bytes per matrix, with 2 matrices for local and
        // 4 for nonlocal. For N = 20000, local needs 4e8·8·2 = 6.4e9 bytes, just under the budget;
        // nonlocal needs 12.8e9 bytes, which is over, and gib reports 11 because the shift rounds
        // down.
        const unsigned __int128 n2 = static_cast<unsigned __int128>(N) * N;
        const unsigned __int128 bytes = n2 * 8 * (o.nonlocal ? 4 : 2);
        const unsigned long long gib = static_cast<unsigned long long>(bytes >> 30);
        const bool over = bytes > kDenseBudget;
        // Over budget with no explicit choice switches to the treecode at p = 6, θ = 0.5, and
        // allow_large keeps the dense path. An adaptive nonlocal request cannot fall back to the
        // treecode, so it fails with DenseTooLarge unless allow_large is set.
        if (over && !fast && !o.allow_large && !adaptive_nonlocal) {
            fast = true;
            fs = FastSummation{6, 0.5};
            res.advisories.push_back(
                std::to_string(N) + " triangles exceeds the dense BEM memory budget (" + std::to_string(gib) +
                " GiB): auto-enabling the treecode (fast summation, p=6, \u03b8=0.5) \u2014 an O(N)-memory "
                "APPROXIMATE solve (~3e-3 matvec accuracy on the gating ladder). Set allow_large=True to force the "
                "dense matrix-free path instead.");
        } else if (over && adaptive_nonlocal && !o.allow_large) {
            SolveError e = simple(SolveError::Kind::DenseTooLarge, N);
            e.gib = gib;
            return fail(std::move(e));
        }
    }
    // This is the final path flag that the dispatch further down reads.
    const bool treecode = fast && !adaptive_nonlocal;
    // This is only an advisory; the chosen path does not change.
    if (N >= 15000) {
        if (treecode)
            res.advisories.push_back(std::to_string(N) +
                                     " triangles: the treecode (fast summation) is O(N) memory but its matvec is "
                                     "traversal-bound \u2014 this will be slow per GMRES iteration.");
        else
            res.advisories.push_back(
                std::to_string(N) +
                " triangles: the dense BEM is O(N\u00b2) in memory and time \u2014 this will be slow/RAM-heavy. Over "
                "the dense budget it switches to the O(N)-memory matrix-free GPU solve if a CUDA device is present "
                "(slower per solve, but uncapped in mesh size).");
    }
    for (const Vec3& v : mesh.vertices)
        for (double c : v)
            if (!std::isfinite(c)) return fail(simple(SolveError::Kind::NonFiniteInput));
    for (const PointCharge& q : charges)
        if (!std::isfinite(q.x) || !std::isfinite(q.y) || !std::isfinite(q.z) || !std::isfinite(q.q))
            return fail(simple(SolveError::Kind::NonFiniteInput));
    const std::size_t V = mesh.vertices.size();
    // An out-of-range vertex index is reported as DegenerateTriangle with that triangle's index,
    // the same way as a zero-area triangle.
    for (std::size_t t = 0; t < N; ++t) {
        const Triangle& tri = mesh.triangles[t];
        if (tri[0] >= V || tri[1] >= V || tri[2] >= V)
            return fail(simple(SolveError::Kind::DegenerateTriangle, t));
        const Vec3& a = mesh.vertices[tri[0]];
        const Vec3 c = cross(mesh.vertices[tri[1]] - a, mesh.vertices[tri[2]] - a);
        const double n2 = norm2(c);
        // norm2 of the edge cross product is four times the squared area. !(n2 > 0) also catches
        // NaN, and the sqrt test catches a squared norm that overflowed to infinity.
        if (!(n2 > 0) || !std::isfinite(std::sqrt(n2))) return fail(simple(SolveError::Kind::DegenerateTriangle, t));
    }
    SurfaceSolution sol;
    sol.topology = mesh_topology_report(mesh);
    // Re-orientation is tried only on watertight, oriented meshes. The topology report is
    // recomputed afterwards so that it describes the flipped mesh.
    if (sol.topology.watertight && sol.topology.oriented && core::surface::orient_components_outward(mesh)) {
        res.advisories.push_back(
            "one or more mesh components were re-oriented outward-from-solute (by nesting parity) so the "
            "double-layer sign is correct.");
        sol.flipped_to_outward = true;
        sol.topology = mesh_topology_report(mesh);
    }
    // Panels are built only after any re-orientation, so they take the final vertex order of each
    // triangle.
    const std::vector<Panel> panels = panels_from_mesh(mesh.triangles, mesh.vertices);
    sol.charge_components = assign_charges_to_components(charges, mesh);
    // Cavities are known only once the topology report exists, so this rejection comes after
    // orientation.
    if (o.nonlocal && sol.topology.n_cavities > 0)
        return fail(simple(SolveError::Kind::NonlocalCavities, sol.topology.n_cavities));
    sol.quality = mesh_quality_report(panels, charges);
    // Every topology and quality verdict becomes an advisory. Only the ones that
    // fatal_verdict_texts returns can stop the solve, and allow_low_quality overrides even those.
    std::vector<GateVerdict> verdicts = topology_verdicts(sol.topology);
    for (GateVerdict& v : quality_verdicts(sol.quality)) verdicts.push_back(std::move(v));
    for (const GateVerdict& v : verdicts) res.advisories.push_back("mesh/charge quality: " + v.message);
    std::vector<std::string> fatal = fatal_verdict_texts(verdicts);
    if (!fatal.empty() && !o.allow_low_quality) {
        SolveError e = simple(SolveError::Kind::QualityRejected);
        e.verdicts = std::move(fatal);
        return fail(std::move(e));
    }
    const SolverSettings settings{o.tol, o.restart, o.max_iter};
    BemOutcome outcome;
    // The treecode versus dense choice comes first, then local versus nonlocal.
    if (treecode && !o.nonlocal) {
        outcome = solve_local_treecode(panels, charges, settings, fs.p, o.model.eps_omega, o.model.eps_sigma, fs.theta);
    } else if (treecode) {
        outcome = solve_nonlocal_treecode(panels, charges, o.model, settings, fs.p, fs.theta);
    } else if (!o.nonlocal) {
        outcome = solve_local_dense(panels, charges, o.model.eps_omega, o.model.eps_sigma, settings);
    } else {
        outcome = solve_nonlocal_dense(panels, charges, o.model, settings, o.quadrature);
    }
    // A solver error becomes SolveFailed with the solver's own text.
    if (auto* e = std::get_if<BemError>(&outcome)) {
        return fail(make_error(SolveError::Kind::SolveFailed, e->text()));
    }
    const BemSolution& bem = std::get<BemSolution>(outcome);
    sol.iterations = bem.iterations;
    sol.residual = bem.residual;
    sol.converged = bem.converged;
    sol.capped_panels = bem.capped_panels;
    sol.quadrature = bem.quadrature.adaptive ? "adaptive" : "fixed";
    sol.n_elements = N;
    sol.rfenergy = reaction_field_energy(panels, charges, bem);
    sol.surface_potential = vertex_surface_potential(mesh.vertices, panels, bem);
    // A solve that did not converge still returns a solution with converged = false; only a
    // non-finite energy or potential turns into an error.
    bool finite = std::isfinite(sol.rfenergy);
    for (double v : sol.surface_potential) finite = finite && std::isfinite(v);
    if (!finite) return fail(make_error(SolveError::Kind::SolveFailed, "solve produced a non-finite energy / potential"));
    res.outcome = std::move(sol);
    return res;
}

}  // namespace es
