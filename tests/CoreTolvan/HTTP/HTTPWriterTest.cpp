#include "CoreTolvan/HTTP/HTTPWriter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CoreTolvan/HTTP/HTTPParser.h"

namespace CoreTolvan {
namespace {

using BodyType = HTTPWriter::BodyType;

std::span<const std::uint8_t> bytesOf(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string text(const std::vector<std::uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

class Sink final : public HTTPWriterDelegate {
public:
    void write(std::span<const std::uint8_t> bytes) override { writes.emplace_back(bytes.begin(), bytes.end()); }
    void didEnd() override { ++ends; }

    std::string all() const
    {
        std::string joined;
        for (const auto& w : writes)
            joined += w;
        return joined;
    }

    std::vector<std::string> writes;
    int ends = 0;
};

struct WriterFixture {
    std::shared_ptr<Sink> sink = std::make_shared<Sink>();
    HTTPWriter writer;

    explicit WriterFixture(HttpVersion version = {1, 1}) : writer(sink, version) {}
};

TEST(HTTPWriterTest, HeadNormalisation)
{
    struct Case {
        const char* what;
        HttpHeaderCollection headers;
        std::optional<BodyType> bodyType;
        std::string expectedLines;
    } cases[] = {
        {"connection fields in any spelling are replaced",
         {{"connection", "keep-alive"}, {"Host", "a"}, {"PROXY-CONNECTION", "keep-alive"}, {"Accept", "*/*"}},
         std::nullopt,
         "Host: a\r\nAccept: */*\r\nProxy-Connection: close\r\nConnection: close\r\n"},
        {"content coding is dropped",
         {{"Content-Encoding", "gzip"}, {"content-encoding", "br"}, {"Content-Type", "text/html"}},
         BodyType::contentLength(5),
         "Content-Type: text/html\r\nProxy-Connection: close\r\nConnection: close\r\nContent-Length: 5\r\n"},
        {"contentLength(0) removes a caller's Transfer-Encoding",
         {{"Transfer-Encoding", "chunked"}, {"content-length", "99"}},
         BodyType::contentLength(0),
         "Proxy-Connection: close\r\nConnection: close\r\nContent-Length: 0\r\n"},
        {"chunked removes every Content-Length",
         {{"Content-Length", "1"}, {"X-A", "b"}, {"CONTENT-LENGTH", "2"}, {"transfer-encoding", "gzip"}},
         BodyType::chunked(),
         "X-A: b\r\nProxy-Connection: close\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n"},
        {"without a body type the length fields stay",
         {{"Content-Length", "12"}, {"Connection", "keep-alive"}, {"Transfer-Encoding", "chunked"}},
         std::nullopt,
         "Content-Length: 12\r\nTransfer-Encoding: chunked\r\nProxy-Connection: close\r\nConnection: close\r\n"},
    };
    for (auto& c : cases) {
        WriterFixture f;
        f.writer.writeResponseHead(200, "OK", c.headers, c.bodyType);
        ASSERT_EQ(f.sink->writes.size(), 3u) << c.what;
        EXPECT_EQ(f.sink->writes[0], "HTTP/1.1 200 OK\r\n") << c.what;
        EXPECT_EQ(f.sink->writes[1], c.expectedLines) << c.what;
        EXPECT_EQ(f.sink->writes[2], "\r\n") << c.what;
        EXPECT_EQ(f.writer.state(), HTTPWriter::State::writingBody);
        EXPECT_EQ(f.writer.bodyType(), c.bodyType);
    }
}

TEST(HTTPWriterTest, ResponseStatusLine)
{
    struct Case {
        HttpVersion requestVersion;
        std::uint32_t code;
        std::optional<std::string_view> reason;
        std::string expected;
    } cases[] = {
        {{1, 0}, 200, std::nullopt, "HTTP/1.0 200 OK\r\n"},
        {{0, 0}, 404, std::nullopt, "HTTP/0.0 404 Not Found\r\n"},
        {{0, 1}, 200, "Fine", "HTTP/0.1 200 Fine\r\n"},
        {{2, 0}, 200, std::nullopt, "HTTP/1.1 200 OK\r\n"},
        {{0, 9}, 200, std::nullopt, "HTTP/1.1 200 OK\r\n"},
        {{1, 1}, 299, std::nullopt, "HTTP/1.1 299 Unknown\r\n"},
        {{1, 1}, 200, "", "HTTP/1.1 200 \r\n"},
        {{1, 1}, 404, "Gone Fishing", "HTTP/1.1 404 Gone Fishing\r\n"},
    };
    for (const auto& c : cases) {
        WriterFixture f(c.requestVersion);
        f.writer.writeResponseHead(c.code, c.reason, std::nullopt, std::nullopt);
        EXPECT_EQ(f.sink->writes.at(0), c.expected);
    }
}

TEST(HTTPWriterTest, RequestLine)
{
    WriterFixture f({1, 0});
    f.writer.writeRequestHead("post", "http://example.com/a b?c", HttpHeaderCollection{{"Host", "example.com"}},
                              BodyType::contentLength(2));
    EXPECT_EQ(f.sink->writes.at(0), "POST http://example.com/a b?c HTTP/1.0\r\n");
    EXPECT_EQ(f.sink->writes.at(1), "Host: example.com\r\nProxy-Connection: close\r\nConnection: close\r\nContent-Length: 2\r\n");
}

TEST(HTTPWriterTest, ChunkedBody)
{
    WriterFixture f;
    f.writer.writeResponseHead(200, std::nullopt, std::nullopt, BodyType::chunked());
    f.sink->writes.clear();
    f.writer.writeBody(bytesOf("hello"));
    f.writer.writeBody(bytesOf(std::string(26, 'z')));
    f.writer.writeBody(bytesOf("!"));
    EXPECT_EQ(f.sink->ends, 0);
    f.writer.end();
    EXPECT_EQ(f.sink->writes, (std::vector<std::string>{"5\r\nhello\r\n", "1A\r\n" + std::string(26, 'z') + "\r\n",
                                                         "1\r\n!\r\n", "0\r\n\r\n"}));
    EXPECT_EQ(f.sink->ends, 1);
    EXPECT_EQ(f.writer.state(), HTTPWriter::State::end);
}

TEST(HTTPWriterTest, EmptyPieceDoesNotEndAChunkedBody)
{
    WriterFixture f;
    f.writer.writeResponseHead(200, std::nullopt, std::nullopt, BodyType::chunked());
    f.sink->writes.clear();
    f.writer.writeBody(bytesOf("ab"));
    f.writer.writeBody({});
    f.writer.writeBody(bytesOf("cd"));
    f.writer.end();
    EXPECT_EQ(f.sink->all(), "2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n");
}

TEST(HTTPWriterTest, LengthFramedBodyGoesOutAsIs)
{
    WriterFixture f;
    f.writer.writeResponseHead(200, std::nullopt, std::nullopt, BodyType::contentLength(6));
    f.sink->writes.clear();
    f.writer.writeBody(bytesOf("abc"));
    f.writer.writeBody({});
    f.writer.writeBody(bytesOf("def"));
    f.writer.end();
    EXPECT_EQ(f.sink->all(), "abcdef");
    EXPECT_EQ(f.sink->ends, 1);
}

TEST(HTTPWriterTest, CallsOutOfOrderThrowAndSendNothing)
{
    {
        WriterFixture f;
        EXPECT_THROW(f.writer.writeBody(bytesOf("x")), HTTPWriter::TimingError);
        EXPECT_THROW(f.writer.end(), HTTPWriter::TimingError);
        EXPECT_TRUE(f.sink->writes.empty());
        EXPECT_EQ(f.writer.state(), HTTPWriter::State::inital);
    }
    {
        WriterFixture f;
        f.writer.writeResponseHead(200, std::nullopt, std::nullopt, BodyType::chunked());
        const auto written = f.sink->writes.size();
        EXPECT_THROW(f.writer.writeResponseHead(200, std::nullopt, std::nullopt, std::nullopt), HTTPWriter::TimingError);
        EXPECT_THROW(f.writer.writeRequestHead("GET", "/", std::nullopt, std::nullopt), HTTPWriter::TimingError);
        EXPECT_THROW(f.writer.writeHead(bytesOf("X\r\n"), std::nullopt, std::nullopt), HTTPWriter::TimingError);
        EXPECT_EQ(f.sink->writes.size(), written);
        EXPECT_EQ(f.writer.state(), HTTPWriter::State::writingBody);
        f.writer.end();
        const auto afterEnd = f.sink->writes.size();
        EXPECT_THROW(f.writer.writeBody(bytesOf("x")), HTTPWriter::TimingError);
        EXPECT_THROW(f.writer.end(), HTTPWriter::TimingError);
        EXPECT_THROW(f.writer.writeResponseHead(200, std::nullopt, std::nullopt, std::nullopt), HTTPWriter::TimingError);
        EXPECT_EQ(f.sink->writes.size(), afterEnd);
        EXPECT_EQ(f.sink->ends, 1);
        EXPECT_EQ(f.writer.state(), HTTPWriter::State::end);
    }
}

TEST(HTTPWriterTest, LineBreaksAndNulCannotSplitTheMessage)
{
    struct Case {
        const char* what;
        std::function<void(HTTPWriter&)> call;
    } cases[] = {
        {"LF in a value", [](HTTPWriter& w) {
             w.writeResponseHead(200, std::nullopt, HttpHeaderCollection{{"X-A", "b\nX-Evil: 1"}}, std::nullopt);
         }},
        {"CR LF in a value", [](HTTPWriter& w) {
             w.writeResponseHead(200, std::nullopt, HttpHeaderCollection{{"X-A", "b\r\n\r\nHTTP/1.1 200 OK"}}, std::nullopt);
         }},
        {"bare CR in a value", [](HTTPWriter& w) {
             w.writeResponseHead(200, std::nullopt, HttpHeaderCollection{{"X-A", "b\rc"}}, std::nullopt);
         }},
        {"NUL in a value", [](HTTPWriter& w) {
             w.writeResponseHead(200, std::nullopt, HttpHeaderCollection{{"X-A", std::string("b\0c", 3)}}, std::nullopt);
         }},
        {"LF in a name", [](HTTPWriter& w) {
             w.writeResponseHead(200, std::nullopt, HttpHeaderCollection{{"X-A\nX-B", "c"}}, std::nullopt);
         }},
        {"CR LF in the request target", [](HTTPWriter& w) {
             w.writeRequestHead("GET", "/a HTTP/1.1\r\nHost: evil\r\n\r\nGET /b", std::nullopt, std::nullopt);
         }},
        {"LF in the method", [](HTTPWriter& w) { w.writeRequestHead("GET\n", "/", std::nullopt, std::nullopt); }},
        {"CR LF in the reason phrase", [](HTTPWriter& w) {
             w.writeResponseHead(200, "OK\r\nSet-Cookie: a=b", std::nullopt, std::nullopt);
         }},
        {"start line without its line end", [](HTTPWriter& w) { w.writeHead(bytesOf("HTTP/1.1 200 OK"), std::nullopt, std::nullopt); }},
        {"start line with two lines", [](HTTPWriter& w) {
             w.writeHead(bytesOf("HTTP/1.1 200 OK\r\nX: y\r\n"), std::nullopt, std::nullopt);
         }},
    };
    for (const auto& c : cases) {
        WriterFixture f;
        EXPECT_THROW(c.call(f.writer), HTTPWriter::InvalidHeadError) << c.what;
        EXPECT_TRUE(f.sink->writes.empty()) << c.what;
        EXPECT_EQ(f.writer.state(), HTTPWriter::State::inital) << c.what;
        // The writer is still usable for a sound head.
        f.writer.writeResponseHead(502, std::nullopt, std::nullopt, BodyType::contentLength(0));
        EXPECT_EQ(f.sink->writes.at(0), "HTTP/1.1 502 Bad Gateway\r\n") << c.what;
    }
    try {
        HTTPWriter::serializeResponse(200, "OK", HttpHeaderCollection{{"X-Name", "a\r\nb"}}, {});
        FAIL() << "no error";
    } catch (const HTTPWriter::InvalidHeadError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "The value of the header \"X-Name\" holds a line break or NUL character and cannot be written.");
    }
}

TEST(HTTPWriterTest, WriteResponse)
{
    HTTPResponseHead head{201, "Made", {1, 0}, {{"Content-Length", "999"}, {"Content-Encoding", "gzip"}, {"X-A", "b"}}};
    {
        WriterFixture f({1, 0});
        f.writer.writeResponse(head, bytesOf("body"), false);
        EXPECT_EQ(f.sink->all(), "HTTP/1.0 201 Made\r\nX-A: b\r\nProxy-Connection: close\r\nConnection: close\r\n"
                                 "Content-Length: 4\r\n\r\nbody");
        EXPECT_EQ(f.sink->ends, 1);
    }
    {
        // The answer to HEAD keeps the length of the resource.
        WriterFixture f;
        f.writer.writeResponse(head, {}, true);
        EXPECT_EQ(f.sink->all(), "HTTP/1.1 201 Made\r\nContent-Length: 999\r\nX-A: b\r\nProxy-Connection: close\r\n"
                                 "Connection: close\r\n\r\n");
        EXPECT_EQ(f.sink->ends, 1);
    }
    {
        // An empty reason in the head is written empty, not looked up.
        head.reasonPhrase = "";
        WriterFixture f;
        f.writer.writeResponse(head, {}, false);
        EXPECT_EQ(f.sink->writes.at(0), "HTTP/1.1 201 \r\n");
    }
}

// A status without content, or the answer to HEAD, is a head alone whatever framing and body the
// caller gives: a client that keeps its connection would read body bytes as its next answer.
TEST(HTTPWriterTest, AnswersWithoutContentAreAHeadAlone)
{
    const HttpHeaderCollection fields{{"Content-Length", "12"}, {"Transfer-Encoding", "chunked"}, {"X-A", "b"}};
    struct Case {
        const char* what;
        std::uint32_t status;
        bool answersHead;
        std::optional<BodyType> bodyType;
        std::string expectedLines;
    } cases[] = {
        {"204: no length fields", 204, false, BodyType::contentLength(12),
         "X-A: b\r\nProxy-Connection: close\r\nConnection: close\r\n"},
        {"1xx: no length fields", 103, false, BodyType::chunked(),
         "X-A: b\r\nProxy-Connection: close\r\nConnection: close\r\n"},
        {"304: the representation's length, no transfer coding", 304, false, BodyType::chunked(),
         "Content-Length: 12\r\nX-A: b\r\nProxy-Connection: close\r\nConnection: close\r\n"},
        {"205: an empty content stated, whatever the framing asked for", 205, false, BodyType::contentLength(12),
         "X-A: b\r\nProxy-Connection: close\r\nConnection: close\r\nContent-Length: 0\r\n"},
        {"205 chunked: an empty content stated", 205, false, BodyType::chunked(),
         "X-A: b\r\nProxy-Connection: close\r\nConnection: close\r\nContent-Length: 0\r\n"},
        {"HEAD: the framing asked for", 200, true, BodyType::chunked(),
         "X-A: b\r\nProxy-Connection: close\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriterFixture f;
        HTTPWriter writer(f.sink, {1, 1}, c.answersHead);
        writer.writeResponseHead(c.status, "R", fields, c.bodyType);
        writer.writeBody(bytesOf("hello world\n"));
        writer.end();
        EXPECT_EQ(f.sink->all(), "HTTP/1.1 " + std::to_string(c.status) + " R\r\n" + c.expectedLines + "\r\n");
        EXPECT_EQ(f.sink->ends, 1);
    }
    // The refusals of the WebSocket layer go out the same way.
    EXPECT_EQ(text(HTTPWriter::serializeResponse(204, "No Content", fields, bytesOf("body"))),
              "HTTP/1.1 204 No Content\r\nX-A: b\r\nProxy-Connection: close\r\nConnection: close\r\n\r\n");
    // A whole response, as the plain exchange writes it, with no head fields at all.
    WriterFixture reset;
    reset.writer.writeResponse({205, "Reset Content", {1, 1}, {}}, bytesOf("fourteen bytes"), false);
    EXPECT_EQ(reset.sink->all(),
              "HTTP/1.1 205 Reset Content\r\nProxy-Connection: close\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    WriterFixture head;
    head.writer.writeResponse({200, "OK", {1, 1}, {}}, bytesOf("body"), true);
    EXPECT_EQ(head.sink->all(), "HTTP/1.1 200 OK\r\nProxy-Connection: close\r\nConnection: close\r\n\r\n");
}

TEST(HTTPWriterTest, SerializeResponse)
{
    EXPECT_EQ(text(HTTPWriter::serializeResponse(400, "Bad request", std::nullopt, {})),
              "HTTP/1.1 400 Bad request\r\nProxy-Connection: close\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(text(HTTPWriter::serializeResponse(200, "OK", HttpHeaderCollection{{"Transfer-Encoding", "chunked"}},
                                                 bytesOf("hi"))),
              "HTTP/1.1 200 OK\r\nProxy-Connection: close\r\nConnection: close\r\nContent-Length: 2\r\n\r\nhi");
}

TEST(HTTPWriterTest, SerializedRequestParsesBack)
{
    const HTTPRequestHead head{"put", "http://example.com/x?y=1", {1, 0},
                               {{"Host", "example.com"}, {"X-Name", "café"}, {"Content-Encoding", "gzip"},
                                {"Transfer-Encoding", "chunked"}, {"Content-Length", "1"}}};
    const std::string body = "payload bytes";
    const auto bytes = HTTPWriter::serializeRequest(head, bytesOf(body));
    EXPECT_EQ(text(bytes), "PUT http://example.com/x?y=1 HTTP/1.0\r\nHost: example.com\r\nX-Name: café\r\n"
                           "Proxy-Connection: close\r\nConnection: close\r\nContent-Length: 13\r\n\r\npayload bytes");

    struct Reader final : HttpRequestParserDelegate {
        void didBeginMessage(HTTPParser&) override {}
        void didReceiveBody(HTTPParser&, std::span<const std::uint8_t> b) override { body.append(b.begin(), b.end()); }
        void didCompleteMessage(HTTPParser&) override { ++complete; }
        HeadersCompleteIndicator didReceiveRequestHead(HTTPParser&, HTTPRequestHead h, bool) override
        {
            parsed = std::move(h);
            return HeadersCompleteIndicator::Default;
        }
        HTTPRequestHead parsed;
        std::string body;
        int complete = 0;
    } reader;
    HTTPParser parser(&reader);
    EXPECT_EQ(parser.execute(bytes), bytes.size());
    EXPECT_EQ(reader.complete, 1);
    EXPECT_EQ(reader.parsed.method, "PUT");
    EXPECT_EQ(reader.parsed.url, head.url);
    EXPECT_EQ(reader.parsed.httpVersion, head.httpVersion);
    EXPECT_EQ(reader.parsed.headers.firstValue("X-Name"), "café");
    EXPECT_EQ(reader.body, body);
}

TEST(HTTPWriterTest, GoneDelegateStillAdvances)
{
    auto sink = std::make_shared<Sink>();
    HTTPWriter writer(sink, {1, 1});
    sink.reset();
    writer.writeResponseHead(200, std::nullopt, std::nullopt, BodyType::chunked());
    writer.writeBody(bytesOf("x"));
    EXPECT_NO_THROW(writer.end());
    EXPECT_EQ(writer.state(), HTTPWriter::State::end);
}

TEST(HTTPWriterTest, ContinueResponseData)
{
    const auto bytes = HTTPWriter::continueResponseData();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(bytes.size(), 25u);
}

} // namespace
} // namespace CoreTolvan
