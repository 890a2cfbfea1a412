#include "CoreTolvan/Proxy/WebSocketHandshake.h"

#include <gtest/gtest.h>

using namespace CoreTolvan;
using namespace std::string_literals;
using Handshake = WebSocketHandshake;
using Error = WebSocketHandshake::Error;

namespace {

const char* const sampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
const char* const sampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

} // namespace

TEST(WebSocketHandshake, AcceptKeyOfTheRfcSample) {
    EXPECT_EQ(Handshake::acceptKey(sampleKey), sampleAccept);
}

TEST(WebSocketHandshake, GeneratedKeysAreFreshAndValid) {
    const auto a = Handshake::generateKey();
    const auto b = Handshake::generateKey();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(a->size(), 24u);
    const auto request = Handshake::clientRequest("/", "example.org", {}, *a);
    ASSERT_TRUE(request);
    const auto parsed = Handshake::parseRequest(*request);
    ASSERT_EQ(parsed.status, Handshake::Parsed<Handshake::Request>::Status::complete);
    EXPECT_EQ(Handshake::validateRequest(parsed.head), std::nullopt);
}

TEST(WebSocketHandshake, ClientRequestCarriesOnlyItsOwnHandshakeFields) {
    const Handshake::Fields fields = {
        {"Origin", "http://example.org"},
        {"Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits"},
        {"host", "elsewhere"},
        {"Connection", "keep-alive, Upgrade"},
        {"Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAAAA=="},
        {"Proxy-Authorization", "Basic c2VjcmV0"},
        {"Cookie", "a=1"},
        {"X-Injected", "1\r\nEvil: yes"},
        {"Bad Name", "x"},
        {"Sec-WebSocket-Protocol", "chat"},
    };
    const auto request = Handshake::clientRequest("/chat?room=1", "example.org:8080", fields, sampleKey);
    ASSERT_TRUE(request);
    EXPECT_EQ(*request,
              "GET /chat?room=1 HTTP/1.1\r\n"
              "Host: example.org:8080\r\n"
              "Upgrade: websocket\r\n"
              "Connection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\n"
              "Origin: http://example.org\r\n"
              "Cookie: a=1\r\n"
              "Sec-WebSocket-Protocol: chat\r\n"
              "\r\n");

    EXPECT_FALSE(Handshake::clientRequest("/a b", "example.org", {}, sampleKey));
    EXPECT_FALSE(Handshake::clientRequest("/", "example.org\r\nX: y", {}, sampleKey));
    EXPECT_FALSE(Handshake::clientRequest("", "example.org", {}, sampleKey));
    EXPECT_FALSE(Handshake::clientRequest("/", "example.org", {}, "short"));
}

