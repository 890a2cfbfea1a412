// The objects a scripting rule shows to scripts, driven by real scripts in a real context: the
// collections, the body views, the JSON read back, the libraries loaded on first read, objects
// kept past their call, and scripts that misuse the objects.

#include "CoreTolvan/Util/JSText.h"
#include "CoreTolvan/Util/ScriptTimeLimit.h"
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/FlowJSWrapper.h"
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/JSWrapperEnvironment.h"
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/NameValueCollection.h"
#include "Quorvel/Core/Flow.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace Quorvel;
using CoreTolvan::HttpHeaderCollection;
using CoreTolvan::JSText;

namespace {

// Builds a POST flow whose body takes its mime and charset from the message it belongs to, so the
// message has to exist, with its headers, before its body. Without the third argument the flow has
// no response, and scripts then read flow.response as undefined.
std::shared_ptr<Flow> makeFlow(HttpHeaderCollection requestHeaders, std::string requestBody,
                               std::optional<std::pair<HttpHeaderCollection, std::string>> response = std::nullopt) {
    auto request = FlowHttpRequest::make("http://example.com/a/b?q=1", "POST", std::move(requestHeaders), "HTTP/1.1");
    request->setBody(FlowHttpMessageBody::initWithDataContent(
        FlowHttpMessageBody::Bytes(requestBody.begin(), requestBody.end()), request->mime(), request->charsetEncoding()));
    auto flow = Flow::make(1, request, std::nullopt);
    if (response) {
        auto message = FlowHttpResponse::make(200, response->first, "OK", "HTTP/1.1", nullptr);
        const std::string& body = response->second;
        message->setBody(FlowHttpMessageBody::initWithDataContent(FlowHttpMessageBody::Bytes(body.begin(), body.end()),
                                                                  message->mime(), message->charsetEncoding()));
        flow->setResponse(message);
    }
    return flow;
}

// Flattens a body of whichever kind to one string, so a test can compare it with a literal. Form
// fields come out in order, each closed by a semicolon, and a field without a value is told from
// an empty one: a=1&b gives "a=1;b=(none);".
std::string asText(const BodyContent& content) {
    switch (content.kind()) {
    case BodyContent::Kind::string: return content.stringValue();
    case BodyContent::Kind::json:
        // The written text is preferred where there is one, because it holds the exact member
        // order and spelling that tests compare. The parsed value is dumped only when no such text
        // exists.
        if (const auto* written = content.jsonTextValue()) return {written->begin(), written->end()};
        return content.jsonValue().dump();
    case BodyContent::Kind::data: return {content.dataValue().begin(), content.dataValue().end()};
    case BodyContent::Kind::form: {
        std::string out;
        for (const auto& item : content.formValue()) out += item->name() + "=" + item->value().value_or("(none)") + ";";
        return out;
    }
    }
    // Reached only by a kind outside the cases above; the function still has to return a string
    // then.
    return {};
}

} // namespace

// Runs scripts against wrapper objects directly, with no proxy and no store. A test defines global
// functions with load(), runs one with call(), then looks at the script's result and at what the
// native wrappers recorded. GoogleTest builds a new fixture for each test, so script globals do
// not pass from one test to the next, but they do last across several calls within one test.
class ScriptingBridge : public ::testing::Test {
protected:
    // What one call left behind. The exception is kept as text, so it needs no protection from the
    // collector. The flow pointer is borrowed from the script object that call() protects, and is
    // null only if no call filled it in or the object was of another kind.
    struct Outcome {
        JSValueRef result = nullptr;
        std::optional<std::string> exception;
        FlowJSWrapper* flow = nullptr;
    };

    void TearDown() override {
        for (JSObjectRef object : kept_) JSValueUnprotect(ctx(), object);
        // The limit is set through the class, not through this environment, so a short one set by
        // a test would otherwise still hold for the tests that follow.
        CoreTolvan::ScriptTimeLimit::setSeconds(CoreTolvan::ScriptTimeLimit::defaultSeconds);
    }

