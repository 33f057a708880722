// The atom site loop: one row per atom, read into models, chains, residues, conformers and
// atoms of the structure being built.
#pragma once

#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "brelix/mmcif.hpp"
#include "brelix/model.hpp"
#include "diagnostics/error.hpp"
#include "hash.hpp"

namespace brelix::mmcif {

// Open-addressing index over a vector that only grows. It stores indices and 32 hash
// bits; entries are compared through the caller's predicate.
class IndexTable {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    template <class Eq>
    std::size_t find(std::uint64_t hash, Eq&& eq) const {
        if (slots_.empty()) return npos;
        const auto h = static_cast<std::uint32_t>(hash);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            const Slot& s = slots_[i];
            if (s.index == 0) return npos;
            if (s.hash == h && eq(s.index - 1)) return s.index - 1;
        }
    }
    // False when the index does not fit in 32 bits.
    bool insert(std::uint64_t hash, std::size_t index);
    std::size_t size() const { return size_; }

private:
    struct Slot {
        std::uint32_t index = 0;  // entry + 1; 0 is empty
        std::uint32_t hash = 0;
    };
    void place(Slot s);
    std::vector<Slot> slots_;
    std::size_t size_ = 0;
};

class AtomSiteReader {
public:
    AtomSiteReader(std::span<const std::string_view> names, PDB& pdb, bool discard_hydrogens,
                   bool only_first_model);
    void row(std::span<const Value> row);
    // The errors found, merged as they were found.
    diagnostics::ErrorList finish();

    enum Column : int {
        AltId,
        Aniso11, Aniso12, Aniso13, Aniso21, Aniso22, Aniso23, Aniso31, Aniso32, Aniso33,
        LabelAsym,
        AuthAsym,
        BIso,
        Charge,
        CompId,
        Group,
        Id,
        InsCode,
        ModelNum,
        AtomId,
        Occupancy,
        LabelSeq,
        AuthSeq,
        TypeSymbol,
        CartnX, CartnY, CartnZ,
        kColumns
    };

private:
    AtomCounterBlock counters_;
    struct ChainSlot {
        IndexTable residues;  // built when a long chain is searched
        std::size_t last = IndexTable::npos;
        std::int64_t max_serial = INT64_MIN;  // a larger number is a new residue
    };
    struct ModelSlot {
        std::size_t index = 0;  // into pdb.models
        std::uint64_t next_serial = 0;
        IndexTable chains;
        std::vector<ChainSlot> chain_slots;
        std::size_t last_chain = IndexTable::npos;
    };

    void add(diagnostics::StructureError e);
    void add_row_error(const char* short_text, const char* long_text, std::size_t row,
                       diagnostics::ErrorLevel level = diagnostics::ErrorLevel::InvalidatingError);
    ModelSlot& model_slot(std::uint64_t number);
    std::size_t chain_index(ModelSlot& slot, std::string_view id);
    Residue& residue_for(ModelSlot& slot, std::size_t chain, std::int64_t serial,
                         const std::optional<std::string>& insertion);
    void note_id(std::string_view id);
    // Trims the atom lists of the residue that was filled last: atom lists grow by doubling,
    // and large files are mostly made of residues that are complete once left.
    void settle_open_residue();
    // Gives the chain of the rows without a chain name the first free name of its model.
    void name_unnamed_chains();

    PDB& pdb_;
    const bool discard_hydrogens_;
    const bool only_first_model_;
    std::array<int, kColumns> col_;
    bool skip_ = false;
    bool stopped_ = false;
    std::size_t row_index_ = 0;
    std::optional<std::uint64_t> first_model_;
    std::uint64_t total_residues_ = 0;
    diagnostics::ErrorList errors_;
    std::array<std::string, kColumns> scratch_;

    std::unordered_map<std::uint64_t, ModelSlot, SeededHash> models_;
    struct Location {
        std::size_t model = 0, chain = 0, residue = 0;
        bool operator==(const Location&) const = default;
    };
    std::optional<Location> open_residue_;
    std::uint64_t last_model_number_ = 0;
    ModelSlot* last_model_ = nullptr;

    // Atom identifiers seen once and more than once: small decimal ids in bitmaps, the rest
    // in hash sets.
    std::vector<std::uint64_t> seen_bits_, repeated_bits_;
    std::unordered_set<std::string, SeededHash, std::equal_to<>> seen_, repeated_;
    std::size_t repeated_count_ = 0;
    std::size_t unnamed_rows_ = 0;
};

}  // namespace brelix::mmcif
