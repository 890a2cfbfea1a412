// The session reader's rules, its failures with their kind and key path, and the conversions'
// edge cases, on small hand-written documents.

#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowWebSocket.h"
#include "Quorvel/Session/SessionJSONCoding.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <string>

using namespace Quorvel;
using Kind = DecodingError::Kind;
using json = nlohmann::json;

namespace {

// A document with one complete flow, to be broken one value at a time.
json goodDocument() {
    // Parsed anew on each call, so a change made for one case can't reach the next. Other tests
    // lean on its odd values: dates with fractions and one below zero, the repeated 3 in flowIds,
    // and X-A as the third header.
    return json::parse(R"({
      "version": "1.0",
      "flows": [{
        "id": 12,
        "connectionInfo": {"clientAddress": "127.0.0.1", "clientPort": 52110},
        "request": {
          "method": "GET", "path": "http://example.test/a?b=1", "startDate": 86400.25, "endDate": 86400.5,
          "message": {"httpVersion": "HTTP/1.1", "viewData": {},
                      "headers": [{"field": "Host", "value": "example.test"}, {"field": "Accept", "value": "*/*"},
                                  {"field": "X-A", "value": "1"}],
                      "body": {"type": "normal", "data": ""}}
        },
        "response": {
          "status": 200, "reason": "OK", "headDate": 86401, "endDate": -5.5,
          "message": {"httpVersion": "HTTP/1.1", "viewData": {"bodyTab": "json"},
                      "headers": [{"field": "Content-Type", "value": "application/json"}],
                      "body": {"type": "normal", "data": "eyJhIjoxfQ=="}},
          "webSocket": {"messages": [{"type": "text", "text": "hi", "sender": "client", "date": 1},
                                     {"type": "binary", "binary": "AAE=", "sender": "server", "date": 2}],
                        "closeMessage": {"code": 1000, "sender": "server", "date": 3}}
        },
        "logs": [{"date": 5, "content": "[Map Local] a line"}],
        "viewData": {}
      }],
      "filters": [{"name": "A", "nspredicateData": "AAE="}],
      "rules": [{"name": "R", "isEnabled": true, "filter": {"type": "all"}, "flowIds": [3, 3, 5],
                 "ruleContent": {"type": "blocking", "content": {"blockingBehaviour": "abort"}}}],
      "inspectorCollapsed": {"error": false, "log": true}
    })");
}

// Turns a decoding into one line that a table can hold: "read" on success, else the kind and the
// key path, as in "Key not found at 'flows[0]'". A failure of the whole document has an empty path
// between the quotes. Any other exception type passes through and fails the test.
std::string describeFailure(const std::string& text) {
    try {
        sessionJSONDecoder().decode(text, TolvanSession::Purpose::restore);
        return "read";
    } catch (const DecodingError& error) {
        return std::string(DecodingError::kindName(error.kind())) + " at '" + error.codingPathString() + "'";
    }
}

