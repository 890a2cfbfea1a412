// The main window as a user meets it: its frame, toolbar and status, the commands of its menus,
// the welcome window, and quitting with the keep-flows sheet. Real core, real proxy on a free port.

#include "CoreTolvan/Util/Bundle.h"
#include "CoreTolvan/Util/Log.h"
#include "Quorvel/App/AppDelegate.h"
#include "Quorvel/App/ApplicationStartup.h"
#include "Quorvel/App/CommandRouter.h"
#include "Quorvel/App/MainMenu.h"
#include "Quorvel/App/MainWindowController.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/App/SessionAutosave.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/App/WebsiteLinks.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Session/TolvanSession.h"
#include "Quorvel/Toolbar/IPListController.h"
#include "Quorvel/Toolbar/NetworkServiceIP.h"
#include "Quorvel/Toolbar/ProxyErrorViewController.h"
#include "Quorvel/Toolbar/ProxyStatusViewController.h"
#include "Quorvel/Toolbar/SearchFieldController.h"
#include "Quorvel/Toolbar/ToolbarController.h"
#include "Quorvel/Util/Colors.h"
#include "Quorvel/Views/Popover.h"
#include "Quorvel/Views/SplitView.h"
#include "Quorvel/Windows/WelcomeWindowViewController.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/TestFiles.h"
#include "tests/Support/Window/OpenedUrls.h"
#include "tests/Support/Window/WindowTesting.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QTableView>
#include <QTest>
#include <QTextDocument>
#include <QToolBar>
#include <QToolButton>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <variant>

namespace {

using namespace Quorvel;
using TolvanWindowTest::OpenedUrls;
using TolvanWindowTest::runApplicationLoop;
using TolvanWindowTest::saveGrab;
using TolvanWindowTest::waitFor;

// The store that the controllers below receive as Settings::standard(), so a test can set values
// before a launch and read what the window wrote.
Settings& settings() {
    return TolvanWindowTest::settings();
}

// Every test starts from a first launch: no saved frame, no session, the defaults.
class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // These two keys are plain names, while the ones below are typed keys whose name has to be
        // taken out.
        for (auto key : {DefaultsKeys::windowAutosave, DefaultsKeys::mainSplitViewAutosave}) settings().remove(key);
        for (auto key : {DefaultsKeys::suppressGuideAlert.name, DefaultsKeys::autosaveSession.name,
                         DefaultsKeys::proxyAllowRemoteClients.name}) {
            settings().remove(key);
        }
        // Port 0 lets the system choose a free port, so the tests do not collide with a proxy
        // already running on the machine.
        settings().setValue(DefaultsKeys::proxyListenPort, 0);
        std::error_code error;
        // The overload with an error code is used so that a file system error does not throw out
        // of the set-up.
        std::filesystem::remove(SessionAutosave::defaultFilePath(), error);
    }
};

// False for a stopped proxy as well as for one that failed to start; tests that need to tell these
// apart look at the status view.
bool isListening(const QuorvelCore& core) {
    return std::holds_alternative<QuorvelCore::ProxyStatus::Listening>(core.proxyStatus().value);
}

// A flow with a plain GET request and no response, enough for tests that count, select or save
// flows.
std::shared_ptr<Flow> importedFlow(const std::string& url) {
    return Flow::make(-1, Flow::HttpRequest::make(url, "GET", {}, "HTTP/1.1"), std::nullopt);
}

TEST_F(MainWindowTest, FirstLaunchOpensCentredAtItsSizeAndTheNextRestoresTheFrameLeft) {
    QRect left;
    {
        // The inner block destroys this controller before the second one is made, so the second
        // can learn the frame from the settings alone.
        MainWindowController controller(Settings::standard());
        controller.showWindow();
        QMainWindow* window = controller.window();
        EXPECT_EQ(window->windowTitle(), QStringLiteral("Tolvan"));
        EXPECT_EQ(window->size(), QSize(1080, 600));
        EXPECT_EQ(window->minimumSize(), QSize(990, 500));
        EXPECT_GE(controller.mainViewPlace()->minimumWidth(), 400);
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        // Two pixels of slack, since the centre of a rectangle is rounded to whole pixels.
        EXPECT_NEAR(window->geometry().center().x(), screen.center().x(), 2);
        // Loading the window turned recording on and started the proxy.
        EXPECT_TRUE(controller.core().store().recording());
        EXPECT_TRUE(isListening(controller.core()));
        saveGrab(window, QStringLiteral("first-launch"));

        window->resize(1200, 700);
        window->move(screen.topLeft() + QPoint(30, 40));
        // Sidebar, flow list and inspector, filling the split.
        const QList<int> sizes = controller.splitView()->sizes();
        const int total = std::accumulate(sizes.begin(), sizes.end(), 0);
        // The three widths add up to the total, 200 + 500 + (total - 700), so the splitter has no
        // surplus to spread and keeps them as given.
        controller.splitView()->setSizes({200, 500, total - 700});
        // setSizes is not a drag and emits no splitterMoved, so the layout is saved explicitly.
        controller.splitView()->autosave();
        // The frame is stored some time after a resize or move without being asked to; this waits
        // for that before saving explicitly.
        EXPECT_TRUE(waitFor([&] { return settings().isStored(DefaultsKeys::windowAutosave); }));
        // Makes the stored frame the same as the one read on the next line, whatever moment the
        // automatic save caught.
        controller.saveWindowFrame();
        left = window->geometry();
    }
    MainWindowController again(Settings::standard());
    again.showWindow();
    EXPECT_EQ(again.window()->size(), left.size());
    // value() gives 0 for an index outside the list, so a split without panes fails the comparison
    // instead of crashing.
    EXPECT_EQ(again.splitView()->sizes().value(0), 200);
    EXPECT_EQ(again.splitView()->sizes().value(1), 500);
}

TEST_F(MainWindowTest, TheCloseButtonAsksToQuitAndTheWindowStays) {
    MainWindowController controller(Settings::standard());
    controller.showWindow();
    int asked = 0;
    QObject::connect(&controller, &MainWindowController::terminateRequested, [&] { ++asked; });
    // close() delivers the close event before it returns, so the count can be read at once. The
    // window refuses the event and leaves the decision to whoever handles terminateRequested.
    controller.window()->close();
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(controller.window()->isVisible());
    EXPECT_TRUE(isListening(controller.core()));
}

