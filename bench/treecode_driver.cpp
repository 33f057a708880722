// Timing driver of bench_treecode.py: one local or nonlocal solve or one pair of operator products
// on an OFF mesh with a centred unit charge, in a pool of the given size; prints one JSON line.
#include <sys/resource.h>
#include <tbb/task_arena.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "electrostatics/energy.hpp"
#include "electrostatics/files.hpp"
#include "electrostatics/solver.hpp"
#include "electrostatics/treecode.hpp"

using namespace es;

int main(int argc, char** argv) {
    // Needs a mesh path, a mode and a thread count; any mode other than the listed ones runs the
    // local treecode solve.
    if (argc < 4) {
        std::fprintf(stderr, "usage: treecode_driver mesh.off dense|tree|nonlocal|apply|yukawa-apply threads\n");
        return 2;
    }
    const std::string mode = argv[2];
    const int threads = std::atoi(argv[3]);
    auto read = read_off(argv[1]);
    if (auto* e = std::get_if<FileError>(&read)) {
        std::fprintf(stderr, "%s\n", e->message.c_str());
        return 1;
    }
    const MeshData& m = std::get<MeshData>(read);
    const std::vector<Panel> panels = panels_from_mesh(m.triangles, m.vertices);
    const std::vector<PointCharge> charges{{0, 0, 0, 1.0}};
    // Every solve and operator product below runs inside this arena, so its work is limited to the
    // given number of threads.
    tbb::task_arena arena(threads);
    double seconds = 0, energy = 0;
    std::size_t iterations = 0;
    arena.execute([&] {
        // In the solve modes the time covers setup and solve together; the apply modes restart the
        // clock after building the operators.
        const auto t0 = std::chrono::steady_clock::now();
        if (mode == "apply") {
            const TreecodeOperator K(panels, LayerKind::Double, 6, 0.5), V(panels, LayerKind::Single, 6, 0.5);
            std::vector<double> x(panels.size(), 1.0), y(panels.size());
            const auto t1 = std::chrono::steady_clock::now();
            K.apply(x, y);
            // Only the time of the two products is reported; in these modes energy and iterations
            // stay 0 in the output.
            V.apply(x, y);
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
            return;
        }
        if (mode == "yukawa-apply") {
            const DielectricModel model;
            // The screening constant is derived from the default dielectric model as
            // sqrt(eps_sigma / eps_inf) / lambda.
            const double kappa = std::sqrt(model.eps_sigma / model.eps_inf) / model.lambda;
            const YukawaTreecodeOperator K(panels, LayerKind::Double, 6, kappa, 0.5),
                V(panels, LayerKind::Single, 6, kappa, 0.5);
            std::vector<double> x(panels.size(), 1.0), y(panels.size());
            const auto t1 = std::chrono::steady_clock::now();
            K.apply(x, y);
            V.apply(x, y);
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
            return;
        }
        const SolverSettings s{1e-7, 200, 10000};
        // Each solve takes the panels, the single unit charge and the same settings s.
        BemOutcome r = mode == "dense"      ? solve_local_dense(panels, charges, 1.0, 78.0, s)
                       : mode == "nonlocal" ? solve_nonlocal_treecode(panels, charges, DielectricModel{}, s, 6, 0.5)
                                            : solve_local_treecode(panels, charges, s, 6, 1.0, 78.0, 0.5);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (auto* e = std::get_if<BemError>(&r)) {
            std::fprintf(stderr, "%s\n", e->text().c_str());
            // Exits from inside the arena, so no JSON line is printed when the solve fails.
            std::exit(1);
        }
        const BemSolution& sol = std::get<BemSolution>(r);
        iterations = sol.iterations;
        // The energy is computed after the clock is read, so it is not part of the timed seconds.
        energy = reaction_field_energy(panels, charges, sol);
    });
    rusage ru{};
    // Peak memory comes from the process's maximum resident set size, taken as KiB and divided by
    // 1024 to give MiB.
    getrusage(RUSAGE_SELF, &ru);
    std::printf("{\"n\": %zu, \"seconds\": %.4f, \"energy\": %.10g, \"iterations\": %zu, \"peak_mib\": %.1f}\n",
                panels.size(), seconds, energy, iterations, ru.ru_maxrss / 1024.0);
    return 0;
}