// Each case breaks one thing, so the reported path can only come from that change.
TEST(SessionJSONCoding, FailuresNameTheirKindAndPath) {
    struct Case {
        const char* what;
        // An empty function means that the case brings its own raw text, which is how documents
        // that are not valid JSON get in.
        std::function<void(json&)> change; // applied to the good document, or none for `text`
        std::string text;
        std::string expected;
    };
    // The return type must be spelled out as a reference. With a deduced one the lambda would
    // return a copy, and the changes would never reach the document.
    auto flow = [](json& d) -> json& { return d["flows"][0]; };
    // The kinds follow a pattern. A missing key is reported at the object that lacks it,
    // 'flows[0]', but a null one at the key itself, 'flows[0].request'. A value of the wrong JSON
    // type is a type mismatch, such as the id "12". A value of the right type that doesn't fit is
    // corrupted data: port 65536 is one past 65535, and status 4294967296 is 2 to the power of 32.
    // A whole number written as 200.0 still reads, while 200.5 does not.
    const Case cases[] = {
        {"the good document", [](json&) {}, "", "read"},
        {"not JSON", nullptr, "{\"flows\": [", "The data is corrupted at ''"},
        {"a bare string", nullptr, "\"session\"", "The data is corrupted at ''"},
        {"a bare number", nullptr, "3", "The data is corrupted at ''"},
        {"a bare null", nullptr, "null", "The data is corrupted at ''"},
        {"an array", nullptr, "[]", "Type mismatch at ''"},
        {"nesting past 512 levels", nullptr, "{\"viewData\":" + std::string(600, '[') + std::string(600, ']') + "}",
         "The data is corrupted at ''"},
        {"flows not an array", [](json& d) { d["flows"] = json::object(); }, "", "Type mismatch at 'flows'"},
        {"a flow without request", [&](json& d) { flow(d).erase("request"); }, "", "Key not found at 'flows[0]'"},
        {"a null request", [&](json& d) { flow(d)["request"] = nullptr; }, "", "Value not found at 'flows[0].request'"},
        {"a header value that is a number", [&](json& d) { flow(d)["request"]["message"]["headers"][2]["value"] = 1; }, "",
         "Type mismatch at 'flows[0].request.message.headers[2].value'"},
        {"header bytes that are not Base64", [&](json& d) { flow(d)["request"]["message"]["headers"][2]["valueData"] = "Y2Fm6"; },
         "", "The data is corrupted at 'flows[0].request.message.headers[2].valueData'"},
        {"clientPort 65536", [&](json& d) { flow(d)["connectionInfo"]["clientPort"] = 65536; }, "",
         "The data is corrupted at 'flows[0].connectionInfo.clientPort'"},
        {"a negative clientPort", [&](json& d) { flow(d)["connectionInfo"]["clientPort"] = -1; }, "",
         "The data is corrupted at 'flows[0].connectionInfo.clientPort'"},
        {"status above 32 bits", [&](json& d) { flow(d)["response"]["status"] = 4294967296LL; }, "",
         "The data is corrupted at 'flows[0].response.status'"},
        {"status with a fraction", [&](json& d) { flow(d)["response"]["status"] = 200.5; }, "",
         "The data is corrupted at 'flows[0].response.status'"},
        {"status 200.0 reads", [&](json& d) { flow(d)["response"]["status"] = 200.0; }, "", "read"},
        {"id as text", [&](json& d) { flow(d)["id"] = "12"; }, "", "Type mismatch at 'flows[0].id'"},
        {"bytes that are not Base64", [&](json& d) { flow(d)["response"]["message"]["body"]["data"] = "eyJhIjoxfQ"; }, "",
         "The data is corrupted at 'flows[0].response.message.body.data'"},
        {"a body type in capitals", [&](json& d) { flow(d)["response"]["message"]["body"]["type"] = "Normal"; }, "",
         "The data is corrupted at 'flows[0].response.message.body.type'"},
        {"a message type unknown", [&](json& d) { flow(d)["response"]["webSocket"]["messages"][1]["type"] = "ping"; }, "",
         "The data is corrupted at 'flows[0].response.webSocket.messages[1].type'"},
        {"a close code past 16 bits", [&](json& d) { flow(d)["response"]["webSocket"]["closeMessage"]["code"] = 70000; }, "",
         "The data is corrupted at 'flows[0].response.webSocket.closeMessage.code'"},
        {"a date as text", [&](json& d) { flow(d)["logs"][0]["date"] = "yesterday"; }, "",
         "Type mismatch at 'flows[0].logs[0].date'"},
        {"a date out of any clock's range", [&](json& d) { flow(d)["request"]["startDate"] = 1e300; }, "",
         "The data is corrupted at 'flows[0].request.startDate'"},
        {"a view value that is not text", [&](json& d) { flow(d)["viewData"] = {{"a", true}}; }, "",
         "Type mismatch at 'flows[0].viewData.a'"},
        {"a filter without its archive", [](json& d) { d["filters"][0].erase("nspredicateData"); }, "",
         "Key not found at 'filters[0]'"},
        {"isEnabled as 1", [](json& d) { d["rules"][0]["isEnabled"] = 1; }, "", "Type mismatch at 'rules[0].isEnabled'"},
        {"an inspector state as a number", [](json& d) { d["inspectorCollapsed"]["log"] = 1; }, "",
         "Type mismatch at 'inspectorCollapsed.log'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = c.text;
        // For the good document the change does nothing, which shows that the untouched base reads
        // and that the other failures come from their own changes.
        if (c.change) {
            json document = goodDocument();
            c.change(document);
            text = document.dump();
        }
        EXPECT_EQ(describeFailure(text), c.expected);
    }
}

// The description names the list of codes and repeats the offending text. "TEXT" fails although
// "text" is known, so codes are matched with regard to case.
TEST(SessionJSONCoding, AnUnknownCodeIsDescribedByItsListName) {
    struct Case {
        std::string key;
        std::function<void(json&)> change;
        std::string description;
    } cases[] = {
        {"BodyType", [](json& d) { d["flows"][0]["request"]["message"]["body"]["type"] = "chunked"; },
         "Cannot initialize BodyType from invalid String value chunked"},
        {"MessageType", [](json& d) { d["flows"][0]["response"]["webSocket"]["messages"][0]["type"] = "TEXT"; },
         "Cannot initialize MessageType from invalid String value TEXT"},
        {"Sender", [](json& d) { d["flows"][0]["response"]["webSocket"]["closeMessage"]["sender"] = "both"; },
         "Cannot initialize Sender from invalid String value both"},
    };
    for (const auto& c : cases) {
        json document = goodDocument();
        c.change(document);
        try {
            sessionJSONDecoder().decode(document.dump());
            // Reached only when the decoder accepts the unknown code; without it such a case would
            // pass unnoticed.
            ADD_FAILURE() << c.key << " read";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), Kind::dataCorrupted);
            EXPECT_EQ(error.description(), c.description);
        }
    }
}

