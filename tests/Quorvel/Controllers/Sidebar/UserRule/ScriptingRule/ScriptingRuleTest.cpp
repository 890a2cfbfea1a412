// Scripting rules through the real proxy, with curl as the client and a recording origin: what
// scripts change, discard, abort and fail on the wire, scripts cut off at the time limit, and
// the content's JSON.

#include "CoreTolvan/Util/AtomicFile.h"
#include "CoreTolvan/Util/ScriptTimeLimit.h"
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/ScriptingRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/URLRewrite/URLRewriteRule.h"
#include "tests/Quorvel/Controllers/Sidebar/UserRule/RuleTestSupport.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/Waiting.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

using namespace FlowStoreTesting;
using namespace RuleTesting;
using Content = ScriptingRule::Content;

namespace {

// JSON as a server may write it: spaced, escaped, numbers as the engine does not write them.
const std::string spacedJSON = "{ \"b\": 1,\n  \"a\": [1.0, \"\\u00e9\\/\"] }";

// Answers by path: JSON, HTML, a form, or a text; always with the reason "Fine".
TolvanTest::Reply originReply(const TolvanTest::ReceivedRequest& request) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (path == "/json") return TolvanTest::Reply::fixed(200, R"({"a":1})", {{"Content-Type", "application/json"}}, "Fine");
    if (path == "/spaced-json") return TolvanTest::Reply::fixed(200, spacedJSON, {{"Content-Type", "application/json"}}, "Fine");
    if (path == "/html") {
        return TolvanTest::Reply::fixed(200, "<html><head><title>Old</title></head><body></body></html>",
                                        {{"Content-Type", "text/html"}}, "Fine");
    }
    if (path == "/echo") return TolvanTest::Reply::fixed(200, request.body, {{"Content-Type", "text/plain"}}, "Fine");
    // The JSON text the request names, as it is.
    if (path == "/as-json") {
        return TolvanTest::Reply::fixed(200, request.header("X-Answer").value_or(""), {{"Content-Type", "application/json"}},
                                        "Fine");
    }
    if (path == "/form") {
        return TolvanTest::Reply::fixed(200, "a=1&b=2", {{"Content-Type", "application/x-www-form-urlencoded"}}, "Fine");
    }
    return TolvanTest::Reply::fixed(200, "origin body", {{"Content-Type", "text/plain"}, {"X-Origin", "1"}}, "Fine");
}

const std::string errorPrefix = "[Tolvan Scripting Rule Error] ";

} // namespace

class ScriptingRuleThroughProxy : public RulesThroughProxy {
protected:
    void TearDown() override { CoreTolvan::ScriptTimeLimit::setSeconds(CoreTolvan::ScriptTimeLimit::defaultSeconds); }

    // Installs a scripting rule over every flow, reporting matches to `matches`.
    void useScript(const std::string& code) {
        matches = std::make_shared<MatchRecorder>();
        const Content content = Content::compile(code);
        store->setRules({ruleFrom(content, UserFlowRuleFilter::all(), matches)});
    }

    // The next request, and the id of its flow.
    TolvanTest::CurlResult send(const std::string& path, std::string method = "GET",
                                std::optional<std::string> body = std::nullopt, std::vector<std::string> headers = {},
                                long timeoutSeconds = 20) {
        ++lastId;
        return curl(origin.url(path), std::move(method), std::move(body), std::move(headers), timeoutSeconds);
    }

    std::shared_ptr<Flow> finishedFlow() {
        EXPECT_TRUE(waitForFlow(lastId, [](const Flow& f) {
            return f.status() == Flow::Status::responseEnd || f.error().has_value();
        }));
        return flow(lastId);
    }

    TolvanTest::OriginServer origin{originReply};
    std::shared_ptr<MatchRecorder> matches;
    std::int64_t lastId = 0;
};

