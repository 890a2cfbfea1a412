/*
 * Makes an export's folder and puts new files in it through directory descriptors rather than full
 * paths. The constructor only picks a free name and makes nothing; the first writeFile reaches
 * createRoot by way of openFolder, which makes the folder and opens root_. Folders below it are
 * then made and opened one component at a time, starting from root_, and their descriptors are
 * kept in folders_ for later files. The name in path_ can still move on in createRoot, so it is
 * final only once root_ is open.
 */
#include "Quorvel/Toolbar/Exporters/PerFlowExportDestination.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quorvel {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throwErrno(int code, const std::string& what) {
    throw std::system_error(code, std::generic_category(), what);
}

// lstat looks at the name itself, so a link counts as taken even when its target is gone.
bool existsWithoutFollowing(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

constexpr std::size_t maximumOpenFolders = 64;

} // namespace

// The counter goes before the last dot: "body.txt" with 2 gives "body[2].txt", "a.tar.gz" with 1
// gives "a.tar[1].gz", and "README" with 1 gives "README[1]".
std::string PerFlowExportDestination::counterName(std::string_view name, std::uint64_t counter) {
    const std::size_t dot = name.rfind('.');
    // Built by appending: GCC 12 at -O3 reports a false overlap for "[" + string.
    std::string suffix(1, '[');
    suffix.append(std::to_string(counter)).push_back(']');
    if (dot == std::string_view::npos) return std::string(name) + suffix;
    return std::string(name.substr(0, dot)) + suffix + std::string(name.substr(dot));
}

PerFlowExportDestination::PerFlowExportDestination(fs::path requested)
    : requested_(std::move(requested)) {
    // A trailing separator names the same folder.
    if (!requested_.has_filename()) requested_ = requested_.parent_path();
    path_ = requested_;
    while (existsWithoutFollowing(path_)) {
        // Built from requested_ each time, so counters do not pile up: after "export[1]" comes
        // "export[2]", not "export[1][2]".
        path_ = requested_.parent_path() / counterName(requested_.filename().string(), ++pathCounter_);
    }
}

PerFlowExportDestination::~PerFlowExportDestination() {
    for (const auto& [_, fd] : folders_) ::close(fd);
    if (root_ >= 0) ::close(root_);
}

void PerFlowExportDestination::createRoot() {
    std::error_code error;
    fs::create_directories(path_.parent_path(), error);
    if (error) throwErrno(error.value(), "Cannot create the folder \"" + path_.parent_path().string() + "\"");
    // Something may have appeared at the chosen name since it was chosen: take the next free one.
    while (::mkdir(path_.c_str(), 0777) != 0) {
        if (errno != EEXIST) throwErrno(errno, "Cannot create the folder \"" + path_.string() + "\"");
        path_ = requested_.parent_path() / counterName(requested_.filename().string(), ++pathCounter_);
    }
    root_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root_ < 0) throwErrno(errno, "Cannot open the folder \"" + path_.string() + "\"");
}

// The descriptor returned stays owned by this object: the caller must not close it, and should use
// it before the next openFolder call, which may empty the cache.
int PerFlowExportDestination::openFolder(const std::vector<std::string>& folders) {
    if (root_ < 0) createRoot();
    if (folders.empty()) return root_;
    std::string key;
    // The "/" after each component keeps keys apart: {"a", "b"} gives "a/b/", while {"ab"} gives
    // "ab/".
    for (const auto& folder : folders) key += folder + '/';
    if (auto found = folders_.find(key); found != folders_.end()) return found->second;

    // The cache is emptied before the walk below starts, so no descriptor in use is closed. root_
    // is not in the map and stays open.
    if (folders_.size() >= maximumOpenFolders) {
        for (const auto& [_, fd] : folders_) ::close(fd);
        folders_.clear();
    }
    int current = root_;
    fs::path shown = path_;
    for (const auto& folder : folders) {
        shown /= folder;
        // EEXIST is no failure here, as an earlier file may have made the folder; the openat below
        // decides whether the name can be used.
        if (::mkdirat(current, folder.c_str(), 0777) != 0 && errno != EEXIST) {
            const int code = errno;
            if (current != root_) ::close(current);
            throwErrno(code, "Cannot create the folder \"" + shown.string() + "\"");
        }
        // A file or a link of that name is not a folder to write into.
        const int next = ::openat(current, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Saved before the close below, which may change errno; it is read only when openat
        // failed.
        const int code = errno;
        if (current != root_) ::close(current);
        if (next < 0) throwErrno(code == ELOOP ? ENOTDIR : code, "Cannot create the folder \"" + shown.string() + "\"");
        current = next;
    }
    folders_.emplace(std::move(key), current);
    return current;
}

fs::path PerFlowExportDestination::writeFile(const std::vector<std::string>& folders, const std::string& name,
                                             std::span<const std::uint8_t> content) {
    const int folder = openFolder(folders);
    std::string key;
    for (const auto& component : folders) key += component + '/';
    key += name;
    // The map makes a missing counter 0, which stands for the plain name. Three files "a.txt"
    // become "a.txt", "a[1].txt" and "a[2].txt".
    std::uint64_t& counter = nextCounter_[key];
    fs::path shown = path_;
    for (const auto& component : folders) shown /= component;

    int fd = -1;
    std::string candidate;
    for (;;) {
        candidate = counter == 0 ? name : counterName(name, counter);
        fd = ::openat(folder, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) break;
        if (errno != EEXIST) throwErrno(errno, "Cannot write the file \"" + (shown / candidate).string() + "\"");
        ++counter;
    }
    // Moves past the name just taken, so the next file of this name starts at a fresh one.
    ++counter;
    const auto* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        // write may take fewer bytes than asked for, so the loop goes on from where it stopped.
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            ::close(fd);
            // A file cut short (a full disk) would pass for the body: it goes.
            ::unlinkat(folder, candidate.c_str(), 0);
            throwErrno(code, "Cannot write the file \"" + (shown / candidate).string() + "\"");
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    // Some file systems report a failed write only at close, so a failure here counts as one too.
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlinkat(folder, candidate.c_str(), 0);
        throwErrno(code, "Cannot write the file \"" + (shown / candidate).string() + "\"");
    }
    return shown / candidate;
}

} // namespace Quorvel
