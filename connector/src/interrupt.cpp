// Signal watching for interruptible calls.
//
// CPython runs signal handlers only on the main thread, and only when that thread executes
// bytecode or calls PyErr_CheckSignals; the C-level handler merely records the signal. So:
// - On the main thread, the work runs on a helper thread while the calling thread waits,
//   taking the interpreter lock a few times a second to call PyErr_CheckSignals. When a handler
//   raises, the work's token is set, the work unwinds and the exception is raised.
// - On any other thread the work runs inline and nobody watches: that thread can never run a
//   handler, and checking for it there would not see, or would steal, the main thread's signal.
//   A call from another thread therefore runs to its end, as Python code on it would.
// - A call made while the main thread is already watching (from a finalizer or a handler run
//   by the check) runs inline too, so a pending signal stays for the outer call to take.
// Every call has its own token, so a signal stops only the main thread's call.
//
// Only the main thread hands work over and it waits for each piece, so one helper thread does.
// It is kept between calls (starting a thread and registering it with the pool facility costs
// about a millisecond) and ends after a few idle seconds.
#include "interrupt.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include "diagnostics/cancel.hpp"

namespace cc {

namespace {

constexpr auto kWatchInterval = std::chrono::milliseconds(100);
constexpr auto kHelperIdle = std::chrono::seconds(5);
// The work moves off the main thread; give it more than the main thread's usual stack.
constexpr std::size_t kHelperStack = std::size_t(16) << 20;

thread_local int watching = 0;

// The main thread's ident, looked up once: the lookup runs Python code, where a pending signal's
// handler may run and raise, so it must not happen on every call (and its error is never
// swallowed). A forked child's main thread is the one that forked.
std::atomic<unsigned long> main_ident{0};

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

// One piece of work and its outcome.
struct Job {
    explicit Job(const std::function<void()>& b) : body(b) {}
    const std::function<void()>& body;
    diagnostics::CancelToken token;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;

    void run() {
        {
            diagnostics::CancelScope scope(&token);
            try {
                body();
            } catch (...) {
                error = std::current_exception();
            }
        }
        std::lock_guard lock(m);
        done = true;
        cv.notify_one();
    }
};

class Helper {
public:
    // Hands the job to the helper thread, starting one when none is alive; false when no thread
    // can be started (address-space limits, say).
    bool post(Job& job) {
        std::lock_guard lock(m_);
        if (job_) return false;
        if (!alive_) {
            pthread_attr_t attr;
            if (pthread_attr_init(&attr) != 0) return false;
            pthread_attr_setstacksize(&attr, kHelperStack);
            pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
            pthread_t thread;
            alive_ = pthread_create(&thread, &attr, &Helper::loop, this) == 0;
            pthread_attr_destroy(&attr);
            if (!alive_) return false;
        }
        job_ = &job;
        cv_.notify_one();
        return true;
    }

    // The helper in use; a forked child starts from a fresh one (its parent's thread is gone
    // and its lock may have been held at the fork). Never destroyed: its thread may outlive
    // static destruction.
    static Helper& get() {
        static const bool once = [] { return pthread_atfork(nullptr, nullptr, [] { current = new Helper; }) == 0; }();
        (void)once;
        if (!current) current = new Helper;
        return *current;
    }

private:
    static void* loop(void* self) {
        Helper& h = *static_cast<Helper*>(self);
        std::unique_lock lock(h.m_);
        for (;;) {
            if (!h.cv_.wait_for(lock, kHelperIdle, [&] { return h.job_ != nullptr; })) {
                h.alive_ = false;
                return nullptr;
            }
            Job& job = *std::exchange(h.job_, nullptr);
            lock.unlock();
            job.run();
            lock.lock();
        }
    }

    static inline Helper* current = nullptr;
    std::mutex m_;
    std::condition_variable cv_;
    Job* job_ = nullptr;
    bool alive_ = false;
};

struct Fetched {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
};

}  // namespace

void run_interruptible(const std::function<void()>& body) {
    if (watching > 0 || !on_main_thread()) {
        GilRelease release;
        body();
        return;
    }
    // A signal that came before the call stops it before any work.
    if (PyErr_CheckSignals() < 0) throw PyError{};
    Job job(body);
    if (!Helper::get().post(job)) {
        // No thread to spare: run unwatched rather than fail.
        GilRelease release;
        body();
        return;
    }
    ++watching;
    Fetched raised;
    PyThreadState* state = PyEval_SaveThread();
    {
        std::unique_lock lock(job.m);
        while (!job.cv.wait_for(lock, kWatchInterval, [&] { return job.done; })) {
            lock.unlock();
            PyEval_RestoreThread(state);
            const bool stop = PyErr_CheckSignals() < 0;
            if (stop) PyErr_Fetch(&raised.type, &raised.value, &raised.traceback);
            state = PyEval_SaveThread();
            lock.lock();
            if (stop) {
                job.token.request();
                job.cv.wait(lock, [&] { return job.done; });
            }
        }
    }
    PyEval_RestoreThread(state);
    --watching;
    if (raised.type) {
        PyErr_Restore(raised.type, raised.value, raised.traceback);
        throw PyError{};
    }
    if (job.error) {
        try {
            std::rethrow_exception(job.error);
        } catch (const diagnostics::Cancelled&) {
            // Only a raising handler sets the token; keep the promise of an exception anyway.
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            throw PyError{};
        }
    }
}

}  // namespace cc
