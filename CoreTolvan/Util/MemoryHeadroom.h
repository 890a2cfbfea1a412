#pragma once

#include <cstdint>
#include <filesystem>

namespace CoreTolvan {

// How much more memory the program may take before the kernel must refuse it or end the
// program: what the kernel counts as available, and, for the program's control group and every
// group above it (cgroup v1 or v2), the group's limit less what the group holds that the kernel
// cannot reclaim. Cached file pages charged to a group count as reclaimable unless they are
// mapped, dirty or being written back. The smallest headroom of all applies, less the memory set
// aside (setAsideMemory).
//
// `root` stands for "/": /proc and the control group file systems are looked up under it.
std::uintmax_t memoryHeadroom(const std::filesystem::path& root = "/");

// Memory the program has reserved and not written yet: the kernel counts a page only once it is
// touched, so a buffer reserved for a body still arriving is not in its figures until it fills.
// Whoever reserves such room tells it here, and takes back what it filled or let go. Any thread.
void setAsideMemory(std::uintmax_t bytes);
void takeBackSetAsideMemory(std::uintmax_t bytes);
std::uintmax_t memorySetAside();

// The most memory the program may hold at all: the machine's memory and the smallest limit of
// the groups memoryHeadroom reads.
std::uintmax_t memoryLimit(const std::filesystem::path& root = "/");

// Hands memory freed by a large read, or by flows let go, back to the system: the allocator keeps
// freed pieces of its heaps otherwise, and the program would stay at its peak.
void releaseFreedMemory();

} // namespace CoreTolvan
