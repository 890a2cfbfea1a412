#pragma once

#include "tests/Support/Waiting.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/types.h>

namespace TolvanTest {

// A blocking TLS client that reaches its server through a proxy's CONNECT tunnel (or directly),
// for looking at what a real handshake shows: the certificate presented, the close-notify, and
// the bytes that come back.
class TlsTunnelClient {
public:
    struct TLSOptions {
        std::string serverName;                // sent in the client hello; empty sends none
        std::optional<std::string> trustedPEM; // the only trusted roots; none accepts any certificate
        std::string verifyHost;                // checked against the certificate when trusting
    };

    // Connects to 127.0.0.1:port.
    explicit TlsTunnelClient(std::uint16_t port);
    ~TlsTunnelClient();
    TlsTunnelClient(const TlsTunnelClient&) = delete;
    TlsTunnelClient& operator=(const TlsTunnelClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    // Caps the kernel's receive buffer of the connection, which would otherwise grow to many MiB
    // and swamp what a test measures of the proxy's own holding back.
    void limitReceiveBuffer(int bytes);
    // Sends "CONNECT target HTTP/1.1" and reads the answer's head (empty when none came).
    std::string connectThrough(std::string_view target);
    // Runs the handshake over the connection; false with `error()` set on failure.
    bool handshake(const TLSOptions& options);
    const std::string& error() const { return error_; }

    // The server's certificate, once the handshake ran far enough to see it.
    X509* peerCertificate() const;
    std::string peerCommonName() const;
    std::string peerIssuerCommonName() const;
    long peerSerial() const;
    std::string peerCertificatePEM() const;

    bool send(std::string_view bytes);
    // Ends the sending direction of the TCP connection, without a close-notify.
    void shutdownWrite();
    // Leaves as a client that gives up: takes what has arrived unread (the session tickets), so
    // that the connection closes in order rather than with a reset, and closes it; with
    // `closeNotify` after sending one.
    void close(bool closeNotify = false);
    // Leaves with a reset, whatever has arrived unread.
    void reset();
    // At least `count` bytes (fewer when the connection ends or the timeout passes).
    std::string read(std::size_t count, std::chrono::milliseconds timeout = eventTimeout);
    // Everything until the connection ends or the timeout passes.
    std::string readUntilClosed(std::chrono::milliseconds timeout = eventTimeout);
    // Whether the last read ended with the server's close-notify (rather than a bare TCP close).
    bool sawCloseNotify() const { return sawCloseNotify_; }
    // Whether the connection has ended (by either side's close).
    bool closedByPeer() const { return closedByPeer_; }

private:
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string error_;
    bool sawCloseNotify_ = false;
    bool closedByPeer_ = false;
};

// The certificate of a PEM text, its serial number and common name; for comparing what clients saw.
std::string commonNameOfPEM(const std::string& pem);

} // namespace TolvanTest
