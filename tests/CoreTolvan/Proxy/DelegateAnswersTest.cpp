// What the flow store's answers do to an exchange: refuse, change, answer without sending,
// abort, and answers that come later from another thread.

#include "tests/CoreTolvan/Proxy/ProxyHarness.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/TestClients.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <future>

using namespace CoreTolvan;
using namespace TolvanTest;
using namespace std::chrono_literals;
using RequestCompletion = ProxyServerDelegate::RequestCompletion;
using ResponseCompletion = ProxyServerDelegate::ResponseCompletion;

namespace {

class DelegateAnswers : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(proxy.start()); }

    std::string exchange(const std::string& request) {
        RawClient client(proxy.port());
        client.send(request);
        return client.readUntilClosed();
    }

    std::string get(const std::string& url) { return exchange("GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n"); }

    ProxyHarness proxy;
    OriginServer origin{[](const ReceivedRequest& r) {
        return Reply::fixed(200, "origin " + r.target, {{"X-Seen-Host", r.header("Host").value_or("")}});
    }};
};

} // namespace

TEST_F(DelegateAnswers, RefusedHeadEndsTheConnectionWithoutAResponse) {
    proxy.delegate->onRequestHead = [](HTTPRequestHead&, std::int64_t) { return std::nullopt; };
    EXPECT_EQ(get(origin.url("/")), "");
    EXPECT_EQ(origin.requests().size(), 0u);
}

TEST_F(DelegateAnswers, ChangedHeadAndRequestGoUpstream) {
    proxy.delegate->onRequestHead = [](HTTPRequestHead& head, std::int64_t id) {
        head.headers.setValue("from-head-rules", "X-Rule");
        return std::optional<RequestHeadInterception>(RequestHeadInterception{id});
    };
    proxy.delegate->onRequest = [&](RequestData request, std::int64_t, RequestCompletion done) {
        request.head.url = origin.url("/rewritten");
        request.body = {'n', 'e', 'w'};
        request.head.method = "PUT";
        done(RequestInterception::proceed(std::move(request)));
    };
    const auto response = exchange("POST " + origin.url("/original") + " HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nold");
    EXPECT_TRUE(response.ends_with("origin /rewritten")) << response;
    ASSERT_TRUE(origin.waitForRequests(1));
    const auto sent = origin.requests().front();
    EXPECT_EQ(sent.method, "PUT");
    EXPECT_EQ(sent.body, "new");
    EXPECT_EQ(sent.header("X-Rule"), "from-head-rules");
}

TEST_F(DelegateAnswers, OverriddenTargetKeepsTheRequestAsItIs) {
    proxy.delegate->onRequest = [&](RequestData request, std::int64_t, RequestCompletion done) {
        done(RequestInterception::proceed(std::move(request), OverridedTarget{"127.0.0.1", origin.port()}));
    };
    const auto response = get("http://remapped.test:81/x");
    EXPECT_TRUE(response.ends_with("origin /x")) << response;
    EXPECT_NE(response.find("X-Seen-Host: x\r\n"), std::string::npos);
}

TEST_F(DelegateAnswers, AnswerWithoutSendingPlaysLikeAServer) {
    proxy.delegate->onRequest = [](RequestData, std::int64_t, RequestCompletion done) {
        auto answer = ResponseData::initWithText(418, "from the rules");
        done(RequestInterception::respondWithoutSending(std::move(answer)));
    };
    const auto response = get(origin.url("/"));
    EXPECT_TRUE(response.starts_with("HTTP/1.1 418 ")) << response;
    EXPECT_TRUE(response.ends_with("from the rules"));
    EXPECT_EQ(origin.requests().size(), 0u);

    const auto id = proxy.delegate->first("requestHead")->id;
    ASSERT_TRUE(proxy.delegate->waitForEnd(id));
    const std::vector<std::string> expected = {"requestHead", "request", "sent", "responseHead", "received", "response"};
    EXPECT_EQ(proxy.delegate->kinds(id), expected);
    for (const auto& r : proxy.delegate->records()) {
        if (r.kind == "sent" || r.kind == "received") {
            EXPECT_EQ(r.done, 0);
            EXPECT_EQ(r.total, 0);
        }
    }
}

