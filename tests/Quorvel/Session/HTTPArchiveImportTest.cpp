// HAR entries turned into flows: the import's edge cases, one small document each.

#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowText.h"
#include "Quorvel/Session/HTTPArchive.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

using namespace Quorvel;
using namespace std::chrono;

namespace {

std::vector<std::shared_ptr<Flow>> importEntries(const std::string& entries) {
    return harJSONDecoder().decode(R"({"log":{"version":"1.2","entries":[)" + entries + "]}}").makeFlows();
}

std::shared_ptr<Flow> importEntry(const std::string& members) {
    auto flows = importEntries("{" + members + "}");
    EXPECT_EQ(flows.size(), 1u);
    return flows.at(0);
}

std::string request(const std::string& extra = "") {
    return R"("request":{"method":"get","url":"http://h/p?x=1","httpVersion":"http/1.1")" + extra + "}";
}

std::string response(const std::string& extra) {
    return R"("response":{"httpVersion":"http/1.1")" + extra + "}";
}

std::string bytes(const std::shared_ptr<FlowHttpMessageBody>& body) {
    return body ? std::string(FlowText::asText(body->data())) : "(no body)";
}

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
    EXPECT_EQ(flow->request()->headers().items[1].field, "X-Empty");
    EXPECT_EQ(flow->request()->headers().items[1].value, "");
    EXPECT_EQ(bytes(flow->request()->body()), "") << "a request without postData has an empty body";
    ASSERT_TRUE(flow->response());
    EXPECT_EQ(flow->response()->statusCode(), 200u);
    EXPECT_EQ(flow->response()->reason(), "OK") << "the standard phrase, not statusText";
    EXPECT_EQ(flow->response()->httpVersion(), "http/1.1") << "the response's version stays as written";
    EXPECT_EQ(bytes(flow->response()->body()), "ok");
    EXPECT_EQ(flow->error(), std::nullopt);

    EXPECT_EQ(importEntry(R"("time":1,"request":{"url":"u","httpVersion":"HTTP/1.0"})")->request()->method(), "GET");
    EXPECT_EQ(importEntry(R"("time":1,)" + request() + "," + response(R"(,"status":599)"))->response()->reason(), "Unknown");

    // No response, status 0 (the placeholder an export writes) and no status at all.
    const std::string noResponse = "This flow is imported from an HTTP Archive(.har) which did not provide a valid response";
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
    const auto left = importEntry(R"("time":1,)" + request() + "," +
                                  response(R"(,"status":200,"_error":"The client closed the connection before it received the whole response.")"));
    EXPECT_TRUE(left->response());
    EXPECT_EQ(left->error(), "The client closed the connection before it received the whole response.");
    EXPECT_EQ(importEntry(R"("time":1,)" + request() + "," + response(R"(,"status":200,"_error":null)"))->error(), std::nullopt);
}

TEST(HTTPArchiveImport, BodiesByEncodingAndCharset) {
    struct Case {
        const char* what;
        std::string content;
        std::string expected;
    };
    const Case cases[] = {
        {"base64 in capitals", R"("encoding":"BASE64","text":"AP8=")", std::string("\x00\xff", 2)},
        {"not base64", R"("encoding":"base64","text":"no base64!")", "no base64!"},
        {"base64 with a line break", R"("encoding":"base64","text":"AP8=\n")", "AP8=\n"},
        {"charset utf-8", R"("mimeType":"text/plain; charset=utf-8","text":"\u00e9")", "\xc3\xa9"},
        {"no charset, fits ISO Latin-1", R"("mimeType":"text/plain","text":"\u00e9")", "\xe9"},
        {"no MIME type, fits ISO Latin-1", R"("text":"\u00ff")", "\xff"},
        {"beyond ISO Latin-1", R"("mimeType":"text/plain","text":"\u6587")", "\xe6\x96\x87"},
        {"an unknown charset", R"("mimeType":"text/plain; charset=koi8-r","text":"\u00e9")", "\xe9"},
        {"no text", R"("mimeType":"text/plain","size":5)", ""},
    };
    for (const auto& c : cases) {
        auto flow = importEntry(R"("time":1,)" + request() + "," + response(R"(,"status":200,"content":{)" + c.content + "}"));
        EXPECT_EQ(bytes(flow->response()->body()), c.expected) << c.what;
        // Post data has no Base64 case: its text is always encoded.
        if (c.content.find("\"encoding\"") != std::string::npos) continue;
        auto posted = importEntry(R"("time":1,)" + request(R"(,"postData":{)" + c.content + "}"));
        EXPECT_EQ(bytes(posted->request()->body()), c.expected) << c.what;
    }
    EXPECT_EQ(bytes(importEntry(R"("time":1,)" + request(R"(,"postData":{"mimeType":"text/plain","text":"a","params":[{"name":"p"}]})"))
                        ->request()
                        ->body()),
              "a")
        << "with text, params are not used";
}

