// Clients that leave before their answer reached them, through the real proxy: the flow keeps the
// answer as it came and says that the client was gone; a client that only ended its sending side
// is answered and not marked.

#include "tests/CoreTolvan/Proxy/ProxyHarness.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/TestCertificates.h"
#include "tests/Support/TestClients.h"
#include "tests/Support/TlsTunnelClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>

using namespace CoreTolvan;
using namespace TolvanTest;
using namespace std::chrono_literals;

namespace {

const std::string clientLeft = "The client closed the connection before it received the whole response.";

std::string rootPEM() {
    const auto pem = testRootCA().cert->pemData();
    return {pem.begin(), pem.end()};
}

// Holds an origin's answer until the test lets it go.
class Gate {
public:
    void release() {
        std::call_once(once_, [this] { open_.set_value(); });
    }
    void wait() const { opened_.wait_for(60s); }

private:
    std::promise<void> open_;
    std::shared_future<void> opened_ = open_.get_future().share();
    std::once_flag once_;
};

// One gate per request target, all let go when the test ends.
struct Gates {
    explicit Gates(const std::vector<std::string>& targets) {
        for (const auto& target : targets) gates.try_emplace(target);
    }
    ~Gates() {
        for (auto& [target, gate] : gates) gate.release();
    }
    std::map<std::string, Gate> gates;
};

// A completion a rule holds, for the test to answer.
template <typename Completion>
class Held {
public:
    void hold(Completion completion) {
        std::lock_guard lock(mutex_);
        completion_ = std::move(completion);
    }
    bool waitUntilHeld() {
        return waitUntil([&] {
            std::lock_guard lock(mutex_);
            return static_cast<bool>(completion_);
        });
    }
    Completion take() {
        std::lock_guard lock(mutex_);
        return std::exchange(completion_, {});
    }

private:
    std::mutex mutex_;
    Completion completion_;
};

class ClientLeaving : public ::testing::Test {
protected:
    void SetUp() override {
        proxy.callbacks->intercept = true;
        ASSERT_TRUE(proxy.start());
    }

    std::vector<RecordingDelegate::Record> recordsOf(std::int64_t id) const {
        std::vector<RecordingDelegate::Record> out;
        for (auto& record : proxy.delegate->records()) {
            if (record.id == id) out.push_back(std::move(record));
        }
        return out;
    }
    std::optional<RecordingDelegate::Record> firstOf(std::int64_t id, std::string_view kind) const {
        for (auto& record : recordsOf(id)) {
            if (record.kind == kind) return record;
        }
        return std::nullopt;
    }
    long countOf(std::int64_t id, std::string_view kind) const {
        const auto records = recordsOf(id);
        return std::count_if(records.begin(), records.end(), [&](const auto& r) { return r.kind == kind; });
    }

    // A request for `path` inside an intercepted tunnel to example.test.
    std::unique_ptr<TlsTunnelClient> tlsClient(const std::string& path) {
        auto client = std::make_unique<TlsTunnelClient>(proxy.port());
        EXPECT_FALSE(client->connectThrough("example.test:443").empty());
        EXPECT_TRUE(client->handshake({"example.test", rootPEM(), "example.test"})) << client->error();
        EXPECT_TRUE(client->send("GET " + path + " HTTP/1.1\r\nHost: example.test\r\n\r\n"));
        return client;
    }

    ProxyHarness proxy;
};

} // namespace

