/*
 * Drives a flow and its messages through their setters and checks what follows from each change:
 * the derived status, the replaced request, the retyped response, the signals sent. The small
 * builders below give a flow with a bare GET request, a 200 response and untyped bodies, so each
 * test adds just the part it is about. Edits to the method or query are checked for what they
 * carry over as well as for what they change. The last test reads properties by name through Qt's
 * meta-object system, where a renamed property would still compile but no longer resolve.
 */
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowText.h"

#include <QMetaProperty>
#include <QVariant>

#include <gtest/gtest.h>

using namespace Quorvel;
using CoreTolvan::FlowURL;
using CoreTolvan::HttpHeaderCollection;
using Body = FlowHttpMessageBody;

namespace {

// The request starts without a body, which is the earliest status a flow can show here.
std::shared_ptr<Flow> makeFlow(const std::string& url = "http://h/a", HttpHeaderCollection headers = {}) {
    return Flow::make(1, Flow::HttpRequest::make(url, "GET", std::move(headers), "HTTP/1.1"), std::nullopt);
}

std::shared_ptr<Flow::HttpResponse> makeResponse(HttpHeaderCollection headers = {}, std::string version = "HTTP/1.1",
                                                 std::shared_ptr<FlowWebSocket> webSocket = nullptr) {
    return Flow::HttpResponse::make(200, std::move(headers), "OK", std::move(version), std::move(webSocket));
}

// Leaves both optional arguments empty, so a test that depends on a content type has to supply it
// elsewhere.
std::shared_ptr<Body> textBody(const std::string& text) {
    return Body::initWithContent(BodyContent::string(text), std::nullopt, std::nullopt);
}

// A missing value and an empty one are different items: `b` with `std::nullopt` is written `b`,
// while `c` with `""` is written `c=`.
std::shared_ptr<const FlowURL::QueryItem> item(std::string name, std::optional<std::string> value) {
    return std::make_shared<const FlowURL::QueryItem>(std::move(name), std::move(value));
}

} // namespace

TEST(Flow, StatusFollowsTheMessages) {
    auto flow = makeFlow();
    EXPECT_EQ(flow->status(), Flow::Status::requestHeaders);
    // An empty body still ends the request: what counts is that a body is set, not its size.
    flow->request()->setBody(textBody(""));
    EXPECT_EQ(flow->status(), Flow::Status::requestEnd);

    flow->setError(std::string("failed"));
    EXPECT_EQ(flow->status(), Flow::Status::requestEnd) << "an error does not enter the status";

    flow->setResponse(makeResponse());
    EXPECT_EQ(flow->status(), Flow::Status::responseHeaders);
    flow->response()->setBody(textBody("x"));
    EXPECT_EQ(flow->status(), Flow::Status::responseEnd);

    auto webSocket = FlowWebSocket::make();
    // Nobody sets a body here: a response made with a web socket already carries the upgraded
    // marker. The status must be `webSocket` rather than `responseEnd`, although a body is
    // present.
    flow->setResponse(makeResponse({}, "HTTP/1.1", webSocket));
    EXPECT_TRUE(flow->response()->body()->isUpgradedMarker());
    EXPECT_EQ(flow->status(), Flow::Status::webSocket);
    webSocket->setCloseMessage(std::make_shared<const FlowWebSocket::CloseMessage>());
    EXPECT_EQ(flow->status(), Flow::Status::webSocketClose);

    // Raw values outside the enumeration give no status instead of being cast to an invalid one; 5
    // is the last valid value.
    EXPECT_EQ(Flow::statusWithRawValue(5), Flow::Status::webSocketClose);
    EXPECT_EQ(Flow::statusWithRawValue(6), std::nullopt);
    EXPECT_EQ(Flow::statusWithRawValue(-1), std::nullopt);
}

