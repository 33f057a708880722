// Module py_supervision: per-chain supervision features as dicts of NumPy arrays, singly or
// stacked into zero-padded batches.
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "core/supervision.hpp"
#include "core/threads.hpp"
#include "modules.hpp"
#include "np.hpp"
#include "parallel.hpp"
#include "pdb_object.hpp"

namespace cc {

namespace {

namespace sv = core::supervision;

// One zeroed block of memory for all 26 arrays of a call, shared by them and freed with the
// last. A padded batch can be hundreds of megabytes: faulting that in 4 KiB pages would
// dominate the time and serialise the workers on the kernel's page-table locks, so large blocks
// are mapped directly (fresh pages are zero) and ask for huge pages. Smaller ones come from the
// heap, whose pages are usually resident already.
struct Block {
    static constexpr std::size_t kHuge = std::size_t{2} << 20;
    static constexpr std::size_t kMapFrom = 16 * kHuge;

    void* mem = nullptr;
    std::size_t map_bytes = 0;  // 0: from the heap
    char* base = nullptr;
    std::atomic<int> refs{1};

    static Block* make(std::size_t bytes) {
        auto* b = new Block;
        if (bytes < kMapFrom) {
            b->mem = std::calloc(bytes ? bytes : 1, 1);
            if (!b->mem) {
                delete b;
                throw std::bad_alloc();
            }
            b->base = static_cast<char*>(b->mem);
            return b;
        }
        b->map_bytes = bytes + kHuge;
        b->mem = mmap(nullptr, b->map_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (b->mem == MAP_FAILED) {
            delete b;
            throw std::bad_alloc();
        }
        const auto addr = (reinterpret_cast<std::uintptr_t>(b->mem) + kHuge - 1) & ~(kHuge - 1);
        b->base = reinterpret_cast<char*>(addr);
#ifdef MADV_HUGEPAGE
        madvise(b->base, bytes & ~(kHuge - 1), MADV_HUGEPAGE);
#endif
        return b;
    }
    static void drop(void* p) {
        auto* b = static_cast<Block*>(p);
        if (b->refs.fetch_sub(1) != 1) return;
        if (b->map_bytes) munmap(b->mem, b->map_bytes);
        else std::free(b->mem);
        delete b;
    }
};

// The 26 output arrays of `rows` residue rows each (4-byte elements), zero on creation.
struct Buffers {
    Block* block = nullptr;
    sv::FieldRows p{};

