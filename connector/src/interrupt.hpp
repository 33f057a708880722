// Long computations that Ctrl-C can stop.
//
//   auto r = interruptible([&] { return long_work(inputs); });
//
// runs the work without the interpreter lock, like nogil(). When a signal handler raises while
// it runs (KeyboardInterrupt for Ctrl-C), the work's stop token is set, its loops unwind at
// their next poll point, its pool is joined and its memory freed, and the call raises the
// handler's exception; nothing the work produced is returned.
#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "frame.hpp"

namespace cc {

// Whether this is the interpreter's main thread. Needs the interpreter lock the first time; the
// module's initialiser asks first.
bool on_main_thread();
// The same without the interpreter lock; false until on_main_thread() has been asked.
bool on_known_main_thread() noexcept;

// Runs body() without the interpreter lock; see interrupt.cpp for who watches for signals.
void run_interruptible(const std::function<void()>& body);

template <class F>
decltype(auto) interruptible(F&& f) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        run_interruptible(f);
    } else {
        std::optional<R> out;
        run_interruptible([&] { out.emplace(f()); });
        return R(std::move(*out));
    }
}

}  // namespace cc
