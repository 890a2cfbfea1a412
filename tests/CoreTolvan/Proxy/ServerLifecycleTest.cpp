// The server as a whole: bad input, clients that vanish, stopping, listening addresses, upstream
// proxies and TLS verification, pseudo connections, how transfers get their threads, and the
// sockets a program started meanwhile must not keep.

#include "tests/CoreTolvan/Proxy/ProxyHarness.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/ProcessDescriptors.h"
#include "tests/Support/TestClients.h"

#include "CoreTolvan/HTTP/HTTPWriter.h"
#include "CoreTolvan/Proxy/HTTPRequest.h"
#include "CoreTolvan/Proxy/HTTPRequestSession.h"
#include "CoreTolvan/Proxy/TunnelLayer.h"
#include "CoreTolvan/Proxy/UnknownLayer.h"
#include "CoreTolvan/Proxy/WebSocketHandshake.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>

using namespace CoreTolvan;
using namespace TolvanTest;
using namespace std::chrono_literals;

namespace {

std::size_t threadCount() {
    std::size_t count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') ++count;
        }
        closedir(dir);
    }
    return count;
}

// A free port below the range the system hands out for a bind to port 0: no test running beside
// this one can take it while a stop has freed it and before the next start.
std::uint16_t freePortBelowTheEphemeralRange() {
    int low = 32768;
    if (FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(range, "%d", &low) != 1) low = 32768;
        std::fclose(range);
    }
    for (int port = low - 1 - static_cast<int>(::getpid() % 2000); port > 1024; --port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (free) return static_cast<std::uint16_t>(port);
    }
    return 0;
}

class ServerLifecycle : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(proxy.start()); }

    // A request that must still work after whatever the test did.
    void expectServing() {
        RawClient client(proxy.port());
        client.send("GET " + origin.url("/still") + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(client.readUntilClosed().ends_with("fine"));
    }

    OriginServer origin{[](const ReceivedRequest&) { return Reply::fixed(200, "fine"); }};
    ProxyHarness proxy;
};

} // namespace

TEST_F(ServerLifecycle, BadInputGetsACleanCloseAndTheServerGoesOn) {
    const std::string big(100 * 1024, 'a');
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not a method", "GARBAGE / HTTP/1.1\r\n\r\n"},
        {"lower-case method", "get http://127.0.0.1/ HTTP/1.1\r\n\r\n"},
        {"binary bytes", std::string("\x00\x01\x02\xff", 4)},
        {"malformed version", "GET http://127.0.0.1/ HTTP/x.1\r\n\r\n"},
        {"header line without colon", "GET http://127.0.0.1/ HTTP/1.1\r\nno colon here\r\n\r\n"},
        {"oversized head", "GET http://127.0.0.1/ HTTP/1.1\r\nX-Big: " + big + "\r\n\r\n"},
        {"bad chunk size", "POST http://127.0.0.1/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        RawClient client(proxy.port());
        client.send(bytes);
        EXPECT_EQ(client.readUntilClosed(), "");
        EXPECT_TRUE(client.closedByPeer());
    }
    EXPECT_EQ(origin.requests().size(), 0u);
    expectServing();
}

TEST_F(ServerLifecycle, EndlessHeadIsCutOff) {
    RawClient client(proxy.port());
    client.send("GET http://127.0.0.1/ HTTP/1.1\r\n");
    const std::string line = "X-More: " + std::string(1000, 'b') + "\r\n";
    for (int i = 0; i < 1000 && client.send(line); ++i) {
    }
    EXPECT_EQ(client.readUntilClosed(), "");
    EXPECT_TRUE(client.closedByPeer());
    expectServing();
}

