/*
 * Feeds HTTPParser whole and cut-up byte streams and checks the events it reports, the number of
 * bytes it takes and the errors it throws. A Recorder serves as delegate for requests and
 * responses and writes the events into a transcript. The feed helper runs one input with given
 * cuts and condenses the run into an Outcome; expectSplitInvariant repeats it with other cuts and
 * demands an equal Outcome. Tests that look at one call or one head use a Recorder and a parser
 * directly. The Recorder is declared before its parser, so that the delegate outlives the parser.
 */
#include "CoreTolvan/HTTP/HTTPParser.h"

#include "tests/Support/TestFiles.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace CoreTolvan {
namespace {

// Gives a view without copying, so the text must live until the call that reads it returns. A
// temporary string inside the same expression does.
std::span<const std::uint8_t> bytesOf(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Records every event as text, merging consecutive body pieces, so that runs over different
// splits of the same input can be compared.
class Recorder final : public HttpRequestParserDelegate, public HttpResponseParserDelegate {
public:
    // Hooks a test may set. Without one, the head is answered with Default and completion triggers
    // nothing further.
    std::function<HeadersCompleteIndicator(const HTTPRequestHead&)> requestAnswer;
    std::function<HeadersCompleteIndicator(const HTTPResponseHead&)> responseAnswer;
    std::function<void(HTTPParser&)> onComplete;

    std::string transcript;
    std::vector<HTTPRequestHead> requests;
    std::vector<bool> upgrades;
    std::vector<HTTPResponseHead> responses;
    std::vector<std::string> bodies; // one per message
    // Counts calls, which the transcript hides by merging; it depends on the cuts and so stays out
    // of Outcome.
    std::size_t bodyPieces = 0;
    std::size_t completed = 0;
    // Set once a head hands the rest of the stream to another protocol.
    bool streamTakenOver = false;

    void didBeginMessage(HTTPParser&) override
    {
        transcript += "begin\n";
        bodies.emplace_back();
        inBody_ = false;
    }

    void didReceiveBody(HTTPParser&, std::span<const std::uint8_t> bytes) override
    {
        ++bodyPieces;
        // The label is written before the first piece only, so "ab" then "c" reads "body:abc",
        // just like one piece.
        if (!inBody_)
            transcript += "body:";
        inBody_ = true;
        transcript.append(bytes.begin(), bytes.end());
        if (bodies.empty())
            bodies.emplace_back();
        bodies.back().append(bytes.begin(), bytes.end());
    }

    void didCompleteMessage(HTTPParser& parser) override
    {
        // The leading line break ends the body text. Without a body it leaves an empty line after
        // the headers.
        transcript += "\ncomplete\n";
        inBody_ = false;
        ++completed;
        // Comes last, since the hook may destroy the parser; nothing may use the parser after it.
        if (onComplete)
            onComplete(parser);
    }

    HeadersCompleteIndicator didReceiveRequestHead(HTTPParser&, HTTPRequestHead head, bool isUpgrade) override
    {
        transcript += "request " + head.method + " " + head.url + " " + head.httpVersion.description()
            + (isUpgrade ? " upgrade" : "") + "\n" + head.headers.description() + "\n";
        // The transcript and the answer both read the head, so they come before the move into
        // requests.
        const auto answer = requestAnswer ? requestAnswer(head) : HeadersCompleteIndicator::Default;
        // Either an upgrade or this answer ends HTTP on the stream, and feed then stops. Every new
        // head sets the flag afresh.
        streamTakenOver = isUpgrade || answer == HeadersCompleteIndicator::NoBodyOrFurtherResponses;
        requests.push_back(std::move(head));
        upgrades.push_back(isUpgrade);
        return answer;
    }

    HeadersCompleteIndicator didReceiveResponseHead(HTTPParser&, HTTPResponseHead head) override
    {
        transcript += "response " + std::to_string(head.statusCode) + " " + head.reasonPhrase + " "
            + head.httpVersion.description() + "\n" + head.headers.description() + "\n";
        const auto answer = responseAnswer ? responseAnswer(head) : HeadersCompleteIndicator::Default;
        streamTakenOver = answer == HeadersCompleteIndicator::NoBodyOrFurtherResponses;
        responses.push_back(std::move(head));
        return answer;
    }

private:
    bool inBody_ = false;
};

// What a run must reproduce however its input was cut. The comparison covers the three fields, so
// anything that varies with the cuts has to stay out.
struct Outcome {
    std::string transcript;
    std::size_t consumed = 0; // up to where the parser took the stream
    std::string error;        // the library's error name, or empty

    bool operator==(const Outcome&) const = default;
};

// Feeds `input` in pieces ending at the given offsets, as an owner would: once a head hands the
// stream over, the rest is not fed.
Outcome feed(std::string_view input, const std::vector<std::size_t>& cuts,
             HttpMessageType type = HttpMessageType::request, bool endOfStream = false)
{
    Recorder recorder;
    std::optional<HTTPParser> parser;
    // Recorder has both delegate types as bases, so the cast picks the constructor and with it the
    // kind of message to parse.
    if (type == HttpMessageType::request)
        parser.emplace(static_cast<HttpRequestParserDelegate*>(&recorder));
    else
        parser.emplace(static_cast<HttpResponseParserDelegate*>(&recorder));
    Outcome outcome;
    std::size_t offset = 0;
    try {
        std::vector<std::size_t> ends = cuts;
        // The input's end is the last cut, so no cuts at all means one call with the whole input.
        ends.push_back(input.size());
        for (std::size_t end : ends) {
            if (end <= offset) // no bytes would mean the end of the stream
                continue;
            const auto piece = input.substr(offset, end - offset);
            // Each read has its own buffer, spoilt once execute returns: the parser must not
            // keep pointing into it.
            std::vector<std::uint8_t> buffer(piece.begin(), piece.end());
            const std::size_t consumed = parser->execute(buffer);
            std::fill(buffer.begin(), buffer.end(), std::uint8_t{'#'});
            offset += consumed;
            // The flag is needed besides the count: when a piece ends exactly with the head, the
            // parser takes all of it, yet the next bytes belong to another protocol.
            if (consumed < piece.size() || recorder.streamTakenOver)
                break;
        }
        // An empty call tells the parser that the stream has ended, which completes a body without
        // a stated length. A stream that was handed over gets no such call.
        if (endOfStream && !recorder.streamTakenOver)
            parser->execute({});
    } catch (const HttpParserExecuteError& error) {
        outcome.error = error.name();
    }
    outcome.transcript = recorder.transcript;
    // After an error the offset would depend on the cuts. If byte 30 is refused, it is 0 for one
    // whole call but 29 byte by byte, so 0 is reported for both.
    outcome.consumed = outcome.error.empty() ? offset : 0;
    return outcome;
}

std::vector<std::size_t> everyByte(std::size_t size)
{
    // Size 3 gives cuts 1 and 2, and feed adds the 3. Sizes 0 and 1 give none.
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < size; ++i)
        cuts.push_back(i);
    return cuts;
}

std::vector<std::size_t> randomCuts(std::size_t size, std::mt19937& random)
{
    std::vector<std::size_t> cuts;
    if (size < 2)
        return cuts;
    // Steps of at least 1 keep the cuts ascending and the loop finite. For size 20 they range from
    // 1 to 5; for size 3 the quarter is 0 and is raised to 1, because the upper bound may not lie
    // below the lower.
    std::uniform_int_distribution<std::size_t> step(1, std::max<std::size_t>(1, size / 4));
    for (std::size_t at = step(random); at < size; at += step(random))
        cuts.push_back(at);
    return cuts;
}

// The outcome must not depend on how the bytes were split.
void expectSplitInvariant(std::string_view input, const Outcome& whole, HttpMessageType type = HttpMessageType::request,
                          bool endOfStream = false)
{
    EXPECT_EQ(feed(input, everyByte(input.size()), type, endOfStream), whole) << "byte by byte";
    // A fixed seed, so that a failing round can be run again with the same cuts.
    std::mt19937 random(1234);
    for (int round = 0; round < 20; ++round) {
        const auto cuts = randomCuts(input.size(), random);
        // Stops at the first bad round. ASSERT leaves this helper, not the test that called it.
        ASSERT_EQ(feed(input, cuts, type, endOfStream), whole) << "random split, round " << round;
    }
}

TEST(HTTPParserTest, CorpusOutcomesDoNotDependOnSplits)
{
    // Each corpus file needs one row here. Names are matched by exact text, and the error is the
    // library's own name for it.
    struct Expected {
        const char* file;
        const char* error;      // empty: parses
        std::size_t messages;   // completed messages
    } table[] = {
        {"lowercase-method.http", "HPE_INVALID_METHOD", 0},
        {"header-without-colon.http", "HPE_INVALID_HEADER_TOKEN", 0},
        {"nul-in-header-value.http", "HPE_INVALID_HEADER_TOKEN", 0},
        {"cr-in-header-value.http", "HPE_LF_EXPECTED", 0},
        {"content-length-and-chunked.http", "HPE_UNEXPECTED_CONTENT_LENGTH", 0},
        {"two-content-lengths.http", "HPE_UNEXPECTED_CONTENT_LENGTH", 0},
        {"transfer-coding-not-chunked.http", "HPE_INVALID_TRANSFER_ENCODING", 0},
        {"upgrade-with-transfer-coding-not-chunked.http", "HPE_INVALID_TRANSFER_ENCODING", 0},
        {"negative-content-length.http", "HPE_INVALID_CONTENT_LENGTH", 0},
        {"huge-content-length.http", "HPE_INVALID_CONTENT_LENGTH", 0},
        {"chunk-size-overflow.http", "HPE_INVALID_CONTENT_LENGTH", 0},
        {"chunk-size-not-hex.http", "HPE_INVALID_CHUNK_SIZE", 0},
        {"invalid-version.http", "HPE_INVALID_VERSION", 0},
        {"space-in-target.http", "HPE_INVALID_CONSTANT", 0},
        {"binary-garbage.http", "HPE_INVALID_METHOD", 0},
        {"tls-client-hello.http", "HPE_INVALID_METHOD", 0},
        {"space-before-colon.http", "", 1},
        {"bare-lf-line-ends.http", "", 1},
        {"obs-fold.http", "", 1},
        {"pipelined-chunked-with-trailer.http", "", 3},
        {"latin1-and-broken-utf8.http", "", 1},
        {"invalid-utf8-target.http", "", 1},
        {"empty-header-value.http", "", 1},
        {"connect-with-tunnel-bytes.http", "", 1},
        {"websocket-upgrade.http", "", 1},
        {"http09-request.http", "", 1},
    };
    const std::filesystem::path corpus = std::filesystem::path(TOLVAN_SOURCE_DIR) / "tests/CoreTolvan/HTTP/Corpus/HTTPParser";
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        ++files;
        const auto name = entry.path().filename().string();
        const auto row = std::find_if(std::begin(table), std::end(table), [&](const Expected& e) { return name == e.file; });
        ASSERT_NE(row, std::end(table)) << "corpus file without an expectation: " << name;
        SCOPED_TRACE(name);
        const std::string input = TolvanTest::readFile(entry.path());
        const Outcome whole = feed(input, {});
        EXPECT_EQ(whole.error, row->error);
        std::size_t completed = 0;
        // Messages are counted by the text that didCompleteMessage writes, so a corpus body
        // containing "complete" before a line break would be counted too.
        for (std::size_t at = whole.transcript.find("complete\n"); at != std::string::npos;
             at = whole.transcript.find("complete\n", at + 1))
            ++completed;
        EXPECT_EQ(completed, row->messages);
        expectSplitInvariant(input, whole);
    }
    // Files without a row failed above, so equal numbers mean that no row lacks its file.
    EXPECT_EQ(files, std::size(table));
}

