// The pane right of the flow list as the selection changes, and composer windows opened from the
// main window's command, the toolbar and the flow list's menu. Real core and proxy.

#include "Quorvel/App/AppDelegate.h"
#include "Quorvel/App/CommandRouter.h"
#include "Quorvel/App/ComposerWindowContainer.h"
#include "Quorvel/App/MainWindowController.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/App/SessionAutosave.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Controllers/Main/Single/Inspector/FlowInspectorViewController.h"
#include "Quorvel/Controllers/Main/Single/Inspector/InspectorSectionView.h"
#include "Quorvel/Controllers/Main/Single/MessageInspectorSplitViewController.h"
#include "Quorvel/Controllers/FlowList/ConnectionListController.h"
#include "Quorvel/Controllers/FlowList/FlowListController.h"
#include "Quorvel/Controllers/Main/MainViewController.h"
#include "Quorvel/Controllers/Main/Single/SingleMainController.h"
#include "Quorvel/Controllers/Main/Single/SummaryViewController.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowStore.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/TestClients.h"
#include "tests/Support/Window/WindowTesting.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QToolBar>

#include <filesystem>

namespace {

using namespace Quorvel;
using TolvanWindowTest::runApplicationLoop;
using TolvanWindowTest::saveGrab;
using TolvanWindowTest::waitFor;

std::shared_ptr<Flow> importedFlow(const std::string& url) {
    return Flow::make(-1, Flow::HttpRequest::make(url, "GET", {}, "HTTP/1.1"), std::nullopt);
}

struct StatisticsReceiver : CommandTarget {
    int toggles = 0;
    bool canPerform(const QString& command) const override { return command == "toggleStatisticsPopover:"; }
    void perform(const QString&, const CommandSender&) override { ++toggles; }
};

TEST(MainView, PagesFollowTheSelection) {
    auto core = TolvanWindowTest::makeListeningCore();
    std::vector<std::shared_ptr<Flow>> flows;
    for (int i = 0; i < 5; ++i) flows.push_back(importedFlow("http://example.test/" + std::to_string(i)));
    core->store().addFlows(flows, Flow::Origin::imported("five.har"));
    MainViewController view(*core);
    view.resize(700, 500);
    view.show();
    EXPECT_EQ(view.currentWidget(), view.noSelectionController());
    EXPECT_EQ(view.noSelectionController()->label()->text(), "No Flow Selected");
    saveGrab(&view, QStringLiteral("MainView.none"));

    const auto& stored = core->store().flows();
    core->setSelectedFlows({stored.valueAt(0)});
    EXPECT_EQ(view.currentWidget(), view.singleMain());
    EXPECT_EQ(view.singleMain()->flow(), stored.valueAt(0));
    saveGrab(&view, QStringLiteral("MainView.single"));
    core->setSelectedFlows({stored.valueAt(0), stored.valueAt(1)});
    EXPECT_EQ(view.currentWidget(), view.mutilSelectionController());
    EXPECT_EQ(view.mutilSelectionController()->label()->text(), "2 Flows Selected");
    std::vector<std::shared_ptr<Flow>> five(stored.values().begin(), stored.values().end());
    core->setSelectedFlows(five);
    EXPECT_EQ(view.mutilSelectionController()->label()->text(), "5 Flows Selected");
    EXPECT_EQ(view.singleMain()->flow(), stored.valueAt(0)) << "the single pane keeps its last flow";
    saveGrab(&view, QStringLiteral("MainView.several"));

    // The statistics button has no target of its own: the router finds one, or nothing happens.
    view.mutilSelectionController()->statisticsButton()->click();
    StatisticsReceiver receiver;
    CommandRouter::shared().addApplicationTarget(&receiver);
    QTest::mouseClick(view.mutilSelectionController()->statisticsButton(), Qt::LeftButton);
    CommandRouter::shared().removeApplicationTarget(&receiver);
    EXPECT_EQ(receiver.toggles, 1);

    core->setSelectedFlows({stored.valueAt(3)});
    EXPECT_EQ(view.currentWidget(), view.singleMain());
    EXPECT_EQ(view.singleMain()->flow(), stored.valueAt(3));
    core->setSelectedFlows({});
    EXPECT_EQ(view.currentWidget(), view.noSelectionController());
}

class ComposerWindows : public ::testing::Test {
protected:
    void SetUp() override {
        TolvanWindowTest::settings().setValue(DefaultsKeys::proxyListenPort, 0);
        controller = std::make_unique<MainWindowController>(Settings::standard());
        controller->showWindow();
        QApplication::setActiveWindow(controller->window());
    }
    void TearDown() override { controller.reset(); }
    ComposerWindowContainer& container() const { return controller->composerWindowContainer(); }

