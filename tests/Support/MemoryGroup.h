#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace TolvanTest {

// A memory control group of the test's own, made below the group this process is in (cgroup v1 or
// v2) and removed when it goes; programs started in it are bounded by its limit and every limit
// above. Making one needs root and a memory controller that may be written to.
class MemoryGroup {
public:
    // A new group below this process's own memory group, or below `parent`.
    explicit MemoryGroup(const std::string& name);
    MemoryGroup(const MemoryGroup& parent, const std::string& name);
    ~MemoryGroup();
    MemoryGroup(const MemoryGroup&) = delete;
    MemoryGroup& operator=(const MemoryGroup&) = delete;

    // Why no group could be made; nothing when it was.
    const std::optional<std::string>& unavailable() const { return unavailable_; }
    // Sets the group's limit; false when the kernel refuses it.
    bool setLimit(std::uintmax_t bytes) const;
    // What the group's processes hold now, as the kernel charges it; nothing when unreadable.
    std::optional<std::uintmax_t> usage() const;
    // The file a process writes its own id to, to move into the group.
    std::filesystem::path processesFile() const { return folder_ / "cgroup.procs"; }

private:
    void make(const std::filesystem::path& above, const std::string& name);

    std::filesystem::path folder_;
    bool unified_ = false;
    std::optional<std::string> unavailable_;
};

} // namespace TolvanTest