// Covers the lenient side of the reader: what may be missing, null, unknown or in another order
// without a failure.
TEST(SessionJSONCoding, ReadsWhatTheFormatAllows) {
    const auto empty = sessionJSONDecoder().decode(std::string("{}"));
    EXPECT_EQ(empty.version, "1.0");
    // One check for four lists: it fails as soon as any of them is present.
    EXPECT_FALSE(empty.flows || empty.filters || empty.rules || empty.inspectorCollapsed);
    // Absent lists are left out of the output entirely, while the version is written even when the
    // input had none.
    EXPECT_EQ(sessionJSONEncoder().encode(empty), R"({"version":"1.0"})");

    // Any version, or none, reads the same and is written back as "1.0".
    for (const char* version : {R"("2.5")", "3", "null"}) {
        // The version may even be a number or null, so its type isn't checked the way other fields
        // are.
        const auto session = sessionJSONDecoder().decode(std::string(R"({"version":)") + version + R"(,"flows":[]})");
        EXPECT_EQ(session.version, "1.0");
        ASSERT_TRUE(session.flows) << "an empty list is not an absent one";
        EXPECT_TRUE(session.flows->empty());
        EXPECT_EQ(sessionJSONEncoder().encode(session), R"({"version":"1.0","flows":[]})");
    }

    // Null is absent, unknown keys are skipped, key order does not matter.
    json document = goodDocument();
    document["flows"][0]["error"] = nullptr;
    // The lambda is called on the spot and yields the array [1,2], so the unknown key holds a
    // nested value that has to be skipped as a whole.
    document["flows"][0]["future"] = {{"anything", [] { return json::array({1, 2}); }()}};
    // Puts "value" before "field", adds an unknown key, and repeats X-A in another spelling, all
    // in a single header.
    document["flows"][0]["request"]["message"]["headers"].push_back({{"value", "2"}, {"field", "x-a"}, {"extra", 0}});
    const auto session = sessionJSONDecoder().decode(document.dump(), TolvanSession::Purpose::restore);
    const auto& flow = session.flows->at(0);
    EXPECT_FALSE(flow.error);
    // Three headers from the base document and the one added above; the two spellings are not
    // merged.
    ASSERT_EQ(flow.request.message.headers.size(), 4u);
    EXPECT_EQ(flow.request.message.headers[2].field, "X-A");
    EXPECT_EQ(flow.request.message.headers[3].field, "x-a") << "both spellings kept in order";
    // Saved dates count seconds from the start of 2001 in UTC, which is 978307200 in Unix time.
    // 86400.25 is therefore one day and 250 milliseconds after that point.
    EXPECT_EQ(flow.request.startDate, FlowDate(std::chrono::seconds(978307200 + 86400) + std::chrono::milliseconds(250)));
    // A date before 2001 is negative: -5.5 is written here as -6 seconds plus 500 milliseconds.
    EXPECT_EQ(flow.response->endDate, FlowDate(std::chrono::seconds(978307200 - 6) + std::chrono::milliseconds(500)));
    // The ids are read into a set, so the list 3, 3, 5 becomes 3 and 5 without a failure.
    EXPECT_EQ(session.rules->at(0).flowIds, (std::set<std::int64_t>{3, 5}));
    EXPECT_EQ(session.filters->at(0).nspredicateData, (std::vector<std::uint8_t>{0, 1}));
    EXPECT_EQ(session.inspectorCollapsed, (std::map<std::string, bool>{{"error", false}, {"log", true}}));

    // Written back, it reads the same.
    const auto again = sessionJSONDecoder().decode(sessionJSONEncoder().encode(session), TolvanSession::Purpose::restore);
    // The sessions are compared through their encoded text, which must be the same after one more
    // trip.
    EXPECT_EQ(sessionJSONEncoder().encode(again), sessionJSONEncoder().encode(session));
    EXPECT_EQ(sessionJSONEncoder().encodeFlow(again.flows->at(0))["response"]["message"]["viewData"]["bodyTab"], "json");
}

