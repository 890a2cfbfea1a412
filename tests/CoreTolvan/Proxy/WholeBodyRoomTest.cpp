// Bodies the proxy would hold whole (a response below the stream threshold, a request body for the
// rules) when the flow store has no room for them: through the real proxy, a local origin and a
// libcurl or raw client, the body goes on as it comes and reaches the other side whole.

#include "tests/CoreTolvan/Proxy/ProxyHarness.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/TestClients.h"

#include "CoreTolvan/Util/Compression.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace CoreTolvan;
using namespace TolvanTest;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t MiB = 1024 * 1024;

std::string patterned(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

std::string gzipped(const std::string& text) {
    auto bytes = Compression::gzipDeflate(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return std::string(bytes->begin(), bytes->end());
}

std::vector<std::string> piecesOf(const std::string& body, std::size_t size) {
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < body.size(); at += size) pieces.push_back(body.substr(at, size));
    return pieces;
}

bool has(const std::vector<std::string>& kinds, const std::string& kind) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

class WholeBodyRoom : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(proxy.start()); }

    // The flow of the latest request head, once it has ended.
    std::int64_t lastFlow() {
        std::int64_t id = 0;
        for (const auto& record : proxy.delegate->records()) {
            if (record.kind == "requestHead") id = record.id;
        }
        EXPECT_TRUE(proxy.delegate->waitForEnd(id)) << "flow " << id;
        return id;
    }

    std::optional<ProxyServerDelegate::BodyShortfall> shortfallOf(std::int64_t id) {
        for (const auto& record : proxy.delegate->records()) {
            if (record.id == id && record.kind == "wantOfMemory") return record.shortfall;
        }
        return std::nullopt;
    }

    ProxyHarness proxy;
};

} // namespace

// With room for 4 MiB: an 8 MiB answer with its length, one without, and a small gzip answer that
// inflates to 8 MiB go to the client as they come, whole; the flow store hears why, with the
// announced length or what had come, and gets no whole response. One that fits is held as before;
// one the settings stream anyway is not put down to memory.
TEST_F(WholeBodyRoom, AResponseThatDoesNotFitIsStreamedWhole) {
    const std::string large = patterned(8 * MiB, 1);
    const std::string zeros(8 * MiB, '\0');
    const std::string small = patterned(MiB, 2);
    OriginServer origin([&](const ReceivedRequest& request) {
        if (request.target == "/length") return Reply::fixed(200, large);
        if (request.target == "/chunked") return Reply::chunked(200, piecesOf(large, 256 * 1024));
        if (request.target == "/gzip") return Reply::gzip(200, zeros);
        return Reply::fixed(200, small);
    });
    proxy.delegate->room = 4 * MiB;

    struct Case {
        const char* path;
        std::size_t threshold;
        const std::string& body;
        bool held;
        std::optional<std::uintmax_t> announced; // the shortfall's size when the length was given
    };
    const Case cases[] = {
        {"/length", SIZE_MAX, large, false, 8 * MiB},
        {"/chunked", SIZE_MAX, large, false, std::nullopt},
        {"/gzip", SIZE_MAX, zeros, false, std::nullopt},
        {"/fits", SIZE_MAX, small, true, std::nullopt},
        {"/length", 6 * MiB, large, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " with the stream threshold at " + std::to_string(c.threshold));
        proxy.callbacks->streamThreshold = c.threshold;
        proxy.callbacks->streamLengthAbove = c.threshold;
        CurlRequest request;
        request.url = origin.url(c.path);
        request.proxy = proxy.proxyURL();
        request.headers = {"Accept-Encoding: gzip"};
        const auto result = performCurl(request);
        ASSERT_EQ(result.code, 0) << result.error;
        EXPECT_EQ(result.status, 200);
        EXPECT_TRUE(result.body == c.body) << result.body.size() << " bytes";

        const auto id = lastFlow();
        const auto kinds = proxy.delegate->kinds(id);
        EXPECT_EQ(has(kinds, "response"), c.held);
        EXPECT_EQ(has(kinds, "streamEnd"), !c.held);
        const auto shortfall = shortfallOf(id);
        const bool forMemory = !c.held && c.threshold == SIZE_MAX;
        ASSERT_EQ(shortfall.has_value(), forMemory);
        if (!forMemory) continue;
        EXPECT_TRUE(shortfall->isResponse);
        EXPECT_EQ(shortfall->room, 4 * MiB);
        // What that step asked for, which the flow's log names.
        EXPECT_GT(shortfall->wanted, shortfall->room);
        EXPECT_GE(shortfall->wanted, shortfall->size);
        EXPECT_EQ(shortfall->sizeAnnounced, c.announced.has_value());
        if (c.announced) {
            EXPECT_EQ(shortfall->size, *c.announced);
        } else {
            EXPECT_GT(shortfall->size, 0u);
            EXPECT_LE(shortfall->size, 8 * MiB);
        }
    }
}

