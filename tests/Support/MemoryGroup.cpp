/*
 * Finds the memory control group of this process and makes a folder below it, which is how the
 * kernel is asked for a new group. The limit and the usage are then plain files in that folder,
 * whose names differ between v1 and v2. An empty folder_ means that no group was made, and the
 * operations on it and the destructor go by that.
 */
#include "tests/Support/MemoryGroup.h"

#include "tests/Support/TestFiles.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include <unistd.h>

namespace TolvanTest {

namespace fs = std::filesystem;

namespace {

bool writeText(const fs::path& file, const std::string& text) {
    std::ofstream out(file);
    out << text;
    // Sends the text to the kernel now, so that a refused value shows in the stream's state before
    // it is read.
    out.flush();
    return static_cast<bool>(out);
}

// This process's memory group: the v1 memory hierarchy's when there is one, else the v2 one's
// when it has the memory controller. Only mounts that show the whole hierarchy are used.
std::optional<std::string> ownGroup(fs::path& folder, bool& unified) {
    if (::geteuid() != 0) return "control groups are changed by root only";
    std::string v1Mount;
    std::string v2Mount;
    std::ifstream mountinfo("/proc/self/mountinfo");
    for (std::string line; std::getline(mountinfo, line);) {
        std::istringstream fields(line);
        std::string skip, root, point, word, type, source, options;
        fields >> skip >> skip >> skip >> root >> point;
        // A varying number of optional fields stands before the lone "-"; type, source and options
        // follow it.
        while (fields >> word && word != "-") {
        }
        fields >> type >> source >> options;
        if (root != "/") continue;
        if (type == "cgroup2" && v2Mount.empty()) v2Mount = point;
        // The added commas make this match a whole option: `rw,memory` becomes `,rw,memory,`.
        if (type == "cgroup" && ("," + options + ",").find(",memory,") != std::string::npos) v1Mount = point;
    }
    std::ifstream cgroup("/proc/self/cgroup");
    for (std::string line; std::getline(cgroup, line);) {
        const auto first = line.find(':');
        // In `4:memory:/a/b` the colons are at 1 and 8, which gives the controllers `,memory,` and
        // the path `/a/b`.
        const auto second = line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
        const std::string path = line.substr(second + 1);
        if (!v1Mount.empty() && controllers.find(",memory,") != std::string::npos) {
            // Joining a path with its leading slash would replace the mount point, hence
            // relative_path.
            folder = fs::path(v1Mount) / fs::path(path).relative_path();
            unified = false;
            return std::nullopt;
        }
        if (v1Mount.empty() && !v2Mount.empty() && line.starts_with("0::")) {
            folder = fs::path(v2Mount) / fs::path(path).relative_path();
            unified = true;
            if (readFile(folder / "cgroup.controllers").find("memory") == std::string::npos) {
                return "the v2 group " + folder.string() + " has no memory controller";
            }
            return std::nullopt;
        }
    }
    return "no memory control group is mounted";
}

} // namespace

MemoryGroup::MemoryGroup(const std::string& name) {
    fs::path own;
    unavailable_ = ownGroup(own, unified_);
    // The process id keeps test programs that run at the same time from choosing the same folder.
    if (!unavailable_) make(own, name + "-" + std::to_string(::getpid()));
}

// A group below an unavailable one takes over its reason and makes nothing.
MemoryGroup::MemoryGroup(const MemoryGroup& parent, const std::string& name)
    : unified_(parent.unified_), unavailable_(parent.unavailable_) {
    if (!unavailable_) make(parent.folder_, name);
}

void MemoryGroup::make(const fs::path& above, const std::string& name) {
    // v2 hands a controller to the groups below only from a group without processes of its own
    // (or the root).
    if (unified_ && !writeText(above / "cgroup.subtree_control", "+memory")) {
        unavailable_ = "the memory controller cannot be handed below " + above.string() + " (it holds processes)";
        return;
    }
    std::error_code error;
    // An existing folder gives false without an error, so a group made by someone else is neither
    // used nor removed later.
    if (!fs::create_directory(above / name, error) || error) {
        unavailable_ = "cannot make " + (above / name).string() + ": " + error.message();
        return;
    }
    folder_ = above / name;
}

MemoryGroup::~MemoryGroup() {
    // The loop below tries for about five seconds, 50 times 100 ms, and goes on only while the
    // kernel calls the group busy.
    if (folder_.empty()) return;
    // Its processes have ended: a group is removed with rmdir alone, whatever files it shows.
    for (int attempt = 0; attempt < 50 && ::rmdir(folder_.c_str()) != 0 && errno == EBUSY; ++attempt) ::usleep(100'000);
}

bool MemoryGroup::setLimit(std::uintmax_t bytes) const {
    if (folder_.empty()) return false;
    return writeText(folder_ / (unified_ ? "memory.max" : "memory.limit_in_bytes"), std::to_string(bytes));
}

std::optional<std::uintmax_t> MemoryGroup::usage() const {
    if (folder_.empty()) return std::nullopt;
    std::ifstream in(folder_ / (unified_ ? "memory.current" : "memory.usage_in_bytes"));
    std::uintmax_t bytes = 0;
    if (!(in >> bytes)) return std::nullopt;
    return bytes;
}

} // namespace TolvanTest
