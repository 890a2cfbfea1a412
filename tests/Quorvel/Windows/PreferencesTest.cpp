// The preferences window with a real core listening on a free port: keys typed into its fields,
// its checkboxes and pop-ups clicked, and what the proxy does afterwards seen with real clients.

#include "CoreTolvan/HTTP/HTTPResponseHead.h"
#include "CoreTolvan/Proxy/ProxyServer.h"
#include "CoreTolvan/Util/DispatchQueue.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/App/UserDefaultsProxyCallbacks.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Windows/PreferenceViews/InterfacePreferenceViewController.h"
#include "Quorvel/Windows/PreferenceViews/ProxyPreferenceViewController.h"
#include "Quorvel/Windows/PreferenceWindowController.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/TestCertificates.h"
#include "tests/Support/TestClients.h"
#include "tests/Support/Window/WindowTesting.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <future>
#include <variant>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace Quorvel;
using namespace std::chrono_literals;
using TolvanTest::OriginServer;
using TolvanTest::Reply;
using TolvanWindowTest::saveGrab;
using TolvanWindowTest::settings;
using TolvanWindowTest::waitFor;

// A port no one listens on right now.
std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

std::uint16_t listeningPort(const QuorvelCore& core) {
    const auto* listening = std::get_if<QuorvelCore::ProxyStatus::Listening>(&core.proxyStatus().value);
    return listening ? listening->port : 0;
}

TolvanTest::CurlResult getThrough(std::uint16_t proxyPort, const std::string& url, long timeoutSeconds = 10) {
    TolvanTest::CurlRequest request;
    request.url = url;
    request.proxy = "http://127.0.0.1:" + std::to_string(proxyPort);
    request.timeoutSeconds = timeoutSeconds;
    return TolvanTest::performCurl(request);
}

class PreferencesTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* key : {"proxyListenPort", "proxyAllowRemoteClients", "proxyUpstreamEnabled", "proxyUpstreamHost",
                                "proxyUpstreamPort", "proxyStreamMB", "proxyStreamVideoAudio", "autosaveSession",
                                "jsonViewAutoExpansion", "proxyIgnoreTunneling", "proxyVerifyUpstreamCert"})
            settings().remove(key);
        core = TolvanWindowTest::makeListeningCore();
        statusChanges = 0;
        QObject::connect(core.get(), &QuorvelCore::proxyStatusChanged, [this] { ++statusChanges; });
        preferences = std::make_unique<PreferenceWindowController>(*core);
        preferences->showWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(preferences->window()));
        preferences->window()->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(preferences->window()));
    }
    void TearDown() override {
        preferences.reset();
        core.reset();
        for (const char* key : {"proxyListenPort", "proxyAllowRemoteClients", "proxyUpstreamEnabled", "proxyUpstreamHost",
                                "proxyUpstreamPort", "proxyStreamMB", "proxyStreamVideoAudio", "autosaveSession",
                                "jsonViewAutoExpansion", "proxyIgnoreTunneling", "proxyVerifyUpstreamCert"})
            settings().remove(key);
    }

    template <typename Pane>
    Pane* showPane(const QString& identifier) {
        QAction* action = preferences->paneAction(identifier);
        EXPECT_NE(action, nullptr);
        action->trigger();
        TolvanWindowTest::processEvents();
        return qobject_cast<Pane*>(preferences->selectedPane());
    }
    // Clicks into the field, selects its text, types and ends with Return.
    void typeInto(QLineEdit* field, const QString& text, Qt::Key end = Qt::Key_Return) {
        QTest::mouseClick(field, Qt::LeftButton);
        field->setFocus();
        QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
        for (QChar c : text) QTest::keyClicks(field, QString(c)); // digit by digit
        if (end != Qt::Key_unknown) QTest::keyClick(field, end);
        TolvanWindowTest::processEvents();
    }

    std::unique_ptr<QuorvelCore> core;
    std::unique_ptr<PreferenceWindowController> preferences;
    int statusChanges = 0;
};

TEST_F(PreferencesTest, TheWindowShowsOnePaneAtATimeAtItsOwnSize) {
    QDialog* window = preferences->window();
    EXPECT_FALSE(window->isModal());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("General"));
    const QSize general = window->size();
    saveGrab(window, QStringLiteral("general"));
    showPane<ProxyPreferenceViewController>(QStringLiteral("ProxyPreference"));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Network"));
    EXPECT_NE(window->size(), general);
    EXPECT_EQ(window->minimumSize(), window->maximumSize()); // fixed
    saveGrab(window, QStringLiteral("network"));
    // Closing only hides; the next showing brings back the same pane.
    window->close();
    EXPECT_FALSE(window->isVisible());
    preferences->showWindow();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Network"));
    EXPECT_EQ(preferences->panes().size(), 3u);
}

