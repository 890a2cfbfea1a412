// The engine against peers that try to make it spend memory, threads or descriptors without
// end, or that end their connections in ways it must not mistake: real clients, real origins,
// the proxy on 127.0.0.1:0, each case bounded in time.

#include "tests/CoreTolvan/Proxy/ProxyHarness.h"
#include "tests/Support/LogRecorder.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/ProcessDescriptors.h"
#include "tests/Support/ProcessMemory.h"
#include "tests/Support/TestCertificates.h"
#include "tests/Support/TestClients.h"
#include "tests/Support/TlsTunnelClient.h"

#include "CoreTolvan/Proxy/HTTPRequestSession.h"
#include "CoreTolvan/Proxy/WebSocketHandshake.h"
#include "CoreTolvan/Util/Compression.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

using namespace CoreTolvan;
using namespace TolvanTest;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t MiB = 1024 * 1024;

class HostilePeers : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(proxy.start()); }

    CurlRequest through(std::string url) const {
        CurlRequest request;
        request.url = std::move(url);
        request.proxy = proxy.proxyURL();
        return request;
    }

    ProxyHarness proxy;
};

} // namespace

TEST_F(HostilePeers, AGzipBombGoesUpstreamAsSentAndCostsNoMoreThanTheInflationBound) {
    // One member of 64 MiB of zeros, repeated: 2 GiB once inflated, about 2 MiB on the wire.
    std::string bomb;
    {
        const std::vector<std::uint8_t> zeros(64 * MiB, 0);
        const auto member = *Compression::gzipDeflate(zeros);
        for (int i = 0; i < 32; ++i) bomb.append(member.begin(), member.end());
    }
    OriginServer origin([](const ReceivedRequest&) { return Reply::fixed(200, "stored"); });

    resetPeakResident();
    [[maybe_unused]] const std::size_t before = residentBytes();
    auto posted = std::async(std::launch::async, [&] {
        auto request = through(origin.url("/upload"));
        request.method = "POST";
        request.headers = {"Content-Encoding: gzip"};
        request.body = bomb;
        return performCurl(request);
    });
    const auto other = performCurl(through(origin.url("/meanwhile")));
    EXPECT_EQ(other.code, 0) << other.error;
    EXPECT_EQ(other.body, "stored");
    const auto result = posted.get();
    ASSERT_EQ(result.code, 0) << result.error;
    EXPECT_EQ(result.status, 200);
    [[maybe_unused]] const std::size_t peak = peakResidentBytes();

    // The body stays exactly as received, coding field and all, for the rules and upstream.
    const auto requests = origin.requests();
    const auto upload = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.target == "/upload"; });
    ASSERT_NE(upload, requests.end());
    EXPECT_EQ(upload->header("Content-Encoding"), std::optional<std::string>("gzip"));
    EXPECT_TRUE(upload->body == bomb) << "the origin got " << upload->body.size() << " bytes";
    for (const auto& record : proxy.delegate->records()) {
        if (record.kind == "request" && record.request->head.url.ends_with("/upload")) {
            EXPECT_EQ(record.request->body.size(), bomb.size()) << "the rules see the body as it came";
        }
    }
#ifndef __SANITIZE_THREAD__ // its shadow memory grows with every byte touched
    EXPECT_LT(peak - std::min(peak, before), 256 * MiB) << "peak resident memory grew by " << (peak - before) / MiB << " MiB";
#endif
}

namespace {

// The processor time the process has used, in seconds.
double processorSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int connectTo(int fd, const std::string& address, std::uint16_t port) {
    if (address.find(':') != std::string::npos) {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        ::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr);
        return ::connect(fd, reinterpret_cast<sockaddr*>(&v6), sizeof v6);
    }
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &v4.sin_addr);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&v4), sizeof v4);
}

// Everything the peer sends until it closes, or until ten seconds pass.
std::string readUntilClosed(int fd) {
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return received + "(no end)";
        char buffer[4096];
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return received;
        received.append(buffer, static_cast<std::size_t>(n));
    }
}

} // namespace