TEST_F(ScriptingRuleThroughProxy, RequestScriptsChangeDiscardAbortAndFail) {
    struct Case {
        std::string what;
        std::string onRequest; // the body of onRequest(flow)
        long status;           // at the client; 0: the connection closes without an answer
        std::string clientBody;
        std::string sent;      // what the origin got: "METHOD target X-A=value body", or "" for nothing
        std::vector<std::string> logs;
        bool matched;
    };
    const std::vector<Case> cases = {
        {"does nothing", "", 200, "origin body", "POST /a?q=1 X-A=0 hello", {}, true},
        {"discards its changes", "flow.request.headers.set('X-A', '1'); flow.log('lost'); return 'discard';", 200,
         "origin body", "POST /a?q=1 X-A=0 hello", {}, false},
        {"aborts", "flow.log('stop'); return 'abort';", 0, "", "", {"stop"}, true},
        {"Abort is an ordinary answer", "flow.request.headers.set('X-A', '1'); return 'Abort';", 200, "origin body",
         "POST /a?q=1 X-A=1 hello", {}, true},
        {"an object is an ordinary answer", "flow.request.method = 'PUT'; return {};", 200, "origin body",
         "PUT /a?q=1 X-A=0 hello", {}, true},
        {"changes the path", "flow.request.url.pathname = '/x';", 200, "origin body", "POST /x?q=1 X-A=0 hello", {}, true},
        {"changes headers", "flow.request.headers.delete('x-a').append('X-A', '2');", 200, "origin body",
         "POST /a?q=1 X-A=2 hello", {}, true},
        {"changes the text", "flow.request.body.text = 'changed';", 200, "origin body", "POST /a?q=1 X-A=0 changed", {},
         true},
        {"logs", "flow.log('one', 2, {}); flow.log();", 200, "origin body", "POST /a?q=1 X-A=0 hello",
         {"one 2 [object Object]", ""}, true},
        {"throws", "flow.log('before'); null.x;", 500,
         errorPrefix + "TypeError: null is not an object (evaluating 'null.x')", "",
         {"before", "[onRequest Exeuction Error] TypeError: null is not an object (evaluating 'null.x')"}, true},
        {"throws without text", "throw { toString: function () { throw 1; } };", 500, errorPrefix + "Unknown Error", "",
         {"[onRequest Exeuction Error] Unknown Error"}, true},
        {"sets a bare JSON value", "flow.log('kept'); flow.request.body.json = 5;", 500,
         errorPrefix + "Invalid JSON Object", "", {"kept"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        useScript("function onRequest(flow) {" + c.onRequest + "}");
        const std::size_t before = origin.requests().size();
        auto result = send("/a?q=1", "POST", "hello", {"X-A: 0", "Content-Type: text/plain"});
        if (c.status == 0) {
            EXPECT_NE(result.code, 0);
        } else {
            EXPECT_EQ(result.status, c.status) << result.error;
            EXPECT_EQ(result.body, c.clientBody);
        }
        if (c.status == 500) {
            EXPECT_EQ(result.headers.substr(0, 34), "HTTP/1.1 500 Internal Server Error");
            EXPECT_EQ(result.header("Content-Type"), "text/plain; charset=utf-8");
        }
        const auto received = origin.requests();
        if (c.sent.empty()) {
            EXPECT_EQ(received.size(), before) << "nothing reached the origin";
        } else {
            ASSERT_EQ(received.size(), before + 1);
            const auto& got = received.back();
            EXPECT_EQ(got.method + " " + got.target + " X-A=" + got.header("X-A").value_or("") + " " + got.body, c.sent);
        }
        auto recorded = finishedFlow();
        ASSERT_TRUE(recorded);
        EXPECT_EQ(logTexts(*recorded), c.logs);
        EXPECT_EQ(matches->ids(), c.matched ? std::vector<std::int64_t>{lastId} : std::vector<std::int64_t>{});
        if (c.status == 0) {
            EXPECT_EQ(recorded->error(), "Aborted by rules or scripts in Tolvan.");
        }
    }
}

TEST_F(ScriptingRuleThroughProxy, ResponseScriptsChangeWhatTheClientGets) {
    struct Case {
        std::string what;
        std::string path;
        std::string onResponse;
        long status; // 0: the connection closes without an answer
        std::string statusLine;
        std::string body;
        std::vector<std::string> logs;
    };
    const std::vector<Case> cases = {
        {"does nothing", "/t", "", 200, "HTTP/1.1 200 Fine", "origin body", {}},
        {"a known status gets its phrase", "/t", "flow.response.statusCode = 404;", 404, "HTTP/1.1 404 Not Found",
         "origin body", {}},
        {"an unknown status", "/t", "flow.response.statusCode = 299;", 299, "HTTP/1.1 299 Unknown", "origin body", {}},
        {"the same status keeps the server's phrase", "/t", "flow.response.statusCode = 200;", 200, "HTTP/1.1 200 Fine",
         "origin body", {}},
        {"json edited", "/json", "flow.response.body.json.b = [true, null];", 200, "HTTP/1.1 200 Fine",
         R"({"a":1,"b":[true,null]})", {}},
        {"text then json keeps the json", "/json", "var b = flow.response.body; b.text = 'x'; b.json.a = 2;", 200,
         "HTTP/1.1 200 Fine", R"({"a":2})", {}},
        {"json read and left goes as it came", "/spaced-json", "var j = flow.response.body.json; flow.log(j.a[1]);", 200,
         "HTTP/1.1 200 Fine", spacedJSON, {"\u00e9/"}},
        {"json edited is the engine's text", "/spaced-json", "flow.response.body.json.c = 3;", 200, "HTTP/1.1 200 Fine",
         "{\"b\":1,\"a\":[1,\"\u00e9/\"],\"c\":3}", {}},
        {"form read is written again", "/form", "flow.response.body.form.set('b', 'x y');", 200, "HTTP/1.1 200 Fine",
         "a=1&b=x+y", {}},
        {"html edited", "/html", "flow.response.body.html('title').text('New');", 200, "HTTP/1.1 200 Fine",
         "<html><head><title>New</title></head><body></body></html>", {}},
        {"request changes have no effect", "/t", "flow.request.method = 'PUT'; flow.request.body.text = 'x';", 200,
         "HTTP/1.1 200 Fine", "origin body", {}},
        {"throws", "/t", "throw new Error('bad');", 500, "HTTP/1.1 500 Internal Server Error", errorPrefix + "Error: bad",
         {"[onResponse Exeuction Error] Error: bad"}},
        {"throws without text", "/t", "throw { toString: function () { throw 1; } };", 500,
         "HTTP/1.1 500 Internal Server Error", errorPrefix + "Unknown", {"[onResponse Exeuction Error] Unknown"}},
        {"a bare fragment read back", "/json", "flow.response.body.json = 'text';", 500,
         "HTTP/1.1 500 Internal Server Error", errorPrefix + "Invalid JSON Object", {}},
        {"aborts", "/t", "return 'abort';", 0, "", "", {}},
        {"a whole number written as a text", "/t", "flow.response.statusCode = '201';", 201, "HTTP/1.1 201 Created",
         "origin body", {}},
    };
    // A status that is not a final one, a whole number from 200 to 999, fails the call as a throw
    // does; it went out as a status line clients refuse ("HTTP/1.1 4294967291 Unknown" for -5),
    // and an interim one as the answer: curl took what followed 100 Continue for an HTTP/0.9
    // answer, and 101 went out as "Switching Protocols" with nothing switched.
    const std::vector<std::pair<std::string, std::string>> noStatus = {
        {"-5", "-5"},         {"'abc'", "\"abc\""}, {"99", "99"},           {"1000", "1000"},
        {"404.5", "404.5"},   {"2 ** 32 + 200", "4294967496"}, {"NaN", "NaN"}, {"undefined", "undefined"},
        {"null", "null"},     {"{}", "NaN"},      {"100", "100"},         {"101", "101"},
        {"'103'", "\"103\""}, {"199", "199"},
    };
    std::vector<Case> all = cases;
    for (const auto& [value, named] : noStatus) {
        const std::string message = "RangeError: statusCode must be a whole number from 200 to 999, not " + named;
        all.push_back({"status " + value, "/t", "flow.log('set'); flow.response.statusCode = " + value + "; flow.log('unseen');",
                       500, "HTTP/1.1 500 Internal Server Error", errorPrefix + message,
                       {"set", "[onResponse Exeuction Error] " + message}});
    }
    for (const auto& c : all) {
        SCOPED_TRACE(c.what);
        useScript("function onResponse(flow) {" + c.onResponse + "}");
        auto result = send(c.path);
        if (c.status == 0) {
            EXPECT_NE(result.code, 0);
        } else {
            EXPECT_EQ(result.status, c.status) << result.error;
            EXPECT_EQ(result.headers.substr(0, c.statusLine.size()), c.statusLine);
            EXPECT_EQ(result.body, c.body);
        }
        auto recorded = finishedFlow();
        ASSERT_TRUE(recorded);
        EXPECT_EQ(logTexts(*recorded), c.logs);
        EXPECT_EQ(matches->ids(), std::vector<std::int64_t>{lastId});
        EXPECT_EQ(recorded->request()->method(), "GET");
        if (c.status != 0) {
            ASSERT_TRUE(recorded->response());
            EXPECT_EQ(recorded->response()->statusCode(), static_cast<std::uint32_t>(c.status)) << "the flow says what the client got";
        }
    }
}

// Arrays in a rule are the engine's: their constructor, the one every array method makes its
// arrays with, `Symbol.species` and the constructor's members in order are `Array` itself, as a
// deep clone through `new o.constructor()` expects; and JSON.stringify meets a revoked proxy with
// the engine's error. The answers are those of the engine's own shell (jsc, --useWasm=false) for
// the same function. A wrapper of ours stood in for `Array` and answered false to the first five.
TEST_F(ScriptingRuleThroughProxy, ArraysAndARevokedProxyAnswerAsInTheEnginesShell) {
    const std::string identities = R"JS(
function identities() {
  var revocable = Proxy.revocable({}, {});
  revocable.revoke();
  var revoked = revocable.proxy;
  function clone(o) {
    if (typeof o !== "object" || o === null) return o;
    var c = new o.constructor();
    for (var k in o) c[k] = clone(o[k]);
    return c;
  }
  var cases = [
    function () { return [].constructor === Array; },
    function () { return Array.prototype.constructor === Array; },
    function () { return new Array(5).constructor === Array; },
    function () { return [1, 2].map(function (x) { return x; }).constructor === Array; },
    function () { return [].constructor[Symbol.species] === Array; },
    function () { return Object.getOwnPropertyNames(Array).join(); },
    function () { return Reflect.ownKeys(Array).map(String).join(); },
    function () { var c = clone({ a: [1, [2]] }); return Array.isArray(c.a) && c.a.constructor === Array && c.a[1].constructor === Array; },
    function () { return [[1, 2].filter(Boolean), [1].concat([2]), [1, 2].slice(1), [[1]].flat(), [1].flatMap(function (x) { return [x]; }),
                          [1, 2].splice(0, 1), Array.from([1]), Array.of(1)].every(function (a) { return a.constructor === Array; }); },
    function () { class A extends Array {} var a = new A(2); return (a.map(function (x) { return x; }) instanceof A) + " " + (a.constructor === A); },
    function () { return Array.name + " " + Array.length + " " + String(Array) + " " + (typeof Array.isArray); },
    function () { return [new ArrayBuffer(1).constructor === ArrayBuffer, new Uint8Array(1).subarray(0).constructor === Uint8Array,
                          Uint8Array.prototype.constructor === Uint8Array, ArrayBuffer[Symbol.species] === ArrayBuffer].join(); },
    function () { return Object.getOwnPropertyNames(ArrayBuffer).join() + " " + Object.getOwnPropertyNames(Float64Array).join(); },
    function () { return JSON.stringify(revoked); },
    function () { return JSON.stringify([1, revoked]); },
    function () { return JSON.stringify({ a: revoked }, null, 2); },
    function () { return JSON.stringify(revoked, ["a"]); },
    function () { return Array.isArray(revoked); },
  ];
  return cases.map(function (f) {
    try { return String(f()); } catch (error) { return "throws " + error; }
  }).join("\n");
}
)JS";
    useScript(identities + "function onResponse(flow) { flow.response.body.text = identities(); }");
    const auto result = send("/t");
    ASSERT_EQ(result.status, 200) << result.error << result.body;
    const std::string revoked = "throws TypeError: Proxy has already been revoked. No more operations are allowed to be "
                                "performed on it";
    const std::vector<std::string> shell = {
        "true",
        "true",
        "true",
        "true",
        "true",
        "of,from,length,name,prototype,isArray,fromAsync",
        "of,from,length,name,prototype,isArray,fromAsync,Symbol(Symbol.species)",
        "true",
        "true",
        "true true",
        "Array 1 function Array() {\n    [native code]\n} function",
        "true,true,true,true",
        "length,name,prototype,isView length,name,prototype,BYTES_PER_ELEMENT",
        revoked,
        revoked,
        revoked,
        revoked,
        "throws TypeError: Array.isArray cannot be called on a Proxy that has been revoked",
    };
    std::string expected;
    for (const auto& line : shell) expected += (expected.empty() ? "" : "\n") + line;
    EXPECT_EQ(result.body, expected);
}

// A json view the script only read goes as it came, whatever the body's value, and a rule before
// that read the text and set it back changes nothing of the view; a view changed is written as
// ever, and one changed into what is not a JSON object or array answers "Invalid JSON Object".
// Reading alone made the client get that 500 for a bare value or a number past a double's range,
// and a lone surrogate gave an object alone but undefined after the other rule.
TEST_F(ScriptingRuleThroughProxy, AJsonViewOnlyReadChangesNothingWhateverTheBodyHolds) {
    struct Case {
        std::string body;
        std::string onResponse; // after `var j = flow.response.body.json; flow.log(typeof j);`
        long status;
        std::string answer;
        std::string type;
    };
    const std::string invalid = errorPrefix + "Invalid JSON Object";
    const std::vector<Case> cases = {
        {"[1e400]", "", 200, "[1e400]", "object"},
        {"{\"a\": 1e400, \"b\": [1, 2]}", "", 200, "{\"a\": 1e400, \"b\": [1, 2]}", "object"},
        {"[-1e400, 1E-400, 2]", "", 200, "[-1e400, 1E-400, 2]", "object"},
        {"1e400", "", 200, "1e400", "number"},
        {"\"hello\"", "", 200, "\"hello\"", "string"},
        {"null ", "", 200, "null ", "object"},
        {"{\"a\":\"\\ud800\"}", "", 200, "{\"a\":\"\\ud800\"}", "object"},
        {"{\"b\": 1, \"a\": 1e400, \"b\": 2}", "", 200, "{\"b\": 1, \"a\": 1e400, \"b\": 2}", "object"},
        {"[1e400]", "j[0] = 5;", 200, "[5]", "object"},
        {"[1e400]", "flow.response.body.json = [Infinity];", 200, "[1e400]", "object"},
        {"{\"a\": 1e400, \"b\": [1, 2]}", "j.b.push(3);", 500, invalid, "object"},
        {"\"hello\"", "flow.response.body.json = 'other';", 500, invalid, "string"},
        {"{\"a\":\"\\ud800\"}", "j.b = 1;", 200, "{\"a\":\"\\ud800\",\"b\":1}", "object"},
    };
    const std::string setsTextBack = "function onResponse(flow) { var b = flow.response.body; b.text = b.text; }";
    for (const bool textSetBefore : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.body + " " + c.onResponse + (textSetBefore ? " after a rule set the text back" : ""));
            const Content reading = Content::compile("function onResponse(flow) {\n"
                                                     "  var j = flow.response.body.json; flow.log(typeof j);\n" +
                                                     c.onResponse + "\n}");
            FlowRules rules;
            if (textSetBefore) rules.push_back(ruleFrom(Content::compile(setsTextBack), UserFlowRuleFilter::all()));
            rules.push_back(ruleFrom(reading, UserFlowRuleFilter::all()));
            store->setRules(std::move(rules));
            const auto result = send("/as-json", "GET", std::nullopt, {"X-Answer: " + c.body});
            EXPECT_EQ(result.status, c.status) << result.error;
            EXPECT_EQ(result.body, c.answer);
            const auto recorded = finishedFlow();
            ASSERT_TRUE(recorded);
            EXPECT_EQ(logTexts(*recorded), std::vector<std::string>{c.type});
        }
    }
}

