// Origins that answer an upload before they have read its body, as servers do that refuse it
// for its credentials, redirect it or need none of it: the client gets the answer the origin
// gave, and the flow records it, whether the origin then reads and drops the rest (nginx) or
// ends the connection without reading it. Real proxy, real origins, real libcurl clients.

#include "tests/CoreTolvan/Proxy/ProxyHarness.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/TestClients.h"

#include <gtest/gtest.h>

using namespace CoreTolvan;
using namespace TolvanTest;

namespace {

struct Upload {
    std::size_t size;
    int status;
};

std::string describe(const Upload& upload) {
    return std::to_string(upload.size) + " bytes answered " + std::to_string(upload.status);
}

class EarlyAnswer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(proxy.start()); }

    // A POST of `size` bytes to `path` through the proxy, plainly or inside an intercepted tunnel.
    CurlResult post(const OriginServer& origin, const std::string& path, std::size_t size, bool chunked = false) {
        CurlRequest request;
        request.url = origin.url(path);
        request.method = "POST";
        request.body = std::string(size, 'u');
        if (chunked) request.headers = {"Transfer-Encoding: chunked"};
        request.proxy = getenv("EARLY_DIRECT") ? "" : proxy.proxyURL();
        request.tunnel = !getenv("EARLY_DIRECT") && origin.url().starts_with("https");
        request.insecure = true;
        request.timeoutSeconds = 60;
        return performCurl(request);
    }

    ProxyHarness proxy;
};

// The answer an origin gives by path, the status in the last part: "/up/401".
std::optional<Reply> earlyReply(const ReceivedRequest& head, Reply::End end) {
    const auto slash = head.target.rfind('/');
    const int status = std::stoi(head.target.substr(slash + 1));
    auto reply = Reply::fixed(status, "up\n", {}, status == 200 ? "OK" : "No");
    reply.end = end;
    return reply;
}

const std::vector<Upload> uploads{
    {1024, 200},          {64 * 1024, 200}, {2 * 1024 * 1024, 200}, {4 * 1024 * 1024, 200},
    {2 * 1024 * 1024, 401}, {4 * 1024 * 1024, 403}, {1024, 401},
};

} // namespace

TEST_F(EarlyAnswer, AnOriginThatAnswersThenReadsAndDropsTheBodyIsHeardOnFreshAndKeptConnections) {
    OriginServer plain([](const ReceivedRequest&) { return Reply::fixed(200, "late"); });
    OriginServer tls([](const ReceivedRequest&) { return Reply::fixed(200, "late"); }, true);
    for (auto* origin : {&plain, &tls}) {
        origin->setEarlyAnswer([](const ReceivedRequest& head) { return earlyReply(head, Reply::End::keepAlive); });
    }

    for (auto* origin : {&plain, &tls}) {
        SCOPED_TRACE(origin == &tls ? "inside an intercepted tunnel" : "plain");
        proxy.callbacks->intercept = origin == &tls;
        for (const auto& upload : uploads) {
            // The first of each pair may find a kept connection or make one; the second finds the
            // one the first left, unless the origin's refusal made libcurl give it up.
            for (int round = 0; round < 2; ++round) {
                SCOPED_TRACE(describe(upload) + (round == 0 ? "" : ", again"));
                const auto result = post(*origin, "/up/" + std::to_string(upload.status), upload.size);
                ASSERT_EQ(result.code, 0) << result.error;
                EXPECT_EQ(result.status, upload.status) << result.body;
                EXPECT_EQ(result.body, "up\n");
            }
        }
        // The origin read every body whole after answering.
        for (const auto& request : origin->requests()) {
            EXPECT_TRUE(request.body.empty() || request.body.size() >= 1024) << request.target;
        }
    }
    const auto received = plain.requests();
    const auto kept = std::count_if(received.begin(), received.end(),
                                    [](const ReceivedRequest& r) { return r.orderOnConnection > 0; });
    EXPECT_GT(kept, 0) << "no request rode a kept connection";
}

TEST_F(EarlyAnswer, AnOriginThatAnswersAndClosesWithoutReadingIsHeardAndTheFlowRecordsIt) {
    OriginServer origin([](const ReceivedRequest&) { return Reply::fixed(200, "late"); });
    origin.setEarlyAnswer([](const ReceivedRequest& head) { return earlyReply(head, Reply::End::close); });

    for (const auto& upload : uploads) {
        SCOPED_TRACE(describe(upload));
        proxy.delegate->clear();
        const auto result = post(origin, "/up/" + std::to_string(upload.status), upload.size);
        ASSERT_EQ(result.code, 0) << result.error;
        EXPECT_EQ(result.status, upload.status) << result.body;
        EXPECT_EQ(result.body, "up\n");

        const auto response = proxy.delegate->first("response");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->response->head.statusCode, static_cast<std::uint32_t>(upload.status));
        EXPECT_FALSE(proxy.delegate->first("fail"));
    }
}


