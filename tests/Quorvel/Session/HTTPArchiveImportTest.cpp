// HAR entries turned into flows: the import's edge cases, one small document each.

#include "Quorvel/App/FileImport.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowText.h"
#include "Quorvel/Session/HTTPArchive.h"
#include "Quorvel/Toolbar/Exporters/HARExporter.h"
#include "tests/Support/TestFiles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>

using namespace Quorvel;
using namespace std::chrono;

namespace {

// Wraps ready-made entry objects, separated by commas, in a document without a creator. Tests that
// depend on who wrote the file therefore have to build their own document.
std::vector<std::shared_ptr<Flow>> importEntries(const std::string& entries) {
    return harJSONDecoder().decode(R"({"log":{"version":"1.2","entries":[)" + entries + "]}}").makeFlows();
}

// Takes the members of one entry without the braces. The size check does not stop the test, but
// `at(0)` throws on an empty list, so no caller goes on with a flow that isn't there.
std::shared_ptr<Flow> importEntry(const std::string& members) {
    auto flows = importEntries("{" + members + "}");
    EXPECT_EQ(flows.size(), 1u);
    return flows.at(0);
}

// Method and version are in lower case on purpose: the tests can then tell a value that was
// normalised from one that was copied. The added text must start with a comma.
std::string request(const std::string& extra = "") {
    return R"("request":{"method":"get","url":"http://h/p?x=1","httpVersion":"http/1.1")" + extra + "}";
}

// Gives no status by itself. A caller who wants the flow to have a response must pass one, since
// an entry without a valid status is imported as a failed exchange.
std::string response(const std::string& extra) {
    return R"("response":{"httpVersion":"http/1.1")" + extra + "}";
}

// A missing body gets a text of its own, so that it cannot pass for an empty one, which gives "".
std::string bytes(const std::shared_ptr<FlowHttpMessageBody>& body) {
    return body ? std::string(FlowText::asText(body->data())) : "(no body)";
}

// The same instant as the "2019-03-04T05:06:07Z" in the documents below; expected dates are
// written as distances from it.
const FlowDate start = sys_days{2019y / March / 4} + 5h + 6min + 7s;

} // namespace

TEST(HTTPArchiveImport, RequestsAndResponses) {
    auto flow = importEntry(R"("time":1,)" + request(R"(,"headers":[{"name":"X-A","value":"1"},{"name":"X-Empty"}])") + "," +
                            response(R"(,"status":200,"statusText":"Fine","headers":[{"name":"Content-Type","value":"text/plain"}],
                                        "content":{"mimeType":"text/plain","text":"ok"})"));
    EXPECT_EQ(flow->id(), -1) << "no id in a store yet";
    EXPECT_EQ(flow->request()->method(), "GET");
    EXPECT_EQ(flow->request()->urlString(), "http://h/p?x=1");
    EXPECT_EQ(flow->request()->httpVersion(), "HTTP/1.1");
    ASSERT_EQ(flow->request()->headers().items.size(), 2u);
    // A header without a value is kept with an empty one. Dropping it would change the number of
    // fields and the request that is shown.
    EXPECT_EQ(flow->request()->headers().items[1].field, "X-Empty");
    EXPECT_EQ(flow->request()->headers().items[1].value, "");
    EXPECT_EQ(bytes(flow->request()->body()), "") << "a request without postData has an empty body";
    ASSERT_TRUE(flow->response());
    EXPECT_EQ(flow->response()->statusCode(), 200u);
    EXPECT_EQ(flow->response()->reason(), "OK") << "the standard phrase, not statusText";
    EXPECT_EQ(flow->response()->httpVersion(), "http/1.1") << "the response's version stays as written";
    EXPECT_EQ(bytes(flow->response()->body()), "ok");
    EXPECT_EQ(flow->error(), std::nullopt);

    // The method is optional in the document, and GET stands in for it.
    EXPECT_EQ(importEntry(R"("time":1,"request":{"url":"u","httpVersion":"HTTP/1.0"})")->request()->method(), "GET");
    // 599 is a valid status without a standard phrase, so the flow has a response and the reason
    // falls back to "Unknown".
    EXPECT_EQ(importEntry(R"("time":1,)" + request() + "," + response(R"(,"status":599)"))->response()->reason(), "Unknown");

    // No response, status 0 (the placeholder an export writes) and no status at all.
    const std::string noResponse = "This flow is imported from an HTTP Archive(.har) which did not provide a valid response";
    // Four entries in one list: no response, status 0, a response without status, and a last one
    // with a URL of its own. The last shows that the failed ones before it neither vanish nor
    // change the order.
    const auto flows = importEntries(R"({"time":1,)" + request() + R"(},{"time":1,)" + request() + "," + response(R"(,"status":0)") +
                                     R"(},{"time":1,)" + request() + "," + response("") + R"(},{"time":1,"request":{"url":"last","httpVersion":"h"}})");
    ASSERT_EQ(flows.size(), 4u) << "one flow per entry, in order";
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(flows[i]->response(), nullptr);
        EXPECT_EQ(flows[i]->error(), noResponse);
    }
    EXPECT_EQ(flows[3]->request()->urlString(), "last");

    // Why an exchange failed, where browsers and our export write it; null where nothing failed.
    EXPECT_EQ(importEntry(R"("time":1,)" + request() + "," + response(R"(,"status":0,"_error":"net::ERR_ABORTED")"))->error(),
              "net::ERR_ABORTED");
    // An error text does not remove a valid response: with status 200 the flow has both. With
    // status 0, as above, the text takes the place of the general message about the missing
    // response.
    const auto left = importEntry(R"("time":1,)" + request() + "," +
                                  response(R"(,"status":200,"_error":"The client closed the connection before it received the whole response.")"));
    EXPECT_TRUE(left->response());
    EXPECT_EQ(left->error(), "The client closed the connection before it received the whole response.");
    EXPECT_EQ(importEntry(R"("time":1,)" + request() + "," + response(R"(,"status":200,"_error":null)"))->error(), std::nullopt);
}