// While the process has no descriptor to spare, a client that connects hears why and is let go,
// on either loopback address, and a client already connected gets the same cause for its
// request rather than a failure blamed on the origin; once descriptors are free, every address
// serves again.
TEST_F(HostilePeers, WhenDescriptorsRunOutClientsHearWhyAndAcceptingGoesOnOnceSomeAreFree) {
    std::vector<std::string> addresses;
    proxy.queue.sync([&] { addresses = proxy.server->listeningAddresses(); });
    const bool hasIPv6 = std::find(addresses.begin(), addresses.end(), "::1") != addresses.end();
    const std::uint16_t port = proxy.port();
    OriginServer origin([](const ReceivedRequest&) { return Reply::fixed(200, "served"); });
    const std::string request = "GET " + origin.url("/") + " HTTP/1.1\r\nHost: x\r\n\r\n";
    // The proxy keeps its connection to `origin`; one to this one needs a new descriptor.
    OriginServer unvisited([](const ReceivedRequest&) { return Reply::fixed(200, "served"); });
    {
        // The transfer threads stand before descriptors run out.
        RawClient warm(port);
        ASSERT_TRUE(warm.send(request));
        EXPECT_TRUE(warm.readUntilClosed().starts_with("HTTP/1.1 200"));
    }
    const std::string tooMany = std::error_code(EMFILE, std::system_category()).message();
    LogRecorder logged;
    {
        // The client sockets are made before the process runs out; the first is accepted then.
        ASSERT_TRUE(proxy.waitForNoClientSockets());
        RawClient connected(port);
        ASSERT_TRUE(waitUntil([&] { return proxy.openClientSockets() == 1; }));
        std::vector<std::pair<int, std::string>> latecomers;
        latecomers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), "127.0.0.1");
        if (hasIPv6) latecomers.emplace_back(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0), "::1");
        DescriptorExhaustion exhaustion;
        for (const auto& [fd, address] : latecomers) {
            SCOPED_TRACE(address);
            ASSERT_EQ(connectTo(fd, address, port), 0) << std::strerror(errno);
            const auto answer = readUntilClosed(fd);
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
            EXPECT_TRUE(answer.ends_with("\r\n\r\n" + tooMany)) << answer;
        }
        // Still out of descriptors, with no one waiting: the listener waits too, rather than
        // trying again and again.
        const double before = processorSeconds();
        std::this_thread::sleep_for(1s);
        EXPECT_LT(processorSeconds() - before, 0.5) << "processor time spent in a second of waiting";

        ASSERT_TRUE(connected.send("GET " + unvisited.url("/") + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        const auto answer = connected.readUntilClosed();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 502")) << answer;
        EXPECT_TRUE(answer.ends_with("\r\n\r\n" + tooMany)) << answer;
        ASSERT_TRUE(proxy.delegate->waitFor("fail"));
        EXPECT_EQ(proxy.delegate->first("fail")->error->description, tooMany);
        exhaustion.release();
        for (const auto& [fd, address] : latecomers) ::close(fd);
    }
    // Said once for each address, not at every connection refused.
    const auto lines = logged.lines();
    EXPECT_LE(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.starts_with("Accepting a connection failed"); }),
              2)
        << (lines.empty() ? std::string() : lines.front());

    for (const std::string address : {"127.0.0.1", "::1"}) {
        if (address == "::1" && !hasIPv6) continue;
        SCOPED_TRACE(address);
        RawClient client(port, address);
        ASSERT_TRUE(client.send(request));
        const auto answer = client.readUntilClosed(10s);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    }
}

