// Flows recorded through the real proxy, written by the HAR exporter in every version and read
// back, field by field.

#include "RecordedTraffic.h"

#include "CoreTolvan/HTTP/HttpReasonPhrases.h"
#include "CoreTolvan/HTTP/TextEncoding.h"
#include "CoreTolvan/Util/Base64.h"
#include "CoreTolvan/Util/Bundle.h"
#include "Quorvel/App/FileImport.h"
#include "Quorvel/CodeGenerators/CurlCodeGenerator.h"
#include "Quorvel/CodeGenerators/PythonRequestsGenerator.h"
#include "Quorvel/Session/HTTPArchive.h"
#include "Quorvel/Session/TolvanSession.h"
#include "Quorvel/Session/TolvanSessionFlow.h"
#include "Quorvel/Toolbar/Exporters/HARExporter.h"
#include "Quorvel/Toolbar/Exporters/TCPExporter.h"
#include "Quorvel/Toolbar/Exporters/TolvanSessionExporter.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Blocking/BlockingRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Breakpoint/BreakpointRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/MapLocal/MapLocalRule.h"
#include "Quorvel/Session/HARDate.h"
#include "tests/Quorvel/App/CoreTestSupport.h"
#include "tests/Quorvel/Controllers/Sidebar/UserRule/RuleTestSupport.h"
#include "Quorvel/Core/FlowText.h"
#include "tests/Support/TestClients.h"
#include "tests/Support/TestFiles.h"

#include <nlohmann/json.hpp>

#include <future>
#include <map>
#include <regex>

using namespace Quorvel;
using RecordedTraffic::Recorder;
using Json = nlohmann::json;

namespace {

// The entry whose request URL ends with `suffix`; null when there is none.
Json entryEndingWith(const Json& har, const std::string& suffix) {
    // The first match wins and is returned as a copy, so a caller may index or change it without
    // touching the parsed archive. The match runs over the whole URL, query included: a request
    // with a query has to be looked up as "/search?q=1&flag", not as "/search".
    for (const auto& entry : har["log"]["entries"]) {
        if (entry["request"]["url"].get<std::string>().ends_with(suffix)) return entry;
    }
    // The null pointer becomes a JSON null. Indexing a const null by key throws in nlohmann::json,
    // while a null temporary quietly turns into an object whose member is null again. That is why
    // a lookup that may find nothing is checked with is_null() before its members are read.
    return nullptr;
}

// HAR headers are an array of name and value pairs, not an object, so they are searched in order.
// The name is compared with its case, and the first match wins. A missing header gives null, which
// equals no expected string, so the calling expectation fails there.
Json header(const Json& headers, const std::string& name) {
    for (const auto& item : headers) {
        if (item["name"] == name) return item["value"];
    }
    return nullptr;
}

// Every null in the document, by path.
void collectNulls(const Json& value, const std::string& path, std::vector<std::string>& out) {
    // The root starts with an empty path, and each level adds ".key" or "[index]". A null date in
    // the first entry is therefore reported as ".log.entries[0].startedDateTime", and a failing
    // comparison prints the exact place. A "null" inside a string, such as the /json body text, is
    // no JSON null and is not counted.
    if (value.is_null()) out.push_back(path);
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) collectNulls(it.value(), path + "." + it.key(), out);
    }
    if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) collectNulls(value[i], path + "[" + std::to_string(i) + "]", out);
    }
}

} // namespace

// Adds nothing to Recorder; it gives the tests below their own suite name. The proxy, the
// settings, the temporary folder, the origin and the curl helper they use are reached through that
// base.
class HARExportThroughProxy : public Recorder {};

