// The upstream connections the proxy keeps for later requests: few for one site and few in all,
// so that a desktop's limit of open files is never spent on them, let go within seconds of their
// site closing them, with no later request to make the proxy look, and closed once idle too long. The real proxy on
// 127.0.0.1:0, real clients, local origins (names under .localhost reach them as sites of their own).

#include "tests/CoreTolvan/Proxy/ProxyHarness.h"
#include "CoreTolvan/Proxy/HTTPRequestSession.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/ProcessDescriptors.h"
#include "tests/Support/TestClients.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

using namespace TolvanTest;
using namespace std::chrono_literals;

namespace {

class KeptConnections : public ::testing::Test {
protected:
    void SetUp() override {
        proxy.callbacks->intercept = true;
        ASSERT_TRUE(proxy.start());
    }

    // One request to the site `host` of `origin` ("name.localhost"), through an intercepted
    // tunnel for the TLS origin; true when the site's own answer came back.
    bool visit(const OriginServer& origin, const std::string& name, bool tls) {
        const std::string host = name + ".localhost:" + std::to_string(origin.port());
        CurlRequest request;
        request.url = (tls ? "https://" : "http://") + host + "/";
        request.proxy = proxy.proxyURL();
        request.tunnel = tls;
        request.insecure = true;
        const auto result = performCurl(request);
        EXPECT_EQ(result.body, "site " + host) << result.error;
        return result.body == "site " + host;
    }

    // `count` at a time, each with its number.
    static void inParallel(int count, const std::function<void(int)>& work) {
        std::vector<std::thread> threads;
        for (int i = 0; i < count; ++i) threads.emplace_back(work, i);
        for (auto& thread : threads) thread.join();
    }

    static Reply answer(const ReceivedRequest& request) {
        return Reply::fixed(200, "site " + request.header("Host").value_or("?"));
    }

    ProxyHarness proxy;
    OriginServer plain{answer};
    OriginServer secure{answer, true};
};

} // namespace

TEST_F(KeptConnections, AreFewInAllAndFewForOneSite) {
    // Many sites, one after another: each transfer thread keeps 64 at most.
    constexpr int sites = 400;
    std::atomic<int> next{0};
    inParallel(8, [&](int) {
        for (int i; (i = next++) < sites;) visit(plain, "d" + std::to_string(i), false);
    });
    EXPECT_EQ(plain.connectionCount(), std::size_t(sites)) << "one connection for each site";
    const std::size_t threads = proxy.server->requestSession()->transferThreadCount();
    EXPECT_TRUE(waitUntil([&] { return plain.openConnectionCount() <= 64 * threads; }))
        << plain.openConnectionCount() << " kept over " << threads << " threads";

    // Many requests at once to one site: of the connections they took, 8 are kept once they are
    // done, over all the threads, and carry the next 8 at once. The answers wait long enough for
    // the last client to have started on a loaded machine (under the sanitizers, starting 64
    // clients took longer than 300 ms), so that no request finds a connection another one is done
    // with.
    OriginServer busy([](const ReceivedRequest& request) {
        auto reply = answer(request);
        reply.steps.front().delay = 2s;
        return reply;
    });
    inParallel(64, [&](int) { visit(busy, "busy", false); });
    EXPECT_EQ(busy.connectionCount(), 64u) << "the requests ran side by side";
    EXPECT_TRUE(waitUntil([&] { return busy.openConnectionCount() <= 8; }))
        << busy.openConnectionCount() << " kept for one site over " << threads << " threads";
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(busy.openConnectionCount(), 8u);
    inParallel(8, [&](int) { visit(busy, "busy", false); });
    EXPECT_EQ(busy.connectionCount(), 64u) << "the next 8 at once went on the kept connections";
}

// A page's requests come in waves, with the proxy idle between them for an instant: the
// connections beyond a site's share carry the next wave rather than being let go and opened again.
TEST_F(KeptConnections, ASitesWavesOfRequestsGoOnTheSameConnections) {
    constexpr int atOnce = 64; // beyond the share of one site over four threads
    constexpr int waves = 6;
    OriginServer busy([](const ReceivedRequest& request) {
        auto reply = answer(request);
        reply.steps.front().delay = 100ms;
        return reply;
    });
    for (int wave = 0; wave < waves; ++wave) {
        inParallel(atOnce, [&](int) { visit(busy, "busy", false); });
    }
    EXPECT_EQ(busy.requests().size(), std::size_t(atOnce * waves));
    // A connection given back a moment after its client had the answer may miss the next wave.
    EXPECT_LE(busy.connectionCount(), std::size_t(atOnce + atOnce / 4)) << "connections opened for " << waves << " waves";
}

