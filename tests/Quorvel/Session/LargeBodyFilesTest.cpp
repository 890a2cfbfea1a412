// Session and HAR files with large bodies, written by the application's own writers and read
// back as a stream: every body comes back byte for byte, and a file broken inside a body fails as
// it always did.

#include "CoreTolvan/Util/Base64.h"
#include "Quorvel/App/FileImport.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Session/HTTPArchive.h"
#include "Quorvel/Session/SessionJSONCoding.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fstream>
#include <random>

using namespace Quorvel;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Writes flows with large and awkward bodies to a session file and a HAR file, reads both back
// through FileImport and compares the bytes. bodyKinds supplies the bodies, and download wraps
// each in a finished flow whose URL carries its index, so that order can be checked as well as
// content. The second test damages a written session file inside a body and expects exact error
// texts, then does the same kind of thing to a HAR file, where text that is not Base64 is
// accepted.
struct BodyKind {
    const char* what;
    const char* contentType;
    Bytes bytes;
};

// The fixed seed gives the same bytes on every call, so a body made again elsewhere equals the
// first one.
Bytes randomBytes(std::size_t size) {
    std::mt19937 random(7);
    Bytes bytes(size);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    return bytes;
}

// Adds whole pieces until the size is reached, so the result may be somewhat longer than asked but
// never ends inside a character or an escape. The piece must not be empty, or the loop would not
// end.
Bytes repeated(std::string_view piece, std::size_t size) {
    Bytes bytes;
    while (bytes.size() < size) bytes.insert(bytes.end(), piece.begin(), piece.end());
    return bytes;
}

// The order matters: the test of broken files takes the first entry and needs a body whose Base64
// is longer than 1 MiB. 3 MiB of bytes become exactly 4 MiB of Base64 without padding, and 3072
// bytes become 4096 characters.
std::vector<BodyKind> bodyKinds() {
    return {
        {"3 MiB of random bytes, across the reader's pieces", "application/octet-stream", randomBytes(3 << 20)},
        {"3 KiB of random bytes, its Base64 at the size where strings are set aside", "application/octet-stream",
         randomBytes(3072)},
        {"2 MiB of JSON text with quotes, escapes and non-ASCII letters", "application/json; charset=utf-8",
         repeated("{\"k\":\"a \\\"quoted\\\" line\\n\",\"\xC3\xA9t\xC3\xA9\":\"\xF0\x9F\x98\x80\\u0041\"}\n", 2 << 20)},
        {"1 MiB of ISO Latin-1 text", "text/plain; charset=iso-8859-1", repeated("caf\xE9 cr\xE8me\t", 1 << 20)},
        {"a small text", "text/plain", repeated("hello", 5)},
        {"an empty body", "text/plain", {}},
    };
}

std::shared_ptr<Flow> download(const BodyKind& kind, std::size_t index) {
    TolvanSession::Flow record;
    record.id = std::int64_t(index) + 1;
    record.request.method = "GET";
    // The index makes each URL different, which lets a flow read back be matched with the one
    // written at the same place.
    record.request.path = "http://files.test/" + std::to_string(index);
    record.request.message.httpVersion = "HTTP/1.1";
    record.request.message.headers = {{"Host", "files.test"}};
    record.request.message.body = TolvanSession::Flow::HttpMessage::Body{};
    record.request.startDate = FlowDate(std::chrono::seconds(1700000000));
    TolvanSession::Flow::HttpResponse response;
    response.status = 200;
    response.reason = "OK";
    response.message.httpVersion = "HTTP/1.1";
    response.message.headers = {{"Content-Type", kind.contentType}};
    response.message.body = TolvanSession::Flow::HttpMessage::Body{TolvanSession::Flow::HttpMessage::Body::BodyType::normal,
                                                                  kind.bytes};
    record.response = std::move(response);
    return Flow::initFromSessionFlow(record);
}

class LargeBodyFiles : public ::testing::Test {
protected:
    fs::path path(const std::string& name) const { return fs::path(folder.path().toStdString()) / name; }

