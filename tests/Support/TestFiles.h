#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace TolvanTest {

// The bytes of a file, as they are; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// Writes the bytes as the whole file, making its folders; throws when it cannot.
void writeFile(const std::filesystem::path& path, std::string_view bytes);

// A HAR 1.2 document with one exchange: a GET of `url` answered 200 with an empty body.
std::string oneExchangeHar(const std::string& url);

// A new empty folder under the system's temporary folder, removed with everything in it when
// the object goes.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A temporary folder that is the home folder while it lives: HOME, with XDG_CONFIG_HOME and
// XDG_DATA_HOME below it, so the application's settings, data folder and root authority go there.
// The previous values come back when it goes.
class TemporaryHome {
public:
    TemporaryHome();
    ~TemporaryHome();
    TemporaryHome(const TemporaryHome&) = delete;
    TemporaryHome& operator=(const TemporaryHome&) = delete;

    const std::filesystem::path& path() const { return folder_.path(); }
    // ".config/Tolvan/Tolvan.conf".
    std::filesystem::path settingsFile() const;
    // ".mitmproxy/Tolvan CA-ca.pem".
    std::filesystem::path rootFile() const;
    // Puts the tests' shared root authority in the root file, so that no key need be made.
    void installTestRoot() const;

private:
    TemporaryFolder folder_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// While it lives, this process cannot write a file past `bytes` bytes: such a write fails with
// EFBIG (SIGXFSZ ignored). It makes writes fail for root too, whose permission checks always pass.
class FileSizeLimit {
public:
    explicit FileSizeLimit(unsigned long bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    unsigned long savedCurrent_ = 0;
    void (*savedHandler_)(int) = nullptr;
};

// While it lives, the process's umask is `mask`, as a user may have set it; the previous one
// comes back when it goes.
class Umask {
public:
    explicit Umask(unsigned mask);
    ~Umask();
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    unsigned saved_;
};

// The permission bits of a file (0 when it is not there).
unsigned permissionsOf(const std::filesystem::path& path);

// Runs a shell command (stderr joined to stdout); gives its output and exit status.
struct CommandResult {
    int status = -1;
    std::string output;
};
CommandResult runCommand(const std::string& command);

// While it lives, no file can be made, renamed or removed in the folder, even by root (whose
// permission checks always pass; tests run as root on CI): the immutable attribute for root,
// mode 0500 for anyone else. `locked()` says whether that worked on this file system.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(std::filesystem::path folder);
    ~ReadOnlyFolder();
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    bool locked() const { return locked_; }

private:
    std::filesystem::path folder_;
    bool locked_ = false;
    bool immutable_ = false;
};

} // namespace TolvanTest