// The format gives a form's body as text or as params: a body given only as params is written
// back as the URL-encoded text, which the form reader reads back as the same params.
TEST(HTTPArchiveImport, ABodyGivenOnlyAsParamsIsTheirURLEncodedForm) {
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
        EXPECT_EQ(flow->status(), Flow::Status::requestEnd);
    }
    const auto flow = importEntry(R"("time":1,)" + request(R"(,"headers":[{"name":"Content-Type","value":"application/x-www-form-urlencoded"}],)"
                                                           R"("postData":{"mimeType":"application/x-www-form-urlencoded",)"
                                                           R"("params":[{"name":"q","value":"a b&c"},{"name":"flag"}]})"));
    const auto& form = flow->request()->body()->form();
    ASSERT_TRUE(form);
    ASSERT_EQ(form->size(), 2u);
    EXPECT_EQ((*form)[0]->name(), "q");
    EXPECT_EQ((*form)[0]->value(), std::optional<std::string>("a b&c"));
    EXPECT_EQ((*form)[1]->name(), "flag");
    EXPECT_EQ((*form)[1]->value(), std::nullopt);
}

TEST(HTTPArchiveImport, DatesFromTheStartAndTheTimings) {
    const std::string started = R"("startedDateTime":"2019-03-04T05:06:07Z",)";
    auto timed = importEntry(started + R"("time":60,"timings":{"send":10,"wait":20,"receive":30},)" + request() + "," +
                             response(R"(,"status":200)"));
    EXPECT_EQ(timed->request()->startDate(), start);
    EXPECT_EQ(timed->request()->endDate(), start + 10ms);
    EXPECT_EQ(timed->response()->headDate(), start + 30ms);
    EXPECT_EQ(timed->response()->endDate(), start + 60ms);

    auto byTime = importEntry(started + R"("time":100,"timings":{"send":-1,"wait":20,"receive":30},)" + request() + "," +
                              response(R"(,"status":200)"));
    EXPECT_EQ(byTime->request()->endDate(), std::nullopt);
    EXPECT_EQ(byTime->response()->headDate(), std::nullopt);
    EXPECT_EQ(byTime->response()->endDate(), start + 100ms);

    auto zeroReceive = importEntry(started + R"("time":70,"timings":{"send":10,"wait":20,"receive":0},)" + request() + "," +
                                   response(R"(,"status":200)"));
    EXPECT_EQ(zeroReceive->response()->headDate(), start + 30ms);
    EXPECT_EQ(zeroReceive->response()->endDate(), start + 70ms) << "from \"time\" when receive is missing";

    auto undated = importEntry(R"("time":100,"timings":{"send":10,"wait":20,"receive":30},)" + request() + "," +
                               response(R"(,"status":200)"));
    EXPECT_EQ(undated->request()->startDate(), std::nullopt);
    EXPECT_EQ(undated->request()->endDate(), std::nullopt);
    EXPECT_EQ(undated->response()->endDate(), std::nullopt);

    auto fraction = importEntry(R"("startedDateTime":"2019-03-04T06:06:07.250+01:00","time":1e300,"timings":{"send":1e300,"wait":1,"receive":1},)" +
                                request() + "," + response(R"(,"status":200)"));
    EXPECT_EQ(fraction->request()->startDate(), start + 250ms);
    EXPECT_EQ(fraction->request()->endDate(), std::nullopt) << "a timing no clock can hold counts as missing";
    EXPECT_EQ(fraction->response()->endDate(), std::nullopt);
}