    explicit Buffers(std::size_t rows) {
        std::size_t offsets[sv::kFieldCount];
        std::size_t total = 0;
        for (std::size_t f = 0; f < sv::kFieldCount; ++f) {
            offsets[f] = total;
            const std::size_t bytes = rows * static_cast<std::size_t>(sv::kFields[f].per_residue) * 4;
            total += (bytes + 63) & ~std::size_t{63};
        }
        block = Block::make(total);
        for (std::size_t f = 0; f < sv::kFieldCount; ++f) p[f] = block->base + offsets[f];
    }
    Buffers(const Buffers&) = delete;
    Buffers& operator=(const Buffers&) = delete;
    ~Buffers() { Block::drop(block); }
    // Field buffers offset to residue row `row`.
    sv::FieldRows at(std::size_t row) const {
        sv::FieldRows out;
        for (std::size_t f = 0; f < sv::kFieldCount; ++f)
            out[f] = static_cast<char*>(p[f]) + row * static_cast<std::size_t>(sv::kFields[f].per_residue) * 4;
        return out;
    }
};

// The dict of the 26 arrays, each shaped `lead` followed by the field's per-residue shape.
Ref features_dict(Buffers& buf, const std::vector<npy_intp>& lead) {
    Ref dict = check(PyDict_New());
    for (std::size_t f = 0; f < sv::kFieldCount; ++f) {
        const sv::FieldInfo& info = sv::kFields[f];
        std::vector<npy_intp> shape = lead;
        for (int d : info.tail)
            if (d) shape.push_back(d);
        buf.block->refs.fetch_add(1);  // the array's share, dropped also when making it fails
        Ref arr = adopt_array(buf.p[f], 0, info.is_int ? NPY_INT32 : NPY_FLOAT32,
                              std::move(shape), &Block::drop, buf.block);
        dict_set(dict.get(), info.key, std::move(arr));
    }
    return dict;
}

[[noreturn]] void raise_error(const sv::SupervisionError& e) {
    raise(e.runtime ? PyExc_RuntimeError : PyExc_ValueError, e.message);
}

PyObject* extract_chain(Call& c) {
    PdbRef pdb = pdb_arg(c, 0);
    const std::optional<std::string> chain_id = c.opt_str(1);
    auto collected = sv::select_supervision_chain(pdb.pdb(), chain_id);
    if (auto* e = std::get_if<sv::SupervisionError>(&collected)) raise_error(*e);
    const auto& chain = std::get<sv::SupervisionChain>(collected);
    Buffers buf(chain.length);
    sv::write_supervision_features(chain, buf.p);
    return features_dict(buf, {static_cast<npy_intp>(chain.length)}).release();
}

PyObject* batch_extract(Call& c) {
    std::vector<Ref> items = c.convert(0, [](PyObject* o) {
        std::vector<Ref> out = sequence_items(o);
        for (const Ref& item : out)
            if (!is_pypdb(item.get())) raise_cannot_convert(item.get(), "PyPDB");
        return out;
    });
    std::optional<std::vector<std::optional<std::string>>> ids;
    if (c.given(1))
        ids = c.convert(1, [](PyObject* o) {
            std::vector<std::optional<std::string>> out;
            for (const Ref& item : sequence_items(o))
                out.push_back(item.get() == Py_None ? std::nullopt
                                                    : std::optional<std::string>(str_from(item.get())));
            return out;
        });
    const std::size_t n_threads = c.n_threads(2);
    if (ids && ids->size() != items.size())
        raise_value("expected " + std::to_string(items.size()) + " chain_ids, got " +
                    std::to_string(ids->size()));
    std::vector<std::optional<std::string>> chain_ids =
        ids ? std::move(*ids) : std::vector<std::optional<std::string>>(items.size());
    // Shared access for the whole call: the workers read the structures while this thread
    // waits, so no copies are needed. A structure held exclusively raises RuntimeError here.
    std::vector<PdbRef> structures;
    structures.reserve(items.size());
    for (const Ref& item : items) structures.push_back(PdbRef::take(item.get()));
    const std::size_t B = structures.size();

    std::vector<std::variant<sv::SupervisionChain, sv::SupervisionError>> chains(B);
    std::optional<Buffers> buf;
    std::size_t lmax = 0;
    bool failed = false;
    // The interpreter lock stays with this thread; the workers touch no Python object.
    run_in_pool(n_threads, [&] {
        core::parallel_for_index(B, [&](std::size_t b) {
            chains[b] = sv::select_supervision_chain(structures[b].pdb(), chain_ids[b]);
        });
        for (const auto& ch : chains) {
            if (std::holds_alternative<sv::SupervisionError>(ch)) {
                failed = true;
                return;
            }
            lmax = std::max(lmax, std::get<sv::SupervisionChain>(ch).length);
        }
        buf.emplace(B * lmax);
        core::parallel_for_index(B, [&](std::size_t b) {
            const auto& chain = std::get<sv::SupervisionChain>(chains[b]);
            sv::write_supervision_features(chain, buf->at(b * lmax));
        });
    });
    if (failed)
        for (const auto& ch : chains)
            if (auto* e = std::get_if<sv::SupervisionError>(&ch)) raise_error(*e);
    return features_dict(*buf, {static_cast<npy_intp>(B), static_cast<npy_intp>(lmax)}).release();
}

constexpr Fn kExtractChain{
    .name = "extract_structure_supervision_chain",
    .doc = "extract_structure_supervision_chain(structure, chain_id=None)\n--\n\n",
    .params = {"structure", "chain_id"},
    .n_required = 1,
    .body = &extract_chain};
constexpr Fn kBatchExtract{
    .name = "batch_extract_structure_supervision",
    .doc = "batch_extract_structure_supervision(structures, chain_ids=None, n_threads=None)\n--\n\n",
    .params = {"structures", "chain_ids", "n_threads"},
    .n_required = 1,
    .body = &batch_extract};

}  // namespace

void init_py_supervision(PyObject* module) {
    add_function<kExtractChain>(module);
    add_function<kBatchExtract>(module);
}

}  // namespace cc