// A request sent over HTTP/2 or HTTP/3 may carry its cookies in several fields, which HTTP/1.1
// takes only joined into one; an HTTP/1.1 request keeps the fields it had.
TEST(HTTPArchiveImport, CookieFieldsOfAnHTTP2RequestAreOne) {
    // The three cookie fields differ in case and have another field between them, so the test
    // covers the comparison of names as well as the order.
    const std::string cookies = R"(,"headers":[{"name":"cookie","value":"a=1"},{"name":"X","value":"y"},)"
                                R"({"name":"Cookie","value":"b=2"},{"name":"cookie","value":"c=3"}])";
    // The joined field stays where the first cookie field was and keeps that field's spelling. The
    // values are put together with "; " in the order they came, and the later fields disappear.
    const std::vector<std::string> joined{"cookie: a=1; b=2; c=3", "X: y"};
    const std::vector<std::string> apart{"cookie: a=1", "X: y", "Cookie: b=2", "cookie: c=3"};
    const struct {
        const char* version;
        std::vector<std::string> fields;
    } cases[] = {{"http/2.0", joined}, {"HTTP/2", joined}, {"h3", joined}, {"HTTP/1.1", apart}, {"http/1.0", apart}};
    for (const auto& c : cases) {
        // The literal ends inside the version's quotes, which the next piece closes. `cookies`
        // brings its own leading comma.
        const auto flow = importEntry(R"("time":1,"request":{"url":"http://h/","httpVersion":")" + std::string(c.version) +
                                      "\"" + cookies + "}");
        std::vector<std::string> fields;
        for (const auto& item : flow->request()->headers().items) fields.push_back(item.description());
        EXPECT_EQ(fields, c.fields) << c.version;
    }
}

// A text is characters: turned into bytes in the charset the MIME type names, and in UTF-8
// without one, as browsers write it.
TEST(HTTPArchiveImport, BodiesByEncodingAndCharset) {
    struct Case {
        const char* what;
        std::string content;
        std::string expected;
        // Response content and post data share the same texts. This is set where post data gives
        // other bytes, and left empty it means the bytes in `expected`.
        std::optional<std::string> posted = std::nullopt; // post data's bytes where they differ
    };
    // Text that cannot be read as asked is not lost but becomes UTF-8. This holds for invalid
    // Base64, an unknown charset, and a charset that lacks one of the characters, where the whole
    // text changes over and not just that character. Expected values with a NUL byte need their
    // length given, because a plain literal would end there: "AP8=" decodes to the two bytes 00
    // FF.
    const Case cases[] = {
        {"base64 in capitals", R"("encoding":"BASE64","text":"AP8=")", std::string("\x00\xff", 2)},
        {"not base64", R"("encoding":"base64","text":"no base64!")", "no base64!"},
        {"base64 with a line break", R"("encoding":"base64","text":"AP8=\n")", "AP8=\n"},
        {"charset utf-8", R"("mimeType":"text/plain; charset=utf-8","text":"\u00e9")", "\xc3\xa9"},
        {"no charset", R"("mimeType":"text/plain","text":"caf\u00e9")", "caf\xc3\xa9"},
        {"no MIME type", R"("text":"\u00ff")", "\xc3\xbf"},
        {"beyond ISO Latin-1", R"("mimeType":"text/plain","text":"\u6587")", "\xe6\x96\x87"},
        {"an unknown charset", R"("mimeType":"text/plain; charset=x-unknown","text":"\u00e9")", "\xc3\xa9"},
        {"a charset that lacks the character", R"("mimeType":"text/plain; charset=koi8-r","text":"\u00e9")", "\xc3\xa9"},
        {"charset ISO-8859-1", R"("mimeType":"text/html; charset=ISO-8859-1","text":"caf\u00e9")", "caf\xe9"},
        {"charset latin1", R"("mimeType":"text/html;charset=latin1","text":"\u00ff")", "\xff"},
        {"charset ISO-8859-1, beyond it", R"("mimeType":"text/plain; charset=iso-8859-1","text":"\u6587")", "\xe6\x96\x87"},
        {"charset gbk", R"("mimeType":"text/plain; charset=gbk","text":"\u4e2d\u6587")", "\xd6\xd0\xce\xc4"},
        // Earlier versions wrote a binary request body so, unmarked: no UTF-8 body gives its text.
        {"control characters among ISO Latin-1 alone", R"("mimeType":"application/octet-stream","text":"\u0000\u001f\u008b\u00ff")",
         std::string("\x00\x1f\xc2\x8b\xc3\xbf", 6), std::string("\x00\x1f\x8b\xff", 4)},
        {"a tab and a line feed are text", R"("mimeType":"text/plain","text":"\t\u00e9\n")", "\t\xc3\xa9\n"},
        {"a control character beyond ISO Latin-1", R"("mimeType":"text/plain","text":"\u0001\u00e9\u2013")",
         "\x01\xc3\xa9\xe2\x80\x93"},
        {"no text", R"("mimeType":"text/plain","size":5)", ""},
    };
    // Each content runs once as a response body and, unless it names an encoding, once more as
    // post data. For the text U+0000 U+001F U+008B U+00FF the response gives six bytes of UTF-8,
    // the post data four, one for each character.
    for (const auto& c : cases) {
        auto flow = importEntry(R"("time":1,)" + request() + "," + response(R"(,"status":200,"content":{)" + c.content + "}"));
        EXPECT_EQ(bytes(flow->response()->body()), c.expected) << c.what;
        // Post data has no Base64 case: its text is always encoded.
        if (c.content.find("\"encoding\"") != std::string::npos) continue;
        auto posted = importEntry(R"("time":1,)" + request(R"(,"postData":{)" + c.content + "}"));
        EXPECT_EQ(bytes(posted->request()->body()), c.posted.value_or(c.expected)) << c.what;
    }

    // Post data marked as bytes one character each, as the export writes bytes no text gives.
    const struct {
        const char* what;
        std::string postData;
        std::string expected;
    } marked[] = {
        {"marked", R"("mimeType":"text/plain","text":"caf\u00e9","_textEncoding":"ISO-8859-1")", "caf\xe9"},
        {"marked in lower case", R"("mimeType":"application/json","text":"\u00e9","_textEncoding":"iso-8859-1")", "\xe9"},
        {"marked, with a character beyond", R"("text":"\u00e9\u2013","_textEncoding":"ISO-8859-1")", "\xc3\xa9\xe2\x80\x93"},
        {"another mark", R"("text":"\u00e9","_textEncoding":"UTF-16")", "\xc3\xa9"},
        {"a mark that is no text", R"("text":"\u00e9","_textEncoding":1)", "\xc3\xa9"},
    };
    // The mark is compared without regard to case, and it counts only if every character fits into
    // one byte: U+2013 does not, so that text becomes UTF-8 as a whole. A mark with another value,
    // or one that is a number, is passed over without refusing the document.
    for (const auto& c : marked) {
        auto posted = importEntry(R"("time":1,)" + request(R"(,"postData":{)" + c.postData + "}"));
        EXPECT_EQ(bytes(posted->request()->body()), c.expected) << c.what;
    }
    EXPECT_EQ(bytes(importEntry(R"("time":1,)" + request(R"(,"postData":{"mimeType":"text/plain","text":"a","params":[{"name":"p"}]})"))
                        ->request()
                        ->body()),
              "a")
        << "with text, params are not used";
}