// The same over intercepted HTTPS as over plain HTTP, whether the origin then closes, resets or
// reads on, for bodies of 1 KB to 40 MB sent with a length or chunked. Over TLS the session
// tickets that follow the handshake hold back a small answer of an origin without TCP_NODELAY
// until they are acknowledged, and a close with unread bytes becomes a reset that throws it away;
// an origin that resets of its own accord is given TCP_NODELAY here, as nothing can save an
// answer its own system throws away.
TEST_F(EarlyAnswer, ReachesTheClientOverInterceptedHTTPSAsOverPlainHTTP) {
    struct End {
        const char* what;
        Reply::End end;
        bool noDelay;
    };
    const End ends[] = {
        {"answers and closes", Reply::End::close, false},
        {"answers and resets", Reply::End::reset, true},
        {"answers and reads on", Reply::End::keepAlive, false},
    };
    struct Body {
        std::size_t size;
        bool chunked;
        int status;
    };
    const Body bodies[] = {
        {1024, false, 401}, {64 * 1024, false, 200}, {64 * 1024, true, 401}, {2 * 1024 * 1024, false, 401},
        {2 * 1024 * 1024, true, 200}, {40 * 1024 * 1024, false, 200},
    };
    for (const bool intercepted : {false, true}) {
        proxy.callbacks->intercept = intercepted;
        for (const auto& end : ends) {
            OriginServer origin([](const ReceivedRequest&) { return Reply::fixed(200, "late"); }, intercepted);
            origin.setNoDelay(end.noDelay);
            origin.setKeepsBodies(false);
            origin.setEarlyAnswer([&](const ReceivedRequest& head) { return earlyReply(head, end.end); });
            for (const auto& body : bodies) {
                // Twice: the second may go on a connection the first left.
                for (int round = 0; round < (body.size > 2 * 1024 * 1024 ? 1 : 2); ++round) {
                    SCOPED_TRACE(std::string(intercepted ? "intercepted, " : "plain, ") + end.what + ", " +
                                 describe({body.size, body.status}) + (body.chunked ? ", chunked" : "") +
                                 (round ? ", again" : ""));
                    proxy.delegate->clear();
                    const auto result = post(origin, "/up/" + std::to_string(body.status), body.size, body.chunked);
                    ASSERT_EQ(result.code, 0) << result.error;
                    EXPECT_EQ(result.status, body.status) << result.body;
                    EXPECT_EQ(result.body, "up\n");
                    ASSERT_TRUE(proxy.delegate->waitFor("response"));
                    EXPECT_EQ(proxy.delegate->first("response")->response->head.statusCode,
                              static_cast<std::uint32_t>(body.status));
                    EXPECT_FALSE(proxy.delegate->first("fail"));
                }
            }
        }
    }
}

// A larger body waits for the origin's 100 Continue; an origin that refuses the expectation with
// 417, and then closes or waits for the body announced, gets the request again without it on a
// fresh connection, body and all, and the client only the answer to that.
TEST_F(EarlyAnswer, AnOriginThatRefusesTheExpectationGetsTheRequestAgainWithoutIt) {
    for (const auto end : {Reply::End::close, Reply::End::keepAlive}) {
        SCOPED_TRACE(end == Reply::End::close ? "closed after the refusal" : "reading on after the refusal");
        OriginServer origin([](const ReceivedRequest& request) {
            return Reply::fixed(200, "got " + std::to_string(request.body.size()));
        });
        origin.setEarlyAnswer([end](const ReceivedRequest& head) -> std::optional<Reply> {
            if (!head.header("Expect")) return std::nullopt;
            auto refusal = Reply::fixed(417, "no expectations", {}, "Expectation Failed");
            refusal.end = end;
            return refusal;
        });
        proxy.delegate->clear();
        const auto result = post(origin, "/refuses", 200 * 1024);
        ASSERT_EQ(result.code, 0) << result.error;
        EXPECT_EQ(result.status, 200) << result.body;
        EXPECT_EQ(result.body, "got 204800");
        ASSERT_TRUE(proxy.delegate->waitFor("response"));
        EXPECT_EQ(proxy.delegate->first("response")->response->head.statusCode, 200u);
        EXPECT_FALSE(proxy.delegate->first("fail"));
    }
}
