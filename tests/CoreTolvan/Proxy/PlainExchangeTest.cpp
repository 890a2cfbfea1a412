// The plain HTTP road through the real proxy: a libcurl or raw client, the proxy on 127.0.0.1:0
// and a local origin, checking what crossed both wires and what the flow store was told.

#include "tests/CoreTolvan/Proxy/ProxyHarness.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/TestClients.h"
#include "tests/Support/TlsTunnelClient.h"

#include "CoreTolvan/Util/Compression.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using namespace CoreTolvan;
using namespace TolvanTest;
using namespace std::chrono_literals;

namespace {

// Gzip output holds zero bytes, so the string is built from an iterator pair and keeps its full
// length; a C string would stop at the first zero. A std::string is what a request body is given
// as.
std::string gzipText(const std::string& text) {
    auto bytes = Compression::gzipDeflate(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return std::string(bytes->begin(), bytes->end());
}

std::string text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The head of a raw response, up to and including the blank line.
std::string headOf(const std::string& response) {
    // The result's size is also the offset of the body, which the streaming tests use. In
    // "HTTP/1.1 200 OK\r\n\r\nhi" the blank line is found at 15, so the head is 19 characters long
    // and "hi" starts at 19. Without a blank line npos + 4 wraps round to 3 and three characters
    // come back, on which a check for a field's presence fails.
    return response.substr(0, response.find("\r\n\r\n") + 4);
}

// gtest builds a new fixture for each test, so settings, rules and recorded events do not pass
// from one test to the next. Within a test they do: one that runs several cases on this proxy has
// to count requests on or clear the records itself.
class PlainExchange : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test's body, so no test talks to a proxy that did
    // not start.
    void SetUp() override { ASSERT_TRUE(proxy.start()); }

    // Makes no check of its own: the caller looks at `code` for the transfer and at `status` for
    // the HTTP answer, which is 502 when the proxy itself reports a failure. Headers are whole
    // "Name: value" lines. libcurl may add fields of its own, so tests that need exact bytes or
    // field names write their request through RawClient.
    CurlResult get(const std::string& url, std::vector<std::string> headers = {}) {
        CurlRequest request;
        request.url = url;
        request.proxy = proxy.proxyURL();
        request.headers = std::move(headers);
        return performCurl(request);
    }

    ProxyHarness proxy;
};

} // namespace

TEST_F(PlainExchange, ForwardsAGetAndNormalisesBothHeads) {
    OriginServer origin([](const ReceivedRequest&) { return Reply::fixed(200, "hello", {{"X-Origin", "1"}}); });
    const auto result = get(origin.url("/path?q=1"), {"X-Client: yes", "Proxy-Connection: keep-alive"});

    ASSERT_EQ(result.code, 0) << result.error;
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, "hello");
    EXPECT_EQ(result.header("X-Origin"), "1");
    EXPECT_EQ(result.header("Connection"), "close");
    EXPECT_EQ(result.header("Proxy-Connection"), "close");
    EXPECT_EQ(result.header("Content-Length"), "5");

    // The copy is taken after the wait, so front() has an element to return.
    ASSERT_TRUE(origin.waitForRequests(1));
    const auto sent = origin.requests().front();
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.target, "/path?q=1");
    EXPECT_EQ(sent.version, "HTTP/1.1");
    EXPECT_EQ(sent.header("X-Client"), "yes");
    EXPECT_FALSE(sent.header("Proxy-Connection"));

    // The request head's record carries the id under which the later events of the same exchange
    // are looked up.
    const auto head = proxy.delegate->first("requestHead");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->requestHead->url, origin.url("/path?q=1"));
    ASSERT_TRUE(head->connectionInfo);
    EXPECT_EQ(head->connectionInfo->clientAddress, "127.0.0.1");
    // That the client has its answer does not show that the last event is recorded yet, so the
    // list of kinds is read after the end has been reported.
    ASSERT_TRUE(proxy.delegate->waitForEnd(head->id));
    const auto kinds = proxy.delegate->kinds(head->id);
    // Guards the indexing below. Head, request and the final response have fixed places; the
    // response head needs only to be somewhere in the list, so other events may come between
    // without breaking the test.
    ASSERT_GE(kinds.size(), 4u);
    EXPECT_EQ(kinds[0], "requestHead");
    EXPECT_EQ(kinds[1], "request");
    EXPECT_EQ(kinds.back(), "response");
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "responseHead"), kinds.end());
}

