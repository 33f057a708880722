// The PDB parser: lexed lines in, one structure (or the errors that refuse it) out.
#pragma once

#include <array>
#include <unordered_set>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brelix/pdb_lexer.hpp"
#include "brelix/read.hpp"
#include "read/pdb/annotations.hpp"

namespace brelix::pdb {

enum class LineStatus { Continue, Stop, Failed };

class Parser {
public:
    // `source_name` names the file in every error context (none for compressed input).
    Parser(const ReadOptions& options, std::optional<std::string> source_name);

    // One line without its terminator. Stop: the rest of the input is not wanted (only the
    // first model is read); Failed: the line is not UTF-8 (call `read_failure`).
    LineStatus line(std::string_view text);

    // The end of input: finishing steps, validation and the strictness rule.
    ReadResult finish();
    // The input could not be read at the line after the last one handled.
    ReadResult read_failure() const;

private:
    AtomCounterBlock counters_;
    struct ResidueKey {
        std::int64_t serial;
        std::uint16_t insertion;  // 0 for none, 256 + byte otherwise
        bool operator==(const ResidueKey&) const = default;
    };
    // Open-addressing map from residue key to the residue's index in its chain.
    class ResidueIndex {
    public:
        std::uint32_t find(const ResidueKey& k) const;  // kMissing when absent
        void insert(const ResidueKey& k, std::uint32_t value);
        static constexpr std::uint32_t kMissing = UINT32_MAX;

    private:
        struct Slot {
            std::int64_t serial;
            std::uint32_t value;  // kMissing marks an empty slot
            std::uint16_t insertion;
        };
        static std::size_t hash(const ResidueKey& k) {
            std::uint64_t h = (static_cast<std::uint64_t>(k.serial) ^
                               (static_cast<std::uint64_t>(k.insertion) << 48)) *
                              0x9E3779B97F4A7C15ULL;
            return static_cast<std::size_t>(h >> 32);
        }
        std::vector<Slot> slots_;
        std::size_t used_ = 0;
    };
    struct ChainBuild {
        char id;
        std::vector<Residue> residues;
        ResidueIndex index;
        ResidueKey last_key{0, 0};
        std::uint32_t last_residue = ResidueIndex::kMissing;
    };
    struct MatrixBuild {
        std::uint64_t serial;
        std::array<std::optional<std::array<double, 4>>, 3> rows;
        bool given = false;
    };
    using Rows = std::array<std::optional<std::array<double, 4>>, 3>;

    diagnostics::ErrorContext whole_line(std::string_view text) const;
    void add_error(diagnostics::ErrorLevel level, std::string short_desc, std::string long_desc,
                   diagnostics::ErrorContext context);
    void place_atom(const LexAtom& a, std::string_view text);
    void add_anisou(const LexAnisou& a, std::string_view text);
    void finish_model(const diagnostics::ErrorContext* context);
    void master_checks(const LexMaster& m, std::string_view text);
    ChainBuild& chain_for(char id);
    void reset_model_state();

    ReadOptions options_;
    std::optional<std::string> source_;
    diagnostics::ErrorContext file_context_;
    diagnostics::ErrorList errors_;
    diagnostics::ErrorList line_errors_;
    LexItem item_;
    PDB pdb_;
    std::size_t index_ = 0;  // lines handled so far

    std::uint64_t model_serial_ = 0;
    std::unordered_set<std::uint64_t> model_serials_;
    std::vector<ChainBuild> chains_;
    std::array<std::int32_t, 256> chain_slot_;

    char default_chain_ = 'A';
    char next_chain_ = 'B';
    bool chains_exhausted_ = false;

    std::uint64_t atom_offset_ = 0;
    std::int64_t residue_offset_ = 0;
    std::uint64_t previous_atom_serial_ = 0;
    std::int64_t previous_residue_serial_ = 0;
    std::uint64_t atom_records_ = 0;

    // The conformer that receives atoms arriving in a row for one chain, residue, raw
    // residue name and location; they go straight in.
    struct Run {
        bool active = false;
        bool fresh = false;  // the conformer was empty when the run began
        std::size_t chain = 0, residue = 0, conformer = 0;
        char chain_id = 0;
        ResidueKey key{0, 0};
        std::string residue_name;  // as read
        std::optional<char> alternative_location;
    } run_;
    std::vector<Atom>& run_atoms() {
        return chains_[run_.chain].residues[run_.residue].conformers[run_.conformer].atoms;
    }
    void end_run();
    // Conformer sizes by residue name: a new conformer reserves what the last one of its
    // name held, so residues are allocated once at their exact size.
    struct SizeHint {
        std::uint64_t name = 0;
        std::uint32_t size = 0;
    };
    std::array<SizeHint, 256> size_hints_{};
    static std::uint64_t name_key(std::string_view name);
    Atom scratch_;

    // Serials of the current model rose strictly so far, so they are unique.
    bool serials_increasing_ = true;
    bool any_atom_in_model_ = false;
    std::uint64_t max_serial_ = 0;
    Rows scale_, origx_;
    std::vector<MatrixBuild> matrices_;
    Annotations annotations_;
};

}  // namespace brelix::pdb
