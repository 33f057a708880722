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

#include "core/threads.hpp"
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

Welder::Welder(double weld_eps, bool join_split_chains)
    : eps_(weld_eps),
      inv_(1.0 / weld_eps),
      inv_coarse_(coarse_scale(weld_eps)),
      join_split_chains_(join_split_chains),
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

// Visits each kept vertex within weld_eps of p whose fine cell is among the 27 around p's, with
// that cell's place in the scan order.
template <class Visit>
void Welder::candidates(const Vec3& p, std::uint64_t own_hash, Visit&& visit) const {
    const std::size_t mask = (std::size_t(1) << bits_) - 1;
    CellKey fine{};
    bool have_fine = false;
    const CellKey own = weld_cell(p, inv_coarse_);
    const CellKey lo = weld_cell(detail::sub(p, {eps_, eps_, eps_}), inv_coarse_);
    const CellKey hi = weld_cell(detail::add(p, {eps_, eps_, eps_}), inv_coarse_);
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
                    visit(u, int((f.x - fine.x + 1) * 9 + (f.y - fine.y + 1) * 3 + (f.z - fine.z + 1)));
                }
            }
}

std::uint32_t Welder::image_of(const Vec3& p, std::uint64_t own_hash) {
    std::uint32_t best = kNone;
    int best_offset = 27;
    candidates(p, own_hash, [&](std::uint32_t u, int offset) {
        if (offset < best_offset || (offset == best_offset && u < best)) {
            best = u;
            best_offset = offset;
        }
    });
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
        if (join_split_chains_ && vertices_[image_[v]] != piece.vertices[v]) loose_.push_back({piece.vertices[v], image_[v]});
    }
    for (const Triangle& t : piece.triangles) {
        const Triangle r{image_[t[0]], image_[t[1]], image_[t[2]]};
        if (r[0] != r[1] && r[1] != r[2] && r[0] != r[2]) triangles_.push_back(r);
    }
}

// The pairs of kept vertices that two vertices within weld_eps of each other went to, where
// these differ. Kept vertices are never within weld_eps of each other, and a copy equal to its
// image pairs as its image does, so only the held copies can be in such a pair.
std::vector<std::pair<std::uint32_t, std::uint32_t>> Welder::split_pairs() const {
    // The held copies in the order of their coarse cells' hashes: each cell's copies in one run,
    // and the table's runs, which start where the hash says, met in ascending order.
    struct Held {
        std::uint64_t hash;
        Vec3 p;
        std::uint32_t image;
    };
    constexpr std::size_t kBlock = 16384;
    const std::size_t n = loose_.size();
    std::vector<Held> held(n);
    core::parallel_for_blocks(n, kBlock, [&](std::size_t, std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i)
            held[i] = {cell_hash(weld_cell(loose_[i].p, inv_coarse_)), loose_[i].p, loose_[i].image};
    });
    std::sort(held.begin(), held.end(), [](const Held& a, const Held& b) { return a.hash < b.hash; });
    // The pairs found do not depend on the blocks, and the clusters they join not on their order.
    std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> found(core::block_count(n, kBlock));
    core::parallel_for_blocks(n, kBlock, [&](std::size_t b, std::size_t lo_i, std::size_t hi_i) {
        auto& out = found[b];
        auto pair_up = [&](const Held& x, const Held& y, const CellKey& fine) {
            if (y.image == x.image || !(std::sqrt(dist2(y.p, x.p)) <= eps_)) return;
            const CellKey f = weld_cell(y.p, inv_);
            if (std::llabs(f.x - fine.x) > 1 || std::llabs(f.y - fine.y) > 1 || std::llabs(f.z - fine.z) > 1) return;
            out.push_back(std::minmax(x.image, y.image));
        };
        for (std::size_t i = lo_i; i < hi_i; ++i) {
            const Held& x = held[i];
            candidates(x.p, x.hash, [&](std::uint32_t u, int) {
                if (u != x.image) out.push_back(std::minmax(u, x.image));
            });
            const CellKey fine = weld_cell(x.p, inv_);
            // The later copies of the own cell; those of other cells (seen from both sides) where
            // x's reach crosses into them.
            for (std::size_t j = i + 1; j < held.size() && held[j].hash == x.hash; ++j) pair_up(x, held[j], fine);
            const CellKey own = weld_cell(x.p, inv_coarse_);
            const CellKey lo = weld_cell(detail::sub(x.p, {eps_, eps_, eps_}), inv_coarse_);
            const CellKey hi = weld_cell(detail::add(x.p, {eps_, eps_, eps_}), inv_coarse_);
            for (std::int64_t cx = lo.x; cx <= hi.x; ++cx)
                for (std::int64_t cy = lo.y; cy <= hi.y; ++cy)
                    for (std::int64_t cz = lo.z; cz <= hi.z; ++cz) {
                        const CellKey k{cx, cy, cz};
                        if (k == own) continue;
                        const std::uint64_t h = cell_hash(k);
                        auto it = std::lower_bound(held.begin(), held.end(), h,
                                                   [](const Held& a, std::uint64_t v) { return a.hash < v; });
                        for (; it != held.end() && it->hash == h; ++it) pair_up(x, *it, fine);
                    }
        }
    });
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const auto& f : found) out.insert(out.end(), f.begin(), f.end());
    return out;
}

SurfaceMesh Welder::take() {
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> joins = split_pairs();
    loose_ = BlockList<Loose>();
    table_ = Mapped();
    slots_ = nullptr;
    std::vector<std::uint32_t>().swap(image_);
    std::vector<std::uint64_t>().swap(hashes_);
    SurfaceMesh out;
    out.vertices = vertices_.take();
    out.triangles = triangles_.take();
    if (joins.empty()) return out;
    // Union by the lower root, so every root is its cluster's lowest vertex: the first of the
    // cluster in soup order, as chains of the whole soup would give.
    const std::size_t n = out.vertices.size();
    std::vector<std::uint32_t> root(n);
    for (std::size_t v = 0; v < n; ++v) root[v] = std::uint32_t(v);
    auto find = [&](std::uint32_t x) {
        while (root[x] != x) x = root[x] = root[root[x]];
        return x;
    };
    for (const auto& [a, b] : joins) {
        const std::uint32_t ra = find(a), rb = find(b);
        if (ra != rb) root[std::max(ra, rb)] = std::min(ra, rb);
    }
    std::vector<std::uint32_t> image(n);
    std::size_t kept = 0;
    for (std::size_t v = 0; v < n; ++v) {
        const std::uint32_t r = find(std::uint32_t(v));
        if (r == v) {
            image[v] = std::uint32_t(kept);
            out.vertices[kept++] = out.vertices[v];
        } else {
            image[v] = image[r];
        }
    }
    out.vertices.resize(kept);
    for (Triangle& t : out.triangles)
        for (std::uint32_t& x : t) x = image[x];
    std::erase_if(out.triangles, [](const Triangle& r) { return r[0] == r[1] || r[1] == r[2] || r[0] == r[2]; });
    return out;
}

}  // namespace core::surface::detail
