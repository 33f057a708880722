// Sequence and annotation records of a PDB file (DBREF, DBREF1, DBREF2, SEQADV, SEQRES,
// MODRES, SSBOND): gathered while the lines are read, applied once the coordinates stand.
#pragma once

#include <cstddef>
#include <vector>

#include "brelix/model.hpp"
#include "brelix/pdb_lexer.hpp"
#include "diagnostics/error.hpp"

namespace brelix::pdb {

template <class T>
struct Collected {
    T item;
    diagnostics::ErrorContext context;  // the whole line
    std::size_t line_index = 0;         // 0-based
};

class Annotations {
public:
    // Takes one annotation item (any of the seven kinds) with its line context.
    void collect(LexItem&& item, diagnostics::ErrorContext context, std::size_t line_index,
                 diagnostics::ErrorList& errors);

    // Gives the database references to their chains; runs before the conformer merge.
    void assign_database_references(PDB& pdb, diagnostics::ErrorList& errors);
    // SEQRES validation, MODRES and SSBOND; run after the conformer merge, in this order.
    void apply(PDB& pdb, const diagnostics::ErrorContext& file_context,
               diagnostics::ErrorList& errors);

private:
    std::vector<Collected<LexDbref>> dbref_;
    std::vector<Collected<LexDbref1>> dbref1_;
    std::vector<Collected<LexDbref2>> dbref2_;
    std::vector<Collected<LexSeqadv>> seqadv_;
    std::vector<Collected<LexSeqres>> seqres_;
    std::vector<Collected<LexModres>> modres_;
    std::vector<Collected<LexSSBond>> ssbond_;
};

}  // namespace brelix::pdb
