#include "parallel.hpp"

#include <pthread.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "diagnostics/cancel.hpp"
#include "interrupt.hpp"
#include "own_threads.hpp"

namespace cc {

// ---------------------------------------------------------------------------------------
// Pools

namespace {

// Lets a pool of `n` threads have all its workers where the threading library counts fewer
// processors: it would cap them and say so on standard error. The limit is raised once, to
// the largest pool there can be, the first time a pool needs it.
void allow_workers_for(std::size_t n) {
    if (n <= static_cast<std::size_t>(tbb::info::default_concurrency())) return;
    static tbb::global_control* const allow =
        new tbb::global_control(tbb::global_control::max_allowed_parallelism, core::max_thread_count());
    (void)allow;
}

// The process-wide pool, made on first use. Never destroyed: a daemon thread may still be
// inside it while the process exits.
struct DefaultPool {
    explicit DefaultPool(std::size_t n) : arena(static_cast<int>(n), 1) { allow_workers_for(n); }
    tbb::task_arena arena;
};

std::atomic<DefaultPool*> default_pool_made{nullptr};

tbb::task_arena& default_pool() {
    static DefaultPool* const p = [] {
        watch_forks();
        auto* made = new DefaultPool(core::default_thread_count());
        default_pool_made.store(made);
        return made;
    }();
    return p->arena;
}

// Held shared by every call inside a pool; a fork takes it whole to stop the workers.
std::shared_mutex* in_use = new std::shared_mutex;
bool held_for_fork = false;
bool stopped_for_fork = false;

// A forked child has none of its parent's threads, yet the threading library would take the
// parent's workers for its own: it would run every pool on the calling thread alone, or worse,
// where the fork caught it at work. So before a fork, when no call is inside a pool, the idle
// own threads end and the library's workers stop, and parent and child start new ones on their
// next pool. The library stops its workers only when no living thread but the forking one has
// used a pool, which holds for a fork from the main thread (see on_pool_thread). Otherwise, or
// when a call is inside a pool at the fork, the child never uses the library: its loops run on
// the calling thread.
void before_fork() {
    stopped_for_fork = false;
    if (core::loops_run_serially() || !in_use->try_lock()) return;
    held_for_fork = true;
    try {
        end_idle_own_threads();
        if (DefaultPool* p = default_pool_made.load()) p->arena.terminate();
        tbb::task_scheduler_handle workers{tbb::attach{}};
        stopped_for_fork = tbb::finalize(workers, std::nothrow);
    } catch (...) {
        // The fork goes ahead either way.
    }
}

void parent_after_fork() {
    if (std::exchange(held_for_fork, false)) in_use->unlock();
}

void child_after_fork() {
    // Threads that held the lock or waited on own threads at the fork do not exist here.
    in_use = new std::shared_mutex;
    held_for_fork = false;
    forget_own_threads();
    if (!stopped_for_fork) core::run_loops_serially();
}

// The body may run on one of the arena's threads rather than the caller's (when the caller
// cannot join it); the caller's stop token goes with it.
void execute_with_token(tbb::task_arena& arena, const std::function<void()>& body) {
    const diagnostics::CancelToken* token = diagnostics::current_cancel_token();
    arena.execute([&] {
        diagnostics::CancelScope scope(token);
        body();
    });
}

// Pool work runs on the main thread or on an own thread, whose state the threading library can
// drop at a fork from the main thread (see before_fork); from any other thread it moves to an
// own thread.
void on_pool_thread(const std::function<void()>& f) {
    if (on_known_main_thread()) f();
    else run_on_own_thread(f);
}

}  // namespace

void watch_forks() {
    static const bool once = pthread_atfork(&before_fork, &parent_after_fork, &child_after_fork) == 0;
    (void)once;
}

void run_in_pool(std::size_t n_threads, const std::function<void()>& body) {
    if (core::loops_run_serially()) return body();
    const std::size_t n =
        n_threads == 0 ? core::default_thread_count() : core::capped_thread_count(n_threads);
    watch_forks();
    allow_workers_for(n);
    on_pool_thread([&] {
        std::shared_lock use(*in_use);
        // One arena per call: exactly n workers (the caller's thread included), gone when the
        // call returns.
        tbb::task_arena arena(static_cast<int>(n), 1);
        execute_with_token(arena, body);
    });
}

void run_in_default_pool(const std::function<void()>& body) {
    if (core::loops_run_serially()) return body();
    tbb::task_arena& arena = default_pool();
    on_pool_thread([&] {
        std::shared_lock use(*in_use);
        execute_with_token(arena, body);
    });
}

std::size_t auto_thread_count(const std::optional<std::int32_t>& n_threads) {
    return core::auto_thread_count(n_threads.has_value(), n_threads.value_or(0));
}

// ---------------------------------------------------------------------------------------
// BatchItem / BatchResult

struct BatchItemData {
    std::size_t index = 0;
    Ref value;
    std::optional<std::string> error;
};
struct BatchResultData {
    std::vector<Ref> items;  // BatchItem objects
};

namespace {

// The text as a double-quoted literal: a backslash before '"' and '\\', the usual escapes for
// NUL, tab, newline and carriage return, and \u{hex} for every other character that is not
// printable. Works on the decoded text, so bytes that are not UTF-8 show as U+FFFD.
Ref quoted(const std::string& s) {
    Ref text = to_py(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.get());
    std::vector<Py_UCS4> out;
    out.reserve(static_cast<std::size_t>(n) + 2);
    auto put = [&out](const char* ascii) {
        for (; *ascii; ++ascii) out.push_back(static_cast<unsigned char>(*ascii));
    };
    out.push_back('"');
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_ReadChar(text.get(), i);
        switch (c) {
            case '"': put("\\\""); break;
            case '\\': put("\\\\"); break;
            case '\0': put("\\0"); break;
            case '\t': put("\\t"); break;
            case '\n': put("\\n"); break;
            case '\r': put("\\r"); break;
            default:
                if (Py_UNICODE_ISPRINTABLE(c)) {
                    out.push_back(c);
                } else {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                    put(buf);
                }
        }
    }
    out.push_back('"');
    return check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(),
                                           static_cast<Py_ssize_t>(out.size())));
}

