#include "Quorvel/App/RootCertificateAuthority.h"

#include "CoreTolvan/Util/AtomicFile.h"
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

} // namespace

fs::path RootCertificateAuthority::folderPath() {
    return fs::path(QDir::homePath().toStdString()) / ".mitmproxy";
}

fs::path RootCertificateAuthority::filePath() {
    return folderPath() / (std::string(kName) + "-ca.pem");
}

std::optional<RootCertificateAuthority::Loaded> RootCertificateAuthority::load(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        // No file (or no folder) is the first launch; anything else hides a file we cannot see.
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw std::system_error(errno, std::generic_category(), "Cannot read " + file.string());
    }
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    std::optional<std::vector<std::uint8_t>> bytes;
    try {
        bytes = CoreTolvan::readWholeFile(file);
    } catch (const std::system_error& error) {
        // Gone between the two looks: as if it had never been there.
        if (error.code() == std::errc::no_such_file_or_directory) return std::nullopt;
        throw;
    }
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
    CoreTolvan::makePrivateFolder(file.parent_path());
    std::vector<std::uint8_t> pem = pair.key->pemData();
    const std::vector<std::uint8_t> certificate = pair.cert->pemData();
    pem.insert(pem.end(), certificate.begin(), certificate.end());

    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && !load(file)) {
        const fs::path kept = CoreTolvan::moveAsideUnreadable(file);
        CoreTolvan::log("The root certificate file could not be loaded; it was kept as %s", kept.c_str());
    }
    CoreTolvan::writeFileAtomically(file, pem, 0600);
    return pair;
}

} // namespace Quorvel
