// The .kmi file: a k-mer index on disk, written once and mapped read-only afterwards.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "search/alphabet.hpp"
#include "search/kmer.hpp"
#include "search/mapped_file.hpp"

namespace search {

inline constexpr std::size_t kKmiHeaderSize = 64;
inline constexpr std::uint32_t kKmiVersion = 2;
inline constexpr std::size_t kReducerPrologue = 12;

// A refused open or write; the text is complete ("bad magic: ...", "io error: ...").
struct KmiFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A posting range that leaves its section: only a damaged file that passed the open's checks.
struct KmiCorrupt : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct KmiIndexView {
    MappedFile map;
    std::uint32_t alphabet_size = 0;
    std::uint32_t kmer_size = 0;
    std::uint64_t table_size = 0;
    std::uint64_t n_entries = 0;
    std::uint64_t offsets_byte_pos = 0;
    std::uint64_t entries_seq_id_pos = 0;
    std::uint64_t entries_pos_pos = 0;
    std::optional<ReducerSection> reducer;
    // index_fingerprint of the database the index was built from; 0 when not recorded.
    std::uint32_t db_fingerprint = 0;
    KmerEncoder encoder;

    // Calls f(target id, position) for every posting of `code`, in file order.
    template <class F>
    void for_each_posting(std::uint64_t code, F&& f) const {
        if (code >= table_size) return;
        const std::uint8_t* base = map.bytes().data();
        std::uint64_t start, end;
        std::memcpy(&start, base + offsets_byte_pos + 8 * code, 8);
        std::memcpy(&end, base + offsets_byte_pos + 8 * (code + 1), 8);
        start = from_le(start);
        end = from_le(end);
        if (end <= start) return;
        if (end > n_entries) corrupt_range(code, end);
        const std::uint8_t* ids = base + entries_seq_id_pos;
        const std::uint8_t* pos = base + entries_pos_pos;
        for (std::uint64_t i = start; i < end; ++i) {
            std::uint32_t id;
            std::uint16_t p;
            std::memcpy(&id, ids + 4 * i, 4);
            std::memcpy(&p, pos + 2 * i, 2);
            f(from_le(id), from_le(p));
        }
    }

private:
    template <class T>
    static T from_le(T v) {
        if constexpr (std::endian::native == std::endian::big) {
            if constexpr (sizeof(T) == 8) return __builtin_bswap64(v);
            else if constexpr (sizeof(T) == 4) return __builtin_bswap32(v);
            else return __builtin_bswap16(v);
        }
        return v;
    }
    [[noreturn]] void corrupt_range(std::uint64_t code, std::uint64_t end) const;
};

KmiIndexView open_kmi_file(const std::string& path);

// Written to a temporary file beside `path` and renamed over it, so readers never see a
// partial index. `db_fingerprint` ties the file to its database (0: not tied).
void write_kmi_file(const std::string& path, const KmerIndex& index,
                    const std::optional<ReducedAlphabet>& reduced, std::uint32_t db_fingerprint = 0);

}  // namespace search
