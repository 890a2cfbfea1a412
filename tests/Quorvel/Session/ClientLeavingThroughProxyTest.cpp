// Clients that give up before a slow answer (the curl program with --max-time), plain and through
// an intercepted tunnel with the proxy's root: the flow keeps the answer as it came and says that
// the client left, and HAR and session files carry that and bring it back.

#include "RecordedTraffic.h"

#include "CoreTolvan/TLS/X509Certificate.h"
#include "Quorvel/App/FileImport.h"
#include "Quorvel/Core/FlowText.h"
#include "Quorvel/Toolbar/Exporters/HARExporter.h"
#include "Quorvel/Toolbar/Exporters/TolvanSessionExporter.h"
#include "tests/Support/TestCertificates.h"

#include <nlohmann/json.hpp>

#include <sys/wait.h>

using namespace Quorvel;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

const std::string clientLeft = "The client closed the connection before it received the whole response.";

class ClientLeavingThroughProxy : public RecordedTraffic::Recorder {
protected:
    // The curl program through the proxy, giving up after a second; its exit code.
    int curlGivingUp(const std::string& arguments) {
        const std::string command = "curl -s -o /dev/null --max-time 1 --noproxy '' -x http://127.0.0.1:" +
                                    std::to_string(proxyPort) + " " + arguments;
        auto run = std::async(std::launch::async, [command] { return std::system(command.c_str()); });
        EXPECT_TRUE(waitFor([&] { return run.wait_for(0s) == std::future_status::ready; }));
        const int status = run.get();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
    // The origins answer once both clients have given up.
    std::promise<void> bothGone;
    const std::shared_future<void> gone = bothGone.get_future().share();
    auto answer = [gone](const TolvanTest::ReceivedRequest& request) {
        gone.wait_for(60s);
        return TolvanTest::Reply::fixed(200, "late answer to " + request.target, {{"Content-Type", "text/plain"}});
    };
    TolvanTest::OriginServer plain(answer);
    TolvanTest::OriginServer secure(answer, true);
    const auto root = folder / "root.pem";
    const auto pem = TolvanTest::testRootCA().cert->pemData();
    TolvanTest::writeFile(root, std::string(pem.begin(), pem.end()));

    constexpr int timedOut = 28;
    EXPECT_EQ(curlGivingUp(plain.url("/plain")), timedOut);
    EXPECT_EQ(curlGivingUp("--cacert '" + root.string() + "' " + secure.url("/secure")), timedOut);
    ASSERT_TRUE(plain.waitForRequests(1) && secure.waitForRequests(1)) << "the requests reached the origins";
    bothGone.set_value();

    // Plain, the proxy learns that the client has gone once the answer comes and is refused. Over
    // TLS curl ends its session as it gives up, which says so at once: the transfer ends then, with
    // nothing to keep.
    ASSERT_TRUE(waitFor([&] {
        const auto flow = flowEndingWith("/plain");
        const auto secureFlow = flowEndingWith("/secure");
        return flow && flow->error() && secureFlow && secureFlow->error();
    }));
    for (const auto& suffix : {"/plain", "/secure"}) {
        SCOPED_TRACE(suffix);
        const auto flow = flowEndingWith(suffix);
        EXPECT_EQ(flow->error(), clientLeft);
        if (suffix == std::string("/secure") && !flow->response()) continue;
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
