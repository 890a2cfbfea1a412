// The HTTP codec's hot paths, each beside the bare C parser on the same bytes where one applies.

#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <http_parser.h>

#include "CoreTolvan/HTTP/HTTPParser.h"
#include "CoreTolvan/HTTP/HTTPWriter.h"

using namespace CoreTolvan;

namespace {

// About 500 bytes and 20 fields, as a browser sends through a proxy.
const std::string requestHead =
    "GET http://www.example.com/assets/scripts/application.min.js?v=20240117 HTTP/1.1\r\n"
    "Host: www.example.com\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0\r\n"
    "Accept: */*\r\n"
    "Accept-Language: en-GB,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Referer: http://www.example.com/\r\n"
    "Cookie: session=4f2a9c; theme=dark; consent=yes\r\n"
    "Proxy-Connection: keep-alive\r\n"
    "Connection: keep-alive\r\n"
    "Sec-Fetch-Dest: script\r\n"
    "Sec-Fetch-Mode: no-cors\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "Pragma: no-cache\r\n"
    "Cache-Control: no-cache\r\n"
    "If-None-Match: \"5e8c-61b2f\"\r\n"
    "If-Modified-Since: Tue, 16 Jan 2024 09:12:44 GMT\r\n"
    "DNT: 1\r\n"
    "TE: trailers\r\n"
    "X-Requested-With: XMLHttpRequest\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "\r\n";

// Content-Length: 0 ends each response at its blank line, so a parser kept across iterations meets
// the next copy as a new message. With no length given, a response runs until the connection
// closes, and the second copy would be taken as body. Set-Cookie appears twice, so a repeated name
// is part of the input.
const std::string responseHead =
    "HTTP/1.1 200 OK\r\n"
    "Date: Wed, 17 Jan 2024 10:22:31 GMT\r\n"
    "Server: nginx/1.24.0\r\n"
    "Content-Type: application/javascript; charset=utf-8\r\n"
    "Content-Length: 0\r\n"
    "Connection: keep-alive\r\n"
    "Cache-Control: public, max-age=31536000, immutable\r\n"
    "ETag: \"5e8c-61b2f\"\r\n"
    "Last-Modified: Tue, 16 Jan 2024 09:12:44 GMT\r\n"
    "Expires: Thu, 16 Jan 2025 10:22:31 GMT\r\n"
    "Vary: Accept-Encoding\r\n"
    "Accept-Ranges: bytes\r\n"
    "Age: 3120\r\n"
    "X-Cache: HIT\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "X-Frame-Options: SAMEORIGIN\r\n"
    "Strict-Transport-Security: max-age=63072000\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Timing-Allow-Origin: *\r\n"
    "Set-Cookie: seen=1; Path=/; HttpOnly\r\n"
    "Set-Cookie: ab=b; Path=/; Max-Age=86400\r\n"
    "\r\n";

// A whole multiple of readSize: 1048576 / 65536 = 16. The chunked write benchmark relies on this,
// since it sends whole pieces and reports exactly bodySize.
constexpr std::size_t bodySize = 1 << 20;
constexpr std::size_t readSize = 64 * 1024; // one socket read

// Builds one complete POST whose Content-Length comes from bodySize, so the message ends on its
// last 'b' and the same bytes can be parsed again straight after. The head pushes the total just
// over 1 MiB: cut by readSize it makes 16 full pieces and a short seventeenth.
std::string bodyRequest()
{
    std::string message = "POST http://upload.example.com/files HTTP/1.1\r\nHost: upload.example.com\r\n"
                          "Content-Type: application/octet-stream\r\nContent-Length: "
        + std::to_string(bodySize) + "\r\n\r\n";
    message.append(bodySize, 'b');
    return message;
}

// Views the text as bytes without copying, so the string behind it must outlive the span.
std::span<const std::uint8_t> bytesOf(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Takes every event and keeps the head alive until the next one, like an owner would.
class Sink final : public HttpRequestParserDelegate, public HttpResponseParserDelegate {
public:
    void didBeginMessage(HTTPParser&) override {}
    // Only lengths are added up, so the sink's own work stays small beside the parser's.
    void didReceiveBody(HTTPParser&, std::span<const std::uint8_t> bytes) override { bodyBytes += bytes.size(); }
    void didCompleteMessage(HTTPParser&) override { ++messages; }
    // The head arrives by value and is moved into place. Dropping the previous head happens here
    // too, and so counts towards the measured time.
    HeadersCompleteIndicator didReceiveRequestHead(HTTPParser&, HTTPRequestHead head, bool) override
    {
        request = std::move(head);
        return HeadersCompleteIndicator::Default;
    }
    HeadersCompleteIndicator didReceiveResponseHead(HTTPParser&, HTTPResponseHead head) override
    {
        response = std::move(head);
        return HeadersCompleteIndicator::Default;
    }

    // Both keep the latest head only, while the two counters below run on across iterations.
    HTTPRequestHead request;
    HTTPResponseHead response;
    std::size_t bodyBytes = 0;
    std::size_t messages = 0;
};

// The C parser with no callbacks: the floor for every parse benchmark.
void bareParse(benchmark::State& state, const std::string& input, http_parser_type type, std::size_t piece)
{
    http_parser_settings settings;
    http_parser_settings_init(&settings);
    http_parser parser;
    // One parser serves all iterations. That works because each input is a whole number of
    // messages, which leaves the parser ready for a new start line.
    http_parser_init(&parser, type);
    for (auto _ : state) {
        for (std::size_t at = 0; at < input.size(); at += piece) {
            // The last piece is cut to what remains, so the read never passes the end of the
            // input.
            const std::size_t n = std::min(piece, input.size() - at);
            // http_parser_execute returns how many bytes it took, and a smaller number means it
            // stopped early. Returning at once keeps a broken run from being reported as a fast
            // one.
            if (http_parser_execute(&parser, &settings, input.data() + at, n) != n) {
                state.SkipWithError("bare parser refused the input");
                return;
            }
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

// Delegate is the request or the response interface, and the pointer's type is what the HTTPParser
// constructor gets to see. The object behind it must be a Sink, because the downcast below is
// unchecked.
template <typename Delegate>
void wrappedParse(benchmark::State& state, const std::string& input, Delegate* delegate, std::size_t piece)
{
    // Built before the loop, so its construction is not timed and its state carries over from one
    // message to the next.
    HTTPParser parser(delegate);
    Sink& sink = static_cast<Sink&>(*delegate);
    for (auto _ : state) {
        for (std::size_t at = 0; at < input.size(); at += piece)
            parser.execute(bytesOf(std::string_view(input).substr(at, piece)));
        // Makes the count observable, so the compiler can't discard the work that leads to it.
        benchmark::DoNotOptimize(sink.messages);
    }
    // Same formula as in bareParse, so the two throughputs can be compared directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

// A piece as long as the input means one execute call per iteration.
void BM_BareParseRequestHead(benchmark::State& state) { bareParse(state, requestHead, HTTP_REQUEST, requestHead.size()); }
void BM_ParseRequestHead(benchmark::State& state)
{
    Sink sink;
    // Sink has two delegate bases, and the cast picks the request one. Without it the template
    // would deduce Sink itself.
    wrappedParse(state, requestHead, static_cast<HttpRequestParserDelegate*>(&sink), requestHead.size());
}

void BM_BareParseResponseHead(benchmark::State& state)
{
    bareParse(state, responseHead, HTTP_RESPONSE, responseHead.size());
}
void BM_ParseResponseHead(benchmark::State& state)
{
    Sink sink;
    wrappedParse(state, responseHead, static_cast<HttpResponseParserDelegate*>(&sink), responseHead.size());
}

void BM_BareParse1MiBBody(benchmark::State& state)
{
    // Static, because the library may call this function several times while it settles the
    // iteration count, and the message need be built only once.
    static const std::string input = bodyRequest();
    bareParse(state, input, HTTP_REQUEST, readSize);
}
void BM_Parse1MiBBody(benchmark::State& state)
{
    static const std::string input = bodyRequest();
    Sink sink;
    wrappedParse(state, input, static_cast<HttpRequestParserDelegate*>(&sink), readSize);
}

// The head arriving in small reads, where fragments must be stitched together.
void BM_BareParseRequestHeadIn16ByteReads(benchmark::State& state) { bareParse(state, requestHead, HTTP_REQUEST, 16); }
void BM_ParseRequestHeadIn16ByteReads(benchmark::State& state)
{
    Sink sink;
    wrappedParse(state, requestHead, static_cast<HttpRequestParserDelegate*>(&sink), 16);
}

class NullWriterSink final : public HTTPWriterDelegate {
public:
    // Counts everything the writer emits, framing included, and drops it.
    void write(std::span<const std::uint8_t> bytes) override { written += bytes.size(); }
    void didEnd() override {}
    std::size_t written = 0;
};

// Twenty fields. The Content-Length text repeats bodySize by hand, so change both together.
HttpHeaderCollection responseFields()
{
    return HttpHeaderCollection{
        {"Date", "Wed, 17 Jan 2024 10:22:31 GMT"}, {"Server", "nginx/1.24.0"},
        {"Content-Type", "application/javascript; charset=utf-8"}, {"Content-Length", "1048576"},
        {"Connection", "keep-alive"}, {"Cache-Control", "public, max-age=31536000, immutable"},
        {"ETag", "\"5e8c-61b2f\""}, {"Last-Modified", "Tue, 16 Jan 2024 09:12:44 GMT"},
        {"Expires", "Thu, 16 Jan 2025 10:22:31 GMT"}, {"Vary", "Accept-Encoding"},
        {"Accept-Ranges", "bytes"}, {"Age", "3120"}, {"X-Cache", "HIT"},
        {"X-Content-Type-Options", "nosniff"}, {"X-Frame-Options", "SAMEORIGIN"},
        {"Strict-Transport-Security", "max-age=63072000"}, {"Access-Control-Allow-Origin", "*"},
        {"Timing-Allow-Origin", "*"}, {"Set-Cookie", "seen=1; Path=/; HttpOnly"},
        {"Content-Encoding", "gzip"},
    };
}

void BM_WriteResponseHead(benchmark::State& state)
{
    const auto sink = std::make_shared<NullWriterSink>();
    const HttpHeaderCollection fields = responseFields();
    for (auto _ : state) {
        // A new writer for each head, so its construction is timed as well. The sink is shared,
        // and its count grows over the whole run.
        HTTPWriter writer(sink, {1, 1});
        writer.writeResponseHead(200, std::nullopt, fields, HTTPWriter::BodyType::contentLength(bodySize));
    }
    // The size of a written head is not known here, so the total comes from the sink instead of
    // iterations times a length.
    state.SetBytesProcessed(static_cast<std::int64_t>(sink->written));
}

void BM_WriteChunked1MiBBody(benchmark::State& state)
{
    const auto sink = std::make_shared<NullWriterSink>();
    const std::vector<std::uint8_t> piece(readSize, 'c');
    for (auto _ : state) {
        HTTPWriter writer(sink, {1, 1});
        writer.writeResponseHead(200, std::nullopt, std::nullopt, HTTPWriter::BodyType::chunked());
        // Sixteen pieces of 65536 bytes reach bodySize exactly.
        for (std::size_t sent = 0; sent < bodySize; sent += piece.size())
            writer.writeBody(piece);
        // A chunked body announces no length in advance, so its end has to be written explicitly.
        writer.end();
    }
    // Counts body bytes only, leaving out the head and the chunk framing.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bodySize));
}

// The 20 response fields and 10 numbered ones, X-Extra-Field-0 to X-Extra-Field-9.
HttpHeaderCollection thirtyFields()
{
    HttpHeaderCollection fields = responseFields();
    for (int i = 0; i < 10; ++i)
        fields.items.push_back({"X-Extra-Field-" + std::to_string(i), "value " + std::to_string(i)});
    return fields;
}

// Replacing a field: every item is compared, one removed, one appended.
void BM_SetValueReplace30Fields(benchmark::State& state)
{
    HttpHeaderCollection fields = thirtyFields();
    for (auto _ : state) {
        // The value comes first, then the name. The collection lives across iterations, so after
        // the first pass each call replaces the field the previous one appended, and the count
        // stays at 30.
        fields.setValue("close", "connection");
        benchmark::DoNotOptimize(fields.items.data());
    }
}

// Removing a field that is not there: a scan of all 30 names.
void BM_SetValueRemoveAbsent30Fields(benchmark::State& state)
{
    HttpHeaderCollection fields = thirtyFields();
    for (auto _ : state) {
        // No value asks for removal. Neither list holds this name, so the fields stay as they are
        // and each iteration does the same scan.
        fields.setValue(std::nullopt, "Transfer-Encoding");
        benchmark::DoNotOptimize(fields.items.data());
    }
}

} // namespace

// Benchmarks run in the order they are registered, which puts each bare parse right above its
// wrapped counterpart in the report.
BENCHMARK(BM_BareParseRequestHead);
BENCHMARK(BM_ParseRequestHead);
BENCHMARK(BM_BareParseRequestHeadIn16ByteReads);
BENCHMARK(BM_ParseRequestHeadIn16ByteReads);
BENCHMARK(BM_BareParseResponseHead);
BENCHMARK(BM_ParseResponseHead);
BENCHMARK(BM_BareParse1MiBBody);
BENCHMARK(BM_Parse1MiBBody);
BENCHMARK(BM_WriteResponseHead);
BENCHMARK(BM_WriteChunked1MiBBody);
BENCHMARK(BM_SetValueReplace30Fields);
BENCHMARK(BM_SetValueRemoveAbsent30Fields);