TEST_F(MainWindowTest, ToolbarItemsInOrderAndTheSwitchesFollowTheProxy) {
    MainWindowController controller(Settings::standard());
    controller.showWindow();
    ToolbarController& toolbar = controller.toolbarController();
    std::vector<QString> names;
    for (QAction* item : toolbar.items()) names.push_back(item->objectName());
    // The flexible spaces on both sides of the status share the free width between them; the two
    // plain spaces keep their own size.
    EXPECT_EQ(names, (std::vector<QString>{"listenToggleButton", "recordToggleButton", "composeButton", "space", "space",
                                           "flexibleSpace", "status", "flexibleSpace", "exportButton", "statisticsButton",
                                           "searchField"}));
    EXPECT_FALSE(toolbar.toolbar()->isMovable());
    EXPECT_EQ(toolbar.listenToggleButton()->width(), ToolbarController::buttonWidth);
    ProxyStatusViewController* status = toolbar.proxyStatusViewController();
    EXPECT_EQ(status->width(), ProxyStatusViewController::viewWidth);
    // Reads the label afresh at each call, because its text is rewritten whenever the state of the
    // proxy or of the recording changes.
    const auto listeningText = [&] { return status->statusTextField()->text(); };
    EXPECT_TRUE(listeningText().contains(QStringLiteral("Proxy listening on port")));
    EXPECT_FALSE(listeningText().contains(QStringLiteral("paused")));
    EXPECT_TRUE(status->ipButton()->isVisible());
    EXPECT_FALSE(status->errorIcon()->isVisible());
    EXPECT_EQ(status->ipButton()->text(), QStringLiteral("Local Only"));
    saveGrab(toolbar.toolbar(), QStringLiteral("listening"));

    // The record switch pauses recording and the status says so, in its heavier weight.
    QTest::mouseClick(toolbar.recordToggleButton(), Qt::LeftButton);
    EXPECT_FALSE(controller.core().store().recording());
    EXPECT_TRUE(listeningText().contains(QStringLiteral("Recording ")));
    // The text is rich text, so the weight is looked for in the markup right before the word.
    EXPECT_TRUE(listeningText().contains(QStringLiteral("font-weight:700\">paused")));
    saveGrab(toolbar.toolbar(), QStringLiteral("recording-paused"));
    QTest::mouseClick(toolbar.recordToggleButton(), Qt::LeftButton);
    EXPECT_TRUE(controller.core().store().recording());
    EXPECT_FALSE(listeningText().contains(QStringLiteral("paused")));

    // The listen switch stops the proxy: the record switch is disabled, its menu item is not.
    QTest::mouseClick(toolbar.listenToggleButton(), Qt::LeftButton);
    EXPECT_FALSE(isListening(controller.core()));
    EXPECT_EQ(status->statusTextField()->text().contains(QStringLiteral("Proxy stopped")), true);
    // Just the button follows the proxy. Recording itself stays as it was, which the menu command
    // below relies on.
    EXPECT_FALSE(toolbar.recordToggleButton()->isEnabled());
    EXPECT_TRUE(status->ipButton()->isVisible());
    // Makes the router work out the enabled state of its actions again, so that the next line does
    // not read an old one.
    CommandRouter::shared().commandsChanged();
    EXPECT_TRUE(CommandRouter::shared().action(QStringLiteral("toggleProxyRecording:"))->isEnabled());
    CommandRouter::shared().action(QStringLiteral("toggleProxyRecording:"))->trigger();
    // The command works with the proxy stopped: recording was on and is now off.
    EXPECT_FALSE(controller.core().store().recording());
    saveGrab(toolbar.toolbar(), QStringLiteral("stopped"));

    QTest::mouseClick(toolbar.listenToggleButton(), Qt::LeftButton);
    EXPECT_TRUE(isListening(controller.core()));
    // The button is usable again although recording was left off; its enabled state depends on the
    // proxy listening, not on recording.
    EXPECT_TRUE(toolbar.recordToggleButton()->isEnabled());
}

TEST_F(MainWindowTest, APortInUseShowsTheFailureAndItsMessageInAPopover) {
    // Its use here is to occupy a port for as long as the test runs, so that the proxy's own
    // attempt to listen there fails.
    TolvanTest::OriginServer holder([](const TolvanTest::ReceivedRequest&) { return TolvanTest::Reply::fixed(200, ""); });
    settings().setValue(DefaultsKeys::proxyListenPort, holder.port());
    MainWindowController controller(Settings::standard());
    controller.showWindow();
    ProxyStatusViewController* status = controller.toolbarController().proxyStatusViewController();
    // Takes the text from the system's error code, so the test does not depend on how the platform
    // words it.
    const QString message = QString::fromStdString(std::make_error_code(std::errc::address_in_use).message());
    // The reason is beside the failure, in the field and within it.
    QTextDocument shown;
    shown.setHtml(status->statusTextField()->text());
    EXPECT_EQ(shown.toPlainText().toStdString(), "Proxy failed to start: " + message.toStdString());
    EXPECT_LE(status->statusTextField()->sizeHint().width(), ProxyStatusViewController::viewWidth);
    EXPECT_TRUE(status->errorIcon()->isVisible());
    EXPECT_FALSE(status->ipButton()->isVisible());
    EXPECT_FALSE(controller.toolbarController().recordToggleButton()->isEnabled());
    saveGrab(status, QStringLiteral("failed-status"));

    QTest::mouseClick(status->errorIcon(), Qt::LeftButton);
    // The popover opens on the click but may need a few turns of the event loop before it is
    // visible.
    ASSERT_TRUE(waitFor([&] { return status->errorPopover()->isVisible(); }));
    EXPECT_EQ(status->proxyErrorController()->errorTextField()->text(), message);
    saveGrab(status->errorPopover(), QStringLiteral("error-popover"));
    saveGrab(controller.window(), QStringLiteral("failed-window"));
    status->errorPopover()->hide();

    // The listen switch starts a failed proxy again; with the port free it listens.
    settings().setValue(DefaultsKeys::proxyListenPort, 0);
    QTest::mouseClick(controller.toolbarController().listenToggleButton(), Qt::LeftButton);
    EXPECT_TRUE(isListening(controller.core()));
    EXPECT_FALSE(status->errorIcon()->isVisible());
    // A successful start hides the icon without wiping the popover's text, so reading the error
    // here does not mean that the proxy has failed.
    EXPECT_EQ(status->proxyErrorController()->error(), message) << "the last message stays";

    // A reason longer than the field is cut there; the popover holds it whole.
    const std::string longReason = "Cannot load or create the root certificate authority: " + std::string(200, 'x');
    // Sets the status directly, since a failure with a reason of this length is hard to bring
    // about. The view must follow the core's status and not just its own switch.
    controller.core().setProxyStatus(QuorvelCore::ProxyStatus(QuorvelCore::ProxyStatus::Error{longReason, true}));
    shown.setHtml(status->statusTextField()->text());
    EXPECT_TRUE(shown.toPlainText().startsWith(QStringLiteral("Proxy failed to start: Cannot load")));
    // U+2026 is the ellipsis, a single character that marks the cut.
    EXPECT_TRUE(shown.toPlainText().endsWith(QChar(0x2026)));
    EXPECT_LE(status->statusTextField()->sizeHint().width(), ProxyStatusViewController::viewWidth);
    EXPECT_EQ(status->proxyErrorController()->error().toStdString(), longReason);
    saveGrab(status, QStringLiteral("failed-status-long"));
}

