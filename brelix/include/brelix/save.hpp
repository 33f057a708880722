// Writing structures as PDB and mmCIF files.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "brelix/model.hpp"
#include "diagnostics/error.hpp"

namespace brelix {

// A byte sink that writes through a buffer to a file descriptor and remembers the first
// failure. It closes the descriptor only when it owns it.
class OutSink {
public:
    explicit OutSink(int fd, std::size_t buffer = 1 << 16, bool owns_fd = true);
    ~OutSink();
    OutSink(const OutSink&) = delete;
    OutSink& operator=(const OutSink&) = delete;

    void write(std::string_view s) {
        if (s.empty()) return;
        if (s.size() > cap_ - len_) {
            spill(s);
            return;
        }
        std::memcpy(buf_ + len_, s.data(), s.size());
        len_ += s.size();
    }
    void put(char c) {
        if (len_ == cap_) flush_buffer();
        buf_[len_++] = c;
    }
    // Writes out the buffer; false when any write failed.
    bool flush() {
        flush_buffer();
        return !failed_;
    }
    // Flushes (and closes an owned descriptor); false when any write failed.
    bool close();
    bool failed() const { return failed_; }

private:
    void spill(std::string_view s);
    void flush_buffer();
    int fd_;
    char* buf_;
    std::size_t cap_;
    std::size_t len_ = 0;
    bool failed_ = false;
    bool owns_fd_;
};

// Streams the structure as PDB text; sink failures are reported by the sink.
void write_pdb(const PDB& pdb, OutSink& sink);
// The whole structure as mmCIF text.
void write_mmcif(const PDB& pdb, OutSink& sink);

// The number the PDB reader takes from `value` written in a number field of `width` columns,
// which keeps the last digits of a longer number.
std::int64_t pdb_number_read_back(std::int64_t value, std::size_t width);

// The PDB column-limit findings. Values the reader would take back changed block the save;
// serial numbers that it wraps back are warnings.
diagnostics::ErrorList check_pdb_limits(const std::vector<Model>& models);

// What a file cannot hold apart, found before writing: chains of one model sharing an id,
// residues of one chain sharing number and insertion code, and with `distinct_models` (mmCIF)
// models sharing a serial number. Every finding blocks the save.
diagnostics::ErrorList check_layout(const std::vector<Model>& models, bool distinct_models);

// Validate (and for PDB check the column limits), then write the file. An empty list is
// success. A regular file (a symbolic link's target for a link) is replaced atomically and only
// when the whole write succeeded, keeping its permission bits; any other existing file (a
// device, a FIFO) is written in place.
diagnostics::ErrorList save_pdb(const PDB& pdb, const std::string& path);
diagnostics::ErrorList save_mmcif(const PDB& pdb, const std::string& path);
// Whether save_pdb refuses the structure for values its columns cannot hold, which save_mmcif
// would write.
bool only_pdb_columns_refuse(const PDB& pdb);

// Number texts of the writers.
std::string mmcif_number_text(double x);
std::string asym_letters(std::uint64_t n);

}  // namespace brelix