TEST_F(ScriptingRuleThroughProxy, HooksActOnlyWhereAFunctionIsDefined) {
    useScript("var seen = 0; function onResponse(flow) { flow.log('response ' + (++seen)); }");
    for (int i = 1; i <= 2; ++i) {
        auto result = send("/t");
        EXPECT_EQ(result.status, 200);
        auto recorded = finishedFlow();
        EXPECT_EQ(logTexts(*recorded), std::vector<std::string>{"response " + std::to_string(i)})
            << "the script's globals live on from one flow to the next";
    }

    useScript("var x = 1;");
    EXPECT_EQ(send("/t").status, 200);
    finishedFlow();
    EXPECT_TRUE(matches->ids().empty()) << "a script without either function never acts";
}

TEST_F(ScriptingRuleThroughProxy, DebugPrintWritesALineToStandardOutput) {
    useScript("function onRequest(flow) { _debugPrint('printed by the script'); }");
    testing::internal::CaptureStdout();
    auto result = send("/t");
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result.status, 200);
    EXPECT_NE(printed.find("printed by the script\n"), std::string::npos) << printed;
    EXPECT_TRUE(logTexts(*finishedFlow()).empty());
}

TEST_F(ScriptingRuleThroughProxy, AnEndlessScriptIsCutOffAndTheNextFlowPasses) {
    CoreTolvan::ScriptTimeLimit::setSeconds(0.5);
    useScript("function onRequest(flow) { if (flow.request.headers.get('X-Spin')) { for (;;) {} } flow.log('ran'); }");
    const auto started = std::chrono::steady_clock::now();
    auto cutOff = send("/t", "GET", std::nullopt, {"X-Spin: 1"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    EXPECT_EQ(cutOff.status, 500) << cutOff.error;
    EXPECT_EQ(cutOff.body, errorPrefix + "JavaScript execution terminated.");
    EXPECT_EQ(logTexts(*finishedFlow()),
              std::vector<std::string>{"[onRequest Exeuction Error] JavaScript execution terminated."});
    auto next = send("/t");
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(logTexts(*finishedFlow()), std::vector<std::string>{"ran"});
    EXPECT_EQ(origin.requests().size(), 1u);
}

// A large body read by a script whose own work is small: turning the body into the value or the
// text the script reads, and the text it set back into bytes, is the program's work and not the
// script's to pay from its time (a 20 MB JSON body rewritten by a script took more than the whole
// limit for it on a busy machine, and the script was cut off). What never ends is still cut off,
// wherever it runs: in the script, in a view made again and again, or in the script's code that
// writing its value calls.
TEST_F(ScriptingRuleThroughProxy, TheProgramsWorkOnALargeBodyIsNotChargedToTheScript) {
    // Under a sanitizer the program's work runs many times slower: a smaller body takes as long.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr std::size_t size = std::size_t(4) << 20;
#else
    constexpr std::size_t size = std::size_t(20) << 20;
#endif
    std::string items;
    int count = 0;
    for (; items.size() < size; ++count) {
        if (count > 0) items += ",";
        items += R"({"id":)" + std::to_string(count) + R"(,"name":"item )" + std::to_string(count) + R"(","tags":["a","b"]})";
    }
    const std::string document = R"({"items":[)" + items + "]}";
    struct Case {
        const char* what;
        std::string onRequest; // the body of onRequest(flow), with `b` the request's body
        bool cutOff;
    };
    const std::vector<Case> cases = {
        {"counts the json's items", "flow.request.headers.set('X-Items', String(b.json.items.length));", false},
        {"adds an item to the json", "var j = b.json; j.items.push({ id: -1 }); b.json = j;", false},
        {"reads the text and sets it back", "var t = b.text; b.text = t;", false},
        {"spins after reading the json", "var j = b.json; for (;;) {}", true},
        {"makes the json view again and again", "for (;;) { b.text = 'x'; b.json; }", true},
        {"spins while its value is written", "var j = b.json; j.x = { toJSON: function () { for (;;) {} } }; b.json = j;", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CoreTolvan::ScriptTimeLimit::setSeconds(0.2);
        useScript("function onRequest(flow) { var b = flow.request.body; " + c.onRequest + " }");
        const std::size_t before = origin.requests().size();
        // The time limit counts CPU time: on a loaded machine the program's work on the body
        // takes its seconds of CPU over many more of the clock.
        const auto started = std::chrono::steady_clock::now();
        auto result = send("/t", "POST", document, {"Content-Type: application/json"}, 120);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(120));
        finishedFlow();
        if (c.cutOff) {
            EXPECT_EQ(result.status, 500) << result.error;
            EXPECT_EQ(result.body, errorPrefix + "JavaScript execution terminated.");
            EXPECT_EQ(origin.requests().size(), before);
            continue;
        }
        ASSERT_EQ(result.status, 200) << result.error << result.body.substr(0, 200);
        const auto received = origin.requests();
        ASSERT_EQ(received.size(), before + 1);
        const auto& sent = received.back();
        if (sent.header("X-Items")) {
            EXPECT_EQ(sent.header("X-Items"), std::to_string(count));
            EXPECT_EQ(sent.body, document);
        } else if (c.onRequest.find("push") != std::string::npos) {
            EXPECT_EQ(sent.body, R"({"items":[)" + items + R"(,{"id":-1}]})");
        } else {
            EXPECT_EQ(sent.body, document);
        }
    }
    // A body kept from an earlier call went with its call: its views are nothing to make.
    useScript("var kept; function onRequest(flow) { if (!kept) { kept = flow; return; }"
              " for (var i = 0; i < 10; i++) { kept.request.body.text = ''; kept.request.body.json; }"
              " flow.log(typeof kept.request.body.json); }");
    EXPECT_EQ(send("/t", "POST", document, {"Content-Type: application/json"}, 120).status, 200);
    finishedFlow();
    auto later = send("/t", "GET", std::nullopt, {}, 120);
    EXPECT_EQ(later.status, 200) << later.error;
    EXPECT_EQ(logTexts(*finishedFlow()), std::vector<std::string>{"undefined"});
}

// Calls that each leave some hundred megabytes of garbage, one after another: while they come, the
// engine's own collections see to it (a collection forced after each call left the next one at a
// fraction of the engine's pace); once none has come for a while, what they left is given back.
TEST_F(ScriptingRuleThroughProxy, WhatCallsLeftIsGivenBackOnceNoneComes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer keeps freed blocks and shadow memory of its own, which no collection gives back";
#endif
    useScript("function onResponse(flow) { if (String(flow.request.url).indexOf('make') < 0) return; var made = [];"
              " for (var i = 0; i < 1500000; i++) made.push({ n: i, text: 'item ' + i });"
              " flow.response.headers.set('X-Made', String(made.length)); }");
    ASSERT_EQ(send("/text").status, 200);
    finishedFlow();
    const std::uintmax_t settled = CoreTolvan::residentBytes();
    std::uintmax_t peak = settled;
    for (int call = 0; call < 2; ++call) {
        const auto result = send("/text/make");
        ASSERT_EQ(result.status, 200) << result.error;
        EXPECT_NE(result.headers.find("X-Made: 1500000"), std::string::npos);
        finishedFlow();
        peak = std::max(peak, CoreTolvan::residentBytes());
    }
    constexpr std::uintmax_t MiB = std::uintmax_t(1) << 20;
    const auto deadline = std::chrono::steady_clock::now() + TolvanTest::eventTimeout;
    while (CoreTolvan::residentBytes() > settled + 48 * MiB && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_LE(CoreTolvan::residentBytes(), settled + 48 * MiB)
        << "settled at " << settled / MiB << " MiB, the calls reached " << peak / MiB << " MiB";
}

// What a script does in promise jobs and after `await` is done before its changes are read back,
// and the looks at the call's bounds between jobs change nothing of how promises behave: values
// and rejections pass handlers that are not functions, `catch`, `finally`, `Promise.all` and
// thenables work, a handler's `this` is undefined, and an async function's changes after its
// awaits reach the wire.
TEST_F(ScriptingRuleThroughProxy, PromiseJobsAndAwaitsRunBeforeTheChangesAreReadBack) {
    useScript(R"JS(
async function onRequest(flow) {
  var seen = [];
  var thenable = { then: function (resolve) { resolve('thenable'); } };
  await Promise.resolve(1).then(null).then(function (v) { 'use strict'; seen.push('value ' + v + ' ' + (this === undefined)); });
  await Promise.reject(new Error('no')).then(function () { seen.push('wrong'); }).catch(function (e) { seen.push('caught ' + e.message); });
  await Promise.resolve().finally(function () { seen.push('finally'); });
  seen.push(String(await Promise.all([2, Promise.resolve(3), thenable])));
  Promise.resolve().then(function () { flow.request.headers.set('X-Job', 'ran'); });
  await null;
  flow.request.headers.set('X-Seen', seen.join('; '));
  flow.log('done');
}
)JS");
    auto result = send("/t");
    EXPECT_EQ(result.status, 200) << result.body << result.error;
    ASSERT_EQ(origin.requests().size(), 1u);
    EXPECT_EQ(origin.requests()[0].header("X-Seen"), "value 1 true; caught no; finally; 2,3,thenable");
    EXPECT_EQ(origin.requests()[0].header("X-Job"), "ran");
    EXPECT_EQ(logTexts(*finishedFlow()), std::vector<std::string>{"done"});
}

// Endless work at the top level, run when the rule is made, in each shape: the compile is bounded
// as a call is, and the first call reports the stop. The chains of thenables and of awaits ran
// for good, and the rule was never made.
TEST_F(ScriptingRuleThroughProxy, AnEndlessTopLevelIsReportedByTheFirstCall) {
    const std::vector<std::pair<const char*, std::string>> topLevels = {
        {"a loop", "for (;;) {}"},
        {"a chain of thenables", "var t = function () { return { then: function (r) { r(t()); } }; }; Promise.resolve(t());"},
        {"a chain of awaits", "(async function () { for (;;) await 0; })();"},
        {"an async function that calls itself after each await", "(async function again() { await 0; again(); })();"},
    };
    for (const auto& [what, topLevel] : topLevels) {
        SCOPED_TRACE(what);
        CoreTolvan::ScriptTimeLimit::setSeconds(0.5);
        const auto started = std::chrono::steady_clock::now();
        const Content content = Content::compile("function onRequest(flow) { flow.log('ran'); }\n" + topLevel);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
        EXPECT_EQ(content.jsError(), "JavaScript execution terminated.");
        EXPECT_TRUE(content.hasOnRequest()) << "declarations are in place before the top level runs";
        matches = std::make_shared<MatchRecorder>();
        store->setRules({ruleFrom(content, UserFlowRuleFilter::all(), matches)});

        auto first = send("/t");
        EXPECT_EQ(first.status, 500);
        EXPECT_EQ(first.body, errorPrefix + "JavaScript execution terminated.");
        EXPECT_EQ(logTexts(*finishedFlow()),
                  (std::vector<std::string>{"ran", "[onRequest Exeuction Error] JavaScript execution terminated."}));
        auto second = send("/t");
        EXPECT_EQ(second.status, 200) << "the pending error is reported once";
        EXPECT_EQ(logTexts(*finishedFlow()), std::vector<std::string>{"ran"});
    }
}

// A promise (or a thenable) that an async onRequest or onResponse answers, rejected by the time
// its jobs have run, is an error as a throw is: the 500 answer naming the reason, the error line,
// and a request not sent on. It counted as success: the request went out and nothing was logged.
// One still pending then can never settle, and is answered at once as the time limit would have
// stopped it.
TEST_F(ScriptingRuleThroughProxy, AnAsyncHookThatFailsAnswersAsAThrowDoes) {
    struct Case {
        std::string what;
        std::string code;
        std::string message;
        bool onResponse = false;
    };
    const std::vector<Case> cases = {
        {"throws after await", "async function onRequest(flow) { flow.log('before'); await null; throw new Error('x'); }",
         "Error: x"},
        {"answers a rejected promise", "function onRequest(flow) { flow.log('before'); return Promise.reject(new TypeError('no')); }",
         "TypeError: no"},
        {"rejects in a later job, with a number",
         "function onRequest(flow) { flow.log('before'); return new Promise(function (resolve, reject) {"
         " Promise.resolve().then(function () { reject(7); }); }); }",
         "7"},
        {"throws after await, on the response",
         "async function onResponse(flow) { flow.log('before'); await null; throw new Error('x'); }", "Error: x", true},
        {"answers a rejected promise, on the response",
         "function onResponse(flow) { flow.log('before'); return Promise.reject(new RangeError('r')); }", "RangeError: r",
         true},
        {"awaits a promise that never settles", "async function onRequest(flow) { flow.log('before'); await new Promise(function () {}); }",
         "JavaScript execution terminated."},
        // The same answers from an object with a `then` of its own, not a promise, which went
        // through as an ordinary answer: the request was sent on with the changes.
        {"answers a thenable that rejects",
         "function onRequest(flow) { flow.log('before'); return { then: function (resolve, reject) { reject(new TypeError('no')); } }; }",
         "TypeError: no"},
        {"answers a thenable that rejects, on the response",
         "function onResponse(flow) { flow.log('before'); return { then: function (resolve, reject) { reject(new RangeError('r')); } }; }",
         "RangeError: r", true},
        {"answers a thenable whose then throws",
         "function onRequest(flow) { flow.log('before'); return { then: function () { throw new Error('then'); } }; }",
         "Error: then"},
        {"answers a thenable whose then getter throws",
         "function onRequest(flow) { flow.log('before'); return { get then() { throw new Error('getter'); } }; }",
         "Error: getter"},
        {"answers a thenable that never settles",
         "function onRequest(flow) { flow.log('before'); return { then: function () {} }; }",
         "JavaScript execution terminated."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        useScript(c.code);
        const std::size_t before = origin.requests().size();
        const auto started = std::chrono::steady_clock::now();
        auto result = send("/a");
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << "well within the time limit";
        EXPECT_EQ(result.status, 500) << result.error;
        EXPECT_EQ(result.body, errorPrefix + c.message);
        EXPECT_EQ(logTexts(*finishedFlow()),
                  (std::vector<std::string>{"before", std::string(c.onResponse ? "[onResponse" : "[onRequest") +
                                                          " Exeuction Error] " + c.message}));
        EXPECT_EQ(origin.requests().size(), before + (c.onResponse ? 1 : 0)) << "a failed request is not sent on";
        EXPECT_EQ(matches->ids().size(), 1u);
    }
}

// What an async hook, a returned promise or a returned thenable is fulfilled with is the hook's
// answer, read as a plain return is: "abort" and "discard" exactly, any other value applies the
// changes. The promise itself was read as an ordinary answer, and later a thenable that is not a
// promise: the changes went out and the exchange went on.
TEST_F(ScriptingRuleThroughProxy, AnAsyncOrPromisedAnswerIsReadAsAPlainReturnIs) {
    // How the hook answers the value A.
    const std::vector<std::pair<std::string, std::function<std::string(const std::string&, const std::string&)>>> forms = {
        {"plain", [](const std::string& hook, const std::string& a) {
             return "function " + hook + "(flow) { change(flow); return " + a + "; }";
         }},
        {"async after await", [](const std::string& hook, const std::string& a) {
             return "async function " + hook + "(flow) { change(flow); await null; return " + a + "; }";
         }},
        {"a resolved promise", [](const std::string& hook, const std::string& a) {
             return "function " + hook + "(flow) { change(flow); return Promise.resolve(" + a + "); }";
         }},
        {"a promise resolved in a later job", [](const std::string& hook, const std::string& a) {
             return "function " + hook + "(flow) { change(flow); return new Promise(function (resolve) {"
                    " Promise.resolve().then(function () { resolve(" + a + "); }); }); }";
         }},
        {"a promise resolved with a thenable", [](const std::string& hook, const std::string& a) {
             return "function " + hook + "(flow) { change(flow); return Promise.resolve({ then: function (r) { r(" + a +
                    "); } }); }";
         }},
        {"a thenable", [](const std::string& hook, const std::string& a) {
             return "function " + hook + "(flow) { change(flow); return { then: function (r) { r(" + a + "); } }; }";
         }},
        {"a thenable resolved in a later job", [](const std::string& hook, const std::string& a) {
             return "function " + hook + "(flow) { change(flow); return { then: function (r) {"
                    " Promise.resolve().then(function () { r(" + a + "); }); } }; }";
         }},
    };
    enum class Outcome { aborted, discarded, edited };
    const std::vector<std::pair<std::string, Outcome>> answers = {
        {"'abort'", Outcome::aborted},
        {"'discard'", Outcome::discarded},
        {"'Abort'", Outcome::edited},
        {"'discard '", Outcome::edited},
        {"new String('abort')", Outcome::edited},
        {"{}", Outcome::edited},
        {"undefined", Outcome::edited},
    };
    for (const bool onResponse : {false, true}) {
        const std::string hook = onResponse ? "onResponse" : "onRequest";
        const std::string change = onResponse ? "function change(flow) { flow.response.headers.set('X-A', '1'); flow.log('ran'); }\n"
                                              : "function change(flow) { flow.request.headers.set('X-A', '1'); flow.log('ran'); }\n";
        for (const auto& [form, make] : forms) {
            for (const auto& [answer, outcome] : answers) {
                SCOPED_TRACE(hook + ", " + form + ", " + answer);
                useScript(change + make(hook, answer));
                const std::size_t before = origin.requests().size();
                auto result = send("/t", "GET", std::nullopt, {"X-A: 0"});
                auto recorded = finishedFlow();
                ASSERT_TRUE(recorded);
                const auto received = origin.requests();
                const bool sent = onResponse || outcome != Outcome::aborted;
                ASSERT_EQ(received.size(), before + (sent ? 1 : 0));
                const bool requestEdited = !onResponse && outcome == Outcome::edited;
                if (sent) {
                    EXPECT_EQ(received.back().header("X-A"), requestEdited ? "1" : "0");
                }
                if (outcome == Outcome::aborted) {
                    EXPECT_NE(result.code, 0) << "the connection closes without an answer";
                    EXPECT_EQ(recorded->error(), "Aborted by rules or scripts in Tolvan.");
                } else {
                    EXPECT_EQ(result.status, 200) << result.error;
                    EXPECT_EQ(result.body, "origin body");
                    EXPECT_EQ(result.header("X-A"), onResponse && outcome == Outcome::edited ? std::optional<std::string>("1")
                                                                                             : std::nullopt);
                }
                EXPECT_EQ(logTexts(*recorded), outcome == Outcome::discarded ? std::vector<std::string>{}
                                                                             : std::vector<std::string>{"ran"});
                EXPECT_EQ(matches->ids(), outcome == Outcome::discarded ? std::vector<std::int64_t>{}
                                                                        : std::vector<std::int64_t>{lastId});
            }
        }
    }
}

TEST_F(ScriptingRuleThroughProxy, AnObjectKeptInAGlobalChangesNothingLater) {
    useScript(R"JS(
        var saved;
        function onRequest(flow) {
            if (saved) {
                saved.request.headers.set("X-Stale", "1");
                saved.request.method = "DELETE";
                saved.request.body.text = "stale";
                saved.log("stale");
                flow.log(saved.request.headers.get("x-stale"));
            }
            saved = flow;
            flow.request.headers;
            flow.request.body.json;
        }
    )JS");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(send("/t", "POST", "{}", {"Content-Type: application/json"}).status, 200);
        finishedFlow();
    }
    const auto received = origin.requests();
    ASSERT_EQ(received.size(), 3u);
    for (const auto& request : received) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.header("X-Stale"), std::nullopt);
        EXPECT_EQ(request.body, "{}");
    }
    EXPECT_EQ(logTexts(*flow(3)), std::vector<std::string>{"1"});
}

// What a call was handed goes with its flow: once the flows are cleared, the bytes of an upload
// and of its echo are let go, whatever the script read, kept or threw, and while a call is left to
// a match that has not ended; what the script kept of them in its globals is its own. The call's
// objects held the bodies until the engine happened to collect its garbage (four 100 MB echoes
// through a rule that read only the status kept 800 MB with no flow left), and a stuck call until
// its match ended.
TEST_F(ScriptingRuleThroughProxy, TheBodiesACallWasHandedGoWithItsFlow) {
    struct Case {
        std::string what;
        std::string code;
        long status;
        double limit = CoreTolvan::ScriptTimeLimit::defaultSeconds;
    };
    const std::vector<Case> cases = {
        {"reads the status", "function onResponse(flow) { flow.response.statusCode; }", 200},
        {"keeps the objects and a text",
         "var kept = [];\n"
         "function onRequest(flow) { kept.push(flow, flow.request.body, flow.request.body.json); }\n"
         "function onResponse(flow) {\n"
         "  kept.push(flow.response, flow.response.body, flow.response.body.text.slice(0, 4));\n"
         "  if (kept.length > 6) flow.log(typeof kept[1].text, kept[5]);\n"
         "}",
         200},
        {"reads and throws", "function onResponse(flow) { flow.response.body.html; throw new Error('no'); }", 500},
        {"sets the text", "function onRequest(flow) { flow.request.body.text = 'short'; }", 200},
        {"is left to a match",
         "function onResponse(flow) { flow.response.body.text; /a*a*a*a*a*a*b/.test('a'.repeat(300)); }", 500, 1},
    };
    const std::string upload(256 << 10, 'u');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CoreTolvan::ScriptTimeLimit::setSeconds(c.limit);
        useScript(c.code);
        std::vector<std::weak_ptr<const std::vector<std::uint8_t>>> bodies;
        // One stuck match is enough to show it.
        for (int i = 0; i < (c.limit < CoreTolvan::ScriptTimeLimit::defaultSeconds ? 1 : 2); ++i) {
            const auto result = send("/echo", "POST", upload, {"Content-Type: text/plain"});
            EXPECT_EQ(result.status, c.status) << result.error;
            const auto recorded = finishedFlow();
            ASSERT_TRUE(recorded && recorded->response());
            for (const auto* message : {static_cast<const FlowHttpMessage*>(recorded->request().get()),
                                        static_cast<const FlowHttpMessage*>(recorded->response().get())}) {
                ASSERT_TRUE(message->body());
                bodies.push_back(message->body()->sharedData().shared());
            }
        }
        if (c.what == "keeps the objects and a text") {
            EXPECT_EQ(logTexts(*flow(lastId)), (std::vector<std::string>{"undefined uuuu"})) << "a kept body has no bytes";
        }
        store->clearFlows();
        const auto gone = [&] {
            return std::all_of(bodies.begin(), bodies.end(), [](const auto& body) { return body.expired(); });
        };
        EXPECT_TRUE(loop->runUntil(gone, std::chrono::seconds(20)));
        for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_TRUE(bodies[i].expired()) << "body " << i;
    }
}