TEST(HTTPParserTest, RequestHeadKeepsOrderSpellingAndDuplicates)
{
    Recorder recorder;
    HTTPParser parser(static_cast<HttpRequestParserDelegate*>(&recorder));
    const std::string_view input = "POST http://example.com/a?b=1 HTTP/1.0\r\n"
                                   "Host: example.com\r\n"
                                   "set-cookie: a=1\r\n"
                                   "Set-Cookie: b=2\r\n"
                                   "Content-Length: 3\r\n"
                                   "\r\n"
                                   "xyz";
    EXPECT_EQ(parser.execute(bytesOf(input)), input.size());
    ASSERT_EQ(recorder.requests.size(), 1u);
    const auto& head = recorder.requests[0];
    EXPECT_EQ(head.method, "POST");
    EXPECT_EQ(head.url, "http://example.com/a?b=1");
    EXPECT_EQ(head.httpVersion, (HttpVersion{1, 0}));
    // The two cookie fields stay apart, in order and with their own spelling; nothing is merged or
    // lower-cased.
    EXPECT_EQ(head.headers.description(), "Host: example.com\nset-cookie: a=1\nSet-Cookie: b=2\nContent-Length: 3");
    EXPECT_FALSE(recorder.upgrades[0]);
    EXPECT_EQ(recorder.bodies[0], "xyz");
    EXPECT_EQ(recorder.completed, 1u);
    EXPECT_EQ(parser.messageType(), HttpMessageType::request);
}