// Texts in the charset their message names, as browsers and other tools write them, and post data
// that earlier versions of this program wrote one ISO Latin-1 character a byte without a mark,
// read from a file into the bytes they stand for, then exported and read back byte for byte.
TEST(HTTPArchiveImport, TextsInEveryCharsetReadBackIntoTheirBytes) {
    using Json = nlohmann::json;
    // The creator's name is part of the input here, because it decides how a text is read. The
    // same "café" with size 4 gives four bytes when the name is `ours`, and five bytes of UTF-8
    // when it is `otherTool`.
    const std::string browser = "WebInspector";
    const std::string ours = "Tolvan";
    const std::string otherTool = "Firefox"; // counts a request's "bodySize" in UTF-16 units
    // How the export writes the body again: its text as it came, its bytes one ISO Latin-1
    // character each and marked so (post data), or Base64, where no Content-Type field of the
    // flow names the charset.
    enum class Written { text, marked, base64 };
    // The size is what separates readings that are both possible. "café" is four bytes at one byte
    // a character and five in UTF-8, so sizes 4 and 5 lead to different bodies. For the Shift_JIS
    // page, seven characters of two bytes and seven bytes of tags make 21. The euro sign has no
    // place in ISO-8859-1 itself, but is byte 80 in windows-1252, which is how that label is read.
    // "\xfe" and "AB" are separate literals, since A and B would otherwise continue the
    // hexadecimal escape.
    const struct {
        const char* what;
        std::string creator;
        bool request; // post data, else a response's content
        std::optional<std::string> field; // the message's Content-Type
        std::string mimeType;
        std::string text;
        std::optional<std::int64_t> size; // "bodySize", or the content's "size"
        std::string bytes;
        Written written;
    } cases[] = {
        {"Shift_JIS named in the field", browser, false, "text/html; charset=Shift_JIS", "text/html",
         "<p>日本語のページ</p>", 21, "<p>\x93\xfa\x96\x7b\x8c\xea\x82\xcc\x83\x79\x81\x5b\x83\x57</p>", Written::text},
        {"windows-1251 in the MIME type only", browser, false, std::nullopt, "text/plain; charset=windows-1251",
         "Привет, мир", 11, "\xcf\xf0\xe8\xe2\xe5\xf2, \xec\xe8\xf0", Written::base64},
        {"windows-1251 named in the field", browser, false, "text/plain; charset=windows-1251", "text/plain",
         "Привет, мир", 11, "\xcf\xf0\xe8\xe2\xe5\xf2, \xec\xe8\xf0", Written::text},
        {"windows-1252 named in the field", browser, false, "text/html; charset=windows-1252", "text/html",
         "“Quoted” – café €", 17, "\x93Quoted\x94 \x96 caf\xe9 \x80", Written::text},
        {"ISO-8859-1 read as windows-1252", browser, false, std::nullopt, "text/html; charset=iso-8859-1", "€ café", 6,
         "\x80 caf\xe9", Written::base64},
        {"ISO-8859-1 in the field read as windows-1252", browser, false, "text/html; charset=iso-8859-1", "text/html",
         "€ café", 6, "\x80 caf\xe9", Written::text},
        {"ISO-8859-1 written one ISO Latin-1 character a byte", ours, false, std::nullopt,
         "text/plain; charset=ISO-8859-1", "\u0080\u0081 caf\u00e9", 7, "\x80\x81 caf\xe9", Written::base64},
        {"a Shift_JIS POST", browser, true, "text/plain; charset=shift_jis", "text/plain", "日本", 4, "\x93\xfa\x96\x7b",
         Written::text},
        {"a text windows-1251 lacks is UTF-8", browser, false, std::nullopt, "text/plain; charset=windows-1251", "中文",
         std::nullopt, "\xe4\xb8\xad\xe6\x96\x87", Written::text},
        {"a character only GB 18030 has, labelled GBK", browser, false, "text/plain; charset=gbk", "text/plain", "中𠀀",
         std::nullopt, "\xd6\xd0\x95\x32\x82\x36", Written::text},
        {"an earlier file's ISO Latin-1 request body", ours, true, "text/plain", "text/plain", "caf\u00e9", 4, "caf\xe9",
         Written::marked},
        {"an earlier file's binary request body", ours, true, "application/octet-stream", "application/octet-stream",
         "\u00ff\u00feAB", 4, "\xff\xfe" "AB", Written::marked},
        {"the same without a size reads as UTF-8", ours, true, "application/octet-stream", "application/octet-stream",
         "\u00ff\u00feAB", std::nullopt, "\xc3\xbf\xc3\xbe" "AB", Written::text},
        {"the same from another tool reads as UTF-8", otherTool, true, "application/json", "application/json", "caf\u00e9",
         4, "caf\xc3\xa9", Written::text},
        {"an earlier file's UTF-8 request body", ours, true, "text/plain", "text/plain", "caf\u00e9", 5, "caf\xc3\xa9",
         Written::text},
        {"an earlier file's UTF-8 text under a charset it read as UTF-8", ours, false, std::nullopt,
         "text/plain; charset=windows-1251", "Привет", 12, "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
         Written::text},
    };
    TolvanTest::TemporaryFolder folder;
    std::vector<std::shared_ptr<Flow>> imported;
    // Picks the side of the exchange a case is about, so that the same checks serve post data and
    // response content.
    const auto bodyOf = [](const Flow& flow, bool request) { return request ? flow.request()->body() : flow.response()->body(); };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        Json headers = Json::array();
        if (c.field) headers.push_back({{"name", "Content-Type"}, {"value", *c.field}});
        // The index in the URL is the key by which the case is found again after the export, so it
        // has to be different for each case.
        Json request = {{"method", "POST"}, {"url", "http://h/" + std::to_string(i)}, {"httpVersion", "HTTP/1.1"}};
        // Cases about post data need a valid response too, or their flow would carry the "no valid
        // response" error. The "-" is just a harmless text for it; a response case replaces the
        // content below.
        Json response = {{"status", 200}, {"httpVersion", "HTTP/1.1"}, {"content", {{"mimeType", "text/plain"}, {"text", "-"}}}};
        if (c.request) {
            request["headers"] = headers;
            request["postData"] = {{"mimeType", c.mimeType}, {"text", c.text}};
            if (c.size) request["bodySize"] = *c.size;
        } else {
            response["headers"] = headers;
            response["content"] = {{"mimeType", c.mimeType}, {"text", c.text}};
            if (c.size) response["content"]["size"] = *c.size;
        }
        // The creator first, as every writer puts it.
        const std::string document = R"({"log":{"version":"1.2","creator":{"name":")" + c.creator +
                                     R"(","version":"1"},"entries":[)" +
                                     Json{{"time", 1}, {"request", request}, {"response", response}}.dump() + "]}}";
        // Every round writes to the same file name and reads it before the next one does. The
        // imported flow is kept in `imported` for the export further down.
        const auto file = folder.path() / "texts.har";
        TolvanTest::writeFile(file, document);
        // The document is read twice, from a file here and as one string below. Both ways have to
        // find the same charset, creator and size, and so give the same bytes.
        const auto flows = FileImport::flowsFromFile(file);
        ASSERT_EQ(flows.size(), 1u);
        EXPECT_EQ(bytes(bodyOf(*flows[0], c.request)), c.bytes);
        // Read whole, the same.
        const auto whole = harJSONDecoder().decode(document).makeFlows();
        EXPECT_EQ(bytes(bodyOf(*whole.at(0), c.request)), c.bytes);
        imported.push_back(flows[0]);
    }

    // Exported and read back: a text in a charset its flow's Content-Type names is written as
    // that text again, so that no such flow is left out without binary bodies.
    auto settings = std::make_shared<Settings>(QString::fromStdString((folder.path() / "Tolvan.conf").string()));
    settings->registerBundledDefaults();
    settings->setValue(DefaultsKeys::harExportVersion, std::int64_t(1));
    // Without binary bodies the cases written as Base64 are left out of the export. There are
    // three such among the sixteen, so thirteen entries remain.
    const auto base64 = std::count_if(std::begin(cases), std::end(cases), [](const auto& c) { return c.written == Written::base64; });
    for (const bool binary : {true, false}) {
        SCOPED_TRACE(binary ? "HAR 1.2 with binary bodies" : "HAR 1.2");
        // Set before the exporter is made, once for each of the two passes over the same flows.
        settings->setValue(DefaultsKeys::harExportIncludingBinary, binary);
        const auto file = folder.path() / "export.har";
        HARExporter(settings).write(file, [&] { return imported; });
        const Json exported = Json::parse(TolvanTest::readFile(file));
        EXPECT_EQ(exported["log"]["entries"].size(), std::size(cases) - (binary ? 0 : base64));
        // Brings the exported entry and the flow read back from it together under their URL.
        // Positions in the list would not do, because entries that were left out shift those after
        // them.
        std::map<std::string, std::pair<Json, std::shared_ptr<Flow>>> byURL;
        for (const auto& entry : exported["log"]["entries"]) byURL[entry["request"]["url"]].first = entry;
        for (const auto& flow : FileImport::flowsFromFile(file)) byURL[flow->request()->urlString()].second = flow;
        // Filled from both sides, the map has as many keys as there are entries only if the URLs
        // differ and no flow came back without its entry.
        EXPECT_EQ(byURL.size(), exported["log"]["entries"].size());
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const auto& c = cases[i];
            SCOPED_TRACE(c.what);
            const auto found = byURL.find("http://h/" + std::to_string(i));
            // A body that can only go out as Base64 must be absent altogether here; finding it
            // with some other text would mean the bytes had been changed.
            if (!binary && c.written == Written::base64) {
                EXPECT_TRUE(found == byURL.end()) << "no text without binary bodies";
                continue;
            }
            ASSERT_TRUE(found != byURL.end());
            const auto& [entry, flow] = found->second;
            ASSERT_TRUE(flow);
            EXPECT_EQ(bytes(bodyOf(*flow, c.request)), c.bytes) << "byte for byte";
            const Json& written = c.request ? entry["request"]["postData"] : entry["response"]["content"];
            // For Base64 the text differs from the case's by its nature, so only the encoding is
            // checked here. The bytes have been compared already.
            if (c.written == Written::base64) {
                EXPECT_EQ(written.value("encoding", ""), "base64");
                continue;
            }
            // The text has to be the one the case started with, even though the flow holds it as
            // bytes in another charset. An absent mark reads as "", which lets one comparison
            // cover both the marked and the plain cases.
            EXPECT_EQ(written["text"], c.text);
            EXPECT_FALSE(written.contains("encoding"));
            EXPECT_EQ(written.value("_textEncoding", ""), c.written == Written::marked ? "ISO-8859-1" : "");
        }
    }
}