// The first request comes while the process has no descriptor to spare, so the transfer threads
// it wants cannot have their wake-ups. It is answered with that cause; once descriptors are free,
// every request is served at once, where threads made without a wake-up slept through the
// requests handed to them for up to a minute.
TEST_F(HostilePeers, TransferThreadsThatCannotBeMadeWholeAreMadeAgainOnceDescriptorsAreFree) {
    OriginServer origin([](const ReceivedRequest& request) { return Reply::fixed(200, "served " + request.target); });
    constexpr std::size_t clients = 24; // several for every transfer thread there can be
    std::vector<std::unique_ptr<RawClient>> waiting;
    for (std::size_t i = 0; i < clients; ++i) waiting.push_back(std::make_unique<RawClient>(proxy.port()));
    ASSERT_TRUE(waitUntil([&] { return proxy.openClientSockets() == clients; }));
    const std::string tooMany = std::error_code(EMFILE, std::system_category()).message();
    {
        DescriptorExhaustion exhaustion;
        ASSERT_TRUE(waiting.front()->send("GET " + origin.url("/first") + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        const auto answer = waiting.front()->readUntilClosed(10s);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 502")) << answer;
        EXPECT_TRUE(answer.ends_with("\r\n\r\n" + tooMany)) << answer;
    }
    std::vector<std::future<std::string>> answers;
    for (std::size_t i = 1; i < clients; ++i) {
        ASSERT_TRUE(waiting[i]->send("GET " + origin.url("/" + std::to_string(i)) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        answers.push_back(std::async(std::launch::async, [&client = *waiting[i]] { return client.readUntilClosed(10s); }));
    }
    for (std::size_t i = 1; i < clients; ++i) {
        const auto answer = answers[i - 1].get();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200") && answer.ends_with("served /" + std::to_string(i)))
            << "client " << i << ": " << (answer.empty() ? "no answer in 10 s" : answer);
    }
    std::shared_ptr<HTTPRequestSession> session;
    proxy.queue.sync([&] { session = proxy.server->requestSession(); });
    EXPECT_GE(session->transferThreadCount(), 2u);
}

namespace {

// The answer after the interim "100 Continue" that a client which ended its sending side is sent
// when its answer is slow to begin (the reset of one that has gone tells it from one still there).
std::string_view afterInterim(std::string_view answer) {
    constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
    if (answer.starts_with(interim)) answer.remove_prefix(interim.size());
    return answer;
}

} // namespace

TEST_F(HostilePeers, AClientThatEndsItsSendingSideAfterItsRequestGetsTheWholeAnswer) {
    const std::string body(200 * 1024, 'a');
    OriginServer origin([&](const ReceivedRequest&) { return Reply::fixed(200, body); });
    {
        RawClient client(proxy.port());
        ASSERT_TRUE(client.send("GET " + origin.url("/whole") + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        client.shutdownWrite();
        const auto answer = client.readUntilClosed();
        EXPECT_TRUE(afterInterim(answer).starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
        EXPECT_TRUE(answer.ends_with("\r\n\r\n" + body)) << answer.size() << " bytes";
        ASSERT_TRUE(proxy.delegate->waitForEnd(1));
        EXPECT_EQ(proxy.delegate->kinds(1).back(), "response");
    }
    {
        // A request that ends before its body does can never be complete: it is not sent on.
        RawClient client(proxy.port());
        ASSERT_TRUE(client.send("POST " + origin.url("/cut") + " HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
        client.shutdownWrite();
        EXPECT_EQ(client.readUntilClosed(), "");
        ASSERT_TRUE(proxy.delegate->waitForEnd(2));
        const auto failure = proxy.delegate->records().back();
        EXPECT_EQ(failure.kind, "fail");
        EXPECT_EQ(failure.error->description, "Socket closed by remote peer");
    }
    {
        // The wait for the server is bounded by its silence, not by the length of its answer.
        proxy.callbacks->answerTimeLimit = 1s;
        origin.setHandler([](const ReceivedRequest&) {
            Reply reply{{{"HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n", 600ms}}, Reply::End::keepAlive};
            for (const char* piece : {"slow ", "but ", "steady"}) reply.steps.push_back({piece, 600ms});
            return reply;
        });
        RawClient client(proxy.port());
        ASSERT_TRUE(client.send("GET " + origin.url("/slow") + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        client.shutdownWrite();
        const auto answer = client.readUntilClosed();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << answer;
        EXPECT_TRUE(answer.ends_with("\r\n\r\nslow but steady")) << answer;
    }
    EXPECT_EQ(origin.requests().size(), 2u);
    EXPECT_TRUE(proxy.waitForNoClientSockets());
}

namespace {

// A listening socket on 127.0.0.1 with an ephemeral port, for targets of our own; -1 on failure.
int listenOnLoopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
        ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// A raw TCP target that takes one connection, reads it to its end, and only then answers and closes.
class AnswerAfterEndTarget {
public:
    explicit AnswerAfterEndTarget(std::string answer) {
        listener_ = listenOnLoopback(port_);
        if (listener_ < 0) return;
        thread_ = std::thread([this, answer = std::move(answer)] {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            char buffer[4096];
            for (;;) {
                const auto n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                received_.append(buffer, static_cast<std::size_t>(n));
            }
            ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(fd);
        });
    }
    ~AnswerAfterEndTarget() {
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }
    // Everything the connection carried, once it has ended.
    std::string received() {
        if (thread_.joinable()) thread_.join();
        return received_;
    }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::string received_;
    std::thread thread_;
};

} // namespace

TEST_F(HostilePeers, TheRawRelayDeliversEveryByteTheClientSentBeforeEndingTheTargetSide) {
    // Neither HTTP nor TLS, so relayed raw whether the tunnel may be looked into or not.
    std::string payload;
    for (int i = 0; payload.size() < 3400; ++i) payload += static_cast<char>(1 + i % 200);
    payload.resize(3400);
    const std::string established = "HTTP/1.1 200 Connection Established\r\nProxy-Connection: Close\r\n\r\n";
    const std::string answer = "the target's answer after the client's end";
    for (const bool intercept : {false, true}) {
        proxy.callbacks->intercept = intercept;
        for (const bool whileConnecting : {true, false}) {
            SCOPED_TRACE(std::string(intercept ? "a tunnel that may be looked into, " : "a tunnel left alone, ") +
                         (whileConnecting ? "sent with the CONNECT, while the target connects" : "sent into the tunnel"));
            AnswerAfterEndTarget target(answer);
            RawClient client(proxy.port());
            const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.1\r\n\r\n";
            if (whileConnecting) {
                ASSERT_TRUE(client.send(connect + payload));
            } else {
                ASSERT_TRUE(client.send(connect));
                EXPECT_EQ(client.readUntil("\r\n\r\n"), established);
                ASSERT_TRUE(client.send(payload.substr(0, 1000)));
                ASSERT_TRUE(client.send(payload.substr(1000)));
            }
            client.shutdownWrite();
            const auto back = client.readUntilClosed();
            const auto received = target.received();
            EXPECT_EQ(received.size(), payload.size()) << "bytes that reached the target";
            EXPECT_TRUE(received == payload);
            EXPECT_EQ(back, (whileConnecting ? established : std::string()) + answer)
                << "what the target sent after the client's end reached the client";
        }
    }
    EXPECT_TRUE(proxy.waitForNoClientSockets());
}

namespace {

// A target that takes one connection, reads until `marker`, then sends the head made from what it
// read and `size` bytes (`unit` over and over, by default letters) as fast as the connection
// takes them, and closes. It keeps nothing, so the memory of the process is the proxy's. With
// `tls` it speaks TLS with the self-signed test identity.
class FloodServer {
public:
    using HeadMaker = std::function<std::string(const std::string& received)>;

    FloodServer(std::string marker, std::string head, std::size_t size, bool tls = false)
        : FloodServer(std::move(marker), [head](const std::string&) { return head; }, size, {}, tls) {}

    FloodServer(std::string marker, HeadMaker makeHead, std::size_t size, std::string unit, bool tls = false) {
        if (unit.empty()) {
            for (std::size_t i = 0; i < 64 * 1024; ++i) unit += static_cast<char>('a' + i % 26);
        }
        listener_ = listenOnLoopback(port_);
        if (listener_ < 0) return;
        thread_ = std::thread([this, marker = std::move(marker), makeHead = std::move(makeHead), size,
                               unit = std::move(unit), tls] {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            SSL_CTX* context = nullptr;
            SSL* ssl = nullptr;
            if (tls) {
                // OpenSSL writes with write(2): a proxy that leaves must fail the write, not end the tests.
                sigset_t pipe;
                sigemptyset(&pipe);
                sigaddset(&pipe, SIGPIPE);
                pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
                context = SSL_CTX_new(TLS_server_method());
                SSL_CTX_use_certificate(context, selfSignedIdentity().certificate.get());
                SSL_CTX_use_PrivateKey(context, selfSignedIdentity().key.get());
                ssl = SSL_new(context);
                SSL_set_fd(ssl, fd);
            }
            auto receive = [&](char* into, std::size_t count) -> long {
                return ssl ? SSL_read(ssl, into, static_cast<int>(count)) : ::recv(fd, into, count, 0);
            };
            auto send = [&](const char* from, std::size_t count) -> long {
                return ssl ? SSL_write(ssl, from, static_cast<int>(count)) : ::send(fd, from, count, MSG_NOSIGNAL);
            };
            std::string received;
            char buffer[64 * 1024];
            bool ok = !ssl || SSL_accept(ssl) == 1;
            while (ok && received.find(marker) == std::string::npos) {
                const auto n = receive(buffer, sizeof buffer);
                if (n <= 0) break;
                received.append(buffer, static_cast<std::size_t>(n));
            }
            const int small = 128 * 1024;
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            const auto head = makeHead(received);
            ok = ok && (head.empty() || send(head.data(), head.size()) == static_cast<long>(head.size()));
            while (ok && sent_ < size) {
                const auto offset = sent_ % unit.size();
                const auto n = send(unit.data() + offset, std::min(unit.size() - offset, size - sent_));
                ok = n > 0;
                if (ok) sent_ += static_cast<std::size_t>(n);
            }
            if (ssl) {
                SSL_shutdown(ssl);
                SSL_free(ssl);
                SSL_CTX_free(context);
            }
            ::close(fd);
        });
    }
    ~FloodServer() {
        ::shutdown(listener_, SHUT_RDWR); // ends an accept that never came
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }

    std::uint16_t port() const { return port_; }
    std::size_t sent() const { return sent_; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<std::size_t> sent_{0};
    std::thread thread_;
};

// What a client that reads at about a set rate saw.
struct SlowRead {
    std::string start;         // the first bytes, up to 4 KiB
    std::size_t total = 0;     // every byte
    std::size_t widestGap = 0; // the most the target had sent beyond what had arrived here
};

// Reads at about `bytesPerSecond` until the connection closes or what arrived ends with
// `endMarker` (when given), within a generous deadline.
// `receive` reads at most the given bytes into the buffer and returns how many came, 0 or less at
// the end.
using Receive = std::function<long(char*, std::size_t)>;
SlowRead readSlowly(const Receive& receive, const FloodServer& target, std::size_t bytesPerSecond,
                    std::string_view endMarker = {}) {
    SlowRead read;
    std::string tail;
    std::vector<char> buffer(64 * 1024);
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto n = receive(buffer.data(), buffer.size());
        if (n <= 0) break;
        const auto got = static_cast<std::size_t>(n);
        if (read.start.size() < 4096) read.start.append(buffer.data(), std::min(got, 4096 - read.start.size()));
        read.total += got;
        read.widestGap = std::max(read.widestGap, target.sent() - std::min(target.sent(), read.total));
        if (!endMarker.empty()) {
            tail.append(buffer.data(), got);
            if (tail.size() > endMarker.size()) tail.erase(0, tail.size() - endMarker.size());
            if (tail == endMarker) break;
        }
        // Paced: the time this many bytes may take at the rate.
        std::this_thread::sleep_until(start + std::chrono::microseconds(read.total * 1'000'000 / bytesPerSecond));
    }
    return read;
}

SlowRead readSlowly(int fd, const FloodServer& target, std::size_t bytesPerSecond, std::string_view endMarker = {}) {
    return readSlowly([fd](char* into, std::size_t count) -> long { return ::recv(fd, into, count, 0); }, target,
                      bytesPerSecond, endMarker);
}

bool underSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}

} // namespace

TEST_F(HostilePeers, AClientReadingSlowlyHoldsBackItsServerInsteadOfFillingTheProxy) {
    // Far more than the proxy may hold for one client, read at a small part of loopback speed.
    constexpr std::size_t size = 128 * MiB;
    constexpr std::size_t rate = 64 * MiB;
    // What may lie between the target and the client: the proxy's bound and the kernel's
    // buffers (kept small on the two test ends: the kernel's own growth would swamp the rest).
    constexpr std::size_t allowedGap = 32 * MiB;
    proxy.callbacks->streamThreshold = MiB;

    struct Case {
        const char* name;
        bool tunnel;
    };
    for (const auto& c : {Case{"a streamed HTTP response", false}, Case{"the raw relay of a tunnel", true}}) {
        SCOPED_TRACE(c.name);
        const std::string head = c.tunnel ? "" : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
        FloodServer target(c.tunnel ? "hello" : "\r\n\r\n", head, size);
        const int fd = connectTcp(proxy.port());
        ASSERT_GE(fd, 0);
        const int small = 128 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        const std::string address = "127.0.0.1:" + std::to_string(target.port());
        const std::string request = c.tunnel ? "CONNECT " + address + " HTTP/1.1\r\n\r\nhello, not HTTP"
                                             : "GET http://" + address + "/big HTTP/1.1\r\nHost: " + address + "\r\n\r\n";
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));

        resetPeakResident();
        const std::size_t before = residentBytes();
        const auto read = readSlowly(fd, target, rate, c.tunnel ? "" : "\r\n0\r\n\r\n");
        const std::size_t peak = peakResidentBytes();
        ::close(fd);

        EXPECT_EQ(target.sent(), size);
        EXPECT_GE(read.total, size) << "the whole body arrived";
        EXPECT_TRUE(read.start.starts_with(c.tunnel ? "HTTP/1.1 200 Connection Established\r\n" : "HTTP/1.1 200 OK\r\n"))
            << read.start.substr(0, 200);
        EXPECT_LT(read.widestGap, allowedGap) << "the target ran " << read.widestGap / MiB << " MiB ahead of the client";
        // Sanitizers keep freed memory aside, so only a plain build says what the proxy holds.
        if (!underSanitizer()) {
            EXPECT_LT(peak - std::min(peak, before), 32 * MiB) << "resident memory grew by " << (peak - before) / MiB << " MiB";
        }
    }
    EXPECT_TRUE(proxy.waitForNoClientSockets());
}

TEST_F(HostilePeers, AClientReadingSlowlyThroughAnInterceptedTunnelHoldsBackItsServer) {
    constexpr std::size_t size = 96 * MiB;
    proxy.callbacks->intercept = true;
    proxy.callbacks->streamThreshold = MiB;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    FloodServer origin("\r\n\r\n", head, size, true);
    const std::string address = "127.0.0.1:" + std::to_string(origin.port());
    TlsTunnelClient client(proxy.port());
    ASSERT_TRUE(client.connected());
    // As on the other test end: the kernel's own growth of it would swamp the rest.
    client.limitReceiveBuffer(128 * 1024);
    EXPECT_TRUE(client.connectThrough(address).starts_with("HTTP/1.1 200 ")) << "the tunnel stands";
    ASSERT_TRUE(client.handshake({})) << client.error();
    ASSERT_TRUE(client.send("GET /big HTTP/1.1\r\nHost: " + address + "\r\n\r\n"));

    resetPeakResident();
    const std::size_t before = residentBytes();
    const auto read = readSlowly(
        [&](char* into, std::size_t count) -> long {
            const auto got = client.read(1, 10s);
            if (got.size() > count) return -1;
            std::memcpy(into, got.data(), got.size());
            return static_cast<long>(got.size());
        },
        origin, 48 * MiB, "\r\n0\r\n\r\n");
    const std::size_t peak = peakResidentBytes();

    EXPECT_EQ(origin.sent(), size);
    EXPECT_TRUE(read.start.starts_with("HTTP/1.1 200 OK\r\n")) << read.start.substr(0, 200);
    EXPECT_GE(read.total, size) << "the whole body arrived";
    EXPECT_LT(read.widestGap, 32 * MiB) << "the origin ran " << read.widestGap / MiB << " MiB ahead of the client";
    // The process holds the TLS client and the origin too (27-33 MiB grown here in all); a proxy
    // that kept the body would add most of its 96 MiB.
    if (!underSanitizer()) {
        EXPECT_LT(peak - std::min(peak, before), 40 * MiB) << "resident memory grew by " << (peak - before) / MiB << " MiB";
    }
}

TEST_F(HostilePeers, AWebSocketClientReadingSlowlyHoldsBackItsServer) {
    // Binary frames of 64 KiB less one byte, unmasked as a server sends them; the relay frames
    // each message the same way towards the client.
    std::string frame = "\x82\x7e\xff\xff";
    for (std::size_t i = 0; i < 0xffff; ++i) frame += static_cast<char>('a' + i % 26);
    constexpr std::size_t frames = 1536; // about 96 MiB
    const std::size_t size = frames * frame.size();
    FloodServer server(
        "\r\n\r\n",
        [](const std::string& request) {
            const auto at = request.find("Sec-WebSocket-Key: ");
            const auto key = at == std::string::npos ? std::string() : request.substr(at + 19, request.find("\r\n", at) - at - 19);
            return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Accept: " + WebSocketHandshake::acceptKey(key) + "\r\n\r\n";
        },
        size, frame);
    const int fd = connectTcp(proxy.port());
    ASSERT_GE(fd, 0);
    const int small = 128 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string address = "127.0.0.1:" + std::to_string(server.port());
    const std::string upgrade = "GET http://" + address + "/flood HTTP/1.1\r\nHost: " + address +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ASSERT_EQ(::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL), static_cast<ssize_t>(upgrade.size()));

    // The server leaves without a close frame once it has sent all: the relay ends after
    // handing over every message.
    const auto read = readSlowly(fd, server, 64 * MiB);
    ::close(fd);
    EXPECT_TRUE(read.start.starts_with("HTTP/1.1 101 ")) << read.start.substr(0, 200);
    EXPECT_GE(read.total, size) << "every message arrived";
    EXPECT_LT(read.widestGap, 32 * MiB) << "the server ran " << read.widestGap / MiB << " MiB ahead of the client";
}

TEST_F(HostilePeers, ClientsThatLeaveASilentOriginLeaveNoUpstreamConnectionBehind) {
    constexpr std::size_t clients = 100;
    OriginServer origin([](const ReceivedRequest&) { return Reply::noAnswer(); });
    std::shared_ptr<HTTPRequestSession> session;
    proxy.queue.sync([&] { session = proxy.server->requestSession(); });

    enum class Leaving { reset, close, endSendingAndRead };
    struct Case {
        const char* name;
        Leaving leaving;
        std::chrono::milliseconds bound; // the wait for the server once the client's side has ended
    };
    for (const auto& c : {Case{"each client resets its connection", Leaving::reset, 60s},
                          Case{"each client closes its connection normally", Leaving::close, 60s},
                          Case{"each client ends its sending side and reads on", Leaving::endSendingAndRead, 2s}}) {
        SCOPED_TRACE(c.name);
        proxy.callbacks->answerTimeLimit = c.bound;
        const auto seen = origin.requests().size();
        std::int64_t firstId = 1;
        for (const auto& record : proxy.delegate->records()) firstId = std::max(firstId, record.id + 1);
        std::vector<std::unique_ptr<RawClient>> waiting;
        for (std::size_t i = 0; i < clients; ++i) {
            waiting.push_back(std::make_unique<RawClient>(proxy.port()));
            ASSERT_TRUE(waiting.back()->send("GET " + origin.url("/silent/" + std::to_string(i)) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        }
        ASSERT_TRUE(origin.waitForRequests(seen + clients, 60s)) << origin.requests().size() - seen << " requests reached the origin";
        EXPECT_EQ(origin.openConnectionCount(), clients);
        const auto left = std::chrono::steady_clock::now();
        for (auto& client : waiting) {
            if (c.leaving == Leaving::reset) client->reset();
            if (c.leaving == Leaving::close) client->close();
            if (c.leaving == Leaving::endSendingAndRead) client->shutdownWrite();
        }
        if (c.leaving != Leaving::endSendingAndRead) {
            // Gone for good (a close is told from a half-close by the reset that answers the
            // interim answer): each transfer ends with its client, long before any time limit.
            EXPECT_TRUE(origin.waitForNoOpenConnections(10s)) << origin.openConnectionCount() << " still open";
        } else {
            // The exchange goes on, bounded by the server's silence.
            EXPECT_EQ(origin.openConnectionCount(), clients) << "an ended sending side does not end the exchange";
            EXPECT_TRUE(origin.waitForNoOpenConnections(30s)) << origin.openConnectionCount() << " still open";
            EXPECT_GE(std::chrono::steady_clock::now() - left, c.bound - 100ms);
            for (std::int64_t id = firstId; id < firstId + static_cast<std::int64_t>(clients); ++id) {
                ASSERT_TRUE(proxy.delegate->waitForEnd(id));
            }
            for (const auto& record : proxy.delegate->records()) {
                if (record.id >= firstId && record.kind == "fail") {
                    EXPECT_EQ(record.error->description, "The server sent nothing in time after the client ended its request.");
                }
            }
        }
        if (c.leaving == Leaving::endSendingAndRead) {
            // A client still reading is told why.
            for (auto& client : waiting) {
                const auto answer = client->readUntilClosed(10s);
                EXPECT_TRUE(answer.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 502 ")) << answer;
                EXPECT_TRUE(answer.ends_with("\r\n\r\nThe server sent nothing in time after the client ended its request."))
                    << answer;
            }
        }
        EXPECT_TRUE(proxy.waitForNoClientSockets(30s));
    }

    // The freed threads serve the next request at once.
    origin.setHandler([](const ReceivedRequest&) { return Reply::fixed(200, "back"); });
    const auto threads = session->transferThreadCount();
    const auto result = performCurl(through(origin.url("/after")));
    EXPECT_EQ(result.body, "back") << result.error;
    EXPECT_LE(session->transferThreadCount(), threads) << "no new thread was needed";
}

TEST_F(HostilePeers, AClientWhoseConnectionFailsEndsItsTransferAndOriginConnectionAtOnceOnEveryPath) {
    proxy.callbacks->streamThreshold = MiB;
    const std::string large(64 * MiB, 'x');
    OriginServer origin([&](const ReceivedRequest& request) {
        if (request.target == "/part") {
            return Reply{{{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nthe first bytes", {}}}, Reply::End::hold};
        }
        if (request.target == "/large") return Reply::fixed(200, large);
        return Reply::noAnswer();
    });
    // The completion a rule holds, taken on the proxy queue.
    std::mutex heldMutex;
    ProxyServerDelegate::RequestCompletion held;
    auto isHeld = [&] {
        std::lock_guard lock(heldMutex);
        return static_cast<bool>(held);
    };
    proxy.delegate->onRequest = [&](RequestData request, std::int64_t, ProxyServerDelegate::RequestCompletion done) {
        if (request.head.url.ends_with("/held")) {
            std::lock_guard lock(heldMutex);
            held = std::move(done);
        } else {
            done(RequestInterception::proceed(std::move(request)));
        }
    };
    struct Case {
        const char* name;
        std::string path;
        std::function<bool()> reached; // the exchange is where the case wants it
    };
    const std::vector<Case> cases{
        {"waiting for the head", "/silent", [&] { return origin.openConnectionCount() == 1; }},
        {"receiving the body", "/part", [&] { return proxy.delegate->first("responseHead").has_value(); }},
        {"held back by a client that does not read", "/large",
         [&] { return proxy.delegate->first("streamStart").has_value(); }},
        {"held by a rule", "/held", isHeld},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto seen = origin.requests().size();
        const int fd = connectTcp(proxy.port());
        ASSERT_GE(fd, 0);
        const int small = 64 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        const std::string request = "GET " + origin.url(c.path) + " HTTP/1.1\r\nHost: x\r\n\r\n";
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        ASSERT_TRUE(waitUntil(c.reached));
        if (c.path == "/large") std::this_thread::sleep_for(300ms); // the proxy's backlog fills and holds the server
        const linger abortive{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        ::close(fd);

        // Far sooner than any time limit: the client is gone, so is its exchange.
        EXPECT_TRUE(origin.waitForNoOpenConnections(5s)) << origin.openConnectionCount() << " still open";
        EXPECT_TRUE(proxy.waitForNoClientSockets(5s));
        ASSERT_TRUE(waitUntil([&] { return proxy.delegate->first("fail").has_value(); }));
        if (isHeld()) {
            // The rule lets go late: the request goes nowhere.
            std::exchange(held, nullptr)(RequestInterception::proceed(*proxy.delegate->first("request")->request));
            std::this_thread::sleep_for(200ms);
            EXPECT_EQ(origin.requests().size(), seen);
            EXPECT_EQ(origin.connectionCount(), 3u);
        }
        proxy.delegate->clear();
    }
}
