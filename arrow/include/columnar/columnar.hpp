// Columnar export: structures as Arrow record batches of the per-atom schema, Arrow IPC file
// bytes, the one-row structure summary and Parquet files, and tables of that schema back into
// structures. No Arrow type appears here: the library's headers stay in one source file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "brelix/model.hpp"

namespace columnar {

// A failure value. `invalid_input` marks a table whose contents the reader refuses (the
// caller raises ValueError for those); everything else is a failure of the columnar library,
// the file system or the data layout (RuntimeError).
struct Error {
    std::string message;
    bool invalid_input = false;
};

template <class T>
using Result = std::variant<T, Error>;

template <class T>
bool ok(const Result<T>& r) {
    return r.index() == 0;
}

// One record batch, shared and immutable.
class Batch {
public:
    struct Impl;
    Batch() = default;
    explicit Batch(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    const Impl& impl() const { return *impl_; }
    std::int64_t num_rows() const;

private:
    std::shared_ptr<const Impl> impl_;
};

// Bytes held by the columnar library (no copy out of its buffer).
class Bytes {
public:
    Bytes() = default;
    Bytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
        : owner_(std::move(owner)), data_(data), size_(size) {}
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    std::shared_ptr<const void> owner_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Every atom of every conformer of every model, one row each.
Result<Batch> structures_to_batch(const std::vector<brelix::Model>& models,
                                  std::string_view structure_id);
// The one-row summary of the first model.
Result<Batch> structure_summary_batch(const std::vector<brelix::Model>& models,
                                      std::string_view structure_id);
// A complete IPC file (64-byte alignment, one record batch).
Result<Bytes> batch_to_ipc_bytes(const Batch& batch);
// Reads an IPC file in place (the bytes must outlive the batch) and joins its batches.
Result<Batch> ipc_bytes_to_batch(const std::uint8_t* data, std::size_t size);

// The batch's rows grouped into structures, in order of first occurrence of their ids.
using StructureList = std::vector<std::pair<std::string, brelix::PDB>>;
Result<StructureList> batch_to_structures(const Batch& batch);

// Writes the batch as a ZSTD (level 1) Parquet file, replacing `path` atomically.
Result<std::monostate> write_parquet_file(const std::string& path, const Batch& batch);
// The whole file as one batch.
Result<Batch> read_parquet_file(const std::string& path);

}  // namespace columnar