TEST_F(ClientLeaving, AClientGoneBeforeItsAnswerIsMarkedAndTheAnswerKeptAsItCame) {
    enum class Leaving { close, tlsClose, tlsCloseNotify };
    enum class Holding { origin, rulesOnRequest, rulesOnResponse };
    struct Case {
        const char* name;
        std::string path;
        Leaving leaving;
        Holding holding;             // what keeps the answer from the client until it has gone
        std::size_t streamThreshold; // bodies above it are streamed, and not reported whole
        bool answerKept;             // the whole answer arrived before the client went, and the flow has it
    };
    const std::size_t never = std::numeric_limits<std::size_t>::max();
    const std::vector<Case> cases{
        {"before the head", "/before-head", Leaving::close, Holding::origin, never, false},
        {"an answer large enough to stream", "/streamed", Leaving::close, Holding::origin, 8, false},
        {"while the rules hold the request", "/held-request", Leaving::close, Holding::rulesOnRequest, never, false},
        {"while the rules hold the response", "/held-response", Leaving::close, Holding::rulesOnResponse, never, true},
        {"inside an intercepted tunnel", "/tls", Leaving::tlsClose, Holding::origin, never, false},
        {"inside an intercepted tunnel, streamed", "/tls-streamed", Leaving::tlsClose, Holding::origin, 8, false},
        {"inside an intercepted tunnel, with a close-notify", "/tls-notify", Leaving::tlsCloseNotify, Holding::origin,
         never, false},
    };
    std::vector<std::string> targets;
    for (const auto& c : cases) targets.push_back(c.path);
    auto gates = std::make_shared<Gates>(targets);
    auto answer = [gates](const ReceivedRequest& request) {
        gates->gates.at(request.target).wait();
        return Reply::fixed(200, "late answer to " + request.target);
    };
    OriginServer origin(answer);
    OriginServer tlsOrigin(answer, true);
    Held<ProxyServerDelegate::RequestCompletion> heldRequest;
    Held<ProxyServerDelegate::ResponseCompletion> heldResponse;
    proxy.delegate->onRequest = [&](RequestData request, std::int64_t, ProxyServerDelegate::RequestCompletion done) {
        if (request.head.url.ends_with("/held-request")) return heldRequest.hold(std::move(done));
        if (!request.head.url.starts_with("https://")) return done(RequestInterception::proceed(std::move(request)));
        done(RequestInterception::proceed(std::move(request), OverridedTarget{"127.0.0.1", tlsOrigin.port()}));
    };
    proxy.delegate->onResponse = [&](ResponseData response, std::int64_t, ProxyServerDelegate::ResponseCompletion done) {
        if (std::string(response.body.begin(), response.body.end()).ends_with("/held-response")) {
            return heldResponse.hold(std::move(done));
        }
        done(ResponseInterception::proceed(std::move(response)));
    };

    std::int64_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        proxy.callbacks->streamThreshold = c.streamThreshold;
        const bool tls = c.leaving != Leaving::close;
        auto& server = tls ? tlsOrigin : origin;
        const auto seen = server.requests().size();
        auto& gate = gates->gates.at(c.path);
        if (c.holding != Holding::origin) gate.release();

        std::unique_ptr<RawClient> plain;
        std::unique_ptr<TlsTunnelClient> secure;
        if (tls) {
            secure = tlsClient(c.path);
        } else {
            plain = std::make_unique<RawClient>(proxy.port());
            ASSERT_TRUE(plain->send("GET " + origin.url(c.path) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        }
        switch (c.holding) {
        case Holding::origin: ASSERT_TRUE(server.waitForRequests(seen + 1)); break;
        case Holding::rulesOnRequest: ASSERT_TRUE(heldRequest.waitUntilHeld()); break;
        case Holding::rulesOnResponse: ASSERT_TRUE(heldResponse.waitUntilHeld()); break;
        }

        // The client gives up, as `curl -m` does: it closes its connection. Then the answer comes.
        if (plain) plain->close();
        if (secure) secure->close(c.leaving == Leaving::tlsCloseNotify);
        // The client is found gone before its answer is written: the exchange ends without it.
        EXPECT_TRUE(waitUntil([&] { return countOf(id, "fail") > 0; }));
        gate.release();
        if (c.holding == Holding::rulesOnRequest) {
            heldRequest.take()(RequestInterception::proceed(*firstOf(id, "request")->request));
        }
        if (c.holding == Holding::rulesOnResponse) {
            heldResponse.take()(ResponseInterception::proceed(*firstOf(id, "response")->response));
        }

        const bool marked = waitUntil([&] { return countOf(id, "fail") > 0; }, 30s);
        EXPECT_TRUE(proxy.waitForNoClientSockets());
        if (!marked) {
            ADD_FAILURE() << "the flow was not marked; it ended with " << recordsOf(id).back().kind;
            continue;
        }
        EXPECT_EQ(recordsOf(id).back().kind, "fail") << "nothing after it";
        EXPECT_EQ(countOf(id, "fail"), 1);
        EXPECT_EQ(firstOf(id, "fail")->error->description, clientLeft);
        const auto response = firstOf(id, "response");
        if (c.answerKept) {
            ASSERT_TRUE(response) << "the answer as it came";
            EXPECT_EQ(std::string(response->response->body.begin(), response->response->body.end()),
                      "late answer to " + c.path);
        } else {
            EXPECT_FALSE(response);
        }
    }
}

TEST_F(ClientLeaving, AClientGoneDuringAStreamedBodyEndsItsTransfer) {
    // Far longer than the test waits, unless the proxy stops taking it.
    const std::string body(64 * 1024 * 1024, 'x');
    OriginServer origin([&](const ReceivedRequest&) { return Reply::fixed(200, body).slowly(64 * 1024, 50ms); });
    proxy.callbacks->streamThreshold = 64 * 1024;
    RawClient client(proxy.port());
    ASSERT_TRUE(client.send("GET " + origin.url("/large") + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto head = client.readUntil("\r\n\r\n");
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    ASSERT_TRUE(proxy.delegate->waitFor("streamStart"));
    client.close();

    ASSERT_TRUE(proxy.delegate->waitFor("fail", 30s));
    EXPECT_EQ(proxy.delegate->first("fail")->error->description, clientLeft);
    EXPECT_TRUE(origin.waitForNoOpenConnections(30s)) << "the transfer went on for nobody";
    EXPECT_FALSE(proxy.delegate->first("streamEnd"));
}

TEST_F(ClientLeaving, AClientThatOnlyEndsItsSendingSideIsAnsweredAndNotMarked) {
    auto answer = [](const ReceivedRequest& request) { return Reply::fixed(200, "answer to " + request.target); };
    OriginServer origin(answer);
    OriginServer tlsOrigin(answer, true);
    proxy.delegate->onRequest = [&](RequestData request, std::int64_t, ProxyServerDelegate::RequestCompletion done) {
        const auto port = request.head.url.starts_with("https://") ? tlsOrigin.port() : origin.port();
        done(RequestInterception::proceed(std::move(request), OverridedTarget{"127.0.0.1", port}));
    };
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "inside an intercepted tunnel" : "plain");
        proxy.delegate->clear();
        std::string answer;
        if (tls) {
            auto client = tlsClient("/half");
            client->shutdownWrite();
            answer = client->readUntilClosed();
        } else {
            RawClient client(proxy.port());
            ASSERT_TRUE(client.send("GET http://example.test/half HTTP/1.1\r\nHost: example.test\r\n\r\n"));
            client.shutdownWrite();
            answer = client.readUntilClosed();
        }
        EXPECT_TRUE(answer.ends_with("\r\n\r\nanswer to /half")) << answer;
        ASSERT_TRUE(proxy.waitForNoClientSockets());
        EXPECT_TRUE(proxy.delegate->first("response"));
        EXPECT_FALSE(proxy.delegate->first("fail")) << proxy.delegate->first("fail")->error->description;
    }
}

TEST_F(ClientLeaving, AWebSocketClientGoneWhileItsUpgradeIsUnderWayFailsItsFlowAndEndsTheUpstream) {
    OriginServer origin([](const ReceivedRequest&) { return Reply::noAnswer(); });
    RawClient client(proxy.port());
    const std::string address = "127.0.0.1:" + std::to_string(origin.port());
    ASSERT_TRUE(client.send("GET http://" + address + "/socket HTTP/1.1\r\nHost: " + address +
                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    ASSERT_TRUE(origin.waitForRequests(1));
    client.close();
    ASSERT_TRUE(proxy.delegate->waitFor("fail"));
    EXPECT_EQ(proxy.delegate->first("fail")->error->description, "WebSocket: Connection aborted by client");
    EXPECT_TRUE(origin.waitForNoOpenConnections());
}

// A client that has read its whole answer may go at once, before the end of the TLS session
// reaches it (the answer to HEAD is its head alone): its answer reached it, and its flow is not
// marked, whichever way it goes. Ending the session met the client's going and failed such flows,
// the more often the busier the machine.
TEST_F(ClientLeaving, AClientThatGoesRightAfterItsWholeAnswerIsNotMarked) {
    OriginServer tlsOrigin([](const ReceivedRequest& request) { return Reply::fixed(200, "answer to " + request.target); },
                           true);
    proxy.delegate->onRequest = [&](RequestData request, std::int64_t, ProxyServerDelegate::RequestCompletion done) {
        done(RequestInterception::proceed(std::move(request), OverridedTarget{"127.0.0.1", tlsOrigin.port()}));
    };
    enum class Leaving { closeNotify, close, reset };
    constexpr int rounds = 60;
    for (int i = 0; i < rounds; ++i) {
        const bool head = i % 2 == 0;
        const auto leaving = static_cast<Leaving>(i % 3);
        const std::string path = "/whole/" + std::to_string(i);
        SCOPED_TRACE(path);
        TlsTunnelClient client(proxy.port());
        ASSERT_FALSE(client.connectThrough("example.test:443").empty());
        ASSERT_TRUE(client.handshake({"example.test", rootPEM(), "example.test"})) << client.error();
        ASSERT_TRUE(client.send((head ? "HEAD " : "GET ") + path + " HTTP/1.1\r\nHost: example.test\r\n\r\n"));
        const std::string body = head ? "" : "answer to " + path;
        std::string got;
        const auto whole = [&] {
            const auto end = got.find("\r\n\r\n");
            return end != std::string::npos && got.size() - end - 4 >= body.size();
        };
        while (!whole()) {
            const auto more = client.read(1);
            if (more.empty()) break;
            got += more;
        }
        ASSERT_TRUE(got.starts_with("HTTP/1.1 200 ") && got.ends_with("\r\n\r\n" + body)) << got;
        switch (leaving) {
        case Leaving::closeNotify: client.close(true); break;
        case Leaving::close: client.close(); break;
        case Leaving::reset: client.reset(); break;
        }
    }
    ASSERT_TRUE(proxy.waitForNoClientSockets(60s));
    long answered = 0;
    for (const auto& record : proxy.delegate->records()) {
        if (record.kind == "response") ++answered;
        EXPECT_NE(record.kind, "fail") << "flow " << record.id << ": " << (record.error ? record.error->description : "");
    }
    EXPECT_EQ(answered, rounds);
}

// An answer gathered whole (for the rules, or below the stream threshold) reaches the client only
// at its end, and an event stream never ends: a client that gives up on it (`curl -m`, a page
// reloaded) is let go at once, with the transfer it asked for, and its flow says so.
TEST_F(ClientLeaving, AClientGoneWhileItsEndlessAnswerIsGatheredEndsItsTransferAtOnce) {
    Reply events;
    events.steps.push_back({"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"});
    for (int i = 0; i < 600; ++i) events.steps.push_back({"d\r\ndata: tick\n\n\r\n", 100ms});
    events.end = Reply::End::hold;
    OriginServer origin([&](const ReceivedRequest&) { return events; });
    OriginServer tlsOrigin([&](const ReceivedRequest&) { return events; }, true);
    proxy.delegate->onRequest = [&](RequestData request, std::int64_t, ProxyServerDelegate::RequestCompletion done) {
        const auto port = request.head.url.starts_with("https://") ? tlsOrigin.port() : origin.port();
        done(RequestInterception::proceed(std::move(request), OverridedTarget{"127.0.0.1", port}));
    };
    enum class Leaving { close, reset, tlsClose, tlsReset };
    const std::vector<std::pair<const char*, Leaving>> cases{
        {"plain, closed", Leaving::close},
        {"plain, reset", Leaving::reset},
        {"inside an intercepted tunnel, closed", Leaving::tlsClose},
        {"inside an intercepted tunnel, reset", Leaving::tlsReset},
    };
    for (const auto& [name, leaving] : cases) {
        SCOPED_TRACE(name);
        proxy.delegate->clear();
        const bool tls = leaving == Leaving::tlsClose || leaving == Leaving::tlsReset;
        auto& server = tls ? tlsOrigin : origin;
        const auto seen = server.requests().size();
        std::unique_ptr<RawClient> plain;
        std::unique_ptr<TlsTunnelClient> secure;
        if (tls) {
            secure = tlsClient("/events");
        } else {
            plain = std::make_unique<RawClient>(proxy.port());
            ASSERT_TRUE(plain->send("GET http://example.test/events HTTP/1.1\r\nHost: example.test\r\n\r\n"));
        }
        ASSERT_TRUE(server.waitForRequests(seen + 1));
        ASSERT_TRUE(proxy.delegate->waitFor("responseHead"));
        switch (leaving) {
        case Leaving::close: plain->close(); break;
        case Leaving::reset: plain->reset(); break;
        case Leaving::tlsClose: secure->close(); break;
        case Leaving::tlsReset: secure->reset(); break;
        }
        ASSERT_TRUE(proxy.delegate->waitFor("fail", 10s)) << "the answer is still gathered for nobody";
        EXPECT_EQ(proxy.delegate->first("fail")->error->description, clientLeft);
        EXPECT_FALSE(proxy.delegate->first("response"));
        EXPECT_TRUE(server.waitForNoOpenConnections(10s)) << "the transfer went on for nobody";
        EXPECT_TRUE(proxy.waitForNoClientSockets(10s));
    }
}