TEST_F(PreferencesTest, PopUpsStoreTheirItemsTagsAndShowTheStoredOne) {
    auto* general = showPane<InterfacePreferenceViewController>(QStringLiteral("InterfacePreference"));
    ASSERT_NE(general, nullptr);
    QComboBox* autosave = general->autosaveSessionDropdown();
    EXPECT_EQ(autosave->currentText(), QStringLiteral("Ask"));
    autosave->setFocus();
    QTest::keyClick(autosave, Qt::Key_Down); // "Always"
    EXPECT_EQ(settings().value(DefaultsKeys::autosaveSession), AutosaveSession::always);
    QTest::keyClick(autosave, Qt::Key_Down); // "Never"
    EXPECT_EQ(settings().value(DefaultsKeys::autosaveSession), AutosaveSession::never);
    EXPECT_EQ(settings().object("autosaveSession").toLongLong(), 1);
    settings().setValue(DefaultsKeys::autosaveSession, AutosaveSession::always);
    EXPECT_EQ(autosave->currentText(), QStringLiteral("Always"));
    settings().setValue(DefaultsKeys::jsonViewAutoExpansion, JsonViewAutoExpansion::none);
    EXPECT_EQ(general->uiJSONAutoexpandDropdown()->currentText(), QStringLiteral("None"));
    // None of these restarts the listener.
    EXPECT_EQ(statusChanges, 0);
}

TEST_F(PreferencesTest, TheStreamingThresholdCommitsOnReturnAndRefusesNegativeText) {
    auto* general = showPane<InterfacePreferenceViewController>(QStringLiteral("InterfacePreference"));
    QLineEdit* field = general->streamThresholdField();
    EXPECT_EQ(field->text(), QStringLiteral("10"));
    typeInto(field, QStringLiteral("1.5"), Qt::Key_unknown);
    // Nothing is stored while typing.
    EXPECT_EQ(settings().value(DefaultsKeys::proxyStreamMB), 10.0);
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(settings().value(DefaultsKeys::proxyStreamMB), 1.5);
    EXPECT_EQ(settings().streamThresholdBytes(), 1'572'864);
    UserDefaultsProxyCallbacks callbacks(TolvanTest::testRootCA(), Settings::standard());
    CoreTolvan::HTTPResponseHead head;
    head.headers.setValue(std::string("1572864"), "Content-Length");
    EXPECT_FALSE(callbacks.shouldStreamBody(head, {}));
    head.headers.setValue(std::string("1572865"), "Content-Length");
    EXPECT_TRUE(callbacks.shouldStreamBody(head, {}));

    for (const QString& refused : {QStringLiteral("-1"), QStringLiteral("abc"), QStringLiteral("")}) {
        typeInto(field, refused);
        EXPECT_EQ(settings().value(DefaultsKeys::proxyStreamMB), 1.5) << refused.toStdString();
        EXPECT_EQ(field->text(), QStringLiteral("1.5"));
    }
    typeInto(field, QStringLiteral("0"));
    EXPECT_EQ(settings().value(DefaultsKeys::proxyStreamMB), 0.0);
    // Leaving the field commits too.
    typeInto(field, QStringLiteral("3"), Qt::Key_Tab);
    EXPECT_EQ(settings().value(DefaultsKeys::proxyStreamMB), 3.0);
    EXPECT_EQ(statusChanges, 0);
    EXPECT_LE(general->streamDescriptionLabel()->width(), InterfacePreferenceViewController::descriptionMaxWidth);
    saveGrab(preferences->window(), QStringLiteral("general"));

    // The streaming checkbox restarts the listener.
    const std::uint16_t port = listeningPort(*core);
    QTest::mouseClick(general->streamVideoAudioButton(), Qt::LeftButton);
    EXPECT_FALSE(settings().value(DefaultsKeys::proxyStreamVideoAudio));
    EXPECT_EQ(statusChanges, 2); // stopped, then listening again
    EXPECT_NE(listeningPort(*core), 0);
    (void)port;
}

