#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <tbb/task_arena.h>

#include "core/threads.hpp"
#include "diagnostics/cancel.hpp"

using core::auto_thread_count_from;

TEST(AutoThreadCount, FromMeminfo) {
    const char* eight_gib = "MemTotal: 1 kB\nMemAvailable:    8388608 kB\n";
    EXPECT_EQ(auto_thread_count_from(eight_gib, 16, false, 0), 2u);
    const char* big = "MemAvailable: 67108864 kB\n";
    EXPECT_EQ(auto_thread_count_from(big, 8, true, 3), 3u);
    EXPECT_EQ(auto_thread_count_from(big, 8, true, 16), 8u);
    EXPECT_EQ(auto_thread_count_from(big, 8, true, -1), 8u);
    EXPECT_EQ(auto_thread_count_from("MemAvailable: 3000000 kB\n", 8, false, 0), 1u);
}

TEST(AutoThreadCount, MissingOrUnusableLines) {
    EXPECT_EQ(auto_thread_count_from(std::nullopt, 16, false, 0), 2u);
    EXPECT_EQ(auto_thread_count_from(std::nullopt, 1, false, 0), 1u);
    // Zero and non-numbers are skipped; a later usable line counts.
    const char* skip = "MemAvailable: 0 kB\r\nMemAvailable: abc kB\nMemAvailable: +67108864 kB\n";
    EXPECT_EQ(auto_thread_count_from(skip, 32, false, 0), 16u);
    EXPECT_EQ(auto_thread_count_from("MemAvailable: 99999999999999999999999 kB\n", 4, false, 0), 2u);
    EXPECT_EQ(auto_thread_count_from("MemAvailable:", 4, false, 0), 2u);
}

TEST(Threads, CappedRequest) {
    EXPECT_EQ(core::capped_thread_count(3), 3u);
    EXPECT_LT(core::capped_thread_count(1u << 30), 1u << 30);
}

TEST(Threads, ParallelLoopsCarryTheCallersStopToken) {
    diagnostics::CancelToken token;
    diagnostics::CancelScope scope(&token);
    tbb::task_arena arena(4);
    // Every task sees the caller's token, on whichever thread it runs, nested loops included.
    std::atomic<int> seen{0}, foreign{0};
    arena.execute([&] {
        core::parallel_for_index(64, [&](std::size_t) {
            core::parallel_for_index(8, [&](std::size_t) {
                (diagnostics::current_cancel_token() == &token ? seen : foreign)++;
            });
        });
    });
    EXPECT_EQ(seen.load(), 64 * 8);
    EXPECT_EQ(foreign.load(), 0);

    // Once the token is set, no further index starts and the loop unwinds with Cancelled.
    std::atomic<int> started{0};
    EXPECT_THROW(arena.execute([&] {
        core::parallel_for_index(100000, [&](std::size_t i) {
            ++started;
            if (i == 10) token.request();
            std::this_thread::yield();
        });
    }), diagnostics::Cancelled);
    EXPECT_LT(started.load(), 100000);
}

TEST(Threads, NoTokenOutsideACancellableCall) {
    EXPECT_EQ(diagnostics::current_cancel_token(), nullptr);
    std::atomic<int> with_token{0};
    core::parallel_for_index(32, [&](std::size_t) { with_token += diagnostics::current_cancel_token() != nullptr; });
    EXPECT_EQ(with_token.load(), 0);
    EXPECT_NO_THROW(diagnostics::poll_cancel());
}
