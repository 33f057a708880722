// Signal watching for interruptible calls.
//
// CPython runs signal handlers only on the main thread, and only when that thread executes
// bytecode or calls PyErr_CheckSignals; the C-level handler merely records the signal. So:
// - On the main thread, the work runs on an own thread while the calling thread waits,
//   taking the interpreter lock a few times a second to call PyErr_CheckSignals. When a handler
//   raises, the work's token is set, the work unwinds and the exception is raised.
// - On any other thread the work runs inline and nobody watches: that thread can never run a
//   handler, and checking for it there would not see, or would steal, the main thread's signal.
//   A call from another thread therefore runs to its end, as Python code on it would.
// - A call made while the main thread is already watching (from a finalizer or a handler run
//   by the check) runs inline too, so a pending signal stays for the outer call to take.
// Every call has its own token, so a signal stops only the main thread's call.
//
// The work goes to one of the module's own threads (own_threads.hpp), kept between calls:
// starting a thread and registering it with the pool facility costs about a millisecond.
#include "interrupt.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <exception>

#include "diagnostics/cancel.hpp"
#include "own_threads.hpp"

namespace cc {

namespace {

constexpr auto kWatchInterval = std::chrono::milliseconds(100);

thread_local int watching = 0;

// The main thread's ident, looked up once: the lookup runs Python code, where a pending signal's
// handler may run and raise, so it must not happen on every call (and its error is never
// swallowed). A forked child's main thread is the one that forked.
std::atomic<unsigned long> main_ident{0};

struct Fetched {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
};

}  // namespace

bool on_main_thread() {
    unsigned long id = main_ident.load(std::memory_order_relaxed);
    if (id == 0) {
        // threading.main_thread() follows a fork from another thread, as the interpreter does.
        Ref threading = Ref::steal(PyImport_ImportModule("threading"));
        if (!threading) throw PyError{};
        Ref main = Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
        if (!main) throw PyError{};
        Ref ident = Ref::steal(PyObject_GetAttrString(main.get(), "ident"));
        if (!ident) throw PyError{};
        id = PyLong_AsUnsignedLong(ident.get());
        if (PyErr_Occurred()) throw PyError{};
        static const bool once = [] {
            return pthread_atfork(nullptr, nullptr, [] {
                       main_ident.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
                   }) == 0;
        }();
        (void)once;
        main_ident.store(id, std::memory_order_relaxed);
    }
    return id == PyThread_get_thread_ident();
}

bool on_known_main_thread() noexcept {
    const unsigned long id = main_ident.load(std::memory_order_relaxed);
    return id != 0 && id == PyThread_get_thread_ident();
}

void run_interruptible(const std::function<void()>& body) {
    if (watching > 0 || !on_main_thread()) {
        GilRelease release;
        body();
        return;
    }
    // A signal that came before the call stops it before any work.
    if (PyErr_CheckSignals() < 0) throw PyError{};
    diagnostics::CancelToken token;
    Handoff job(body, &token);
    if (!job.start()) {
        // No thread to spare: run unwatched rather than fail.
        GilRelease release;
        body();
        return;
    }
    ++watching;
    Fetched raised;
    {
        GilRelease release;
        while (!job.wait_for(kWatchInterval)) {
            const bool stop = release.holding([&] {
                if (PyErr_CheckSignals() >= 0) return false;
                PyErr_Fetch(&raised.type, &raised.value, &raised.traceback);
                return true;
            });
            if (stop) {
                token.request();
                job.wait();
            }
        }
    }
    --watching;
    if (raised.type) {
        PyErr_Restore(raised.type, raised.value, raised.traceback);
        throw PyError{};
    }
    if (job.error()) {
        try {
            std::rethrow_exception(job.error());
        } catch (const diagnostics::Cancelled&) {
            // Only a raising handler sets the token; keep the promise of an exception anyway.
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            throw PyError{};
        }
    }
}

}  // namespace cc