TEST(HTTPParserTest, TextSplitAcrossCallsIsOneItem)
{
    // Names are tokens (ASCII only); values and the target may hold multi-byte letters.
    const std::string input = "GET /caf\xC3\xA9 HTTP/1.1\r\nX-Long-Name: pr\xE2\x82\xACis\r\n\r\n";
    const std::size_t inName = input.find("Long");
    // The euro sign takes three bytes; adding 2 puts the cut between its second and third.
    const std::size_t inValue = input.find("\xE2\x82\xACis") + 2;
    const std::size_t inTarget = input.find("\xA9");
    for (const auto& cuts : {std::vector<std::size_t>{inName}, std::vector<std::size_t>{inValue},
                             std::vector<std::size_t>{inName, inValue}, std::vector<std::size_t>{inTarget}}) {
        const Outcome outcome = feed(input, cuts);
        EXPECT_EQ(outcome.error, "");
        // One head with whole texts: had a piece been delivered or decoded by itself, a letter
        // would be broken or an item doubled.
        EXPECT_EQ(outcome.transcript,
                  "begin\nrequest GET /caf\xC3\xA9 HTTP/1.1\nX-Long-Name: pr\xE2\x82\xACis\n\ncomplete\n");
    }
    // A letter outside ASCII in a name is not a token.
    EXPECT_EQ(feed("GET / HTTP/1.1\r\nX-Na\xC3\xA9: 1\r\n\r\n", {}).error, "HPE_INVALID_HEADER_TOKEN");
}

