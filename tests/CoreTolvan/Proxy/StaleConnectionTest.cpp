// Origins that keep a connection alive after an answer and then close it, unanswered, when the
// next request arrives on it (a keep-alive time running out just as a request comes). A client
// talking to such an origin itself would send the request again on a fresh connection; through
// the proxy it must get the same: the answer, never a 502 the origin did not make. Real clients,
// the real proxy, local origins on 127.0.0.1.

#include "tests/CoreTolvan/Proxy/ProxyHarness.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/TestClients.h"

#include "CoreTolvan/Util/Compression.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

using namespace CoreTolvan;
using namespace TolvanTest;

namespace {

std::string deflated(const std::string& text) {
    auto bytes = Compression::zlibDeflate(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return std::string(bytes->begin(), bytes->end());
}

std::string patterned(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
}

// What an answer says about the request it answers.
std::string summary(const std::string& method, const std::string& body) {
    return method + " " + std::to_string(body.size()) + " bytes";
}

// Answers the first request on each connection and closes the connection on the next one,
// having read it whole, without a byte.
Reply answerOnlyFreshConnections(const ReceivedRequest& request) {
    if (request.orderOnConnection > 0) return Reply::closeWithoutAnswer();
    const auto text = summary(request.method, request.body);
    if (request.method == "HEAD") {
        return Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n",
                          Reply::End::keepAlive);
    }
    return Reply::fixed(200, text);
}

// Everything the origin received for one request, head and body.
std::string wire(const ReceivedRequest& request) {
    return request.rawHead + request.body;
}

struct RequestKind {
    const char* name;
    std::string method;
    std::vector<std::string> headers;
    std::optional<std::string> body; // as the client sends it
    std::string bodyUpstream;        // as the origin must receive it
};

const std::vector<RequestKind>& requestKinds() {
    static const std::string large = patterned(300 * 1024);
    static const std::string form = "name=value&other=" + patterned(40);
    static const std::vector<RequestKind> kinds{
        {"GET", "GET", {}, std::nullopt, ""},
        {"HEAD", "HEAD", {}, std::nullopt, ""},
        {"small POST", "POST", {"Content-Type: application/x-www-form-urlencoded"}, form, form},
        {"300 KB POST", "POST", {"Content-Type: application/octet-stream"}, large, large},
        {"POST chunked by the client", "POST", {"Transfer-Encoding: chunked"}, form, form},
        {"deflate-coded POST, inflated by the proxy", "POST", {"Content-Encoding: deflate"}, deflated(large), large},
        {"PUT with an empty body", "PUT", {}, std::string(), ""},
    };
    return kinds;
}

enum class Route { plain, intercepted, throughUpstreamProxy, interceptedThroughUpstreamProxy };
constexpr Route everyRoute[] = {Route::plain, Route::intercepted, Route::throughUpstreamProxy,
                                Route::interceptedThroughUpstreamProxy};

const char* routeName(Route route) {
    switch (route) {
    case Route::plain: return "plain HTTP";
    case Route::intercepted: return "inside an intercepted tunnel";
    case Route::throughUpstreamProxy: return "plain HTTP through an upstream proxy";
    case Route::interceptedThroughUpstreamProxy: return "inside an intercepted tunnel, through an upstream proxy";
    }
    return "";
}

// One proxy set up for a route, with the origin (or, for plain HTTP through an upstream proxy,
// the upstream proxy itself) that closes reused connections.
struct RouteUnderTest {
    explicit RouteUnderTest(Route r, OriginServer::Handler handler = answerOnlyFreshConnections)
        : route(r), closing(std::move(handler), tunnelled()) {
        proxy.callbacks->intercept = tunnelled();
        if (route == Route::throughUpstreamProxy) {
            // A keep-alive upstream proxy: it answers absolute-form requests itself.
            proxy.callbacks->setUpstream(ProxyServerCallbacks::UpstreamProxy{"127.0.0.1", closing.port()});
        } else if (route == Route::interceptedThroughUpstreamProxy) {
            // Relays CONNECT tunnels unopened, so the upstream TLS connection is reused through it.
            relay.emplace();
            started = relay->start();
            proxy.callbacks->setUpstream(ProxyServerCallbacks::UpstreamProxy{"127.0.0.1", relay->port()});
        }
        started = started && proxy.start();
    }

    bool tunnelled() const { return route == Route::intercepted || route == Route::interceptedThroughUpstreamProxy; }