TEST(WebSocketHandshake, ValidatesTheServerAnswer) {
    const Handshake::Fields good = {
        {"Upgrade", "WebSocket"}, {"Connection", "upgrade"}, {"Sec-WebSocket-Accept", sampleAccept}};
    const Handshake::Fields offered = {{"Sec-WebSocket-Protocol", "chat, superchat"}};
    struct Row {
        const char* what;
        int status;
        Handshake::Fields fields;
        Handshake::Fields requestFields;
        std::optional<Error> expected;
    };
    auto with = [&](Handshake::Fields extra) {
        auto fields = good;
        fields.insert(fields.end(), extra.begin(), extra.end());
        return fields;
    };
    const std::vector<Row> rows = {
        {"good", 101, good, {}, std::nullopt},
        {"offered subprotocol chosen", 101, with({{"Sec-WebSocket-Protocol", "superchat"}}), offered, std::nullopt},
        {"not 101", 200, good, {}, Error::notSwitchingProtocols},
        {"no Upgrade", 101, {{"Connection", "Upgrade"}, {"Sec-WebSocket-Accept", sampleAccept}}, {}, Error::missingUpgrade},
        {"no Connection", 101, {{"Upgrade", "websocket"}, {"Sec-WebSocket-Accept", sampleAccept}}, {}, Error::missingConnectionUpgrade},
        {"no accept", 101, {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}, {}, Error::badAccept},
        {"accept of another key", 101,
         {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Accept", Handshake::acceptKey("AAAAAAAAAAAAAAAAAAAAAA==")}},
         {}, Error::badAccept},
        {"extension never offered", 101, with({{"Sec-WebSocket-Extensions", "permessage-deflate"}}), {}, Error::unofferedExtension},
        {"subprotocol never offered", 101, with({{"Sec-WebSocket-Protocol", "chat"}}), {}, Error::unofferedProtocol},
        {"subprotocol not among those offered", 101, with({{"Sec-WebSocket-Protocol", "other"}}), offered, Error::unofferedProtocol},
        {"two subprotocols chosen", 101, with({{"Sec-WebSocket-Protocol", "chat, superchat"}}), offered, Error::unofferedProtocol},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Handshake::Response response;
        response.statusCode = row.status;
        response.fields = row.fields;
        EXPECT_EQ(Handshake::validateResponse(response, sampleKey, row.requestFields), row.expected);
    }
}

TEST(WebSocketHandshake, ValidatesTheClientRequest) {
    auto request = [](Handshake::Fields fields, std::string method = "GET", int minor = 1) {
        Handshake::Request r;
        r.method = std::move(method);
        r.target = "/";
        r.versionMinor = minor;
        r.fields = std::move(fields);
        return r;
    };
    const Handshake::Fields good = {{"Host", "example.org"},
                                    {"Upgrade", "websocket"},
                                    {"Connection", "keep-alive, Upgrade"},
                                    {"Sec-WebSocket-Key", sampleKey},
                                    {"Sec-WebSocket-Version", "13"}};
    auto without = [&](std::string_view name) {
        Handshake::Fields fields;
        for (const auto& f : good) {
            if (f.first != name) fields.push_back(f);
        }
        return fields;
    };
    auto replacing = [&](std::string_view name, std::string value) {
        auto fields = without(name);
        fields.emplace_back(std::string(name), std::move(value));
        return fields;
    };
    struct Row {
        const char* what;
        Handshake::Request request;
        std::optional<Error> expected;
    };
    const std::vector<Row> rows = {
        {"good", request(good), std::nullopt},
        {"POST", request(good, "POST"), Error::notGetRequest},
        {"HTTP/1.0", request(good, "GET", 0), Error::oldHttpVersion},
        {"no Upgrade", request(without("Upgrade")), Error::missingUpgrade},
        {"Upgrade to something else", request(replacing("Upgrade", "h2c")), Error::missingUpgrade},
        {"no Connection: Upgrade", request(replacing("Connection", "keep-alive")), Error::missingConnectionUpgrade},
        {"no key", request(without("Sec-WebSocket-Key")), Error::badKey},
        {"key not 16 bytes", request(replacing("Sec-WebSocket-Key", "dGhlIHNhbXBsZQ==")), Error::badKey},
        {"two keys", request([&] { auto f = good; f.emplace_back("Sec-WebSocket-Key", sampleKey); return f; }()), Error::badKey},
        {"version 8", request(replacing("Sec-WebSocket-Version", "8")), Error::unsupportedVersion},
        {"no version", request(without("Sec-WebSocket-Version")), Error::unsupportedVersion},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(Handshake::validateRequest(row.request), row.expected);
    }
}

TEST(WebSocketHandshake, ServerResponseLeavesOutFieldsItOwns) {
    const auto response = Handshake::serverResponse(
        sampleKey, {{"Sec-WebSocket-Protocol", "chat"},
                    {"Sec-WebSocket-Accept", "stale"},
                    {"Connection", "close"},
                    {"Sec-WebSocket-Extensions", "permessage-deflate"},
                    {"Set-Cookie", "a=1"},
                    {"X-Split", "a\nb"}});
    EXPECT_EQ(response,
              "HTTP/1.1 101 Switching Protocols\r\n"
              "Upgrade: websocket\r\n"
              "Connection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
              "Sec-WebSocket-Protocol: chat\r\n"
              "Set-Cookie: a=1\r\n"
              "\r\n");
}

TEST(WebSocketHandshake, ParsesHeadsFromAByteStream) {
    using Status = Handshake::Parsed<Handshake::Response>::Status;
    const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nX-Empty:\r\nX-Pad:  v a l  \r\n\r\n";
    const std::string stream = head + "\x81\x02hi";
    for (std::size_t cut = 0; cut < head.size(); ++cut) {
        EXPECT_EQ(Handshake::parseResponse(stream.substr(0, cut)).status, Status::incomplete) << cut;
    }
    const auto parsed = Handshake::parseResponse(stream);
    ASSERT_EQ(parsed.status, Status::complete);
    EXPECT_EQ(parsed.length, head.size());
    EXPECT_EQ(parsed.head.statusCode, 101);
    EXPECT_EQ(parsed.head.reason, "Switching Protocols");
    EXPECT_EQ(parsed.head.fields, (Handshake::Fields{{"Upgrade", "websocket"}, {"X-Empty", ""}, {"X-Pad", "v a l"}}));

    // Bare line feeds are read as line ends too.
    const auto request = Handshake::parseRequest("GET /x?y HTTP/1.1\nHost: a\n\n");
    ASSERT_EQ(request.status, Handshake::Parsed<Handshake::Request>::Status::complete);
    EXPECT_EQ(request.head.method, "GET");
    EXPECT_EQ(request.head.target, "/x?y");
    EXPECT_EQ(request.head.fields, (Handshake::Fields{{"Host", "a"}}));

    struct Row {
        const char* what;
        std::string bytes;
        Error error;
    };
    const std::vector<Row> badResponses = {
        {"folded field", "HTTP/1.1 101 OK\r\nUpgrade: web\r\n socket\r\n\r\n", Error::malformedHead},
        {"space before colon", "HTTP/1.1 101 OK\r\nUpgrade : websocket\r\n\r\n", Error::malformedHead},
        {"no colon", "HTTP/1.1 101 OK\r\nUpgrade\r\n\r\n", Error::malformedHead},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", Error::malformedHead},
        {"status not three digits", "HTTP/1.1 1010 OK\r\n\r\n", Error::malformedHead},
        {"stray carriage return", "HTTP/1.1 101 OK\r\nA: b\rc\r\n\r\n", Error::malformedHead},
        {"NUL in a value", "HTTP/1.1 101 OK\r\nA: b\0c\r\n\r\n"s, Error::malformedHead},
        {"blank first line", "\r\nHTTP/1.1 101 OK\r\n\r\n", Error::malformedHead},
        {"endless head", "HTTP/1.1 101 OK\r\n" + std::string(200, 'a'), Error::headTooLarge},
    };
    for (const auto& row : badResponses) {
        SCOPED_TRACE(row.what);
        const auto result = Handshake::parseResponse(row.bytes, 128);
        EXPECT_EQ(result.status, Status::failed);
        EXPECT_EQ(result.error, row.error);
    }
    EXPECT_EQ(Handshake::parseRequest("GET / HTTP/1.1 extra\r\n\r\n").status,
              Handshake::Parsed<Handshake::Request>::Status::failed);
    EXPECT_EQ(Handshake::parseRequest("GET\r\n\r\n").status, Handshake::Parsed<Handshake::Request>::Status::failed);
}