    static std::string readText(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        // Stream buffer iterators copy the bytes unchanged, whitespace included, where formatted
        // input would skip it.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void writeText(const fs::path& file, const std::string& text) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    }

    // GoogleTest builds a new fixture for each test, so each has a folder of its own, removed when
    // the fixture is destroyed.
    QTemporaryDir folder;
};

TEST_F(LargeBodyFiles, EveryKindOfBodyComesBackByteForByteFromSessionAndHARFiles) {
    const auto kinds = bodyKinds();
    std::vector<std::shared_ptr<Flow>> flows;
    for (std::size_t i = 0; i < kinds.size(); ++i) flows.push_back(download(kinds[i], i));

    const fs::path session = path("saved.tlvs");
    TolvanSession{}.writeToFile(session, &flows);
    // As the exporter writes it, each body's text made as it is written: the same as made whole.
    const HTTPArchive::ExportOptions options{
        HTTPArchive::ExportOptions::Version::v1_2(HTTPArchive::ExportOptions::BinaryOption::include)};
    std::string written;
    // The log comes first without its flows, then a function that hands over entries one at a
    // time, then the receiver of the finished pieces. Each entry lives only for its own write, so
    // the bodies need not all be held as text together.
    harJSONEncoder().encode(
        HTTPArchive::initLog(options),
        [&](const std::function<void(HTTPArchive::Log::Entry&)>& write) {
            for (const auto& flow : flows) {
                const auto texts = HTTPArchive::BodyTexts::deferred;
                if (auto entry = HTTPArchive::Log::Entry::initWithFlow(*flow, options.version, texts)) write(*entry);
            }
        },
        [&](std::string_view piece) { written.append(piece); });
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts, megabytes long, on a
    // mismatch.
    EXPECT_TRUE(written == harJSONEncoder().encode(HTTPArchive::initWithFlows(flows, options))) << "pieces differ";
    const fs::path har = path("saved.har");
    writeText(har, written);

    for (const fs::path& file : {session, har}) {
        SCOPED_TRACE(file.filename().string());
        const auto read = FileImport::flowsFromFile(file);
        // Must be an ASSERT: the loop below indexes `read` by the number of kinds.
        ASSERT_EQ(read.size(), kinds.size());
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            SCOPED_TRACE(kinds[i].what);
            // Holds for the empty body too: it has to come back as a body of no bytes and not as a
            // missing one.
            ASSERT_TRUE(read[i]->response() && read[i]->response()->body());
            const Bytes& got = read[i]->response()->body()->data();
            EXPECT_EQ(got.size(), kinds[i].bytes.size());
            EXPECT_TRUE(got == kinds[i].bytes) << "the bytes differ";
            EXPECT_EQ(read[i]->request()->urlString(), flows[i]->request()->urlString());
        }
    }
}

TEST_F(LargeBodyFiles, AFileBrokenInsideABodyFailsAsItAlwaysDid) {
    const std::vector<std::shared_ptr<Flow>> flows = {download(bodyKinds()[0], 0)};
    const fs::path file = path("broken.tlvs");
    TolvanSession{}.writeToFile(file, &flows);
    const std::string text = readText(file);
    // The search starts at "response" so that it does not stop at data belonging to a request
    // before it. The 8 is the length of "data":" with its quotes, which puts `body` on the first
    // Base64 character.
    const std::size_t body = text.find("\"data\":\"", text.find("\"response\"")) + 8;
    ASSERT_GT(text.size(), body + (1 << 20));

    // The first text is cut 1 MiB into the string, so it is no longer JSON and the error names no
    // place. The other two remain valid JSON and fail only when the body is decoded, so the error
    // carries its path. Overwriting one character with "*" keeps the length, while dropping the
    // first leaves 4194303 characters, which is not a multiple of 4.
    struct Case {
        const char* what;
        std::string text;
        const char* error;
    } cases[] = {
        {"the file ends inside the body string", text.substr(0, body + (1 << 20)), "The given data was not valid JSON."},
        {"the body string is not Base64", text.substr(0, body + 1000) + "*" + text.substr(body + 1001),
         "Encountered Data is not valid Base64. (at flows[0].response.message.body.data)"},
        {"the body string lacks its padding", text.substr(0, body) + text.substr(body + 1),
         "Encountered Data is not valid Base64. (at flows[0].response.message.body.data)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeText(file, c.text);
        try {
            FileImport::flowsFromFile(file);
            ADD_FAILURE() << "read";
        } catch (const DecodingError& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
    }

    // In a HAR file, content that is not Base64 is kept as its text instead.
    const std::string notBase64 = "AAAA*" + std::string(10000, 'B');
    const fs::path har = path("text.har");
    writeText(har, R"({"log":{"version":"1.2","entries":[{"time":1,"request":{"url":"http://har/","httpVersion":"HTTP/1.1"},)"
                   R"("response":{"status":200,"httpVersion":"HTTP/1.1","content":{"encoding":"base64","text":")" +
                       notBase64 + R"("}}}]}})");
    const auto read = FileImport::flowsFromFile(har);
    ASSERT_EQ(read.size(), 1u);
    // The 10005 characters begin with the valid group AAAA and break off at the "*". The body must
    // be the whole text as written, not the bytes decoded up to that point.
    EXPECT_EQ(std::string(read[0]->response()->body()->data().begin(), read[0]->response()->body()->data().end()), notBase64);
    // The file is read completely before writeText opens and truncates it, since the argument is
    // evaluated first. The text before the content is far shorter than 5000 characters, so the cut
    // falls inside the long string and leaves it unclosed.
    writeText(har, readText(har).substr(0, 5000));
    EXPECT_THROW(FileImport::flowsFromFile(har), DecodingError);
}

} // namespace