// An entry as a browser writes it: JSON without a charset, its text with characters past ASCII.
// It reads as the UTF-8 the browser decoded, JSON and all, and is written again as it came.
TEST(HTTPArchiveImport, AnEntryAsABrowserWritesItKeepsItsText) {
    // 34 characters, but 36 bytes in UTF-8, as "ü" and "é" take two each. The content's size of 36
    // in the document therefore agrees with the UTF-8 reading and not with one byte a character.
    const std::string answer = "{\"city\": \"Z\u00fcrich\", \"word\": \"caf\u00e9\"}";
    const std::string question = "{\"q\":\"Z\u00fcrich \u2013 caf\u00e9\"}";
    // QUESTION and ANSWER are placeholders, set on a copy further down. `document` itself stays
    // unchanged, because the second half of the test starts from it again with another response.
    const auto document = nlohmann::json::parse(R"({"log":{"version":"1.2","creator":{"name":"WebInspector","version":"537.36"},
        "pages":[{"startedDateTime":"2024-05-02T09:14:02.981Z","id":"page_1","title":"https://example.com/","pageTimings":{}}],
        "entries":[{"_initiator":{"type":"script"},"_priority":"High","_resourceType":"fetch","cache":{},"connection":"443",
          "pageref":"page_1",
          "request":{"method":"POST","url":"https://api.example.com/v1/cities?lang=de","httpVersion":"http/2.0",
            "headers":[{"name":":method","value":"POST"},{"name":"content-type","value":"application/json"}],
            "queryString":[{"name":"lang","value":"de"}],"cookies":[],"headersSize":-1,"bodySize":27,
            "postData":{"mimeType":"application/json","text":"QUESTION"}},
          "response":{"status":200,"statusText":"","httpVersion":"http/2.0",
            "headers":[{"name":"content-type","value":"application/json"}],"cookies":[],
            "content":{"size":36,"mimeType":"application/json","compression":0,"text":"ANSWER"},
            "redirectURL":"","headersSize":-1,"bodySize":-1,"_transferSize":180,"_error":null},
          "serverIPAddress":"93.184.216.34","startedDateTime":"2024-05-02T09:14:03.120Z","time":212.53,
          "timings":{"blocked":3.2,"dns":-1,"ssl":-1,"connect":-1,"send":0.3,"wait":205.1,"receive":3.9,"_blocked_queueing":1.7}}]}})");
    auto entry = document;
    entry["log"]["entries"][0]["request"]["postData"]["text"] = question;
    entry["log"]["entries"][0]["response"]["content"]["text"] = answer;
    const auto flows = harJSONDecoder().decode(entry.dump()).makeFlows();
    ASSERT_EQ(flows.size(), 1u);
    const auto& flow = flows[0];
    EXPECT_EQ(bytes(flow->request()->body()), question);
    EXPECT_EQ(bytes(flow->response()->body()), answer);
    EXPECT_EQ(flow->response()->body()->size(), 36) << "the size the browser gave";
    // Must stop the test on failure, since the next line reads through the pointer.
    ASSERT_TRUE(flow->response()->body()->json()) << "the JSON view reads it";
    EXPECT_EQ((*flow->response()->body()->json())["word"], "caf\u00e9");

    const auto written = nlohmann::json::parse(harJSONEncoder().encode(HTTPArchive::initWithFlows(flows, {})));
    const auto& again = written["log"]["entries"][0];
    // Whole objects are compared, so an added "params", "_textEncoding" or "encoding" would fail.
    // The text has to go out in the same plain form in which it came in.
    EXPECT_EQ(again["request"]["postData"], (nlohmann::json{{"mimeType", "application/json"}, {"text", question}}));
    EXPECT_EQ(again["response"]["content"], (nlohmann::json{{"size", 36}, {"mimeType", "application/json"}, {"text", answer}}));

    // A page in another charset: the browser gives it in the field, not in the MIME type beside
    // the text, and the text is read back into the bytes the field says, which the views decode.
    auto page = document;
    // A reference into `page`: the two assignments below change the document that is dumped
    // afterwards.
    auto& response = page["log"]["entries"][0]["response"];
    response["headers"] = nlohmann::json::parse(R"([{"name":"content-type","value":"text/html; charset=GBK"}])");
    // The two characters take four bytes in GBK and six in UTF-8, so the size agrees with the
    // charset of the header field. The MIME type beside the text names none.
    response["content"] = {{"size", 4}, {"mimeType", "text/html"}, {"text", "中文"}};
    const auto gbk = harJSONDecoder().decode(page.dump()).makeFlows().at(0);
    EXPECT_EQ(bytes(gbk->response()->body()), "\xd6\xd0\xce\xc4");
    // Shows the way back: the body keeps GBK bytes, and its text view decodes them with the
    // charset from the field.
    EXPECT_EQ(gbk->response()->body()->string(), std::optional<std::string_view>("中文"));
}