TEST_F(MainWindowTest, TheAddressButtonSaysLocalOnlyUntilRemoteClientsAreAllowed) {
    MainWindowController controller(Settings::standard());
    controller.showWindow();
    ProxyStatusViewController* status = controller.toolbarController().proxyStatusViewController();
    EXPECT_EQ(status->ipButton()->text(), QStringLiteral("Local Only"));
    QTest::mouseClick(status->ipButton(), Qt::LeftButton);
    // Gives a popover that was wrongly opened the chance to appear before the test claims that
    // there is none.
    TolvanWindowTest::processEvents();
    EXPECT_FALSE(status->ipPopover()->isVisible()) << "nothing to list while only local clients may connect";

    // No call follows to refresh the view: the button has to react to the change of the setting
    // itself.
    settings().setValue(DefaultsKeys::proxyAllowRemoteClients, true);
    const auto addresses = listNetworkServiceIPs();
    // The addresses are those of the machine running the test, so the expectation is worked out
    // from the same listing. The first entry is shown, which is the loopback only when nothing
    // else is listed.
    EXPECT_EQ(status->ipButton()->text(), addresses.empty() ? QStringLiteral("No IP Address") : addresses.front().ip);
    QTest::mouseClick(status->ipButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return status->ipPopover()->isVisible(); }));
    IPListController* list = status->ipListController();
    EXPECT_EQ(list->ipList(), addresses);
    EXPECT_EQ(list->width(), IPListController::popoverWidth);
    EXPECT_EQ(list->tableView()->width(), IPListController::tableWidth);
    EXPECT_EQ(list->tableView()->model()->rowCount(), static_cast<int>(addresses.size()));
    saveGrab(status->ipPopover(), QStringLiteral("addresses"));
    status->ipPopover()->hide();
}

// The alerts open now that say the settings could not be saved.
std::vector<QMessageBox*> settingsAlerts() {
    std::vector<QMessageBox*> open;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* alert = qobject_cast<QMessageBox*>(widget);
        if (alert && alert->isVisible() && alert->text() == QLatin1String("The settings could not be saved.")) {
            open.push_back(alert);
        }
    }
    return open;
}

// Settings the system refuses to write (their folder's name taken by a file): the first failed
// write says so in one alert, with the file and the reason, however many fail after it (F9, the
// divider, the frame); the window goes on. Once a write succeeds, the next failure is said again.
// Before, each change was lost in silence.
TEST_F(MainWindowTest, SettingsThatCannotBeWrittenAreSaidOnceUntilAWriteSucceeds) {
    // Declared before the settings and the controller, so the folder is removed after both have
    // gone.
    const TolvanTest::TemporaryFolder temporary;
    const std::filesystem::path folder = temporary.path() / "settings";
    const std::filesystem::path file = folder / "Tolvan.conf";
    std::filesystem::create_directories(folder);
    // Its own settings object: the shared one stays writable, and the failures caused here do not
    // carry over into other tests.
    auto own = std::make_shared<Settings>(QString::fromStdString(file.string()));
    own->registerBundledDefaults();
    // Stored while the folder still exists. The second value keeps the guide from asking for
    // attention during the test.
    own->setValue(DefaultsKeys::proxyListenPort, 0);
    own->setValue(DefaultsKeys::suppressGuideAlert, std::optional<bool>(true));
    // Replaces the folder by a file of the same name. Opening a path below it then fails with "Not
    // a directory" for every user, whereas removed write permission would not stop an
    // administrator.
    const auto takeTheFolder = [&] {
        std::filesystem::remove_all(folder);
        // The stream is a temporary and closes at the end of the statement, so the file is
        // complete when the next write is tried.
        std::ofstream(folder) << "a file where the folder goes";
    };
    takeTheFolder();

    MainWindowController controller(own);
    controller.showWindow();
    QMainWindow* window = controller.window();
    // Key presses need a window that is on the screen.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    // Toggles the sidebar, which changes the stored divider layout and so brings about a write. It
    // compares with the state before, because a key press lost on its way would make the later
    // checks pass for nothing.
    const auto pressF9 = [&] {
        QApplication::setActiveWindow(window);
        const bool collapsed = controller.isSidebarCollapsed();
        QTest::keyClick(window, Qt::Key_F9);
        EXPECT_NE(controller.isSidebarCollapsed(), collapsed) << "F9 did not reach the window";
        // Lets a write or an alert that the change put off happen before the caller looks.
        TolvanWindowTest::processEvents();
    };
    pressF9();
    EXPECT_TRUE(waitFor([&] { return !settingsAlerts().empty(); }));
    // The split and the frame may each have failed to be written by now, and still there is a
    // single alert.
    ASSERT_EQ(settingsAlerts().size(), 1u);
    QMessageBox* alert = settingsAlerts().front();
    EXPECT_EQ(alert->informativeText(),
              QStringLiteral("Tolvan could not write \"%1\": Not a directory. Your changes apply until Tolvan quits; "
                             "they are written with a later change, or at quit, once the file can be written.")
                  .arg(QString::fromStdString(file.string())));
    saveGrab(alert, QStringLiteral("settings-not-written"));
    EXPECT_TRUE(isListening(controller.core()));
    QTest::mouseClick(alert->button(QMessageBox::Ok), Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return settingsAlerts().empty(); }));
    // Failed again and again: not said again.
    for (int press = 0; press < 4; ++press) pressF9();
    EXPECT_TRUE(settingsAlerts().empty());
    // The silence does not mean success: the failure is still on record and can be asked for.
    EXPECT_TRUE(own->writeFailure());

    // The folder can be made again: the next change writes every one kept, in silence.
    std::filesystem::remove(folder);
    pressF9();
    EXPECT_FALSE(own->writeFailure());
    EXPECT_TRUE(settingsAlerts().empty());
    EXPECT_TRUE(std::filesystem::exists(file));
    // A separate QSettings reads the file from disk, so the key is known to be written and not
    // merely held in memory.
    EXPECT_TRUE(QSettings(QString::fromStdString(file.string()), QSettings::NativeFormat)
                    .contains(QString::fromStdString(std::string(DefaultsKeys::mainSplitViewAutosave))));

    // Refused again after a write that succeeded: said again.
    takeTheFolder();
    pressF9();
    EXPECT_TRUE(waitFor([&] { return settingsAlerts().size() == 1; }));
}

