// The interim "100 Continue" a client gets from the proxy, on the plain and the intercepted road.

#include "tests/CoreTolvan/Proxy/ProxyHarness.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/TestClients.h"
#include "tests/Support/TlsTunnelClient.h"

#include <gtest/gtest.h>

using namespace CoreTolvan;
using namespace TolvanTest;
using namespace std::chrono_literals;

namespace {

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

} // namespace

// A client that asked for 100 Continue, sent its body at once and ended its sending side while
// the server is slow to answer has its one interim answer, then the answer; it was sent a second
// one by the check whether it was still there, which it read as its answer. The origin answers
// the expectation too: that one stays upstream.
TEST(InterimAnswer, AClientThatAskedForItAndEndedItsSendingSideGetsItOnce) {
    const Reply slow{{{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 1000ms}}, Reply::End::keepAlive};
    OriginServer plainOrigin([&](const ReceivedRequest&) { return slow; });
    OriginServer tlsOrigin([&](const ReceivedRequest&) { return slow; }, true);
    ProxyHarness proxy;
    proxy.callbacks->intercept = true;
    proxy.delegate->onRequest = [&](RequestData request, std::int64_t, ProxyServerDelegate::RequestCompletion done) {
        OverridedTarget target;
        if (request.head.url.starts_with("https:")) target = OverridedTarget{"127.0.0.1", tlsOrigin.port()};
        done(RequestInterception::proceed(std::move(request), target));
    };
    ASSERT_TRUE(proxy.start());
    const std::string fields = " HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\nbody";

    std::string plainAnswer;
    {
        RawClient client(proxy.port());
        client.send("POST " + plainOrigin.url("/upload") + fields);
        client.shutdownWrite();
        plainAnswer = client.readUntilClosed();
    }
    std::string tlsAnswer;
    {
        TlsTunnelClient client(proxy.port());
        client.connectThrough("example.test:443");
        ASSERT_TRUE(client.handshake({"example.test", std::nullopt, ""})) << client.error();
        client.send("POST /upload" + fields);
        client.shutdownWrite();
        tlsAnswer = client.readUntilClosed();
    }
    for (const auto& answer : {plainAnswer, tlsAnswer}) {
        EXPECT_EQ(countOf(answer, "HTTP/1.1 100 Continue\r\n\r\n"), 1u) << answer;
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << answer;
        EXPECT_TRUE(answer.ends_with("\r\n\r\nok")) << answer;
    }
    EXPECT_EQ(plainOrigin.requests().at(0).body, "body");
    EXPECT_EQ(tlsOrigin.requests().at(0).body, "body");
}
