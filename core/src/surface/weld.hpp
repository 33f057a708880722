// Welding of the analytic triangle soup as its pieces arrive, so that the soup itself is never
// held: only the welded vertices, the remapped triangles and a table of the kept vertices.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/surface/analytic.hpp"
#include "numeric.hpp"

namespace core::surface::detail {

// Cells of the welds: floor(p * scale_by) per axis.
[[gnu::always_inline]] inline CellKey weld_cell(const Vec3& p, double scale_by) {
    return {saturating_key(std::floor(p[0] * scale_by)), saturating_key(std::floor(p[1] * scale_by)),
            saturating_key(std::floor(p[2] * scale_by))};
}

[[gnu::always_inline]] inline std::uint64_t cell_hash(const CellKey& k) {
    std::uint64_t z = std::uint64_t(k.x) * 0x9e3779b97f4a7c15ULL ^ std::uint64_t(k.y) * 0xc2b2ae3d27d4eb4fULL ^
                      std::uint64_t(k.z) * 0x165667b19e3779f9ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// 1 / the edge of the coarse cells the welds find their candidates through. Any edge of at
// least 2 weld_eps finds the same ones; this one keeps most searches inside the vertex's own
// cell while cells stay nearly empty at the spacing of the analytic samples.
inline double coarse_scale(double weld_eps) { return 1.0 / std::max(2.0 * weld_eps, std::min(256.0 * weld_eps, 0.005)); }

// Hands memory that the process has freed but still holds back to the system: the pieces and
// their charts leave much of it in small blocks.
void release_freed_memory();

// Uninitialised memory of its own mapping, so that freeing it returns it to the system at once
// (small heap blocks stay resident); large ones ask for large pages where the system offers
// them, for tables hit at random far beyond the caches.
class Mapped {
public:
    Mapped() = default;
    explicit Mapped(std::size_t bytes);
    Mapped(Mapped&& o) noexcept : data_(o.data_), bytes_(o.bytes_) { o.data_ = nullptr, o.bytes_ = 0; }
    Mapped& operator=(Mapped&& o) noexcept;
    ~Mapped();
    void* data() const { return data_; }

private:
    void* data_ = nullptr;
    std::size_t bytes_ = 0;
};

// A growing list in blocks of fixed size: growing never copies, and handing it over as one
// vector frees each block once copied, so the list and the vector are never held whole together.
template <class T>
class BlockList {
public:
    static constexpr int kShift = 16;
    static constexpr std::size_t kBlock = std::size_t(1) << kShift;
    void push_back(const T& x) {
        if ((size_ & (kBlock - 1)) == 0) blocks_.emplace_back(kBlock * sizeof(T));
        static_cast<T*>(blocks_.back().data())[size_ & (kBlock - 1)] = x;
        ++size_;
    }
    const T& operator[](std::size_t i) const { return static_cast<const T*>(blocks_[i >> kShift].data())[i & (kBlock - 1)]; }
    std::size_t size() const { return size_; }
    std::vector<T> take() {
        std::vector<T> out;
        out.reserve(size_);
        for (std::size_t b = 0; b < blocks_.size(); ++b) {
            const T* p = static_cast<const T*>(blocks_[b].data());
            out.insert(out.end(), p, p + std::min(kBlock, size_ - b * kBlock));
            blocks_[b] = Mapped();
        }
        blocks_.clear();
        size_ = 0;
        return out;
    }

private:
    std::vector<Mapped> blocks_;
    std::size_t size_ = 0;
};

// The first-kept weld of weld_vertices, fed piece by piece in soup order: a vertex takes the
// first kept vertex within weld_eps in the scan of the 27 cells of edge weld_eps around its own
// (dx, then dy, then dz, each -1, 0, 1; in a cell, the earliest kept), else it is kept; a
// triangle that then repeats an index is dropped.
// With `join_split_chains`, where that rule leaves two vertices within weld_eps of each other
// with different images, a chain of copies of one point spreads wider than weld_eps (copies
// computed on two sides of a nearly tangent crossing), and the split would open the surface:
// then vertices within weld_eps join, and so do chains of them, each cluster becoming its
// lowest vertex. A merged copy equal to its image finds what its image finds, so only the
// others are held to look for such pairs.
class Welder final : public PieceSink {
public:
    explicit Welder(double weld_eps, bool join_split_chains = false);
    void add(SurfaceMesh& piece) override;
    // The welded mesh; the welder is empty afterwards.
    SurfaceMesh take();

private:
    template <class Visit>
    void candidates(const Vec3& p, std::uint64_t own_hash, Visit&& visit) const;
    std::uint32_t image_of(const Vec3& p, std::uint64_t own_hash);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> split_pairs() const;
    std::size_t start_of(std::uint64_t hash) const;
    void place(std::uint64_t slot);
    void grow();

    double eps_, inv_, inv_coarse_;
    bool join_split_chains_;
    struct Loose {
        Vec3 p;
        std::uint32_t image;
    };
    BlockList<Loose> loose_;  // merged vertices that differ from their image
    BlockList<Vec3> vertices_;
    BlockList<Triangle> triangles_;
    // Open addressing on coarse cells, linear probing, at most three quarters full: each slot a
    // kept vertex's index below the upper half of its cell's hash. A search meets the vertices of
    // its cells' probe runs whose hash half matches; those of colliding cells only meet the
    // distance test.
    int bits_;  // log2 of the slot count
    Mapped table_;
    std::uint64_t* slots_ = nullptr;
    std::vector<std::uint32_t> image_;   // of the current piece's vertices
    std::vector<std::uint64_t> hashes_;  // of their coarse cells
};

}  // namespace core::surface::detail