// A response's content "size" counts the bytes its text stands for, in every file that gives it:
// where the reading in the charset does not give that size, the reading that does is the body.
// A browser's decoder took a byte-order mark off the text (UTF-8 whatever the label, UTF-16 in
// the byte order the label names); another tool wrote bytes one ISO Latin-1 character each.
// Without a size, or with one no reading gives, the text reads as before. Exported and read
// back, every body is the same bytes.
TEST(HTTPArchiveImport, AContentsSizeTellsTheReadingThatIsItsBody) {
    using Json = nlohmann::json;
    const std::string browser = "WebInspector";
    const std::string tool = "Another Proxy";
    // All 256 values are used, so that a reading which changes or drops a single one is noticed,
    // NUL and the control characters included.
    std::string everyByte;
    std::string everyByteAsText; // one ISO Latin-1 character a byte, in UTF-8
    for (int b = 0; b < 256; ++b) {
        everyByte.push_back(static_cast<char>(b));
        if (b < 0x80) {
            everyByteAsText.push_back(static_cast<char>(b));
        } else {
            // The two-byte form of UTF-8: the upper two bits go into the first byte, the lower six
            // into the second. E9 becomes C3 A9. The text is thus 128 + 2 × 128 = 384 bytes long
            // for 256 characters.
            everyByteAsText.push_back(static_cast<char>(0xC0 | (b >> 6)));
            everyByteAsText.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    const std::string page = "<p>Z\u00fcrich \u2013 caf\u00e9</p>";
    // Converts to the signed type of the `size` column, so that the mark's three bytes can be
    // added in the table.
    const auto sizeOf = [](const std::string& bytes) { return static_cast<std::int64_t>(bytes.size()); };
    const std::string utf8Mark = "\xEF\xBB\xBF";
    // "Hi é€" in UTF-16, little- and big-endian.
    const std::string littleEndian("H\0i\0 \0\xE9\0\xAC\x20", 10);
    // Five characters of two bytes each. The length of 10 has to be given, because the text holds
    // NUL bytes and would otherwise end at the first.
    const std::string bigEndian("\0H\0i\0 \0\xE9\x20\xAC", 10);
    const std::string utf16Text = "Hi \u00e9\u20ac";
    // Each size picks one reading. `page` is 24 bytes in UTF-8, so 27 asks for the three-byte mark
    // and 24 rules it out. "€ café" under the windows-1252 label would be 6 bytes; 12 is its 9
    // bytes of UTF-8 plus the mark. For UTF-16 the text is 10 bytes, and 12 adds a mark of two.
    // The 256 characters come to 384 bytes in UTF-8, so a size of 256 means one byte each, while
    // 1000 matches nothing and leaves the UTF-8 reading.
    const struct {
        const char* what;
        std::string creator;
        std::optional<std::string> field; // the response's Content-Type
        std::string mimeType;
        std::string text;
        std::optional<std::int64_t> size;
        std::string bytes;
    } cases[] = {
        {"UTF-8 with its mark", browser, "text/html; charset=utf-8", "text/html", page, sizeOf(page) + 3, utf8Mark + page},
        {"UTF-8 with its mark, no charset named", browser, "text/html", "text/html", page, sizeOf(page) + 3,
         utf8Mark + page},
        {"UTF-8 with its mark under another label", browser, "text/html; charset=windows-1252", "text/html",
         "\u20ac caf\u00e9", 12, utf8Mark + "\u20ac caf\u00e9"},
        {"UTF-16LE with its mark", browser, "text/plain; charset=utf-16", "text/plain", utf16Text, 12,
         "\xFF\xFE" + littleEndian},
        {"UTF-16BE with its mark", browser, "text/plain; charset=utf-16be", "text/plain", utf16Text, 12,
         "\xFE\xFF" + bigEndian},
        {"UTF-16BE without a mark", browser, "text/plain; charset=utf-16be", "text/plain", utf16Text, 10, bigEndian},
        {"bytes written one ISO Latin-1 character each", tool, std::nullopt, "application/octet-stream",
         everyByteAsText, 256, everyByte},
        {"the same without a size reads as UTF-8", tool, std::nullopt, "application/octet-stream", everyByteAsText,
         std::nullopt, everyByteAsText},
        {"the same with a size no reading gives", tool, std::nullopt, "application/octet-stream", everyByteAsText, 1000,
         everyByteAsText},
        {"a mark no size asks for", browser, "text/html; charset=utf-8", "text/html", page, sizeOf(page), page},
        {"UTF-8 with its mark without a size", browser, "text/html; charset=utf-8", "text/html", page, std::nullopt,
         page},
    };
    TolvanTest::TemporaryFolder folder;
    std::vector<std::shared_ptr<Flow>> imported;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        Json response = {{"status", 200}, {"httpVersion", "HTTP/1.1"}, {"headers", Json::array()},
                         {"content", {{"mimeType", c.mimeType}, {"text", c.text}}}};
        // Without a field the header list stays empty, and the MIME type beside the text is all
        // there is to go by.
        if (c.field) response["headers"].push_back({{"name", "Content-Type"}, {"value", *c.field}});
        if (c.size) response["content"]["size"] = *c.size;
        const Json request = {{"method", "GET"}, {"url", "http://h/" + std::to_string(i)}, {"httpVersion", "HTTP/1.1"}};
        const auto file = folder.path() / "sizes.har";
        TolvanTest::writeFile(file, R"({"log":{"version":"1.2","creator":{"name":")" + c.creator +
                                        R"(","version":"1"},"entries":[)" +
                                        Json{{"time", 1}, {"request", request}, {"response", response}}.dump() + "]}}");
        const auto flows = FileImport::flowsFromFile(file);
        ASSERT_EQ(flows.size(), 1u);
        EXPECT_EQ(bytes(flows[0]->response()->body()), c.bytes);
        imported.push_back(flows[0]);
    }

    auto settings = std::make_shared<Settings>(QString::fromStdString((folder.path() / "Tolvan.conf").string()));
    settings->registerBundledDefaults();
    settings->setValue(DefaultsKeys::harExportVersion, std::int64_t(1));
    // Binary bodies have to be included, because the checks below expect every flow to come back.
    settings->setValue(DefaultsKeys::harExportIncludingBinary, true);
    const auto file = folder.path() / "export.har";
    HARExporter(settings).write(file, [&] { return imported; });
    const auto back = FileImport::flowsFromFile(file);
    // With nothing left out, the flows come back in the order of the cases, and the loop can match
    // them by index. A different count would make that matching meaningless, so the test stops
    // here.
    ASSERT_EQ(back.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(bytes(back[i]->response()->body()), cases[i].bytes) << "byte for byte";
    }
}