    std::unique_ptr<MainWindowController> controller;
};

TEST_F(ComposerWindows, ComposeCommandOpensWindowsThatCloseOnTheirOwn) {
    CommandRouter& router = CommandRouter::shared();
    router.action(QStringLiteral("composeNewFlow:"))->trigger();
    router.action(QStringLiteral("composeNewFlow:"))->trigger();
    ASSERT_EQ(container().windows().size(), 2u);
    ComposerWindow* composer = container().windows().front().get();
    EXPECT_TRUE(composer->isVisible());
    EXPECT_TRUE(composer->windowTitle().isEmpty());
    EXPECT_EQ(composer->toolbar()->objectName(), "composerToolbar");
    EXPECT_TRUE(composer->toolbar()->actions().isEmpty());
    SingleMainController* pane = composer->singleMain();
    EXPECT_EQ(pane->role(), SingleMainController::Role::composer);
    ASSERT_TRUE(pane->flow());
    EXPECT_EQ(pane->flow()->request()->method(), "GET");
    EXPECT_EQ(pane->flow()->request()->urlString(), "http://");
    EXPECT_TRUE(controller->core().store().flows().empty()) << "a composed flow is not recorded";
    EXPECT_EQ(pane->summaryViewController()->height(), SummaryViewController::composerHeight);
    saveGrab(composer, QStringLiteral("Composer.new"));

    // Full screen hides the toolbar; closing leaves the other window and the main window alone.
    composer->showFullScreen();
    EXPECT_TRUE(waitFor([&] { return composer->toolbar()->isHidden(); }));
    composer->showNormal();
    EXPECT_TRUE(waitFor([&] { return !composer->toolbar()->isHidden(); }));
    composer->close();
    EXPECT_EQ(container().windows().size(), 1u);
    EXPECT_TRUE(controller->window()->isVisible());
}

TEST_F(ComposerWindows, EditAndReplayFromTheListMenuCopiesTheRequest) {
    TolvanTest::OriginServer origin{[](const TolvanTest::ReceivedRequest&) {
        return TolvanTest::Reply::fixed(200, "ok", {{"Content-Type", "text/plain"}});
    }};
    QuorvelCore& core = controller->core();
    TolvanTest::CurlRequest post;
    post.url = origin.url("/original?x=1");
    post.method = "POST";
    post.headers = {"X-Kept: 1", "Content-Type: text/plain"};
    post.body = "payload";
    post.proxy = TolvanWindowTest::proxyAddress(core);
    ASSERT_EQ(TolvanTest::performCurl(post).status, 200);
    ASSERT_TRUE(waitFor([&] {
        return core.store().flows().count() == 1 && core.store().flows().valueAt(0)->status() == Flow::Status::responseEnd;
    }));
    ConnectionListController& list = controller->flowListController().connectionListController();
    QTableView* table = list.tableView();
    ASSERT_TRUE(waitFor([&] { return table->model()->rowCount() == 1; }));
    const QPoint row = table->visualRect(table->model()->index(0, 0)).center();
    QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, row);
    ASSERT_EQ(core.selectedFlows().size(), 1u);
    EXPECT_EQ(controller->mainViewController()->currentWidget(), controller->mainViewController()->singleMain());
    saveGrab(controller->window(), QStringLiteral("MainWindow.selectedFlow"));

    list.openContextMenu(row);
    QAction* editItem = nullptr;
    for (QAction* item : list.contextMenu()->actions()) {
        if (item->text() == "Edit and Replay...") editItem = item;
    }
    ASSERT_NE(editItem, nullptr);
    editItem->trigger();
    list.contextMenu()->close();
    ASSERT_EQ(container().windows().size(), 1u);
    auto composed = container().windows().front()->singleMain()->flow();
    const auto original = core.store().flows().valueAt(0);
    EXPECT_NE(composed, original);
    EXPECT_EQ(composed->request()->method(), "POST");
    EXPECT_EQ(composed->request()->urlString(), original->request()->urlString());
    EXPECT_EQ(composed->request()->headers().firstValue("X-Kept"), "1");
    ASSERT_TRUE(composed->request()->body());
    EXPECT_EQ(composed->request()->body()->data(), original->request()->body()->data());
    EXPECT_TRUE(composed->editing() && !composed->editing()->isBreakpoint());
    saveGrab(container().windows().front().get(), QStringLiteral("Composer.editAndReplay"));

    // The main window's command does the same for the selected flow.
    controller->perform(QStringLiteral("editAndReplay:"), {});
    EXPECT_EQ(container().windows().size(), 2u);
}

TEST(InspectorSession, CollapsedSectionsSurviveARestart) {
    TolvanWindowTest::settings().setValue(DefaultsKeys::proxyListenPort, 0);
    std::error_code error;
    std::filesystem::remove(SessionAutosave::defaultFilePath(), error);
    auto inspectorOf = [](AppDelegate& app) {
        return app.mainWindowController()
            ->mainViewController()
            ->singleMain()
            ->messageInspectorSplitViewController()
            ->flowInspectorViewController();
    };
    {
        AppDelegate app(QStringList{"tolvan"}, Settings::standard());
        app.applicationDidFinishLaunching();
        FlowInspectorViewController* inspector = inspectorOf(app);
        for (const auto& [name, section] : inspector->sections()) EXPECT_FALSE(section->titleView()->shouldHideContent());
        inspector->section(QStringLiteral("url"))->titleView()->toggleButton()->click();
        EXPECT_EQ(runApplicationLoop([&] { app.requestTermination(); }), 0);
        ASSERT_TRUE(app.isTerminated());
    }
    AppDelegate again(QStringList{"tolvan"}, Settings::standard());
    again.applicationDidFinishLaunching();
    for (const auto& [name, section] : inspectorOf(again)->sections()) {
        EXPECT_EQ(section->titleView()->shouldHideContent(), name == "url") << name.toStdString();
    }
    EXPECT_EQ(runApplicationLoop([&] { again.requestTermination(); }), 0);
    EXPECT_TRUE(again.isTerminated());
}

} // namespace