    JSGlobalContextRef ctx() const { return env.context(); }

    // Evaluates at global level, so a function declared here replaces an earlier one of the same
    // name; the table tests rely on this to define run anew for each case. A failed ASSERT returns
    // from load() alone, and the calling test goes on.
    void load(std::string_view script) {
        JSValueRef exception = nullptr;
        env.evaluate(script, &exception);
        ASSERT_EQ(exception, nullptr) << JSText::ofValue(ctx(), exception).value_or("");
    }

    // Calls the global function `name` with a flow object for `flow`, as the rule does.
    Outcome call(const char* name, const Flow& flow) {
        // Each call gets a time limit of its own. This is also what lets a call succeed after an
        // earlier one was terminated.
        env.timeLimit().begin();
        Outcome outcome;
        // A new wrapper is made even when the same flow is passed again, so changes one call makes
        // through its object are not seen by the next.
        JSObjectRef object = FlowJSWrapper::make(ctx(), env, flow, std::make_shared<HandedBodies>());
        // The collector does not look into the vector that holds the object. Without this
        // protection it could free the object while the test still reads through outcome.flow.
        JSValueProtect(ctx(), object);
        kept_.push_back(object);
        outcome.flow = JSWrapperObject::of<FlowJSWrapper>(ctx(), object);
        JSValueRef exception = nullptr;
        // A bare function name is itself a script, and its value is the function object.
        JSValueRef function = env.evaluate(name, &exception);
        EXPECT_TRUE(function && JSValueIsObject(ctx(), function)) << name;
        JSValueRef argument = object;
        // The null in third place is the receiver, for which JavaScriptCore uses the global
        // object. When the script throws, the returned value is null and the exception is set
        // instead.
        outcome.result =
            JSObjectCallAsFunction(ctx(), JSValueToObject(ctx(), function, nullptr), nullptr, 1, &argument, &exception);
        if (exception) outcome.exception = JSText::ofValue(ctx(), exception).value_or("(no text)");
        return outcome;
    }

    // Keeps two failures apart: "(null)" means there was no value, as after a call that threw, and
    // "(throws)" means there was a value that gave no text.
    std::string text(JSValueRef value) { return value ? JSText::ofValue(ctx(), value).value_or("(throws)") : "(null)"; }

    // What the body of the request or response reads back as: "unchanged", "invalid", or the content.
    std::string readBack(MessageBodyJSWrapper* body) {
        // No wrapper and a wrapper without a modification count as the same answer. Since the
        // answers share one string with the content, a test body should not itself read
        // "unchanged" or "invalid".
        if (!body) return "unchanged";
        // The views are turned into a body here, after the script has returned. That is why a
        // value JSON cannot hold shows up as "invalid" and not as an exception of the call.
        auto modification = body->bodyModification(ctx());
        if (!modification) return "unchanged";
        if (std::holds_alternative<MessageBodyJSWrapper::InvalidJSONObject>(*modification)) return "invalid";
        return asText(std::get<BodyContent>(*modification));
    }

    JSWrapperEnvironment env;
    // Held for the whole test. It must be declared after env: its initializer needs env, and
    // members are destroyed in reverse order, so the mutex is released before env goes. The mutex
    // is not recursive, so nothing called on this thread may lock it again.
    std::unique_lock<std::mutex> lock{env.mutex()};

private:
    // The objects call() has protected, kept so that TearDown can release them.
    std::vector<JSObjectRef> kept_;
};