TEST(Flow, SettingAnErrorEndsEditing) {
    // The second pass sets an empty error, which must end editing just as a real one does.
    for (std::optional<std::string> error : {std::optional<std::string>("boom"), std::optional<std::string>()}) {
        auto flow = makeFlow();
        flow->setEditing(FlowEditing::breakOnRequest([](RuleRequestInterception) {}));
        int editingChanges = 0;
        // Connected after `setEditing`, so the count covers only the change made by `setError`.
        QObject::connect(flow.get(), &Flow::editingChanged, [&] { ++editingChanges; });
        flow->setError(error);
        EXPECT_EQ(flow->editing(), nullptr);
        EXPECT_EQ(flow->error(), error);
        EXPECT_EQ(editingChanges, 1);
    }
}

TEST(Flow, ImportedBoolStringAndVersion) {
    auto flow = makeFlow();
    EXPECT_EQ(flow->isImportedBoolString(), "false");
    // Having some origin is not enough: a flow from an autosaved session does not count as
    // imported, one from a file does.
    flow->setOrigin(Flow::Origin::autosavedSession());
    EXPECT_EQ(flow->isImportedBoolString(), "false");
    flow->setOrigin(Flow::Origin::imported("/tmp/a.tlvs"));
    EXPECT_EQ(flow->isImportedBoolString(), "true");

    EXPECT_EQ(flow->httpVersion(), "HTTP/1.1");
    flow->setResponse(makeResponse({}, "HTTP/1.0"));
    EXPECT_EQ(flow->httpVersion(), "HTTP/1.0");
    EXPECT_EQ(flow->response()->flow(), flow);
    // Taking the response away does not bring back the request's HTTP/1.1; the flow goes on
    // reporting the version of the last response.
    flow->setResponse(nullptr);
    EXPECT_EQ(flow->httpVersion(), "HTTP/1.0");
}

TEST(Flow, SetStatusCodeUsesTheReasonTable) {
    auto flow = makeFlow();
    // Without a response there is nothing to change, and the call must not create one.
    flow->setStatusCode(404);
    EXPECT_EQ(flow->response(), nullptr);

    flow->setResponse(makeResponse());
    // 299 has no entry in the reason table, so the reason becomes "Unknown" rather than keeping
    // the earlier "OK".
    flow->setStatusCode(299);
    EXPECT_EQ(flow->response()->statusCode(), 299u);
    EXPECT_EQ(flow->response()->reason(), "Unknown");
    flow->setStatusCode(404);
    EXPECT_EQ(flow->response()->reason(), "Not Found");
}

TEST(Flow, SetUrlStringGivesAnUntypedResponseTheSuffixType) {
    auto flow = makeFlow("http://h/data");
    flow->setResponse(makeResponse());
    // The rest depends on the response starting without a type, so the test stops here if it has
    // one.
    ASSERT_EQ(flow->response()->mime(), std::nullopt);
    // The bytes are valid JSON, but without a type the body does not offer them as such.
    flow->response()->setBody(Body::initWithDataContent(FlowText::toBytes("{\"a\":1}"), std::nullopt, std::nullopt));
    EXPECT_FALSE(flow->response()->body()->json());

    // The `.json` suffix supplies the missing type, and the body has to pick it up as well: the
    // same bytes now parse, and `a` reads as 1.
    flow->setUrlString("http://h/data.json");
    EXPECT_EQ(flow->request()->urlString(), "http://h/data.json");
    EXPECT_EQ(flow->response()->mime(), "application/json");
    ASSERT_TRUE(flow->response()->body()->json());
    EXPECT_EQ((*flow->response()->body()->json())["a"], 1);

    // A response that has a type keeps it and its body.
    auto typed = makeFlow("http://h/page");
    typed->setResponse(makeResponse({{"Content-Type", "text/html"}}));
    // Kept in a variable so that the check below can compare pointers: the body must be the same
    // object, not an equal copy.
    auto body = textBody("<p>");
    typed->response()->setBody(body);
    typed->setUrlString("http://h/page.json");
    EXPECT_EQ(typed->response()->mime(), "text/html");
    EXPECT_EQ(typed->response()->body(), body);

    // The streamed marker is known by identity and stays.
    auto streamed = makeFlow("http://h/video");
    streamed->setResponse(makeResponse());
    // This response is untyped like the first one, so the new suffix would apply to it. A body
    // rebuilt with a type would be a different object and no longer be recognised as the marker.
    streamed->response()->setBody(Body::streamed());
    streamed->setUrlString("http://h/video.json");
    EXPECT_TRUE(streamed->response()->body()->isStreamedMarker());
}