TEST_F(DelegateAnswers, AbortsEndTheConnectionWithoutAResponseOrAFailure) {
    struct Case {
        const char* what;
        std::function<void(RecordingDelegate&)> configure;
    };
    const Case cases[] = {
        {"request", [](RecordingDelegate& d) {
             d.onRequest = [](RequestData, std::int64_t, RequestCompletion done) { done(RequestInterception::abort()); };
         }},
        {"response head", [](RecordingDelegate& d) {
             d.onResponseHead = [](HTTPResponseHead, std::int64_t) { return ResponseHeadInterception::abort(); };
         }},
        {"response", [](RecordingDelegate& d) {
             d.onResponse = [](ResponseData, std::int64_t, ResponseCompletion done) { done(ResponseInterception::abort()); };
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProxyHarness harness;
        c.configure(*harness.delegate);
        ASSERT_TRUE(harness.start());
        RawClient client(harness.port());
        client.send("GET " + origin.url("/") + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(client.readUntilClosed(), "");
        EXPECT_TRUE(client.closedByPeer());
        EXPECT_FALSE(harness.delegate->first("fail"));
    }
}

TEST_F(DelegateAnswers, ChangedResponseReachesTheClient) {
    proxy.delegate->onResponse = [](ResponseData response, std::int64_t, ResponseCompletion done) {
        response.head.statusCode = 201;
        response.head.reasonPhrase = "Made";
        response.body = {'c', 'h', 'a', 'n', 'g', 'e', 'd'};
        done(ResponseInterception::proceed(std::move(response)));
    };
    const auto response = get(origin.url("/"));
    EXPECT_TRUE(response.starts_with("HTTP/1.1 201 Made\r\n")) << response;
    EXPECT_NE(response.find("Content-Length: 7\r\n"), std::string::npos);
    EXPECT_TRUE(response.ends_with("\r\n\r\nchanged"));
}

TEST_F(DelegateAnswers, AnswersFromAnotherThreadContinueOnTheProxyQueue) {
    // Like a breakpoint: the answer comes later, from the main thread.
    std::promise<std::pair<RequestData, RequestCompletion>> held;
    proxy.delegate->onRequest = [&](RequestData request, std::int64_t, RequestCompletion done) {
        held.set_value({std::move(request), std::move(done)});
    };
    RawClient client(proxy.port());
    client.send("GET " + origin.url("/later") + " HTTP/1.1\r\nHost: x\r\n\r\n");
    auto [request, completion] = held.get_future().get();
    EXPECT_FALSE(proxy.queue.isCurrent());
    EXPECT_EQ(origin.requests().size(), 0u);
    completion(RequestInterception::proceed(std::move(request)));
    const auto response = client.readUntilClosed();
    EXPECT_TRUE(response.ends_with("origin /later")) << response;
}

TEST_F(DelegateAnswers, LateAnswerAfterTheClientLeftDoesNothing) {
    std::promise<RequestCompletion> held;
    proxy.delegate->onRequest = [&](RequestData, std::int64_t, RequestCompletion done) { held.set_value(done); };
    {
        RawClient client(proxy.port());
        client.send("GET " + origin.url("/") + " HTTP/1.1\r\nHost: x\r\n\r\n");
        auto completion = held.get_future().get();
        // Reset: a client that only stopped sending would still be waiting for its answer.
        client.reset();
        ASSERT_TRUE(proxy.delegate->waitFor("fail"));
        EXPECT_EQ(proxy.delegate->first("fail")->error->description,
                  "The client closed the connection before it received the whole response.");
        completion(RequestInterception::proceed(*proxy.delegate->first("request")->request));
    }
    proxy.queue.sync([] {});
    proxy.queue.sync([] {});
    EXPECT_EQ(origin.requests().size(), 0u);
}

TEST_F(DelegateAnswers, AHeadThatWouldSplitIsNeverSentUpstream) {
    struct Case {
        const char* what;
        std::function<void(HTTPRequestHead&)> change;
    };
    const std::vector<Case> cases = {
        {"a header value with CR LF", [](HTTPRequestHead& head) { head.headers.setValue("a\r\nX-Smuggled: 1", "X-Rule"); }},
        {"a header value with a bare LF", [](HTTPRequestHead& head) { head.headers.setValue("a\nb", "X-Rule"); }},
        {"a header name with NUL", [](HTTPRequestHead& head) { head.headers.items.push_back({std::string("X-\0A", 4), "1"}); }},
        {"a method with CR LF", [](HTTPRequestHead& head) { head.method = "GET / HTTP/1.1\r\nX: y\r\n\r\nGET"; }},
        {"a URL with CR LF", [this](HTTPRequestHead& head) { head.url = origin.url("/a\r\nX: y"); }},
    };
    for (const auto& c : cases) {
        proxy.delegate->onRequest = [&c](RequestData request, std::int64_t, RequestCompletion done) {
            c.change(request.head);
            done(RequestInterception::proceed(std::move(request)));
        };
        const auto response = get(origin.url("/"));
        EXPECT_TRUE(response.starts_with("HTTP/1.1 502 ")) << c.what << ": " << response;
        // The writer names the field; a name holding NUL is cut there.
        EXPECT_TRUE(response.find("holds a line break or NUL character") != std::string::npos ||
                    response.ends_with("The header name \"X-"))
            << c.what << ": " << response;
    }
    EXPECT_EQ(origin.connectionCount(), 0u) << "nothing reached the origin";
    auto failures = [&] {
        std::vector<ProxyError> errors;
        for (const auto& record : proxy.delegate->records()) {
            if (record.kind == "fail") errors.push_back(*record.error);
        }
        return errors;
    };
    EXPECT_TRUE(waitUntil([&] { return failures().size() == cases.size(); }));
    for (const auto& error : failures()) EXPECT_EQ(error.domain, "HTTPWriter.InvalidHeadError");
}