TEST_F(HARExportThroughProxy, RecordedFlowsInEveryVersionFieldByField) {
    recordTheMix();
    struct Version {
        std::int64_t setting;
        bool binary;
        const char* text;
        std::size_t entries;
    };
    // Setting 0 writes HAR 1.1 and setting 1 writes 1.2. The first row keeps the binary option on
    // and still expects 8 entries, because 1.1 leaves the image out whatever the option says. Only
    // 1.2 with the option on holds all 9 recorded flows.
    const Version versions[] = {{0, true, "1.1", 8}, {1, false, "1.2", 8}, {1, true, "1.2", 9}};
    for (const auto& version : versions) {
        SCOPED_TRACE(std::string(version.text) + (version.binary ? " with binary bodies" : ""));
        settings->setValue(DefaultsKeys::harExportVersion, version.setting);
        settings->setValue(DefaultsKeys::harExportIncludingBinary, version.binary);
        // The same path is used for each version, so a write has to replace the file before it.
        // Anything left from a longer export would break the parse or the entry count below.
        const auto file = folder / "export.har";
        int calls = 0;
        // The exporter asks for its flows through a callback. It has to ask exactly once: in a
        // running proxy a second call could return a different list, and one file would then mix
        // two moments.
        HARExporter(settings).write(file, [&] {
            ++calls;
            return flows();
        });
        EXPECT_EQ(calls, 1);
        const std::string bytes = TolvanTest::readFile(file);
        const Json har = Json::parse(bytes);

        EXPECT_EQ(har["log"]["version"], version.text);
        EXPECT_EQ(har["log"]["creator"], (Json{{"name", "Tolvan"}, {"version", CoreTolvan::Bundle::shortVersion().value_or("")}}));
        const auto& entries = har["log"]["entries"];
        // A wrong count ends the test here, since the lookups below index into entries that might
        // not be there.
        ASSERT_EQ(entries.size(), version.entries);
        std::vector<std::string> nulls;
        collectNulls(har, "", nulls);
        EXPECT_EQ(nulls, std::vector<std::string>{}) << "every flow was sent, so every entry has a start date";
        // regex_match has to cover the whole string, so a date with a fraction, such as
        // "2024-05-02T09:14:03.120Z", or with a numeric offset fails.
        const std::regex wholeSeconds(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
        for (const auto& entry : entries) {
            EXPECT_TRUE(std::regex_match(entry["startedDateTime"].get<std::string>(), wholeSeconds));
            EXPECT_EQ(entry["cache"], Json::object());
            // Holds for the /json entry too, which was sent with a Cookie header: the parsed
            // cookie list stays empty and the cookie is found only among the headers.
            EXPECT_EQ(entry["request"]["cookies"], Json::array());
        }

        const Json form = entryEndingWith(har, "/form");
        EXPECT_EQ(form["request"]["method"], "POST");
        EXPECT_EQ(form["request"]["httpVersion"], "HTTP/1.1");
        // The size is that of the body as sent, still percent-encoded: "a=1" is 3 bytes, "&" 1 and
        // "b=x%20y" 7, together 11. The postData text keeps that encoding, while its params hold
        // the decoded "x y".
        EXPECT_EQ(form["request"]["bodySize"], 11);
        EXPECT_EQ(form["request"]["postData"],
                  Json::parse(R"({"mimeType":"application/x-www-form-urlencoded","text":"a=1&b=x%20y",
                      "params":[{"name":"a","value":"1"},{"name":"b","value":"x y"}]})"));
        EXPECT_EQ(form["request"]["queryString"], Json::array()) << "required, and empty without a query";
        EXPECT_EQ(form["response"]["status"], 302);
        EXPECT_EQ(form["response"]["statusText"], "Found");
        EXPECT_EQ(form["response"]["redirectURL"], "/done") << "from a Location field written in lower case";
        // The total must be above 0, but a single phase may be 0 on a fast local exchange, so the
        // three timings are only required not to be negative.
        EXPECT_GT(form["time"].get<double>(), 0);
        for (const char* timing : {"send", "wait", "receive"}) EXPECT_GE(form["timings"][timing].get<double>(), 0);

        const Json json = entryEndingWith(har, "/json");
        EXPECT_EQ(json["request"]["postData"], Json::parse(R"({"mimeType":"application/json","text":"{\"a\":[1,true,null]}"})"));
        EXPECT_EQ(header(json["request"]["headers"], "Cookie"), "c=2") << "cookies stay among the headers";
        EXPECT_EQ(json["response"]["cookies"], Json::array());
        EXPECT_EQ(header(json["response"]["headers"], "Set-Cookie"), "s=1");
        // Whole objects are compared, so an extra member such as "encoding" or "comment" fails as
        // surely as a wrong value. The size is the 11 bytes of {"ok":true}.
        EXPECT_EQ(json["response"]["content"], Json::parse(R"({"size":11,"mimeType":"application/json","text":"{\"ok\":true}"})"));
        EXPECT_EQ(json["response"]["redirectURL"], "");

        const Json upload = entryEndingWith(har, "/upload");
        EXPECT_EQ(upload["request"]["bodySize"], 512);
        // Each body byte was written as the character with the same number, and JSON stores
        // characters above 0x7F in two UTF-8 bytes. Encoding the parsed text as ISO Latin-1 turns
        // it back: U+00E9 becomes the one byte 0xE9. A character above U+00FF would give no result
        // and stop the test at the assertion. The bodySize of 512 counts the original bytes, not
        // their longer form in the file.
        const auto latin1 = CoreTolvan::encodeText(upload["request"]["postData"]["text"].get<std::string>(),
                                                   CoreTolvan::TextEncoding::isoLatin1);
        ASSERT_TRUE(latin1);
        EXPECT_EQ(std::string(latin1->begin(), latin1->end()), RecordedTraffic::binaryBytes())
            << "a binary request body is written as ISO Latin-1 text in every version";
        EXPECT_EQ(upload["request"]["postData"]["_textEncoding"], "ISO-8859-1") << "and marked so";
        EXPECT_EQ(upload["response"]["statusText"], "Created");

        const Json image = entryEndingWith(har, "/img/logo.png");
        // The entry count stands for the version here: 8 means the image was left out, 9 that it
        // is present. The members are read only in the second case, as a null entry has none.
        if (version.entries == 8) {
            EXPECT_TRUE(image.is_null()) << "an image is left out without binary bodies";
        } else {
            EXPECT_EQ(image["response"]["content"]["encoding"], "base64");
            const auto decoded = CoreTolvan::base64DecodeStrict(image["response"]["content"]["text"].get<std::string>());
            ASSERT_TRUE(decoded);
            EXPECT_EQ(std::string(decoded->begin(), decoded->end()), RecordedTraffic::imageBytes());
            // The size counts the decoded image, 13 bytes, and not the Base64 text, which takes 20
            // characters for them.
            EXPECT_EQ(image["response"]["content"]["size"], 13);
        }

        const Json gzip = entryEndingWith(har, "/gz");
        // Text and headers describe two states of the same body: the text is already unzipped,
        // while Content-Encoding still says gzip as the origin sent it. Code that reads the entry
        // must not unzip the text a second time.
        EXPECT_EQ(gzip["response"]["content"]["text"], "<p>zipped</p>") << "the decoded body";
        EXPECT_EQ(header(gzip["response"]["headers"], "Content-Encoding"), "gzip");
        EXPECT_FALSE(gzip["response"]["content"].contains("compression"));

        const Json empty = entryEndingWith(har, "/empty");
        EXPECT_EQ(empty["response"]["status"], 204);
        EXPECT_EQ(empty["response"]["bodySize"], 0);
        // Exact equality also shows that there is no "text" member at all, not even an empty one.
        EXPECT_EQ(empty["response"]["content"], (Json{{"size", 0}, {"mimeType", ""}}));
        EXPECT_FALSE(empty["request"].contains("postData")) << "an empty request body";

        const Json search = entryEndingWith(har, "/search?q=1&flag");
        // A query item without "=" is kept, with an empty value; dropping it would lose "flag"
        // from the list.
        EXPECT_EQ(search["request"]["queryString"], Json::parse(R"([{"name":"q","value":"1"},{"name":"flag","value":""}])"));

        const Json dropped = entryEndingWith(har, "/drop");
        // A flow without a response still needs a response object in HAR, so a fixed placeholder
        // is written: status 0, and -1 where a size is not known. The error text is taken from the
        // recorded flow, since its wording depends on how the connection failed.
        auto placeholder = Json::parse(R"({"httpVersion":"","status":0,"statusText":"","cookies":[],
            "headers":[],"headersSize":-1,"redirectURL":"","bodySize":-1,"content":{"size":-1,"compression":-1,"mimeType":""}})");
        placeholder["_error"] = flowEndingWith("/drop")->error().value();
        EXPECT_EQ(dropped["response"], placeholder) << "with why there is no answer, where browsers write it";
        EXPECT_GE(dropped["timings"]["send"].get<double>(), 0);
        EXPECT_EQ(dropped["timings"]["wait"], 0) << "HAR has no value for a time not known, and none below 0";
        EXPECT_EQ(dropped["timings"]["receive"], 0);
        // The total is 0 even where "send" is above 0, so for a flow without an answer the time is
        // not the sum of its timings.
        EXPECT_EQ(dropped["time"], 0);

        const Json socket = entryEndingWith(har, "/socket");
        EXPECT_EQ(socket["response"]["status"], 101);
        EXPECT_EQ(socket["response"]["bodySize"], 0);
        EXPECT_EQ(socket["response"]["content"], (Json{{"size", 0}, {"mimeType", ""}})) << "messages are not exported";

        // Read back and written again, the file is the same: nothing is lost on the way in.
        EXPECT_EQ(harJSONEncoder().encode(harJSONDecoder().decode(bytes)), bytes);
    }
}

TEST_F(HARExportThroughProxy, ExportedFlowsImportAgainFieldByField) {
    recordTheMix();
    settings->setValue(DefaultsKeys::harExportVersion, 1);
    settings->setValue(DefaultsKeys::harExportIncludingBinary, true);
    // The list is taken before the import, which adds to the same store. Asking for flows()
    // afterwards would return the originals and the copies together.
    const auto recorded = flows();
    const auto file = folder / "capture.har";
    HARExporter(settings).write(file, [&] { return recorded; });

    // The file goes into the very store it was exported from, so originals and copies sit side by
    // side in one list, the copies after the originals.
    const auto failures = FileImport::importFiles(core->store(), {file});
    EXPECT_TRUE(failures.empty());
    const auto all = flows();
    ASSERT_EQ(all.size(), 2 * recorded.size());
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        const auto& before = recorded[i];
        // The import keeps the order of the file and numbers the new flows on from the old ones.
        // With the 9 flows of the mix, recorded[0] is paired with all[9], which has id 10. The
        // count checked above keeps this index in range.
        const auto& after = all[recorded.size() + i];
        SCOPED_TRACE(before->request()->urlString());
        EXPECT_EQ(after->id(), static_cast<std::int64_t>(recorded.size() + i + 1));
        EXPECT_EQ(after->origin(), Flow::Origin::imported(file.string()));
        EXPECT_EQ(after->request()->method(), before->request()->method());
        EXPECT_EQ(after->request()->urlString(), before->request()->urlString());
        EXPECT_EQ(after->request()->httpVersion(), before->request()->httpVersion());
        EXPECT_EQ(after->request()->headers().description(), before->request()->headers().description());
        EXPECT_EQ(after->request()->body()->data(), before->request()->body()->data())
            << "request bodies, binary ones included, come back byte for byte";
        // Dates come back to the whole second of the start.
        EXPECT_EQ(after->request()->startDate(), std::chrono::floor<std::chrono::seconds>(*before->request()->startDate()));
        EXPECT_EQ(after->error(), before->error());
        // The dropped flow was written with the placeholder response of status 0. Reading must
        // turn that back into no response at all, and the error compared just above has to come
        // back through "_error". The checks below need a response, so the loop moves on.
        if (!before->response()) {
            EXPECT_EQ(after->response(), nullptr);
            continue;
        }
        ASSERT_TRUE(after->response());
        EXPECT_EQ(after->response()->statusCode(), before->response()->statusCode());
        EXPECT_EQ(after->response()->reason(), CoreTolvan::httpReasonPhrase(before->response()->statusCode()))
            << "the standard phrase, whatever the origin wrote";
        EXPECT_EQ(after->response()->headers().description(), before->response()->headers().description());
        EXPECT_EQ(after->response()->body()->data(), before->response()->body()->data());
        // Only the presence is compared. The start lost its fraction in the file, so an end
        // computed from it cannot equal the recorded one.
        EXPECT_EQ(after->response()->endDate().has_value(), before->response()->endDate().has_value())
            << "from the start and the timings";
    }
}

// Every body a file holds comes back byte for byte: a HAR text is read in the charset its
// Content-Type names, as browsers read the label, and in UTF-8 without one, and bytes no such
// text carries go as Base64 or, in post data, as ISO Latin-1 characters marked so. Each body is
// sent as a request and echoed as the response, through the real proxy, then written in every
// format, read back, and written again.
TEST_F(HARExportThroughProxy, EveryBodyComesBackByteForByteAndIsWrittenAgainAlike) {
    // Two fields separate three cases. With a text and no mark, request and response are both
    // written as that text. With a text and a mark, as for "\x01" before "café", the response is
    // still a text, but the post data is written byte by byte. Without a text the post data is
    // marked, and the response needs Base64 or the flow is left out.
    const struct {
        const char* what;
        std::string contentType;
        // The raw bytes on the wire. Some literals are split after a hex escape, because "\x"
        // takes in every hex digit that follows: "\x01caf" would be read as one long escape. The
        // UTF-16 row gives its length of 6, as its zero bytes would otherwise end the string after
        // "h".
        std::string bytes;
        // Follows the web's reading of charset labels, where ISO-8859-1 and latin1 mean
        // windows-1252: byte 0x80 is "€", and 0x81, which has no character there, becomes U+0081.
        // UTF-8 bytes under such a label show as "ZÃ¼rich", and the file has to say exactly that.
        std::optional<std::string> text; // what the file says, where it is a text
        bool marked = false;             // post data written as bytes, a character each
    } bodies[] = {
        {"JSON without a charset", "application/json", "{\"city\": \"Z\xc3\xbcrich\", \"word\": \"caf\xc3\xa9\"}",
         "{\"city\": \"Zürich\", \"word\": \"café\"}"},
        {"JSON with a character past ISO Latin-1", "application/json",
         "{\"city\": \"Z\xc3\xbcrich\", \"range\": \"1\xe2\x80\x93" "2\"}", "{\"city\": \"Zürich\", \"range\": \"1–2\"}"},
        {"UTF-8 with its charset", "text/plain; charset=utf-8", "na\xc3\xafve \xe2\x9c\x93", "naïve ✓"},
        {"ISO Latin-1 with its charset", "text/html; charset=iso-8859-1", "caf\xe9 cr\xe8me", "café crème"},
        {"UTF-8 labelled ISO Latin-1, read as windows-1252", "text/plain; charset=ISO-8859-1", "Z\xc3\xbcrich", "ZÃ¼rich"},
        {"every byte from 0x80 to 0x9F labelled ISO Latin-1", "text/plain; charset=latin1",
         "\x80\x81\x82\x8d\x8f\x90\x93\x94\x9d\x9f", "€\u0081‚\u008d\u008f\u0090“”\u009dŸ"},
        {"GBK with its charset", "text/plain; charset=gbk", "\xd6\xd0\xce\xc4", "中文"},
        {"Shift_JIS with its charset", "text/html; charset=Shift_JIS",
         "<p>\x93\xfa\x96\x7b\x8c\xea\x82\xcc\x83\x79\x81\x5b\x83\x57</p>", "<p>日本語のページ</p>"},
        {"windows-1251 with its charset", "text/plain; charset=windows-1251", "\xcf\xf0\xe8\xe2\xe5\xf2, \xec\xe8\xf0",
         "Привет, мир"},
        {"windows-1252 with its charset", "text/plain; charset=windows-1252", "\x93Quoted\x94 \x96 caf\xe9 \x80",
         "“Quoted” – café €"},
        {"EUC-KR with its charset", "text/plain; charset=euc-kr", "\xc7\xd1\xb1\xb9\xbe\xee", "한국어"},
        {"UTF-16 with its charset", "text/plain; charset=utf-16le", std::string("h\0i\0\xac\x20", 6), "hi€"},
        {"Shift_JIS that is no Shift_JIS", "text/plain; charset=Shift_JIS", "\x82\xa0\x82", std::nullopt, true},
        {"UTF-8 with a control character", "text/plain", "\x01" "caf\xc3\xa9", "\u0001café", true},
        {"binary", "application/octet-stream", RecordedTraffic::binaryBytes(), std::nullopt, true},
    };
    // The reply repeats the request's body and Content-Type, so one call takes the same bytes
    // through both the request and the response side of the proxy and the exporter.
    origin = std::make_unique<TolvanTest::OriginServer>([](const TolvanTest::ReceivedRequest& request) {
        return TolvanTest::Reply::fixed(200, request.body, {{"Content-Type", request.header("Content-Type").value_or("")}});
    });
    for (std::size_t i = 0; i < std::size(bodies); ++i) {
        const auto file = folder / ("body" + std::to_string(i));
        // The body goes to curl as a file because a command line cannot carry zero bytes, and
        // quotes in a body would end the shell's own. With --data-binary curl sends the file
        // untouched, where plain -d would strip its line breaks.
        TolvanTest::writeFile(file, bodies[i].bytes);
        curl("-H 'Content-Type: " + bodies[i].contentType + "' --data-binary @'" + file.string() + "' " +
             origin->url("/echo/" + std::to_string(i)));
    }
    // An export takes flows as they stand, so all of them must have ended first; one still
    // receiving would be written with part of its body and fail the byte comparison.
    ASSERT_TRUE(waitFor([&] {
        const auto all = flows();
        return all.size() == std::size(bodies) &&
               std::all_of(all.begin(), all.end(), [](const auto& f) { return f->status() == Flow::Status::responseEnd; });
    }));
    const auto recorded = flows();
    // Two of the 15 rows have no text: the broken Shift_JIS and the binary one. An archive without
    // binary bodies therefore holds 13 flows, and the other formats all 15.
    const auto noText = std::count_if(std::begin(bodies), std::end(bodies), [](const auto& body) { return !body.text; });

    const struct {
        const char* name;
        const char* file;
        std::int64_t version;
        bool binary;
    } formats[] = {{"HAR 1.1", "bodies.har", 0, false},
                   {"HAR 1.2", "bodies.har", 1, false},
                   {"HAR 1.2 with binary bodies", "bodies.har", 1, true},
                   {"session", "bodies.tlvs", 0, false}};
    for (const auto& format : formats) {
        SCOPED_TRACE(format.name);
        settings->setValue(DefaultsKeys::harExportVersion, format.version);
        settings->setValue(DefaultsKeys::harExportIncludingBinary, format.binary);
        const bool har = std::string_view(format.file).ends_with(".har");
        // The parameter named flows hides the fixture's flows() inside the lambda, so the list
        // handed in is what gets written. The second pass depends on this: it writes the flows
        // read back, not the recorded ones. The file name alone picks the exporter, so the version
        // and binary values of the session row have no part in it.
        auto write = [&](const std::filesystem::path& file, const std::vector<std::shared_ptr<Flow>>& flows) {
            if (har) {
                HARExporter(settings).write(file, [&] { return flows; });
            } else {
                TolvanSessionExporter().write(file, [&] { return flows; });
            }
        };
        const auto file = folder / format.file;
        write(file, recorded);
        const auto back = FileImport::flowsFromFile(file);
        const bool binaryLeftOut = har && !format.binary;
        EXPECT_EQ(back.size(), std::size(bodies) - (binaryLeftOut ? noText : 0)) << "only bodies that are no text are left out";
        for (const auto& flow : back) {
            const std::string& url = flow->request()->urlString();
            // The row is found by the number at the end of the URL and not by position, because
            // left-out flows shift the list. Without rows 12 and 14, the flow at position 12 is
            // "/echo/13".
            const auto& body = bodies[std::stoul(url.substr(url.rfind('/') + 1))];
            SCOPED_TRACE(body.what);
            EXPECT_EQ(FlowText::asText(flow->request()->body()->data()), body.bytes);
            ASSERT_TRUE(flow->response());
            EXPECT_EQ(FlowText::asText(flow->response()->body()->data()), body.bytes);
        }
        // The remaining checks parse the HAR JSON, so the session format ends with the byte
        // comparison above.
        if (!har) continue;
        const Json first = Json::parse(TolvanTest::readFile(file));
        for (std::size_t i = 0; i < std::size(bodies); ++i) {
            const auto& body = bodies[i];
            SCOPED_TRACE(body.what);
            // The suffix includes "/echo/", so number 1 cannot match "/echo/11", as a bare "1"
            // would.
            const Json entry = entryEndingWith(first, "/echo/" + std::to_string(i));
            if (!body.text) {
                if (binaryLeftOut) {
                    EXPECT_TRUE(entry.is_null());
                } else {
                    EXPECT_EQ(entry["response"]["content"]["encoding"], "base64");
                }
            } else {
                EXPECT_EQ(entry["response"]["content"]["text"], *body.text) << "as browsers show it";
                EXPECT_FALSE(entry["response"]["content"].contains("encoding"));
            }
            // An entry left out has no request to look at, and reading a member of the null would
            // throw.
            if (entry.is_null()) continue;
            // value() returns the empty default where the member is missing, so one comparison
            // covers both cases: marked as ISO-8859-1, or not marked at all.
            EXPECT_EQ(entry["request"]["postData"].value("_textEncoding", ""), body.marked ? "ISO-8859-1" : "")
                << "only bytes that no text gives are marked";
            if (!body.marked) {
                EXPECT_EQ(entry["request"]["postData"]["text"], *body.text);
            }
        }

        const auto again = folder / "again.har";
        // The flows read from the first file are exported once more. If reading had lost the
        // charset, the mark or the Base64 form, the second file would differ from the first
        // although the bytes in memory were right.
        write(again, back);
        const Json second = Json::parse(TolvanTest::readFile(again));
        ASSERT_EQ(second["log"]["entries"].size(), first["log"]["entries"].size());
        for (std::size_t i = 0; i < second["log"]["entries"].size(); ++i) {
            SCOPED_TRACE(first["log"]["entries"][i]["request"]["url"].get<std::string>());
            EXPECT_EQ(second["log"]["entries"][i]["request"], first["log"]["entries"][i]["request"]);
            EXPECT_EQ(second["log"]["entries"][i]["response"], first["log"]["entries"][i]["response"]);
        }
    }
}

// HAR requires a start date, non-negative times and a few lists of every entry; strict readers
// refuse a file without them. Every kind of flow has them: answered by a rule (Map Local, a
// Blocking answer), stopped by one, failed, held at a breakpoint and then cancelled by the proxy's
// stop, a WebSocket, a streamed body. A flow a rule answered starts when its request came.
TEST_F(HARExportThroughProxy, EveryKindOfFlowHasTheDatesAndMembersHARRequires) {
    // The threshold is set before any traffic. At 1 MB the 2 MiB answer to /streamed passes
    // through without being kept, while the small answers of the mix stay in memory.
    settings->setValue(DefaultsKeys::proxyStreamMB, 1.0);
    // Floored to the second because the file holds whole seconds. If the test began at
    // 12:00:05.700 and a request came at 12:00:05.900, the file would say 12:00:05, which is
    // earlier than the unfloored start.
    const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    recordTheMix();
    const auto local = folder / "local.json";
    TolvanTest::writeFile(local, R"({"from":"a file"})");
    using Blocking = BlockingRule::Content::BlockingBehaviour;
    // The rules come after the mix, so its flows are recorded without them. Each rule matches one
    // path; /streamed matches none and reaches the origin.
    core->store().setRules({
        RuleTesting::ruleFrom(MapLocalRule::Content(MapLocalRule::Content::bookmark(local.string(), false), std::nullopt, {},
                                                    MapLocalRule::Content::Behaviour::respond404IfFileNotExist),
                              RuleTesting::pathIs("/mapped")),
        RuleTesting::ruleFrom(BlockingRule::Content(Blocking::status403), RuleTesting::pathIs("/forbidden")),
        RuleTesting::ruleFrom(BlockingRule::Content(Blocking::abort), RuleTesting::pathIs("/stopped")),
        RuleTesting::ruleFrom(BreakpointRule::Content(true, false), RuleTesting::pathIs("/held")),
    });
    origin = std::make_unique<TolvanTest::OriginServer>([](const TolvanTest::ReceivedRequest&) {
        return TolvanTest::Reply::fixed(200, std::string(2 << 20, 's'), {{"Content-Type", "text/plain"}});
    });
    const std::string base = origin->url("");
    curl(base + "/mapped");
    curl(base + "/forbidden");
    curl(base + "/streamed");
    const std::string quiet = "curl -s -o /dev/null --max-time 30 --noproxy '' -x http://127.0.0.1:" + std::to_string(proxyPort) + " ";
    // These two requests run on their own threads because neither ends normally: /stopped is
    // closed without an answer, and /held waits until the proxy stops. Futures from std::async
    // wait in their destructor, so after an early failure it is curl's limit of 30 seconds that
    // keeps the test from hanging.
    auto stopped = std::async(std::launch::async, [&] { return std::system((quiet + base + "/stopped").c_str()); });
    auto held = std::async(std::launch::async, [&] { return std::system((quiet + "-d 'x=1' " + base + "/held").c_str()); });
    ASSERT_TRUE(waitFor([&] {
        const auto heldFlow = flowEndingWith("/held");
        const auto stoppedFlow = flowEndingWith("/stopped");
        const auto streamed = flowEndingWith("/streamed");
        // The mix gives 9 flows and the requests above 5 more. The count is tested first on
        // purpose: the later conditions use the /streamed, /forbidden and /mapped flows without a
        // null check, and these exist once all 14 do.
        return flows().size() == 14 && heldFlow && heldFlow->editing() && stoppedFlow && stoppedFlow->error() &&
               streamed->response() && streamed->response()->body() && streamed->response()->body()->isStreamedMarker() &&
               flowEndingWith("/forbidden")->status() == Flow::Status::responseEnd &&
               flowEndingWith("/mapped")->status() == Flow::Status::responseEnd;
    }));
    ASSERT_NE(stopped.get(), 0) << "the connection closed without an answer";

    const std::regex wholeSeconds(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
    // Runs once while /held waits at its breakpoint and once after it was cancelled, each time
    // writing both kinds of archive. A failed ASSERT in here leaves only this lambda, not the
    // test, so the code after the call still runs.
    auto check = [&](const std::string& stage, std::size_t count) {
        for (const bool binary : {false, true}) {
            SCOPED_TRACE(stage + (binary ? ", HAR 1.2 with binary bodies" : ", HAR 1.1"));
            settings->setValue(DefaultsKeys::harExportVersion, binary ? 1 : 0);
            settings->setValue(DefaultsKeys::harExportIncludingBinary, binary);
            const auto file = folder / "kinds.har";
            HARExporter(settings).write(file, [&] { return flows(); });
            const Json har = Json::parse(TolvanTest::readFile(file));
            // Of the 14 flows, the 1.1 file holds 13 and the 1.2 file all 14.
            ASSERT_EQ(har["log"]["entries"].size(), count - (binary ? 0 : 1)) << "the image is left out without binary bodies";
            std::vector<std::string> nulls;
            collectNulls(har, "", nulls);
            EXPECT_EQ(nulls, std::vector<std::string>{});
            // The empty key stands for the entry itself, the other keys for the object of that
            // name inside it.
            const std::map<std::string, std::vector<std::string>> required{
                {"", {"startedDateTime", "time", "request", "response", "cache", "timings"}},
                {"request", {"method", "url", "httpVersion", "cookies", "headers", "queryString", "headersSize", "bodySize"}},
                {"response", {"status", "statusText", "httpVersion", "cookies", "headers", "content", "redirectURL", "headersSize", "bodySize"}},
            };
            for (const auto& entry : har["log"]["entries"]) {
                const std::string url = entry["request"]["url"];
                SCOPED_TRACE(url);
                for (const auto& [object, keys] : required) {
                    // A missing object is replaced by an empty one, so every absent key is
                    // reported by name and the loop goes on, where direct indexing would break it
                    // off.
                    const Json members = object.empty() ? entry : entry.value(object, Json::object());
                    for (const auto& key : keys) EXPECT_TRUE(members.contains(key)) << object << "." << key;
                }
                EXPECT_TRUE(entry["request"].value("queryString", Json()).is_array());
                const Json startedValue = entry.value("startedDateTime", Json());
                // A missing or null date is dumped as the text "null", which fails the pattern
                // below with a readable message; get<std::string>() would throw instead.
                const std::string started = startedValue.is_string() ? startedValue.get<std::string>() : startedValue.dump();
                EXPECT_TRUE(std::regex_match(started, wholeSeconds)) << started;
                // Comparing as strings is enough, because the pattern has fixed widths and runs
                // from year to second in UTC, so the order of the text is the order of time.
                EXPECT_GE(started, formatHARDate(before)) << "when the request came";
                // The default of -1 makes a missing time fail this check as a negative one does.
                // The timings below use the same device.
                EXPECT_GE(entry.value("time", -1.0), 0);
                for (const char* timing : {"send", "wait", "receive"}) {
                    EXPECT_GE(entry.value("timings", Json::object()).value(timing, -1.0), 0) << timing;
                }
            }
            Json mapped = entryEndingWith(har, "/mapped");
            EXPECT_EQ(mapped["response"]["content"]["text"], R"({"from":"a file"})");
            EXPECT_EQ(entryEndingWith(har, "/forbidden")["response"]["status"], 403);

            // Read back, the flows a rule answered or stopped have their start again.
            for (const auto& flow : HTTPArchive::flowsFromFile(file)) {
                EXPECT_TRUE(flow->request()->startDate()) << flow->request()->urlString();
            }
        }
    };
    check("a flow held", 14);

    // The proxy's stop cancels the held flow.
    core->stopProxy();
    // The cancelled flow keeps its place in the store and only gains an error, so the second check
    // expects the same 14.
    ASSERT_TRUE(waitFor([&] { return flowEndingWith("/held")->error() == std::string(FlowStore::canceledText); }));
    check("the held flow cancelled", 14);
    // Collected only now, because this curl has no reason to end before the proxy stops. Waiting
    // for it earlier would block until its own time limit.
    held.get();
}

// A body above the stream threshold goes to the client as it comes and is not kept: the archive
// says so, with the size that passed, and the flow read back from it is streamed, not an empty
// 200; the raw text made from it says so too.
TEST_F(HARExportThroughProxy, AStreamedBodyIsNotAvailableAndComesBackStreamed) {
    settings->setValue(DefaultsKeys::proxyStreamMB, 1.0);
    // 3 MiB, or 3145728 bytes, against a threshold of 1 MB, so the proxy cannot keep this body.
    const std::string large(3 << 20, 'z');
    origin = std::make_unique<TolvanTest::OriginServer>([&](const TolvanTest::ReceivedRequest& request) {
        if (request.target == "/large") return TolvanTest::Reply::fixed(200, large, {{"Content-Type", "text/plain"}});
        return TolvanTest::Reply::fixed(200, "small", {{"Content-Type", "text/plain"}});
    });
    curl(origin->url("/large"));
    curl(origin->url("/small"));
    // The two calls run one after the other, so the first flow is the large one. Its body is never
    // filled; the marker that it was streamed is what shows the answer has been dealt with.
    ASSERT_TRUE(waitFor([&] {
        const auto all = flows();
        return all.size() == 2 && all[0]->response() && all[0]->response()->body() &&
               all[0]->response()->body()->isStreamedMarker() && all[1]->status() == Flow::Status::responseEnd;
    }));
    const auto recorded = flows();
    EXPECT_EQ(recorded[0]->response()->countOfTransmittedBodyBytes(), static_cast<std::int64_t>(large.size()));

    for (const bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "1.2 with binary bodies" : "1.1");
        settings->setValue(DefaultsKeys::harExportVersion, binary ? 1 : 0);
        settings->setValue(DefaultsKeys::harExportIncludingBinary, binary);
        const auto file = folder / "streamed.har";
        HARExporter(settings).write(file, [&] { return recorded; });
        const auto har = Json::parse(TolvanTest::readFile(file));
        const Json response = entryEndingWith(har, "/large")["response"];
        EXPECT_EQ(response["bodySize"], -1);
        EXPECT_EQ(response["comment"], "The body was streamed and not kept.");
        // The text is missing and bodySize is -1, yet content.size still holds the 3145728 bytes
        // that passed. Without it an importer would see only an empty 200.
        EXPECT_EQ(response["content"], (Json{{"size", large.size()}, {"mimeType", "text/plain"}}));
        const Json small = entryEndingWith(har, "/small")["response"];
        EXPECT_EQ(small["bodySize"], 5);
        EXPECT_FALSE(small.contains("comment"));

        const auto back = HTTPArchive::flowsFromFile(file);
        ASSERT_EQ(back.size(), 2u);
        const auto& streamed = back[0]->response();
        ASSERT_TRUE(streamed && streamed->body());
        EXPECT_TRUE(streamed->body()->isStreamedMarker()) << "not an empty body";
        EXPECT_EQ(streamed->countOfTransmittedBodyBytes(), static_cast<std::int64_t>(large.size()));
        EXPECT_EQ(back[1]->response()->body()->data(), FlowText::toBytes("small"));

        // Written again from what was read, the entry is the same.
        const auto again = folder / "again.har";
        HARExporter(settings).write(again, [&] { return back; });
        EXPECT_EQ(entryEndingWith(Json::parse(TolvanTest::readFile(again)), "/large")["response"], response);
    }

    const auto raw = TCPExporter::responseText(*recorded[0]->response());
    EXPECT_TRUE(FlowText::asText(raw).ends_with("\r\n\r\n<Streamed and not kept>")) << FlowText::asText(raw);
}

// Exported while it runs, an exchange still receiving its answer or its upload goes in with what
// had arrived and says so; one the origin cut short goes in with its error. Only an image's
// body, which an archive without binary bodies cannot hold, leaves its flow out, and the exporter
// names that flow.
TEST_F(HARExportThroughProxy, NoFlowIsLeftOutInSilence) {
    // The head promises 100 bytes, but only "first" or "part" follows. Held open, the answer stays
    // unfinished for as long as the test needs; closed, it is cut short. The same promise thus
    // gives both states.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\n";
    origin = std::make_unique<TolvanTest::OriginServer>([&](const TolvanTest::ReceivedRequest& request) {
        using Reply = TolvanTest::Reply;
        if (request.target == "/receiving") return Reply::raw(head + "first", Reply::End::hold);
        if (request.target == "/cut") return Reply::raw(head + "part", Reply::End::close);
        return Reply::fixed(200, RecordedTraffic::imageBytes(), {{"Content-Type", "image/png"}});
    });
    {
        // Streamed as it came, the answer cut short reaches its client short of its length.
        TolvanTest::RawClient cut(proxyPort);
        ASSERT_TRUE(cut.send("GET " + origin->url("/cut") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        EXPECT_TRUE(cut.readUntilClosed().ends_with("\r\n\r\npart"));
    }
    curl(origin->url("/logo.png"));
    // This client and the next stay in scope until the test ends, so both exchanges are still open
    // when the export runs. The client for /cut could live in a block of its own, as its exchange
    // was over by then.
    TolvanTest::RawClient receiving(proxyPort);
    ASSERT_TRUE(receiving.send("GET " + origin->url("/receiving") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    TolvanTest::RawClient uploading(proxyPort);
    // Announces 100 bytes and sends 4, so the request itself never completes and no answer is due.
    ASSERT_TRUE(uploading.send("POST " + origin->url("/uploading") +
                               " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nhalf"));
    ASSERT_TRUE(waitFor([&] {
        const auto receivingFlow = flowEndingWith("/receiving");
        const auto cutFlow = flowEndingWith("/cut");
        // For the upload it is enough that the flow exists, but the answer must have its 5 bytes
        // "first" and the cut one its error. Exporting sooner could catch /receiving before its
        // body and make the later checks depend on timing.
        return flowEndingWith("/uploading") && receivingFlow && receivingFlow->response() &&
               receivingFlow->response()->bodyNow() && receivingFlow->response()->bodyNow()->size() == 5 && cutFlow &&
               cutFlow->error();
    }));
    ASSERT_TRUE(flowEndingWith("/cut")->error());

    settings->setValue(DefaultsKeys::harExportVersion, 0);
    const auto file = folder / "running.har";
    const auto written = HARExporter(settings).write(file, [&] { return flows(); });
    ASSERT_EQ(written.leftOutForBinaryBody.size(), 1u);
    // Compares pointers: the exporter hands back the flow object itself, so a caller can name or
    // show it without searching.
    EXPECT_EQ(written.leftOutForBinaryBody[0], flowEndingWith("/logo.png"));
    const Json har = Json::parse(TolvanTest::readFile(file));
    EXPECT_EQ(har["log"]["entries"].size(), 3u);
    EXPECT_TRUE(entryEndingWith(har, "/logo.png").is_null());

    // What arrived of a body is its start; a message without any says why it has none.
    const auto arrived = [](const Json& message, const Json& content, const std::string& sent, std::string_view why) {
        const std::string text = content.value("text", "");
        // The archive may hold less than was sent, but never something else: "fir" would pass with
        // size 3, "fist" would not. A text longer than what was sent fails too, because substr
        // stops at its end. The reason is checked only when no text came.
        EXPECT_EQ(sent.substr(0, text.size()), text) << message.dump();
        EXPECT_EQ(content["size"], text.size()) << message.dump();
        if (text.empty()) {
            EXPECT_EQ(message["comment"], why) << message.dump();
        }
    };
    const Json answer = entryEndingWith(har, "/receiving");
    ASSERT_FALSE(answer.is_null());
    EXPECT_EQ(answer["response"]["status"], 200);
    arrived(answer["response"], answer["response"]["content"], "first", HTTPArchive::bodyReceivingComment);

    const Json cut = entryEndingWith(har, "/cut");
    ASSERT_FALSE(cut.is_null());
    EXPECT_EQ(cut["response"]["_error"], *flowEndingWith("/cut")->error());
    arrived(cut["response"], cut["response"]["content"], "part", HTTPArchive::bodyNotArrivedComment);
    EXPECT_EQ(cut["response"]["comment"], HTTPArchive::bodyCutShortComment) << "what came is not the whole body";

    const Json upload = entryEndingWith(har, "/uploading");
    ASSERT_FALSE(upload.is_null());
    EXPECT_EQ(upload["request"]["method"], "POST");
    EXPECT_EQ(upload["request"]["comment"], HTTPArchive::bodyReceivingComment);
    EXPECT_EQ(upload["request"]["bodySize"], 0);
    // No answer had begun, so the upload gets the status 0 of the placeholder response, as a
    // dropped flow does.
    EXPECT_EQ(upload["response"]["status"], 0);

    // Opened again, none of them is an ordinary whole exchange: each has ended, failed, with what
    // had arrived, as a session file brings them back; written again, each says the same.
    const auto back = HTTPArchive::flowsFromFile(file);
    ASSERT_EQ(back.size(), 3u);
    // The return type is spelled out because the two return statements differ, a shared pointer
    // and a null pointer, and the compiler could not deduce one type from both.
    const auto backEndingWith = [&](const std::string& suffix) -> std::shared_ptr<Flow> {
        for (const auto& flow : back) {
            if (flow->request()->urlString().ends_with(suffix)) return flow;
        }
        return nullptr;
    };
    const auto receivingBack = backEndingWith("/receiving");
    ASSERT_TRUE(receivingBack && receivingBack->response() && receivingBack->response()->body());
    // Nothing is running in a file read back, so the open exchange is closed with the fixed text
    // for unfinished flows. The /cut flow already had an error and must keep that one.
    EXPECT_EQ(receivingBack->error(), std::string(TolvanSessionFlow::unfinishedText));
    EXPECT_EQ(FlowText::asText(receivingBack->response()->body()->data()), "first");
    EXPECT_TRUE(receivingBack->response()->body()->isCutShort());
    const auto cutBack = backEndingWith("/cut");
    ASSERT_TRUE(cutBack && cutBack->response() && cutBack->response()->body());
    EXPECT_EQ(cutBack->error(), flowEndingWith("/cut")->error());
    EXPECT_EQ(FlowText::asText(cutBack->response()->body()->data()), "part");
    EXPECT_TRUE(cutBack->response()->body()->isCutShort());
    const auto uploadBack = backEndingWith("/uploading");
    ASSERT_TRUE(uploadBack);
    EXPECT_EQ(uploadBack->error(), std::string(TolvanSessionFlow::unfinishedText));
    EXPECT_EQ(uploadBack->request()->body(), nullptr) << "not an empty body a replay would send";

    const auto again = folder / "again.har";
    HARExporter(settings).write(again, [&] { return back; });
    const Json rewritten = Json::parse(TolvanTest::readFile(again));
    for (const char* path : {"/receiving", "/cut"}) {
        SCOPED_TRACE(path);
        const Json response = entryEndingWith(rewritten, path)["response"];
        EXPECT_EQ(response["comment"], HTTPArchive::bodyCutShortComment);
        EXPECT_EQ(response["content"], entryEndingWith(har, path)["response"]["content"]);
    }
    // The comment changes between the two files. In the first the upload was still arriving; read
    // back it has ended, so the second says that its body did not arrive. Keeping the first
    // wording would claim traffic that no longer exists.
    EXPECT_EQ(entryEndingWith(rewritten, "/uploading")["request"]["comment"], HTTPArchive::bodyNotArrivedComment);
}

// A browser writes the pseudo-header fields of an HTTP/2 request (":authority", ":method", ":path",
// ":scheme") among its headers. Imported, from a HAR file or from a session file an earlier
// version saved after such an import, the flow holds HTTP/1.1 fields: ":authority" is its Host
// where the entry has none, and its Cookie fields are one. Replayed through the proxy, the origin
// gets that Host, that Cookie and no pseudo-header field; the code made from the request carries
// none either.
TEST_F(HARExportThroughProxy, ABrowsersHTTP2EntryIsAnHTTP11RequestThatReplays) {
    origin = std::make_unique<TolvanTest::OriginServer>([](const TolvanTest::ReceivedRequest&) {
        return TolvanTest::Reply::fixed(200, R"({"id":7})", {{"Content-Type", "application/json"}});
    });
    const std::string url = origin->url("/api/items?page=2");
    const std::string authority = url.substr(std::string("http://").size(), url.find('/', 7) - 7);
    const std::string question = R"({"name":"caf\u00e9"})";
    Json entry = Json::parse(R"({"startedDateTime":"2024-05-02T09:14:03.120Z","time":212.5,
        "request":{"method":"POST","httpVersion":"http/2.0","headers":[
            {"name":":authority","value":"AUTHORITY"},{"name":":method","value":"POST"},
            {"name":":path","value":"/api/items?page=2"},{"name":":scheme","value":"http"},
            {"name":"accept","value":"application/json"},{"name":"content-type","value":"application/json"},
            {"name":"cookie","value":"a=1"},{"name":"user-agent","value":"Mozilla/5.0"},{"name":"cookie","value":"b=2"}],
          "queryString":[{"name":"page","value":"2"}],"cookies":[],"headersSize":-1,"bodySize":19,
          "postData":{"mimeType":"application/json","text":"QUESTION"}},
        "response":{"status":201,"statusText":"","httpVersion":"http/2.0",
          "headers":[{"name":":status","value":"201"},{"name":"content-type","value":"application/json"}],
          "cookies":[],"content":{"size":8,"mimeType":"application/json","text":"{\"id\":7}"},
          "redirectURL":"","headersSize":-1,"bodySize":-1},
        "cache":{},"timings":{"send":0.3,"wait":205.1,"receive":3.9}})");
    entry["request"]["url"] = url;
    // Relies on ":authority" being the first header in the literal above; another header put
    // before it would be overwritten instead.
    entry["request"]["headers"][0]["value"] = authority;
    entry["request"]["postData"]["text"] = question;
    const auto harFile = folder / "browser.har";
    TolvanTest::writeFile(harFile, R"({"log":{"version":"1.2","creator":{"name":"WebInspector","version":"537.36"},"entries":[)" +
                                       entry.dump() + "]}}");
    // The same request as a session file of an earlier version kept it.
    TolvanSession saved;
    TolvanSession::Flow record;
    record.request.method = "POST";
    record.request.path = url;
    record.request.message.httpVersion = "HTTP/2.0";
    // All the fields are copied as they are, pseudo-header fields and both cookies included. That
    // way the session reader gets the same unconverted request and has to repair it by itself.
    for (const auto& item : entry["request"]["headers"]) record.request.message.headers.push_back({item["name"], item["value"]});
    record.request.message.body = TolvanSession::Flow::HttpMessage::Body{
        TolvanSession::Flow::HttpMessage::Body::BodyType::normal, FlowText::toBytes(question)};
    saved.flows = std::vector<TolvanSession::Flow>{record};
    const auto sessionFile = folder / "earlier.tlvs";
    saved.writeToFile(sessionFile);

    const auto lines = [](const CoreTolvan::HttpHeaderCollection& headers) {
        std::vector<std::string> out;
        for (const auto& item : headers.items) out.push_back(item.description());
        return out;
    };
    // Its two cookie fields, which HTTP/1.1 takes only as one, joined with "; ".
    const std::vector<std::string> fields{"Host: " + authority, "accept: application/json",
                                          "content-type: application/json", "cookie: a=1; b=2",
                                          "user-agent: Mozilla/5.0"};
    // Counts over both files, because the one origin keeps all its requests: the second replay has
    // to wait for a total of 2.
    std::size_t replays = 0;
    for (const auto& file : {harFile, sessionFile}) {
        SCOPED_TRACE(file.filename().string());
        const auto imported = FileImport::flowsFromFile(file);
        ASSERT_EQ(imported.size(), 1u);
        const auto& request = *imported[0]->request();
        // The list is compared in order. Host stands where ":authority" stood, the joined cookie
        // takes the place of the first cookie field, and ":method", ":path" and ":scheme" are
        // gone.
        EXPECT_EQ(lines(request.headers()), fields);
        // The session record was saved without a response, so only the HAR flow has response
        // headers to check. There ":status" has to be gone as well.
        if (file == harFile) {
            EXPECT_EQ(lines(imported[0]->response()->headers()), std::vector<std::string>{"content-type: application/json"});
        }

        for (const auto& code : {CurlCodeGenerator().generate(request), PythonRequestsGenerator().generate(request)}) {
            ASSERT_TRUE(code);
            const std::string text = std::get<GeneratedCode::Plain>(code->code.value).text;
            EXPECT_EQ(text.find(":authority"), std::string::npos) << text;
            EXPECT_EQ(text.find(":method"), std::string::npos) << text;
            // A positive check beside the two negative ones: empty code would contain no
            // pseudo-header field either.
            EXPECT_NE(text.find("application/json"), std::string::npos) << text;
        }

        const std::size_t before = flows().size();
        // No value means the request was sent; otherwise the result is the message that says why
        // not.
        EXPECT_EQ(core->sendRequestThroughProxy(request), std::nullopt);
        ++replays;
        ASSERT_TRUE(origin->waitForRequests(replays));
        const auto got = origin->requests().back();
        EXPECT_EQ(got.method, "POST");
        EXPECT_EQ(got.target, "/api/items?page=2");
        EXPECT_EQ(got.header("Host"), authority);
        EXPECT_EQ(got.headerCount("Host"), 1u);
        // Looks at the raw head, where a line starting with a colon can only be a pseudo-header
        // field. The parsed headers could hide such a line if the parser skipped it.
        EXPECT_EQ(got.rawHead.find("\r\n:"), std::string::npos) << got.rawHead;
        EXPECT_EQ(got.header("user-agent"), "Mozilla/5.0");
        EXPECT_EQ(got.headerCount("Cookie"), 1u);
        EXPECT_EQ(got.header("Cookie"), "a=1; b=2");
        EXPECT_EQ(got.body, question);
        ASSERT_TRUE(waitFor([&] {
            return flows().size() == before + 1 && flows().back()->status() == Flow::Status::responseEnd;
        }));
        EXPECT_EQ(flows().back()->response()->statusCode(), 200u);
    }

    // Such a field a rule or a script gave a request is named, and the request not sent.
    const auto made = Flow::HttpRequest::make(url, "GET", CoreTolvan::HttpHeaderCollection{{":authority", authority}},
                                              "HTTP/1.1");
    EXPECT_EQ(core->sendRequestThroughProxy(*made),
              std::optional<std::string>("The header \":authority\" is an HTTP/2 pseudo-header field, which an "
                                         "HTTP/1.1 request cannot carry."));
    // The origin's count is still that of the two replays, which shows that the refusal came
    // before anything reached the wire.
    EXPECT_EQ(origin->requests().size(), replays);
}

// A server that thinks for 100 ms before its head, on each road, with a body or without: the
// request's end is dated when its last byte went, the head when it came, so the flow and its HAR
// entry show that time as the wait and a send of a few milliseconds. The end used to be noticed
// at the next progress report, some 50 ms on, which put the server's time under "send" and left
// "wait" near 0 for a quicker server.
class HARTimingsThroughProxy : public CoreTesting::CoreInAHome {};

TEST_F(HARTimingsThroughProxy, TheServersTimeIsWaitingAndNotSending) {
    using namespace std::chrono_literals;
    interceptWithTheTestRoot();
    makeCore();
    ASSERT_NE(startListening(), 0);
    const auto thinking = [](const TolvanTest::ReceivedRequest&) {
        auto reply = TolvanTest::Reply::fixed(200, "thought it over", {{"Content-Type", "text/plain"}});
        // The delay belongs to the first step of the reply, so not even the status line leaves
        // before 100 ms have passed.
        reply.steps.front().delay = 100ms;
        return reply;
    };
    TolvanTest::OriginServer plain(thinking);
    TolvanTest::OriginServer secure(thinking, true);
    // Each road's connection made first: a TLS handshake on a loaded machine is no sending.
    for (const auto* origin : {&plain, &secure}) {
        auto warming = send(through(origin->url("/warm")));
        ASSERT_EQ(await(warming).status, 200);
    }
    struct Case {
        const char* what;
        const TolvanTest::OriginServer& origin;
        std::optional<std::string> body;
    };
    const std::string upload(256 * 1024, 'u'); // sent after the head, in many writes
    const Case cases[] = {
        {"plain GET", plain, std::nullopt},
        {"plain form, sent with its head", plain, std::string("a=1&b=2")},
        {"plain upload", plain, upload},
        {"intercepted GET", secure, std::nullopt},
        {"intercepted upload", secure, upload},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        // Each case has its own path, so the search below can find neither the warm-up flows nor
        // those of an earlier case.
        const std::string path = "/thought/" + std::to_string(i);
        auto request = through(c.origin.url(path));
        if (c.body) {
            request.method = "POST";
            request.body = c.body;
        }
        auto pending = send(request);
        const auto result = await(pending);
        ASSERT_EQ(result.status, 200) << result.error;

        std::shared_ptr<Flow> flow;
        // The client may have its whole answer before the store marks the flow as ended, so the
        // loop is run until it does. Reading the dates sooner could meet one not yet set.
        ASSERT_TRUE(loop->runUntil(
            [&] {
                for (const auto& candidate : core->store().flows().values()) {
                    if (candidate->request()->urlString().ends_with(path) && candidate->hasEnded()) flow = candidate;
                }
                return flow != nullptr;
            },
            TolvanTest::eventTimeout));
        const auto& sent = *flow->request();
        ASSERT_TRUE(sent.startDate() && sent.endDate() && flow->response()->headDate());
        EXPECT_EQ(sent.countOfTransmittedBodyBytes(), static_cast<std::int64_t>(c.body ? c.body->size() : 0));
        const auto sending = *sent.endDate() - *sent.startDate();
        // Say the last request byte goes out 2 ms after the start and the head comes at 102 ms:
        // sending is 2 ms, waiting 100. Were the end noted only at 50 ms, waiting would shrink to
        // 52 and fail the limit of 90, which leaves 10 ms for the accuracy of clocks and timers.
        const auto waiting = *flow->response()->headDate() - *sent.endDate();
        // A loaded machine may be slow to send, so sending has no upper bound here; but it is never
        // quick to answer, and the server's time counted as sending leaves less than that waiting.
        EXPECT_GE(waiting, 90ms) << std::chrono::duration<double, std::milli>(waiting).count() << " ms";

        const auto file = home.path() / "timings.har";
        // Only this one flow is exported, although the store also holds the warm-up flows and the
        // earlier cases, so entries[0] is certain to be the flow measured above.
        HARExporter(settings).write(file, [&] { return std::vector<std::shared_ptr<Flow>>{flow}; });
        const Json har = Json::parse(TolvanTest::readFile(file));
        ASSERT_EQ(har["log"]["entries"].size(), 1u);
        const auto& timings = har["log"]["entries"][0]["timings"];
        // The entry shows the flow's own times.
        const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
        // One millisecond of difference is allowed for converting and rounding. An end of sending
        // placed some 50 ms off would be far outside it, in "send" as well as in "wait".
        EXPECT_NEAR(timings["send"].get<double>(), ms(sending), 1.0) << timings;
        EXPECT_NEAR(timings["wait"].get<double>(), ms(waiting), 1.0) << timings;
    }
}
