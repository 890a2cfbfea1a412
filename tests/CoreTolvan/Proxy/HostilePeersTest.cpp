// The engine against peers that try to make it spend memory, threads or descriptors without
// end, or that end their connections in ways it must not mistake: real clients, real origins,
// the proxy on 127.0.0.1:0, each case bounded in time.

#include "tests/CoreTolvan/Proxy/ProxyHarness.h"
#include "tests/Support/LogRecorder.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/ProcessMemory.h"
#include "tests/Support/TestClients.h"

#include "CoreTolvan/Util/Compression.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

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
    const std::size_t before = residentBytes();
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
    const std::size_t peak = peakResidentBytes();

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
    EXPECT_LT(peak - std::min(peak, before), 256 * MiB) << "peak resident memory grew by " << (peak - before) / MiB << " MiB";
}

namespace {

std::size_t openDescriptorCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// Takes every descriptor the process may still open, under a lowered limit, until released.
class DescriptorExhaustion {
public:
    DescriptorExhaustion() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, openDescriptorCount() + 64);
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            held_.push_back(fd);
        }
    }
    ~DescriptorExhaustion() { release(); }
    void release() {
        for (int fd : held_) ::close(fd);
        held_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> held_;
};

} // namespace

TEST_F(HostilePeers, AfterDescriptorsRunOutBothLoopbackAddressesAcceptAgain) {
    std::vector<std::string> addresses;
    proxy.queue.sync([&] { addresses = proxy.server->listeningAddresses(); });
    if (std::find(addresses.begin(), addresses.end(), "::1") == addresses.end()) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    const std::uint16_t port = proxy.port();
    // The proxy answers this one itself: nothing else needs a descriptor.
    const std::string request = "GET http://tolvan.proxy/ HTTP/1.1\r\nHost: tolvan.proxy\r\n\r\n";
    LogRecorder logged;
    auto failedAccepts = [&] {
        const auto lines = logged.lines();
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& line) { return line.starts_with("Accepting a connection failed"); });
    };

    {
        // Both addresses have a connection waiting while the proxy queue is busy, then meet a
        // process without a free descriptor, and try again while it lasts.
        std::promise<void> go;
        proxy.queue.async([ready = go.get_future().share()] { ready.wait(); });
        RawClient waitingV4(port, "127.0.0.1");
        RawClient waitingV6(port, "::1");
        ASSERT_TRUE(waitingV4.connected() && waitingV6.connected());
        DescriptorExhaustion exhaustion;
        go.set_value();
        ASSERT_TRUE(waitUntil([&] { return failedAccepts() >= 6; })) << "both addresses failed, and failed again";
        exhaustion.release();
        proxy.queue.sync([] {});
    }

    for (const std::string address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        RawClient client(port, address);
        ASSERT_TRUE(client.send(request));
        const auto answer = client.readUntilClosed(10s);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    }
}

TEST_F(HostilePeers, AClientThatEndsItsSendingSideAfterItsRequestGetsTheWholeAnswer) {
    const std::string body(200 * 1024, 'a');
    OriginServer origin([&](const ReceivedRequest&) { return Reply::fixed(200, body); });
    {
        RawClient client(proxy.port());
        ASSERT_TRUE(client.send("GET " + origin.url("/whole") + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        client.shutdownWrite();
        const auto answer = client.readUntilClosed();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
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
    EXPECT_EQ(origin.requests().size(), 1u);
    EXPECT_TRUE(proxy.waitForNoClientSockets());
}

TEST_F(HostilePeers, TheRawRelayDeliversEveryByteTheClientSentBeforeEndingTheTargetSide) {
    std::string payload;
    for (int i = 0; payload.size() < 3400; ++i) payload += static_cast<char>(1 + i % 200);
    payload.resize(3400);
    const std::string established = "HTTP/1.1 200 Connection Established\r\nProxy-Connection: Close\r\n\r\n";
    for (const bool whileConnecting : {true, false}) {
        SCOPED_TRACE(whileConnecting ? "sent with the CONNECT, while the target connects" : "sent into the tunnel");
        EchoServer echo;
        RawClient client(proxy.port());
        const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\n";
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
        EXPECT_EQ(back.size(), (whileConnecting ? established.size() : 0) + payload.size());
        EXPECT_TRUE(back == (whileConnecting ? established : std::string()) + payload) << "the echo came back whole";
        EXPECT_TRUE(echo.received() == payload) << echo.received().size() << " of " << payload.size() << " bytes reached the target";
        EXPECT_TRUE(echo.waitForNoOpenConnections());
    }
    EXPECT_TRUE(proxy.waitForNoClientSockets());
}