// Bodies not kept for want of memory leave as "not available" with a comment saying why, in every
// version, and come back not kept; a -1 from another tool, without that comment, reads as before.
TEST(HTTPArchiveImport, BodiesNotKeptGoOutMarkedAndComeBackNotKept) {
    auto request = FlowHttpRequest::make("http://h/up", "POST", {{"Content-Type", "image/png"}, {"Content-Length", "9"}},
                                         "HTTP/1.1");
    auto flow = Flow::make(7, request, std::nullopt);
    request->setBody(FlowHttpMessageBody::notKept());
    auto response = FlowHttpResponse::make(200, {{"Content-Type", "image/png"}}, "OK", "HTTP/1.1", nullptr);
    flow->setResponse(response);
    response->setBody(FlowHttpMessageBody::notKept());
    using Version = HTTPArchive::ExportOptions::Version;
    for (const Version version : {Version::v1_1(), Version::v1_2(HTTPArchive::ExportOptions::BinaryOption::exclude),
                                  Version::v1_2(HTTPArchive::ExportOptions::BinaryOption::include)}) {
        SCOPED_TRACE(std::string(version.text()) + (version.includesBinary() ? " with binary bodies" : ""));
        const std::string text = harJSONEncoder().encode(HTTPArchive::initWithFlows({flow}, {version}));
        const auto document = nlohmann::json::parse(text);
        ASSERT_EQ(document["log"]["entries"].size(), 1u) << "a binary type does not leave it out";
        const auto& entry = document["log"]["entries"][0];
        const std::string comment = "The body was not kept for want of memory.";
        EXPECT_EQ(entry["request"]["bodySize"], -1);
        EXPECT_EQ(entry["request"]["comment"], comment);
        EXPECT_FALSE(entry["request"].contains("postData"));
        EXPECT_EQ(entry["response"]["bodySize"], -1);
        EXPECT_EQ(entry["response"]["comment"], comment);
        EXPECT_EQ(entry["response"]["content"], (nlohmann::json{{"size", -1}, {"mimeType", "image/png"}}));

        const auto back = harJSONDecoder().decode(text).makeFlows();
        ASSERT_EQ(back.size(), 1u);
        ASSERT_TRUE(back[0]->request()->body());
        EXPECT_TRUE(back[0]->request()->body()->isNotKeptMarker());
        ASSERT_TRUE(back[0]->response());
        EXPECT_TRUE(back[0]->response()->body()->isNotKeptMarker());
        EXPECT_EQ(back[0]->status(), Flow::Status::responseEnd);
    }

    // Kept bodies carry no comment.
    auto kept = Flow::make(8, FlowHttpRequest::make("http://h/", "GET", {}, "HTTP/1.1"), std::nullopt);
    kept->request()->setBody(FlowHttpMessageBody::initWithDataContent(FlowText::toBytes(""), std::nullopt, std::nullopt));
    const auto keptEntry = nlohmann::json::parse(harJSONEncoder().encode(HTTPArchive::initWithFlows({kept}, {})))["log"]["entries"][0];
    EXPECT_FALSE(keptEntry["request"].contains("comment"));
    EXPECT_EQ(keptEntry["request"]["bodySize"], 0);

    // Only this program's comment with -1 and no body says "not kept".
    const std::string ours = R"("comment":"The body was not kept for want of memory.")";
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
        if (!c.notKept) {
            EXPECT_EQ(bytes(imported->response()->body()), c.body);
        }
    }
}