// The format gives a form's body as text or as params: a body given only as params is written
// back as the URL-encoded text, which the form reader reads back as the same params.
TEST(HTTPArchiveImport, ABodyGivenOnlyAsParamsIsTheirURLEncodedForm) {
    // In the first case the blank becomes "+", while "&", "+" and "%" are escaped as %26, %2B and
    // %25. A "=" is escaped in a name, where it would end the name too early, but stays as it is
    // in a value. "é" goes out as its two UTF-8 bytes, %C3%A9. A param without a value has no "="
    // at all, unlike one whose value is empty.
    const struct {
        const char* what;
        std::string params;
        std::string expected;
    } cases[] = {
        {"names and values", R"([{"name":"q","value":"a b&c=d+e%"},{"name":"k=1","value":"caf\u00e9"}])",
         "q=a+b%26c=d%2Be%25&k%3D1=caf%C3%A9"},
        {"a param without a value", R"([{"name":"flag"},{"name":"x","value":""}])", "flag&x="},
        {"a file's name and type have no place in a form", R"([{"name":"f","value":"content","fileName":"a.txt","contentType":"text/plain"}])",
         "f=content"},
        {"no params", "[]", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto flow = importEntry(R"("time":1,)" + request(R"(,"headers":[{"name":"Content-Type","value":"application/x-www-form-urlencoded"}],)"
                                                         R"("postData":{"mimeType":"application/x-www-form-urlencoded","params":)" +
                                                         c.params + "}"));
        EXPECT_EQ(bytes(flow->request()->body()), c.expected);
        // Holds for the empty list as well: a request without a response stands at the end of its
        // request, whatever its body contains.
        EXPECT_EQ(flow->status(), Flow::Status::requestEnd);
    }
    // Now the other direction: the form reader splits the text that was built from the params and
    // has to find the same names and values, with the "&" inside the value not taken for a
    // separator.
    const auto flow = importEntry(R"("time":1,)" + request(R"(,"headers":[{"name":"Content-Type","value":"application/x-www-form-urlencoded"}],)"
                                                           R"("postData":{"mimeType":"application/x-www-form-urlencoded",)"
                                                           R"("params":[{"name":"q","value":"a b&c"},{"name":"flag"}]})"));
    const auto& form = flow->request()->body()->form();
    ASSERT_TRUE(form);
    ASSERT_EQ(form->size(), 2u);
    EXPECT_EQ((*form)[0]->name(), "q");
    EXPECT_EQ((*form)[0]->value(), std::optional<std::string>("a b&c"));
    EXPECT_EQ((*form)[1]->name(), "flag");
    // "flag" without "=" comes back without a value, not with an empty one, so the difference made
    // in writing survives the reading.
    EXPECT_EQ((*form)[1]->value(), std::nullopt);
}

TEST(HTTPArchiveImport, DatesFromTheStartAndTheTimings) {
    const std::string started = R"("startedDateTime":"2019-03-04T05:06:07Z",)";
    // The timings add up from the start: the request ends at 10 ms, the response's head follows
    // after 20 more at 30 ms, and its body ends after another 30 at 60 ms.
    auto timed = importEntry(started + R"("time":60,"timings":{"send":10,"wait":20,"receive":30},)" + request() + "," +
                             response(R"(,"status":200)"));
    EXPECT_EQ(timed->request()->startDate(), start);
    EXPECT_EQ(timed->request()->endDate(), start + 10ms);
    EXPECT_EQ(timed->response()->headDate(), start + 30ms);
    EXPECT_EQ(timed->response()->endDate(), start + 60ms);

    // A send of -1 means "not known", and each later date builds on it. The end of the request and
    // the head therefore stay empty, and the response's end is taken from `time`, 100 ms after the
    // start.
    auto byTime = importEntry(started + R"("time":100,"timings":{"send":-1,"wait":20,"receive":30},)" + request() + "," +
                              response(R"(,"status":200)"));
    EXPECT_EQ(byTime->request()->endDate(), std::nullopt);
    EXPECT_EQ(byTime->response()->headDate(), std::nullopt);
    EXPECT_EQ(byTime->response()->endDate(), start + 100ms);

    // A receive of 0 is treated as not given: the end comes from `time` at 70 ms, not from the
    // head at 30 ms plus 0.
    auto zeroReceive = importEntry(started + R"("time":70,"timings":{"send":10,"wait":20,"receive":0},)" + request() + "," +
                                   response(R"(,"status":200)"));
    EXPECT_EQ(zeroReceive->response()->headDate(), start + 30ms);
    EXPECT_EQ(zeroReceive->response()->endDate(), start + 70ms) << "from \"time\" when receive is missing";

    // The timings are only distances. Without a start date there is nothing to add them to, so no
    // date is made up from them.
    auto undated = importEntry(R"("time":100,"timings":{"send":10,"wait":20,"receive":30},)" + request() + "," +
                               response(R"(,"status":200)"));
    EXPECT_EQ(undated->request()->startDate(), std::nullopt);
    EXPECT_EQ(undated->request()->endDate(), std::nullopt);
    EXPECT_EQ(undated->response()->endDate(), std::nullopt);

    // The offset and the fraction both count: 06:06:07.250+01:00 is 250 ms after `start`. 1e300 ms
    // would overflow the clock's integer count, so such a number must be sorted out before it is
    // converted, for `time` just as for `send`.
    auto fraction = importEntry(R"("startedDateTime":"2019-03-04T06:06:07.250+01:00","time":1e300,"timings":{"send":1e300,"wait":1,"receive":1},)" +
                                request() + "," + response(R"(,"status":200)"));
    EXPECT_EQ(fraction->request()->startDate(), start + 250ms);
    EXPECT_EQ(fraction->request()->endDate(), std::nullopt) << "a timing no clock can hold counts as missing";
    EXPECT_EQ(fraction->response()->endDate(), std::nullopt);
}

// HAR requires a start date and times not below 0. A flow recorded without a start (a rule's
// answer, by an earlier version) starts at its earliest date; one without any date (read from an
// archive that gave none) at the clock's epoch.
TEST(HTTPArchiveImport, AFlowWithoutAStartIsWrittenWithOne) {
    auto answered = Flow::make(1, FlowHttpRequest::make("http://h/mapped", "GET", {}, "HTTP/1.1"), std::nullopt);
    answered->request()->setBody(FlowHttpMessageBody::initWithDataContent(FlowText::toBytes(""), std::nullopt, std::nullopt));
    // The dates are out of order on purpose, and no start is set: the request ends at 2000 ms, the
    // head came at 1500 ms and the response ends at 2500 ms. The earliest of them, 1500 ms,
    // becomes the start.
    answered->request()->setEndDate(start + 2s);
    auto answer = FlowHttpResponse::make(200, {}, "OK", "HTTP/1.1", nullptr);
    answered->setResponse(answer);
    answer->setBody(FlowHttpMessageBody::initWithDataContent(FlowText::toBytes("x"), std::nullopt, std::nullopt));
    answer->setHeadDate(start + 1500ms);
    answer->setEndDate(start + 2500ms);
    // Has timings but no start date, so the flow holds no dates, and the export has nothing from
    // which to work out a duration.
    auto undated = importEntry(R"("time":100,"timings":{"send":10,"wait":20,"receive":30},)" + request() + "," +
                               response(R"(,"status":200)"));
    const auto document = nlohmann::json::parse(harJSONEncoder().encode(HTTPArchive::initWithFlows({answered, undated}, {})));
    const auto& entries = document["log"]["entries"];
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["startedDateTime"], "2019-03-04T05:06:08Z") << "the response's head came first";
    // Send runs from the start to the request's end, 2000 - 1500 = 500. Wait would be 1500 - 2000
    // = -500 and is raised to 0. Receive is 2500 - 1500 = 1000.
    EXPECT_EQ(entries[0]["timings"], (nlohmann::json{{"send", 500.0}, {"wait", 0.0}, {"receive", 1000.0}}))
        << "the clock going back between two dates gives 0";
    // Measured from the start to the response's end, 2500 - 1500, and not as the sum of the
    // timings, which would be 1500.
    EXPECT_EQ(entries[0]["time"], 1000.0);
    EXPECT_EQ(entries[1]["startedDateTime"], "1970-01-01T00:00:00Z");
    EXPECT_EQ(entries[1]["timings"], (nlohmann::json{{"send", 0.0}, {"wait", 0.0}, {"receive", 0.0}}));
    // The `time` of 100 in the imported entry is not carried over; without dates the duration is
    // written as 0.
    EXPECT_EQ(entries[1]["time"], 0.0);
}

