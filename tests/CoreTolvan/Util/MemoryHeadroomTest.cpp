// The headroom under the program's control groups, read from a folder laid out as the kernel
// lays out /proc and the control group file systems (v1 and v2). Real groups are in the program
// tests.

#include "CoreTolvan/Util/MemoryHeadroom.h"

#include "tests/Support/TestFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

using namespace CoreTolvan;

namespace {

constexpr std::uintmax_t MiB = std::uintmax_t(1) << 20;

std::string mib(std::uintmax_t count) { return std::to_string(count * MiB); }

// memory.stat of a v2 group: page cache, of which some is mapped, dirty or under writeback.
std::string statV2(std::uintmax_t active, std::uintmax_t inactive, std::uintmax_t mapped = 0, std::uintmax_t dirty = 0,
                   std::uintmax_t writeback = 0) {
    return "anon 1000\nfile " + mib(active + inactive) + "\nfile_mapped " + mib(mapped) + "\nfile_dirty " +
           mib(dirty) + "\nfile_writeback " + mib(writeback) + "\nactive_anon 0\ninactive_file " + mib(inactive) +
           "\nactive_file " + mib(active) + "\n";
}

// memory.stat of a v1 group: its own figures, then those of its whole subtree ("total_").
std::string statV1(std::uintmax_t active, std::uintmax_t inactive, std::uintmax_t mapped = 0, std::uintmax_t dirty = 0) {
    return "cache 5\nactive_file 1\ninactive_file 1\nmapped_file 0\nhierarchical_memory_limit 4096\ntotal_cache " +
           mib(active + inactive) + "\ntotal_mapped_file " + mib(mapped) + "\ntotal_dirty " + mib(dirty) +
           "\ntotal_writeback 0\ntotal_inactive_file " + mib(inactive) + "\ntotal_active_file " + mib(active) + "\n";
}

const std::string meminfo8G = "MemTotal:       16000000 kB\nMemFree:         1000 kB\nMemAvailable:    8388608 kB\n";
const std::string mountV2 = "30 22 0:27 / /sys/fs/cgroup rw,nosuid shared:9 - cgroup2 cgroup2 rw,nsdelegate\n";
const std::string mountV1 =
    "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime shared:12 - cgroup cgroup rw,memory\n"
    "36 31 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n";

// The headroom, and the most the program may hold at all (memoryLimit): the smallest limit above
// it, or the machine's memory.
TEST(MemoryHeadroom, TheSmallestHeadroomOfEveryGroupAboveTheProgramApplies) {
    constexpr std::uintmax_t machine = 16000000 / 1024 * MiB;
    struct Case {
        const char* what;
        std::map<std::string, std::string> files;
        std::uintmax_t expected;
        std::uintmax_t limit;
    } cases[] = {
        {"v2: a slice's limit above a group without one; page cache counts as free unless held",
         {{"proc/meminfo", meminfo8G},
          {"proc/self/mountinfo", mountV2},
          {"proc/self/cgroup", "0::/user.slice/app.slice/tolvan.scope\n"},
          {"sys/fs/cgroup/memory.stat", statV2(0, 0)},
          {"sys/fs/cgroup/user.slice/memory.max", mib(1024) + "\n"},
          {"sys/fs/cgroup/user.slice/memory.current", mib(900) + "\n"},
          {"sys/fs/cgroup/user.slice/memory.stat", statV2(300, 200, 50, 20, 10)},
          {"sys/fs/cgroup/user.slice/app.slice/memory.max", "max\n"},
          {"sys/fs/cgroup/user.slice/app.slice/memory.current", mib(800) + "\n"},
          {"sys/fs/cgroup/user.slice/app.slice/tolvan.scope/memory.max", "max\n"},
          {"sys/fs/cgroup/user.slice/app.slice/tolvan.scope/memory.current", mib(700) + "\n"}},
         (1024 - (900 - (500 - 80))) * MiB, 1024 * MiB},
        {"v2: the program's own limit is the smaller",
         {{"proc/meminfo", meminfo8G},
          {"proc/self/mountinfo", mountV2},
          {"proc/self/cgroup", "0::/a/b\n"},
          {"sys/fs/cgroup/a/memory.max", mib(4096)},
          {"sys/fs/cgroup/a/memory.current", mib(100)},
          {"sys/fs/cgroup/a/b/memory.max", mib(512)},
          {"sys/fs/cgroup/a/b/memory.current", mib(100)},
          {"sys/fs/cgroup/a/b/memory.stat", statV2(40, 10)}},
         (512 - 50) * MiB, 512 * MiB},
        {"v2: what the kernel says is available is less than any group's room",
         {{"proc/meminfo", "MemAvailable:  102400 kB\n"},
          {"proc/self/mountinfo", mountV2},
          {"proc/self/cgroup", "0::/a\n"},
          {"sys/fs/cgroup/a/memory.max", mib(4096)},
          {"sys/fs/cgroup/a/memory.current", mib(100)}},
         100 * MiB, 4096 * MiB},
        {"v2: cached pages that are mapped, dirty or written back beyond the cache free nothing",
         {{"proc/meminfo", meminfo8G},
          {"proc/self/mountinfo", mountV2},
          {"proc/self/cgroup", "0::/a\n"},
          {"sys/fs/cgroup/a/memory.max", mib(1000)},
          {"sys/fs/cgroup/a/memory.current", mib(1200)},
          {"sys/fs/cgroup/a/memory.stat", statV2(100, 100, 150, 100)}},
         0, 1000 * MiB},
        {"v1: a parent's limit over a child without one",
         {{"proc/meminfo", meminfo8G},
          {"proc/self/mountinfo", mountV1},
          {"proc/self/cgroup", "5:cpu,cpuacct:/other\n4:memory:/parent/child\n0::/\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712"},
          {"sys/fs/cgroup/memory/memory.usage_in_bytes", mib(6000)},
          {"sys/fs/cgroup/memory/parent/memory.limit_in_bytes", mib(1024)},
          {"sys/fs/cgroup/memory/parent/memory.usage_in_bytes", mib(1000)},
          {"sys/fs/cgroup/memory/parent/memory.use_hierarchy", "1"},
          {"sys/fs/cgroup/memory/parent/memory.stat", statV1(600, 100, 30)},
          {"sys/fs/cgroup/memory/parent/child/memory.limit_in_bytes", "9223372036854771712"},
          {"sys/fs/cgroup/memory/parent/child/memory.usage_in_bytes", mib(900)}},
         (1024 - (1000 - 670)) * MiB, 1024 * MiB},
        {"v1: a parent that does not count its children does not limit them",
         {{"proc/meminfo", meminfo8G},
          {"proc/self/mountinfo", mountV1},
          {"proc/self/cgroup", "4:memory:/parent/child\n"},
          {"sys/fs/cgroup/memory/parent/memory.limit_in_bytes", mib(100)},
          {"sys/fs/cgroup/memory/parent/memory.usage_in_bytes", mib(90)},
          {"sys/fs/cgroup/memory/parent/memory.use_hierarchy", "0"},
          {"sys/fs/cgroup/memory/parent/child/memory.limit_in_bytes", mib(3000)},
          {"sys/fs/cgroup/memory/parent/child/memory.usage_in_bytes", mib(1000)}},
         2000 * MiB, 3000 * MiB},
        {"v1 beside a v2 mount without the memory controller",
         {{"proc/meminfo", meminfo8G},
          {"proc/self/mountinfo",
           mountV1 + "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n"},
          {"proc/self/cgroup", "4:memory:/g\n0::/g\n"},
          {"sys/fs/cgroup/unified/g/cgroup.procs", ""},
          {"sys/fs/cgroup/memory/g/memory.limit_in_bytes", mib(700)},
          {"sys/fs/cgroup/memory/g/memory.usage_in_bytes", mib(200)},
          {"sys/fs/cgroup/memory/g/memory.stat", statV1(0, 0)}},
         500 * MiB, 700 * MiB},
        {"a container's view: the mount shows the group at its root, in a folder with a space",
         {{"proc/meminfo", meminfo8G},
          {"proc/self/mountinfo", "50 40 0:32 /docker/c1 /sys/fs/cgroup/mem\\040ory ro - cgroup cgroup rw,memory\n"},
          {"proc/self/cgroup", "4:memory:/docker/c1/inner\n"},
          {"sys/fs/cgroup/mem ory/memory.limit_in_bytes", mib(300)},
          {"sys/fs/cgroup/mem ory/memory.usage_in_bytes", mib(100)},
          {"sys/fs/cgroup/mem ory/memory.use_hierarchy", "1"},
          {"sys/fs/cgroup/mem ory/inner/memory.limit_in_bytes", mib(900)},
          {"sys/fs/cgroup/mem ory/inner/memory.usage_in_bytes", mib(50)}},
         200 * MiB, 300 * MiB},
        {"a group outside what the mount shows is not guessed at",
         {{"proc/meminfo", meminfo8G},
          {"proc/self/mountinfo", mountV2},
          {"proc/self/cgroup", "0::/../elsewhere\n"},
          {"sys/fs/elsewhere/memory.max", mib(10)},
          {"sys/fs/elsewhere/memory.current", mib(5)}},
         8192 * MiB, machine},
        {"no control groups", {{"proc/meminfo", meminfo8G}}, 8192 * MiB, machine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TolvanTest::TemporaryFolder root;
        for (const auto& [name, content] : c.files) TolvanTest::writeFile(root.path() / name, content);
        EXPECT_EQ(memoryHeadroom(root.path()) / MiB, c.expected / MiB);
        EXPECT_EQ(memoryLimit(root.path()) / MiB, c.limit / MiB);
    }
}

// Threads that give memory back at once, as the process's first to do so (script runners, the
// store, a large read): where another allocator stands in for the C library's (a sanitizer, one
// preloaded), the first give-back sets up the C library's heap, and a second one at the same time
// walked it half set up and crashed.
TEST(MemoryHeadroom, FirstGiveBacksAtOnceOnManyThreads) {
    constexpr int threads = 16;
    std::atomic<int> ready{0};
    std::vector<std::thread> running;
    for (int i = 0; i < threads; ++i) {
        running.emplace_back([&] {
            ready.fetch_add(1);
            while (ready.load() < threads) std::this_thread::yield();
            releaseFreedMemory();
        });
    }
    for (auto& thread : running) thread.join();
    releaseFreedMemory();
}

} // namespace
