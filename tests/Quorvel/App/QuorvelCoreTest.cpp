#include "Quorvel/App/QuorvelCore.h"

#include "CoreTolvan/Proxy/ProxyServer.h"
#include "CoreTolvan/Util/DispatchQueue.h"
#include "Quorvel/App/SessionAutosave.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Blocking/BlockingRule.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowRule.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Session/TolvanSession.h"
#include "tests/Quorvel/App/CoreTestSupport.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/TestCertificates.h"
#include "tests/Support/TestClients.h"
#include "tests/Support/TestFiles.h"

#include <gtest/gtest.h>


#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

using namespace Quorvel;
using namespace std::chrono_literals;
using TolvanTest::CurlRequest;
using TolvanTest::OriginServer;
using TolvanTest::Reply;

namespace {

class QuorvelCoreTest : public CoreTesting::CoreInAHome {
protected:
    std::filesystem::path rootFile() const { return home.rootFile(); }
    // The tests' shared root, so that most tests need not make a key.
    void installTestRoot() { home.installTestRoot(); }

    const std::vector<std::shared_ptr<Flow>>& flows() { return core->store().flows().values(); }

    bool pumpUntil(const std::function<bool()>& done) { return loop->runUntil(done, 20s); }

    // Every flow with a response whose body has arrived.
    bool allFinished(std::size_t count) {
        if (flows().size() != count) return false;
        for (const auto& flow : flows()) {
            if (!flow->response() || !flow->response()->body()) return false;
        }
        return true;
    }
};

CurlRequest throughProxy(std::string url, std::uint16_t proxyPort, std::optional<std::string> body = std::nullopt) {
    CurlRequest request;
    request.url = std::move(url);
    request.proxy = "http://127.0.0.1:" + std::to_string(proxyPort);
    if (body) {
        request.method = "POST";
        request.body = std::move(body);
    }
    return request;
}

std::string text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

struct CountingObserver : QuorvelCoreObserver {
    explicit CountingObserver(QuorvelCore& core, std::vector<std::string>& calls, std::string name)
        : calls(calls), name(std::move(name)) {
        core.observers().add(this);
    }
    void sessionNeedUpdateWithCore(QuorvelCore& core) override {
        calls.push_back(name);
        core.flowlessSession().inspectorCollapsed = std::map<std::string, bool>{{"log", true}};
    }
    std::vector<std::string>& calls;
    std::string name;
};

} // namespace