TEST_F(PlainExchange, UnreachableServerGivesA502TextAnswerAndAFailure) {
    // The origin is started just to be given a port and is destroyed at the end of the block. With
    // its listener gone, connecting to that port is refused, which libcurl reports as error 7.
    std::uint16_t deadPort;
    {
        OriginServer closed([](const ReceivedRequest&) { return Reply::fixed(200, ""); });
        deadPort = closed.port();
    }
    RawClient client(proxy.port());
    client.send("GET http://127.0.0.1:" + std::to_string(deadPort) + "/ HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto response = client.readUntilClosed();
    EXPECT_TRUE(client.closedByPeer());
    ASSERT_TRUE(response.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << response;
    // The text after the head is the reference for the two checks that follow: Content-Length has
    // to match its size, and the failure told to the flow store has to carry the same words the
    // client read.
    const auto body = response.substr(response.find("\r\n\r\n") + 4);
    EXPECT_NE(body.find("curl (7)"), std::string::npos) << body;
    EXPECT_NE(headOf(response).find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(headOf(response).find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);

    ASSERT_TRUE(proxy.delegate->waitFor("fail"));
    const auto failure = proxy.delegate->first("fail");
    EXPECT_EQ(failure->error->domain, "HTTPRequest.Error");
    EXPECT_EQ(failure->error->description, body);
}

// "localhost" and the names under it are the loopback whatever the system resolver knows, also
// with the final dot of a fully qualified name; the server is told the name as the client wrote
// it. With the dot they failed "curl (6) Couldn't resolve host name": libcurl answers these names
// itself only without the dot, and the resolver here does not know them.
TEST_F(PlainExchange, NamesUnderLocalhostWithAFinalDotReachTheLoopback) {
    OriginServer origin([](const ReceivedRequest& r) { return Reply::fixed(200, "hi " + r.target); });
    const std::string port = std::to_string(origin.port());
    // The last name mixes upper and lower case and has one label more: recognising it must ignore
    // case, while the Host field expected below keeps the spelling, the dot and the port.
    for (const std::string host : {"localhost.", "app.localhost.", "Dev.App.LOCALHOST."}) {
        SCOPED_TRACE(host);
        const auto result = get("http://" + host + ":" + port + "/named");
        EXPECT_EQ(result.status, 200) << result.error << " " << result.body;
        EXPECT_EQ(result.body, "hi /named");
        // back() on an empty list is undefined, so a request that never arrived has to end the
        // test here.
        ASSERT_FALSE(origin.requests().empty());
        EXPECT_EQ(origin.requests().back().header("Host"), host + ":" + port);
    }
}

// The client has its 100 Continue from us; the expectation goes on upstream, where the origin
// answers it before the body goes.
TEST_F(PlainExchange, AnswersExpectContinueBeforeTheBodyAndPassesItUpstream) {
    OriginServer origin([](const ReceivedRequest& r) { return Reply::fixed(200, "got " + r.body); });
    for (const std::string value : {"100-continue", "100-Continue"}) {
        RawClient client(proxy.port());
        client.send("POST " + origin.url("/") + " HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: " + value +
                    "\r\n\r\n");
        // The body is held back until the interim head has been read in full. A proxy that waited
        // for the body before answering would leave both sides waiting for each other.
        EXPECT_EQ(client.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
        client.send("body");
        const auto response = client.readUntilClosed();
        EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
        EXPECT_TRUE(response.ends_with("got body"));
    }
    ASSERT_TRUE(origin.waitForRequests(2));
    for (const auto& r : origin.requests()) {
        // Both requests are compared with the lower-case spelling although the second client wrote
        // "100-Continue": the field that goes upstream does not copy the client's capitals.
        EXPECT_EQ(r.header("Expect"), "100-continue");
        EXPECT_EQ(r.body, "body");
    }
}

// The body goes along with the head, since this client waits for nothing. An interim answer would
// be the first thing on the wire, so finding the 200 status line at the very start shows that
// there was none.
TEST_F(PlainExchange, OtherExpectValuesGetNoInterimAnswer) {
    OriginServer origin([](const ReceivedRequest&) { return Reply::fixed(200, "ok"); });
    RawClient client(proxy.port());
    client.send("POST " + origin.url("/") + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: something\r\n\r\nhi");
    const auto response = client.readUntilClosed();
    EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
}

TEST_F(PlainExchange, RequestBodiesGoUpstreamWithTheirLength) {
    OriginServer origin([](const ReceivedRequest&) { return Reply::fixed(200, ""); });
    struct Case {
        const char* what;
        std::string request;
        std::string body;
        // None means the field has to be absent, which is not the same as "0": header() gives an
        // empty optional for a missing field, and the two optionals are compared directly.
        std::optional<std::string> contentLength;
    };
    const Case cases[] = {
        {"chunked body arrives with a length", "POST {url} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde", "5"},
        {"empty POST keeps Content-Length 0", "POST {url} HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "", "0"},
        {"GET without length gets none", "GET {url} HTTP/1.1\r\nHost: x\r\n\r\n", "", std::nullopt},
    };
    // One origin serves the cases in turn. Waiting for a total that grows by one each time makes
    // requests().back() the current case's request and not the one before.
    std::size_t count = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto request = c.request;
        request.replace(request.find("{url}"), 5, origin.url("/"));
        RawClient client(proxy.port());
        client.send(request);
        EXPECT_TRUE(client.readUntilClosed().starts_with("HTTP/1.1 200"));
        ASSERT_TRUE(origin.waitForRequests(++count));
        const auto sent = origin.requests().back();
        EXPECT_EQ(sent.body, c.body);
        EXPECT_EQ(sent.header("Content-Length"), c.contentLength);
        // The chunked case arrives as 3 + 2 bytes and leaves with Content-Length 5, so the old
        // framing field must be gone. Expect is checked because libcurl can add it to an upload by
        // itself.
        EXPECT_FALSE(sent.header("Transfer-Encoding"));
        EXPECT_FALSE(sent.header("Expect"));
    }
}

// The origin gets the fields the client sent and only those, beyond what forwarding needs: a Host
// for a client that sent none, and the length of a body that came chunked. Whatever the road: plain,
// inside an intercepted tunnel, sent elsewhere by a rule, or through an upstream proxy (which the
// origin here stands in for, so it sees what the proxy itself was sent).
TEST_F(PlainExchange, TheOriginGetsNoFieldTheClientDidNotSend) {
    OriginServer origin([](const ReceivedRequest&) { return Reply::fixed(200, "ok"); });
    OriginServer secure([](const ReceivedRequest&) { return Reply::fixed(200, "ok"); }, true);
    struct Case {
        const char* what;
        std::string request; // {target} is the request target, {host} the client's Host field
        // Names alone, in no particular order. They are compared as sorted lists and not as sets,
        // so a field sent twice fails as well.
        std::vector<std::string> fields;
    };
    // Two megabytes are enough for libcurl, left to itself, to add an Expect field to an HTTP/1.1
    // upload. The case's list has no place for one.
    const std::string large(2 * 1024 * 1024, 'p');
    const Case cases[] = {
        {"GET", "GET {target} HTTP/1.1\r\nHost: {host}\r\n\r\n", {"Host"}},
        {"GET from an HTTP/1.0 client without Host", "GET {target} HTTP/1.0\r\n\r\n", {"Host"}},
        {"HEAD", "HEAD {target} HTTP/1.1\r\nHost: {host}\r\n\r\n", {"Host"}},
        {"small POST", "POST {target} HTTP/1.1\r\nHost: {host}\r\nContent-Length: 3\r\n\r\nabc", {"Host", "Content-Length"}},
        {"empty POST", "POST {target} HTTP/1.1\r\nHost: {host}\r\nContent-Length: 0\r\n\r\n", {"Host", "Content-Length"}},
        {"large PUT", "PUT {target} HTTP/1.1\r\nHost: {host}\r\nContent-Length: " + std::to_string(large.size()) +
                          "\r\n\r\n" + large, {"Host", "Content-Length"}},
        {"chunked POST", "POST {target} HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         {"Host", "Content-Length"}},
        {"fields of the client's own", "DELETE {target} HTTP/1.1\r\nX-One: 1\r\nHost: {host}\r\nAccept: text/plain\r\n\r\n",
         {"X-One", "Host", "Accept"}},
    };
    // Takes the template by value, so the case stays intact for the next road. {target} must be
    // present, as replace() throws on npos; {host} may be missing, as in the HTTP/1.0 case that
    // sends no Host.
    auto fill = [](std::string request, const std::string& target, const std::string& host) {
        request.replace(request.find("{target}"), 8, target);
        if (const auto at = request.find("{host}"); at != std::string::npos) request.replace(at, 6, host);
        return request;
    };
    // A fatal assertion returns from this lambda alone, and the calling loop goes on with its next
    // case. `count` is the total the server should have seen by now, not a number for one case.
    auto check = [](const OriginServer& server, std::size_t count, const Case& c) {
        ASSERT_TRUE(server.waitForRequests(count));
        // libcurl puts the Host field first.
        const auto last = server.requests().back();
        std::vector<std::string> names;
        for (const auto& [name, value] : last.headers) names.push_back(name);
        auto expected = c.fields;
        std::sort(names.begin(), names.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected) << last.rawHead;
    };

    // The counts run on over the loops because the servers do. With eight cases, origin has seen 8
    // requests after the direct pass and 16 after the one through the upstream proxy. Starting
    // again from zero would let the wait return at once, on an old request.
    std::size_t plainCount = 0;
    std::size_t secureCount = 0;
    for (const bool throughUpstream : {false, true}) {
        if (throughUpstream) {
            // The upstream setting is changed while the proxy is stopped. Each client below asks
            // for the port anew, since a restarted proxy may listen on another one.
            proxy.stop();
            proxy.callbacks->setUpstream(ProxyServerCallbacks::UpstreamProxy{"127.0.0.1", origin.port()});
            ASSERT_TRUE(proxy.start());
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (throughUpstream ? ", through an upstream proxy" : ""));
            RawClient client(proxy.port());
            client.send(fill(c.request, origin.url("/"), "127.0.0.1"));
            const auto answer = client.readUntilClosed();
            // Skips the eight characters of "HTTP/1.1" and compares the five after them, so the
            // status is checked without tying the test to a version or a reason phrase.
            EXPECT_EQ(answer.substr(8, 5), " 200 ") << answer;
            check(origin, ++plainCount, c);
        }
    }
    proxy.stop();
    // The upstream proxy of the second pass has to go first, or the intercepted requests would
    // take that road too and not reach the TLS origin directly.
    proxy.callbacks->setUpstream(std::nullopt);
    proxy.callbacks->intercept = true;
    ASSERT_TRUE(proxy.start());
    // Inside an intercepted tunnel to a name the origin does not have, sent to it by a rule.
    const auto port = secure.port();
    // The request itself is passed on unchanged and only its destination is replaced. The port is
    // captured by value, so the handler does not depend on a local variable for as long as it is
    // installed.
    proxy.delegate->onRequest = [port](RequestData request, std::int64_t, ProxyServerDelegate::RequestCompletion done) {
        done(RequestInterception::proceed(std::move(request), OverridedTarget{"127.0.0.1", port}));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", intercepted");
        TlsTunnelClient client(proxy.port());
        // Names under .test are reserved and have no public address, so a 200 answer can come only
        // through the rule's target. Inside the tunnel the request line carries the path "/" and
        // not a whole URL as on the plain road.
        client.connectThrough("example.test:443");
        ASSERT_TRUE(client.handshake({"example.test", std::nullopt, ""})) << client.error();
        ASSERT_TRUE(client.send(fill(c.request, "/", "example.test")));
        const auto answer = client.readUntilClosed();
        EXPECT_EQ(answer.substr(8, 5), " 200 ") << answer;
        check(secure, ++secureCount, c);
    }

    // The tunnel opened through an upstream proxy carries none of the fields sent inside it (a
    // cookie would go in the clear), and no others beyond its Host.
    proxy.stop();
    // Refusing the tunnel is enough: the fields of interest are in the CONNECT request, which is
    // recorded before the answer goes out. What the client reads afterwards is not checked, it
    // just marks the end of the exchange.
    OriginServer upstream([](const ReceivedRequest&) { return Reply::fixed(403, "no tunnels"); });
    proxy.callbacks->setUpstream(ProxyServerCallbacks::UpstreamProxy{"127.0.0.1", upstream.port()});
    ASSERT_TRUE(proxy.start());
    TlsTunnelClient client(proxy.port());
    client.connectThrough("example.test:443");
    ASSERT_TRUE(client.handshake({"example.test", std::nullopt, ""})) << client.error();
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: example.test\r\nCookie: secret=1\r\nX-One: 1\r\n\r\n"));
    client.readUntilClosed();
    ASSERT_TRUE(upstream.waitForRequests(1));
    const auto connect = upstream.requests().front();
    EXPECT_EQ(connect.method, "CONNECT");
    // Exactly one field is asked for, which covers Cookie and X-One as well as anything libcurl
    // might add, and makes front() valid on the next line.
    ASSERT_EQ(connect.headers.size(), 1u) << connect.rawHead;
    EXPECT_EQ(connect.headers.front().first, "Host");
}

// In the first case gzip carries a weight and is dropped while the bare deflate stays. In the
// second GZIP has to come out in lower case, as the search is case-sensitive, and br is dropped. A
// missing field reads as an empty string and fails the first check.
TEST_F(PlainExchange, AcceptEncodingIsFilteredToWhatTheProxyDecodes) {
    OriginServer origin([](const ReceivedRequest&) { return Reply::fixed(200, ""); });
    struct Case {
        const char* value;
        const char* expectedContains;
        const char* expectedMissing;
    };
    const Case cases[] = {
        {"gzip;q=1.0, deflate", "deflate", "gzip"},
        {"GZIP , br", "gzip", "br"},
    };
    std::size_t count = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        get(origin.url("/"), {std::string("Accept-Encoding: ") + c.value});
        ASSERT_TRUE(origin.waitForRequests(++count));
        const auto value = origin.requests().back().header("Accept-Encoding").value_or("");
        EXPECT_NE(value.find(c.expectedContains), std::string::npos) << value;
        EXPECT_EQ(value.find(c.expectedMissing), std::string::npos) << value;
    }
}

TEST_F(PlainExchange, ContentEncodingIsRemovedOnlyWhenTheBodyWasDecoded) {
    const std::string plain(5000, 'z');
    OriginServer origin([&](const ReceivedRequest&) { return Reply::gzip(200, plain); });

    // Asked for gzip: libcurl decodes, the client gets the plain body and no coding field.
    auto decoded = get(origin.url("/"), {"Accept-Encoding: gzip"});
    ASSERT_EQ(decoded.code, 0) << decoded.error;
    EXPECT_EQ(decoded.body, plain);
    EXPECT_FALSE(decoded.header("Content-Encoding"));
    // The length is that of the 5000 decoded bytes. Passing on the server's own figure, which
    // counts the compressed ones, would make the client cut the body short.
    EXPECT_EQ(decoded.header("Content-Length"), std::to_string(plain.size()));

    // Not asked for, sent anyway: the body stays coded and keeps its field.
    auto coded = get(origin.url("/"));
    ASSERT_EQ(coded.code, 0) << coded.error;
    EXPECT_EQ(coded.header("Content-Encoding"), "gzip");
    // Inflating the body proves that it is still the server's gzip data; the header alone would
    // also be there if the body had been decoded by mistake.
    auto inflated = Compression::gzipInflate(std::span(reinterpret_cast<const std::uint8_t*>(coded.body.data()), coded.body.size()));
    ASSERT_TRUE(inflated);
    EXPECT_EQ(text(*inflated), plain);
    EXPECT_EQ(coded.header("Content-Length"), std::to_string(coded.body.size()));
    EXPECT_EQ(coded.header("Connection"), "close");
}

TEST_F(PlainExchange, StreamedBodyKeepsItsContentCodingWhenNotDecoded) {
    // Low enough that the coded body passes it and the answer is streamed instead of gathered
    // first.
    proxy.callbacks->streamThreshold = 100;
    std::string plain;
    // The numbers run 0, 919, 838, 757 and so on, and repeat only after a thousand of them. Such
    // text stays well above 100 bytes when compressed, where a run of one letter would shrink
    // below the threshold and never be streamed.
    for (int i = 0; i < 2000; ++i) plain += std::to_string(i * 7919 % 1000);
    OriginServer origin([&](const ReceivedRequest&) { return Reply::gzip(200, plain); });
    RawClient client(proxy.port());
    client.send("GET " + origin.url("/") + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto response = client.readUntilClosed();
    const auto head = headOf(response);
    EXPECT_NE(head.find("Content-Encoding: gzip\r\n"), std::string::npos) << head;
    // As the server framed it: its length is the coded body's.
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
    const auto coded = response.substr(head.size());
    EXPECT_NE(head.find("Content-Length: " + std::to_string(coded.size()) + "\r\n"), std::string::npos) << head;
    auto inflated = Compression::gzipInflate(std::span(reinterpret_cast<const std::uint8_t*>(coded.data()), coded.size()));
    ASSERT_TRUE(inflated);
    EXPECT_EQ(text(*inflated), plain);
}

TEST_F(PlainExchange, GzipRequestBodiesReachTheRulesInflatedAndGoUpstreamDecoded) {
    OriginServer origin([](const ReceivedRequest&) { return Reply::fixed(200, ""); });
    const std::string plain = "a request body that is long enough to compress well well well well";

    CurlRequest request;
    request.url = origin.url("/up");
    request.proxy = proxy.proxyURL();
    request.method = "POST";
    request.headers = {"Content-Encoding: gzip"};
    request.body = gzipText(plain);
    ASSERT_EQ(performCurl(request).code, 0);

    // The same request is sent again with its Content-Encoding field still saying gzip. A body
    // that does not inflate is no error: it goes upstream byte for byte and keeps the field, since
    // nothing was decoded.
    request.body = "not gzip at all";
    ASSERT_EQ(performCurl(request).code, 0);

    ASSERT_TRUE(origin.waitForRequests(2));
    const auto sent = origin.requests();
    EXPECT_EQ(sent[0].body, plain);
    EXPECT_FALSE(sent[0].header("Content-Encoding"));
    EXPECT_EQ(sent[1].body, "not gzip at all");
    EXPECT_EQ(sent[1].header("Content-Encoding"), "gzip");

    const auto seen = proxy.delegate->first("request");
    EXPECT_EQ(text(seen->request->body), plain);
    // The rules see the inflated body next to the field the client sent. The field is missing only
    // from what goes upstream, so code that reads this record must not inflate the body a second
    // time.
    EXPECT_EQ(seen->request->head.headers.firstValue("Content-Encoding"), "gzip");
}

// The origin announces 1234 bytes, sends none and keeps the connection open. A proxy that took the
// length as a promise of a body would wait for it; one that counted the bytes received would
// report 0.
TEST_F(PlainExchange, HeadAnswerKeepsItsLength) {
    OriginServer origin([](const ReceivedRequest&) {
        return Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", Reply::End::keepAlive);
    });
    RawClient client(proxy.port());
    client.send("HEAD " + origin.url("/") + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto response = client.readUntilClosed();
    EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
    EXPECT_NE(response.find("Content-Length: 1234\r\n"), std::string::npos) << response;
    EXPECT_TRUE(response.ends_with("\r\n\r\n"));
}

// The first two cases send an interim head before the real one, the third sends fields after the
// body, and the last has a status line that ends right after the code. In each the client must get
// a plain 200 with the body alone.
TEST_F(PlainExchange, UpstreamHeadsTheClientNeverSees) {
    struct Case {
        const char* what;
        Reply reply;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"100 Continue before the answer", Reply::fixed(200, "one").withInterim("HTTP/1.1 100 Continue\r\n\r\n"), "one"},
        {"103 Early Hints before the answer",
         Reply::fixed(200, "two").withInterim("HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"), "two"},
        {"trailer fields after a chunked body", Reply::chunked(200, {"thr", "ee"}, {}, "X-Checksum: 1\r\n"), "three"},
        {"status line without a reason phrase", Reply::raw("HTTP/1.1 200\r\nContent-Length: 4\r\n\r\nfour"), "four"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OriginServer origin([&](const ReceivedRequest&) { return c.reply; });
        const auto result = get(origin.url("/"));
        ASSERT_EQ(result.code, 0) << result.error;
        EXPECT_EQ(result.status, 200);
        EXPECT_EQ(result.body, c.body);
        // The leading 1 of the status code is part of the search, so it matches 100 and 103 alike
        // but not the final 200.
        EXPECT_EQ(result.headers.find("HTTP/1.1 1"), std::string::npos) << result.headers;
    }
}

// The last case has a valid status line and fails on its second line, so one bad field turns the
// whole answer into a 502 and no part of the head is passed on. The transfer to the client still
// succeeds, which is why the status is checked and not the curl code.
TEST_F(PlainExchange, MalformedUpstreamHeadsFail) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"no status code", "HTTP/1.1\r\n\r\n"},
        {"not a version", "HTTX/1.1 200 OK\r\n\r\n"},
        {"header line without colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n"},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        OriginServer origin([&](const ReceivedRequest&) { return Reply::raw(bytes); });
        const auto result = get(origin.url("/"));
        EXPECT_EQ(result.status, 502);
    }
}

TEST_F(PlainExchange, StreamsAboveTheThresholdWithoutEmptyChunks) {
    // The body is 4 × 600 = 2400 bytes, so the threshold is crossed within the second piece and
    // the rest has to pass as it comes.
    proxy.callbacks->streamThreshold = 1000;
    const std::string big(600, 'a');
    OriginServer origin([&](const ReceivedRequest&) {
        return Reply::chunked(200, {big, big, big, big}).slowly(300, 20ms);
    });
    // A raw client, because libcurl would take the chunk framing off and an empty chunk would no
    // longer show.
    RawClient client(proxy.port());
    client.send("GET " + origin.url("/") + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto response = client.readUntilClosed();
    const auto head = headOf(response);
    EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos);

    // Walk the chunks: the only empty one is the last.
    std::string body;
    std::string_view rest(response);
    rest.remove_prefix(head.size());
    bool sawEnd = false;
    while (!rest.empty()) {
        const auto lineEnd = rest.find("\r\n");
        ASSERT_NE(lineEnd, std::string_view::npos);
        // The size line is hexadecimal: a chunk of 600 bytes is announced as 258. Data is followed
        // by a line end of its own, hence the size + 2 when moving on.
        const auto size = std::stoul(std::string(rest.substr(0, lineEnd)), nullptr, 16);
        rest.remove_prefix(lineEnd + 2);
        if (size == 0) {
            // A chunk of size 0 ends a chunked body. Had one been sent in the middle, the walk
            // would stop here with more than the closing line end left over, and this check would
            // fail.
            EXPECT_EQ(rest, "\r\n");
            sawEnd = true;
            break;
        }
        body += rest.substr(0, size);
        rest.remove_prefix(size + 2);
    }
    EXPECT_TRUE(sawEnd);
    EXPECT_EQ(body, big + big + big + big);

    const auto head0 = proxy.delegate->first("requestHead");
    ASSERT_TRUE(proxy.delegate->waitForEnd(head0->id));
    const auto kinds = proxy.delegate->kinds(head0->id);
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "streamStart"), kinds.end());
    EXPECT_EQ(kinds.back(), "streamEnd");
    // A streamed answer is told as a start and an end, with no "response" event beside them; a
    // consumer that waited for one would never finish the flow.
    EXPECT_EQ(std::find(kinds.begin(), kinds.end(), "response"), kinds.end());
}

