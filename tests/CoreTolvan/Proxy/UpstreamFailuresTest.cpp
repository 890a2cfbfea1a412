// Upstream failures of every kind, each followed by requests that must succeed: whatever a
// transfer thread keeps between transfers (its spare handles, its multi handle, the shared DNS,
// connection and TLS-session caches, the socket hooks) must be fit for the next one. Real proxy,
// real origins on 127.0.0.1, real libcurl and TLS clients.

#include "tests/CoreTolvan/Proxy/ProxyHarness.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/TestClients.h"
#include "tests/Support/TlsTunnelClient.h"

#include "CoreTolvan/Proxy/HTTPRequestSession.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <vector>

using namespace CoreTolvan;
using namespace TolvanTest;
using namespace std::chrono_literals;

namespace {

// A port on 127.0.0.1 where nothing listens.
std::uint16_t refusedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Answers by path: the failures an origin can cause, and a good answer that takes a moment, so
// that requests sent together are in flight together and spread over every transfer thread.
Reply originReply(const ReceivedRequest& request) {
    if (request.target == "/close") return Reply::closeWithoutAnswer();
    if (request.target == "/garbage") return Reply::raw("SSH-2.0-not-http\r\n\r\nmore bytes that are no head\r\n");
    if (request.target == "/short") return Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
    // Switches protocols though the request asked for no upgrade, then holds the connection
    // open: the client's answer cannot wait for its end.
    if (request.target == "/unasked-101") {
        return Reply::raw("HTTP/1.1 101 Switching Protocols\r\nUpgrade: unasked\r\nConnection: Upgrade\r\n\r\n"
                          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                          Reply::End::hold);
    }
    auto reply = Reply::fixed(200, "good " + request.target);
    reply.steps.front().delay = 150ms;
    return reply;
}

class UpstreamFailures : public ::testing::Test {
protected:
    void SetUp() override {
        proxy.callbacks->intercept = true;
        ASSERT_TRUE(proxy.start());
    }

    // What the client got for a request sent in absolute form straight to the proxy, or, given a
    // tunnel target, in origin form inside an intercepted CONNECT tunnel to it.
    std::string exchange(const std::string& request, const std::string& tunnelTarget = {}) {
        if (tunnelTarget.empty()) {
            RawClient client(proxy.port());
            if (!client.send(request)) return "(not sent)";
            return client.readUntilClosed(20s);
        }
        TlsTunnelClient client(proxy.port());
        if (!client.connectThrough(tunnelTarget).starts_with("HTTP/1.1 200 ")) return "(no tunnel)";
        if (!client.handshake({})) return "(no handshake: " + client.error() + ")";
        if (!client.send(request)) return "(not sent)";
        return client.readUntilClosed(20s);
    }

    // One request the origins answer well, plainly or through an intercepted tunnel; what went
    // wrong, or nothing.
    std::string goodRequestFailure(const std::string& path, bool tunnel) {
        CurlRequest request;
        request.url = tunnel ? tlsOrigin.url(path) : origin.url(path);
        request.proxy = proxy.proxyURL();
        request.tunnel = tunnel;
        request.insecure = true;
        const auto result = performCurl(request);
        if (result.code == 0 && result.status == 200 && result.body == "good " + path) return {};
        return request.url + ": " + std::to_string(result.status) + " " + result.error + " " + result.body;
    }

    // `count` plain requests and as many through intercepted tunnels, all at once; each failure
    // is described in the result.
    std::vector<std::string> goodRequestsFail(std::size_t count, const std::string& tag) {
        std::vector<std::future<std::string>> results;
        for (std::size_t i = 0; i < 2 * count; ++i) {
            results.push_back(std::async(std::launch::async, [&, i] {
                return goodRequestFailure("/" + tag + "/" + std::to_string(i), i % 2 == 1);
            }));
        }
        std::vector<std::string> failures;
        for (auto& result : results) {
            if (auto failure = result.get(); !failure.empty()) failures.push_back(std::move(failure));
        }
        return failures;
    }

