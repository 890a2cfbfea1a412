// Flows recorded by the real proxy (libcurl and a Node WebSocket client against local origins)
// written to a session file, read back and rebuilt, twice over.

#include "SessionTestSupport.h"

#include "CoreTolvan/Util/AtomicFile.h"
#include "Quorvel/Session/SessionJSONCoding.h"
#include "tests/Quorvel/Core/RecordingProxy.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/TestFiles.h"
#include "tests/Support/WebSocketRelayPeer.h"

#include <QTemporaryDir>

using namespace FlowStoreTesting;
using namespace SessionTesting;
using namespace std::chrono_literals;

namespace {

// The path a flow's request went to.
std::string pathOf(const Flow& flow) {
    // Both the rules and the test tell the flows apart by this path alone, so each exchange
    // recorded below needs a path of its own.
    return flow.request()->url()->pathName();
}

// Keeps the order of the saved list, so index i of the result belongs to record i. A session whose
// flow list is absent makes value() throw; an empty list gives an empty result.
std::vector<std::shared_ptr<Flow>> rebuild(const TolvanSession& session) {
    std::vector<std::shared_ptr<Flow>> flows;
    for (const auto& record : session.flows.value()) flows.push_back(Flow::initFromSessionFlow(record));
    return flows;
}

// emplace() makes the list present before anything is added, so no flows at all gives an empty
// list and not an absent one.
TolvanSession sessionOf(const std::vector<std::shared_ptr<Flow>>& flows) {
    TolvanSession session;
    session.flows.emplace();
    for (const auto& flow : flows) session.flows->push_back(TolvanSession::Flow::initFromFlow(*flow));
    return session;
}

class SessionFlowsThroughProxy : public ::testing::Test, protected RecordingProxy {
protected:
    // Records one exchange of every kind the proxy makes and answers them in id order.
    std::vector<std::shared_ptr<Flow>> recordEveryKind() {
        // The origin chooses its reply by the exact request target, and each target stands for one
        // way a body can reach the proxy.
        TolvanTest::OriginServer origin([](const TolvanTest::ReceivedRequest& request) {
            if (request.target == "/json") {
                // X-Twice and x-twice are one header name in two spellings; both entries have to
                // come through the file.
                return TolvanTest::Reply::fixed(200, R"({"answer":[1,2,{"deep":true}]})",
                                                {{"Content-Type", "application/json; charset=utf-8"},
                                                 {"X-Twice", "first"},
                                                 {"x-twice", "second"}});
            }
            if (request.target == "/gzip") {
                return TolvanTest::Reply::gzip(200, std::string(5000, 'z') + " compressed", {{"Content-Type", "text/html"}});
            }
            // The reply goes out in two chunks, while the test expects the recorded body to be the
            // joined text "part one, part two".
            if (request.target == "/chunked") {
                return TolvanTest::Reply::chunked(200, {"part one, ", "part two"},
                                                  {{"Content-Type", "text/plain; charset=gbk"}});
            }
            if (request.target == "/streamed") {
                return TolvanTest::Reply::fixed(200, std::string(200 * 1024, 's'),
                                                {{"Content-Type", "video/mp4"}, {"X-Stream", "1"}});
            }
            // Reached only by a target not named above; it answers without a body.
            return TolvanTest::Reply::fixed(204, "", {}, "No Content");
        });

        // One rule writes log lines on the JSON exchange, another aborts one request.
        auto logging = std::make_shared<LambdaRule>();
        // The rule is asked about each request and returns an empty interceptor for paths it
        // leaves alone. For /json it changes nothing in the request and hands over two log lines,
        // which are the two logs the test counts.
        logging->request = [](const std::shared_ptr<Flow>& flow, const CoreTolvan::RequestData&) {
            if (pathOf(*flow) != "/json") return FlowRule::RequestInterceptor{};
            return FlowRule::RequestInterceptor([](FlowRule::RequestContinuation continuation) {
                continuation(RuleRequestInterception::modify(std::nullopt), {"[Headers Modified]", "[Disabling Cache] twice"});
            });
        };
        auto aborting = std::make_shared<LambdaRule>();
        // Only /aborted gets an interceptor here; its request ends in the abort, so no response is
        // ever recorded for it.
        aborting->request = [](const std::shared_ptr<Flow>& flow, const CoreTolvan::RequestData&) {
            if (pathOf(*flow) != "/aborted") return FlowRule::RequestInterceptor{};
            return FlowRule::RequestInterceptor([](FlowRule::RequestContinuation continuation) {
                continuation(RuleRequestInterception::abort(), {"[Request Blocked] by aborting the connection"});
            });
        };
        // The rules must be in place before the first request, or /json would have no logs and
        // /aborted would be answered by the origin.
        store->setRules({logging, aborting});

        // Each curl call returns before the next one starts, which fixes the order of the recorded
        // flows: /json is 0, /gzip 1, /chunked 2, /streamed 3, /aborted 4 and /refused 5. The test
        // relies on this when it reads index 2.
        EXPECT_EQ(curl(origin.url("/json"), "POST", R"({"question": "?"})", {"Content-Type: application/json"}).status, 200);
        EXPECT_EQ(curl(origin.url("/gzip")).status, 200);
        // GBK for the Chinese for "Chinese": the rebuilt body decodes with the saved charset.
        EXPECT_EQ(curl(origin.url("/chunked"), "PUT", "\xD6\xD0\xCE\xC4", {"Content-Type: text/plain; charset=gbk"}).status,
                  200);
        EXPECT_EQ(curl(origin.url("/streamed")).status, 200);
        // An aborted connection yields no HTTP status to compare, so curl's own error code is
        // checked to be other than zero.
        EXPECT_NE(curl(origin.url("/aborted")).code, 0);
        std::uint16_t closedPort = 0;
        {
            // This origin lives only to the end of the block. Its port was just in use and has no
            // listener afterwards, so connecting to it is refused.
            TolvanTest::OriginServer gone([](const TolvanTest::ReceivedRequest&) { return TolvanTest::Reply::fixed(200, ""); });
            closedPort = gone.port();
        }
        // The proxy itself answers 502 for an origin it can't reach, so curl sees a response
        // although the flow carries an error.
        EXPECT_EQ(curl("http://127.0.0.1:" + std::to_string(closedPort) + "/refused").status, 502);

        // A WebSocket through a CONNECT tunnel the proxy looks into, closed by the client.
        settings->interceptTunnels = true;
        TolvanTest::WebSocketRelayPeer server(TolvanTest::webSocketRelayPeerScript(), {"server"});
        // The client's URL needs this port, so the server has to be listening before the client is
        // started; 0 means it never reported one.
        const std::uint16_t serverPort = server.waitForPort();
        EXPECT_NE(serverPort, 0);
        TolvanTest::WebSocketRelayPeer client(
            TolvanTest::webSocketRelayPeerScript(),
            {"client", "ws://127.0.0.1:" + std::to_string(serverPort) + "/socket", "--proxy", std::to_string(port)});
        EXPECT_TRUE(client.waitFor("open"));
        EXPECT_TRUE(client.waitFor("message")); // the server's welcome
        // Each send waits for the server's answer before the next step. That makes the message
        // count certain: the welcome, two sent and two answered are five.
        client.send({{"send", "hello"}});
        EXPECT_TRUE(client.waitFor("message"));
        client.send({{"sendBinary", "AAEC/w=="}});
        EXPECT_TRUE(client.waitFor("message"));
        // Codes from 4000 to 4999 are left to applications, so a client may close with 4001 and a
        // reason of its own.
        client.send({{"close", 4001}, {"reason", "client says bye"}});
        EXPECT_TRUE(client.waitFor("close"));

        // Six curl exchanges and one WebSocket; the CONNECT that opens the tunnel is not expected
        // as a flow of its own.
        const std::size_t expected = 7;
        // The clients can be finished before the store has seen the end of their flows, so the
        // loop runs on until it has, for 20 seconds at most. The refused and aborted flows count
        // as done through their error.
        EXPECT_TRUE(loop->runUntil(
            [&] {
                // Without this check an empty or half-filled store would pass, since the loop
                // below only looks at flows already there.
                if (store->flows().count() < expected) return false;
                for (const auto& flow : store->flows().values()) {
                    const auto status = flow->status();
                    const bool done = flow->error() || status == Flow::Status::responseEnd ||
                                      status == Flow::Status::webSocketClose;
                    if (!done) return false;
                }
                return true;
            },
            20s));
        // The origin and both peers are destroyed on return; the flows are shared pointers and
        // outlive them.
        return store->flows().values();
    }
};

// The first trip compares live flows with rebuilt ones, the second compares rebuilt flows with
// those rebuilt again, so a loss that shows only on saving a restored flow is found too.
TEST_F(SessionFlowsThroughProxy, EveryKindOfExchangeSurvivesTwoTripsThroughAFile) {
    const auto recorded = recordEveryKind();
    ASSERT_EQ(recorded.size(), 7u);
    std::map<std::string, std::shared_ptr<Flow>> byPath;
    for (const auto& flow : recorded) byPath[pathOf(*flow)] = flow;

    // What the proxy recorded is what the file must carry.
    ASSERT_EQ(byPath.count("/json"), 1u);
    EXPECT_EQ(byPath["/json"]->logs().size(), 2u);
    EXPECT_TRUE(byPath["/json"]->response()->body()->json());
    EXPECT_EQ(byPath["/gzip"]->response()->headers().firstValue("Content-Encoding"), "gzip");
    EXPECT_FALSE(byPath["/gzip"]->response()->body()->data().empty());
    EXPECT_EQ(byPath["/chunked"]->response()->body()->string(), std::optional<std::string_view>("part one, part two"));
    // A streamed body is only a marker in the flow; its 200 KB are not there to be saved.
    EXPECT_TRUE(byPath["/streamed"]->response()->body()->isStreamedMarker());
    EXPECT_EQ(byPath["/aborted"]->error(), std::optional<std::string>(FlowStore::abortedByRulesText));
    EXPECT_TRUE(byPath["/refused"]->error().has_value());
    // An assertion that stops the test, because the lines below go through these pointers.
    ASSERT_TRUE(byPath["/socket"]->response() && byPath["/socket"]->response()->webSocket());
    EXPECT_EQ(byPath["/socket"]->status(), Flow::Status::webSocketClose);
    EXPECT_EQ(byPath["/socket"]->response()->webSocket()->messages().size(), 5u);
    // View state the inspector keeps goes along.
    byPath["/json"]->response()->setViewData({{"bodyTab", "json"}});
    byPath["/gzip"]->setViewData({{"kept", "as read"}});

    QTemporaryDir folder;
    const std::filesystem::path file = folder.filePath(QStringLiteral("session.tlvs")).toStdString();
    // Mode 0600 lets only the file's owner read and write it.
    CoreTolvan::writeFileAtomically(file, sessionJSONEncoder().encode(sessionOf(recorded)), 0600);
    // Has to be read now, as the second save goes to the same file.
    const auto firstText = TolvanTest::readFile(file);
    const auto first = rebuild(TolvanSession::initFromFile(file));
    ASSERT_EQ(first.size(), recorded.size());
    // Records and flows are paired by index, which works because saving and rebuilding both keep
    // the order.
    for (std::size_t i = 0; i < first.size(); ++i) expectSameFlow(*recorded[i], *first[i], false);
    // The GBK request body is read with the charset its saved head names.
    EXPECT_EQ(byPath["/chunked"]->request()->body()->string(), first[2]->request()->body()->string());

    CoreTolvan::writeFileAtomically(file, sessionJSONEncoder().encode(sessionOf(first)), 0600);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both documents in full.
    EXPECT_TRUE(TolvanTest::readFile(file) == firstText) << "a second save writes the same document";
    const auto second = rebuild(TolvanSession::initFromFile(file));
    ASSERT_EQ(second.size(), first.size());
    for (std::size_t i = 0; i < second.size(); ++i) expectSameFlow(*first[i], *second[i], true);
}

} // namespace
