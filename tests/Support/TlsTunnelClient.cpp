#include "tests/Support/TlsTunnelClient.h"

#include "tests/Support/TestClients.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace TolvanTest {

namespace {

void setTimeout(int fd, int option, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

std::string commonName(X509_NAME* name) {
    if (!name) return {};
    char buffer[256] = {};
    if (X509_NAME_get_text_by_NID(name, NID_commonName, buffer, sizeof buffer) < 0) return {};
    return buffer;
}

std::string openSSLErrors() {
    std::string out;
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!out.empty()) out += "; ";
        out += buffer;
    }
    return out;
}

} // namespace

TlsTunnelClient::TlsTunnelClient(std::uint16_t port) : fd_(connectTcp(port)) {
    if (fd_ < 0) return;
    // The head and the handshake are real events: as long as any wait for one.
    setTimeout(fd_, SO_RCVTIMEO, eventTimeout);
    setTimeout(fd_, SO_SNDTIMEO, eventTimeout);
}

void TlsTunnelClient::limitReceiveBuffer(int bytes) {
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

TlsTunnelClient::~TlsTunnelClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
}

std::string TlsTunnelClient::connectThrough(std::string_view target) {
    std::string request = "CONNECT " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(target) + "\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return {};
    // One byte at a time: what follows the head belongs to the TLS session.
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n")) {
        const auto n = ::recv(fd_, &c, 1, 0);
        if (n <= 0) {
            closedByPeer_ = true;
            return {};
        }
        head.push_back(c);
    }
    return head;
}

bool TlsTunnelClient::handshake(const TLSOptions& options) {
    ERR_clear_error();
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) {
        error_ = "no context";
        return false;
    }
    if (options.trustedPEM) {
        BIO* bio = BIO_new_mem_buf(options.trustedPEM->data(), static_cast<int>(options.trustedPEM->size()));
        X509_STORE* store = SSL_CTX_get_cert_store(ctx_);
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            X509_STORE_add_cert(store, cert);
            X509_free(cert);
        }
        BIO_free(bio);
        ERR_clear_error();
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    } else {
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (!options.serverName.empty()) SSL_set_tlsext_host_name(ssl_, options.serverName.c_str());
    if (options.trustedPEM && !options.verifyHost.empty()) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
        if (!X509_VERIFY_PARAM_set1_ip_asc(param, options.verifyHost.c_str())) {
            ERR_clear_error();
            X509_VERIFY_PARAM_set1_host(param, options.verifyHost.c_str(), 0);
        }
    }
    if (SSL_connect(ssl_) == 1) return true;
    error_ = openSSLErrors();
    const long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) error_ += std::string(error_.empty() ? "" : "; ") + X509_verify_cert_error_string(verify);
    if (error_.empty()) error_ = "handshake failed";
    return false;
}

X509* TlsTunnelClient::peerCertificate() const {
    return ssl_ ? SSL_get0_peer_certificate(ssl_) : nullptr;
}

std::string TlsTunnelClient::peerCommonName() const {
    X509* cert = peerCertificate();
    return cert ? commonName(X509_get_subject_name(cert)) : std::string();
}

std::string TlsTunnelClient::peerIssuerCommonName() const {
    X509* cert = peerCertificate();
    return cert ? commonName(X509_get_issuer_name(cert)) : std::string();
}

long TlsTunnelClient::peerSerial() const {
    X509* cert = peerCertificate();
    return cert ? ASN1_INTEGER_get(X509_get0_serialNumber(cert)) : -1;
}

std::string TlsTunnelClient::peerCertificatePEM() const {
    X509* cert = peerCertificate();
    if (!cert) return {};
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return pem;
}

bool TlsTunnelClient::send(std::string_view bytes) {
    if (!ssl_) return false;
    while (!bytes.empty()) {
        const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void TlsTunnelClient::shutdownWrite() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void TlsTunnelClient::close(bool closeNotify) {
    if (fd_ < 0) return;
    if (closeNotify && ssl_) SSL_shutdown(ssl_);
    char buffer[16 * 1024];
    while (::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
    ::close(fd_);
    fd_ = -1;
}

void TlsTunnelClient::reset() {
    if (fd_ < 0) return;
    const linger abortive{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    ::close(fd_);
    fd_ = -1;
}

std::string TlsTunnelClient::read(std::size_t count, std::chrono::milliseconds timeout) {
    std::string out;
    if (!ssl_) return out;
    setTimeout(fd_, SO_RCVTIMEO, timeout);
    char buffer[16 * 1024];
    while (out.size() < count) {
        const int n = SSL_read(ssl_, buffer, sizeof buffer);
        if (n <= 0) {
            if (SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN) sawCloseNotify_ = closedByPeer_ = true;
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

std::string TlsTunnelClient::readUntilClosed(std::chrono::milliseconds timeout) {
    std::string out;
    if (!ssl_) return out;
    setTimeout(fd_, SO_RCVTIMEO, timeout);
    char buffer[16 * 1024];
    for (;;) {
        const int n = SSL_read(ssl_, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        const int code = SSL_get_error(ssl_, n);
        if (code == SSL_ERROR_ZERO_RETURN) {
            sawCloseNotify_ = true;
            closedByPeer_ = true;
        } else if (code == SSL_ERROR_SYSCALL && (n == 0 || errno != EAGAIN)) {
            closedByPeer_ = true;
        } else if (code == SSL_ERROR_SSL) {
            closedByPeer_ = true;
        }
        break;
    }
    return out;
}

std::string commonNameOfPEM(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!cert) return {};
    auto name = commonName(X509_get_subject_name(cert));
    X509_free(cert);
    return name;
}

} // namespace TolvanTest