    OriginServer origin{originReply};
    OriginServer tlsOrigin{originReply, true};
    // Sends a TLS client's hello back to it, which no TLS server would.
    EchoServer plainPort;
    ProxyHarness proxy;
};

struct FailureKind {
    const char* name;
    // The absolute URL of the failing request, given the misbehaving origin ("http://127.0.0.1:N"
    // when the client asks plainly, its TLS twin inside a tunnel, where the proxy asks for https)
    // and a port that speaks no TLS.
    std::function<std::string(const std::string& origin, std::uint16_t plainPort)> url;
    const char* expectedText; // the start of the 502 body: libcurl's code for it, or the proxy's word
};

const std::vector<FailureKind>& failureKinds() {
    static const std::vector<FailureKind> kinds{
        {"a host that does not resolve",
         [](const std::string& origin, auto) { return origin.substr(0, origin.find(':')) + "://no-such-host.invalid/"; },
         "curl (6) "},
        {"a refused port",
         [](const std::string& origin, auto) {
             return origin.substr(0, origin.rfind(':')) + ":" + std::to_string(refusedPort()) + "/";
         },
         "curl (7) "},
        {"a request target that is not UTF-8", [](const std::string& origin, auto) { return origin + "/caf\xe9\xff"; },
         "curl (3) "},
        {"an origin that closes without answering", [](const std::string& origin, auto) { return origin + "/close"; },
         "curl (52) "},
        {"an answer that is not HTTP", [](const std::string& origin, auto) { return origin + "/garbage"; }, "curl (1) "},
        {"fewer body bytes than the Content-Length", [](const std::string& origin, auto) { return origin + "/short"; },
         "curl (18) "},
        {"a 101 to a request that asked for no upgrade",
         [](const std::string& origin, auto) { return origin + "/unasked-101"; },
         "The server switched protocols without being asked"},
        {"an https URL to a plain port",
         [](const std::string&, std::uint16_t plainPort) { return "https://127.0.0.1:" + std::to_string(plainPort) + "/"; },
         "curl (35) "},
    };
    return kinds;
}

// The origin-form request inside a tunnel, and the tunnel's target, for an absolute URL.
std::pair<std::string, std::string> tunnelled(const std::string& url) {
    const auto hostStart = url.find("://") + 3;
    const auto pathStart = url.find('/', hostStart);
    auto target = url.substr(hostStart, pathStart - hostStart);
    if (target.find(':') == std::string::npos) target += ":443";
    return {url.substr(pathStart), target};
}

} // namespace

TEST_F(UpstreamFailures, EveryKindOfFailureIsAnsweredAndLeavesEveryTransferThreadFitForTheNextRequests) {
    // Twice as many requests as the most transfer threads there are, in flight together.
    constexpr std::size_t together = 8;
    ASSERT_TRUE(goodRequestsFail(together, "first").empty());
    std::shared_ptr<HTTPRequestSession> session;
    proxy.queue.sync([&] { session = proxy.server->requestSession(); });
    ASSERT_GE(session->transferThreadCount(), 2u);

    for (const bool inTunnel : {false, true}) {
        for (const auto& kind : failureKinds()) {
            SCOPED_TRACE(std::string(kind.name) + (inTunnel ? ", inside an intercepted tunnel" : ", plain"));
            const auto& misbehaving = inTunnel ? tlsOrigin : origin;
            const auto url = kind.url(misbehaving.url(""), plainPort.port());
            proxy.delegate->clear();
            std::string answer;
            if (inTunnel) {
                const auto [path, target] = tunnelled(url);
                answer = exchange("GET " + path + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n", target);
            } else {
                answer = exchange("GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n");
            }
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 ")) << answer;
            const auto body = answer.substr(std::min(answer.size(), answer.find("\r\n\r\n") + 4));
            EXPECT_TRUE(body.starts_with(kind.expectedText)) << body;
            // The flow has the failure the client read.
            ASSERT_TRUE(proxy.delegate->waitFor("fail"));
            EXPECT_EQ(proxy.delegate->first("fail")->error->description, body);

            const auto failures = goodRequestsFail(together, "after");
            EXPECT_TRUE(failures.empty()) << failures.size() << " of " << 2 * together
                                          << " good requests failed, the first: " << failures.front();
        }
    }
}

TEST_F(UpstreamFailures, FailingAndGoodRequestsMixedUnderConcurrencyAllGetTheirOwnAnswers) {
    constexpr std::size_t clients = 32;
    constexpr std::size_t rounds = 6;
    std::vector<std::future<std::vector<std::string>>> results;
    for (std::size_t c = 0; c < clients; ++c) {
        results.push_back(std::async(std::launch::async, [&, c] {
            std::vector<std::string> wrong;
            for (std::size_t r = 0; r < rounds; ++r) {
                const auto index = c * rounds + r;
                if (index % 2 == 0) {
                    const auto& kind = failureKinds()[(index / 2) % failureKinds().size()];
                    const auto answer =
                        exchange("GET " + kind.url(origin.url(""), plainPort.port()) + " HTTP/1.1\r\nHost: x\r\n\r\n");
                    if (!answer.starts_with("HTTP/1.1 502 ") ||
                        answer.find(std::string("\r\n\r\n") + kind.expectedText) == std::string::npos) {
                        wrong.push_back(std::string(kind.name) + ": " + answer.substr(0, 300));
                    }
                    continue;
                }
                if (auto failure = goodRequestFailure("/mixed/" + std::to_string(index), index % 4 == 1); !failure.empty()) {
                    wrong.push_back(std::move(failure));
                }
            }
            return wrong;
        }));
    }
    std::vector<std::string> wrong;
    for (auto& result : results) {
        for (auto& line : result.get()) wrong.push_back(std::move(line));
    }
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << clients * rounds << " exchanges went wrong, the first: "
                               << wrong.front();
}
