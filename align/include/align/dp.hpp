// The reusable tables of the global dynamic-programming aligners.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace align {

// `val` (best score) and `path` (reached diagonally) for a (len1 + 1) x (len2 + 1)
// recursion. Grows on demand and never shrinks, so one alignment's many passes share it;
// every pass initialises the cells it reads.
class DpScratch {
public:
    DpScratch() = default;
    DpScratch(std::size_t len1, std::size_t len2) { reset(len1 + 1, len2 + 1); }

    // Keeps the tables (and their contents) when they already hold more than len1 rows and
    // len2 columns; otherwise replaces them by zero-filled ones of the larger size.
    void ensure(std::size_t len1, std::size_t len2) {
        if (rows_ > len1 && cols_ > len2) return;
        reset(rows_ > len1 + 1 ? rows_ : len1 + 1, cols_ > len2 + 1 ? cols_ : len2 + 1);
    }

    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }
    double* val_row(std::size_t i) { return val_.data() + i * cols_; }
    std::uint8_t* path_row(std::size_t i) { return path_.data() + i * cols_; }
    double val(std::size_t i, std::size_t j) const { return val_[i * cols_ + j]; }
    bool path(std::size_t i, std::size_t j) const { return path_[i * cols_ + j] != 0; }

private:
    void reset(std::size_t rows, std::size_t cols) {
        std::vector<double>(rows * cols, 0.0).swap(val_);
        std::vector<std::uint8_t>(rows * cols, 0).swap(path_);
        rows_ = rows;
        cols_ = cols;
    }

    std::vector<double> val_;
    std::vector<std::uint8_t> path_;
    std::size_t rows_ = 0, cols_ = 0;
};

}  // namespace align
