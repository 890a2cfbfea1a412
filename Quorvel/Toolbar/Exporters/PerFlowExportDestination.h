#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvel {

// The folder one per-flow export writes into, and what it has written there. Nothing that exists
// is removed or written through: the folder is a new one, made at the first file (a taken name
// gives way to "NAME[1]", "NAME[2]"...), every folder below it is opened without following links,
// and every file is created anew (O_EXCL|O_NOFOLLOW), a taken name giving way the same way; both
// get the permissions the umask leaves, as the user's own new files do. The
// next counter of each name is remembered, so many files of one name cost no probing.
class PerFlowExportDestination {
public:
    // `requested` is the path the user chose; the first free name by the counter rule is used.
    explicit PerFlowExportDestination(std::filesystem::path requested);
    ~PerFlowExportDestination();
    PerFlowExportDestination(const PerFlowExportDestination&) = delete;
    PerFlowExportDestination& operator=(const PerFlowExportDestination&) = delete;

    const std::filesystem::path& requested() const { return requested_; }
    // The folder written into (or to be written into).
    const std::filesystem::path& path() const { return path_; }
    bool isCreated() const { return root_ >= 0; }

    // Writes a new file `name` in the folder `folders` below the destination (each a single,
    // checked component), making missing folders; returns the file's path. Throws
    // std::system_error naming the folder or file that failed.
    std::filesystem::path writeFile(const std::vector<std::string>& folders, const std::string& name,
                                    std::span<const std::uint8_t> content);

    // "stem[counter].extension", the extension being the text after the last "." (none without one).
    static std::string counterName(std::string_view name, std::uint64_t counter);

private:
    void createRoot();
    int openFolder(const std::vector<std::string>& folders);

    std::filesystem::path requested_;
    std::filesystem::path path_;
    std::uint64_t pathCounter_ = 0;
    int root_ = -1;
    // Opened folders by their relative path; cleared when it grows large.
    std::map<std::string, int> folders_;
    // Per relative file path, the counter to try next (0: the name itself).
    std::map<std::string, std::uint64_t> nextCounter_;
};

} // namespace Quorvel