// set() on an existing name drops the old pair and puts the new one last, with the new spelling:
// x-a, Accept, Content-Type becomes Accept, Content-Type, X-A. append() and delete() return the
// collection itself, even when the name to delete is absent, so calls can be chained.
TEST_F(ScriptingBridge, HeaderCollectionsCompareNamesIgnoringCase) {
    load(R"JS(
        function run(flow) {
            var h = flow.request.headers, out = [];
            out.push(h.get("content-type"));
            h.set("X-A", "1");
            out.push(JSON.stringify(h.entries()));
            out.push(h.append("X-B") === h, h.delete("absent") === h);
            out.push(JSON.stringify(h.entries()), JSON.stringify(h.keys()), JSON.stringify(h.values()));
            out.push(String(h.get("x-b")), String(h.get("nothing")), h === flow.request.headers);
            return out.join("|");
        }
    )JS");
    auto flow = makeFlow({{"x-a", "0"}, {"Accept", "*/*"}, {"Content-Type", "text/plain"}}, "");
    auto outcome = call("run", *flow);
    ASSERT_FALSE(outcome.exception) << *outcome.exception;
    // A pair appended without a value stays in the collection: entries() and values() show it as
    // an empty string, while get() gives undefined, just as for a name that is not there.
    EXPECT_EQ(text(outcome.result),
              "text/plain|"
              R"([["Accept","*/*"],["Content-Type","text/plain"],["X-A","1"]]|true|true|)"
              R"([["Accept","*/*"],["Content-Type","text/plain"],["X-A","1"],["X-B",""]]|)"
              R"(["Accept","Content-Type","X-A","X-B"]|["*/*","text/plain","1",""]|undefined|undefined|true)");
    // The native side of the same collection. The pointer is null when the script has not read the
    // headers, hence the check before use.
    auto* headers = outcome.flow->request(ctx())->theHeaders(ctx());
    ASSERT_NE(headers, nullptr);
    const auto list = headers->headerList();
    ASSERT_EQ(list.size(), 3u) << "the pair without a value is left out";
    EXPECT_EQ(list[2].field, "X-A");
    EXPECT_EQ(list[2].value, "1");
}

// Unlike headers, a and A are two fields: get("A") gives 2, and delete("a") leaves A=2 in place. A
// field appended without a value is also kept in the body, where a header without one is left out.
TEST_F(ScriptingBridge, FormFieldsCompareNamesWithCase) {
    load(R"JS(
        function run(flow) {
            var f = flow.request.body.form;
            var got = f.get("A");
            f.delete("a").append("c").set("d", "4");
            return got + "|" + (flow.request.body.form === f);
        }
    )JS");
    auto flow = makeFlow({{"Content-Type", "application/x-www-form-urlencoded"}}, "a=1&A=2&b=3");
    auto outcome = call("run", *flow);
    ASSERT_FALSE(outcome.exception) << *outcome.exception;
    EXPECT_EQ(text(outcome.result), "2|true");
    EXPECT_EQ(readBack(outcome.flow->request(ctx())->body(ctx())), "A=2;b=3;c=(none);d=4;");
}

// Reading or assigning a view drops the one before it, and a view that is read starts from the
// original body. So text set to 'lost' and then a read of json gives "unchanged", and json
// followed by form yields a=1;k=v; with no trace of the json. A json view equal to the body's
// value changes nothing, while a form view is written anew even if it was only read.
TEST_F(ScriptingBridge, TheViewMadeOrSetLastBecomesTheBody) {
    struct Case {
        const char* name;
        // Statements run with b bound to the response body.
        const char* script;
        const char* contentType;
        const char* body;
        std::string expected;
    };
    // JSON is judged by value first: the bare string "text" merely read is "unchanged", though
    // assigning another bare string is "invalid". JSON.stringify would turn NaN into null, a date
    // into a string and leave functions out; here such values make the whole body invalid. Nesting
    // is allowed up to 512 arrays around a value, and 513 are refused. Names that look like array
    // indexes come first in the engine's order, so b, a, 10 is written as 10, b, a once something
    // changes.
    const Case cases[] = {
        {"no view", "b.text;", "application/json", R"({"a":1})", "unchanged"},
        {"text assigned", "b.text = 'new';", "text/plain", "old", "new"},
        {"text assigned nothing", "b.text = undefined;", "text/plain", "old", ""},
        {"text then json loses the text", "b.text = 'lost'; b.json;", "application/json", R"({"a":1})", "unchanged"},
        {"json changed in place", "b.json.a = 2; b.json.list = [1, 'x', null, true];", "application/json", R"({"a":1})",
         R"({"a":2,"list":[1,"x",null,true]})"},
        // The engine's text of the engine's value, with nothing of ours between: its members in the
        // engine's order, and a value equal to the body's leaves the body as it came.
        {"json changed keeps the engine's order", "b.json.c = 1;", "application/json", R"({"b":1,"a":2,"10":3})",
         R"({"10":3,"b":1,"a":2,"c":1})"},
        {"json read, written as it came", "b.json; b.json.a[0] = 1;", "application/json",
         "{ \"b\": 1,\n  \"a\": [1.0, \"\\u00e9\\/\", -0, 1e2, 12345678901234567890] }", "unchanged"},
        {"json assigned the body's value", "b.json = JSON.parse(b.text);", "application/json", R"([ {"x": "y"} ])",
         "unchanged"},
        {"json read with names the engine reorders", "b.json;", "application/json", R"({"b":1,"10":2,"2":3,"b":4})",
         "unchanged"},
        {"json changed with names the engine reorders", "b.json.x = 1;", "application/json", R"({"b":1,"10":2})",
         R"({"10":2,"b":1,"x":1})"},
        {"json read in a text of its own", "b.json;", "text/plain", R"(["\ud800"])", "unchanged"},
        {"json array assigned", "b.json = [1, 2];", "text/plain", "", "[1,2]"},
        {"form unchanged is written anew", "b.form;", "application/x-www-form-urlencoded", "a=1&b", "a=1;b=(none);"},
        {"no form fields: no view", "if (b.form !== undefined) throw 'form';", "text/plain", "a=1", "unchanged"},
        {"json then form", "b.json = {x: 1}; b.form.set('k', 'v');", "application/x-www-form-urlencoded", "a=1",
         "a=1;k=v;"},
        {"html edited", "var $ = b.html; $('title').text('New'); if (b.html !== $) throw 'same';", "text/html",
         "<html><head><title>Old</title></head><body></body></html>",
         "<html><head><title>New</title></head><body></body></html>"},
        {"bare number in json", "b.json = 5;", "application/json", "{}", "invalid"},
        {"bare fragment read", "b.json;", "application/json", "\"text\"", "unchanged"},
        {"bare fragment changed", "b.json = 'other';", "application/json", "\"text\"", "invalid"},
        {"not a number", "b.json = {a: NaN};", "application/json", "{}", "invalid"},
        {"infinity", "b.json = [Infinity];", "application/json", "{}", "invalid"},
        {"date", "b.json = {when: new Date(0)};", "application/json", "{}", "invalid"},
        {"function", "b.json = {f: function () {}};", "application/json", "{}", "invalid"},
        {"symbol", "b.json = {s: Symbol('x')};", "application/json", "{}", "invalid"},
        {"cycle", "var o = {}; o.self = o; b.json = o;", "application/json", "{}", "invalid"},
        {"too deep", "var o = []; for (var i = 0; i < 600; ++i) o = [o]; b.json = o;", "application/json", "{}",
         "invalid"},
        {"undefined", "b.json = undefined;", "application/json", "{}", "invalid"},
        {"as deep as allowed", "var o = 1; for (var i = 0; i < 512; ++i) o = [o]; b.json = o;", "application/json",
         "{}", std::string(512, '[') + "1" + std::string(512, ']')},
        {"one level deeper", "var o = 1; for (var i = 0; i < 513; ++i) o = [o]; b.json = o;", "application/json",
         "{}", "invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        load(std::string("function run(flow) { var b = flow.response.body; ") + c.script + " }");
        // The content type is the response's only header, and it matters to the views: a=1 offers
        // a form when sent as application/x-www-form-urlencoded and none as text/plain.
        auto flow = makeFlow({}, "", std::pair{HttpHeaderCollection{{"Content-Type", c.contentType}}, std::string(c.body)});
        auto outcome = call("run", *flow);
        ASSERT_FALSE(outcome.exception) << *outcome.exception;
        EXPECT_EQ(readBack(outcome.flow->response(ctx())->body(ctx())), c.expected);
    }
}

// The bytes FF FE FD are not valid UTF-8, so the declared charset cannot decode them. join()
// writes undefined as nothing, so three absent views leave just the two commas. Asking for them
// must not count as a change to the body.
TEST_F(ScriptingBridge, ABodyWithoutTextHasNoTextView) {
    load("function run(flow) { var b = flow.response.body; return [b.text, b.html, b.json].join(',') === ',,'; }");
    auto flow = makeFlow({}, "", std::pair{HttpHeaderCollection{{"Content-Type", "text/plain; charset=utf-8"}},
                                           std::string("\xFF\xFE\xFD")});
    auto outcome = call("run", *flow);
    ASSERT_FALSE(outcome.exception) << *outcome.exception;
    EXPECT_TRUE(JSValueToBoolean(ctx(), outcome.result));
    EXPECT_EQ(readBack(outcome.flow->response(ctx())->body(ctx())), "unchanged");
}

// The url object is the same on each read, so setting its pathname changes the request's address
// without assigning url again; the query stays. log() joins the string forms of its arguments with
// spaces, and a call without arguments still records an empty line.
TEST_F(ScriptingBridge, RequestMembersAndLogLines) {
    load(R"JS(
        function run(flow) {
            var url = flow.request.url;
            url.pathname = "/x";
            flow.request.method = "PUT";
            flow.log("text", 3, {a: 1});
            flow.log();
            return [flow.response === undefined, flow.request.url === url, flow.request.url.href,
                    flow.request === flow.request].join("|");
        }
    )JS");
    auto flow = makeFlow({}, "");
    auto outcome = call("run", *flow);
    ASSERT_FALSE(outcome.exception) << *outcome.exception;
    EXPECT_EQ(text(outcome.result), "true|true|http://example.com/x?q=1|true");
    auto* request = outcome.flow->request(ctx());
    EXPECT_EQ(request->method(), "PUT");
    EXPECT_EQ(request->urlText(ctx()), "http://example.com/x?q=1");
    EXPECT_EQ(outcome.flow->logs(), (std::vector<std::string>{"text 3 [object Object]", ""}));
}

// A status the script sets is a final one, a whole number from 200 to 999; another (an interim
// 1xx among them) is refused where it is set, with the engine's RangeError, which the script may
// catch, and the status stays as it was.
TEST_F(ScriptingBridge, StatusCodeIsAFinalOne) {
    // The response starts at 200, so the first function sets 200 + 204 = 404, which is accepted.
    // The second tries four values below the range, with 199 right at its edge, and counts the
    // RangeErrors it catches.
    load("function run(flow) { flow.response.statusCode = flow.response.statusCode + 204; }"
         "function wrap(flow) { var refused = 0; [-1, 100, 101, 199].forEach(function (status) {"
         " try { flow.response.statusCode = status; } catch (e) { if (e instanceof RangeError) refused++; } });"
         " return refused === 4; }");
    auto flow = makeFlow({}, "", std::pair{HttpHeaderCollection{}, std::string()});
    auto outcome = call("run", *flow);
    ASSERT_FALSE(outcome.exception);
    EXPECT_EQ(outcome.flow->response(ctx())->statusCode(), 404u);
    // The flow itself still says 200, although the first call set 404 on its own wrapper. The four
    // refused values must leave that 200 in place.
    auto refused = call("wrap", *flow);
    EXPECT_EQ(text(refused.result), "true");
    EXPECT_EQ(refused.flow->response(ctx())->statusCode(), 200u);
}

// A for-in loop also walks inherited names, so members defined on a prototype are listed too, and
// the sort makes the result independent of their order. A member newly made enumerable has to be
// added to the expected text.
TEST_F(ScriptingBridge, ScriptsSeeOnlyTheExportedMembers) {
    load(R"JS(
        function members(o) { var names = []; for (var k in o) names.push(k); return names.sort().join(","); }
        function run(flow) {
            return [members(flow), members(flow.request), members(flow.request.body),
                    members(flow.request.headers)].join("|");
        }
    )JS");
    auto flow = makeFlow({}, "");
    auto outcome = call("run", *flow);
    ASSERT_FALSE(outcome.exception) << *outcome.exception;
    EXPECT_EQ(text(outcome.result),
              "log,request,response|body,headers,method,url|form,html,json,text|"
              "append,clear,delete,entries,get,keys,set,values");
}

// The scripts in the table run for their side effects alone, and their results are not compared.
// The exact outcome is checked afterwards for two of them: construction and a member called on an
// object of the wrong kind.
TEST_F(ScriptingBridge, MisusedObjectsGiveScriptErrors) {
    const char* scripts[] = {
        "return new flow.constructor();",
        "return new flow.request.headers.constructor();",
        "return new (Object.getPrototypeOf(flow.request).constructor)();",
        "return flow.log.call({}, 'x');",
        "return flow.request.headers.get.call(flow, 'x');",
        "return flow.request.headers.set.call(flow.request.body, 'x', 'y');",
        "return Object.getOwnPropertyDescriptor(flow.request.body.constructor.prototype, 'text');",
        "return Object.getOwnPropertyDescriptor(globalThis, 'cheerio').get.call(flow);",
        "return new flow.log();",
        "return flow.request.headers.set(Symbol('x'), 'y');",
        "flow.request.url = 5; flow.response = 3; flow.request.body.form = 1;",
        "delete flow.request; return flow.request.method;",
        "return JSON.stringify(flow);",
    };
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        load(std::string("function run(flow) { ") + script + " }");
        auto flow = makeFlow({{"A", "1"}}, "");
        call("run", *flow); // a script error or a value; never a crash
        // The same script runs again in strict mode, where a refused assignment or delete throws
        // instead of being ignored, so both ways through the engine are covered.
        load(std::string("function strict(flow) { 'use strict'; ") + script + " }");
        call("strict", *flow);
    }
    auto flow = makeFlow({{"A", "1"}}, "");
    load("function construct(flow) { return typeof new flow.constructor(); }"
         "function wrongThis(flow) { return flow.request.headers.get.call(flow, 'a'); }");
    EXPECT_EQ(text(call("construct", *flow).result), "object");
    EXPECT_EQ(call("wrongThis", *flow).exception, "Error: The member was called on an object of another kind.");
    load("function after(flow) { return flow.request.headers.get('a'); }");
    EXPECT_EQ(text(call("after", *flow).result), "1") << "the context still works";
}

// The first call stores its flow object in a script global after reading the headers and the json,
// so those views already exist when the second call writes through them. The writes must land on
// the old object and not on the flow now being handled.
TEST_F(ScriptingBridge, AnObjectKeptForALaterCallWorksOnItsOwnCopy) {
    load(R"JS(
        var saved;
        function first(flow) { saved = flow; saved.request.headers; saved.request.body.json; }
        function second(flow) {
            saved.request.headers.set("X-Stale", "1");
            saved.request.method = "DELETE";
            saved.request.url.pathname = "/stale";
            saved.request.body.json = {stale: true};
            saved.log("stale");
            return saved.request.headers.get("x-stale") + saved.request.method;
        }
    )JS");
    auto firstFlow = makeFlow({{"A", "1"}}, R"({"a":1})");
    auto firstOutcome = call("first", *firstFlow);
    ASSERT_FALSE(firstOutcome.exception) << *firstOutcome.exception;
    // Let every object of the first call go except what the script keeps.
    TearDown();
    // Collecting now makes a kept view that leaned on a released object fail in the next call, and
    // not at some unpredictable later moment.
    JSGarbageCollect(ctx());

    auto secondFlow = makeFlow({{"B", "2"}}, "");
    auto outcome = call("second", *secondFlow);
    ASSERT_FALSE(outcome.exception) << *outcome.exception;
    // The kept object still answers for itself: the header just set is found whatever its case and
    // gives 1, followed by the method just assigned.
    EXPECT_EQ(text(outcome.result), "1DELETE");
    auto* request = outcome.flow->request(ctx());
    // The second flow's own wrapper shows none of the stale writes. Its headers are null and its
    // url has no text because the second script did not touch them on the object it was given.
    EXPECT_EQ(request->method(), "POST");
    EXPECT_EQ(request->theHeaders(ctx()), nullptr);
    EXPECT_EQ(request->urlText(ctx()), std::nullopt);
    EXPECT_EQ(readBack(request->body(ctx())), "unchanged");
    EXPECT_TRUE(outcome.flow->logs().empty());
    JSGarbageCollect(ctx());
}

TEST_F(ScriptingBridge, LibrariesLoadOnFirstReadAndAssignmentsWin) {
    // Declarations become globals before the first statement runs, so the list in before already
    // holds before, names and run, and the later comparison is fair. whatwgURL has to be read
    // before its descriptor is taken, as that read replaces the getter with a plain value. The
    // html view is read after cheerio was set to 5, which shows that the view works without the
    // global and does not overwrite it.
    load(R"JS(
        var before = Object.getOwnPropertyNames(globalThis).sort().join(",");
        function names() { return Object.getOwnPropertyNames(globalThis).sort().join(","); }
        function run(flow) {
            var url = typeof whatwgURL.URL;
            var loaded = Object.getOwnPropertyDescriptor(globalThis, "whatwgURL");
            cheerio = 5;
            var $ = flow.response.body.html;
            return [url, "value" in loaded, cheerio, typeof $.html, names() === before].join("|");
        }
    )JS");
    auto flow = makeFlow({}, "", std::pair{HttpHeaderCollection{{"Content-Type", "text/html"}}, std::string("<p>x</p>")});
    auto outcome = call("run", *flow);
    ASSERT_FALSE(outcome.exception) << *outcome.exception;
    EXPECT_EQ(text(outcome.result), "function|true|5|function|true")
        << "loading adds no global name and keeps what the script assigned";
}

// The time limit's termination passes through the native objects: a script that catches every
// error cannot catch it, even when it fires inside a conversion the bridge asked for.
TEST_F(ScriptingBridge, TheTimeLimitCannotBeCaughtThroughTheObjects) {
    CoreTolvan::ScriptTimeLimit::setSeconds(0.3);
    // The endless toString runs inside the native get() and log(), while they convert their
    // argument. If the termination could be caught, the outer loop would start over and run()
    // would not return.
    load(R"JS(
        function run(flow) {
            var spin = { toString: function () { for (;;) {} } };
            for (;;) {
                try { flow.request.headers.get(spin); } catch (e) {}
                try { flow.log(spin); } catch (e) {}
            }
        }
    )JS");
    auto flow = makeFlow({}, "");
    const auto started = std::chrono::steady_clock::now();
    auto outcome = call("run", *flow);
    EXPECT_EQ(outcome.exception, "JavaScript execution terminated.");
    // The bound is far above the 0.3 second limit so that a slow machine does not fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    // The termination ends one call only; the context can load and run scripts again.
    load("function after(flow) { return 'usable'; }");
    EXPECT_EQ(text(call("after", *flow).result), "usable");
}

// The built-ins the context checks before a large step are its own in place of the engine's: at
// ordinary sizes each answers as the engine's does, and looks like it.
TEST_F(ScriptingBridge, CheckedBuiltInsAnswerAsTheEnginesOwnAtOrdinarySizes) {
    // Each pair is an expression and its value as text. In the replace with [$`], the pattern
    // inserts what stands before the match: in a1b22 that is a for 1 and a1b for 22, giving
    // a[a]b[a1b]. fill(0, 1, -1) stops before the last element, so 1,2,3,4 becomes 1,0,0,4. The
    // last row checks that the functions keep their names and that none shows up as an enumerable
    // key of the String or Array prototype.
    const std::pair<const char*, const char*> cases[] = {
        {"(function () { var b = new ArrayBuffer(8, { maxByteLength: 16 }); b.resize(12); return b.byteLength; })()", "12"},
        {"new ArrayBuffer(8).transfer(4).byteLength", "4"},
        {"new ArrayBuffer(8).transferToFixedLength().byteLength", "8"},
        {"new Uint8Array([1, 2, 3]).join('-') + ' ' + new Float64Array([1.5, 2]).join()", "1-2-3 1.5,2"},
        {"Array(3).length + ' ' + new Array(1, 2).join() + ' ' + ([] instanceof Array) + ' ' + [].constructor.name",
         "3 1,2 true Array"},
        {"(function () { class A extends Array {} var a = new A(2); return a.length + ' ' + (a.map(String) instanceof A); })()",
         "2 true"},
        {"'ab'.padStart(5, '-') + 'ab'.padEnd(4, '+') + 'x'.repeat(3) + 'a'.concat('b', 'c')", "---abab++xxxabc"},
        {"'a,b,,c'.split(',').length + ' ' + 'a1b2c'.split(/\\d/).join('|') + ' ' + 'abc'.split('', 2).join('|') + ' ' +"
         "'abc'.split().length", "4 a|b|c a|b 1"},
        {"'aXbX'.replace('X', '$&$&') + ' ' + 'aXbX'.replaceAll('X', function (m) { return m.toLowerCase(); }) + ' ' +"
         "'a1b22'.replace(/\\d+/g, '[$`]')", "aXXbX axbx a[a]b[a1b]"},
        {"'a1b22'.match(/\\d+/g).join() + ' ' + 'abc'.match(/b/).index", "1,22 1"},
        {"['a', ['b', 'c'], null, 1].join('-') + ' ' + [1, 2, 3, 4].fill(0, 1, -1).join()", "a-b,c--1 1,0,0,4"},
        {"JSON.stringify({ a: 1, b: 2, c: { a: 3 } }, ['a', 'c']) + JSON.stringify({ a: 1, b: 'x' }, function (k, v) {"
         " return typeof v === 'number' ? v * 2 : v; }) + JSON.stringify([1, [2]], null, '-')",
         "{\"a\":1,\"c\":{\"a\":3}}{\"a\":2,\"b\":\"x\"}[\n-1,\n-[\n--2\n-]\n]"},
        {"'abc'.toUpperCase() + 'ABC'.toLowerCase() + 'abc'.indexOf('c') + [...'ab'].join('|') + /b/.test('abc') +"
         "'e\\u0301'.normalize().length", "ABCabc2a|btrue1"},
        {"[''.split.name, ''.replace.name, ''.slice.name, [].join.name, JSON.stringify.name, ArrayBuffer.name,"
         " Object.keys(String.prototype).length, Object.keys(Array.prototype).length].join()",
         "split,replace,slice,join,stringify,ArrayBuffer,0,0"},
    };
    // One flow serves all the cases, since none of the expressions touches it.
    auto flow = makeFlow({}, "");
    for (const auto& [expression, expected] : cases) {
        SCOPED_TRACE(expression);
        // String() lets numbers and booleans be compared with the same kind of literal as text.
        load(std::string("function run(flow) { return String(") + expression + "); }");
        const auto outcome = call("run", *flow);
        // Does not stop the loop, so one failing built-in does not hide the rest. After a throw
        // the result is null and the comparison below fails as well, with "(null)".
        EXPECT_FALSE(outcome.exception) << *outcome.exception;
        EXPECT_EQ(text(outcome.result), expected);
    }
}