TEST_F(ScriptingRuleThroughProxy, AHeaderValueHoldingALineBreakIsNeverWritten) {
    useScript(R"JS(function onRequest(flow) { flow.request.headers.set("X-Bad", "a\r\nInjected: 1"); })JS");
    auto result = send("/t");
    EXPECT_EQ(result.status, 502);
    EXPECT_TRUE(origin.requests().empty());
    EXPECT_EQ(origin.connectionCount(), 0u);

    // On the way back the split head is never written: the client gets no injected field.
    useScript(R"JS(function onResponse(flow) { flow.response.headers.set("X-Bad", "a\r\nInjected: 1"); })JS");
    auto answered = send("/t");
    EXPECT_EQ(answered.headers.find("Injected"), std::string::npos) << answered.headers;
    EXPECT_NE(answered.status, 200);
    auto recorded = finishedFlow();
    ASSERT_TRUE(recorded);
    EXPECT_TRUE(recorded->error().has_value());
}

// Contents compiled, replaced and released on the main thread while the proxy queue runs scripts
// and matches URL patterns: every context is entered by one thread at a time, and the last copy
// of a content may go away on either thread.
TEST_F(ScriptingRuleThroughProxy, CompilingWhileTheProxyQueueRunsScriptsAndPatterns) {
    const auto rewrite = decoded<URLRewriteRule::Content>(
        R"({"target": "urlPath", "modification": {"type": "urlPattern", "pattern": "/p/:n", "replacement": "/q/:n"}})");
    auto install = [&](int generation) {
        const Content content = Content::compile(
            "var count = 0; function onRequest(flow) { flow.request.headers.set('X-Count', String(++count)); "
            "flow.request.headers.set('X-Generation', '" + std::to_string(generation) + "'); }");
        store->setRules({ruleFrom(content, UserFlowRuleFilter::all()), ruleFrom(rewrite, UserFlowRuleFilter::all())});
    };
    install(0);
    constexpr int requests = 40;
    std::atomic<int> answered{0};
    std::atomic<bool> finished{false};
    std::thread client([&] {
        for (int i = 0; i < requests; ++i) {
            if (curl(origin.url("/p/" + std::to_string(i))).status == 200) ++answered;
        }
        finished = true;
    });
    int generation = 0;
    while (!finished) {
        ++generation;
        const Content scratch = Content::compile("var kept = [1, 2, 3]; function onResponse(flow) { return kept; }");
        EXPECT_TRUE(scratch.hasOnResponse());
        auto pattern = URLPattern::compile("/p/:n");
        EXPECT_TRUE(pattern && pattern->match("/p/" + std::to_string(generation)));
        if (generation % 5 == 0) install(generation);
        loop->runUntil([] { return false; }, std::chrono::milliseconds(1));
    }
    client.join();
    EXPECT_EQ(answered.load(), requests);
    const auto received = origin.requests();
    ASSERT_EQ(received.size(), static_cast<std::size_t>(requests));
    for (int i = 0; i < requests; ++i) {
        EXPECT_EQ(received[i].target, "/q/" + std::to_string(i));
        EXPECT_TRUE(received[i].header("X-Count").has_value());
    }
}

