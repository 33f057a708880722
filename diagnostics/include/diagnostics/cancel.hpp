// Stopping a long computation early. The Python layer gives each interruptible call a token
// and sets it when the user asks the call to stop; the engines' loops poll the token of the
// call they work for between items and iterations and unwind with `Cancelled`. A poll costs a
// thread-local load and, inside a cancellable call, one relaxed atomic load.
#pragma once

#include <atomic>

namespace diagnostics {

class CancelToken {
public:
    void request() noexcept { requested_.store(true, std::memory_order_relaxed); }
    bool requested() const noexcept { return requested_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> requested_{false};
};

// Thrown at a poll point of a call whose token is set. Deliberately not a std::exception, so
// engine handlers that turn std::exception into error values let it pass.
struct Cancelled {};

namespace detail {
extern constinit thread_local const CancelToken* current_token;
}

// The token of the call this thread is working for, or nullptr outside any cancellable call.
inline const CancelToken* current_cancel_token() noexcept { return detail::current_token; }

// Makes `token` this thread's token until the scope ends. Parallel loops open one per task
// so that work running on pool threads polls the token of the call that spawned it.
class CancelScope {
public:
    explicit CancelScope(const CancelToken* token) noexcept : previous_(detail::current_token) {
        detail::current_token = token;
    }
    ~CancelScope() { detail::current_token = previous_; }
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

private:
    const CancelToken* previous_;
};

inline void throw_if_cancelled(const CancelToken* token) {
    if (token && token->requested()) throw Cancelled{};
}

// The poll point: throws Cancelled when this thread's call has been asked to stop.
inline void poll_cancel() { throw_if_cancelled(detail::current_token); }

}  // namespace diagnostics