    CurlResult send(const RequestKind& kind, std::string_view path = "/form?x=1") {
        CurlRequest request;
        request.url = route == Route::throughUpstreamProxy ? "http://origin.test" + std::string(path) : closing.url(path);
        request.method = kind.method;
        request.headers = kind.headers;
        request.body = kind.body;
        request.proxy = proxy.proxyURL();
        request.tunnel = tunnelled();
        request.insecure = true;
        return performCurl(request);
    }

    Route route;
    OriginServer closing;
    std::optional<ProxyHarness> relay;
    ProxyHarness proxy;
    bool started = true;
};

// The flows whose request reached the store, each with what it was told after that.
std::vector<std::vector<std::string>> flowsAfterRequest(const RecordingDelegate& delegate) {
    std::vector<std::vector<std::string>> flows;
    for (const auto& record : delegate.records()) {
        if (record.kind != "request") continue;
        auto kinds = delegate.kinds(record.id);
        std::erase_if(kinds, [](const std::string& k) { return k == "sent" || k == "received"; });
        flows.push_back(std::move(kinds));
    }
    return flows;
}

// One row: the same request twice, the second on the connection the first left open.
void sendTwiceOnAConnectionTheOriginCloses(Route route, const RequestKind& kind) {
    RouteUnderTest under(route);
    ASSERT_TRUE(under.started);
    const auto expectedBody = kind.method == "HEAD" ? "" : summary(kind.method, kind.bodyUpstream);

    // The first opens the connection the proxy keeps; the second is sent on it.
    for (const char* which : {"first", "second"}) {
        SCOPED_TRACE(which);
        const auto result = under.send(kind);
        EXPECT_EQ(result.code, 0) << result.error;
        EXPECT_EQ(result.status, 200) << result.body;
        EXPECT_EQ(result.body, expectedBody);
    }

    // Answered on a fresh connection, dropped on the reused one, sent again on a fresh one.
    const auto received = under.closing.requests();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].orderOnConnection, 0u);
    EXPECT_EQ(received[1].orderOnConnection, 1u) << "the second request was not sent on the kept connection";
    EXPECT_EQ(received[2].orderOnConnection, 0u);
    EXPECT_EQ(received[0].method, kind.method);
    EXPECT_EQ(received[0].body, kind.bodyUpstream);
    EXPECT_EQ(wire(received[1]), wire(received[0])) << "the request sent on the kept connection differs";
    EXPECT_EQ(wire(received[2]), wire(received[0])) << "the request sent again differs";

    // Two exchanges, each with one response and no failure.
    const std::vector<std::string> exchange{"requestHead", "request", "responseHead", "response"};
    EXPECT_EQ(flowsAfterRequest(*under.proxy.delegate), (std::vector{exchange, exchange}));

    // A body sent twice is counted once: the count starts again with the fresh connection and
    // ends at the body's size.
    const auto size = static_cast<std::int64_t>(kind.bodyUpstream.size());
    std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> lastSent;
    for (const auto& record : under.proxy.delegate->records()) {
        if (record.kind != "sent") continue;
        EXPECT_LE(record.done, size);
        lastSent[record.id] = {record.done, record.total};
    }
    EXPECT_EQ(lastSent.size(), 2u);
    for (const auto& [id, sent] : lastSent) EXPECT_EQ(sent, std::pair(size, size));
}

} // namespace

TEST(StaleConnection, EveryRequestOnAConnectionTheOriginClosesIsSentAgainOnAFreshOne) {
    for (const auto route : everyRoute) {
        for (const auto& kind : requestKinds()) {
            SCOPED_TRACE(std::string(kind.name) + ", " + routeName(route));
            sendTwiceOnAConnectionTheOriginCloses(route, kind);
        }
    }
}

TEST(StaleConnection, WhenTheFreshConnectionFailsTooTheClientGetsThatFailure) {
    std::atomic<int> fresh{0};
    // Reused connections close as above; the second fresh one breaks off its answer.
    RouteUnderTest under(Route::plain, [&](const ReceivedRequest& request) {
        if (request.orderOnConnection == 0 && ++fresh > 1) {
            return Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
        }
        return answerOnlyFreshConnections(request);
    });
    ASSERT_TRUE(under.started);
    const auto& post = requestKinds()[2];
    EXPECT_EQ(under.send(post).status, 200);

    const auto result = under.send(post);
    EXPECT_EQ(result.code, 0) << result.error;
    EXPECT_EQ(result.status, 502);
    EXPECT_TRUE(result.body.starts_with("curl (18) ")) << result.body;

    const auto received = under.closing.requests();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[1].orderOnConnection, 1u);
    EXPECT_EQ(wire(received[2]), wire(received[1]));
    const auto flows = flowsAfterRequest(*under.proxy.delegate);
    ASSERT_EQ(flows.size(), 2u);
    // What had come of the answer stays with its flow.
    EXPECT_EQ(flows[1], (std::vector<std::string>{"requestHead", "request", "responseHead", "kept", "fail"}));
    const auto kept = under.proxy.delegate->first("kept");
    ASSERT_TRUE(kept);
    const auto bytes = kept->kept->take();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "only this");
}

