// One-shot GETs, each on a new client connection, to a local origin that writes an answer's head
// and its body in two writes with Nagle's algorithm on, as Python's http.server and the
// development servers built on it do: straight to the origin, and through the proxy engine, whose
// upstream connection to the origin is kept from one request to the next. An origin like that
// sends the body only once the head is acknowledged, so an acknowledgement held back by the
// receiving side stalls every answer (by 40 ms on Linux). Time per request is real time.
//
//   bench_SplitAnswerBench [--benchmark_min_time=2]

#include "CoreTolvan/Proxy/ProxyServer.h"
#include "CoreTolvan/Proxy/ProxyServerCallbacks.h"
#include "CoreTolvan/Proxy/ProxyServerDelegate.h"
#include "CoreTolvan/TLS/KeyCertPair.h"
#include "CoreTolvan/TLS/OpenSSLInit.h"
#include "CoreTolvan/Util/DispatchQueue.h"
#include "bench/PassThroughDelegate.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace CoreTolvan;

namespace {

constexpr std::string_view body = R"({"ok": true, "items": [1]})" "\n"; // 27 bytes, a small JSON answer

// A keep-alive HTTP/1.1 origin for GETs without bodies: head and body in two writes, Nagle on.
class SplitWritingOrigin {
public:
    SplitWritingOrigin() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 64) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::fprintf(stderr, "origin: cannot listen\n");
            std::exit(1);
        }
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~SplitWritingOrigin() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& thread : servers_) thread.join();
        ::close(listener_);
    }

    std::uint16_t port() const { return port_; }

private:
    void acceptLoop() {
        while (!stopping_) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lock(mutex_);
            connections_.push_back(fd);
            servers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n";
        std::string pending;
        char buffer[4096];
        for (;;) {
            const auto end = pending.find("\r\n\r\n");
            if (end == std::string::npos) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                pending.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            const bool close = pending.substr(0, end).find("Connection: close") != std::string::npos;
            pending.erase(0, end + 4);
            if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) break;
            if (::send(fd, body.data(), body.size(), MSG_NOSIGNAL) < 0) break;
            if (close) break;
        }
        std::lock_guard lock(mutex_);
        std::erase(connections_, fd);
        ::close(fd);
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> connections_;
    std::vector<std::thread> servers_;
};

class Settings final : public ProxyServerCallbacks {
public:
    bool shouldStreamBody(const HTTPResponseHead&, std::span<const std::uint8_t>) const override { return false; }
    std::uint16_t listenPort() const override { return 0; }
    std::optional<UpstreamProxy> upstreamProxy() const override { return std::nullopt; }
    KeyCertPair caPair() const override { return ca_; }
    bool shouldInterceptTunnel(const std::string&, std::uint16_t) const override { return false; }
    bool verifyUpstreamTLS() const override { return false; }
    bool allowRemoteClients() const override { return false; }

private:
    KeyCertPair ca_ = KeyCertPair::makeRootCA("Bench CA", "Bench CA");
};

using BenchProxy::PassThrough;

struct Proxy {
    Proxy() {
        OpenSSLInit::run();
        server = ProxyServer::make(settings, queue, delegate);
        std::error_code error;
        queue.sync([&] { error = server->start(); });
        if (error) {
            std::fprintf(stderr, "the proxy did not start: %s\n", error.message().c_str());
            std::exit(1);
        }
        port = server->listeningPort();
    }
    ~Proxy() { server->stop(); }

    std::shared_ptr<Settings> settings = std::make_shared<Settings>();
    std::shared_ptr<PassThrough> delegate = std::make_shared<PassThrough>();
    SerialQueue queue{"ProxyServer delegate queue"};
    std::shared_ptr<ProxyServer> server;
    std::uint16_t port = 0;
};

SplitWritingOrigin& origin() {
    static SplitWritingOrigin instance;
    return instance;
}

Proxy& proxy() {
    static Proxy instance;
    return instance;
}

// One request on a new connection, as a script's HTTP client sends it; the whole answer.
std::string oneShot(std::uint16_t port, const std::string& target) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin().port()) +
                                    "\r\nConnection: close\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

void run(benchmark::State& state, std::uint16_t port, const std::string& target) {
    for (auto _ : state) {
        const auto answer = oneShot(port, target);
        if (!answer.ends_with(body)) {
            state.SkipWithError("no whole answer");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_OneShotGetDirect(benchmark::State& state) {
    run(state, origin().port(), "/data.json");
}

void BM_OneShotGetThroughProxy(benchmark::State& state) {
    run(state, proxy().port, "http://127.0.0.1:" + std::to_string(origin().port()) + "/data.json");
}

} // namespace

BENCHMARK(BM_OneShotGetDirect)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneShotGetThroughProxy)->UseRealTime()->Unit(benchmark::kMillisecond);
