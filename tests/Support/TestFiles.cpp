#include "tests/Support/TestFiles.h"

#include "tests/Support/TestCertificates.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fcntl.h>
#include <stdlib.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace TolvanTest {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file) throw std::runtime_error("cannot write " + path.string());
}

std::string oneExchangeHar(const std::string& url) {
    return R"({"log":{"version":"1.2","creator":{"name":"test","version":"1"},"entries":[)"
           R"({"startedDateTime":"2024-05-06T07:08:09Z","time":1,"request":{"method":"GET","url":")" +
           url +
           R"(","httpVersion":"HTTP/1.1","headers":[]},"response":{"status":200,"statusText":"OK",)"
           R"("httpVersion":"HTTP/1.1","headers":[],"content":{"size":0,"mimeType":"text/plain"}},)"
           R"("timings":{"send":0,"wait":0,"receive":0}}]}})";
}

TemporaryFolder::TemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvan-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

TemporaryHome::TemporaryHome() {
    const std::pair<const char*, std::filesystem::path> variables[] = {
        {"HOME", path()}, {"XDG_CONFIG_HOME", path() / ".config"}, {"XDG_DATA_HOME", path() / ".local/share"}};
    for (const auto& [name, value] : variables) {
        const char* previous = ::getenv(name);
        saved_.emplace_back(name, previous ? std::optional<std::string>(previous) : std::nullopt);
        ::setenv(name, value.c_str(), 1);
    }
}

TemporaryHome::~TemporaryHome() {
    for (const auto& [name, value] : saved_) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
}

std::filesystem::path TemporaryHome::settingsFile() const {
    return path() / ".config" / "Tolvan" / "Tolvan.conf";
}

std::filesystem::path TemporaryHome::rootFile() const {
    return path() / ".mitmproxy" / "Tolvan CA-ca.pem";
}

void TemporaryHome::installTestRoot() const {
    const auto& root = testRootCA();
    std::string pem;
    for (const auto& bytes : {root.key->pemData(), root.cert->pemData()}) pem.append(bytes.begin(), bytes.end());
    writeFile(rootFile(), pem);
}

namespace {

bool setImmutable(const std::filesystem::path& folder, bool on) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

} // namespace

ReadOnlyFolder::ReadOnlyFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
    if (::geteuid() == 0) {
        immutable_ = locked_ = setImmutable(folder_, true);
    } else {
        locked_ = ::chmod(folder_.c_str(), 0500) == 0;
    }
}

ReadOnlyFolder::~ReadOnlyFolder() {
    if (!locked_) return;
    if (immutable_) {
        setImmutable(folder_, false);
    } else {
        ::chmod(folder_.c_str(), 0700);
    }
}

FileSizeLimit::FileSizeLimit(unsigned long bytes) {
    struct rlimit limit {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    savedCurrent_ = limit.rlim_cur;
    savedHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit() {
    struct rlimit limit {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = savedCurrent_;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, savedHandler_);
}

Umask::Umask(unsigned mask) : saved_(::umask(static_cast<mode_t>(mask))) {}

Umask::~Umask() {
    ::umask(static_cast<mode_t>(saved_));
}

unsigned permissionsOf(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

CommandResult runCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace TolvanTest