Ref item_index(const BatchItemData& d) { return to_py(d.index); }
Ref item_ok(const BatchItemData& d) { return to_py(!d.error.has_value()); }
Ref item_error(const BatchItemData& d) { return to_py(d.error); }
Ref item_value(const BatchItemData& d) { return d.error ? none() : d.value; }
Ref item_repr(const BatchItemData& d) {
    if (!d.error) return to_py("BatchItem(index=" + std::to_string(d.index) + ", ok=True)");
    Ref error = quoted(*d.error);
    return check(PyUnicode_FromFormat("BatchItem(index=%zu, ok=False, error=%U)", d.index,
                                      error.get()));
}

const BatchItemData& item_of(const Ref& obj) { return unwrap<BatchItemData>(obj.get()); }

std::size_t count_ok(const BatchResultData& r) {
    std::size_t n = 0;
    for (const Ref& it : r.items)
        if (!item_of(it).error) ++n;
    return n;
}
Ref result_n_attempted(const BatchResultData& r) { return to_py(r.items.size()); }
Ref result_n_ok(const BatchResultData& r) { return to_py(count_ok(r)); }
Ref result_n_failed(const BatchResultData& r) { return to_py(r.items.size() - count_ok(r)); }
Ref result_failures(const BatchResultData& r) {
    std::vector<Ref> out;
    for (const Ref& it : r.items) {
        const BatchItemData& d = item_of(it);
        if (d.error) out.push_back(tuple(d.index, *d.error));
    }
    return list_of(std::move(out));
}
Ref result_values(const BatchResultData& r) {
    std::vector<Ref> out;
    for (const Ref& it : r.items) {
        const BatchItemData& d = item_of(it);
        if (!d.error) out.push_back(d.value);
    }
    return list_of(std::move(out));
}
Ref result_items(const BatchResultData& r) {
    std::vector<Ref> out(r.items.begin(), r.items.end());
    return list_of(std::move(out));
}
Ref result_repr(const BatchResultData& r) {
    std::size_t ok = count_ok(r);
    return to_py("BatchResult(n_attempted=" + std::to_string(r.items.size()) +
                 ", n_ok=" + std::to_string(ok) + ", n_failed=" + std::to_string(r.items.size() - ok) +
                 ")");
}
Py_ssize_t result_len(const BatchResultData& r) { return static_cast<Py_ssize_t>(r.items.size()); }

