// The search engine: options, target source, construction, the query pipeline and MSA rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "search/alphabet.hpp"
#include "search/kmer.hpp"
#include "search/kmi.hpp"
#include "search/mmseqs_db.hpp"

namespace search {

struct SearchOptions {
    std::size_t k = 6;
    std::optional<std::size_t> reduce_to = 13;
    float bit_factor = 2.0f;
    std::int32_t gap_open = -11;
    std::int32_t gap_extend = -1;
    std::int32_t min_score = 0;
    std::optional<std::size_t> max_prefilter_hits = 1000;
    std::optional<std::size_t> max_results;
    bool use_gpu = true;
};

// Largest offsets table a built index may allocate: 2 GiB at 8 bytes per entry, enough for
// 21^6 and 13^7 codes.
inline constexpr std::uint64_t kMaxTableSize = std::uint64_t{1} << 28;

// A refused construction or query; the message is complete and the connector raises it as
// ValueError with its own prefix.
struct SearchFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct InMemoryTargets {
    std::unordered_map<std::uint32_t, std::vector<std::uint8_t>> by_id;
};

// Targets fetched from a database by key: binary search over the sorted keys.
struct DatabaseTargets {
    MmseqsDb db;
    std::vector<std::uint32_t> sorted_keys;
    std::vector<std::uint32_t> positions;  // index entry of each sorted key
};

using TargetSource = std::variant<InMemoryTargets, DatabaseTargets>;
// Built in memory, or a mapped .kmi file.
using IndexStorage = std::variant<KmerIndex, KmiIndexView>;

struct SearchEngine {
    SearchOptions options;
    ResidueAlphabet alphabet;
    std::vector<std::int32_t> scores;  // 21 x 21, query code major
    std::optional<ReducedAlphabet> reduced;
    std::uint32_t kmer_alphabet_size = 0;
    std::uint8_t skip_code = 0;
    IndexStorage index;
    TargetSource targets;

    std::size_t target_count() const;
    // Full residue codes of a target, or nullopt. `scratch` holds codes decoded on the fly.
    const std::vector<std::uint8_t>* fetch_target(std::uint32_t id,
                                                  std::vector<std::uint8_t>& scratch) const;
};

struct IdSequence {
    std::uint32_t id;
    std::string sequence;
};

// Checks the options that no conversion can refuse; throws SearchFailure without prefix.
void check_options(const SearchOptions& options);

// The pairs constructor; a BuildError throws SearchFailure with its text.
SearchEngine build_engine_from_pairs(std::vector<IdSequence> pairs, const SearchOptions& options);

// Encodes and indexes every database sequence; failures throw SearchFailure with the text of
// the engine error ("mmseqs DB open failed: ...", "search engine build failed: ...", ...).
SearchEngine build_engine_from_db(const std::string& prefix, const SearchOptions& options);

// Maps the database and a .kmi file written for it; nothing is indexed or loaded.
SearchEngine open_engine_with_kmi(const std::string& db_prefix, const std::string& kmi_path,
                                  const SearchOptions& options);

// Throws KmiFailure ("io error: ...") on failure, also when the index is a mapped file.
void write_kmer_index(const SearchEngine& engine, const std::string& path);

enum class CigarKind : std::uint8_t { M = 0, I = 1, D = 2 };
struct CigarOp {
    CigarKind op;
    std::size_t len;
};

struct SearchHit {
    std::vector<CigarOp> cigar;
    std::size_t query_start = 0, query_end = 0;
    std::size_t target_start = 0, target_end = 0;
    std::int32_t score = 0;
    std::uint32_t target_id = 0;
    std::uint32_t prefilter_score = 0;
    std::int32_t best_diagonal = 0;
    std::int32_t ungapped_score = 0;
};

std::string cigar_text(const std::vector<CigarOp>& cigar);

// The longest query a search accepts, so a traceback stays bounded like a target's.
std::size_t max_query_length(const SearchEngine& engine);

// A damaged mapped index throws KmiCorrupt.
std::vector<SearchHit> search_query(const SearchEngine& engine,
                                    std::span<const std::uint8_t> query_codes);

struct MsaBundle {
    std::size_t query_len = 0;
    std::size_t n_seqs = 0;
    std::vector<std::uint8_t> aatype;
    std::vector<float> seq_mask;
    std::vector<std::uint8_t> msa;
    std::vector<std::uint8_t> deletion_matrix;
    std::vector<float> msa_mask;
};

MsaBundle build_msa(const SearchEngine& engine, std::span<const std::uint8_t> query_codes,
                    std::size_t max_seqs, std::uint8_t gap_idx);

}  // namespace search