TEST_F(QuorvelCoreTest, RecordsRequestsThatPassThroughTheProxy) {
    makeCore();
    EXPECT_EQ(core->proxyStatus(), QuorvelCore::ProxyStatus(QuorvelCore::ProxyStatus::Stopped{}));
    EXPECT_FALSE(std::filesystem::exists(rootFile()));
    int statusChanges = 0;
    QObject::connect(core.get(), &QuorvelCore::proxyStatusChanged, [&] { ++statusChanges; });

    const std::uint16_t port = startListening();
    ASSERT_NE(port, 0);
    EXPECT_EQ(statusChanges, 1);
    EXPECT_EQ(core->proxyServer().listeningPort(), port);
    // The first start made the root authority and wrote it.
    ASSERT_TRUE(RootCertificateAuthority::load(rootFile()).has_value());
    struct stat st {};
    ASSERT_EQ(::stat(rootFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    OriginServer origin([](const TolvanTest::ReceivedRequest& request) {
        return Reply::fixed(request.method == "POST" ? 201 : 200, "answer to " + request.target,
                            {{"Content-Type", "text/plain"}});
    });
    auto first = TolvanTest::performCurl(throughProxy(origin.url("/one?x=1"), port));
    auto second = TolvanTest::performCurl(throughProxy(origin.url("/two"), port, "payload"));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "answer to /one?x=1");
    EXPECT_EQ(second.status, 201);

    ASSERT_TRUE(pumpUntil([&] { return allFinished(2); }));
    const auto& a = flows()[0];
    const auto& b = flows()[1];
    EXPECT_EQ(a->id(), 1);
    EXPECT_EQ(b->id(), 2);
    EXPECT_EQ(a->request()->urlString(), origin.url("/one?x=1"));
    EXPECT_EQ(a->request()->method(), "GET");
    EXPECT_EQ(a->response()->statusCode(), 200u);
    EXPECT_EQ(text(a->response()->body()->data()), "answer to /one?x=1");
    ASSERT_TRUE(a->connectionInfo().has_value());
    EXPECT_EQ(a->connectionInfo()->clientAddress, "127.0.0.1");
    EXPECT_EQ(b->request()->method(), "POST");
    ASSERT_TRUE(b->request()->body());
    EXPECT_EQ(text(b->request()->body()->data()), "payload");
    EXPECT_EQ(b->response()->statusCode(), 201u);

    // The selection and the status are observable properties.
    int selectionChanges = 0;
    QObject::connect(core.get(), &QuorvelCore::selectedFlowsChanged, [&] { ++selectionChanges; });
    core->setProperty("selectedFlows", QVariant::fromValue(std::vector<std::shared_ptr<Flow>>{b}));
    EXPECT_EQ(selectionChanges, 1);
    EXPECT_EQ(core->selectedFlows(), std::vector<std::shared_ptr<Flow>>{b});
    EXPECT_EQ(core->property("proxyStatus").value<QuorvelCore::ProxyStatus>(), core->proxyStatus());

    // Finished flows are not cancelled by a stop.
    core->stopProxy();
    EXPECT_EQ(core->proxyStatus(), QuorvelCore::ProxyStatus(QuorvelCore::ProxyStatus::Stopped{}));
    EXPECT_EQ(statusChanges, 2);
    loop->drain();
    EXPECT_FALSE(a->error().has_value());
    EXPECT_FALSE(b->error().has_value());
}

TEST_F(QuorvelCoreTest, StoppingCancelsUnfinishedFlowsAndStartsAgain) {
    installTestRoot();
    makeCore();
    const std::uint16_t port = startListening();
    ASSERT_NE(port, 0);

    OriginServer origin([](const TolvanTest::ReceivedRequest&) { return Reply::noAnswer(); });
    TolvanTest::CurlResult waiting;
    std::thread client([&] {
        waiting = TolvanTest::performCurl(throughProxy(origin.url("/slow"), port));
    });
    ASSERT_TRUE(origin.waitForRequests(1));
    ASSERT_TRUE(pumpUntil([&] { return flows().size() == 1; }));

    core->stopProxy();
    client.join();
    EXPECT_NE(waiting.code, 0) << "the client's connection ends with the stop";
    EXPECT_EQ(flows()[0]->error(), std::optional<std::string>("Canceled because the user closed the proxy."));

    // The same server starts again, now with the port taken from the setting anew.
    OriginServer holder([](const TolvanTest::ReceivedRequest&) { return Reply::fixed(200, ""); });
    settings->setValue(DefaultsKeys::proxyListenPort, holder.port());
    core->startProxy();
    auto* error = std::get_if<QuorvelCore::ProxyStatus::Error>(&core->proxyStatus().value);
    ASSERT_NE(error, nullptr) << "the port is taken by the origin";
    EXPECT_TRUE(error->duringStart);
    EXPECT_EQ(error->message, std::make_error_code(std::errc::address_in_use).message());

    settings->setValue(DefaultsKeys::proxyListenPort, 0);
    const std::uint16_t again = startListening();
    EXPECT_NE(again, 0);
    EXPECT_NE(again, holder.port());
}

// The client has seen its connection end, so the proxy has ended the flow, but the window side
// has not yet heard why: the main loop is not pumped between the end and the quit, as when the
// quit comes within the same few milliseconds. The reason is kept, and saved.
TEST_F(QuorvelCoreTest, AFlowTheProxyEndedKeepsItsReasonThroughAQuit) {
    installTestRoot();
    makeCore();
    std::uint16_t port = startListening();
    ASSERT_NE(port, 0);

    std::uint16_t closedPort = 0;
    {
        OriginServer gone([](const TolvanTest::ReceivedRequest&) { return Reply::fixed(200, ""); });
        closedPort = gone.port();
    }
    struct Case {
        std::string name;
        bool blockingRule;
        std::optional<std::string> reason; // none: the proxy's own text for the failure
    };
    const std::vector<Case> cases = {
        {"aborted by a blocking rule", true, std::string(FlowStore::abortedByRulesText)},
        {"failed upstream", false, std::nullopt},
    };
    std::int64_t flowCount = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FlowRules rules;
        if (c.blockingRule) rules.push_back(BlockingRule::Content(BlockingRule::Content::BlockingBehaviour::abort).makeRule({}));
        core->store().setRules(rules);

        // The head first, so that the window-side flow exists before the proxy ends it.
        TolvanTest::RawClient client(port);
        ASSERT_TRUE(client.connected());
        const std::string url = "http://127.0.0.1:" + std::to_string(closedPort) + "/ended";
        ASSERT_TRUE(client.send("POST " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\n"));
        ++flowCount;
        ASSERT_TRUE(pumpUntil([&] { return static_cast<std::int64_t>(flows().size()) == flowCount; }));
        const auto flow = flows().back();
        ASSERT_FALSE(flow->error().has_value());
        ASSERT_TRUE(client.send("ping"));
        client.readUntilClosed();
        ASSERT_TRUE(client.closedByPeer());

        // The quit's stop, then the session written with the flows.
        SessionAutosave autosave(home.path() / "session.tlvs");
        autosave.saveAtQuit(*core, true);
        ASSERT_TRUE(flow->error().has_value());
        if (c.reason) {
            EXPECT_EQ(flow->error(), c.reason);
        } else {
            EXPECT_NE(flow->error(), std::string(FlowStore::canceledText));
            EXPECT_FALSE(flow->error()->empty());
        }
        const auto saved = TolvanSession::initFromFile(autosave.file());
        ASSERT_TRUE(saved.flows.has_value());
        ASSERT_EQ(static_cast<std::int64_t>(saved.flows->size()), flowCount);
        EXPECT_EQ(saved.flows->back().error, flow->error());

        // Nothing that arrives after the quit changes it.
        const auto reason = flow->error();
        loop->drain();
        EXPECT_EQ(flow->error(), reason);
        port = startListening();
        ASSERT_NE(port, 0);
    }
}

TEST_F(QuorvelCoreTest, ReplaysARequestAsHTTP11ThroughAPseudoConnection) {
    installTestRoot();
    makeCore();
    ASSERT_NE(startListening(), 0);
    OriginServer origin([](const TolvanTest::ReceivedRequest&) { return Reply::fixed(200, "replayed"); });
    const std::string base = "http://127.0.0.1:" + std::to_string(origin.port());

    struct Case {
        const char* what;
        std::string url;
        std::string expectedTarget;
    };
    const Case cases[] = {
        {"no path gets /", base, "/"},
        {"a query but no path gets / in front", base + "?q=1", "/?q=1"},
        {"a path is kept with its query", base + "/a/b?x=1&y=2", "/a/b?x=1&y=2"},
    };
    std::size_t sent = 0;
    for (const auto& c : cases) {
        auto request = FlowHttpRequest::make(c.url, "POST", CoreTolvan::HttpHeaderCollection{{"X-Replay", "yes"}}, "HTTP/1.0");
        request->setBody(FlowHttpMessageBody::initWithData({'a', 'b', 'c'}, std::string("abc"), std::nullopt));
        core->sendRequestThroughProxy(*request);
        ++sent;
        ASSERT_TRUE(origin.waitForRequests(sent)) << c.what;
        const auto received = origin.requests().back();
        EXPECT_EQ(received.method, "POST") << c.what;
        EXPECT_EQ(received.target, c.expectedTarget) << c.what;
        EXPECT_EQ(received.version, "HTTP/1.1") << c.what;
        EXPECT_EQ(received.header("X-Replay"), std::optional<std::string>("yes")) << c.what;
        EXPECT_EQ(received.body, "abc") << c.what;
    }

    // Each replay is recorded like a client's request, without a client address.
    ASSERT_TRUE(pumpUntil([&] { return allFinished(sent); }));
    for (const auto& flow : flows()) {
        EXPECT_FALSE(flow->connectionInfo().has_value());
        EXPECT_EQ(flow->request()->httpVersion(), "HTTP/1.1") << "the HTTP/1.0 request was written as HTTP/1.1";
        EXPECT_EQ(text(flow->response()->body()->data()), "replayed");
    }
    EXPECT_EQ(flows()[0]->request()->urlString(), base + "/");
}

namespace {

// Notes on which thread the store's request-head hook runs, and leaves the request alone.
struct ThreadNotingRule final : FlowRule {
    explicit ThreadNotingRule(CoreTolvan::SerialQueue& queue) : queue(queue) {}
    RequestHeadInterceptor interceptRequestHead(const std::shared_ptr<Flow>&,
                                                const CoreTolvan::HTTPRequestHead&) const override {
        (queue.isCurrent() ? onProxyQueue : elsewhere)++;
        return nullptr;
    }
    CoreTolvan::SerialQueue& queue;
    mutable std::atomic<int> onProxyQueue{0};
    mutable std::atomic<int> elsewhere{0};
};

} // namespace

TEST_F(QuorvelCoreTest, AReplayIsCopiedOnTheCallersThreadAndRunsOnTheProxyQueue) {
    installTestRoot();
    makeCore();
    ASSERT_NE(startListening(), 0);
    OriginServer origin([](const TolvanTest::ReceivedRequest&) { return Reply::fixed(200, "ok"); });
    auto rule = std::make_shared<ThreadNotingRule>(core->proxyDelegateQueue());
    core->store().setRules({rule});

    // The proxy queue is busy while the window changes and lets go of the request it sent.
    std::promise<void> release;
    auto released = release.get_future().share();
    core->proxyDelegateQueue().async([released] { released.wait(); });
    auto request = FlowHttpRequest::make(origin.url("/sent"), "PUT",
                                         CoreTolvan::HttpHeaderCollection{{"X-Version", "first"}}, "HTTP/1.1");
    request->setBody(FlowHttpMessageBody::initWithData({'o', 'n', 'e'}, std::string("one"), std::nullopt));
    core->sendRequestThroughProxy(*request);
    request->setBody(FlowHttpMessageBody::initWithData({'t', 'w', 'o'}, std::string("two"), std::nullopt));
    request = request->copyWithUrlString(origin.url("/changed"));
    request.reset();
    EXPECT_EQ(rule->onProxyQueue + rule->elsewhere, 0) << "nothing of the request ran while the proxy queue was busy";
    release.set_value();

    ASSERT_TRUE(origin.waitForRequests(1));
    const auto received = origin.requests().front();
    EXPECT_EQ(received.target, "/sent");
    EXPECT_EQ(received.header("X-Version"), std::optional<std::string>("first"));
    EXPECT_EQ(received.body, "one");
    ASSERT_TRUE(pumpUntil([&] { return allFinished(1); }));
    EXPECT_EQ(rule->onProxyQueue, 1);
    EXPECT_EQ(rule->elsewhere, 0);
}

TEST_F(QuorvelCoreTest, AStartWithoutARootAuthorityReportsWhy) {
    // A file where the root's folder belongs: the authority can be neither loaded nor written.
    std::ofstream(home.path() / ".mitmproxy") << "not a folder";
    makeCore();
    core->startProxy();
    auto* error = std::get_if<QuorvelCore::ProxyStatus::Error>(&core->proxyStatus().value);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(error->duringStart);
    EXPECT_NE(error->message.find("root certificate authority"), std::string::npos) << error->message;

    // Once the obstacle is gone the next start makes the server.
    std::filesystem::remove(home.path() / ".mitmproxy");
    installTestRoot();
    EXPECT_NE(startListening(), 0);
}

namespace {

// File access as another user, on this thread only, while it lives: the permission checks of a
// process run by root would otherwise let every read through. Does nothing for other users, whom
// the checks already hold.
class UnprivilegedFileAccess {
public:
    UnprivilegedFileAccess() {
        if (::geteuid() == 0) ::setfsuid(65534);
    }
    ~UnprivilegedFileAccess() {
        if (::geteuid() == 0) ::setfsuid(0);
    }
};

std::string fileText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

TEST_F(QuorvelCoreTest, ARootFileThatCannotBeReadStopsTheStartAndIsLeftAsItIs) {
    installTestRoot();
    const std::string original = fileText(rootFile());
    // The file can be found but not read, in a folder where a new one could be written.
    ASSERT_EQ(::chmod(home.path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(rootFile().parent_path().c_str(), 0733), 0);
    ASSERT_EQ(::chmod(rootFile().c_str(), 0), 0);
    makeCore();
    {
        UnprivilegedFileAccess asAnotherUser;
        core->startProxy();
    }
    auto* error = std::get_if<QuorvelCore::ProxyStatus::Error>(&core->proxyStatus().value);
    ASSERT_NE(error, nullptr) << "the start fails";
    EXPECT_TRUE(error->duringStart);
    EXPECT_NE(error->message.find(std::strerror(EACCES)), std::string::npos) << error->message;
    EXPECT_NE(error->message.find(rootFile().string()), std::string::npos) << error->message;

    // Untouched: the same bytes and mode, nothing moved aside, nothing written beside it.
    struct stat st {};
    ASSERT_EQ(::stat(rootFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0u);
    ASSERT_EQ(::chmod(rootFile().c_str(), 0600), 0);
    EXPECT_EQ(fileText(rootFile()), original);
    for (const auto& entry : std::filesystem::directory_iterator(rootFile().parent_path())) {
        EXPECT_EQ(entry.path(), rootFile()) << "nothing else in the folder";
    }

    // Readable again, the same root serves the next start.
    EXPECT_NE(startListening(), 0);
    EXPECT_EQ(fileText(rootFile()), original);
}

TEST_F(QuorvelCoreTest, AsksLiveObserversInTheOrderTheyJoined) {
    makeCore();
    EXPECT_EQ(core->flowlessSession().version, "1.0");
    EXPECT_FALSE(core->flowlessSession().filters.has_value());
    EXPECT_FALSE(core->flowlessSession().rules.has_value());
    EXPECT_FALSE(core->flowlessSession().inspectorCollapsed.has_value());

    std::vector<std::string> calls;
    CountingObserver first(*core, calls, "first");
    auto released = std::make_unique<CountingObserver>(*core, calls, "released");
    CountingObserver last(*core, calls, "last");
    released.reset();
    core->notifyObserversSessionNeedUpdate();
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "last"}));
    EXPECT_TRUE(core->flowlessSession().inspectorCollapsed.has_value());
    EXPECT_EQ(core->observers().count(), 2u);
}
