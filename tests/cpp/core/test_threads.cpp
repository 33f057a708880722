#include <gtest/gtest.h>

#include "core/threads.hpp"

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