// Field values keep their bytes, UTF-8 or not, also when the head comes in pieces that cut
// through them.
TEST(HTTPParserTest, HeaderValuesKeepBytesThatAreNotUTF8)
{
    Recorder recorder;
    HTTPParser parser(static_cast<HttpRequestParserDelegate*>(&recorder));
    parser.execute(bytesOf("GET /\xFF HTTP/1.1\r\n"
                           "X-Latin: caf\xE9!\r\n"
                           "X-Empty:\r\n"
                           "X-Next: n\r\n"
                           "X-Cut: \xE2\x82\r\n"
                           "\r\n"));
    ASSERT_EQ(recorder.requests.size(), 1u);
    const auto& head = recorder.requests[0];
    EXPECT_EQ(head.url, ""); // a target that is not UTF-8 is dropped, not repaired
    ASSERT_EQ(head.headers.items.size(), 4u);
    EXPECT_EQ(head.headers.items[0].value, "caf\xE9!");
    // A field without a value still closes its item, so the next name starts a new one instead of
    // joining this one.
    EXPECT_EQ(head.headers.items[1].field, "X-Empty");
    EXPECT_EQ(head.headers.items[1].value, "");
    EXPECT_EQ(head.headers.items[2].field, "X-Next");
    EXPECT_EQ(head.headers.items[2].value, "n");
    EXPECT_EQ(head.headers.items[3].value, "\xE2\x82");

    const std::string latin = "GET / HTTP/1.1\r\nContent-Disposition: attachment; filename=\"caf\xE9.txt\"\r\n"
                              "X-Name: caf\xE9\r\n\r\n";
    // Starts at 1 and stays below the size so that neither half is empty, as an empty call would
    // mean the end of the stream. Steps of 7 move the cut through the whole head.
    for (std::size_t cut = 1; cut < latin.size(); cut += 7) {
        Recorder pieces;
        HTTPParser split(static_cast<HttpRequestParserDelegate*>(&pieces));
        split.execute(bytesOf(latin.substr(0, cut)));
        split.execute(bytesOf(latin.substr(cut)));
        ASSERT_EQ(pieces.requests.size(), 1u) << cut;
        ASSERT_EQ(pieces.requests[0].headers.items.size(), 2u) << cut;
        EXPECT_EQ(pieces.requests[0].headers.items[0].value, "attachment; filename=\"caf\xE9.txt\"") << cut;
        EXPECT_EQ(pieces.requests[0].headers.items[1].value, "caf\xE9") << cut;
    }
}

