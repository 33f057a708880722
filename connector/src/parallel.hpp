// Batch calls: worker pools per call, BatchItem/BatchResult, and the walk over a Python list
// that prepares one engine input per item.
//
// The outline every batch function follows:
//   auto inputs = walk_list(c.list(0), [](PyObject* item) { ...convert + prepare... });
//   std::size_t n = c.n_threads(1);
//   auto results = pool_map(n, inputs.size(), [&](std::size_t i) { return work(inputs[i]); });
//   ...convert results in input order (with the GIL)...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/threads.hpp"
#include "diagnostics/out_of_memory.hpp"
#include "frame.hpp"
#include "interrupt.hpp"
#include "pdb_object.hpp"

namespace cc {

// ---------------------------------------------------------------------------------------
// Pools

// Runs body() inside a worker pool of `n_threads` threads (0: the default size) and returns
// when it is done. Nested parallel loops of the engines run inside that pool. Called without
// the interpreter lock.
void run_in_pool(std::size_t n_threads, const std::function<void()>& body);

// Runs body() in the process-wide default pool (its size honours CORVANE_NUM_THREADS). Single-
// structure functions whose engines run parallel loops call them through this.
void run_in_default_pool(const std::function<void()>& body);

// f(i) for i in [0, n) on a pool of `n_threads`, without the interpreter lock; results in
// input order. An exception thrown by f (a broken invariant) is carried back after the pool
// has finished and becomes the PanicException at the boundary; no partial result survives.
// Ctrl-C stops the work between items (interrupt.hpp).
template <class F>
auto pool_map(std::size_t n_threads, std::size_t n, F&& f) {
    using R = std::decay_t<decltype(f(std::size_t{0}))>;
    std::vector<std::optional<R>> slots(n);
    interruptible([&] {
        run_in_pool(n_threads, [&] { core::parallel_for_index(n, [&](std::size_t i) { slots[i].emplace(f(i)); }); });
    });
    std::vector<R> out;
    out.reserve(n);
    for (auto& s : slots) out.push_back(std::move(*s));
    return out;
}

// Destroys every element of `values` on a pool of `n_threads`, without the interpreter lock, and
// empties it. Not interruptible: it runs once a call's results are committed.
template <class T>
void free_in_pool(std::size_t n_threads, std::vector<T>& values) {
    nogil([&] {
        run_in_pool(n_threads, [&] { core::parallel_for_index(values.size(), [&](std::size_t i) { values[i] = T(); }); });
    });
    values.clear();
}

// The thread count of the surface-area batch functions, from available memory.
std::size_t auto_thread_count(const std::optional<std::int32_t>& n_threads);

// ---------------------------------------------------------------------------------------
// Batch results

struct BatchEntry {
    Ref value;                         // the result (success)
    std::optional<std::string> error;  // the failure message
    static BatchEntry success(Ref v) { return {std::move(v), std::nullopt}; }
    static BatchEntry failure(std::string m) { return {Ref(), std::move(m)}; }
};

// One BatchItem per entry, in input order; with `strict`, raises RuntimeError for the first
// failure instead.
Ref build_batch_result(std::vector<BatchEntry>&& entries, bool strict);

// Adds BatchItem then BatchResult to a module.
void register_batch_classes(PyObject* module);

// ---------------------------------------------------------------------------------------
// List walks

// Converts the items of a Python list in order with conv(item); the first item that fails
// raises its own error (no "argument" prefix) and nothing else is done.
template <class F>
auto walk_list(PyObject* list, F&& conv) {
    using T = std::decay_t<decltype(conv(static_cast<PyObject*>(nullptr)))>;
    std::vector<T> out;
    const Py_ssize_t end = PyList_GET_SIZE(list);
    out.reserve(static_cast<std::size_t>(end));
    for (Py_ssize_t i = 0; i < end && i < PyList_GET_SIZE(list); ++i) {
        Ref item = Ref::borrow(PyList_GET_ITEM(list, i));
        out.push_back(conv(item.get()));
    }
    return out;
}

// The per-item steps that need no engine.
inline std::string batch_item_path(PyObject* item) { return path_from(item); }
// Runs read() on the structure file at `path`; running out of memory there becomes
// OutOfMemory naming the file (MemoryError "Out of memory while reading {path} ...").
template <class Read>
auto reading_file(const std::string& path, Read&& read) {
    try {
        return read();
    } catch (const diagnostics::OutOfMemory& e) {
        throw diagnostics::OutOfMemory("reading " + path, e.bytes());
    } catch (const std::bad_alloc&) {
        throw diagnostics::OutOfMemory("reading " + path);
    }
}
// Shared access held until the returned value is dropped (the end of the call).
inline PdbRef batch_item_structure_ref(PyObject* item) { return PdbRef::take(item); }
brelix::PDB batch_item_structure_copy(PyObject* item);

}  // namespace cc