// Bodies not kept for want of memory leave as "not available" with a comment saying why, in every
// version, and come back not kept; a -1 from another tool, without that comment, reads as before.
TEST(HTTPArchiveImport, BodiesNotKeptGoOutMarkedAndComeBackNotKept) {
    // This local, like `response` below, hides the helper function of the same name for the rest
    // of the test. That is why the last loop calls `::request` and `::response`.
    auto request = FlowHttpRequest::make("http://h/up", "POST", {{"Content-Type", "image/png"}, {"Content-Length", "9"}},
                                         "HTTP/1.1");
    auto flow = Flow::make(7, request, std::nullopt);
    request->setBody(FlowHttpMessageBody::notKept());
    auto response = FlowHttpResponse::make(200, {{"Content-Type", "image/png"}}, "OK", "HTTP/1.1", nullptr);
    flow->setResponse(response);
    response->setBody(FlowHttpMessageBody::notKept());
    using Version = HTTPArchive::ExportOptions::Version;
    // The mark must not depend on the options: a body that was not kept is neither text nor
    // binary, so the setting for binary bodies has no say in it.
    for (const Version version : {Version::v1_1(), Version::v1_2(HTTPArchive::ExportOptions::BinaryOption::exclude),
                                  Version::v1_2(HTTPArchive::ExportOptions::BinaryOption::include)}) {
        SCOPED_TRACE(std::string(version.text()) + (version.includesBinary() ? " with binary bodies" : ""));
        const std::string text = harJSONEncoder().encode(HTTPArchive::initWithFlows({flow}, {version}));
        const auto document = nlohmann::json::parse(text);
        ASSERT_EQ(document["log"]["entries"].size(), 1u) << "a binary type does not leave it out";
        const auto& entry = document["log"]["entries"][0];
        const std::string comment = "The body was not kept for want of memory.";
        // The size is -1 although the Content-Length header says 9: what is written describes the
        // body at hand and is not guessed from the headers.
        EXPECT_EQ(entry["request"]["bodySize"], -1);
        EXPECT_EQ(entry["request"]["comment"], comment);
        EXPECT_FALSE(entry["request"].contains("postData"));
        EXPECT_EQ(entry["response"]["bodySize"], -1);
        EXPECT_EQ(entry["response"]["comment"], comment);
        // The MIME type is still known from the header and goes out. There is no "text" member,
        // because an empty text would claim that the body was empty.
        EXPECT_EQ(entry["response"]["content"], (nlohmann::json{{"size", -1}, {"mimeType", "image/png"}}));

        const auto back = harJSONDecoder().decode(text).makeFlows();
        ASSERT_EQ(back.size(), 1u);
        ASSERT_TRUE(back[0]->request()->body());
        // The body object exists, but is the "not kept" marker. A null body or an empty one would
        // lose the reason.
        EXPECT_TRUE(back[0]->request()->body()->isNotKeptMarker());
        ASSERT_TRUE(back[0]->response());
        EXPECT_TRUE(back[0]->response()->body()->isNotKeptMarker());
        // A marker counts as a finished body, so the exchange comes back as complete and does not
        // look as if it were still running.
        EXPECT_EQ(back[0]->status(), Flow::Status::responseEnd);
    }

    // Kept bodies carry no comment.
    auto kept = Flow::make(8, FlowHttpRequest::make("http://h/", "GET", {}, "HTTP/1.1"), std::nullopt);
    kept->request()->setBody(FlowHttpMessageBody::initWithDataContent(FlowText::toBytes(""), std::nullopt, std::nullopt));
    const auto keptEntry = nlohmann::json::parse(harJSONEncoder().encode(HTTPArchive::initWithFlows({kept}, {})))["log"]["entries"][0];
    EXPECT_FALSE(keptEntry["request"].contains("comment"));
    // An empty body that was kept has size 0, which sets it apart from the -1 of one that was not.
    EXPECT_EQ(keptEntry["request"]["bodySize"], 0);

    // Only this program's comment with -1 and no body says "not kept".
    const std::string ours = R"("comment":"The body was not kept for want of memory.")";
    // Three things have to come together: size -1, exactly this comment, and no body. Each case
    // after the first breaks at least one of them and must be read as an ordinary body. The last
    // has an object and a number as comments, which must not make the document unreadable.
    const struct {
        const char* what;
        std::string requestMembers;
        std::string responseMembers;
        bool notKept;
        std::string body;
    } cases[] = {
        {"ours", R"(,"bodySize":-1,)" + ours, R"(,"bodySize":-1,)" + ours + R"(,"content":{"size":-1})", true, ""},
        {"-1 from another tool", R"(,"bodySize":-1)", R"(,"bodySize":-1,"content":{"size":-1,"text":"x"})", false, "x"},
        {"-1 with a comment of its own", R"(,"bodySize":-1,"comment":"truncated")",
         R"(,"bodySize":-1,"comment":"truncated","content":{"text":"x"})", false, "x"},
        {"our comment with a size", R"(,"bodySize":0,)" + ours, R"(,"bodySize":1,)" + ours + R"(,"content":{"text":"x"})",
         false, "x"},
        {"our comment and -1 with a body", R"(,"bodySize":-1,"postData":{"text":"x"},)" + ours,
         R"(,"bodySize":-1,)" + ours + R"(,"content":{"text":"x"})", false, "x"},
        {"a comment that is no text", R"(,"bodySize":-1,"comment":{"a":1})", R"(,"bodySize":-1,"comment":7,"content":{"text":"x"})",
         false, "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto imported = importEntry(R"("time":1,)" + ::request(c.requestMembers) + "," +
                                    ::response(R"(,"status":200)" + c.responseMembers));
        EXPECT_EQ(imported->request()->body()->isNotKeptMarker(), c.notKept);
        EXPECT_EQ(imported->response()->body()->isNotKeptMarker(), c.notKept);
        // Marked cases have no bytes to compare. For the others the response's text shows that the
        // size of -1 did not cost the body its content.
        if (!c.notKept) {
            EXPECT_EQ(bytes(imported->response()->body()), c.body);
        }
    }
}
