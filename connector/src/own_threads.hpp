// The module's own threads: work handed to one of them while the caller waits for it.
//
// Pool work runs on these threads, not on the caller's: the threading library keeps state on
// every thread that has used a pool, and it can stop its workers before a fork (parallel.cpp)
// only when no other living thread keeps such state. Idle own threads end after a few seconds,
// or at a fork.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>

namespace diagnostics {
class CancelToken;
}

namespace cc {

// One piece of work for an own thread. The body runs under `token` (diagnostics/cancel.hpp).
class Handoff {
public:
    Handoff(const std::function<void()>& body, const diagnostics::CancelToken* token) : body_(body), token_(token) {}
    Handoff(const Handoff&) = delete;
    Handoff& operator=(const Handoff&) = delete;

    // Starts the body on an idle own thread or a new one; false when no thread can be started.
    bool start();
    // Waits up to `limit` for the body to end; true once it has.
    bool wait_for(std::chrono::milliseconds limit);
    void wait();
    // What the body threw, if anything.
    std::exception_ptr error() const { return error_; }

    // On the own thread: the body, then the word to the caller.
    void run() noexcept;
    void finish() noexcept;

private:
    const std::function<void()>& body_;
    const diagnostics::CancelToken* token_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::exception_ptr error_;
};

// Runs body() on an own thread and waits for it (at once when already on one, or when no thread
// can be started); rethrows what it threw. The caller's stop token goes with it.
void run_on_own_thread(const std::function<void()>& body);

// Before a fork: ends the idle own threads and waits until they are gone.
void end_idle_own_threads();

// In a forked child, whose parent's threads do not exist there.
void forget_own_threads();

// Registers, once, the fork handlers that end the idle own threads and the pools' workers before
// a fork and forget them in the child (parallel.cpp).
void watch_forks();

}  // namespace cc
