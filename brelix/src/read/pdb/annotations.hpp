// Sequence and annotation records of a PDB file (DBREF, DBREF1, DBREF2, SEQADV, SEQRES,
// MODRES, SSBOND): gathered while the lines are read, applied once the coordinates stand.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brelix/model.hpp"
#include "brelix/pdb_lexer.hpp"
#include "diagnostics/error.hpp"

namespace brelix::pdb {

// The chain with this id in the first model that has one.
Chain* first_chain(PDB& pdb, std::string_view id);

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

    struct Reference {
        std::string chain;
        DatabaseReference reference;
        bool complete = false;
    };
    struct SeqresRecord {
        std::uint64_t serial = 0;
        std::uint64_t count = 0;
        std::vector<std::string> names;  // raw, blanks kept
        std::string line;                // the whole line, for the mismatch report
        std::size_t line_index = 0;
    };
    struct SeqresChain {
        char id = ' ';
        std::vector<SeqresRecord> records;
        // Numbering span of every complete reference this chain received (a chimeric
        // construct has several); only meaningful when `referenced`.
        bool referenced = false;
        std::int64_t start = 0, end = 0;
        std::vector<std::int64_t> untracked;  // numbers of differences without database residue
    };

private:
    void collect_dbref2(LexDbref2& item, diagnostics::ErrorContext& context,
                        diagnostics::ErrorList& errors);
    void collect_seqadv(LexSeqadv& item, diagnostics::ErrorContext& context,
                        diagnostics::ErrorList& errors);
    void validate_seqres(PDB& pdb, const diagnostics::ErrorContext& file_context,
                         diagnostics::ErrorList& errors);
    void apply_modres(PDB& pdb, diagnostics::ErrorList& errors);
    void apply_ssbond(PDB& pdb, diagnostics::ErrorList& errors);

    std::vector<Reference> references_;
    std::vector<SeqresChain> seqres_;      // in order of first appearance
    std::array<std::int32_t, 256> seqres_slot_ = make_slots();
    std::vector<Collected<LexModres>> modres_;
    std::vector<Collected<LexSSBond>> ssbond_;

    static std::array<std::int32_t, 256> make_slots() {
        std::array<std::int32_t, 256> a{};
        a.fill(-1);
        return a;
    }
};

}  // namespace brelix::pdb