// A header value whose bytes are not UTF-8 is written as text with U+FFFD, for readers that know
// no better, and its bytes beside it: read back, it has its bytes again.
TEST(SessionJSONCoding, HeaderBytesThatAreNotUTF8ComeBackAsTheyWere) {
    TolvanSession session;
    TolvanSession::Flow flow;
    flow.request.method = "GET";
    flow.request.path = "http://example.test/";
    flow.request.message.httpVersion = "HTTP/1.1";
    // In the first value the bytes E9 and FF are not valid UTF-8 where they stand; the second
    // holds the valid pair C3 A9. The space after each escape also ends it, since a hex escape
    // takes in every hex digit that follows.
    flow.request.message.headers = {{"X-Latin", "caf\xE9 \xFF end"}, {"X-Plain", "caf\xC3\xA9"}};
    session.flows = std::vector<TolvanSession::Flow>{flow};

    const std::string text = sessionJSONEncoder().encode(session);
    const auto written = json::parse(text)["flows"][0]["request"]["message"]["headers"];
    // Each of the two bad bytes gets a replacement character of its own, and the text around them
    // stays.
    EXPECT_EQ(written[0]["value"], "caf\xEF\xBF\xBD \xEF\xBF\xBD end");
    // The Base64 covers the whole value and not just the bad bytes: ten bytes make sixteen
    // characters, two of them padding.
    EXPECT_EQ(written[0]["valueData"], "Y2Fm6SD/IGVuZA==");
    EXPECT_FALSE(written[1].contains("valueData")) << "UTF-8 needs no bytes beside it";

    const auto read = sessionJSONDecoder().decode(text);
    ASSERT_EQ(read.flows->at(0).request.message.headers.size(), 2u);
    // When both keys are present the bytes win over the text, or the replacement characters would
    // end up in the header.
    EXPECT_EQ(read.flows->at(0).request.message.headers[0].value, "caf\xE9 \xFF end");
    EXPECT_EQ(read.flows->at(0).request.message.headers[1].value, "caf\xC3\xA9");

    // A file written before the bytes were kept beside the text reads as it did.
    auto older = json::parse(text);
    // With the bytes gone only the text is left, so the replacement characters stay and the
    // original bytes can't be recovered.
    older["flows"][0]["request"]["message"]["headers"][0].erase("valueData");
    const auto readOlder = sessionJSONDecoder().decode(older.dump());
    EXPECT_EQ(readOlder.flows->at(0).request.message.headers[0].value, "caf\xEF\xBF\xBD \xEF\xBF\xBD end");
}