// A request body past the room goes to the server as it comes, with or without a length, and as
// it came (a gzip body is not inflated): the server gets it whole, the rules never see it (no
// whole request), the upload is reported sent in full, and the answer comes back as usual.
TEST_F(WholeBodyRoom, ARequestBodyThatDoesNotFitGoesToTheServerAsItComes) {
    OriginServer origin([](const ReceivedRequest& request) {
        return Reply::fixed(200, std::to_string(request.body.size()) + (request.chunked ? " chunked" : " length"));
    });
    proxy.delegate->room = 4 * MiB;
    const std::string large = patterned(20 * MiB, 3);
    const std::string compressed = gzipped(large);

    struct Case {
        const char* what;
        std::vector<std::string> headers;
        const std::string& body;
        std::string answer;
    };
    const Case cases[] = {
        {"with its length", {}, large, std::to_string(large.size()) + " length"},
        {"chunked", {"Transfer-Encoding: chunked"}, large, std::to_string(large.size()) + " chunked"},
        {"gzip, as it came", {"Content-Encoding: gzip"}, compressed, std::to_string(compressed.size()) + " length"},
    };
    std::size_t count = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (&c.body == &compressed) proxy.delegate->room = compressed.size() / 2;
        CurlRequest request;
        request.url = origin.url("/upload");
        request.proxy = proxy.proxyURL();
        request.method = "POST";
        request.headers = c.headers;
        request.body = c.body;
        request.timeoutSeconds = 60;
        const auto result = performCurl(request);
        ASSERT_EQ(result.code, 0) << result.error;
        EXPECT_EQ(result.body, c.answer);
        ASSERT_TRUE(origin.waitForRequests(++count));
        const auto sent = origin.requests().back();
        EXPECT_TRUE(sent.body == c.body);
        EXPECT_EQ(sent.header("Content-Encoding"), c.headers == std::vector<std::string>{"Content-Encoding: gzip"}
                                                        ? std::optional<std::string>("gzip")
                                                        : std::nullopt);

        const auto id = lastFlow();
        const auto kinds = proxy.delegate->kinds(id);
        EXPECT_FALSE(has(kinds, "request"));
        EXPECT_TRUE(has(kinds, "response"));
        const auto shortfall = shortfallOf(id);
        ASSERT_TRUE(shortfall);
        EXPECT_FALSE(shortfall->isResponse);
        std::optional<RecordingDelegate::Record> lastSent;
        for (const auto& record : proxy.delegate->records()) {
            if (record.id == id && record.kind == "sent") lastSent = record;
        }
        ASSERT_TRUE(lastSent);
        EXPECT_EQ(lastSent->done, static_cast<std::int64_t>(c.body.size()));
        EXPECT_EQ(lastSent->total, static_cast<std::int64_t>(c.body.size()));
    }
}

// A client that sends faster than the server takes is not read meanwhile: with a server that
// never reads, the proxy takes a few MiB of a 256 MiB upload, not all of it; the client that gives
// up is not seen while it is not read, so the exchange fails once the server has taken nothing
// for the time limit.
TEST_F(WholeBodyRoom, AStreamedUploadIsHeldBackWhileTheServerDoesNotTakeIt) {
    // Connections wait in the queue unaccepted: nothing is ever read from them.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
    proxy.delegate->room = MiB;
    proxy.callbacks->answerTimeLimit = 5s;

    const int client = connectTcp(proxy.port());
    ASSERT_GE(client, 0);
    constexpr std::size_t bodySize = 256 * MiB;
    const std::string head = "POST " + url + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(bodySize) + "\r\n\r\n";
    ASSERT_EQ(::send(client, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK);
    const std::string block = patterned(MiB, 4);
    std::size_t sent = 0;
    // Until the proxy stops taking bytes for two seconds, or has them all.
    while (sent < bodySize) {
        pollfd p{client, POLLOUT, 0};
        if (::poll(&p, 1, 1000) <= 0) break;
        const ssize_t n = ::send(client, block.data() + sent % MiB, MiB - sent % MiB, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    EXPECT_LT(sent, 64 * MiB) << "the proxy read on while the server took nothing";
    ASSERT_TRUE(proxy.delegate->waitFor("wantOfMemory"));
    const auto id = proxy.delegate->first("wantOfMemory")->id;
    ::close(client);
    ASSERT_TRUE(proxy.delegate->waitForEnd(id, 60s));
    EXPECT_EQ(proxy.delegate->kinds(id).back(), "fail");
    for (const auto& record : proxy.delegate->records()) {
        if (record.id != id || record.kind != "fail") continue;
        EXPECT_EQ(record.error->description,
                  "The server took none of the request body in time while the client was held back for it.");
    }
    ::close(listener);
}
