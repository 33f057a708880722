// Welding of the analytic triangle soup as its pieces arrive, so that the soup itself is never
// held: only the welded vertices, the remapped triangles and a table of the kept vertices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/surface/analytic.hpp"

namespace core::surface::detail {

// The first-kept weld of weld_vertices, fed piece by piece in soup order: a vertex takes the
// first kept vertex within weld_eps in the scan of the 27 cells of edge weld_eps around its own
// (dx, then dy, then dz, each -1, 0, 1; in a cell, the earliest kept), else it is kept; a
// triangle that then repeats an index is dropped.
// Slots of the welder's table: the table is hit at random, far beyond the caches, so it asks
// for large pages where the system offers them (fewer page-table walks).
class SlotArray {
public:
    SlotArray() = default;
    explicit SlotArray(std::size_t n);
    SlotArray(SlotArray&& o) noexcept : data_(o.data_), size_(o.size_), bytes_(o.bytes_) { o.data_ = nullptr; o.size_ = o.bytes_ = 0; }
    SlotArray& operator=(SlotArray&& o) noexcept;
    ~SlotArray();
    std::uint64_t& operator[](std::size_t i) { return data_[i]; }
    const std::uint64_t& operator[](std::size_t i) const { return data_[i]; }
    std::uint64_t* data() { return data_; }
    std::size_t size() const { return size_; }

private:
    std::uint64_t* data_ = nullptr;
    std::size_t size_ = 0, bytes_ = 0;
};

class Welder final : public PieceSink {
public:
    explicit Welder(double weld_eps);
    void add(SurfaceMesh& piece) override;
    // The welded mesh; the welder is empty afterwards.
    SurfaceMesh take();

private:
    std::uint32_t image_of(const Vec3& p, std::uint64_t own_hash);
    std::size_t start_of(std::uint64_t hash) const;
    void place(std::uint64_t slot);
    void grow();

    double eps_, inv_, inv_coarse_;
    int bits_;  // log2 of the slot count
    SurfaceMesh out_;
    // Open addressing on coarse cells, linear probing, at most half full: each slot a kept
    // vertex's index below the upper half of its cell's hash. A search meets the vertices of its
    // cells' probe runs whose hash half matches; those of colliding cells only meet the
    // distance test.
    SlotArray slots_;
    std::vector<std::uint32_t> image_;   // of the current piece's vertices
    std::vector<std::uint64_t> hashes_;  // of their coarse cells
};

}  // namespace core::surface::detail