TEST_F(PreferencesTest, APortOutOfRangeIsRefusedWithoutARestart) {
    auto* network = showPane<ProxyPreferenceViewController>(QStringLiteral("ProxyPreference"));
    QLineEdit* field = network->portField();
    EXPECT_EQ(field->text(), QStringLiteral("0"));
    for (const QString& refused : {QStringLiteral("65536"), QStringLiteral("0"), QStringLiteral("80a"), QStringLiteral("-5")}) {
        typeInto(field, refused);
        EXPECT_EQ(settings().object("proxyListenPort").toLongLong(), 0) << refused.toStdString();
        EXPECT_EQ(field->text(), QStringLiteral("0"));
    }
    EXPECT_EQ(statusChanges, 0);
}

TEST_F(PreferencesTest, ANewPortTakesEffectAndCancelsWhatWasInFlight) {
    OriginServer origin([](const TolvanTest::ReceivedRequest& request) {
        if (request.target == "/slow") return Reply::noAnswer();
        return Reply::fixed(200, "hello");
    });
    const std::uint16_t oldPort = listeningPort(*core);
    ASSERT_NE(oldPort, 0);
    auto slow = std::async(std::launch::async, [&] { return getThrough(oldPort, origin.url("/slow"), 20); });
    ASSERT_TRUE(waitFor([&] { return core->store().flows().count() == 1; }));

    auto* network = showPane<ProxyPreferenceViewController>(QStringLiteral("ProxyPreference"));
    const std::uint16_t newPort = freePort();
    typeInto(network->portField(), QString::number(newPort));
    EXPECT_EQ(settings().listenPort(), newPort);
    EXPECT_EQ(listeningPort(*core), newPort);

    const auto flow = core->store().flows().values().front();
    EXPECT_EQ(flow->error(), std::optional<std::string>("Canceled because the user closed the proxy."));
    slow.get();
    const auto through = getThrough(newPort, origin.url("/fast"));
    EXPECT_EQ(through.status, 200);
    EXPECT_EQ(through.body, "hello");
    EXPECT_NE(getThrough(oldPort, origin.url("/fast"), 5).code, 0);
    saveGrab(preferences->window(), QStringLiteral("network"));
}

TEST_F(PreferencesTest, RemoteClientsAndTheUpstreamProxyRestartTheListener) {
    auto* network = showPane<ProxyPreferenceViewController>(QStringLiteral("ProxyPreference"));
    const auto addresses = [&] {
        std::vector<std::string> result;
        core->proxyDelegateQueue().sync([&] { result = core->proxyServer().listeningAddresses(); });
        return result;
    };
    for (const std::string& address : addresses()) EXPECT_TRUE(address == "127.0.0.1" || address == "::1") << address;
    QTest::mouseClick(network->allowRemoteButton(), Qt::LeftButton);
    EXPECT_TRUE(settings().value(DefaultsKeys::proxyAllowRemoteClients));
    bool everyInterface = false;
    for (const std::string& address : addresses()) everyInterface = everyInterface || address == "0.0.0.0" || address == "::";
    EXPECT_TRUE(everyInterface);

    // The upstream proxy: a local server that records the absolute-form requests sent to it.
    OriginServer upstream([](const TolvanTest::ReceivedRequest&) { return Reply::fixed(200, "from upstream"); });
    EXPECT_FALSE(network->upstreamHostField()->isEnabled());
    EXPECT_FALSE(network->upstreamPortField()->isEnabled());
    QTest::mouseClick(network->upstreamEnabledField(), Qt::LeftButton);
    EXPECT_TRUE(network->upstreamHostField()->isEnabled());
    typeInto(network->upstreamHostField(), QStringLiteral("127.0.0.1"));
    typeInto(network->upstreamPortField(), QString::number(upstream.port()));
    const auto result = getThrough(listeningPort(*core), "http://example.invalid/page");
    EXPECT_EQ(result.body, "from upstream");
    ASSERT_TRUE(upstream.waitForRequests(1));
    EXPECT_EQ(upstream.requests()[0].target, "http://example.invalid/page");
}

TEST_F(PreferencesTest, WhileStoppedAChangeOnlyStoresTheSetting) {
    core->stopProxy();
    statusChanges = 0;
    auto* network = showPane<ProxyPreferenceViewController>(QStringLiteral("ProxyPreference"));
    const std::uint16_t port = freePort();
    typeInto(network->portField(), QString::number(port));
    QTest::mouseClick(network->allowRemoteButton(), Qt::LeftButton);
    EXPECT_EQ(settings().listenPort(), port);
    EXPECT_TRUE(std::holds_alternative<QuorvelCore::ProxyStatus::Stopped>(core->proxyStatus().value));
    EXPECT_EQ(statusChanges, 0);
    core->startProxy();
    EXPECT_EQ(listeningPort(*core), port);
}

} // namespace