TEST(StaleConnection, A408AnsweredOnAFreshConnectionIsTheAnswer) {
    // After the first request, the origin answers every one with 408 and closes the connection: on
    // the kept connection that is taken for a time-out and sent again, on the fresh one it stands.
    RouteUnderTest under(Route::plain, [](const ReceivedRequest& request) {
        if (request.connection == 0 && request.orderOnConnection == 0) return Reply::fixed(200, "first");
        return Reply::fixed(408, "too late", {{"Connection", "close"}}, "Request Timeout");
    });
    ASSERT_TRUE(under.started);
    const auto& post = requestKinds()[2];
    EXPECT_EQ(under.send(post).body, "first");

    const auto result = under.send(post);
    EXPECT_EQ(result.code, 0) << result.error;
    EXPECT_EQ(result.status, 408);
    EXPECT_EQ(result.body, "too late");
    const auto received = under.closing.requests();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[1].connection, 0u);
    EXPECT_EQ(received[2].connection, 1u);
    EXPECT_EQ(wire(received[2]), wire(received[1]));
}

TEST(StaleConnection, ALargeBodyWhoseWriteMeetsTheOriginsResetIsSentAgainToo) {
    // The origin closes a reused connection as soon as the head arrives, with the body unread, so
    // its reset meets the proxy while the body is still going out: at a read or at a write,
    // whichever comes first, and so a different one from one try to the next.
    const std::string body = patterned(1024 * 1024);
    for (const auto route : {Route::plain, Route::intercepted}) {
        SCOPED_TRACE(routeName(route));
        RouteUnderTest under(route);
        ASSERT_TRUE(under.started);
        under.closing.setCut([](const ReceivedRequest& request) {
            return request.orderOnConnection > 0 ? OriginServer::Cut::resetAtHead : OriginServer::Cut::none;
        });
        const RequestKind post{"1 MiB POST", "POST", {"Content-Type: application/octet-stream"}, body, body};
        constexpr int tries = 30;
        int failed = 0;
        std::string failure;
        for (int i = 0; i < tries; ++i) {
            const auto result = under.send(post);
            if (result.status != 200 || result.body != summary("POST", body)) {
                ++failed;
                failure = std::to_string(result.status) + " " + result.body;
            }
        }
        EXPECT_EQ(failed, 0) << "the last: " << failure;

        // Every request after the first was cut off on its kept connection and sent again.
        const auto received = under.closing.requests();
        ASSERT_EQ(received.size(), 2u * tries - 1);
        for (std::size_t i = 1; i < received.size(); i += 2) {
            EXPECT_EQ(received[i].orderOnConnection, 1u);
            EXPECT_EQ(received[i + 1].orderOnConnection, 0u);
            EXPECT_EQ(received[i + 1].rawHead, received[0].rawHead);
            EXPECT_EQ(received[i + 1].body, body);
        }
    }
}