TEST(Flow, SetMethodKeepsBodyDatesAndCount) {
    auto flow = makeFlow();
    // This pointer keeps the old request alive after the flow replaces it, so both can be compared
    // at the end.
    auto request = flow->request();
    auto body = textBody("x=1");
    request->setBody(body);
    const auto start = std::chrono::system_clock::now();
    request->setStartDate(start);
    request->setEndDate(start + std::chrono::seconds(1));
    request->setCountOfTransmittedBodyBytes(3);
    request->setViewData({{"viewer", "hex"}});

    // Changing the method puts a new request object in place of the old one, so anything not
    // copied over would be lost. The new request must also point back to the flow.
    flow->setMethod("POST");
    EXPECT_NE(flow->request(), request);
    EXPECT_EQ(flow->request()->method(), "POST");
    EXPECT_EQ(flow->request()->body(), body);
    EXPECT_EQ(flow->request()->startDate(), start);
    EXPECT_EQ(flow->request()->endDate(), start + std::chrono::seconds(1));
    EXPECT_EQ(flow->request()->countOfTransmittedBodyBytes(), 3);
    EXPECT_EQ(flow->request()->viewData().at("viewer"), "hex");
    EXPECT_EQ(flow->request()->flow(), flow);
    EXPECT_EQ(request->method(), "GET") << "the old request is left as it was";
}

TEST(Flow, SetQueryItemsRewritesTheSearch) {
    using Items = std::vector<std::shared_ptr<const FlowURL::QueryItem>>;
    struct Case {
        const char* what;
        std::string url;
        Items items;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"replaces the query, keeps the fragment", "http://h:8080/p?x=1#f", {item("a", "1"), item("b", std::nullopt)},
         "http://h:8080/p?a=1&b#f"},
        {"empty list drops the query and its question mark", "http://h:8080/p?x=1#f", {}, "http://h:8080/p#f"},
        {"empty value keeps the equals sign", "http://h:8080/p?x=1#f", {item("c", "")}, "http://h:8080/p?c=#f"},
        {"reserved characters are encoded", "http://h/p", {item("a b", "c&d=e")}, "http://h/p?a%20b=c%26d%3De"},
        {"punctuation is encoded too", "http://h/p", {item("x-y.z", "1+1")}, "http://h/p?x%2Dy%2Ez=1%2B1"},
        {"letters of any script stay", "http://h/p", {item("\u00e9", "\u4e2d")}, "http://h/p?\u00e9=\u4e2d"},
        {"a URL without path gets one", "http://h", {item("a", "1")}, "http://h/?a=1"},
        {"and keeps it without items", "http://h", {}, "http://h/"},
        {"a question mark in the host part stays there", "http://h?q=1", {item("a", "1")}, "http://h?q=1/?a=1"},
    };
    for (const auto& c : cases) {
        auto flow = makeFlow(c.url);
        auto body = textBody("b");
        // The body is compared by pointer below, so rewriting the URL must hand on the same
        // object.
        flow->request()->setBody(body);
        flow->setResponse(makeResponse());
        flow->setQueryItems(c.items);
        EXPECT_EQ(flow->request()->urlString(), c.expected) << c.what;
        EXPECT_EQ(flow->request()->body(), body) << c.what;
    }
}

