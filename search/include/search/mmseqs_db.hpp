// Reader of sequence databases in the MMseqs2 layout: data blob, .index, .dbtype and the
// optional .lookup and .source side files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "search/mapped_file.hpp"

namespace search {

struct DbIndexEntry {
    std::uint32_t key;
    std::uint64_t offset;
    std::uint64_t length;
};
struct DbLookupEntry {
    std::uint32_t key;
    std::string name;
    std::uint32_t file;
};
struct DbSourceEntry {
    std::uint32_t file;
    std::string name;
};

struct MmseqsDb {
    std::string prefix;
    std::vector<DbIndexEntry> index;
    MappedFile data;  // empty for an empty blob
    std::int32_t dbtype = 0;
    std::optional<std::vector<DbLookupEntry>> lookup;
    std::optional<std::vector<DbSourceEntry>> source;

    // The bytes of an entry, bounds checked at open.
    std::span<const std::uint8_t> entry_bytes(const DbIndexEntry& e) const {
        return data.bytes().subspan(static_cast<std::size_t>(e.offset),
                                    static_cast<std::size_t>(e.length));
    }
};

// Failures throw DbFailure with the complete text ("io error: ...", "malformed index line: ...").
struct DbFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

MmseqsDb open_mmseqs_db(const std::string& prefix);
// A 32-bit fingerprint of the entry count and every (key, offset, length) of the .index, in
// order; never 0, which a .kmi header uses for "not tied to a database".
std::uint32_t index_fingerprint(const MmseqsDb& db);
std::vector<DbLookupEntry> read_lookup_file(const std::string& path);
std::vector<DbSourceEntry> read_source_file(const std::string& path);

}  // namespace search