TEST(HTTPParserTest, RequestWithoutHeaderLines)
{
    Recorder recorder;
    HTTPParser parser(static_cast<HttpRequestParserDelegate*>(&recorder));
    parser.execute(bytesOf("GET / HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(recorder.requests.size(), 1u);
    EXPECT_TRUE(recorder.requests[0].headers.items.empty());
    EXPECT_EQ(recorder.completed, 1u);
}

TEST(HTTPParserTest, PipelinedRequestsInOneCall)
{
    Recorder recorder;
    HTTPParser parser(static_cast<HttpRequestParserDelegate*>(&recorder));
    const std::string_view input = "GET /1 HTTP/1.1\r\nHost: a\r\n\r\n"
                                   "POST /2 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n"
                                   "GET /3 HTTP/1.1\r\n\r\n";
    // One call works through three messages, and the return value is the whole input because none
    // of them hands the stream over.
    EXPECT_EQ(parser.execute(bytesOf(input)), input.size());
    // The third head has no fields, so its empty header text and the missing body leave two empty
    // lines.
    EXPECT_EQ(recorder.transcript, "begin\nrequest GET /1 HTTP/1.1\nHost: a\n\ncomplete\n"
                                   "begin\nrequest POST /2 HTTP/1.1\nTransfer-Encoding: chunked\nbody:abc\ncomplete\n"
                                   "begin\nrequest GET /3 HTTP/1.1\n\n\ncomplete\n");
    // The trailer belongs to no head.
    EXPECT_EQ(recorder.requests[2].headers.items.size(), 0u);
}

TEST(HTTPParserTest, ChunkedBodyArrivesWithoutFraming)
{
    // Sizes 5, 1 and 6 add up to the 12 characters of "hello world!". The size lines, the
    // extension after the semicolon and the closing zero chunk must not show up in the body.
    const std::string input = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "5\r\nhello\r\n1;name=value\r\n \r\n6\r\nworld!\r\n0\r\n\r\n";
    const Outcome whole = feed(input, {});
    EXPECT_EQ(whole.error, "");
    EXPECT_NE(whole.transcript.find("body:hello world!\ncomplete\n"), std::string::npos) << whole.transcript;
    expectSplitInvariant(input, whole);
}

TEST(HTTPParserTest, BodyPiecesArePassedOnAsTheyArrive)
{
    Recorder recorder;
    HTTPParser parser(static_cast<HttpRequestParserDelegate*>(&recorder));
    parser.execute(bytesOf("PUT / HTTP/1.1\r\nContent-Length: 20\r\n\r\n0123456789"));
    // Ten of the 20 announced bytes are here, and the delegate has them already; the parser
    // doesn't wait for the rest.
    EXPECT_EQ(recorder.bodies[0], "0123456789");
    EXPECT_EQ(recorder.completed, 0u);
    parser.execute(bytesOf("abcdefghij"));
    EXPECT_EQ(recorder.bodies[0], "0123456789abcdefghij");
    EXPECT_EQ(recorder.bodyPieces, 2u);
    EXPECT_EQ(recorder.completed, 1u);
}

TEST(HTTPParserTest, ErrorsCarryTheLibraryNameAndStick)
{
    Recorder recorder;
    HTTPParser parser(static_cast<HttpRequestParserDelegate*>(&recorder));
    try {
        parser.execute(bytesOf("GET / HTTP/1.1\r\nNo colon here\r\n\r\n"));
        FAIL() << "no error";
    } catch (const HttpParserExecuteError& error) {
        EXPECT_EQ(error.name(), "HPE_INVALID_HEADER_TOKEN");
        EXPECT_EQ(error.description(), "HTTPParser Error (HPE_INVALID_HEADER_TOKEN) invalid character in header");
        EXPECT_STREQ(error.what(), error.description().c_str());
    }
    // The stream is abandoned: even valid bytes fail now.
    for (int i = 0; i < 2; ++i) {
        // Two rounds, because a failed call must not clear the error either. The first error's
        // name is reported again, not one for the new bytes.
        try {
            parser.execute(bytesOf("GET / HTTP/1.1\r\n\r\n"));
            FAIL() << "no error";
        } catch (const HttpParserExecuteError& error) {
            EXPECT_EQ(error.name(), "HPE_INVALID_HEADER_TOKEN");
        }
    }
    EXPECT_TRUE(recorder.requests.empty());
}

TEST(HTTPParserTest, LowerCaseMethodIsRefused)
{
    // The first wrong letter moves from place one to three, so a method that starts right is
    // refused as well.
    for (const char* input : {"get / HTTP/1.1\r\n\r\n", "Get / HTTP/1.1\r\n\r\n", "GEt / HTTP/1.1\r\n\r\n"}) {
        const Outcome outcome = feed(input, {});
        EXPECT_EQ(outcome.error, "HPE_INVALID_METHOD") << input;
        EXPECT_EQ(outcome.transcript.find("request"), std::string::npos);
    }
}

TEST(HTTPParserTest, OversizedHeadIsRefused)
{
    // The library refuses a head of more than 80 KiB, whole or in pieces.
    std::string input = "GET / HTTP/1.1\r\n";
    // A filler line is 112 bytes, so the head ends up just above 100 KiB.
    while (input.size() < 100 * 1024)
        input += "X-Filler: " + std::string(100, 'f') + "\r\n";
    input += "\r\n";
    EXPECT_EQ(feed(input, {}).error, "HPE_HEADER_OVERFLOW");
    std::vector<std::size_t> cuts;
    // Pieces of 1000 bytes are far below the limit, so the size must be added up across calls.
    for (std::size_t at = 1000; at < input.size(); at += 1000)
        cuts.push_back(at);
    EXPECT_EQ(feed(input, cuts).error, "HPE_HEADER_OVERFLOW");

    // One endless header line, too.
    const std::string endless = "GET / HTTP/1.1\r\nX-Long: " + std::string(90 * 1024, 'a');
    // Here the line never ends; the limit has to act before a complete field exists.
    EXPECT_EQ(feed(endless, {}).error, "HPE_HEADER_OVERFLOW");

    // Just under the limit passes.
    std::string fits = "GET / HTTP/1.1\r\n";
    while (fits.size() < 70 * 1024)
        fits += "X-Filler: " + std::string(100, 'f') + "\r\n";
    fits += "\r\n";
    EXPECT_EQ(feed(fits, {}).error, "");
}

TEST(HTTPParserTest, NoBodyAnswerMakesTheBodyTheNextMessage)
{
    Recorder recorder;
    recorder.requestAnswer = [](const HTTPRequestHead& head) {
        return head.url == "/first" ? HeadersCompleteIndicator::NoBody : HeadersCompleteIndicator::Default;
    };
    HTTPParser parser(static_cast<HttpRequestParserDelegate*>(&recorder));
    // The length 18 matches "GET /next HTTP/1.1" exactly. With the Default answer these bytes
    // would be taken as the body; with NoBody they begin the second message.
    const std::string_view input = "HEAD /first HTTP/1.1\r\nContent-Length: 18\r\n\r\nGET /next HTTP/1.1\r\n\r\n";
    EXPECT_EQ(parser.execute(bytesOf(input)), input.size());
    ASSERT_EQ(recorder.requests.size(), 2u);
    EXPECT_EQ(recorder.requests[1].url, "/next");
    EXPECT_EQ(recorder.completed, 2u);
    EXPECT_EQ(recorder.bodyPieces, 0u);
}

TEST(HTTPParserTest, ConnectStopsAtTheEndOfTheHead)
{
    const std::string_view head = "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n";
    const std::string input = std::string(head) + "\x16\x03\x01 tls bytes";
    Recorder recorder;
    HTTPParser parser(static_cast<HttpRequestParserDelegate*>(&recorder));
    // The parser stops right behind the head. The caller needs this count to pass the remaining
    // bytes to the tunnel.
    EXPECT_EQ(parser.execute(bytesOf(input)), head.size());
    ASSERT_EQ(recorder.requests.size(), 1u);
    EXPECT_EQ(recorder.requests[0].method, "CONNECT");
    EXPECT_EQ(recorder.requests[0].url, "example.com:443");
    EXPECT_TRUE(recorder.upgrades[0]);

    const Outcome whole = feed(input, {});
    EXPECT_EQ(whole.consumed, head.size());
    // A cut right at the end of the head matters most here: the parser then leaves no rest, and
    // feed must stop by the flag.
    expectSplitInvariant(input, whole);
}

TEST(HTTPParserTest, FurtherResponsesAnswerHandsTheStreamOver)
{
    Recorder recorder;
    // This request asks for no upgrade; the answer alone ends HTTP here, and the announced five
    // body bytes are not read either.
    recorder.requestAnswer = [](const HTTPRequestHead&) { return HeadersCompleteIndicator::NoBodyOrFurtherResponses; };
    HTTPParser parser(static_cast<HttpRequestParserDelegate*>(&recorder));
    const std::string_view head = "GET /ws HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
    const std::string input = std::string(head) + "\x81\x00 frames";
    EXPECT_EQ(parser.execute(bytesOf(input)), head.size());
    EXPECT_EQ(recorder.completed, 1u);
    EXPECT_EQ(recorder.bodyPieces, 0u);
}

TEST(HTTPParserTest, ResponseParser)
{
    Recorder recorder;
    HTTPParser parser(static_cast<HttpResponseParserDelegate*>(&recorder));
    EXPECT_EQ(parser.messageType(), HttpMessageType::response);
    // The second status line has an empty reason phrase after the space. The first length, 4,
    // tells the parser where the next response begins.
    const std::string_view input = "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nX-A: b\r\n\r\nnope"
                                   "HTTP/1.0 200 \r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(parser.execute(bytesOf(input)), input.size());
    ASSERT_EQ(recorder.responses.size(), 2u);
    EXPECT_EQ(recorder.responses[0].statusCode, 404u);
    EXPECT_EQ(recorder.responses[0].reasonPhrase, "Not Found");
    EXPECT_EQ(recorder.responses[0].httpVersion, (HttpVersion{1, 1}));
    EXPECT_EQ(recorder.responses[0].headers.description(), "Content-Length: 4\nX-A: b");
    EXPECT_EQ(recorder.bodies[0], "nope");
    EXPECT_EQ(recorder.responses[1].statusCode, 200u);
    EXPECT_EQ(recorder.responses[1].reasonPhrase, "");
    EXPECT_EQ(recorder.responses[1].httpVersion, (HttpVersion{1, 0}));
    EXPECT_EQ(recorder.completed, 2u);
}

TEST(HTTPParserTest, ResponseBodyUntilTheEndOfTheStream)
{
    const std::string input = "HTTP/1.1 200 Caf\xE9\r\nContent-Type: text/plain\r\n\r\nall of it until close";
    const Outcome open = feed(input, {}, HttpMessageType::response, false);
    // With neither a length nor chunks, the body lasts until the stream ends, so the message stays
    // open here.
    EXPECT_EQ(open.transcript.find("complete"), std::string::npos);
    const Outcome closed = feed(input, {}, HttpMessageType::response, true);
    EXPECT_EQ(closed.error, "");
    // A reason phrase that is not UTF-8 is dropped.
    EXPECT_EQ(closed.transcript, "begin\nresponse 200  HTTP/1.1\nContent-Type: text/plain\n"
                                 "body:all of it until close\ncomplete\n");
    // Some cuts fall around the byte that isn't UTF-8 in the reason phrase, which must be dropped
    // all the same.
    expectSplitInvariant(input, closed, HttpMessageType::response, true);
}

TEST(HTTPParserTest, DetachedDelegateGetsNothing)
{
    Recorder recorder;
    HTTPParser parser(static_cast<HttpRequestParserDelegate*>(&recorder));
    parser.execute(bytesOf("POST / HTTP/1.1\r\nContent-Length: 6\r\n\r\nabc"));
    parser.detachDelegate();
    // These bytes finish the first message and hold another one. They are still accepted, but no
    // event may reach the recorder.
    parser.execute(bytesOf("defGET /next HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(recorder.bodies[0], "abc");
    EXPECT_EQ(recorder.completed, 0u);
    EXPECT_EQ(recorder.requests.size(), 1u);
}

TEST(HTTPParserTest, ParserDestroyedFromItsOwnCallback)
{
    Recorder recorder;
    auto parser = std::make_unique<HTTPParser>(static_cast<HttpRequestParserDelegate*>(&recorder));
    recorder.onComplete = [&](HTTPParser&) { parser.reset(); };
    const std::string_view input = "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n";
    // The callback destroys the parser while execute is still running. The call has to return
    // without using the destroyed object, and the second request must not be reported.
    EXPECT_NO_THROW(parser->execute(bytesOf(input)));
    EXPECT_EQ(parser, nullptr);
    EXPECT_EQ(recorder.requests.size(), 1u);
}

TEST(HTTPParserTest, DelegateExceptionPassesThroughExecute)
{
    Recorder recorder;
    recorder.requestAnswer = [](const HTTPRequestHead&) -> HeadersCompleteIndicator {
        throw std::runtime_error("delegate failed");
    };
    HTTPParser parser(static_cast<HttpRequestParserDelegate*>(&recorder));
    // The delegate's exception reaches the caller with its own type, and the message isn't
    // completed.
    EXPECT_THROW(parser.execute(bytesOf("GET / HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n")), std::runtime_error);
    EXPECT_EQ(recorder.completed, 0u);
    // After that the parser refuses even valid input, now with its own error type.
    EXPECT_THROW(parser.execute(bytesOf("GET / HTTP/1.1\r\n\r\n")), HttpParserExecuteError);
}

} // namespace
} // namespace CoreTolvan
