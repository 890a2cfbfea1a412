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
    // `expect`: the client asks for 100 Continue; otherwise it sends the body at once, as browsers
    // do (curl asks by itself above 1 MB).
    CurlResult post(const OriginServer& origin, const std::string& path, std::size_t size, bool chunked = false,
                    std::optional<bool> expect = std::nullopt) {
        CurlRequest request;
        request.url = origin.url(path);
        request.method = "POST";
        request.body = std::string(size, 'u');
        if (chunked) request.headers.push_back("Transfer-Encoding: chunked");
        if (expect) request.headers.push_back(*expect ? "Expect: 100-continue" : "Expect:");
        request.proxy = proxy.proxyURL();
        request.tunnel = origin.url().starts_with("https");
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
// reads on. An origin that closes at the head must have read every byte sent to it: an unread
// byte turns its close into a reset that throws away an answer it still held back behind the
// session tickets (this origin, as the system by default, waits for their acknowledgement before
// a small write goes out). A body that fits one TLS record with its head goes in the same write;
// a client that asks for 100 Continue has its expectation passed on, so the body is not sent to
// an origin that answered without reading it. A larger body sent at once to an origin that closes
// or resets without reading it races with that reset (for curl straight to the origin too) and is
// left out; one that reads on hears every size. An origin that resets of its own accord sends at
// once (TCP_NODELAY): nothing saves an answer its own system throws away.
TEST_F(EarlyAnswer, ReachesTheClientOverInterceptedHTTPSAsOverPlainHTTP) {
    struct Case {
        const char* what;
        Reply::End end;
        std::vector<std::size_t> sizes;
        int tries;
        bool noDelay;
        bool expect;
    };
    const std::vector<std::size_t> larger{64 * 1024, 2 * 1024 * 1024, 40 * 1024 * 1024};
    const Case cases[] = {
        {"answers and closes", Reply::End::close, {1024, 12 * 1024}, 10, false, false},
        {"answers and resets", Reply::End::reset, {1024, 12 * 1024}, 10, true, false},
        {"answers and closes, asked for 100 Continue", Reply::End::close, larger, 10, false, true},
        {"answers and resets, asked for 100 Continue", Reply::End::reset, larger, 10, true, true},
        {"answers and reads on", Reply::End::keepAlive, {1024, 64 * 1024, 2 * 1024 * 1024, 40 * 1024 * 1024}, 2, false, false},
        {"answers and reads on, asked for 100 Continue", Reply::End::keepAlive, larger, 2, false, true},
    };
    for (const bool intercepted : {false, true}) {
        proxy.callbacks->intercept = intercepted;
        for (const auto& c : cases) {
            OriginServer origin([](const ReceivedRequest&) { return Reply::fixed(200, "late"); }, intercepted);
            origin.setNoDelay(c.noDelay);
            origin.setKeepsBodies(c.end != Reply::End::keepAlive);
            origin.setEarlyAnswer([&](const ReceivedRequest& head) { return earlyReply(head, c.end); });
            std::size_t answered = 0; // the origin records a request once it has answered it
            for (const auto size : c.sizes) {
                for (const bool chunked : {false, true}) {
                    const int status = chunked ? 401 : 200;
                    for (int attempt = 0; attempt < (size > 2 * 1024 * 1024 ? 1 : c.tries); ++attempt) {
                        SCOPED_TRACE(std::string(intercepted ? "intercepted, " : "plain, ") + c.what + ", " +
                                     describe({size, status}) + (chunked ? ", chunked" : "") + ", try " +
                                     std::to_string(attempt + 1));
                        proxy.delegate->clear();
                        const auto result = post(origin, "/up/" + std::to_string(status), size, chunked, c.expect);
                        ASSERT_EQ(result.code, 0) << result.error;
                        ASSERT_EQ(result.status, status) << result.body;
                        EXPECT_EQ(result.body, "up\n");
                        ASSERT_TRUE(proxy.delegate->waitFor("response"));
                        EXPECT_EQ(proxy.delegate->first("response")->response->head.statusCode,
                                  static_cast<std::uint32_t>(status));
                        EXPECT_FALSE(proxy.delegate->first("fail"));
                        // The origin had the whole body when it closed, or none was sent: no byte
                        // left to reset it.
                        if (c.end != Reply::End::keepAlive) {
                            ASSERT_TRUE(origin.waitForRequests(++answered));
                            EXPECT_EQ(origin.requests().back().body.size(), c.expect ? 0 : size);
                        }
                    }
                }
            }
        }
    }
}

// An origin that refuses the expectation with 417, whether it then closes (saying so or not) or
// waits for the body announced, gets the request once more without the field on a fresh
// connection, body and all; the client, which had its 100 Continue from us, gets only the answer
// to that, and the flow records it. The body reaches the origin once.
TEST_F(EarlyAnswer, AnOriginThatRefusesTheExpectationGetsTheRequestAgainWithoutIt) {
    struct Refusal {
        const char* what;
        Reply::End end;
        Headers headers;
    };
    const Refusal refusals[] = {
        {"closes saying so", Reply::End::close, {{"Connection", "close"}}},
        {"closes unannounced", Reply::End::close, {}},
        {"waits for the body", Reply::End::keepAlive, {}},
    };
    for (const bool intercepted : {false, true}) {
        proxy.callbacks->intercept = intercepted;
        for (const auto& refusal : refusals) {
            for (const std::size_t size : {std::size_t{1024}, std::size_t{2 * 1024 * 1024}}) {
                SCOPED_TRACE(std::string(intercepted ? "intercepted, " : "plain, ") + refusal.what + ", " +
                             std::to_string(size) + " bytes");
                OriginServer origin([](const ReceivedRequest& request) {
                    return Reply::fixed(200, "got " + std::to_string(request.body.size()));
                }, intercepted);
                origin.setEarlyAnswer([&](const ReceivedRequest& head) -> std::optional<Reply> {
                    if (!head.header("Expect")) return std::nullopt;
                    auto reply = Reply::fixed(417, "no expectations", refusal.headers, "Expectation Failed");
                    reply.end = refusal.end;
                    return reply;
                });
                proxy.delegate->clear();
                const auto result = post(origin, "/refuses", size, false, true);
                EXPECT_EQ(result.code, 0) << result.error;
                EXPECT_EQ(result.status, 200) << result.body;
                EXPECT_EQ(result.body, "got " + std::to_string(size));
                if (proxy.delegate->waitFor("response")) {
                    EXPECT_EQ(proxy.delegate->first("response")->response->head.statusCode, 200u);
                } else {
                    ADD_FAILURE() << "the flow has no answer";
                }
                EXPECT_FALSE(proxy.delegate->first("fail"));

                // The body went once, without the field, on a connection of its own.
                const auto received = origin.requests();
                const auto withBody = std::count_if(received.begin(), received.end(),
                                                    [](const ReceivedRequest& r) { return !r.body.empty(); });
                EXPECT_EQ(withBody, 1);
                const auto whole = std::find_if(received.begin(), received.end(),
                                                [](const ReceivedRequest& r) { return r.whole && !r.body.empty(); });
                if (whole != received.end()) {
                    EXPECT_FALSE(whole->header("Expect"));
                    EXPECT_EQ(whole->body.size(), size);
                    EXPECT_EQ(whole->orderOnConnection, 0u);
                } else {
                    ADD_FAILURE() << "the body never reached the origin whole";
                }
                EXPECT_EQ(origin.connectionCount(), 2u);
                // The refusal came to the field the client sent (an origin records a refused
                // request it closed on; one it waited on for the body goes unrecorded).
                if (refusal.end == Reply::End::close) {
                    EXPECT_EQ(received.size(), 2u);
                    EXPECT_TRUE(std::any_of(received.begin(), received.end(), [](const ReceivedRequest& r) {
                        return r.header("Expect") == "100-continue" && r.body.empty();
                    }));
                }
            }
        }
    }
}
