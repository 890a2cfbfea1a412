#include "CoreTolvan/Util/MemoryHeadroom.h"

#include "CoreTolvan/Util/AtomicFile.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace CoreTolvan {

namespace fs = std::filesystem;

namespace {

// The two layouts of a memory controller's files.
struct Layout {
    const char* limit;
    const char* usage;
    // memory.stat keys, counted over the group and every group below it.
    const char* activeFile;
    const char* inactiveFile;
    const char* mappedFile;
    const char* dirty;
    const char* writeback;
};

constexpr Layout version1{"memory.limit_in_bytes", "memory.usage_in_bytes", "total_active_file",
                          "total_inactive_file",   "total_mapped_file",     "total_dirty",
                          "total_writeback"};
constexpr Layout version2{"memory.max", "memory.current", "active_file", "inactive_file", "file_mapped", "file_dirty",
                          "file_writeback"};

// One mount of a control group hierarchy: the group at its root and where it is mounted.
struct Mount {
    std::string groupRoot;
    fs::path mountPoint;
};

// mountinfo writes a space, tab, newline or backslash in a path as a backslash and three octal digits.
std::string unescaped(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string_view digits = field.substr(i + 1, 3);
            if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// Normal form without a trailing separator, so that folders compare equal by their text.
fs::path cleaned(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

bool hasToken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        if (list.substr(0, comma) == token) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// The mounts of the v1 memory hierarchy and of the v2 hierarchy.
void findMounts(const fs::path& root, std::vector<Mount>& memoryV1, std::vector<Mount>& unified) {
    std::istringstream mountinfo(CoreTolvan::readSystemFile(root / "proc/self/mountinfo"));
    std::string line;
    while (std::getline(mountinfo, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, groupRoot, mountPoint, word;
        if (!(fields >> id >> parent >> device >> groupRoot >> mountPoint)) continue;
        // Optional fields up to the separator, then the type, the source and the super options.
        while (fields >> word && word != "-") {
        }
        std::string type, source, options;
        if (!(fields >> type >> source >> options)) continue;
        Mount mount{unescaped(groupRoot), cleaned(root / fs::path(unescaped(mountPoint)).relative_path())};
        if (type == "cgroup2") {
            unified.push_back(std::move(mount));
        } else if (type == "cgroup" && hasToken(options, "memory")) {
            memoryV1.push_back(std::move(mount));
        }
    }
}

// The folder of `group` (a path from /proc/self/cgroup) in one of `mounts`, with the folder of
// the mount's own root; none when no mount shows it (a group outside the mounted part).
std::optional<std::pair<fs::path, fs::path>> groupFolder(const std::vector<Mount>& mounts, const std::string& group) {
    for (const auto& mount : mounts) {
        std::string_view inside = group;
        if (mount.groupRoot != "/") {
            if (!inside.starts_with(mount.groupRoot)) continue;
            inside.remove_prefix(mount.groupRoot.size());
            if (!inside.empty() && inside.front() != '/') continue;
        }
        while (inside.starts_with('/')) inside.remove_prefix(1);
        const fs::path relative = fs::path(inside).lexically_normal();
        // A group above the mount's root, as a namespace shows it.
        if (!relative.empty() && *relative.begin() == "..") continue;
        return std::pair{cleaned(mount.mountPoint / relative), mount.mountPoint};
    }
    return std::nullopt;
}

std::optional<std::uintmax_t> readNumber(const fs::path& file) {
    std::istringstream in(CoreTolvan::readSystemFile(file));
    std::uintmax_t value = 0;
    if (!(in >> value)) return std::nullopt;
    return value;
}

// What the program may take more, and what it may hold at all.
struct Figures {
    std::uintmax_t headroom = UINTMAX_MAX;
    std::uintmax_t limit = UINTMAX_MAX;
};

// The figures of one group: none when it has no limit (v2 writes "max") or shows no memory files.
std::optional<Figures> groupFigures(const fs::path& folder, const Layout& layout) {
    const auto limit = readNumber(folder / layout.limit);
    const auto usage = readNumber(folder / layout.usage);
    if (!limit || !usage) return std::nullopt;
    std::map<std::string, std::uintmax_t, std::less<>> stat;
    std::istringstream statFile(CoreTolvan::readSystemFile(folder / "memory.stat"));
    std::string key;
    std::uintmax_t value = 0;
    while (statFile >> key >> value) stat[key] = value;
    auto count = [&](const char* name) {
        const auto at = stat.find(name);
        return at == stat.end() ? std::uintmax_t(0) : at->second;
    };
    const std::uintmax_t cached = count(layout.activeFile) + count(layout.inactiveFile);
    // Mapped pages are in use; dirty ones and those under writeback are not free to drop yet.
    const std::uintmax_t held = count(layout.mappedFile) + count(layout.dirty) + count(layout.writeback);
    const std::uintmax_t reclaimable = cached > held ? cached - held : 0;
    const std::uintmax_t used = *usage > reclaimable ? *usage - reclaimable : 0;
    return Figures{*limit > used ? *limit - used : 0, *limit};
}

// The smallest figures from the group's folder up to the mount's root. In v1 a parent whose
// memory.use_hierarchy is 0 neither counts nor limits the groups below it.
void walkUp(fs::path folder, const fs::path& top, const Layout& layout, bool version1Hierarchy, Figures& figures) {
    for (;;) {
        if (const auto group = groupFigures(folder, layout)) {
            figures.headroom = std::min(figures.headroom, group->headroom);
            figures.limit = std::min(figures.limit, group->limit);
        }
        if (folder == top || !folder.has_relative_path() || folder.parent_path() == folder) return;
        const fs::path parent = folder.parent_path();
        if (version1Hierarchy && readNumber(parent / "memory.use_hierarchy") == std::optional<std::uintmax_t>(0)) return;
        folder = parent;
    }
}

Figures memoryFigures(const fs::path& root) {
    Figures figures;
    {
        std::istringstream meminfo(CoreTolvan::readSystemFile(root / "proc/meminfo"));
        std::string name;
        std::uintmax_t kilobytes = 0;
        std::string unit;
        while (meminfo >> name >> kilobytes) {
            std::getline(meminfo, unit);
            if (name == "MemTotal:") figures.limit = kilobytes * 1024;
            if (name == "MemAvailable:") figures.headroom = kilobytes * 1024;
        }
    }

    std::vector<Mount> memoryV1;
    std::vector<Mount> unified;
    findMounts(root, memoryV1, unified);
    std::istringstream cgroup(CoreTolvan::readSystemFile(root / "proc/self/cgroup"));
    std::string line;
    while (std::getline(cgroup, line)) {
        // hierarchy-ID:controller-list:cgroup-path; v2 is "0::path".
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
        const std::string group = line.substr(second + 1);
        const bool isUnified = line.compare(0, second, "0:") == 0 && controllers.empty();
        const bool isMemoryV1 = hasToken(controllers, "memory");
        if (!isUnified && !isMemoryV1) continue;
        if (const auto folders = groupFolder(isUnified ? unified : memoryV1, group)) {
            walkUp(folders->first, folders->second, isUnified ? version2 : version1, isMemoryV1, figures);
        }
    }
    return figures;
}

std::atomic<std::uintmax_t> setAside{0};

} // namespace

std::uintmax_t memoryHeadroom(const fs::path& root) {
    const std::uintmax_t headroom = memoryFigures(root).headroom;
    const std::uintmax_t reserved = setAside.load(std::memory_order_relaxed);
    if (headroom == UINTMAX_MAX) return headroom;
    return headroom > reserved ? headroom - reserved : 0;
}

void setAsideMemory(std::uintmax_t bytes) {
    setAside.fetch_add(bytes, std::memory_order_relaxed);
}

void takeBackSetAsideMemory(std::uintmax_t bytes) {
    setAside.fetch_sub(bytes, std::memory_order_relaxed);
}

std::uintmax_t memorySetAside() {
    return setAside.load(std::memory_order_relaxed);
}

std::uintmax_t memoryLimit(const fs::path& root) {
    return memoryFigures(root).limit;
}

void releaseFreedMemory() {
    // Where another allocator stands in for the C library's (a sanitizer, a preloaded one), the
    // first trim sets up the C library's heap, marking it ready before it is: a second trim at the
    // same time would walk it half set up. Once it is set up, trims may overlap.
    static std::once_flag heapSetUp;
    bool trimmed = false;
    std::call_once(heapSetUp, [&] {
        ::malloc_trim(0);
        trimmed = true;
    });
    if (!trimmed) ::malloc_trim(0);
}

} // namespace CoreTolvan