TEST(NetworkServiceIP, InterfacesInOrderThenTheLoopbackOneAddressEach) {
    struct Case {
        const char* what;
        std::vector<InterfaceAddress> addresses;
        std::vector<NetworkServiceIP> expected;
    };
    const std::vector<Case> cases = {
        {"the loopback comes last whatever the system's order",
         {{"lo", "127.0.0.1"}, {"eth0", "10.0.0.2"}, {"wlan0", "192.168.1.5"}},
         {{"eth0", "10.0.0.2"}, {"wlan0", "192.168.1.5"}, {"Loopback", "127.0.0.1"}}},
        {"two addresses on one interface: the last one",
         {{"eth0", "10.0.0.2"}, {"eth0", "10.0.0.3"}, {"lo", "127.0.0.1"}},
         {{"eth0", "10.0.0.3"}, {"Loopback", "127.0.0.1"}}},
        {"no loopback address", {{"tun0", "10.8.0.1"}}, {{"tun0", "10.8.0.1"}}},
        {"nothing at all", {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(listNetworkServiceIPs(c.addresses), c.expected) << c.what;
    // This machine has at least its loopback address, listed last.
    const auto here = listNetworkServiceIPs();
    // Stops here on an empty list, since back() on one would be undefined.
    ASSERT_FALSE(here.empty());
    EXPECT_EQ(here.back().serviceName, QStringLiteral("Loopback"));
}

// Stands for a pane that understands a single command and counts how often it is performed. It
// declines every other command, which lets the router go on along its chain.
class CountingTarget : public CommandTarget {
public:
    bool canPerform(const QString& command) const override { return command == QLatin1String("paneOnly:"); }
    void perform(const QString&, const CommandSender&) override { ++performed; }
    int performed = 0;
};

TEST_F(MainWindowTest, CommandsReachTheFirstTargetAlongTheChainAndEnablingFollowsIt) {
    MainWindowController controller(Settings::standard());
    controller.showWindow();
    QApplication::setActiveWindow(controller.window());
    CommandRouter& router = CommandRouter::shared();
    QMenu* proxyMenu = controller.mainMenu().menu(MainMenu::Name::proxy);
    // Stands for opening the menu, which is the moment its actions bring their enabled state up to
    // date, without showing a popup that would hold the focus.
    emit proxyMenu->aboutToShow();
    EXPECT_TRUE(router.action(QStringLiteral("toggleProxyListening:"))->isEnabled());
    EXPECT_TRUE(router.action(QStringLiteral("clearFlows:"))->isEnabled());
    // A new request can always be composed; edit and replay needs a flow in the list.
    EXPECT_TRUE(router.action(QStringLiteral("composeNewFlow:"))->isEnabled());
    EXPECT_FALSE(router.action(QStringLiteral("editAndReplay:"))->isEnabled());
    EXPECT_EQ(router.action(QStringLiteral("performFindPanelAction:"))->shortcut(), QKeySequence(QKeySequence::Find));
    EXPECT_EQ(router.action(QStringLiteral("terminate:"))->shortcut(), QKeySequence(QKeySequence::Quit));

    // Find puts the focus into the search field.
    router.action(QStringLiteral("performFindPanelAction:"))->trigger();
    // The focus moves when the event loop runs, so it cannot be checked right after the trigger.
    EXPECT_TRUE(waitFor([&] {
        return QApplication::focusWidget() == controller.toolbarController().searchFieldController()->searchField();
    }));

    // A command only the status controller performs reaches it through the window's chain.
    EXPECT_EQ(router.targetFor(QStringLiteral("showIpAddressList:")),
              static_cast<CommandTarget*>(controller.toolbarController().proxyStatusViewController()));

    // A focused pane is asked first; its command is enabled only while the focus is in it.
    auto* pane = new QLineEdit(controller.mainViewPlace());
    pane->show();
    CountingTarget target;
    // Ties the target to the widget: it takes part in the chain while the focus is in that widget.
    router.setPaneTarget(pane, &target);
    QAction* paneOnly = router.action(QStringLiteral("paneOnly:"));
    EXPECT_FALSE(paneOnly->isEnabled());
    pane->setFocus();
    // No call to commandsChanged here: the router has to notice the change of focus by itself.
    EXPECT_TRUE(waitFor([&] { return paneOnly->isEnabled(); }));
    paneOnly->trigger();
    EXPECT_EQ(target.performed, 1);
    // The pane goes while its target, a local variable, still exists, so the router is not left
    // with a focused pane whose target has gone.
    delete pane;

    // Clearing empties the selection first, then the store.
    controller.core().store().addFlows({importedFlow("http://a.test/"), importedFlow("http://b.test/")},
                                       Flow::Origin::imported("two.har"));
    // A selection is needed first, or clearing would have nothing to change and the signal below
    // would not be sent.
    controller.core().setSelectedFlows({controller.core().store().flows().valueAt(0)});
    bool selectionEmptyWhenStoreCleared = false;
    // Runs at the moment the selection changes. Both flows still being in the store proves the
    // order; with the store cleared first, the count would be 0 and a selection could point at
    // flows already removed.
    QObject::connect(&controller.core(), &QuorvelCore::selectedFlowsChanged, [&] {
        selectionEmptyWhenStoreCleared = controller.core().store().flows().count() == 2;
    });
    router.action(QStringLiteral("clearFlows:"))->trigger();
    EXPECT_TRUE(selectionEmptyWhenStoreCleared);
    EXPECT_TRUE(controller.core().store().flows().empty());
}

// The application delegate, launched in this process as the program launches it.
class Application : public MainWindowTest {
protected:
    // The caller owns the delegate, and destroying it ends that run, so a test can launch a second
    // time in the same process after the first has gone.
    std::unique_ptr<AppDelegate> launch() {
        auto delegate = std::make_unique<AppDelegate>(QStringList{"tolvan"}, Settings::standard());
        delegate->applicationDidFinishLaunching();
        return delegate;
    }
};

TEST_F(Application, FirstLaunchShowsTheWelcomeWindowUntilItsBoxIsUnchecked) {
    // Catches the addresses the application asks to open, so that no browser starts and the test
    // can compare them.
    OpenedUrls opened;
    {
        auto app = launch();
        EXPECT_EQ(settings().value(DefaultsKeys::suppressGuideAlert), std::optional<bool>(false));
        QWidget* welcome = app->welcomeWindow();
        ASSERT_TRUE(welcome->isVisible());
        EXPECT_EQ(welcome->windowTitle(), QStringLiteral("Welcome to Tolvan"));
        EXPECT_EQ(welcome->width(), WelcomeWindowViewController::viewWidth);
        // Equal minimum and maximum sizes are how Qt fixes the size of a window.
        EXPECT_EQ(welcome->minimumSize(), welcome->maximumSize()) << "the window cannot be resized";
        auto* content = static_cast<WelcomeWindowViewController*>(welcome);
        EXPECT_TRUE(content->showOnLaunchCheckbox()->isChecked());
        saveGrab(welcome, QStringLiteral("welcome"));

        QTest::mouseClick(content->guideButton(), Qt::LeftButton);
        ASSERT_EQ(opened.urls.size(), 1u);
        EXPECT_EQ(opened.urls[0], websiteLinkAddress(QStringLiteral("proxy")));
        EXPECT_EQ(opened.urls[0].toString(), documentationBaseAddress + QStringLiteral("/go/proxy?v=") +
                                                 QString::fromStdString(*CoreTolvan::Bundle::shortVersion()));

        // The setting is the reverse of the box: unchecked means suppress, so it turns from false
        // to true at once, without closing the window.
        content->showOnLaunchCheckbox()->click();
        EXPECT_EQ(settings().value(DefaultsKeys::suppressGuideAlert), std::optional<bool>(true));
    }
    // The first delegate has been destroyed, so the unchecked box can be known here through the
    // settings alone.
    auto app = launch();
    EXPECT_FALSE(app->welcomeWindow()->isVisible());
    CommandRouter::shared().action(QStringLiteral("showWelcomeWindow:"))->trigger();
    EXPECT_TRUE(app->welcomeWindow()->isVisible());
    EXPECT_FALSE(static_cast<WelcomeWindowViewController*>(app->welcomeWindow())->showOnLaunchCheckbox()->isChecked());
}

// Another start of the real program hands its files to this one: their flows join the list, the
// window comes back from its icon, and each file that cannot be opened has its own alert. A start
// without files only brings the window back.
TEST_F(Application, FilesHandedOverByAnotherStartJoinTheListAndBringTheWindowBack) {
    const QString program = QString::fromStdString((std::filesystem::path(TOLVAN_BINARY_DIR) / "tolvan").string());
    if (!QFileInfo::exists(program)) GTEST_SKIP() << "this build has no tolvan program";
    settings().setValue(DefaultsKeys::suppressGuideAlert, std::optional<bool>(true));
    // Not launch(), because the data folder has to be claimed between construction and the launch;
    // nullopt means that the claim met no obstacle. The other start finds this process through
    // that claim.
    auto app = std::make_unique<AppDelegate>(QStringList{"tolvan"}, Settings::standard());
    ASSERT_EQ(app->claimDataFolder(), std::nullopt);
    app->applicationDidFinishLaunching();
    QMainWindow* window = app->mainWindowController()->window();
    const FlowStore& store = app->mainWindowController()->core().store();

    const std::filesystem::path folder = TolvanWindowTest::homeFolder() / "handed";
    TolvanTest::writeFile(folder / "capture.har", TolvanTest::oneExchangeHar("https://example.test/handed"));
    TolvanTest::writeFile(folder / "broken.har", "{");
    // Answers what the start said on standard error; its status says whether every file opened.
    const auto start = [&](const QStringList& files, int status) {
        window->showMinimized();
        EXPECT_TRUE(window->isMinimized());
        QProcess other;
        // The files are given as bare names. They must be resolved against the folder of the start
        // that names them, not that of the running process, as the full paths below show.
        other.setWorkingDirectory(QString::fromStdString(folder.string()));
        other.start(program, files);
        // Waits with this process's events running. The other program needs its answer from here,
        // so a blocking wait on it would hold both up.
        EXPECT_TRUE(waitFor([&] { return other.state() == QProcess::NotRunning; }));
        const QString errors = QString::fromUtf8(other.readAllStandardError());
        EXPECT_EQ(other.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(other.exitCode(), status) << errors.toStdString();
        EXPECT_EQ(other.readAllStandardOutput(), QByteArray()) << "no proxy of its own";
        EXPECT_TRUE(waitFor([&] { return !window->isMinimized(); })) << "the window comes back";
        return errors;
    };

    // One file of three opens, and a single failure is enough for status 1.
    const QString said =
        start({QStringLiteral("capture.har"), QStringLiteral("broken.har"), QStringLiteral("missing.har")}, 1);
    const auto path = [&](const char* file) { return QString::fromStdString((folder / file).string()); };
    for (const QString& line : {path("capture.har") + QStringLiteral(" was opened in the Tolvan that is running."),
                                path("broken.har") + QStringLiteral(" could not be opened: The given data"),
                                path("missing.har") + QStringLiteral(" could not be opened: Cannot read")}) {
        EXPECT_TRUE(said.contains(QStringLiteral("tolvan: ") + line)) << said.toStdString();
    }
    // Neither the broken nor the absent file leaves an empty flow behind.
    ASSERT_EQ(store.flows().count(), 1u);
    const Flow& flow = *store.flows().valueAt(0);
    EXPECT_EQ(flow.request()->urlString(), "https://example.test/handed");
    EXPECT_EQ(flow.origin(), Flow::Origin::imported((folder / "capture.har").string()));
    QStringList problems;
    // Collects the texts of the open alerts. Each has the same headline and the main window as
    // parent; what differs is the file and the reason.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* alert = qobject_cast<QMessageBox*>(widget);
        if (!alert || !alert->isVisible()) continue;
        EXPECT_EQ(alert->text(), QStringLiteral("A file could not be opened."));
        EXPECT_EQ(alert->parentWidget(), window);
        problems.append(alert->informativeText());
        saveGrab(alert, QStringLiteral("alert-") + QString::number(problems.size()));
    }
    // The order of the top-level windows is not defined. Sorted by path, broken.har comes before
    // missing.har, which the indexes below count on.
    problems.sort();
    ASSERT_EQ(problems.size(), 2) << problems.join(QLatin1Char('\n')).toStdString();
    const auto problemOf = [&](const char* file, const char* start) {
        return QString::fromStdString((folder / file).string() + ": " + start);
    };
    EXPECT_TRUE(problems[0].startsWith(problemOf("broken.har", "The given data"))) << problems[0].toStdString();
    EXPECT_TRUE(problems[1].startsWith(problemOf("missing.har", "Cannot read"))) << problems[1].toStdString();
    // Takes the alerts one after another until an empty text says that none is left. Otherwise the
    // check for no alert at the end would find these.
    while (!TolvanWindowTest::takeAlertText().isEmpty()) {
    }
    saveGrab(window, QStringLiteral("handed-over"));

    EXPECT_TRUE(start({}, 0).contains(QStringLiteral("Tolvan is already running; its window was brought to the front.")));
    // A start without files must not hand over the earlier ones again.
    EXPECT_EQ(store.flows().count(), 1u);
    EXPECT_TRUE(TolvanWindowTest::takeAlertText().isEmpty());
}

// What the restore has to say reaches the window in one alert, each thing said once: a save that
// did not finish and the WebSocket messages the last save left out (which only the log said), and
// flows not restored (whose headline the text said again).
TEST_F(Application, TheRestoreAlertSaysEachThingOnceAndWhatOnlyTheLogSaid) {
    settings().setValue(DefaultsKeys::suppressGuideAlert, std::optional<bool>(true));
    const std::filesystem::path file = SessionAutosave::defaultFilePath();
    const std::filesystem::path folder = file.parent_path();
    std::filesystem::create_directories(folder);
    // Empties the data folder, because anything a previous test left there could add a note of its
    // own to the alert.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) std::filesystem::remove_all(entry.path());
    TolvanSession saved;
    TolvanSession::Flow flow;
    flow.id = 1;
    flow.request.method = "GET";
    flow.request.path = "http://saved.test/";
    flow.request.message.httpVersion = "HTTP/1.1";
    saved.flows = std::vector<TolvanSession::Flow>{flow};
    // This count comes back in the alert as "the WebSocket messages of 2 flows".
    saved.flowsSavedWithoutWebSocketMessages = 2;
    saved.writeToFile(file);
    const std::filesystem::path temporary = folder / "session.tlvs.x7Qb2K.tmp";
    // The JSON breaks off after the opening bracket of the flows, as a save that was interrupted
    // would leave it.
    TolvanTest::writeFile(temporary, R"({"version":"1.0","flows":[)");
    const QString fileName = QString::fromStdString(file.string());

    // Waits for the launch alert and returns it, possibly null. A fatal assertion cannot be used
    // in a lambda that returns a value, so each caller asserts on the pointer itself.
    const auto alertOf = [](AppDelegate& app) {
        QMessageBox* alert = app.launchAlert();
        EXPECT_TRUE(alert && waitFor([&] { return alert->isVisible(); }));
        if (alert) {
            EXPECT_EQ(alert->parentWidget(), app.mainWindowController()->window());
        }
        return alert;
    };
    const auto occurrences = [](const QString& text, const QString& part) { return text.count(part); };
    {
        auto app = launch();
        // The flow comes from the complete session file; the unfinished one beside it contributes
        // nothing and is removed.
        EXPECT_EQ(app->mainWindowController()->core().store().flows().count(), 1u);
        QMessageBox* alert = alertOf(*app);
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->text(), QStringLiteral("The last save of the session did not finish."));
        // Two notes share one alert with a blank line between them, and the headline belongs to
        // the first.
        EXPECT_EQ(alert->informativeText(),
                  QStringLiteral("Removed \"") + QString::fromStdString(temporary.string()) +
                      QStringLiteral("\", left by a save that did not finish. The session is the one saved before it.\n\n"
                                     "When Tolvan last quit, memory was short: the session was saved without the "
                                     "WebSocket messages of 2 flows."));
        EXPECT_FALSE(std::filesystem::exists(temporary));
        saveGrab(alert, QStringLiteral("restore-notes"));
        alert->close();
    }

    // A start that ended in the restore: the flows are kept back, said once.
    std::filesystem::remove(file);
    // Without the count there is no WebSocket note, so the second alert has a single matter to
    // report.
    saved.flowsSavedWithoutWebSocketMessages.reset();
    saved.writeToFile(file);
    // The mark is worked out from the session file, so that file has to be written first. Finding
    // it at launch tells the application that an earlier restore began and did not end.
    TolvanTest::writeFile(folder / "session.tlvs.restoring", *SessionAutosave::restoreMark(file));
    auto app = launch();
    EXPECT_EQ(app->mainWindowController()->core().store().flows().count(), 0u);
    QMessageBox* alert = alertOf(*app);
    ASSERT_NE(alert, nullptr);
    // Headline and details are searched together, since a sentence repeated in both is just what
    // this test is to catch.
    const QString said = alert->text() + QLatin1Char('\n') + alert->informativeText();
    EXPECT_EQ(alert->text(), QStringLiteral("The flows of the saved session were not restored."));
    EXPECT_EQ(occurrences(said, QStringLiteral("not restored.")), 1) << said.toStdString();
    // The path may appear once; the name the file was set aside under must therefore not repeat it
    // in full.
    EXPECT_EQ(occurrences(said, fileName), 1) << said.toStdString();
    EXPECT_TRUE(alert->informativeText().startsWith(
        QStringLiteral("The last start of Tolvan ended while it restored the flows, perhaps for want of memory. "
                       "The session's rules, saved filters and inspector state were restored. The file \"") +
        fileName + QStringLiteral("\" was set aside whole as ")))
        << alert->informativeText().toStdString();
    saveGrab(alert, QStringLiteral("restore-flows-kept-back"));
    alert->close();
}

TEST_F(Application, DocumentationLinksAndTheCreditsPage) {
    const QUrl support = websiteLinkAddress(QStringLiteral("support"));
    EXPECT_TRUE(support.toString().contains(QStringLiteral("&os=")));
    // Takes what follows the parameter's name in its encoded form, where characters other than
    // letters and digits should show as percent escapes.
    const QString os = support.query(QUrl::FullyEncoded).section(QStringLiteral("&os="), 1);
    EXPECT_FALSE(os.isEmpty());
    for (const QChar c : os) EXPECT_TRUE(c.isLetterOrNumber() || c == QLatin1Char('%')) << "only letters and digits as they are";
    // The system is told to the support page and left out of other links.
    EXPECT_FALSE(websiteLinkAddress(QStringLiteral("tls")).toString().contains(QStringLiteral("&os=")));

    OpenedUrls opened;
    auto app = launch();
    CommandRouter::shared().action(QStringLiteral("showCredits:"))->trigger();
    ASSERT_EQ(opened.urls.size(), 1u);
    // The credits are a page on this machine, so they can be read without a network.
    ASSERT_TRUE(opened.urls[0].isLocalFile());
    const std::string page = TolvanTest::readFile(opened.urls[0].toLocalFile().toStdString());
    for (const char* named : {"DejaVu Sans Mono", "Adwaita", "Qt 6", "QScintilla", "OpenSSL", "libcurl", "cheerio",
                              "js-beautify", "whatwg-url", "url-pattern", "content-type"}) {
        EXPECT_NE(page.find(named), std::string::npos) << named;
    }
}

// Quitting with flows: the keep-flows sheet answered through its buttons.
TEST_F(Application, TheKeepFlowsSheetDecidesThroughItsButtons) {
    // With the choice set to ask, and at least one flow in the store, quitting has to put the
    // question.
    settings().setValue(DefaultsKeys::autosaveSession, AutosaveSession::ask);
    auto app = launch();
    FlowStore& store = app->mainWindowController()->core().store();
    store.addFlows({importedFlow("http://kept.test/one")}, Flow::Origin::imported("one.har"));

    // Cancel: the application goes on.
    CommandRouter::shared().action(QStringLiteral("terminate:"))->trigger();
    QMessageBox* sheet = app->keepFlowsSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(waitFor([&] { return sheet->isVisible(); }));
    EXPECT_EQ(sheet->text(), QStringLiteral("Do you want to keep the flows for next use?"));
    // The sheet blocks its own window and leaves the event loop running, which is why the tests
    // can go on and click its buttons.
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->defaultButton()->text(), QStringLiteral("Save"));
    saveGrab(sheet, QStringLiteral("sheet"));
    // Captures the sheet variable by reference, so after it is assigned again below, the same
    // lambda searches the new sheet. It returns null for a title that is not there.
    auto button = [&](const char* title) {
        for (QAbstractButton* b : sheet->buttons()) {
            if (b->text() == QLatin1String(title)) return b;
        }
        return static_cast<QAbstractButton*>(nullptr);
    };
    QTest::mouseClick(button("Cancel"), Qt::LeftButton);
    // The accessor turning null is the sign that the question is settled, and the old pointer must
    // not be used from here on.
    EXPECT_TRUE(waitFor([&] { return app->keepFlowsSheet() == nullptr; }));
    EXPECT_FALSE(app->isTerminated());
    EXPECT_TRUE(isListening(app->mainWindowController()->core()));

    // "Don't Save" with the box checked: never again asked, the flows are not kept.
    app->requestTermination();
    sheet = app->keepFlowsSheet();
    ASSERT_NE(sheet, nullptr);
    sheet->checkBox()->setChecked(true);
    // Here the quit goes through, so the click is made inside a running application loop, whose
    // exit status is the result.
    EXPECT_EQ(runApplicationLoop([&] { QTest::mouseClick(button("Don't Save"), Qt::LeftButton); }), 0);
    ASSERT_TRUE(app->isTerminated());
    EXPECT_FALSE(app->shouldKeepFlows());
    // The checked box turns this one answer into the setting: "Don't Save" becomes never, and the
    // next quit will not ask.
    EXPECT_EQ(settings().value(DefaultsKeys::autosaveSession), std::optional(AutosaveSession::never));
    EXPECT_FALSE(isListening(app->mainWindowController()->core()));
    // Declining concerns just the flows. The rest of the session is still written, and the flows
    // field is absent from it, not an empty list.
    EXPECT_FALSE(TolvanTest::readFile(SessionAutosave::defaultFilePath()).empty()) << "the session is written at quit";
    EXPECT_FALSE(TolvanSession::initFromFile(SessionAutosave::defaultFilePath()).flows.has_value());
}

TEST_F(Application, SaveWithTheBoxUncheckedKeepsAskingAndASignalNeverWaitsOnTheSheet) {
    settings().setValue(DefaultsKeys::autosaveSession, AutosaveSession::ask);
    {
        // This run has to end and its delegate be destroyed before the launch below can read the
        // saved session as a new start would.
        auto app = launch();
        app->mainWindowController()->core().store().addFlows({importedFlow("http://kept.test/one")},
                                                             Flow::Origin::imported("one.har"));
        app->requestTermination();
        QMessageBox* sheet = app->keepFlowsSheet();
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(runApplicationLoop([&] { QTest::mouseClick(sheet->defaultButton(), Qt::LeftButton); }), 0);
        ASSERT_TRUE(app->isTerminated());
        EXPECT_TRUE(app->shouldKeepFlows());
        // With the box unchecked the answer holds for this quit alone, so the setting stays at
        // ask.
        EXPECT_EQ(settings().value(DefaultsKeys::autosaveSession), std::optional(AutosaveSession::ask));
        EXPECT_EQ(TolvanSession::initFromFile(SessionAutosave::defaultFilePath()).flows->size(), 1u);
    }
    // The next launch brings the flow back; a signal while the sheet asks keeps the flows.
    auto app = launch();
    EXPECT_EQ(app->mainWindowController()->core().store().flows().count(), 1u);
    app->requestTermination(AppDelegate::QuitSource::user);
    ASSERT_NE(app->keepFlowsSheet(), nullptr);
    // The signal arrives while the sheet is still unanswered. It ends the application without
    // waiting for a click and takes the choice that loses nothing.
    EXPECT_EQ(runApplicationLoop([&] { app->requestTermination(AppDelegate::QuitSource::signal); }), 0);
    EXPECT_TRUE(app->isTerminated());
    EXPECT_TRUE(app->shouldKeepFlows());
    EXPECT_EQ(app->exitStatus(), 0);
    // The unanswered sheet must be taken down too.
    EXPECT_TRUE(waitFor([&] { return app->keepFlowsSheet() == nullptr; }));
}

TEST_F(Application, ASessionThatCannotBeSavedIsNotLostInSilence) {
    // Always saves without a question, so the quit goes straight to the write that is going to
    // fail.
    settings().setValue(DefaultsKeys::autosaveSession, AutosaveSession::always);
    auto app = launch();
    QuorvelCore& core = app->mainWindowController()->core();
    core.store().addFlows({importedFlow("http://kept.test/one")}, Flow::Origin::imported("one.har"));
    std::filesystem::create_directories(ApplicationStartup::dataFolderPath());
    // Declared after the delegate and so undone before it is destroyed. The launch had to come
    // first, while the folder could still be written.
    TolvanTest::ReadOnlyFolder readOnly(ApplicationStartup::dataFolderPath());
    // Some file systems and privileged users ignore the read-only mark; the save would then
    // succeed and the test would prove nothing.
    if (!readOnly.locked()) GTEST_SKIP() << "this file system cannot make a folder read-only";

    app->requestTermination();
    QMessageBox* alert = app->sessionErrorAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_TRUE(waitFor([&] { return alert->isVisible(); }));
    EXPECT_EQ(alert->text(), QStringLiteral("The session could not be saved."));
    EXPECT_FALSE(alert->informativeText().isEmpty());
    saveGrab(alert, QStringLiteral("save-failed"));
    QAbstractButton* cancel = nullptr;
    QAbstractButton* quitAnyway = nullptr;
    // The buttons are found by title, which also pins down the two choices the user is offered.
    for (QAbstractButton* b : alert->buttons()) {
        if (b->text() == QLatin1String("Cancel")) cancel = b;
        if (b->text() == QLatin1String("Quit Anyway")) quitAnyway = b;
    }
    ASSERT_NE(quitAnyway, nullptr);
    QTest::mouseClick(cancel, Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return app->sessionErrorAlert() == nullptr; }));
    EXPECT_FALSE(app->isTerminated());
    // Asking to quit may stop the proxy before the save is tried, so cancelling has to leave it
    // listening, whatever was done up to then.
    EXPECT_TRUE(isListening(core)) << "back to work: the proxy runs again";

    // Asked again, "Quit Anyway" ends the application; after a signal the status is 1.
    app->requestTermination();
    alert = app->sessionErrorAlert();
    ASSERT_NE(alert, nullptr);
    // The signal comes while the alert is open. Nobody may be there to answer it, so the
    // application ends, and status 1 tells whoever started it that the session was not saved.
    EXPECT_EQ(runApplicationLoop([&] { app->requestTermination(AppDelegate::QuitSource::signal); }), 1);
    EXPECT_TRUE(app->isTerminated());
    EXPECT_EQ(app->exitStatus(), 1);
}

