#include "TlsTestSupport.h"

#include "CoreTolvan/TLS/OpenSSLInit.h"

#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace TlsTest {

using namespace CoreTolvan;

namespace {

std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

KeyCertPair loadOrMakeRoot() {
    OpenSSLInit::run();
    const std::string path = std::string(TOLVAN_BINARY_DIR) + "/tests/tls-test-root.pem";
    if (auto data = readFile(path); !data.empty()) {
        try {
            return KeyCertPair{PrivateKey::initFromPEM(data), X509Certificate::initFromPEM(data)};
        } catch (...) {
            // A damaged file is made again below.
        }
    }
    auto root = KeyCertPair::makeRootCA("Tolvan Test CA", "Tolvan Test CA");
    auto data = root.key->pemData();
    auto cert = root.cert->pemData();
    data.insert(data.end(), cert.begin(), cert.end());
    // Written aside and renamed, so that test processes running side by side never read half a file.
    const std::string temp = path + "." + std::to_string(getpid());
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    writeFile(temp, data);
    std::filesystem::rename(temp, path);
    return root;
}

} // namespace

const KeyCertPair& sharedRoot() {
    static const KeyCertPair root = loadOrMakeRoot();
    return root;
}

EVP_PKEY* publicHalf(const PrivateKey& key) {
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key.pkey(), &der);
    if (length <= 0) return nullptr;
    const unsigned char* cursor = der;
    EVP_PKEY* out = d2i_PUBKEY(nullptr, &cursor, length);
    OPENSSL_free(der);
    return out;
}

std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

std::string text(const std::vector<std::uint8_t>& data) {
    return {data.begin(), data.end()};
}

std::string makeTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvan-tls-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

void writeFile(const std::string& path, const std::vector<std::uint8_t>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

} // namespace TlsTest
