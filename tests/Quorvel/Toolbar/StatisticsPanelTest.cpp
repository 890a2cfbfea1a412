// The statistics popover opened from the toolbar of a real main window: sums over the flows in
// scope, following flows that change while it is open, the scope pop-up, and dragging it away.

#include "Quorvel/App/CommandRouter.h"
#include "Quorvel/App/MainWindowController.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Toolbar/StatisticsPanelController.h"
#include "Quorvel/Toolbar/ToolbarController.h"
#include "Quorvel/Views/Popover.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/TestClients.h"
#include "tests/Support/Window/WindowTesting.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QRegularExpression>
#include <QLabel>
#include <QMainWindow>
#include <QTest>
#include <QToolButton>

#include <future>

namespace {

using namespace Quorvel;
using namespace std::chrono_literals;
using TolvanTest::OriginServer;
using TolvanTest::Reply;
using TolvanWindowTest::saveGrab;
using TolvanWindowTest::waitFor;

// These tests open the statistics popover of a shown main window with a real click and read its
// labels back. Flows come from madeFlow, which builds them around the fixed moment base so that
// durations and time stamps are known in advance, or from a request sent through the running
// proxy. They reach the panel through the core's store and selection, and the scope pop-up decides
// which of them are summed. Label updates may need the event loop to run, so a test turns it
// before it reads a label that follows a change.
const FlowDate base = FlowDate(std::chrono::seconds(1'700'000'000));

// A flow read from a file: its request took `requestTime`, its response (when given) arrived
// `responseTime` after the request was sent.
std::shared_ptr<Flow> madeFlow(std::optional<std::chrono::microseconds> requestTime,
                               std::optional<std::chrono::microseconds> responseTime, std::int64_t requestBody,
                               std::int64_t responseBody) {
    auto request = Flow::HttpRequest::make("http://stats.test/item", "POST", {}, "HTTP/1.1");
    // Without a request time the request still gets an end date, base itself, because the response
    // dates below are counted from that end. With no start date there is no request duration to
    // sum.
    if (requestTime) {
        request->setStartDate(base);
        request->setEndDate(base + *requestTime);
    } else {
        request->setEndDate(base);
    }
    request->setCountOfTransmittedBodyBytes(requestBody);
    // Flows are made with the id -1 even when several go into the store together: the id given
    // here need not be unique.
    auto flow = Flow::make(-1, request, std::nullopt);
    if (responseTime) {
        auto response = Flow::HttpResponse::make(200, {}, "OK", "HTTP/1.1", nullptr);
        // The head arrives halfway through the response time. For 2000 ms after a request that
        // ended at base + 0.4 ms, the head is dated base + 1000.4 ms and the end base + 2000.4 ms.
        response->setHeadDate(*request->endDate() + *responseTime / 2);
        response->setEndDate(*request->endDate() + *responseTime);
        response->setCountOfTransmittedBodyBytes(responseBody);
        flow->setResponse(response);
    }
    return flow;
}

// Gives each test a main window of its own, destroyed again in TearDown. The accessors go through
// controller, so they are valid only between SetUp and TearDown.
class StatisticsPanelTest : public ::testing::Test {
protected:
    void SetUp() override { controller = TolvanWindowTest::showMainWindow(); }
    void TearDown() override { controller.reset(); }

    QuorvelCore& core() { return controller->core(); }
    ToolbarController& toolbar() { return controller->toolbarController(); }
    StatisticsPanelController* panel() { return toolbar().statisticsPanelController(); }
    // Opens the popover with the toolbar's button.
    void open() {
        QTest::mouseClick(toolbar().statisticsButton(), Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return toolbar().statisticsPopover()->isVisible(); }));
    }
    // Picks an entry as a user would, with the arrow keys, so that the pop-up's own change
    // handling runs. The title must be one of its entries: findText answers -1 for another, an
    // index the Up key cannot reach.
    void chooseScope(const QString& title) {
        QComboBox* scope = panel()->flowScopeSelectionButton();
        const int index = scope->findText(title);
        scope->setFocus();
        while (scope->currentIndex() < index) QTest::keyClick(scope, Qt::Key_Down);
        while (scope->currentIndex() > index) QTest::keyClick(scope, Qt::Key_Up);
    }
    // Request, response and total time, in this order, so that one comparison covers the three
    // labels.
    std::vector<QString> times() {
        return {panel()->requestTimeIntervalLabel()->text(), panel()->responseTimeIntervalLabel()->text(),
                panel()->totalTimeIntervalLabel()->text()};
    }
    // The four moments in the order they happen: request started, request finished, response head
    // received, response body received.
    std::vector<QString> stamps() {
        return {panel()->requestStartedDateLabel()->text(), panel()->requestFinishedDateLabel()->text(),
                panel()->responseHeaderReceivedDateLabel()->text(), panel()->responseBodyReceivedDateLabel()->text()};
    }

    std::unique_ptr<MainWindowController> controller;
};

TEST_F(StatisticsPanelTest, NothingInScopeShowsDashesAndZeroBytes) {
    open();
    EXPECT_EQ(panel()->flowScopeSelectionButton()->currentText(), QStringLiteral("Selected"));
    EXPECT_EQ(times(), (std::vector<QString>{"-", "-", "-"}));
    EXPECT_EQ(stamps(), (std::vector<QString>{"-", "-", "-", "-"}));
    // The expected text comes from the panel's own formatter, so this checks that the labels show
    // a zero amount and not a dash, whatever its unit looks like.
    const QString zero = StatisticsPanelController::formattedBytes(0);
    for (QLabel* label : {panel()->bytesSentLabel(), panel()->requestHeaderSizeLabel(), panel()->requestBodySizeLabel(),
                          panel()->bytesReceivedLabel(), panel()->responseHeaderSizeLabel(),
                          panel()->responseBodySizeLabel(), panel()->totalBytesLabel()})
        EXPECT_EQ(label->text(), zero);
    EXPECT_TRUE(panel()->detachTipLabel()->isVisible());
    saveGrab(toolbar().statisticsPopover(), QStringLiteral("empty"));
    // A second click on the button closes it.
    QTest::mouseClick(toolbar().statisticsButton(), Qt::LeftButton);
    EXPECT_FALSE(toolbar().statisticsPopover()->isVisible());
}

TEST_F(StatisticsPanelTest, SumsTimesAndBytesOverTheScope) {
    auto pending = madeFlow(1500ms, std::nullopt, 300, 0);                 // no response yet
    auto finished = madeFlow(400us, 2000ms, 1200, 1'500'000);                  // 0.0004 s: "0 ms" alone
    auto undated = madeFlow(std::nullopt, 500ms, 50, 10);                  // bytes, no request time
    // Being in the store does not put a flow in scope: the panel starts on "Selected", so the
    // selection set below decides what the first sums hold.
    core().store().addFlows({pending, finished, undated}, Flow::Origin::imported("stats.har"));

    core().setSelectedFlows({pending});
    open();
    // The total stays a dash while one of its two parts is missing, though the request time is
    // known.
    EXPECT_EQ(times(), (std::vector<QString>{"1500 ms", "-", "-"}));
    EXPECT_EQ(stamps()[0], StatisticsPanelController::formattedDate(base));
    EXPECT_EQ(stamps()[1], StatisticsPanelController::formattedDate(base + 1500ms));
    EXPECT_EQ(stamps()[2], QStringLiteral("-"));
    EXPECT_EQ(stamps()[3], QStringLiteral("-"));
    // The comparisons above use formattedDate on both sides and would accept any format. This one
    // fixes it as hours, minutes, seconds and three digits of milliseconds.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d$")).match(stamps()[0]).hasMatch());

    core().setSelectedFlows({finished});
    // 0.4 ms is a known time and shows as "0 ms", not as a dash. The total of 2000.4 ms shows as
    // "2000 ms".
    EXPECT_EQ(times(), (std::vector<QString>{"0 ms", "2000 ms", "2000 ms"}));

    // Every flow: the sums, and no single moments.
    chooseScope(QStringLiteral("All"));
    EXPECT_EQ(panel()->flows().size(), 3u);
    // Requests: 1500 + 0.4 ms, the undated one adding nothing. Responses: 2000 + 500 ms. The total
    // is the sum of both, 4000.4 ms, so it includes the request time of the flow that has no
    // response yet. Fractions are dropped from the text.
    EXPECT_EQ(times(), (std::vector<QString>{"1500 ms", "2500 ms", "4000 ms"}));
    EXPECT_EQ(stamps(), (std::vector<QString>{"-", "-", "-", "-"}));
    // The three requests have the same method, URL, version and headers, so their heads are
    // equally long and one can stand for all. Only two flows have a response, so only two response
    // heads count.
    const std::int64_t requestHeads = pending->request()->headSize() * 3;
    const std::int64_t responseHeads = finished->response()->headSize() + undated->response()->headSize();
    EXPECT_EQ(panel()->requestHeaderSizeLabel()->text(), StatisticsPanelController::formattedBytes(requestHeads));
    // 300 + 1200 + 50 bytes. The undated flow counts here although it adds no request time.
    EXPECT_EQ(panel()->requestBodySizeLabel()->text(), StatisticsPanelController::formattedBytes(1550));
    EXPECT_EQ(panel()->bytesSentLabel()->text(), StatisticsPanelController::formattedBytes(requestHeads + 1550));
    EXPECT_EQ(panel()->responseBodySizeLabel()->text(), StatisticsPanelController::formattedBytes(1'500'010));
    EXPECT_EQ(panel()->bytesReceivedLabel()->text(),
              StatisticsPanelController::formattedBytes(responseHeads + 1'500'010));
    EXPECT_EQ(panel()->totalBytesLabel()->text(),
              StatisticsPanelController::formattedBytes(requestHeads + 1550 + responseHeads + 1'500'010));
    // 1,500,010 bytes divided by 1,000,000 is 1.50; in units of 1024 it would read 1.43.
    EXPECT_EQ(panel()->responseBodySizeLabel()->text(), QStringLiteral("1.50 MB")); // decimal units
    saveGrab(toolbar().statisticsPopover(), QStringLiteral("all"));

    // A removed flow leaves the sums; "Listed" follows the filtered list.
    core().store().removeFlows({undated});
    // The panel may put off its refresh to the event loop, so the loop turns once before the
    // labels are read. Without the undated flow the responses fall from 2500 to 2000 ms, and the
    // total with them to 3500.4 ms.
    QCoreApplication::processEvents();
    EXPECT_EQ(times(), (std::vector<QString>{"1500 ms", "2000 ms", "3500 ms"}));
    chooseScope(QStringLiteral("Listed"));
    EXPECT_EQ(panel()->flows().size(), core().store().filteredFlows().count());

    // Closed, it follows nothing and holds no flow (a cleared flow would live on in it); reopened,
    // it shows the same scope afresh.
    QTest::mouseClick(toolbar().statisticsButton(), Qt::LeftButton);
    EXPECT_FALSE(panel()->isFollowingScope());
    EXPECT_TRUE(panel()->flows().empty());
    // Cleared while the popover is closed, so the empty labels after reopening come from a fresh
    // reading of the scope and not from a change the panel heard.
    core().store().clearFlows();
    open();
    EXPECT_EQ(panel()->flowScopeSelectionButton()->currentText(), QStringLiteral("Listed"));
    EXPECT_TRUE(panel()->flows().empty());
    EXPECT_EQ(times(), (std::vector<QString>{"-", "-", "-"}));
}

TEST_F(StatisticsPanelTest, AFlowThatFinishesWhileOpenUpdatesTheLabels) {
    OriginServer origin([](const TolvanTest::ReceivedRequest&) {
        return Reply::fixed(200, std::string(5000, 'x')).slowly(1000, 50ms);
    });
    open();
    chooseScope(QStringLiteral("All"));
    // The port is read from the running proxy. Should it not be listening, std::get throws and the
    // test fails here.
    const auto port = std::get<QuorvelCore::ProxyStatus::Listening>(core().proxyStatus().value).port;
    // The client runs on a thread of its own, which leaves this one free to turn the event loop
    // and watch the panel during the transfer.
    auto result = std::async(std::launch::async, [&] {
        TolvanTest::CurlRequest request;
        request.url = origin.url("/slow");
        request.proxy = "http://127.0.0.1:" + std::to_string(port);
        return TolvanTest::performCurl(request);
    });
    ASSERT_TRUE(waitFor([&] { return core().store().flows().count() == 1; }));
    EXPECT_EQ(panel()->flows().size(), 1u);
    // get() blocks this thread until the client is done, so changes still queued for it are
    // handled only in the wait that follows.
    ASSERT_EQ(result.get().status, 200);
    // The last change reaches the panel; the labels follow within a turn of the event loop.
    ASSERT_TRUE(waitFor([&] {
        // Both conditions are needed: the body bytes can be complete before the flow has a total
        // time. A total other than a dash needs a response time, and the end date read below
        // depends on it.
        return panel()->responseBodySizeLabel()->text() == StatisticsPanelController::formattedBytes(5000) &&
               panel()->totalTimeIntervalLabel()->text() != QStringLiteral("-");
    }));
    const auto& flow = core().store().flows().valueAt(0);
    EXPECT_EQ(panel()->responseBodyReceivedDateLabel()->text(),
              StatisticsPanelController::formattedDate(*flow->response()->endDate()));
    EXPECT_EQ(panel()->bytesReceivedLabel()->text(),
              StatisticsPanelController::formattedBytes(flow->response()->headSize() + 5000));
}

TEST_F(StatisticsPanelTest, DraggingTheBackgroundDetachesTheWindow) {
    open();
    Popover* popover = toolbar().statisticsPopover();
    const QPoint before = popover->pos();
    // The background under the last section: what is there passes the mouse on to the panel.
    const QPoint grip(6, panel()->height() - 4);
    // QTest delivers the press to the very widget it is given, so the test looks up what really
    // lies under the point. childAt gives null where no child is, and then the panel itself takes
    // the press.
    QWidget* under = panel()->childAt(grip) ? panel()->childAt(grip) : panel();
    ASSERT_EQ(qobject_cast<QLabel*>(under), nullptr);
    // Mouse positions are relative to the widget that receives them, so the point is converted
    // from the panel's coordinates.
    const QPoint at = under->mapFrom(panel(), grip);
    QTest::mousePress(under, Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseMove(under, at + QPoint(40, 30));
    QTest::mouseMove(under, at + QPoint(80, 60));
    QTest::mouseRelease(under, Qt::LeftButton, Qt::NoModifier, at + QPoint(80, 60));
    EXPECT_TRUE(panel()->isDetached());
    EXPECT_TRUE(popover->isVisible());
    // A Qt::Popup window closes on a click outside it; as a Qt::Tool window the popover can stay
    // open beside the main window.
    EXPECT_EQ(popover->windowType(), Qt::Tool);
    EXPECT_NE(popover->pos(), before);
    EXPECT_FALSE(panel()->detachTipLabel()->isVisible());
    // It stays open when another window is clicked.
    QTest::mouseClick(controller->window(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 200));
    EXPECT_TRUE(popover->isVisible());
    saveGrab(popover, QStringLiteral("detached"));

    // Closed from the toolbar, it comes back attached, with its tip.
    QTest::mouseClick(toolbar().statisticsButton(), Qt::LeftButton);
    // Closing may finish the return to the attached state later in the event loop, so that state
    // is awaited before the popover is opened again.
    ASSERT_TRUE(waitFor([&] { return !panel()->isDetached(); }));
    EXPECT_FALSE(popover->isVisible());
    open();
    EXPECT_EQ(popover->windowType(), Qt::Popup);
    EXPECT_TRUE(panel()->detachTipLabel()->isVisible());
}

} // namespace