// Settings the system refuses to write (their folder's name taken by a file), said in the window,
// then a change (F9): the close button's quit logs, once, that the settings were not saved, with
// the file and the reason, and the application ends as it does otherwise. Before, the quit's
// write failed in silence, its failure said once already.
TEST_F(Application, SettingsThatCannotBeWrittenAtQuitAreLoggedAsNotSaved) {
    settings().setValue(DefaultsKeys::suppressGuideAlert, std::optional<bool>(true));
    // With never, the quit asks nothing about flows, and the settings are the one thing that goes
    // wrong.
    settings().setValue(DefaultsKeys::autosaveSession, AutosaveSession::never);
    const std::filesystem::path file = settings().filePath().toStdString();
    const std::filesystem::path folder = file.parent_path();
    const std::filesystem::path aside = folder.string() + "-aside";
    // Moved aside and not deleted, so that everything in the folder can be put back for the tests
    // that follow.
    std::filesystem::rename(folder, aside);
    std::ofstream(folder) << "a file where the folder goes";
    // Whatever the test comes to, the folder comes back and the next write succeeds.
    const auto restore = qScopeGuard([&] {
        std::filesystem::remove(folder);
        std::filesystem::rename(aside, folder);
        // A change that can now be written ends the failing state of the shared settings object,
        // which lives on into later tests.
        settings().remove(DefaultsKeys::windowAutosave);
    });
    std::mutex mutex;
    std::vector<std::string> logged;
    // Lines may be logged from other threads, hence the lock. The view is copied into a string, as
    // it need not outlive the call.
    CoreTolvan::setLogObserver([&](std::string_view line) {
        std::lock_guard lock(mutex);
        logged.emplace_back(line);
    });
    // Destroyed before the list and the mutex, so the observer is taken away while what it refers
    // to still exists.
    const auto stopLogging = qScopeGuard([] { CoreTolvan::setLogObserver(nullptr); });

    auto app = launch();
    QMainWindow* window = app->mainWindowController()->window();
    // No key has been pressed yet: what the launch itself stores is enough to meet the refusal and
    // bring up the alert.
    EXPECT_TRUE(waitFor([&] { return !settingsAlerts().empty(); }));
    ASSERT_EQ(settingsAlerts().size(), 1u);
    QTest::mouseClick(settingsAlerts().front()->button(QMessageBox::Ok), Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return settingsAlerts().empty(); }));
    QApplication::setActiveWindow(window);
    // Leaves a change that is not on disk. Its failure goes unmentioned, as the alert has been
    // shown already, so the log line at quit is the one further sign of it.
    QTest::keyClick(window, Qt::Key_F9);
    ASSERT_TRUE(app->mainWindowController()->isSidebarCollapsed()) << "F9 did not reach the window";

    // The close button's path: the window asks to quit, and the application's loop ends with 0 in
    // spite of the settings.
    EXPECT_EQ(runApplicationLoop([&] { window->close(); }), 0);
    EXPECT_TRUE(app->isTerminated());
    const std::string notSaved = "The settings could not be saved at quit. Tolvan could not write \"" + file.string() +
                                 "\": Not a directory. Your changes since the settings were last written are not "
                                 "saved.";
    // Held while counting, since the delegate still exists and a late line could be added
    // meanwhile.
    std::lock_guard lock(mutex);
    // Compares whole lines, so the file, the reason and the closing sentence must match exactly. A
    // second attempt to write at quit that logged again would make it 2.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), notSaved), 1) << ::testing::PrintToString(logged);
}

} // namespace