PyObject* result_item_at(PyObject* self, long long i) {
    const auto& items = unwrap<BatchResultData>(self).items;
    const long long n = static_cast<long long>(items.size());
    if (i < 0) i += n;
    if (i < 0 || i >= n) {
        PyErr_SetString(PyExc_IndexError, "batch item index out of range");
        return nullptr;
    }
    return Ref(items[static_cast<std::size_t>(i)]).release();
}

PyObject* result_subscript(PyObject* self, PyObject* key) {
    try {
        long long i;
        try {
            i = i64_from(key);
        } catch (const PyError&) {
            static constexpr Fn kIndex{.name = "__getitem__", .params = {"index"}};
            Call(kIndex, self).wrap_conversion_error(0);
            throw;
        }
        return result_item_at(self, i);
    } catch (...) {
        translate_current_exception();
        return nullptr;
    }
}

PyObject* result_sq_item(PyObject* self, Py_ssize_t i) { return result_item_at(self, i); }

}  // namespace

template <>
ClassSpec class_spec<BatchItemData>() {
    ClassSpec s;
    s.name = "BatchItem";
    s.module = "corvane_connector";
    s.doc = "The outcome of processing a single input in a batch call.";
    s.getters = {
        getter<BatchItemData, item_index>("index",
                                          "Position of this input in the batch (0-based, input order)."),
        getter<BatchItemData, item_ok>("ok", "True if the input was processed successfully."),
        getter<BatchItemData, item_error>("error", "Error message if `ok` is false, else None."),
        getter<BatchItemData, item_value>("value", "The per-input result if `ok`, else None."),
    };
    s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&repr_fn<BatchItemData, item_repr>)}};
    return s;
}

template <>
ClassSpec class_spec<BatchResultData>() {
    ClassSpec s;
    s.name = "BatchResult";
    s.module = "corvane_connector";
    s.doc = "Result of a batch call: exactly one [`PyBatchItem`] per input, input order.";
    s.getters = {
        getter<BatchResultData, result_n_attempted>(
            "n_attempted", "Number of inputs processed (equals the length of the batch input)."),
        getter<BatchResultData, result_n_ok>("n_ok", "Number of inputs that succeeded."),
        getter<BatchResultData, result_n_failed>("n_failed", "Number of inputs that failed."),
        getter<BatchResultData, result_failures>(
            "failures", "`(index, error)` for every failed input, in input order."),
        getter<BatchResultData, result_values>(
            "values", "The successful per-input values, in input order (failures omitted)."),
        getter<BatchResultData, result_items>("items", "All items, in input order."),
    };
    s.slots = {
        {Py_tp_repr, reinterpret_cast<void*>(&repr_fn<BatchResultData, result_repr>)},
        {Py_mp_length, reinterpret_cast<void*>(&len_fn<BatchResultData, result_len>)},
        {Py_sq_length, reinterpret_cast<void*>(&len_fn<BatchResultData, result_len>)},
        {Py_mp_subscript, reinterpret_cast<void*>(&result_subscript)},
        {Py_sq_item, reinterpret_cast<void*>(&result_sq_item)},
    };
    return s;
}

Ref build_batch_result(std::vector<BatchEntry>&& entries, bool strict) {
    if (strict) {
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (entries[i].error) {
                std::string msg = "batch item " + std::to_string(i) +
                                  " failed (strict mode): " + *entries[i].error;
                entries.clear();
                raise_runtime(msg);
            }
    }
    BatchResultData result;
    result.items.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        BatchItemData d;
        d.index = i;
        if (entries[i].error) d.error = std::move(entries[i].error);
        else d.value = entries[i].value ? std::move(entries[i].value) : none();
        result.items.push_back(wrap<BatchItemData>(std::move(d)));
    }
    entries.clear();
    return wrap<BatchResultData>(std::move(result));
}

void register_batch_classes(PyObject* module) {
    add_object(module, "BatchItem", reinterpret_cast<PyObject*>(class_type<BatchItemData>()));
    add_object(module, "BatchResult", reinterpret_cast<PyObject*>(class_type<BatchResultData>()));
}

// ---------------------------------------------------------------------------------------
// Per-item steps

brelix::PDB batch_item_structure_copy(PyObject* item) {
    PdbRef r = PdbRef::take(item);
    return r.pdb();
}

}  // namespace cc