// A one-flow record to build upon.
TolvanSession::Flow recordWithPath(std::string path) {
    // Sets only the method, path and HTTP version. There is no id, body, response or origin, so
    // each test adds just the part whose effect it checks.
    TolvanSession::Flow record;
    record.request.method = "GET";
    record.request.path = std::move(path);
    record.request.message.httpVersion = "HTTP/1.1";
    return record;
}

// The file holds no status of its own in these records: it is worked out from which parts are
// present. The test adds those parts one by one and watches the status move.
TEST(SessionFlowConversion, StatusIdAndOriginComeFromWhatTheRecordHolds) {
    using Body = TolvanSession::Flow::HttpMessage::Body;
    using WebSocket = TolvanSession::Flow::HttpResponse::WebSocket;

    auto bare = recordWithPath("http://example.test/");
    auto flow = Flow::initFromSessionFlow(bare);
    EXPECT_EQ(flow->id(), -1) << "no saved id";
    // No body at all means that the request was still arriving, so the flow stands at its headers.
    EXPECT_EQ(flow->status(), Flow::Status::requestHeaders);
    EXPECT_FALSE(flow->origin());

    auto emptyBody = bare;
    // A body that is present but empty is a finished one. That alone moves the status from
    // requestHeaders to requestEnd.
    emptyBody.request.message.body = Body{Body::BodyType::normal, {}};
    emptyBody.originFileName = "/tmp/from.har";
    emptyBody.id = 7;
    flow = Flow::initFromSessionFlow(emptyBody);
    EXPECT_EQ(flow->id(), 7);
    EXPECT_EQ(flow->status(), Flow::Status::requestEnd);
    EXPECT_EQ(flow->origin(), Flow::Origin::imported("/tmp/from.har"));
    EXPECT_EQ(TolvanSession::Flow::initFromFlow(*flow).originFileName, "/tmp/from.har") << "kept when saved again";
    // An autosaved session is an origin without a file name to keep, so saving the flow again
    // writes none.
    flow->setOrigin(Flow::Origin::autosavedSession());
    EXPECT_FALSE(TolvanSession::Flow::initFromFlow(*flow).originFileName);

    auto streamed = bare;
    streamed.response.emplace();
    streamed.response->status = 200;
    streamed.response->message.httpVersion = "HTTP/1.1";
    // Gives a streamed body three bytes it shouldn't need, to see that the conversion drops them.
    streamed.response->message.body = Body{Body::BodyType::streamed, {1, 2, 3}};
    flow = Flow::initFromSessionFlow(streamed);
    // The record's request has no body, yet the status is responseEnd: a response that has ended
    // outweighs what is known of the request.
    EXPECT_EQ(flow->status(), Flow::Status::responseEnd);
    EXPECT_TRUE(flow->response()->body()->isStreamedMarker()) << "the bytes are dropped";
    // The body itself is still there when saved again, with its type but without data.
    EXPECT_TRUE(TolvanSession::Flow::initFromFlow(*flow).response->message.body->data.empty());

    auto upgraded = bare;
    upgraded.response.emplace();
    upgraded.response->status = 101;
    upgraded.response->message.httpVersion = "HTTP/1.1";
    // An empty WebSocket record, with neither messages nor a close, is enough to make the flow an
    // open socket.
    upgraded.response->webSocket = WebSocket{};
    flow = Flow::initFromSessionFlow(upgraded);
    EXPECT_EQ(flow->status(), Flow::Status::webSocket);
    EXPECT_EQ(flow->response()->body(), nullptr) << "no upgraded marker without a saved body";
    EXPECT_FALSE(TolvanSession::Flow::initFromFlow(*flow).response->message.body) << "saved again without a body";
    upgraded.response->webSocket->closeMessage = WebSocket::CloseMessage{1001, "going", WebSocket::Sender::server, {}};
    // Only the close message was added, so it alone decides between an open and a closed socket.
    EXPECT_EQ(Flow::initFromSessionFlow(upgraded)->status(), Flow::Status::webSocketClose);

    // A binary message holding only text reads from JSON but cannot become a live flow.
    upgraded.response->webSocket->messages.push_back(
        WebSocket::Message{WebSocket::Message::MessageType::binary, "text only", std::nullopt, WebSocket::Sender::client, {}});
    // The type says binary but the binary content is absent, and the text isn't used in its place.
    EXPECT_THROW(Flow::initFromSessionFlow(upgraded), TolvanSession::DecodingError);
    // Converts once more because EXPECT_THROW doesn't hand over the exception, whose kind is what
    // matters here.
    try {
        Flow::initFromSessionFlow(upgraded);
    } catch (const TolvanSession::DecodingError& error) {
        EXPECT_EQ(error.kind(), TolvanSession::DecodingError::Kind::webSocketMessageContentMissed);
        EXPECT_NE(std::string(error.what()), "");
    }
}

} // namespace