// What passes of a streamed answer is kept for its flow while within the stream threshold and the
// memory that can be spared, and let go past either; an answer streamed for its size keeps nothing.
TEST_F(PlainExchange, AStreamedAnswerIsKeptWithinTheThresholdAndTheMemorySpared) {
    using Reason = ProxyServerDelegate::StreamReason;
    const std::string piece(600, 'e');
    const std::string body = piece + piece + piece + piece;
    const Headers eventStream{{"Content-Type", "text/event-stream"}};
    struct Case {
        const char* name;
        Headers headers;
        std::size_t streamThreshold;   // the test settings' threshold on what is gathered
        std::int64_t keepLimit;        // the stream threshold the engine keeps within
        std::uintmax_t room;           // the memory the store can spare
        Reason reason;
        std::optional<bool> keptWhole; // none: nothing was kept
    };
    const std::uintmax_t plenty = std::numeric_limits<std::uintmax_t>::max();
    // Each body is 2400 bytes. Against a limit of 100000 it is kept whole; against 1000, or with
    // no memory to spare, a record is made but yields nothing in the end; the answer streamed for
    // its size has no record at all. For the event streams the gathering threshold is SIZE_MAX, so
    // size cannot be the reason they are streamed.
    const std::vector<Case> cases = {
        {"an event stream within the threshold", eventStream, SIZE_MAX, 100000, plenty, Reason::eventStream, true},
        {"an event stream past the threshold", eventStream, SIZE_MAX, 1000, plenty, Reason::eventStream, false},
        {"an event stream past the memory spared", eventStream, SIZE_MAX, 100000, 0, Reason::eventStream, false},
        {"an answer past the threshold", {}, 1000, 1000, plenty, Reason::threshold, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The delegate lives through all the cases and first() returns the oldest match, so
        // without this the later cases would read the records of the first.
        proxy.delegate->clear();
        proxy.callbacks->streamThreshold = c.streamThreshold;
        proxy.callbacks->keptStreamLimit = c.keepLimit;
        proxy.delegate->room = c.room;
        OriginServer origin([&](const ReceivedRequest&) {
            return Reply::chunked(200, {piece, piece, piece, piece}, c.headers).slowly(300, 20ms);
        });
        // The client gets the complete body in every case, also where the copy for the flow was
        // let go midway.
        EXPECT_EQ(get(origin.url("/")).body, body);
        const auto head = proxy.delegate->first("requestHead");
        ASSERT_TRUE(head && proxy.delegate->waitForEnd(head->id));
        const auto start = proxy.delegate->first("streamStart");
        ASSERT_TRUE(start);
        EXPECT_EQ(start->reason, c.reason);
        const auto kept = proxy.delegate->first("kept");
        ASSERT_EQ(kept.has_value(), c.keptWhole.has_value());
        if (!kept) continue;
        // A record whose copy was let go gives an empty optional here, which is told apart from
        // the case above where no record exists.
        const auto bytes = kept->kept->take();
        EXPECT_EQ(bytes.has_value(), *c.keptWhole);
        if (bytes) {
            EXPECT_EQ(text(*bytes), body);
        }
    }
}

// Both requests go out in one send, so the second is already waiting when the first is served. It
// must be neither answered nor forwarded.
TEST_F(PlainExchange, BytesAfterTheFirstRequestAreIgnored) {
    OriginServer origin([](const ReceivedRequest& r) { return Reply::fixed(200, r.target); });
    RawClient client(proxy.port());
    client.send("GET " + origin.url("/first") + " HTTP/1.1\r\nHost: x\r\n\r\nGET " + origin.url("/second") +
                " HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto response = client.readUntilClosed();
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_TRUE(response.ends_with("\r\n\r\n/first")) << response;
    // The search starts at 1 to step over the answer's own status line at 0; any further match
    // would be a second answer.
    EXPECT_EQ(response.find("HTTP/1.1", 1), std::string::npos);
    ASSERT_TRUE(origin.waitForRequests(1));
    // The connection was closed by the proxy before this point, so the count is taken once the
    // exchange is over and a forwarded second request would show in it.
    EXPECT_EQ(origin.requests().size(), 1u);
    EXPECT_EQ(proxy.delegate->records().front().requestHead->url, origin.url("/first"));
}
