#pragma once

#include "tests/Support/Waiting.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace TolvanTest {

// A blocking TCP socket connected to `address` (an IPv4 or IPv6 literal):`port` with Nagle off;
// -1 when it cannot connect.
int connectTcp(std::uint16_t port, const std::string& address = "127.0.0.1");

// A blocking TCP client for writing exact bytes and reading exactly what comes back.
class RawClient {
public:
    explicit RawClient(std::uint16_t port, const std::string& address = "127.0.0.1");
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(std::string_view bytes);
    // Everything until the peer closes, or what arrived before the timeout.
    std::string readUntilClosed(std::chrono::milliseconds timeout = eventTimeout);
    // Everything up to and including `marker`; what follows stays for the next read.
    std::string readUntil(std::string_view marker, std::chrono::milliseconds timeout = eventTimeout);
    // True once a read saw the peer close the connection.
    bool closedByPeer() const { return closedByPeer_; }
    void shutdownWrite();
    void close();
    // Leaves abruptly: the connection is reset rather than closed in order.
    void reset();

private:
    bool readSome(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string pending_;
    bool closedByPeer_ = false;
};

// One request with libcurl, optionally through a proxy. Bodies are not decoded: what the
// client receives is what crossed the wire.
struct CurlRequest {
    std::string url;
    std::string method = "GET";
    std::vector<std::string> headers; // "Name: value"; "Name:" removes one libcurl adds
    std::optional<std::string> body;
    std::string proxy;                 // "http://127.0.0.1:port", empty for none
    bool tunnel = false;               // CONNECT through the proxy
    bool insecure = false;             // accept any server certificate
    bool offerHttp2 = false;           // as curl --http2: plain http asks for h2c by an Upgrade offer
    long timeoutSeconds = eventTimeout.count();
    // When set, the client gives up as a user does (the transfer is abandoned, the connection
    // closed) once this holds; it is asked about once a second while nothing arrives.
    std::function<bool()> giveUpWhen;
    // When set, told of every head line and body piece as it arrives, with the heads and the
    // body so far; true gives up as giveUpWhen does.
    std::function<bool(const std::string& headers, const std::string& body)> watch;
};

struct CurlResult {
    int code = 0; // CURLcode
    long status = 0;
    std::string headers; // every head received, interim ones included, as raw lines
    std::string body;
    std::string error;

    // The value of the first field of that name in the final head.
    std::optional<std::string> header(std::string_view name) const;
};

CurlResult performCurl(const CurlRequest& request);
// Every request, `atOnce` of them running at a time on this thread; the results in request order.
std::vector<CurlResult> performCurlAtOnce(const std::vector<CurlRequest>& requests, std::size_t atOnce);

} // namespace TolvanTest