namespace {

// A finished flow whose bodies were not kept for want of memory.
std::shared_ptr<Flow> flowWithoutItsBodies() {
    // Both sides are complete but hold the "not kept" marker, which differs from a null body: null
    // means that the message has not ended. The response keeps its Content-Length of 5 though no
    // bytes are there.
    auto flow = Flow::make(3, Flow::HttpRequest::make("http://example.test/upload", "POST", {}, "HTTP/1.1"), std::nullopt);
    flow->request()->setBody(FlowHttpMessageBody::notKept());
    flow->setResponse(Flow::HttpResponse::make(200, {{"Content-Length", "5"}}, "OK", "HTTP/1.1", nullptr));
    flow->response()->setBody(FlowHttpMessageBody::notKept());
    return flow;
}

} // namespace

// Saved without a body, as a message still being received is, so that readers that know nothing
// of bodies not kept read the file; this reader makes the flow finished and not kept again.
TEST(SessionFlowConversion, BodiesNotKeptAreSavedAbsentWithAMarkOlderReadersIgnore) {
    TolvanSession session;
    session.flows = std::vector<TolvanSession::Flow>{TolvanSession::Flow::initFromFlow(*flowWithoutItsBodies())};
    const json saved = json::parse(sessionJSONEncoder().encode(session));
    // Request and response are saved by the same rule, so both are checked alike.
    for (const char* side : {"request", "response"}) {
        SCOPED_TRACE(side);
        const json& message = saved["flows"][0][side]["message"];
        EXPECT_FALSE(message.contains("body")) << message;
        // The default of false makes a missing mark fail the comparison and not throw.
        EXPECT_EQ(message.value("bodyNotKept", false), true) << message;
    }

    const auto read = sessionJSONDecoder().decode(saved.dump(), TolvanSession::Purpose::restore);
    auto flow = Flow::initFromSessionFlow(read.flows->at(0));
    // The mark alone brings back the finished state, although the file has no body for either
    // side.
    EXPECT_EQ(flow->status(), Flow::Status::responseEnd);
    EXPECT_TRUE(flow->request()->body()->isNotKeptMarker());
    EXPECT_TRUE(flow->response()->body()->isNotKeptMarker());
    // Parsed documents are compared, so the order of keys plays no part.
    EXPECT_EQ(json::parse(sessionJSONEncoder().encode(read)), saved) << "saved again alike";

    // What a reader that ignores the mark makes of it: a flow whose response has not ended.
    json older = saved;
    older["flows"][0]["request"]["message"].erase("bodyNotKept");
    older["flows"][0]["response"]["message"].erase("bodyNotKept");
    flow = Flow::initFromSessionFlow(sessionJSONDecoder().decode(older.dump(), TolvanSession::Purpose::restore).flows->at(0));
    // Without the marks the same record falls back to an unfinished response, which shows that the
    // mark carries the difference.
    EXPECT_EQ(flow->status(), Flow::Status::responseHeaders);
    EXPECT_EQ(flow->response()->body(), nullptr);
}