TEST(ScriptingRuleContent, JsonFormAndCompileResults) {
    const Content content = decoded<Content>(R"({"code": "function onRequest(f) {}\nvar x = 1;", "other": 1})");
    EXPECT_EQ(content.code(), "function onRequest(f) {}\nvar x = 1;");
    EXPECT_TRUE(content.hasOnRequest());
    EXPECT_FALSE(content.hasOnResponse());
    EXPECT_EQ(content.jsError(), std::nullopt);
    EXPECT_EQ(content.encode(), nlohmann::json::parse(R"({"code": "function onRequest(f) {}\nvar x = 1;"})"));

    EXPECT_EQ(decodingError<Content>("{}").kind(), DecodingError::Kind::keyNotFound);
    EXPECT_EQ(decodingError<Content>(R"({"code": 5})").kind(), DecodingError::Kind::typeMismatch);

    const Content failing = Content::compile("function onResponse(f) {}\nundefinedName();");
    EXPECT_EQ(failing.jsError(), "ReferenceError: Can't find variable: undefinedName");
    EXPECT_TRUE(failing.hasOnResponse());
    EXPECT_EQ(Content::compile("throw {toString: function () { throw 1; }};").jsError(), "Unknown Error");
    EXPECT_EQ(Content::compile("var onRequest = 5;").hasOnRequest(), false);
}