TEST_F(KeptConnections, ThatTheirSiteClosedAreLetGoWithinSeconds) {
    // What the proxy holds once it has served both kinds and their sites closed its connections.
    visit(plain, "first", false);
    visit(secure, "first", true);
    plain.closeIdleConnections();
    secure.closeIdleConnections();
    ASSERT_TRUE(waitUntil([&] { return closeWaitCount() == 0; }));
    const std::size_t atRest = openDescriptorCount();

    // Plain and intercepted, a few sites each; the proxy keeps a connection to each.
    inParallel(8, [&](int i) {
        for (int k = 0; k < 5; ++k) {
            visit(plain, "d" + std::to_string(i * 5 + k), false);
            visit(secure, "t" + std::to_string(i * 5 + k), true);
        }
    });
    ASSERT_EQ(plain.openConnectionCount(), 40u);
    ASSERT_EQ(secure.openConnectionCount(), 40u);

    // The sites' keep-alive time runs out (a TLS site says close_notify first); no request follows.
    plain.closeIdleConnections();
    secure.closeIdleConnections();
    EXPECT_TRUE(plain.waitForNoOpenConnections());
    EXPECT_TRUE(secure.waitForNoOpenConnections());
    EXPECT_TRUE(waitUntil([&] { return closeWaitCount() == 0; })) << closeWaitCount() << " held after their site closed them";
    EXPECT_TRUE(waitUntil([&] { return openDescriptorCount() <= atRest; }))
        << "the descriptors went from " << atRest << " to " << openDescriptorCount();

    // And the proxy goes on serving those sites, on new connections.
    EXPECT_TRUE(visit(plain, "d0", false));
    EXPECT_TRUE(visit(secure, "t0", true));
}

// Origins keep idle connections open for minutes, and each one the proxy keeps holds a descriptor
// of its own: the proxy closes those idle for its bound (two minutes, shortened here), with nothing
// else going on, and while other sites keep it busy.
TEST_F(KeptConnections, IdleOnesAreClosedOnceTheirBoundHasPassed) {
    proxy.stop();
    proxy.callbacks->keptIdleLimit = 3s;
    ASSERT_TRUE(proxy.start());
    OriginServer busy{answer};
    for (const bool traffic : {false, true}) {
        SCOPED_TRACE(traffic ? "with traffic to another site" : "without traffic");
        const OriginServer& origin = traffic ? secure : plain;
        inParallel(8, [&](int i) { visit(origin, "s" + std::to_string(i), traffic); });
        ASSERT_EQ(origin.openConnectionCount(), 8u);
        std::atomic<bool> waiting{true};
        std::thread other([&] {
            for (int i = 0; traffic && waiting; ++i) visit(busy, "b" + std::to_string(i % 4), false);
        });
        EXPECT_TRUE(origin.waitForNoOpenConnections(20s)) << origin.openConnectionCount() << " still open";
        waiting = false;
        other.join();
    }
    EXPECT_GT(busy.requests().size(), 0u);
    // Sites visited again get new connections.
    EXPECT_TRUE(visit(plain, "s0", false));
    EXPECT_TRUE(visit(secure, "s0", true));
}

// A kept connection that the next request to its site takes is that request's: while a client
// reading slowly holds the transfer back, with the site's bytes waiting unread on the connection,
// for seconds of looks at the kept connections, nothing of the answer is lost.
TEST_F(KeptConnections, OneTakenByARequestIsNeverTakenForIdle) {
    // Far more than the proxy holds for a client, so that the transfer waits with bytes unread.
    constexpr std::size_t size = 64 * 1024 * 1024;
    constexpr std::size_t read = 24 * 1024 * 1024;
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    proxy.callbacks->streamThreshold = 64 * 1024;
    OriginServer site([&](const ReceivedRequest& request) {
        return request.orderOnConnection == 0 ? Reply::fixed(200, "first") : Reply::fixed(200, body);
    });
    CurlRequest first;
    first.url = site.url("/first");
    first.proxy = proxy.proxyURL();
    ASSERT_EQ(performCurl(first).body, "first");

    const int fd = connectTcp(proxy.port());
    ASSERT_GE(fd, 0);
    const std::string request = "GET " + site.url("/whole") + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // Twelve megabytes a second: two seconds.
    std::string received;
    const auto start = std::chrono::steady_clock::now();
    while (received.size() < read) {
        char buffer[64 * 1024];
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
        std::this_thread::sleep_until(start + received.size() * 1s / (12 * 1024 * 1024));
    }
    ::close(fd);
    EXPECT_EQ(site.connectionCount(), 1u) << "the second request took the kept connection";
    const auto headEnd = received.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << received.substr(0, 200);
    // The answer is streamed, in chunks or with the server's length; what came whole is its
    // first bytes, in order.
    std::string unchunked;
    if (received.substr(0, headEnd).find("Transfer-Encoding: chunked") == std::string::npos) {
        unchunked = received.substr(headEnd + 4);
    }
    for (std::size_t at = headEnd + 4; unchunked.empty();) {
        const auto lineEnd = received.find("\r\n", at);
        if (lineEnd == std::string::npos) break;
        const std::size_t length = std::stoul(received.substr(at, lineEnd - at), nullptr, 16);
        if (length == 0 || lineEnd + 2 + length > received.size()) break;
        unchunked.append(received, lineEnd + 2, length);
        at = lineEnd + 2 + length + 2;
    }
    EXPECT_GE(received.size(), read) << "the answer went on";
    EXPECT_GT(unchunked.size(), read / 2);
    EXPECT_TRUE(unchunked == body.substr(0, unchunked.size())) << "the first " << unchunked.size() << " bytes";
}