// Messages dropped from memory leave only a number behind, which has to survive the file and stay
// apart from the messages still held.
TEST(SessionFlowConversion, WebSocketMessagesNotKeptAreCountedInAKeyOlderReadersIgnore) {
    auto flow = Flow::make(4, Flow::HttpRequest::make("ws://example.test/feed", "GET", {}, "HTTP/1.1"), std::nullopt);
    auto webSocket = FlowWebSocket::make();
    webSocket->appendMessage(std::make_shared<const FlowWebSocket::Message>(
        FlowWebSocket::Message{FlowWebSocket::Message::Content::text("kept"), FlowWebSocket::Sender::server, {}}));
    // The socket now holds one message and counts 41 more that are gone, 42 in all.
    webSocket->setMessagesNotKept(41);
    flow->setResponse(Flow::HttpResponse::make(101, {}, "Switching Protocols", "HTTP/1.1", webSocket));
    TolvanSession session;
    session.flows = std::vector<TolvanSession::Flow>{TolvanSession::Flow::initFromFlow(*flow)};
    const json saved = json::parse(sessionJSONEncoder().encode(session));
    EXPECT_EQ(saved["flows"][0]["response"]["webSocket"]["messagesNotKept"], 41);

    auto read = Flow::initFromSessionFlow(
        sessionJSONDecoder().decode(saved.dump(), TolvanSession::Purpose::restore).flows->at(0));
    // The one held message comes back as a message and is not added to the 41.
    EXPECT_EQ(read->response()->webSocket()->messages().size(), 1u);
    EXPECT_EQ(read->response()->webSocket()->messagesNotKept(), 41);
    // Saved without its messages (the save at quit, short of memory): they are counted as not kept.
    const auto withoutMessages =
        TolvanSession::Flow::initFromFlow(*flow, TolvanSession::Flow::Parts::withoutWebSocketMessages);
    EXPECT_TRUE(withoutMessages.response->webSocket->messages.empty());
    // The message left out of this save joins those already gone: 41 + 1 = 42, so the total stays
    // true.
    EXPECT_EQ(withoutMessages.response->webSocket->messagesNotKept, 42);
    json without = saved;
    // Takes the count out to see that reading and saving again doesn't bring the key back, not
    // even as 0.
    without["flows"][0]["response"]["webSocket"].erase("messagesNotKept");
    EXPECT_FALSE(json::parse(sessionJSONEncoder().encode(sessionJSONDecoder().decode(without.dump(), TolvanSession::Purpose::restore)))
                     ["flows"][0]["response"]["webSocket"]
                         .contains("messagesNotKept"))
        << "written only when some were not kept";
}