TEST(Flow, MakeLogsSharesOneDate) {
    EXPECT_TRUE(Flow::Log::makeLogs({}).empty());
    auto logs = Flow::Log::makeLogs({"[URL Rewrite] a", "[URL Rewrite] b", "c"});
    ASSERT_EQ(logs.size(), 3u);
    // Lines logged in one call carry one timestamp, so comparing the first with the last is exact
    // and needs no tolerance.
    EXPECT_EQ(logs[0].date, logs[2].date);
    EXPECT_EQ(logs[1].content, "[URL Rewrite] b");
}

TEST(FlowWebSocket, AppendsAndClosesWithNotifications) {
    auto webSocket = FlowWebSocket::make();
    int messageChanges = 0, closeChanges = 0;
    QObject::connect(webSocket.get(), &FlowWebSocket::messagesChanged, [&] { ++messageChanges; });
    QObject::connect(webSocket.get(), &FlowWebSocket::closeMessageChanged, [&] { ++closeChanges; });
    auto message = std::make_shared<const FlowWebSocket::Message>(FlowWebSocket::Message{
        FlowWebSocket::Message::Content::text("hi"), FlowWebSocket::Sender::server, std::chrono::system_clock::now()});
    webSocket->appendMessage(message);
    // Appending the same message object again adds a second entry and sends a second signal;
    // messages are not merged.
    webSocket->appendMessage(message);
    webSocket->setCloseMessage(std::make_shared<const FlowWebSocket::CloseMessage>());
    EXPECT_EQ(webSocket->messages().size(), 2u);
    EXPECT_EQ(messageChanges, 2);
    EXPECT_EQ(closeChanges, 1);
}

TEST(Flow, ObservableKeysResolveByName) {
    auto flow = makeFlow();
    flow->setResponse(makeResponse());
    struct Key {
        const QObject* object;
        const char* name;
        bool notifies;
    };
    // The flag records whether a binding can follow the property: those marked false can be read
    // by name but announce no changes.
    const std::vector<Key> keys = {
        {flow.get(), "logs", true},          {flow.get(), "editing", true},
        {flow.get(), "isImportedBoolString", false}, {flow.get(), "connectionInfo", false},
        {flow.get(), "error", true},         {flow.get(), "request", true},
        {flow.get(), "httpVersion", true},   {flow.get(), "response", true},
        {flow->request().get(), "flow", true}, {flow->request().get(), "headerLines", false},
        {flow->request().get(), "countOfTransmittedBodyBytes", true}, {flow->request().get(), "headSize", false},
        {flow->request().get(), "streaming", true}, {flow->request().get(), "body", true},
        {flow->request().get(), "url", false}, {flow->request().get(), "urlString", false},
        {flow->request().get(), "method", false}, {flow->request().get(), "startDate", true},
        {flow->request().get(), "endDate", true}, {flow->response().get(), "statusCode", true},
        {flow->response().get(), "reason", true}, {flow->response().get(), "headDate", true},
        {flow->response().get(), "endDate", true}, {flow->response().get(), "webSocket", false},
    };
    for (const auto& key : keys) {
        const QMetaObject* meta = key.object->metaObject();
        const int index = meta->indexOfProperty(key.name);
        // `indexOfProperty` gives -1 for an unknown name, so the test stops before using it as an
        // index.
        ASSERT_GE(index, 0) << key.name;
        EXPECT_EQ(meta->property(index).hasNotifySignal(), key.notifies) << key.name;
        EXPECT_TRUE(key.object->property(key.name).isValid()) << key.name;
    }
    // The request property hands out a raw pointer to the object the flow owns. `value` returns a
    // default-constructed result when the type does not match, so these checks cover the declared
    // types too.
    EXPECT_EQ(flow->property("request").value<Flow::HttpRequest*>(), flow->request().get());
    EXPECT_EQ(flow->request()->property("urlString").value<std::string>(), "http://h/a");
}
