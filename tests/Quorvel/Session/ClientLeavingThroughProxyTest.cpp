// Clients that give up while a breakpoint holds their answer, plain and through an intercepted
// tunnel: the flow keeps the answer as it came and says that the client left, and HAR and session
// files carry that and bring it back.

#include "RecordedTraffic.h"

#include "Quorvel/App/FileImport.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Breakpoint/BreakpointRule.h"
#include "Quorvel/Core/FlowText.h"
#include "Quorvel/Toolbar/Exporters/HARExporter.h"
#include "Quorvel/Toolbar/Exporters/TolvanSessionExporter.h"
#include "tests/Quorvel/Controllers/Sidebar/UserRule/RuleTestSupport.h"
#include "tests/Support/TestClients.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

using namespace Quorvel;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

const std::string clientLeft = "The client closed the connection before it received the whole response.";

class ClientLeavingThroughProxy : public RecordedTraffic::Recorder {
protected:
    // A client through the proxy that gives up once a breakpoint holds the answer to its request,
    // the `held`th; its libcurl code.
    int clientGivingUp(const TolvanTest::OriginServer& origin, const std::string& path,
                       const std::shared_ptr<RuleTesting::MatchRecorder>& holds, std::size_t held) {
        TolvanTest::CurlRequest request;
        request.url = origin.url(path);
        request.proxy = "http://127.0.0.1:" + std::to_string(proxyPort);
        request.insecure = true;
        request.giveUpWhen = [holds, held] { return holds->ids().size() >= held; };
        auto run = std::async(std::launch::async, [request] { return TolvanTest::performCurl(request); });
        EXPECT_TRUE(waitFor([&] { return run.wait_for(0s) == std::future_status::ready; }));
        return run.get().code;
    }
};

} // namespace

TEST_F(ClientLeavingThroughProxy, TheFlowSaysTheClientLeftAndTheFilesKeepIt) {
    // The TLS origin's certificate is its own; the proxy takes the setting at its start.
    settings->setValue(DefaultsKeys::proxyVerifyUpstreamCert, false);
    core->stopProxy();
    core->startProxy();
    auto* listening = std::get_if<QuorvelCore::ProxyStatus::Listening>(&core->proxyStatus().value);
    ASSERT_NE(listening, nullptr);
    proxyPort = listening->port;
    // The origins answer at once; a breakpoint holds each answer until its client has given up.
    auto answer = [](const TolvanTest::ReceivedRequest& request) {
        return TolvanTest::Reply::fixed(200, "late answer to " + request.target, {{"Content-Type", "text/plain"}});
    };
    TolvanTest::OriginServer plain(answer);
    TolvanTest::OriginServer secure(answer, true);
    auto holds = std::make_shared<RuleTesting::MatchRecorder>();
    core->store().setRules({RuleTesting::ruleFrom(BreakpointRule::Content(false, true), UserFlowRuleFilter::all(), holds)});
    EXPECT_EQ(clientGivingUp(plain, "/plain", holds, 1), CURLE_ABORTED_BY_CALLBACK);
    EXPECT_EQ(clientGivingUp(secure, "/secure", holds, 2), CURLE_ABORTED_BY_CALLBACK);

    // Plain, the proxy learns that the client has gone from the reset that answers an interim
    // answer; over TLS libcurl ends its session as it gives up, which says so at once.
    ASSERT_TRUE(waitFor([&] {
        const auto flow = flowEndingWith("/plain");
        const auto secureFlow = flowEndingWith("/secure");
        return flow && flow->error() && secureFlow && secureFlow->error();
    }));
    for (const auto& suffix : {"/plain", "/secure"}) {
        SCOPED_TRACE(suffix);
        const auto flow = flowEndingWith(suffix);
        EXPECT_EQ(flow->error(), clientLeft);
        EXPECT_FALSE(flow->editing()) << "the hold ended with its exchange";
        ASSERT_TRUE(flow->response()) << "the answer as it came";
        EXPECT_EQ(flow->response()->statusCode(), 200u);
        EXPECT_EQ(FlowText::asText(flow->response()->body()->data()), std::string("late answer to ") + suffix);
    }
    const auto recorded = flows();

    // The HAR file says why, where browsers do, and brings it back.
    const auto har = folder / "left.har";
    HARExporter(settings).write(har, [&] { return recorded; });
    const auto document = Json::parse(TolvanTest::readFile(har));
    for (const auto& entry : document["log"]["entries"]) EXPECT_EQ(entry["response"]["_error"], clientLeft);
    EXPECT_EQ(document["log"]["entries"][0]["response"]["status"], 200);
    // And so does a session file.
    const auto session = folder / "left.tlvs";
    TolvanSessionExporter().write(session, [&] { return recorded; });

    EXPECT_TRUE(FileImport::importFiles(core->store(), {har, session}).empty());
    const auto all = flows();
    ASSERT_EQ(all.size(), 3 * recorded.size());
    for (std::size_t i = recorded.size(); i < all.size(); ++i) {
        SCOPED_TRACE(all[i]->request()->urlString());
        const auto& before = recorded[i % recorded.size()];
        EXPECT_EQ(all[i]->error(), clientLeft);
        EXPECT_EQ(all[i]->status(), before->status());
        if (!before->response()) continue;
        ASSERT_TRUE(all[i]->response());
        EXPECT_EQ(all[i]->response()->statusCode(), 200u);
        EXPECT_EQ(all[i]->response()->body()->data(), before->response()->body()->data());
    }
}