// Through a session file: a flow saved while it ran, at whatever stage, has nothing behind it once
// read back and comes back cancelled, saying so; one that had ended comes back as it was, a
// streamed body with the size that passed.
TEST(SessionFlowConversion, AFlowSavedWhileItRanComesBackCancelledAndOneThatEndedAsItWas) {
    // requestWhole chooses the stage: false leaves the body null, so the request is still at its
    // headers; true sets an empty body, which ends it.
    const auto flowFor = [](std::int64_t id, const std::string& path, bool requestWhole) {
        auto request = Flow::HttpRequest::make("http://example.test/" + path, "GET", {}, "HTTP/1.1");
        if (requestWhole) request->setBody(FlowHttpMessageBody::initWithDataContent({}, std::nullopt, std::nullopt));
        return Flow::make(id, request, std::nullopt);
    };
    // Gives the flow a response without a body, so an ordinary exchange is still receiving
    // afterwards. It returns the flow so that calls can be nested in the table below.
    const auto respond = [](const std::shared_ptr<Flow>& flow, std::shared_ptr<FlowWebSocket> webSocket = nullptr) {
        flow->setResponse(Flow::HttpResponse::make(webSocket ? 101 : 200, {}, "OK", "HTTP/1.1", std::move(webSocket)));
        return flow;
    };
    // Must follow respond(), because the body is set on the response. With a body in place the
    // exchange counts as ended.
    const auto withBody = [](const std::shared_ptr<Flow>& flow, std::shared_ptr<FlowHttpMessageBody> body) {
        flow->response()->setBody(std::move(body));
        return flow;
    };
    auto failed = flowFor(5, "failed", true);
    // An error of its own ends the flow, though no response ever came; it must not be replaced by
    // the text for unfinished flows.
    failed->setError("The connection was reset.");
    auto streamed = withBody(respond(flowFor(6, "streamed", true)), FlowHttpMessageBody::streamed());
    // 3 times 1024 times 1024 bytes. The streamed marker holds no data, so this count is all that
    // tells the size of the body.
    streamed->response()->setCountOfTransmittedBodyBytes(3'145'728);
    auto closed = FlowWebSocket::make();
    // Closed with code 1000 and no reason; the close message alone makes this socket one that has
    // ended.
    closed->setCloseMessage(std::make_shared<const FlowWebSocket::CloseMessage>(
        FlowWebSocket::CloseMessage{{}, {1000, std::nullopt}, FlowWebSocket::Sender::client}));
    const std::string unfinished(TolvanSession::Flow::unfinishedText);
    // The first four rows were still running and expect the unfinished text, the last four had
    // ended by an error, a body or a close. The status stays at the stage reached even for
    // cancelled flows. Rows are matched to saved flows by index, and row 5 is used again at the
    // end, so new rows belong after the last.
    const struct {
        std::shared_ptr<Flow> flow;
        Flow::Status status;
        std::optional<std::string> error;
    } cases[] = {
        {flowFor(1, "request-head", false), Flow::Status::requestHeaders, unfinished},
        {flowFor(2, "waiting", true), Flow::Status::requestEnd, unfinished},
        {respond(flowFor(3, "receiving", true)), Flow::Status::responseHeaders, unfinished},
        {respond(flowFor(4, "socket-open", true), FlowWebSocket::make()), Flow::Status::webSocket, unfinished},
        {failed, Flow::Status::requestEnd, "The connection was reset."},
        {streamed, Flow::Status::responseEnd, std::nullopt},
        {withBody(respond(flowFor(7, "ended", true)),
                  FlowHttpMessageBody::initWithDataContent({'o', 'k'}, std::nullopt, std::nullopt)),
         Flow::Status::responseEnd, std::nullopt},
        {respond(flowFor(8, "socket-closed", true), closed), Flow::Status::webSocketClose, std::nullopt},
    };
    std::vector<std::shared_ptr<Flow>> flows;
    for (const auto& c : cases) flows.push_back(c.flow);
    QTemporaryDir folder;
    const std::filesystem::path file = folder.filePath(QStringLiteral("running.tlvs")).toStdString();
    // The session itself is empty, so the flows in the file come from the list passed beside it.
    TolvanSession{}.writeToFile(file, &flows);
    const auto saved = TolvanSession::initFromFile(file);
    // Stops the test on a wrong count, since the loop reads the saved flows by the index of the
    // case.
    ASSERT_EQ(saved.flows->size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].flow->request()->urlString());
        const auto back = Flow::initFromSessionFlow(saved.flows->at(i));
        EXPECT_EQ(back->status(), cases[i].status);
        EXPECT_EQ(back->error(), cases[i].error);
        // Holds for each row, as an error counts as an end just like a finished response or a
        // closed socket.
        EXPECT_TRUE(back->hasEnded());
    }
    // Index 5 is the sixth row, the streamed flow. Its count has to come back from the file, as
    // there is no body to measure.
    const auto back = Flow::initFromSessionFlow(saved.flows->at(5));
    EXPECT_EQ(back->response()->countOfTransmittedBodyBytes(), 3'145'728);
    using Version = HTTPArchive::ExportOptions::Version;
    const auto entry = HTTPArchive::Log::Entry::Response::initWithResponse(
        *back->response(), Version::v1_2(HTTPArchive::ExportOptions::BinaryOption::include));
    ASSERT_TRUE(entry && entry->content);
    // The exported size comes from the restored count; the body marker has no bytes from which it
    // could be taken.
    EXPECT_EQ(entry->content->size, 3'145'728) << "as the next HAR export writes it";
}
