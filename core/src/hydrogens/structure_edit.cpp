/*
 * Edits a PDB in place. collapse_altlocs reduces every residue of every model to one conformer and
 * clears its alternate-location label. select_model keeps a single model. collapse_altlocs returns
 * the number of residues it changed, and select_model returns whether it changed anything.
 */
#include "core/hydrogens/structure_edit.hpp"

#include <utility>

namespace core::hyd {

namespace {

// Averages atom occupancy over the conformer. A conformer without atoms scores 0.
double mean_occupancy(const brelix::Conformer& c) {
    if (c.atoms.empty()) return 0.0;
    double sum = 0;
    for (const brelix::Atom& a : c.atoms) sum += a.occupancy;
    return sum / static_cast<double>(c.atoms.size());
}

}  // namespace

std::size_t collapse_altlocs(brelix::PDB& pdb, bool by_occupancy) {
    std::size_t changed = 0;
    for (brelix::Model& model : pdb.models)
        for (brelix::Chain& chain : model.chains)
            for (brelix::Residue& res : chain.residues) {
                auto& confs = res.conformers;
                if (confs.size() >= 2) {
                    std::size_t keep = 0;
                    // Without by_occupancy, the first conformer is kept.
                    if (by_occupancy) {
                        double best = mean_occupancy(confs[0]);
                        for (std::size_t i = 1; i < confs.size(); ++i) {
                            const double m = mean_occupancy(confs[i]);
                            // Ties go to the later conformer: with mean occupancies 0.5 and 0.5,
                            // index 1 is kept.
                            if (!(best > m)) {
                                best = m;
                                keep = i;
                            }
                        }
                    }
                    brelix::Conformer kept = std::move(confs[keep]);
                    kept.alternative_location.reset();
                    confs.clear();
                    confs.push_back(std::move(kept));
                    ++changed;
                } else if (confs.size() == 1 && confs[0].alternative_location) {
                    confs[0].alternative_location.reset();
                    ++changed;
                }
            }
    return changed;
}

bool select_model(brelix::PDB& pdb, std::uint64_t index) {
    const std::size_t n = pdb.models.size();
    // Returns false and leaves pdb unchanged when there is at most one model or index is out of
    // range.
    if (n <= 1 || index >= n) return false;
    brelix::Model kept = std::move(pdb.models[static_cast<std::size_t>(index)]);
    pdb.models.clear();
    pdb.models.push_back(std::move(kept));
    return true;
}

}  // namespace core::hyd
