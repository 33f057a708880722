#include "weld.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <new>

#include <sys/mman.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "numeric.hpp"

namespace core::surface::detail {

namespace {

constexpr std::uint64_t kEmpty = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

}  // namespace

void release_freed_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

Mapped::Mapped(std::size_t bytes) : bytes_(bytes) {
    void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    constexpr std::size_t kLarge = std::size_t(1) << 21;
    if (bytes_ >= 4 * kLarge) madvise(p, bytes_, MADV_HUGEPAGE);
#endif
    data_ = p;
}

Mapped& Mapped::operator=(Mapped&& o) noexcept {
    if (this != &o) {
        if (data_) munmap(data_, bytes_);
        data_ = o.data_;
        bytes_ = o.bytes_;
        o.data_ = nullptr;
        o.bytes_ = 0;
    }
    return *this;
}

Mapped::~Mapped() {
    if (data_) munmap(data_, bytes_);
}

Welder::Welder(double weld_eps)
    : eps_(weld_eps),
      inv_(1.0 / weld_eps),
      inv_coarse_(coarse_scale(weld_eps)),
      bits_(11) {
    grow();
}

// A slot holds the upper half of its cell's hash above the vertex index; the run starts at the
// slot that the top bits of that half name, so growing needs no vertex.
std::size_t Welder::start_of(std::uint64_t hash) const { return std::size_t(hash >> (64 - bits_)); }

void Welder::grow() {
    Mapped old = std::move(table_);
    const std::uint64_t* old_slots = slots_;
    const std::size_t old_size = slots_ ? std::size_t(1) << bits_ : 0;
    ++bits_;
    const std::size_t size = std::size_t(1) << bits_;
    // A large table comes late, when the pieces made so far have left much freed memory.
    if (size * sizeof(std::uint64_t) >= (std::size_t(8) << 20)) release_freed_memory();
    table_ = Mapped(size * sizeof(std::uint64_t));
    slots_ = static_cast<std::uint64_t*>(table_.data());
    std::fill(slots_, slots_ + size, kEmpty);
    for (std::size_t i = 0; i < old_size; ++i)
        if (old_slots[i] != kEmpty) place(old_slots[i]);
}

void Welder::place(std::uint64_t slot) {
    const std::size_t mask = (std::size_t(1) << bits_) - 1;
    std::size_t i = start_of(slot);
    while (slots_[i] != kEmpty) i = (i + 1) & mask;
    slots_[i] = slot;
}

std::uint32_t Welder::image_of(const Vec3& p, std::uint64_t own_hash) {
    const std::size_t mask = (std::size_t(1) << bits_) - 1;
    CellKey fine{};
    bool have_fine = false;
    const CellKey own = weld_cell(p, inv_coarse_);
    const CellKey lo = weld_cell(detail::sub(p, {eps_, eps_, eps_}), inv_coarse_);
    const CellKey hi = weld_cell(detail::add(p, {eps_, eps_, eps_}), inv_coarse_);
    std::uint32_t best = kNone;
    int best_offset = 27;
    for (std::int64_t cx = lo.x; cx <= hi.x; ++cx)
        for (std::int64_t cy = lo.y; cy <= hi.y; ++cy)
            for (std::int64_t cz = lo.z; cz <= hi.z; ++cz) {
                const CellKey k{cx, cy, cz};
                const std::uint64_t h = k == own ? own_hash : cell_hash(k);
                for (std::size_t i = start_of(h); slots_[i] != kEmpty; i = (i + 1) & mask) {
                    if ((slots_[i] ^ h) >> 32 != 0) continue;
                    const auto u = static_cast<std::uint32_t>(slots_[i]);
                    const Vec3& q = vertices_[u];
                    if (!(std::sqrt(dist2(q, p)) <= eps_)) continue;
                    if (!have_fine) {
                        fine = weld_cell(p, inv_);
                        have_fine = true;
                    }
                    const CellKey f = weld_cell(q, inv_);
                    if (std::llabs(f.x - fine.x) > 1 || std::llabs(f.y - fine.y) > 1 || std::llabs(f.z - fine.z) > 1)
                        continue;
                    const int offset = int((f.x - fine.x + 1) * 9 + (f.y - fine.y + 1) * 3 + (f.z - fine.z + 1));
                    if (offset < best_offset || (offset == best_offset && u < best)) {
                        best = u;
                        best_offset = offset;
                    }
                }
            }
    if (best != kNone) return best;
    const auto u = static_cast<std::uint32_t>(vertices_.size());
    vertices_.push_back(p);
    place((own_hash >> 32 << 32) | u);
    if (4 * vertices_.size() > 3 * (std::size_t(1) << bits_)) grow();
    return u;
}

void Welder::add(SurfaceMesh& piece) {
    // The table is far larger than the caches: each vertex's own run is fetched a few
    // vertices ahead.
    constexpr std::size_t kAhead = 8;
    const std::size_t n = piece.vertices.size();
    hashes_.resize(n);
    for (std::size_t v = 0; v < n; ++v) hashes_[v] = cell_hash(weld_cell(piece.vertices[v], inv_coarse_));
    image_.resize(n);
    for (std::size_t v = 0; v < n; ++v) {
        if (v + kAhead < n) __builtin_prefetch(slots_ + start_of(hashes_[v + kAhead]));
        image_[v] = image_of(piece.vertices[v], hashes_[v]);
    }
    for (const Triangle& t : piece.triangles) {
        const Triangle r{image_[t[0]], image_[t[1]], image_[t[2]]};
        if (r[0] != r[1] && r[1] != r[2] && r[0] != r[2]) triangles_.push_back(r);
    }
}

SurfaceMesh Welder::take() {
    table_ = Mapped();
    slots_ = nullptr;
    std::vector<std::uint32_t>().swap(image_);
    std::vector<std::uint64_t>().swap(hashes_);
    SurfaceMesh out;
    out.vertices = vertices_.take();
    out.triangles = triangles_.take();
    return out;
}

}  // namespace core::surface::detail