TEST_F(ServerLifecycle, ClientVanishingMidBodyFailsItsFlow) {
    {
        RawClient client(proxy.port());
        client.send("POST " + origin.url("/") + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n0123456789");
        ASSERT_TRUE(proxy.delegate->waitFor("requestHead"));
    }
    ASSERT_TRUE(proxy.delegate->waitFor("fail"));
    const auto failure = proxy.delegate->first("fail");
    EXPECT_EQ(failure->id, proxy.delegate->first("requestHead")->id);
    EXPECT_EQ(failure->error->description, "Socket closed by remote peer");
    EXPECT_FALSE(proxy.delegate->first("request"));
    expectServing();
}

TEST_F(ServerLifecycle, StopClosesEverySocketAndEndsTransfersWithoutLeakingThreads) {
    OriginServer silent([](const ReceivedRequest&) { return Reply::noAnswer(); });
    const auto threadsBefore = threadCount();
    {
        ProxyHarness harness;
        ASSERT_TRUE(harness.start());
        RawClient waiting(harness.port());
        waiting.send("GET " + silent.url("/") + " HTTP/1.1\r\nHost: x\r\n\r\n");
        RawClient idle(harness.port());
        ASSERT_TRUE(silent.waitForRequests(1));

        harness.stop();
        EXPECT_EQ(waiting.readUntilClosed(), "");
        EXPECT_TRUE(waiting.closedByPeer());
        EXPECT_EQ(idle.readUntilClosed(), "");
        EXPECT_TRUE(idle.closedByPeer());
        // The transfer to the silent origin is over, not left waiting for an answer.
        EXPECT_TRUE(silent.waitForNoOpenConnections());
        EXPECT_EQ(RawClient(harness.port()).connected(), false);

        // Listening again works on the same server object.
        ASSERT_TRUE(harness.start());
        RawClient again(harness.port());
        again.send("GET " + origin.url("/") + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(again.readUntilClosed().ends_with("fine"));
    }
    EXPECT_TRUE(waitUntil([&] { return threadCount() <= threadsBefore; }))
        << threadCount() << " threads, " << threadsBefore << " before";
}

// The last reference to a session can go on one of its own transfer threads: a transfer ended by
// the stop posts nothing, and its hold on its request is then the last. The session is gone at
// once while its threads end on another thread, and none of them may touch it meanwhile; here
// each thread, its last transfer ended, looks at once at the connections given back to it.
TEST_F(ServerLifecycle, ASessionReleasedOnItsOwnTransferThreadLetsItsThreadsEndWithoutIt) {
    OriginServer keeping([](const ReceivedRequest& request) {
        if (request.target.starts_with("/hold")) return Reply::noAnswer();
        auto reply = Reply::fixed(200, "kept");
        reply.steps.front().delay = 150ms; // every answer in flight at once, on every thread
        return reply;
    });
    struct Completions final : HTTPRequestDelegate {
        void uploadProgress(HTTPRequest&, std::int64_t, std::int64_t) override {}
        void downloadProgress(HTTPRequest&, std::int64_t, std::int64_t) override {}
        void didReceiveResponseHead(HTTPRequest&, HTTPResponseHead) override {}
        void didReceiveData(HTTPRequest&, std::vector<std::uint8_t>) override {}
        void didComplete(HTTPRequest&, std::optional<ProxyError>) override { ++count; }
        std::atomic<std::size_t> count{0};
    };
    const auto threadsBefore = threadCount();
    {
        SerialQueue delegateQueue("test.delegate");
        auto completions = std::make_shared<Completions>();
        const auto request = [&](const std::shared_ptr<HTTPRequestSession>& session, const std::string& path) {
            HTTPRequestHead head{"GET", keeping.url(path), HttpVersion{1, 1}, {}};
            head.headers.setValue("x", "Host");
            return HTTPRequest::make(RequestData{std::move(head), {}}, {}, session, completions);
        };
        for (std::size_t round = 0; round < 3; ++round) {
            auto session = std::make_shared<HTTPRequestSession>(delegateQueue, false, std::nullopt);
            HTTPRequestSession* raw = session.get();
            // One held transfer per thread first, then more answered ones on each than it keeps.
            std::vector<std::shared_ptr<HTTPRequest>> held;
            for (std::size_t i = 0; i < 4; ++i) held.push_back(request(session, "/hold/" + std::to_string(i)));
            completions->count = 0;
            constexpr std::size_t answered = 32;
            for (std::size_t i = 0; i < answered; ++i) request(session, "/kept/" + std::to_string(i));
            ASSERT_TRUE(waitUntil([&] { return completions->count == answered; })) << completions->count;
            // Only the held transfers hold the session now; the stop ends them on their threads.
            held.clear();
            session.reset();
            raw->invalidate();
            ASSERT_TRUE(keeping.waitForNoOpenConnections());
        }
    }
    EXPECT_TRUE(waitUntil([&] { return threadCount() <= threadsBefore; }))
        << threadCount() << " threads, " << threadsBefore << " before";
}

// A program started while the proxy serves (the window starts a browser) must hold none of its
// sockets: a listener it held would keep the port after the proxy stops, a client's connection
// would never end for the client, an upstream one never for its server.
TEST_F(ServerLifecycle, AProgramStartedMeanwhileKeepsNoneOfItsSockets) {
    OriginServer holding([](const ReceivedRequest& request) {
        if (request.target != "/ws") return Reply::noAnswer();
        const auto key = request.header("Sec-WebSocket-Key").value_or("");
        return Reply::raw("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: " + WebSocketHandshake::acceptKey(key) + "\r\n\r\n",
                          Reply::End::hold);
    });
    const auto port = proxy.port();
    RawClient transfer(port);
    ASSERT_TRUE(transfer.send("GET " + holding.url("/held") + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(holding.waitForRequests(1));
    RawClient webSocket(port);
    const std::string origin = "127.0.0.1:" + std::to_string(holding.port());
    ASSERT_TRUE(webSocket.send("GET http://" + origin + "/ws HTTP/1.1\r\nHost: " + origin +
                               "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    ASSERT_TRUE(webSocket.readUntil("\r\n\r\n").starts_with("HTTP/1.1 101 "));

    // The proxy's listeners and the connections it accepted, on its port; its connections to the
    // origin (libcurl's and the WebSocket's).
    const auto ours = socketInodes();
    std::set<std::string> proxySockets;
    for (const auto& socket : tcpSockets()) {
        if ((socket.localPort == port || socket.remotePort == holding.port()) && ours.contains(socket.inode)) {
            proxySockets.insert(socket.inode);
        }
    }
    ASSERT_GE(proxySockets.size(), 5u) << "a listener, two clients and two upstream connections";

    // Started with fork and exec, as a browser is; gone at the end even when the test fails.
    struct Program {
        Program() {
            char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
            if (::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) pid = -1;
        }
        ~Program() {
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        pid_t pid = -1;
    } program;
    ASSERT_GT(program.pid, 0);
    std::size_t kept = 0;
    for (const auto& inode : socketInodes(program.pid)) kept += proxySockets.count(inode);
    EXPECT_EQ(kept, 0u) << "of the proxy's " << proxySockets.size() << " sockets";

    proxy.stop();
    EXPECT_EQ(transfer.readUntilClosed(), "");
    EXPECT_TRUE(transfer.closedByPeer());
    webSocket.readUntilClosed();
    EXPECT_TRUE(webSocket.closedByPeer());
    EXPECT_TRUE(holding.waitForNoOpenConnections());
    proxy.callbacks->port = port;
    EXPECT_TRUE(proxy.start()) << "the port is still taken";
}

// The listen switch and a changed setting stop the server and start it at once on the same
// port: the port is free by the time the stop returns, however busy the I/O threads are.
TEST_F(ServerLifecycle, AStopFreesThePortBeforeItReturns) {
    const auto port = freePortBelowTheEphemeralRange();
    ASSERT_NE(port, 0);
    proxy.stop();
    proxy.callbacks->port = port;
    ASSERT_TRUE(proxy.start());
    for (int i = 0; i < 300; ++i) {
        proxy.stop();
        proxy.callbacks->port = port;
        ASSERT_TRUE(proxy.start()) << "the port is still taken at start " << i;
    }
    expectServing();
}

TEST_F(ServerLifecycle, NoTransferWaitsForAFreeThread) {
    OriginServer silent([](const ReceivedRequest&) { return Reply::noAnswer(); });
    const auto threadsBefore = threadCount();
    constexpr std::size_t count = 24;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (std::size_t i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<RawClient>(proxy.port()));
        const std::string path = std::string("/").append(std::to_string(i));
        clients.back()->send(std::string("GET ").append(silent.url(path)).append(" HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    // Every request reaches the origin while none has been answered, though fewer threads than
    // transfers carry them.
    EXPECT_TRUE(silent.waitForRequests(count));
    EXPECT_LT(proxy.server->requestSession()->transferThreadCount(), count);

    // The blocked transfers end with the server; their threads are gone before the process exits.
    proxy.stop();
    EXPECT_TRUE(waitUntil([&] { return threadCount() <= threadsBefore; }))
        << threadCount() << " threads, " << threadsBefore << " before";
}

TEST_F(ServerLifecycle, ListensOnLoopbackUnlessRemoteClientsAreAllowed) {
    for (const auto& address : proxy.server->listeningAddresses()) {
        EXPECT_TRUE(address == "127.0.0.1" || address == "::1") << address;
    }
    EXPECT_FALSE(RawClient(proxy.port(), "127.0.0.2").connected());

    ProxyHarness open;
    open.callbacks->remote = true;
    ASSERT_TRUE(open.start());
    RawClient other(open.port(), "127.0.0.2");
    ASSERT_TRUE(other.connected());
    other.send("GET " + origin.url("/") + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(other.readUntilClosed().ends_with("fine"));
}

TEST_F(ServerLifecycle, StartFailsWhenThePortIsTaken) {
    ProxyHarness second;
    second.callbacks->port = proxy.port();
    EXPECT_FALSE(second.start());
    EXPECT_FALSE(second.server->isListening());
}

TEST_F(ServerLifecycle, ChainsThroughAnUpstreamProxy) {
    ProxyHarness upstream;
    ASSERT_TRUE(upstream.start());
    ProxyHarness chained;
    chained.callbacks->setUpstream(ProxyServerCallbacks::UpstreamProxy{"127.0.0.1", upstream.port()});
    ASSERT_TRUE(chained.start());

    CurlRequest request;
    request.url = origin.url("/via");
    request.proxy = chained.proxyURL();
    const auto result = performCurl(request);
    ASSERT_EQ(result.code, 0) << result.error;
    EXPECT_EQ(result.body, "fine");
    ASSERT_TRUE(upstream.delegate->waitFor("requestHead"));
    EXPECT_EQ(upstream.delegate->first("requestHead")->requestHead->url, origin.url("/via"));
    EXPECT_TRUE(chained.delegate->first("requestHead"));
}

TEST_F(ServerLifecycle, VerifiesUpstreamCertificatesWhenAsked) {
    OriginServer secure([](const ReceivedRequest&) { return Reply::fixed(200, "secret"); }, true);
    for (bool verify : {true, false}) {
        SCOPED_TRACE(verify ? "verification on" : "verification off");
        ProxyHarness harness;
        harness.callbacks->verify = verify;
        ASSERT_TRUE(harness.start());
        RawClient client(harness.port());
        client.send("GET " + secure.url("/") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const auto response = client.readUntilClosed();
        if (verify) {
            EXPECT_TRUE(response.starts_with("HTTP/1.1 502 ")) << response;
            EXPECT_NE(response.find("curl (60)"), std::string::npos) << response;
        } else {
            EXPECT_TRUE(response.ends_with("secret")) << response;
        }
    }
}

TEST_F(ServerLifecycle, PseudoConnectionsTakeTheSameRoadAndAreReleased) {
    HTTPRequestHead head{"POST", origin.url("/pseudo"), {1, 1}, HttpHeaderCollection{{"Host", "x"}}};
    const std::vector<std::uint8_t> body{'h', 'i'};
    proxy.queue.sync([&] {
        auto tunnel = proxy.server->makePseudoConnection();
        tunnel->didRead(HTTPWriter::serializeRequest(head, body));
    });
    ASSERT_TRUE(origin.waitForRequests(1));
    EXPECT_EQ(origin.requests().front().body, "hi");
    const auto recorded = proxy.delegate->first("requestHead");
    ASSERT_TRUE(proxy.delegate->waitForEnd(recorded->id));
    EXPECT_FALSE(recorded->connectionInfo);
    EXPECT_TRUE(waitUntil([&] {
        std::size_t count = 1;
        proxy.queue.sync([&] { count = proxy.server->pseudoConnectionCount(); });
        return count == 0;
    }));
}

// MARK: - The relay's TLS towards the target

namespace {

// Stands below a layer in a test: records what the layer writes towards the client.
class RecordingSide final : public LayerIODelegate {
public:
    void write(std::span<const std::uint8_t> bytes) override {
        std::lock_guard lock(mutex);
        written.append(bytes.begin(), bytes.end());
        changed.notify_all();
    }
    void disconnect(Layer&) override {
        std::lock_guard lock(mutex);
        disconnected = true;
        changed.notify_all();
    }
    bool waitFor(const std::function<bool()>& condition) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, condition);
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::string written;
    bool disconnected = false;
};

} // namespace

TEST(UnknownLayer, TLSRelayChecksTheTargetOnlyWhenVerificationIsOn) {
    EchoServer secureEcho(true);
    for (bool verify : {false, true}) {
        SCOPED_TRACE(verify ? "verification on" : "verification off");
        ProxyHarness harness;
        harness.callbacks->verify = verify;
        auto side = std::make_shared<RecordingSide>();
        std::shared_ptr<UnknownLayer> layer;
        harness.queue.sync([&] {
            LayerContext context;
            context.queue = &harness.queue;
            context.callbacks = harness.callbacks;
            layer = UnknownLayer::make(context, "localhost", secureEcho.port(), true, side);
            const std::string hello = "hello over tls";
            layer->didRead(std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
        });
        if (verify) {
            // The self-signed certificate names localhost, but nobody vouches for it.
            EXPECT_TRUE(side->waitFor([&] { return side->disconnected; }));
            EXPECT_EQ(side->written, "");
        } else {
            EXPECT_TRUE(side->waitFor([&] { return side->written == "hello over tls"; })) << side->written;
            EXPECT_FALSE(side->disconnected);
        }
        harness.queue.sync([&] { layer.reset(); });
    }
    // The target learns which name the client asked for, with verification on or off.
    const auto names = secureEcho.serverNames();
    EXPECT_FALSE(names.empty());
    for (const auto& name : names) EXPECT_EQ(name, "localhost");
}
