/*
 * Tests the thread-count heuristics and cancellation across parallel loops. auto_thread_count_from
 * takes meminfo as text, and cgroup_processor_quota takes cgroup and mountinfo text plus a
 * file-reading callback. This lets memory and cgroup layouts be simulated without the host's
 * files. kQuotaCases pairs each layout with fake file contents and the expected processor count.
 * The last two tests install a CancelToken through CancelScope and check that parallel_for_index
 * tasks see it, stop once it is requested, and see none outside a scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <tbb/task_arena.h>

#include "core/threads.hpp"
#include "diagnostics/cancel.hpp"
#include "../test_arena.hpp"

using core::auto_thread_count_from;

TEST(AutoThreadCount, FromMeminfo) {
    const char* eight_gib = "MemTotal: 1 kB\nMemAvailable:    8388608 kB\n";
    // 8388608 kB is 8 GiB available; with 16 processors the expected count is 2.
    EXPECT_EQ(auto_thread_count_from(eight_gib, 16, false, 0), 2u);
    const char* big = "MemAvailable: 67108864 kB\n";
    // With the flag set, a request of 3 gives 3, while 16 and -1 both give 8, the processor count.
    EXPECT_EQ(auto_thread_count_from(big, 8, true, 3), 3u);
    EXPECT_EQ(auto_thread_count_from(big, 8, true, 16), 8u);
    EXPECT_EQ(auto_thread_count_from(big, 8, true, -1), 8u);
    // About 2.9 GiB available gives a single thread.
    EXPECT_EQ(auto_thread_count_from("MemAvailable: 3000000 kB\n", 8, false, 0), 1u);
}

TEST(AutoThreadCount, MissingOrUnusableLines) {
    // Without meminfo text the expected count is 2 for 16 processors and 1 for a single processor.
    EXPECT_EQ(auto_thread_count_from(std::nullopt, 16, false, 0), 2u);
    EXPECT_EQ(auto_thread_count_from(std::nullopt, 1, false, 0), 1u);
    // Zero and non-numbers are skipped; a later usable line counts.
    const char* skip = "MemAvailable: 0 kB\r\nMemAvailable: abc kB\nMemAvailable: +67108864 kB\n";
    // The zero and non-numeric values are passed over, and the +67108864 kB (64 GiB) line gives 16
    // of 32 processors; the first line ends in a carriage return and newline.
    EXPECT_EQ(auto_thread_count_from(skip, 32, false, 0), 16u);
    // A value too large to parse, or a line with no value, gives the same 2 as missing text.
    EXPECT_EQ(auto_thread_count_from("MemAvailable: 99999999999999999999999 kB\n", 4, false, 0), 2u);
    EXPECT_EQ(auto_thread_count_from("MemAvailable:", 4, false, 0), 2u);
}

TEST(Threads, CappedRequest) {
    EXPECT_EQ(core::capped_thread_count(3), 3u);
    // A huge request is cut to max_thread_count, which is at least eight times the processor
    // count.
    EXPECT_LT(core::capped_thread_count(1u << 30), 1u << 30);
    EXPECT_EQ(core::capped_thread_count(1u << 30), core::max_thread_count());
    EXPECT_GE(core::max_thread_count(), 8 * core::processor_count());
}

namespace {

// One quota scenario: the cgroup membership text, the mountinfo text, the files the fake reader
// can return, and the expected count, or nullopt for no limit.
struct QuotaCase {
    const char* name;
    const char* cgroup;
    const char* mountinfo;
    std::map<std::string, std::string> files;
    std::optional<std::size_t> expected;
};

// A single cgroup2 mount at /sys/fs/cgroup.
const char* kV2Mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
// A machine with both hierarchies, the cpu controller on version 1.
const char* kHybridMounts =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:12 - cgroup cgroup rw,cpu,cpuacct\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

// Expected counts round the quota-to-period ratio up: 150000/100000 = 1.5 gives 2, and a parent's
// 50000/100000 = 0.5 gives 1 despite the child's 8. Mount roots are stripped from the cgroup path,
// and \040 in a mount point becomes a space. A quota of max or -1 means no limit. A cpuacct-only
// hierarchy, a one-field cpu.max or no cgroup mounts each give nullopt.
const QuotaCase kQuotaCases[] = {
    {"v2 quota rounds up", "0::/job\n", kV2Mount, {{"/sys/fs/cgroup/job/cpu.max", "150000 100000\n"}}, 2},
    {"v2 whole processors", "0::/job\n", kV2Mount, {{"/sys/fs/cgroup/job/cpu.max", "400000 100000\n"}}, 4},
    {"v2 no quota", "0::/job\n", kV2Mount, {{"/sys/fs/cgroup/job/cpu.max", "max 100000\n"}}, std::nullopt},
    {"v2 parent bounds child", "0::/batch/job\n", kV2Mount,
     {{"/sys/fs/cgroup/batch/job/cpu.max", "800000 100000\n"}, {"/sys/fs/cgroup/batch/cpu.max", "50000 100000\n"}},
     1},
    {"v2 namespaced root", "0::/\n", "30 23 0:26 /kubepods/pod1 /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
     {{"/sys/fs/cgroup/cpu.max", "300000 100000\n"}}, 3},
    {"v2 mount root stripped", "0::/docker/abc\n", "30 23 0:26 /docker /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
     {{"/sys/fs/cgroup/abc/cpu.max", "200000 100000\n"}}, 2},
    {"v2 escaped mount point", "0::/job\n", "30 23 0:26 / /mnt/c\\040g rw - cgroup2 cgroup2 rw\n",
     {{"/mnt/c g/job/cpu.max", "250000 100000\n"}}, 3},
    {"v1 quota", "9:name=systemd:/\n4:cpu,cpuacct:/job\n0::/\n", kHybridMounts,
     {{"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "150000\n"},
      {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
     2},
    {"v1 unlimited", "4:cpu,cpuacct:/job\n0::/\n", kHybridMounts,
     {{"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n"},
      {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
     std::nullopt},
    {"cpuacct alone is not cpu", "4:cpuacct:/job\n",
     "34 32 0:31 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n",
     {{"/sys/fs/cgroup/cpuacct/job/cpu.cfs_quota_us", "100000\n"},
      {"/sys/fs/cgroup/cpuacct/job/cpu.cfs_period_us", "100000\n"}},
     std::nullopt},
    {"unreadable or malformed files", "0::/job\n", kV2Mount, {{"/sys/fs/cgroup/job/cpu.max", "150000\n"}},
     std::nullopt},
    {"no cgroup mounts", "0::/job\n", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n", {}, std::nullopt},
};

}  // namespace

TEST(Threads, CgroupProcessorQuota) {
    for (const QuotaCase& c : kQuotaCases) {
        SCOPED_TRACE(c.name);
        // Serves only the paths listed in the case; any other path reads as missing.
        const auto read = [&](const std::string& path) -> std::optional<std::string> {
            auto it = c.files.find(path);
            if (it == c.files.end()) return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(core::cgroup_processor_quota(c.cgroup, c.mountinfo, read), c.expected);
    }
}

TEST(Threads, ParallelLoopsCarryTheCallersStopToken) {
    diagnostics::CancelToken token;
    // The scope makes token the current cancel token for this call.
    diagnostics::CancelScope scope(&token);
    tbb::task_arena arena(usable_threads(4));
    // Every task sees the caller's token, on whichever thread it runs, nested loops included.
    std::atomic<int> seen{0}, foreign{0};
    arena.execute([&] {
        // In the nested loops, 64 outer indices each run 8 inner ones, 512 calls in all, and every
        // call must see the caller's token.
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
    // Requesting cancellation at index 10 must stop new indices from starting and surface as
    // Cancelled from execute, so fewer than all 100000 start.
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
    // Outside any CancelScope there is no current token, parallel tasks see none either, and
    // polling does not throw.
    EXPECT_EQ(diagnostics::current_cancel_token(), nullptr);
    std::atomic<int> with_token{0};
    core::parallel_for_index(32, [&](std::size_t) { with_token += diagnostics::current_cancel_token() != nullptr; });
    EXPECT_EQ(with_token.load(), 0);
    EXPECT_NO_THROW(diagnostics::poll_cancel());
}