namespace {

// How the origin ends the kept connections under the request sent on one of them.
enum class Death {
    closeAfterRequest,       // reads the request whole, then closes (FIN) without a byte
    resetAtHead,             // resets (RST) as the head arrives, the body unread
    resetHalfwayThroughBody, // resets half-way through the body
    timeOutWhileIdle,        // answers 408 unasked on the idle connection, then closes it
    resetEveryKeptAtHead,    // many kept connections, every one resets at the next head
    // Many kept connections: the first request on one is read whole, then reset; every later one
    // is reset at its head. So the request dies on one kept connection after its body went out
    // whole, and again on the next one while its body goes out.
    resetWholeThenAtHeads,
};

const std::vector<RequestKind>& bodies() {
    static const std::string small = "name=value&other=" + patterned(1000);
    static const std::string large = patterned(1024 * 1024);
    static const std::vector<RequestKind> all{
        {"no body", "GET", {}, std::nullopt, ""},
        {"small body", "POST", {"Content-Type: application/x-www-form-urlencoded"}, small, small},
        {"1 MiB body", "POST", {"Content-Type: application/octet-stream"}, large, large},
        {"body chunked by the client", "POST", {"Transfer-Encoding: chunked"}, small, small},
    };
    return all;
}

// One request sent through the proxy on a route where the kept connections die as `death` says:
// the client gets the origin's answer; the request reaches the origin at most twice, the last time
// whole on a fresh connection, and every try that died carried the same head and a part of the
// same body; the flow is one exchange whose upload count ends at the body's size.
void sendOnDyingKeptConnections(Route route, Death death, const RequestKind& kind) {
    const bool many = death == Death::resetEveryKeptAtHead || death == Death::resetWholeThenAtHeads;
    // Once the kept connections are there, every request on one of them dies.
    std::atomic<bool> dying{false};
    std::atomic<std::size_t> firstNewConnection{0};
    const auto kept = [&](const ReceivedRequest& request) { return dying && request.connection < firstNewConnection; };
    std::atomic<int> keptTries{0};
    RouteUnderTest under(route, [&](const ReceivedRequest& request) {
        if (kept(request)) {
            if (death == Death::closeAfterRequest) return Reply::closeWithoutAnswer();
            if (death == Death::resetWholeThenAtHeads) return Reply::resetWithoutAnswer();
        }
        auto reply = Reply::fixed(200, summary(request.method, request.body));
        if (!request.target.ends_with("/setup")) return reply;
        // Setup requests answered late all run at once, each on its own connection.
        if (many) reply.steps.front().delay = std::chrono::milliseconds(300);
        if (death == Death::timeOutWhileIdle) reply = std::move(reply).thenTimeOutWhenIdle(std::chrono::milliseconds(20));
        return reply;
    });
    ASSERT_TRUE(under.started);
    under.closing.setCut([&](const ReceivedRequest& request) {
        if (!kept(request)) return OriginServer::Cut::none;
        switch (death) {
        case Death::resetAtHead:
        case Death::resetEveryKeptAtHead: return OriginServer::Cut::resetAtHead;
        case Death::resetHalfwayThroughBody: return OriginServer::Cut::resetHalfwayThroughBody;
        case Death::resetWholeThenAtHeads:
            return keptTries++ == 0 ? OriginServer::Cut::none : OriginServer::Cut::resetAtHead;
        default: return OriginServer::Cut::none;
        }
    });

    // The kept connections: one, or as many as setup requests run at once.
    const std::size_t setups = many ? 32 : 1;
    std::vector<std::thread> threads;
    std::atomic<int> setupFailures{0};
    for (std::size_t i = 0; i < setups; ++i) {
        threads.emplace_back([&] {
            if (under.send({"setup", "GET", {}, std::nullopt, ""}, "/setup").status != 200) ++setupFailures;
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(setupFailures, 0);
    if (death == Death::timeOutWhileIdle) {
        ASSERT_TRUE(waitUntil([&] { return under.closing.idleTimeoutCount() == under.closing.connectionCount(); }));
    }
    const auto setupRequests = under.closing.requests().size();
    firstNewConnection = under.closing.connectionCount();
    dying = true;
    under.proxy.delegate->clear();

    const auto result = under.send(kind);
    EXPECT_EQ(result.code, 0) << result.error;
    EXPECT_EQ(result.status, 200) << result.body;
    EXPECT_EQ(result.body, summary(kind.method, kind.bodyUpstream));

    auto tries = under.closing.requests();
    tries.erase(tries.begin(), tries.begin() + static_cast<std::ptrdiff_t>(setupRequests));
    ASSERT_FALSE(tries.empty());
    EXPECT_LE(tries.size(), 2u) << "tries at the origin";
    const auto& last = tries.back();
    EXPECT_GE(last.connection, firstNewConnection) << "the last try was not on a fresh connection";
    EXPECT_TRUE(last.whole);
    EXPECT_EQ(last.method, kind.method);
    EXPECT_EQ(last.body, kind.bodyUpstream);
    for (std::size_t i = 0; i + 1 < tries.size(); ++i) {
        EXPECT_LT(tries[i].connection, firstNewConnection) << "try " << i << " was on a fresh connection";
        EXPECT_EQ(tries[i].rawHead, last.rawHead) << "try " << i;
        EXPECT_TRUE(kind.bodyUpstream.starts_with(tries[i].body)) << "try " << i;
    }

    const std::vector<std::string> exchange{"requestHead", "request", "responseHead", "response"};
    EXPECT_EQ(flowsAfterRequest(*under.proxy.delegate), std::vector<std::vector<std::string>>{exchange});
    const auto size = static_cast<std::int64_t>(kind.bodyUpstream.size());
    std::optional<std::pair<std::int64_t, std::int64_t>> lastSent;
    for (const auto& record : under.proxy.delegate->records()) {
        if (record.kind != "sent") continue;
        EXPECT_LE(record.done, size);
        lastSent = std::pair(record.done, record.total);
    }
    if (size > 0) {
        EXPECT_EQ(lastSent, std::pair(size, size));
    }
}

struct DeathCase {
    Death death;
    const char* name; // of the test
};

void PrintTo(const DeathCase& deathCase, std::ostream* out) {
    *out << deathCase.name;
}

class KeptConnectionDying : public testing::TestWithParam<DeathCase> {};

} // namespace

// Every route, every kind of body.
TEST_P(KeptConnectionDying, TheRequestGoesWholeOnAFreshConnection) {
    for (const auto route : everyRoute) {
        for (const auto& kind : bodies()) {
            SCOPED_TRACE(std::string(kind.name) + ", " + routeName(route));
            sendOnDyingKeptConnections(route, GetParam().death, kind);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(StaleConnection, KeptConnectionDying,
                         testing::Values(DeathCase{Death::closeAfterRequest, "ClosedAfterTheRequestCame"},
                                         DeathCase{Death::resetAtHead, "ResetAtTheHead"},
                                         DeathCase{Death::resetHalfwayThroughBody, "ResetHalfWayThroughTheBody"},
                                         DeathCase{Death::timeOutWhileIdle, "TimedOutWhileIdleWith408"},
                                         DeathCase{Death::resetEveryKeptAtHead, "EveryKeptConnectionResetAtTheHead"},
                                         DeathCase{Death::resetWholeThenAtHeads, "ReadWholeAndResetThenResetAtTheHeads"}),
                         [](const testing::TestParamInfo<DeathCase>& info) { return std::string(info.param.name); });

TEST(StaleConnection, ManyClientsAtOnceGetEveryAnswerWhileKeptConnectionsDie) {
    // As origins behind a load balancer do: each connection carries one to five requests, then is
    // reset as the next head arrives. With many transfers at once, a request dies on one kept
    // connection after another, its body going out, or not, at every stage.
    OriginServer origin([](const ReceivedRequest& request) { return Reply::fixed(200, summary(request.method, request.body)); });
    origin.setCut([](const ReceivedRequest& request) {
        return request.orderOnConnection > request.connection % 5 ? OriginServer::Cut::resetAtHead : OriginServer::Cut::none;
    });
    ProxyHarness proxy;
    ASSERT_TRUE(proxy.start());

    constexpr std::size_t count = 12000;
    const std::string body = patterned(1024);
    std::vector<CurlRequest> requests(count);
    for (std::size_t i = 0; i < count; ++i) {
        requests[i].url = origin.url("/load");
        requests[i].method = "POST";
        requests[i].headers = {"X-Request: " + std::to_string(i)};
        requests[i].body = body;
        requests[i].proxy = proxy.proxyURL();
    }
    const auto results = performCurlAtOnce(requests, 48);

    std::map<std::string, int> outcomes;
    for (const auto& result : results) {
        ++outcomes[result.code != 0 ? "curl " + std::to_string(result.code) + " " + result.error
                                    : std::to_string(result.status) + " " + result.body];
    }
    EXPECT_EQ(outcomes, (std::map<std::string, int>{{"200 " + summary("POST", body), static_cast<int>(count)}}));

    // Each request reached the origin at most twice, and whole, on a fresh connection, when twice.
    std::map<std::string, std::vector<ReceivedRequest>> tries;
    for (auto& request : origin.requests()) tries[request.header("X-Request").value_or("")].push_back(std::move(request));
    EXPECT_EQ(tries.size(), count);
    std::map<std::string, int> shapes;
    for (const auto& [id, each] : tries) {
        std::string shape;
        for (const auto& one : each) {
            shape += one.whole ? (one.body == body ? "whole" : "short") : "cut";
            shape += one.orderOnConnection == 0 ? " on a fresh connection; " : " on a kept connection; ";
        }
        ++shapes[shape];
    }
    for (const auto& [shape, times] : shapes) {
        const bool fine = shape == "whole on a fresh connection; " || shape == "whole on a kept connection; " ||
                          shape == "cut on a kept connection; whole on a fresh connection; ";
        EXPECT_TRUE(fine) << times << " requests: " << shape;
    }
}
