#include "Quorvel/App/RootCertificateAuthority.h"

#include "CoreTolvan/Util/Log.h"

#include <QDir>

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quorvel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kName = "Tolvan CA";

[[noreturn]] void throwErrno(const std::string& what, int code = errno) {
    throw std::system_error(code, std::generic_category(), what);
}

std::optional<std::vector<std::uint8_t>> readWholeFile(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(fd);
    return bytes;
}

// Makes the folder and any missing parents with mode 0700; an existing folder is accepted as it is.
void makeFolder(const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) throwErrno("Cannot create the folder " + folder.string(), ENOTDIR);
        return;
    }
    if (folder.has_parent_path() && folder.parent_path() != folder) makeFolder(folder.parent_path());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throwErrno("Cannot create the folder " + folder.string());
}

std::string timestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H.%M.%S", &local);
    return text;
}

// Keeps a file that does not load beside the new one: "Tolvan CA-ca (unreadable <date>).pem".
void moveAside(const fs::path& file) {
    const std::string base = file.stem().string() + " (unreadable " + timestamp();
    for (int attempt = 1; attempt < 1000; ++attempt) {
        const std::string suffix = attempt == 1 ? ")" : " " + std::to_string(attempt) + ")";
        const fs::path target = file.parent_path() / (base + suffix + file.extension().string());
        // Never replace an earlier file that was moved aside.
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            CoreTolvan::log("The root certificate file could not be loaded; it was kept as %s", target.c_str());
            return;
        }
        if (errno == EEXIST) continue;
        if (errno == EINVAL || errno == ENOSYS) {
            // The file system cannot refuse to replace: check first.
            struct stat st {};
            if (::lstat(target.c_str(), &st) == 0) continue;
            if (::rename(file.c_str(), target.c_str()) == 0) {
                CoreTolvan::log("The root certificate file could not be loaded; it was kept as %s", target.c_str());
                return;
            }
        }
        throwErrno("Cannot move the unreadable root certificate file " + file.string() + " aside");
    }
    throwErrno("Cannot move the unreadable root certificate file " + file.string() + " aside", EEXIST);
}

// 0, or the errno of the failed write.
int writeAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

// Writes through a temporary file in the same folder, synced before it is renamed into place, so
// the file is either the old one or the whole new one.
void writeAtomically(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
    std::string temporary = file.string() + ".XXXXXX";
    int fd = ::mkstemp(temporary.data()); // mode 0600
    if (fd < 0) throwErrno("Cannot write " + file.string());
    auto fail = [&](int code) {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        throwErrno("Cannot write " + file.string(), code);
    };
    if (::fchmod(fd, 0600) != 0) fail(errno);
    if (int code = writeAll(fd, bytes)) fail(code);
    if (::fsync(fd) != 0) fail(errno);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) fail(errno);
    if (::rename(temporary.c_str(), file.c_str()) != 0) fail(errno);
    // The rename itself is durable once the folder is synced.
    const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

} // namespace

fs::path RootCertificateAuthority::folderPath() {
    return fs::path(QDir::homePath().toStdString()) / ".mitmproxy";
}

fs::path RootCertificateAuthority::filePath() {
    return folderPath() / (std::string(kName) + "-ca.pem");
}

std::optional<RootCertificateAuthority::Loaded> RootCertificateAuthority::load(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    auto bytes = readWholeFile(file);
    if (!bytes) return std::nullopt;
    // The application never encrypts its key; OpenSSL would ask for a pass phrase on the terminal.
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos ||
        text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos) {
        CoreTolvan::log("The key in %s is encrypted", file.c_str());
        return std::nullopt;
    }
    try {
        auto cert = CoreTolvan::X509Certificate::initFromPEM(*bytes);
        auto key = CoreTolvan::PrivateKey::initFromPEM(*bytes);
        if (!cert || !key) return std::nullopt;
        // A key from another root would sign leaves that no client can verify.
        if (X509_check_private_key(cert->x509(), key->pkey()) != 1) {
            ERR_clear_error();
            CoreTolvan::log("The key in %s does not belong to its certificate", file.c_str());
            return std::nullopt;
        }
        return Loaded{modified, CoreTolvan::KeyCertPair{std::move(key), std::move(cert)}};
    } catch (const std::exception&) {
        ERR_clear_error();
        return std::nullopt;
    }
}

CoreTolvan::KeyCertPair RootCertificateAuthority::create(const fs::path& file) {
    CoreTolvan::KeyCertPair pair = CoreTolvan::KeyCertPair::makeRootCA(kName, kName);
    makeFolder(file.parent_path());
    std::vector<std::uint8_t> pem = pair.key->pemData();
    const std::vector<std::uint8_t> certificate = pair.cert->pemData();
    pem.insert(pem.end(), certificate.begin(), certificate.end());

    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && !load(file)) moveAside(file);
    writeAtomically(file, pem);
    return pair;
}

} // namespace Quorvel
