// HTTPS load through intercepted CONNECT tunnels of a running proxy, beside the same load sent
// straight to the TLS origin. Driven by bench/proxy-load, which starts the origin and the proxy
// and passes their ports:
//
//   TOLVAN_TLS_ORIGIN_PORT=N TOLVAN_PROXY_PORT=M [TOLVAN_TLS_PATH=/1k.bin] bench_TlsInterceptLoad
//
// Every benchmark is one real client connection (or request) per iteration, from several threads;
// items_per_second is connections (or requests) per second. The intercepted runs also count the
// distinct certificates the proxy presented for the one host: a cached host never gets a new one.

#include <benchmark/benchmark.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace {

std::uint16_t portFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value ? static_cast<std::uint16_t>(std::strtoul(value, nullptr, 10)) : 0;
}

std::string path() {
    const char* value = std::getenv("TOLVAN_TLS_PATH");
    return value ? value : "/1k.bin";
}

// A client as a browser would be for a new site: no session to resume, so every connection makes
// a full handshake. Certificates are not checked: the load is what is measured.
SSL_CTX* clientContext() {
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
        return c;
    }();
    return ctx;
}

int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// CONNECT through the proxy; the proxy says nothing after its answer until the client speaks.
bool openTunnel(int fd, const std::string& target) {
    const std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
    std::string head;
    char buffer[256];
    while (head.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    return head.starts_with("HTTP/1.1 200");
}

struct Connection {
    int fd = -1;
    SSL* ssl = nullptr;
    ~Connection() {
        if (ssl) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }
};

bool handshake(Connection& c, const char* serverName) {
    c.ssl = SSL_new(clientContext());
    SSL_set_fd(c.ssl, c.fd);
    SSL_set_tlsext_host_name(c.ssl, serverName);
    return SSL_connect(c.ssl) == 1;
}

bool writeAll(SSL* ssl, const std::string& bytes) {
    return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

// Reads one response: through its length when it has one, else to the end of the connection.
bool readResponse(SSL* ssl, bool untilClosed) {
    std::string data;
    char buffer[16 * 1024];
    std::size_t expected = std::string::npos;
    while (true) {
        if (expected != std::string::npos && data.size() >= expected) break;
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
        if (expected == std::string::npos && !untilClosed) {
            const auto end = data.find("\r\n\r\n");
            const auto length = data.find("Content-Length: ");
            if (end != std::string::npos && length != std::string::npos && length < end) {
                expected = end + 4 + std::strtoul(data.c_str() + length + 16, nullptr, 10);
            }
        }
    }
    ERR_clear_error();
    return data.starts_with("HTTP/1.1 200") && data.find("\r\n\r\n") != std::string::npos;
}

struct CertificateTally {
    std::mutex mutex;
    std::set<std::string> serials;
    void add(SSL* ssl) {
        X509* cert = SSL_get0_peer_certificate(ssl);
        if (!cert) return;
        const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
        std::lock_guard lock(mutex);
        serials.emplace(reinterpret_cast<const char*>(serial->data), static_cast<std::size_t>(serial->length));
    }
    double count() {
        std::lock_guard lock(mutex);
        return static_cast<double>(serials.size());
    }
};

CertificateTally tally;

bool ready(benchmark::State& state, std::uint16_t& origin, std::uint16_t& proxy) {
    origin = portFromEnvironment("TOLVAN_TLS_ORIGIN_PORT");
    proxy = portFromEnvironment("TOLVAN_PROXY_PORT");
    if (origin == 0 || proxy == 0) {
        state.SkipWithError("set TOLVAN_TLS_ORIGIN_PORT and TOLVAN_PROXY_PORT (bench/proxy-load does)");
        return false;
    }
    return true;
}

std::string request(std::uint16_t origin, bool close) {
    return "GET " + path() + " HTTP/1.1\r\nHost: localhost:" + std::to_string(origin) + "\r\n" +
           (close ? "Connection: close\r\n" : "") + "\r\n";
}

// A new TLS connection to the origin per request: the baseline for new intercepted connections.
void BM_DirectNewTLSConnection(benchmark::State& state) {
    std::uint16_t origin, proxy;
    if (!ready(state, origin, proxy)) return;
    const auto get = request(origin, true);
    std::int64_t errors = 0;
    for (auto _ : state) {
        Connection c;
        c.fd = connectTo(origin);
        if (c.fd < 0 || !handshake(c, "localhost") || !writeAll(c.ssl, get) || !readResponse(c.ssl, true)) ++errors;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["errors"] = benchmark::Counter(static_cast<double>(errors));
}

// One kept TLS connection per thread: the ceiling for requests per second.
void BM_DirectKeptTLSConnection(benchmark::State& state) {
    std::uint16_t origin, proxy;
    if (!ready(state, origin, proxy)) return;
    const auto get = request(origin, false);
    std::int64_t errors = 0;
    std::unique_ptr<Connection> c;
    for (auto _ : state) {
        if (!c) {
            c = std::make_unique<Connection>();
            c->fd = connectTo(origin);
            if (c->fd < 0 || !handshake(*c, "localhost")) {
                ++errors;
                c.reset();
                continue;
            }
        }
        if (!writeAll(c->ssl, get) || !readResponse(c->ssl, false)) {
            ++errors;
            c.reset();
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["errors"] = benchmark::Counter(static_cast<double>(errors));
}

// CONNECT, a handshake with the proxy's certificate for the host, one request; the proxy sends it
// to the origin over its own TLS connection and ends the tunnel after the answer.
void BM_InterceptedNewConnection(benchmark::State& state) {
    std::uint16_t origin, proxy;
    if (!ready(state, origin, proxy)) return;
    const auto target = "localhost:" + std::to_string(origin);
    // Asking to keep the connection changes nothing: the proxy answers one exchange per tunnel.
    const auto get = request(origin, state.range(0) == 0);
    std::int64_t errors = 0;
    for (auto _ : state) {
        Connection c;
        c.fd = connectTo(proxy);
        if (c.fd < 0 || !openTunnel(c.fd, target) || !handshake(c, "localhost")) {
            ++errors;
            continue;
        }
        tally.add(c.ssl);
        if (!writeAll(c.ssl, get) || !readResponse(c.ssl, true)) ++errors;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["errors"] = benchmark::Counter(static_cast<double>(errors));
    state.counters["certificates"] = benchmark::Counter(tally.count(), benchmark::Counter::kAvgThreads);
}

} // namespace

BENCHMARK(BM_DirectNewTLSConnection)->UseRealTime()->Threads(1)->Threads(16);
BENCHMARK(BM_DirectKeptTLSConnection)->UseRealTime()->Threads(1)->Threads(16);
BENCHMARK(BM_InterceptedNewConnection)->Arg(0)->Arg(1)->UseRealTime()->Threads(1)->Threads(16);
