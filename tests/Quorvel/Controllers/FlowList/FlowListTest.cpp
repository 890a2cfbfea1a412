// The flow list in the main window, with traffic through the real proxy: rows as exchanges go,
// the count, the selection reported to the core and kept across a search, the context menu,
// replay, deletion, following the newest flow, the list's keys, and where Find goes from the list
// and from the body viewers beside it.

#include "Quorvel/App/CommandRouter.h"
#include "Quorvel/App/Commands.h"
#include "Quorvel/App/ComposerWindowContainer.h"
#include "Quorvel/App/FileImport.h"
#include "Quorvel/App/MainWindowController.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Controllers/FlowList/ConnectionListController.h"
#include "Quorvel/Controllers/FlowList/FlowListController.h"
#include "Quorvel/Controllers/FlowList/FlowListDelegate.h"
#include "Quorvel/Controllers/FlowList/FlowListModel.h"
#include "Quorvel/Controllers/FlowList/FlowListToolbarController.h"
#include "Quorvel/Controllers/FlowList/MemoryNoticeController.h"
#include "Quorvel/Controllers/Main/MainViewController.h"
#include "Quorvel/Controllers/Main/Single/Inspector/FlowInspectorViewController.h"
#include "Quorvel/Controllers/Main/Single/Inspector/LabelledValueSections.h"
#include "Quorvel/Controllers/Main/Single/Inspector/SelectableText.h"
#include "Quorvel/Controllers/Main/Single/MessageInspectorSplitViewController.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/BodyViewTabController.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/HexViewerController.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/JSONOutlineViewController.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/TextViewerController.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/Code/CodeViewController.h"
#include "Quorvel/Controllers/Main/Single/MessageView/MessageViewController.h"
#include "Quorvel/Controllers/Main/Single/SingleMainController.h"
#include "Quorvel/Controllers/Main/Single/SummaryViewController.h"
#include "Quorvel/Core/BodyContent.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowEditing.h"
#include "Quorvel/Core/FlowRule.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Core/RecordingMemory.h"
#include "CoreTolvan/Util/Log.h"
#include "Quorvel/Toolbar/SearchFieldController.h"
#include "Quorvel/Toolbar/ToolbarController.h"
#include "Quorvel/Util/Colors.h"
#include "Quorvel/Views/SplitView.h"
#include "Quorvel/Views/CodeEditorView.h"
#include "Quorvel/Views/FindBar.h"
#include "Quorvel/Views/LargeTextView.h"
#include "tests/Support/LogRecorder.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/TestClients.h"
#include "tests/Support/TestFiles.h"
#include "tests/Support/WebSocketRelayPeer.h"
#include "tests/Support/Window/WindowTesting.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QScrollBar>
#include <QTableView>
#include <QTest>
#include <QWheelEvent>
#include <QToolButton>

#include <algorithm>
#include <malloc.h>
#include <atomic>
#include <future>
#include <thread>
#include <map>
#include <mutex>
#include <numeric>
#include <set>

namespace {

using namespace Quorvel;
using namespace std::chrono_literals;
using TolvanWindowTest::saveGrab;
using TolvanWindowTest::waitFor;

// Holds the request of any flow whose path is "/paused" the way a breakpoint does: the flow is
// marked as being edited and the request waits until released.
class HoldingRule : public FlowRule {
public:
    // An empty interceptor is returned for other paths, so those flows are not held. For "/paused"
    // the returned function stores the continuation instead of calling it, and the request stays
    // where it is until release() calls it.
    RequestInterceptor interceptRequest(const std::shared_ptr<Flow>& flow, const CoreTolvan::RequestData&) const override {
        if (flow->request()->url()->pathName() != "/paused") return {};
        // The flow is captured by shared pointer and lives as long as this function does; the rule
        // is captured by plain pointer, so it must outlive the function.
        return [this, flow](RequestContinuation continuation) {
            // On the proxy queue, on the proxy-side flow: the store shows the hold on the window side.
            flow->setEditing(FlowEditing::breakOnRequest([](RuleRequestInterception) {}));
            // The flow is marked before the continuation is stored, so a true holding() implies
            // that the mark has been set. The reverse does not hold: a row can look paused a
            // moment before there is anything to release.
            std::lock_guard lock(mutex_);
            held_ = std::move(continuation);
        };
    }

    // True once a continuation has been stored; the test waits for this before it calls release().
    bool holding() const {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(held_);
    }
    // The continuation is moved out under the lock and called after the lock is gone, so whatever
    // it sets off can come back to this rule without a deadlock. With nothing held the call does
    // nothing.
    void release() {
        RequestContinuation continuation;
        {
            std::lock_guard lock(mutex_);
            continuation = std::move(held_);
        }
        if (continuation) continuation(RuleRequestInterception::modify(std::nullopt), {});
    }

private:
    // Mutable because interceptRequest and holding are const, yet one stores the continuation and
    // both take the lock. The mutex is needed since the proxy queue writes what the test's thread
    // reads.
    mutable std::mutex mutex_;
    mutable RequestContinuation held_;
};

// Searches the whole tree below the parent and gives the first match on screen, or null. A viewer
// of the same type on a hidden tab is passed over, and callers poll this since panes appear some
// time after a selection.
template <typename Child>
Child* visibleChild(QWidget* parent) {
    for (Child* child : parent->findChildren<Child*>()) {
        if (child->isVisible()) return child;
    }
    return nullptr;
}

// Each test gets a main window of its own, with its own core, store and proxy. The accessors ask
// the controller afresh on every call, so they are valid only between SetUp and TearDown.
class FlowListTest : public ::testing::Test {
protected:
    void SetUp() override {
        Settings& settings = TolvanWindowTest::settings();
        // Port 0 lets the system pick a free port; the requests then ask the running core for the
        // address it really has.
        settings.setValue(DefaultsKeys::proxyListenPort, 0);
        settings.setValue(DefaultsKeys::proxyVerifyUpstreamCert, false);
        // Saved window and splitter sizes are dropped, so that rows, widths and click positions do
        // not depend on what ran before.
        settings.remove(DefaultsKeys::windowAutosave);
        settings.remove(DefaultsKeys::mainSplitViewAutosave);
        controller = std::make_unique<MainWindowController>(Settings::standard());
        controller->showWindow();
        // Keyboard focus and shortcuts need an active window; without this the waits for
        // hasFocus() would not be met.
        QApplication::setActiveWindow(controller->window());
    }
    // The window goes here, after the test's body has ended and its local servers and clients are
    // gone.
    void TearDown() override { controller.reset(); }

    QuorvelCore& core() { return controller->core(); }
    FlowStore& store() { return core().store(); }
    FlowListController& flowList() { return controller->flowListController(); }
    ConnectionListController& list() { return flowList().connectionListController(); }
    QTableView* table() { return list().tableView(); }
    FlowListModel& model() { return list().model(); }
    QString countText() { return flowList().toolbarController().flowCountLabel()->text(); }
    QLineEdit* searchField() { return controller->toolbarController().searchFieldController()->searchField(); }

    // The row must be one the model has: what flowAt gives is dereferenced as it is.
    std::shared_ptr<Flow> rowFlow(int row) { return *model().flowAt(row); }
    std::vector<std::string> listedPaths() {
        std::vector<std::string> paths;
        for (int row = 0; row < model().rowCount(); ++row) paths.push_back(rowFlow(row)->request()->url()->pathName());
        return paths;
    }
    // The first row wins if a path occurs twice; -1 means that no row shows it.
    int rowOfPath(const std::string& path) {
        for (int row = 0; row < model().rowCount(); ++row) {
            if (rowFlow(row)->request()->url()->pathName() == path) return row;
        }
        return -1;
    }
    // The point is in the viewport's coordinates, which is why clicks go to table()->viewport()
    // and not to the table. A row scrolled out of sight gives a point outside the viewport.
    QPoint rowCentre(int row) { return table()->visualRect(model().index(row, 0)).center(); }

    // Flows as if read from a file, one per path, in order.
    void importFlows(const std::vector<std::string>& urls) {
        // The flows are made with id -1 and no response. Tests look them up by id later, so they
        // rely on the store giving each an id of its own when it takes them in.
        std::vector<std::shared_ptr<Flow>> flows;
        for (const auto& url : urls) flows.push_back(Flow::make(-1, Flow::HttpRequest::make(url, "GET", {}, "HTTP/1.1"), std::nullopt));
        store().addFlows(flows, Flow::Origin::imported("flows.har"));
    }

    // Sets the address and the proxy and leaves the rest at its defaults; callers add a method,
    // body or headers before they send it.
    TolvanTest::CurlRequest through(const std::string& url) {
        TolvanTest::CurlRequest request;
        request.url = url;
        request.proxy = TolvanWindowTest::proxyAddress(core());
        return request;
    }

    std::unique_ptr<MainWindowController> controller;
};

// Brings seven exchanges into their different states at the same time and compares them all at
// once, then lets the two that wait go on. The order in which they are started matters for the
// first row only.
TEST_F(FlowListTest, RowsShowEveryKindOfExchangeAsItGoes) {
    TolvanTest::OriginServer origin([](const TolvanTest::ReceivedRequest& request) {
        if (request.target == "/missing") return TolvanTest::Reply::fixed(404, "no", {}, "Not Found");
        if (request.target == "/broken") return TolvanTest::Reply::fixed(500, "no", {}, "Internal Server Error");
        return TolvanTest::Reply::fixed(200, "ok");
    });
    // A server of its own for the slow exchange: its thread waits until the test lets it answer.
    struct Gate {
        // The promise is declared before the future that is made from it, since members are
        // initialised in the order of their declaration.
        std::promise<void> open;
        std::shared_future<void> opened = open.get_future().share();
        // A promise can be fulfilled once and throws the second time. The flag lets the destructor
        // call release() again after the test has already done so.
        bool released = false;
        void release() {
            if (!released) open.set_value();
            released = true;
        }
        ~Gate() { release(); }
    };
    auto gate = std::make_shared<Gate>();
    // The handler gets a copy of the shared future, so its thread waits without touching the gate
    // itself. The 30 seconds bound the wait if the gate stays shut.
    TolvanTest::OriginServer slowOrigin([opened = gate->opened](const TolvanTest::ReceivedRequest&) {
        opened.wait_for(30s);
        return TolvanTest::Reply::fixed(200, "late");
    });
    auto holding = std::make_shared<HoldingRule>();
    // The rule is in place before any traffic, and the test keeps its own pointer to it to release
    // the request later.
    store().setRules({holding});

    // The request runs on another thread because it blocks until the gate opens. Waiting for its
    // row before sending the next one makes "/slow" the oldest flow, which the check of the first
    // row below relies on.
    auto slow = std::async(std::launch::async, TolvanTest::performCurl, through(slowOrigin.url("/slow")));
    ASSERT_TRUE(waitFor([&] { return model().rowCount() == 1; }));
    EXPECT_EQ(TolvanTest::performCurl(through(origin.url("/ok"))).status, 200);
    EXPECT_EQ(TolvanTest::performCurl(through(origin.url("/missing"))).status, 404);
    EXPECT_EQ(TolvanTest::performCurl(through(origin.url("/broken"))).status, 500);
    // The server lives only for the inner block. Once it is gone its port refuses connections, and
    // the proxy has to answer the client itself with 502.
    std::uint16_t closedPort = 0;
    {
        TolvanTest::OriginServer gone([](const TolvanTest::ReceivedRequest&) { return TolvanTest::Reply::fixed(200, ""); });
        closedPort = gone.port();
    }
    EXPECT_EQ(TolvanTest::performCurl(through("http://127.0.0.1:" + std::to_string(closedPort) + "/refused")).status, 502);
    // Blocks until the rule lets the request go, so it too runs beside the test.
    auto paused = std::async(std::launch::async, TolvanTest::performCurl, through(origin.url("/paused")));

    TolvanTest::WebSocketRelayPeer server(TolvanTest::webSocketRelayPeerScript(), {"server"});
    const std::uint16_t serverPort = server.waitForPort();
    ASSERT_NE(serverPort, 0);
    const std::string proxyPort = TolvanWindowTest::proxyAddress(core()).substr(std::string("http://127.0.0.1:").size());
    TolvanTest::WebSocketRelayPeer client(TolvanTest::webSocketRelayPeerScript(),
                                          {"client", "ws://127.0.0.1:" + std::to_string(serverPort) + "/socket", "--proxy", proxyPort});
    ASSERT_TRUE(client.waitFor("open"));

    using Element = FlowListDelegate::StatusElement;
    // A 404 or 500 is still an answer and shows its code; the error element is for the exchange
    // whose connection failed. "/slow" has no answer at all yet, which is a different state from
    // one whose body is still coming.
    const std::map<std::string, Element> expected{
        {"/slow", Element::progress},    {"/ok", Element::statusCode},   {"/missing", Element::statusCode},
        {"/broken", Element::statusCode}, {"/refused", Element::error},   {"/paused", Element::paused},
        {"/socket", Element::webSocket},
    };
    // Keyed by path, so the order of the rows plays no part; this works because each path is
    // requested once.
    auto elementsNow = [&] {
        std::map<std::string, Element> now;
        for (int row = 0; row < model().rowCount(); ++row) {
            now[rowFlow(row)->request()->url()->pathName()] = FlowListDelegate::statusElement(*rowFlow(row));
        }
        return now;
    };
    // The states are reached at different times, so the whole map is compared on each try. If the
    // wait runs out, the loop below names what every row showed instead.
    const bool allShown = waitFor([&] { return elementsNow() == expected; });
    if (!allShown) {
        for (const auto& [path, element] : elementsNow()) ADD_FAILURE() << path << ": " << static_cast<int>(element);
    }
    ASSERT_TRUE(allShown);
    EXPECT_EQ(listedPaths().front(), "/slow") << "oldest at the top";
    EXPECT_EQ(countText(), QStringLiteral("7 flows"));
    // One timer turns the spinner of the in-flight row.
    EXPECT_TRUE(waitFor([&] { return list().isAnimating(); }));
    saveGrab(controller->window(), QStringLiteral("every-kind"));

    // The status codes are drawn in the colours of their classes.
    const QImage image = table()->viewport()->grab().toImage();
    // Looks at the upper half of the row, in the 41 columns at its right edge. Smoothed glyph
    // edges blend with the background, so a pixel counts as a match when its three channel
    // differences add up to less than 60: 20 + 20 + 10 passes, 30 + 20 + 10 does not.
    auto rowHasColour = [&](const std::string& path, const QColor& colour) {
        const QRect rect = table()->visualRect(model().index(rowOfPath(path), 0));
        for (int y = rect.top(); y < rect.top() + rect.height() / 2; ++y) {
            for (int x = rect.right() - 40; x <= rect.right(); ++x) {
                const QColor p = image.pixelColor(x, y);
                if (std::abs(p.red() - colour.red()) + std::abs(p.green() - colour.green()) + std::abs(p.blue() - colour.blue()) < 60)
                    return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(rowHasColour("/ok", statusCodeColor(200)));
    EXPECT_TRUE(rowHasColour("/missing", statusCodeColor(404)));
    EXPECT_TRUE(rowHasColour("/broken", statusCodeColor(500)));
    // The counter-check: the tolerance is tight enough to tell the colour of a 200 from that of a
    // 404.
    EXPECT_FALSE(rowHasColour("/ok", statusCodeColor(404)));

    // The slow answer arrives: the spinner gives way to the code; continuing the paused one does too.
    gate->release();
    EXPECT_EQ(slow.get().status, 200);
    // The row shows as paused slightly before the rule has stored the continuation, and a
    // release() in between would have nothing to call. So the rule is asked, not the row.
    ASSERT_TRUE(waitFor([&] { return holding->holding(); }));
    holding->release();
    EXPECT_EQ(paused.get().status, 200);
    EXPECT_TRUE(waitFor([&] {
        return elementsNow()["/slow"] == Element::statusCode && elementsNow()["/paused"] == Element::statusCode;
    }));
    EXPECT_TRUE(waitFor([&] { return !list().isAnimating(); })) << "no spinner shows: the timer stops";
    saveGrab(controller->window(), QStringLiteral("all-answered"));
    client.send({{"close", 1000}, {"reason", "done"}});
    client.waitFor("close", 5s);
}

// A stream whose events still come shows its code with a spinner in its row and says so in the
// badge; its open Body tab shows each event as it comes, without the flow being selected again.
// Once the stream ends, row and badge show the code alone and the pane no longer follows it.
// Before, row and badge read as a finished flow's, and the tab kept what it showed when selected.
TEST_F(FlowListTest, AStreamStillArrivingSaysSoAndItsOpenBodyTabGrows) {
    // event(1) is the line data: {"token": "word 1"} followed by an empty line, which ends an
    // event in a stream of this type.
    const auto event = [](int n) { return "data: {\"token\": \"word " + std::to_string(n) + "\"}\n\n"; };
    // Frames a piece for chunked transfer: its length in hexadecimal, a line end, the bytes, a
    // line end. event(1) has 27 bytes, so its chunk starts with "1b".
    const auto chunk = [](const std::string& piece) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        return size + piece + "\r\n";
    };
    // Counts how far the server may go: from 1 on the second event is sent, from 2 on the third.
    // It is atomic because the server reads it while the test's thread writes it.
    std::atomic<int> released{0};
    TolvanTest::OriginServer origin([&](const TolvanTest::ReceivedRequest&) {
        TolvanTest::Reply reply;
        // The head and the first event go out together, so the flow has an answer and a piece of
        // its body before anything is held back.
        reply.steps.push_back({"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
                               chunk(event(1))});
        reply.steps.push_back({chunk(event(2)), 0ms, [&] { return released >= 1; }});
        // The zero-length chunk is what ends the body; until it comes the exchange counts as
        // receiving.
        reply.steps.push_back({chunk(event(3)) + "0\r\n\r\n", 0ms, [&] { return released >= 2; }});
        return reply;
    });
    auto stream = std::async(std::launch::async, TolvanTest::performCurl, through(origin.url("/events")));
    using Element = FlowListDelegate::StatusElement;
    // This state needs the head of the answer to be in and its end to be missing, and the server
    // holds it there until the test moves the counter.
    ASSERT_TRUE(waitFor([&] { return model().rowCount() == 1 && FlowListDelegate::statusElement(*rowFlow(0)) == Element::receiving; }));
    EXPECT_TRUE(waitFor([&] { return list().isAnimating(); })) << "its spinner turns";

    QTest::mouseClick(table()->viewport(), Qt::LeftButton, {}, rowCentre(0));
    MessageViewController* responsePane = nullptr;
    SummaryViewController* summary = nullptr;
    ASSERT_TRUE(waitFor([&] {
        // Request and response panes are of the same class, so the message type has to tell them
        // apart.
        for (auto* found : controller->window()->findChildren<MessageViewController*>()) {
            if (found->isVisible() && found->messageType() == MessageViewController::MessageType::response) responsePane = found;
        }
        summary = visibleChild<SummaryViewController>(controller->window());
        return responsePane && summary && responsePane->selectedTab() == QStringLiteral("Body");
    }));
    auto* body = static_cast<BodyViewTabController*>(responsePane->viewer(QStringLiteral("Body")));
    auto* textViewer = static_cast<TextViewerController*>(body->viewer(BodyViewer::text));
    // The text may be shown by either of two views: the large text view, or the code view. A
    // hidden viewer gives an empty string, which equals none of the expected texts, so the waits
    // go on.
    const auto shownText = [&] {
        if (!textViewer->isVisible()) return std::string();
        return textViewer->isShowingLargeText() ? std::string(textViewer->largeTextView()->text())
                                                : textViewer->codeView()->utf8Text();
    };
    ASSERT_TRUE(waitFor([&] { return shownText() == event(1); })) << shownText();
    EXPECT_EQ(summary->statusLabel()->text(), QStringLiteral("200 OK \u00B7 Receiving"));
    EXPECT_EQ(summary->statusLabel()->palette().color(QPalette::WindowText), statusCodeColor(200));
    EXPECT_TRUE(responsePane->isFollowingArrivals());
    saveGrab(controller->window(), QStringLiteral("receiving"));

    released = 1;
    EXPECT_TRUE(waitFor([&] { return shownText() == event(1) + event(2); })) << shownText();
    // There was one selection throughout, so the new event reached the tab without a further click
    // on the row.
    EXPECT_EQ(core().selectedFlows().size(), 1u);
    saveGrab(controller->window(), QStringLiteral("grown"));

    released = 2;
    // The client gets all three events byte for byte, while the window was showing them as they
    // came.
    EXPECT_EQ(stream.get().body, event(1) + event(2) + event(3));
    ASSERT_TRUE(waitFor([&] { return FlowListDelegate::statusElement(*rowFlow(0)) == Element::statusCode; }));
    EXPECT_TRUE(waitFor([&] { return shownText() == event(1) + event(2) + event(3); })) << shownText();
    EXPECT_EQ(summary->statusLabel()->text(), QStringLiteral("200 OK"));
    EXPECT_FALSE(responsePane->isFollowingArrivals());
    EXPECT_TRUE(waitFor([&] { return !list().isAnimating(); })) << "no spinner shows: the timer stops";
    saveGrab(controller->window(), QStringLiteral("ended"));
}

// A body that ends while the reader is in it: the whole text goes to the code view at the same
// place with the same text selected; formatted, at the same content.
TEST_F(FlowListTest, AStreamThatEndsKeepsTheReadersPlaceInItsBodyTab) {
    // The same framing as a real server uses for a body of unknown length: hexadecimal size,
    // bytes, line ends.
    const auto chunk = [](const std::string& piece) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        return size + piece + "\r\n";
    };
    // "formatted" says whether the code view is expected to lay the text out anew once it is
    // whole; the checks after the end differ by it.
    struct Case {
        const char* name;
        const char* type;
        std::string (*line)(int);
        bool formatted;
    };
    const Case cases[] = {
        {"events", "text/event-stream",
         [](int n) { return "data: {\"token\": \"word " + std::to_string(n) + "\"}\n\n"; }, false},
        {"script", "application/javascript",
         [](int n) {
             const std::string i = std::to_string(n);
             return "data[" + i + "]={\"token\":\"word " + i + "\",\"n\":" + i + "};\n";
         },
         true},
    };
    // Formatting moves blanks and line breaks about, so two layouts of one text are equal once
    // these are taken out.
    const auto withoutBlanks = [](std::string text) {
        std::erase_if(text, [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; });
        return text;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases run in the same window and the first one's flow stays listed, so the new
        // flow's row is the count before it came: 0, then 1.
        const int row = model().rowCount();
        std::string arrived;
        std::string rest;
        // 300 lines arrive at once and 20 are held back, so there is plenty to scroll through
        // before the end and a real change when it comes.
        for (int n = 1; n <= 300; ++n) arrived += c.line(n);
        for (int n = 301; n <= 320; ++n) rest += c.line(n);
        std::atomic<bool> released{false};
        TolvanTest::OriginServer origin([&](const TolvanTest::ReceivedRequest&) {
            TolvanTest::Reply reply;
            reply.steps.push_back({"HTTP/1.1 200 OK\r\nContent-Type: " + std::string(c.type) +
                                   "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(arrived)});
            reply.steps.push_back({chunk(rest) + "0\r\n\r\n", 0ms, [&] { return released.load(); }});
            return reply;
        });
        auto stream = std::async(std::launch::async, TolvanTest::performCurl, through(origin.url("/stream")));
        ASSERT_TRUE(waitFor([&] { return model().rowCount() == row + 1 && rowFlow(row)->response(); }));
        QTest::mouseClick(table()->viewport(), Qt::LeftButton, {}, rowCentre(row));
        TextViewerController* textViewer = nullptr;
        // Waits for the full first part, not just for the view: positions taken in a shorter text
        // would not be comparable later.
        ASSERT_TRUE(waitFor([&] {
            textViewer = visibleChild<TextViewerController>(controller->window());
            return textViewer && textViewer->isShowingLargeText() && textViewer->largeTextView()->text() == arrived;
        }));
        LargeTextView* large = textViewer->largeTextView();
        CodeEditorView* code = textViewer->codeView();

        // The reader scrolls down a hundred rows or so and selects from the fourth row shown to the seventh.
        const QPointF inside(60, 60);
        // The wheel's angle counts 120 for one notch, so this is 40 notches down. The event is
        // sent directly and has been handled when the call returns.
        QWheelEvent wheel(inside, large->viewport()->mapToGlobal(inside), QPoint(), QPoint(0, -120 * 40), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(large->viewport(), &wheel);
        const int rowHeight = large->rowHeight();
        // Half a row is added so that the click lands in the middle of a row. With rows 16 high
        // the two clicks are at y 56 and y 104.
        QTest::mouseClick(large->viewport(), Qt::LeftButton, {}, QPoint(40, rowHeight * 3 + rowHeight / 2));
        QTest::mouseClick(large->viewport(), Qt::LeftButton, Qt::ShiftModifier, QPoint(120, rowHeight * 6 + rowHeight / 2));
        // The place and the selection are noted before the end is let through, to be compared with
        // the code view's afterwards.
        const std::size_t top = large->firstVisiblePosition();
        const std::size_t topLine = large->lineOf(top);
        const std::string selected = large->selectedText();
        // These guard the test itself: the view must really have moved off the top and still be in
        // the first half of the text, so that neither a jump to the start nor one to the end could
        // pass for keeping the place.
        ASSERT_GT(topLine, 60u);
        ASSERT_LT(top, arrived.size() / 2);
        ASSERT_NE(selected.find("word"), std::string::npos) << selected;
        saveGrab(controller->window(), QStringLiteral("%1-growing").arg(c.name));

        released = true;
        EXPECT_EQ(stream.get().body, arrived + rest);
        // For the formatted case the text must differ from what was sent and yet hold the same
        // characters apart from blanks. Accepting the raw text would let the checks run before the
        // formatter's result is in place.
        ASSERT_TRUE(waitFor([&] {
            if (textViewer->isShowingLargeText() || textViewer->isFormatting()) return false;
            const std::string shown = code->utf8Text();
            return c.formatted ? shown != arrived + rest && withoutBlanks(shown) == withoutBlanks(arrived + rest)
                               : shown == arrived + rest;
        })) << code->utf8Text().substr(0, 200);
        // Lets work that is still queued run before the place and the selection are read.
        TolvanWindowTest::processEvents();
        saveGrab(controller->window(), QStringLiteral("%1-ended").arg(c.name));

        const int firstLine = code->firstVisibleLine();
        int selectionLine = 0;
        int selectionIndex = 0;
        int endLine = 0;
        int endIndex = 0;
        code->getSelection(&selectionLine, &selectionIndex, &endLine, &endIndex);
        if (!c.formatted) {
            // The text is the same in both views, so the line number and the selected text must
            // carry over exactly.
            EXPECT_EQ(firstLine, static_cast<int>(topLine));
            EXPECT_EQ(code->selectedText().toStdString(), selected);
        } else {
            // The line shown first holds what the first row shown held; the same text is selected,
            // laid out anew.
            const std::string rawTop = arrived.substr(top, arrived.find(']', top) + 1 - top);
            // Line numbers mean nothing after formatting, so a landmark is used: rawTop runs from
            // the first visible position to the next "]", for a line start something like
            // "data[120]", and the first line shown must contain it.
            EXPECT_NE(code->text(firstLine).toStdString().find(rawTop), std::string::npos)
                << rawTop << " / " << code->text(firstLine).toStdString();
            EXPECT_EQ(withoutBlanks(code->selectedText().toStdString()), withoutBlanks(selected));
            EXPECT_NE(code->selectedText().toStdString(), selected) << "the selection is of the formatted text";
        }
        // In both cases the selection must begin at or below the first line shown, as it did when
        // the reader made it.
        EXPECT_GE(selectionLine, firstLine);
    }
}

// Follows the label through its wordings: none, one, several, and "x of y" while a search narrows
// the list. The second half checks that a selection belongs to a flow and not to a row number.
TEST_F(FlowListTest, TheCountAndTheSelectionAcrossASearch) {
    EXPECT_EQ(countText(), QStringLiteral("No flows"));
    importFlows({"http://one.test/only"});
    EXPECT_EQ(countText(), QStringLiteral("1 flow"));
    QTest::keyClicks(searchField(), QStringLiteral("nothing matches this"));
    EXPECT_EQ(countText(), QStringLiteral("0 of 1 flow"));
    searchField()->clear();
    core().setSelectedFlows({});
    // Goes through the command's action, as the menu would, and leaves an empty list for the
    // twelve flows that follow.
    CommandRouter::shared().action(QStringLiteral("clearFlows:"))->trigger();
    EXPECT_EQ(countText(), QStringLiteral("No flows"));

    std::vector<std::string> urls;
    for (int i = 0; i < 12; ++i) {
        // The remainder is 1 for 1, 5 and 9, so three of the twelve are API items. Row 5 is
        // "/api/item/5" and row 6 is "/page/6", one that will match the search and one that will
        // not.
        urls.push_back(i % 4 == 1 ? "http://shop.test/api/item/" + std::to_string(i) : "http://shop.test/page/" + std::to_string(i));
    }
    importFlows(urls);
    EXPECT_EQ(countText(), QStringLiteral("12 flows"));

    // A click selects; a control-click adds; the core hears each change.
    QTest::mouseClick(table()->viewport(), Qt::LeftButton, {}, rowCentre(5));
    ASSERT_EQ(core().selectedFlows().size(), 1u);
    EXPECT_EQ(core().selectedFlows()[0], rowFlow(5));
    // This second flow does not match the search below, so it has to drop out of the selection
    // while the first stays.
    QTest::mouseClick(table()->viewport(), Qt::LeftButton, Qt::ControlModifier, rowCentre(6));
    ASSERT_EQ(core().selectedFlows().size(), 2u);
    const std::shared_ptr<Flow> matching = rowFlow(5); // ".../api/item/5"
    saveGrab(controller->window(), QStringLiteral("two-selected"));

    // The search keeps the selected flow that still shows, by its id, at its new row.
    int reports = 0;
    QObject::connect(&core(), &QuorvelCore::selectedFlowsChanged, [&] { ++reports; });
    // Leading blanks and upper case are typed on purpose: the three lower-case "/api/" addresses
    // must still be found.
    QTest::keyClicks(searchField(), QStringLiteral("  API"));
    EXPECT_EQ(countText(), QStringLiteral("3 of 12 flows"));
    ASSERT_EQ(core().selectedFlows().size(), 1u);
    EXPECT_EQ(core().selectedFlows()[0], matching);
    // The table's own selection is checked beside the core's. The listed rows are now items 1, 5
    // and 9, so the flow that was in row 5 is in row 1.
    EXPECT_EQ(table()->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(table()->selectionModel()->selectedRows()[0].row(), model().rowOfFlow(matching->id()));
    saveGrab(controller->window(), QStringLiteral("searched"));

    // Another keystroke that lists the same rows reports nothing new.
    reports = 0;
    // The field now reads "  API/", which matches the same three addresses. The selection is
    // unchanged, so the core must not announce it again.
    QTest::keyClick(searchField(), Qt::Key_Slash);
    EXPECT_EQ(countText(), QStringLiteral("3 of 12 flows"));
    EXPECT_EQ(reports, 0);

    searchField()->clear();
    EXPECT_EQ(countText(), QStringLiteral("12 flows"));
    ASSERT_EQ(core().selectedFlows().size(), 1u);
    EXPECT_EQ(core().selectedFlows()[0], matching);
}

// Two recorded HTTPS flows and one imported WebSocket flow are put through the menu three ways:
// with a click inside the selection, on a row outside it, and below the last row.
TEST_F(FlowListTest, TheContextMenuReplaysHttpsRequestsInRowOrderAndNeverTheWebSocket) {
    TolvanTest::OriginServer origin([](const TolvanTest::ReceivedRequest&) { return TolvanTest::Reply::fixed(200, "secure"); },
                                    true);
    for (const char* path : {"/first", "/second"}) {
        TolvanTest::CurlRequest request = through(origin.url(path));
        // The request goes through a CONNECT tunnel, and the client does not check the certificate
        // it is shown there.
        request.tunnel = true;
        request.insecure = true;
        EXPECT_EQ(TolvanTest::performCurl(request).status, 200) << path;
    }
    ASSERT_TRUE(waitFor([&] { return model().rowCount() == 2 && rowFlow(1)->response(); }));
    // Imported, so nothing connects to this address; it becomes row 2, behind the two recorded
    // flows.
    importFlows({"wss://127.0.0.1:9/socket"});
    ASSERT_EQ(*rowFlow(0)->request()->url()->scheme(), "https");
    // Two requests have reached the origin so far, so the replayed ones will be at index 2 and 3.
    ASSERT_EQ(origin.requests().size(), 2u);

    table()->selectAll();
    // The clicked row is part of the selection, so the menu acts on all three flows, yet its title
    // counts two: the WebSocket flow is left out.
    list().openContextMenu(rowCentre(1));
    QMenu* menu = list().contextMenu();
    ASSERT_TRUE(waitFor([&] { return menu->isVisible(); }));
    std::vector<QString> titles;
    std::map<QString, QAction*> items;
    // Separators are skipped and the actions are kept by title, so the test can trigger one by
    // what the user reads.
    for (QAction* item : menu->actions()) {
        if (item->isSeparator()) continue;
        titles.push_back(item->text());
        items[item->text()] = item;
    }
    EXPECT_EQ(titles, (std::vector<QString>{"Delete", "Edit and Replay...", "Replay 2 Requests", "Compose New..."}));
    for (const auto& [title, item] : items) EXPECT_TRUE(item->isEnabled()) << title.toStdString();
    saveGrab(menu, QStringLiteral("menu"));
    items["Replay 2 Requests"]->trigger();
    menu->hide();

    // Both reach the origin, sent in row order: the proxy numbers the replayed flows in that order
    // (the two connections to the origin may then finish in either order).
    ASSERT_TRUE(origin.waitForRequests(4));
    const auto requests = origin.requests();
    EXPECT_EQ((std::set<std::string>{requests[2].target, requests[3].target}), (std::set<std::string>{"/first", "/second"}));
    ASSERT_TRUE(waitFor([&] { return model().rowCount() == 5; })) << "the replays are recorded as new flows";
    // A map keyed by id sorts the two new flows by number, so its first entry is the replay that
    // was sent first, whatever order they have in the list.
    std::map<std::int64_t, std::string> replayed;
    for (int row = 3; row < 5; ++row) replayed[rowFlow(row)->id()] = rowFlow(row)->request()->url()->pathName();
    EXPECT_EQ(replayed.begin()->second, "/first");
    EXPECT_EQ(replayed.rbegin()->second, "/second");

    // A context click on a row outside the selection acts on that row alone.
    table()->selectRow(0);
    // Row 0 is selected and row 2 is clicked, so the titles must be those for the WebSocket flow:
    // without Replay, although the selected flow could be replayed.
    list().openContextMenu(rowCentre(2));
    ASSERT_TRUE(waitFor([&] { return menu->isVisible(); }));
    titles.clear();
    for (QAction* item : menu->actions()) {
        if (!item->isSeparator()) titles.push_back(item->text());
    }
    EXPECT_EQ(titles, (std::vector<QString>{"Delete", "Edit and Replay...", "Compose New..."})) << "a wss flow is not replayed";
    // Edit and replay opens a composer on a copy of the clicked row's request; the row stays as it was.
    const std::shared_ptr<Flow> clicked = rowFlow(2);
    for (QAction* item : menu->actions()) {
        if (item->text() == QStringLiteral("Edit and Replay...")) item->trigger();
    }
    const auto& composers = controller->composerWindowContainer().windows();
    ASSERT_EQ(composers.size(), 1u);
    const std::shared_ptr<Flow> composed = composers.front()->singleMain()->flow();
    ASSERT_TRUE(composed);
    // The composer must work on an object of its own; if it shared the recorded flow, editing
    // would change the history.
    EXPECT_NE(composed, clicked);
    EXPECT_EQ(composed->request()->url()->pathName(), "/socket");
    EXPECT_EQ(rowFlow(2), clicked);
    composers.front()->close();
    menu->hide();
    list().openContextMenu(rowCentre(2));
    ASSERT_TRUE(waitFor([&] { return menu->isVisible(); }));
    // Delete is the first item, as the titles above show. It removes the clicked row alone, so
    // five rows become four.
    menu->actions().front()->trigger();
    menu->hide();
    EXPECT_EQ(model().rowCount(), 4);
    EXPECT_EQ(rowOfPath("/socket"), -1);
    EXPECT_EQ(table()->selectionModel()->selectedRows().size(), 1) << "the selection stays";
    EXPECT_EQ(core().selectedFlows().size(), 1u);

    // Below the last row: no "Edit and Replay...", and the menu acts on the selection.
    list().openContextMenu(QPoint(10, table()->viewport()->height() - 5));
    ASSERT_TRUE(waitFor([&] { return menu->isVisible(); }));
    // actions() also holds the separators, so this index is not a position in the list of titles
    // used above.
    EXPECT_EQ(menu->actions()[2]->text(), QStringLiteral("Replay"));
    menu->hide();
}

// A replay the proxy would take in without a flow to show for it (a tunnel's CONNECT, a request
// for the proxy's own pages, as another tool's HAR file may hold them) says why in an alert and
// in the log; the rest of a replay of several goes, and the alert counts what did not.
TEST_F(FlowListTest, AReplayThatCannotBeSentSaysWhy) {
    TolvanTest::OriginServer origin([](const TolvanTest::ReceivedRequest&) { return TolvanTest::Reply::fixed(200, "ok"); });
    TolvanTest::TemporaryFolder folder;
    const auto file = folder.path() / "tool.har";
    // Builds one entry as JSON text. Method and address are pasted in as they are, so they must
    // not contain quotes or backslashes.
    const auto entry = [](const std::string& method, const std::string& url) {
        return R"({"startedDateTime":"2024-05-02T09:14:03Z","time":1,"request":{"method":")" + method + R"(","url":")" +
               url + R"(","httpVersion":"HTTP/1.1","headers":[]},"response":{"status":200,"httpVersion":"HTTP/1.1"}})";
    };
    // The order of the entries is the order of the rows: the CONNECT in row 0, the proxy's own
    // page in row 1, the origin's address in row 2.
    TolvanTest::writeFile(file, R"({"log":{"version":"1.2","creator":{"name":"Another Proxy","version":"5"},"entries":[)" +
                                    entry("CONNECT", "https://a.test:443") + "," + entry("GET", "http://tolvan.proxy/") +
                                    "," + entry("GET", origin.url("/ok")) + "]}}");
    // The call gives back what went wrong, so an empty result means that the file was read in
    // full.
    ASSERT_TRUE(FileImport::importFiles(store(), {file}).empty());
    ASSERT_TRUE(waitFor([&] { return model().rowCount() == 3; }));

    // The alert is a window of its own, so it is looked for among the top-level widgets. Null
    // after the wait means that none was shown.
    const auto openAlert = [&]() -> QMessageBox* {
        QMessageBox* found = nullptr;
        waitFor([&] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (auto* alert = qobject_cast<QMessageBox*>(widget); alert && alert->isVisible()) found = alert;
            }
            return found != nullptr;
        });
        return found;
    };
    // Finds the item by its title, which differs with the number of flows. The lambda returns
    // nothing because the ASSERT macros inside leave it with a plain return.
    const auto replayFromMenu = [&](int clickedRow, const QString& title) {
        list().openContextMenu(rowCentre(clickedRow));
        ASSERT_TRUE(waitFor([&] { return list().contextMenu()->isVisible(); }));
        QAction* replay = nullptr;
        for (QAction* item : list().contextMenu()->actions()) {
            if (item->text() == title) replay = item;
        }
        ASSERT_TRUE(replay);
        EXPECT_TRUE(replay->isEnabled());
        replay->trigger();
        list().contextMenu()->hide();
    };

    // Set up before the first replay, so that the reasons written to the log are caught.
    TolvanTest::LogRecorder log;
    // The reasons are kept in one table because the alert for several flows below must repeat them
    // word for word.
    const struct {
        int row;
        const char* why;
    } alone[] = {
        {0, "A CONNECT request opens a tunnel for the client that sends it; Tolvan does not send one again."},
        {1, "Requests for tolvan.proxy are answered by Tolvan itself and are not recorded."},
    };
    for (const auto& c : alone) {
        SCOPED_TRACE(c.why);
        // The row is both selected and clicked, so there is one target and the item reads "Replay"
        // without a number.
        table()->selectRow(c.row);
        replayFromMenu(c.row, QStringLiteral("Replay"));
        QMessageBox* alert = openAlert();
        ASSERT_TRUE(alert) << "nothing said";
        EXPECT_EQ(alert->text(), QStringLiteral("The request could not be sent."));
        EXPECT_EQ(alert->informativeText().toStdString(), c.why);
        saveGrab(alert, QStringLiteral("alone-%1").arg(c.row));
        // Closed before the next round; otherwise openAlert would find this one again and take it
        // for the new one.
        alert->close();
        TolvanWindowTest::processEvents();
        EXPECT_NE(log.text().find(c.why), std::string::npos) << log.text();
    }

    // All three: the origin's request goes, the other two are named.
    table()->selectAll();
    replayFromMenu(2, QStringLiteral("Replay 3 Requests"));
    QMessageBox* alert = openAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->text(), QStringLiteral("2 of 3 requests could not be sent."));
    // One paragraph for each flow that was not sent, in row order, each with its address before
    // the reason.
    EXPECT_EQ(alert->informativeText(),
              QStringLiteral("https://a.test:443: %1\n\nhttp://tolvan.proxy/: %2").arg(alone[0].why, alone[1].why));
    saveGrab(alert, QStringLiteral("several"));
    alert->close();
    ASSERT_TRUE(origin.waitForRequests(1));
    EXPECT_EQ(origin.requests()[0].target, "/ok");
    ASSERT_TRUE(waitFor([&] { return model().rowCount() == 4; })) << "the one sent is recorded";
    // Another turn for late work, then the count is taken again: the origin must have seen one
    // request and not a second one for the flows that were refused.
    TolvanWindowTest::processEvents();
    EXPECT_EQ(origin.requests().size(), 1u);
}

// Compares the quick yes-or-no answers, which enable the commands, with the lists of flows the
// commands would work on. If they disagreed, an enabled item could act on nothing.
TEST_F(FlowListTest, ReplayAndEditEnablingAgreesWithTheTargetFlows) {
    // Row 0 is wss, 1 http, 2 ftp and 3 https; the cases below refer to these numbers. Rows 1 and
    // 3 can be replayed.
    importFlows({"wss://a.test/socket", "http://a.test/one", "ftp://a.test/file", "https://a.test/two"});
    struct Case {
        const char* what;
        std::vector<int> selected;
        int clicked; // -1: no context click
        bool replay;
        bool target;
    };
    // One replayable flow among the targets is enough. A click inside the selection keeps the
    // whole selection as target: {0, 3} clicked at 3 can be replayed. A click outside replaces it:
    // {1, 3} clicked at 2 leaves just the ftp flow, which cannot.
    const Case cases[] = {
        {"nothing selected", {}, -1, false, false},
        {"only the WebSocket", {0}, -1, false, true},
        {"WebSocket and ftp", {0, 2}, -1, false, true},
        {"one http row", {1}, -1, true, true},
        {"every row", {0, 1, 2, 3}, -1, true, true},
        {"a click inside the selection", {0, 3}, 3, true, true},
        {"a click on https outside a WebSocket selection", {0}, 3, true, true},
        {"a click on ftp outside an http selection", {1, 3}, 2, false, true},
        {"a click with nothing selected", {}, 0, false, true},
    };
    for (const Case& test : cases) {
        // The selection is set through the model, so a case can start with nothing selected and no
        // state is left over from the case before.
        QItemSelection selection;
        for (int row : test.selected) selection.select(model().index(row, 0), model().index(row, 0));
        table()->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        if (test.clicked >= 0) {
            list().openContextMenu(rowCentre(test.clicked));
            ASSERT_TRUE(waitFor([&] { return list().contextMenu()->isVisible(); })) << test.what;
        }
        // The quick answers give what listing the flows gives.
        EXPECT_EQ(list().canPerform(Commands::replay), test.replay) << test.what;
        EXPECT_EQ(!list().replayableFlows().empty(), test.replay) << test.what;
        EXPECT_EQ(list().hasTargetFlows(), test.target) << test.what;
        EXPECT_EQ(!list().targetFlows().empty(), test.target) << test.what;
        if (test.clicked >= 0) {
            list().contextMenu()->hide();
            // The clicked row is forgotten some time after the menu has closed. The next case must
            // not start before that, or the old row would still decide its targets.
            ASSERT_TRUE(waitFor([&] { return list().clickedRow() == -1; })) << test.what;
        }
    }
}

// A first Delete with nothing selected must leave the list alone; the second removes two of the
// four flows together.
TEST_F(FlowListTest, DeleteRemovesTheSelectionAtOnce) {
    importFlows({"http://a.test/1", "http://a.test/2", "http://a.test/3", "http://a.test/4"});
    table()->setFocus();
    QTest::keyClick(table(), Qt::Key_Delete);
    EXPECT_EQ(model().rowCount(), 4) << "nothing selected, nothing removed";
    EXPECT_TRUE(core().selectedFlows().empty());

    QTest::mouseClick(table()->viewport(), Qt::LeftButton, {}, rowCentre(1));
    // Shift extends from the row clicked before, so rows 1 and 2 are selected, which are "/2" and
    // "/3".
    QTest::mouseClick(table()->viewport(), Qt::LeftButton, Qt::ShiftModifier, rowCentre(2));
    ASSERT_EQ(core().selectedFlows().size(), 2u);
    int listChanges = 0;
    // Counts the changes the store announces, not the rows. Two separate removals would give the
    // same list in the end but two changes here. The observer is removed again right after the
    // key, as it refers to a local variable.
    const auto observerId = store().flows().addObserver([&](const CoreTolvan::OrderedDictionaryChange&) { ++listChanges; });
    QTest::keyClick(table(), Qt::Key_Delete);
    store().flows().removeObserver(observerId);
    EXPECT_EQ(listChanges, 1) << "one change for the whole selection";
    EXPECT_EQ(listedPaths(), (std::vector<std::string>{"/1", "/4"}));
    EXPECT_TRUE(core().selectedFlows().empty());
    EXPECT_EQ(countText(), QStringLiteral("2 flows"));
}

namespace {

// What the heap holds in use, every arena counted.
std::int64_t heapInUse() {
    // Large blocks are mapped on their own and counted in hblkhd, the others in uordblks. Bodies
    // of megabytes may be in either, so both are added.
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
}

// The heap in use once the window has done what it had to (a viewer filling in, for one).
std::int64_t settledHeapInUse() {
    // Gives the event loop up to 40 turns of 50 ms, about two seconds, and returns as soon as two
    // readings in a row differ by less than 256 KiB. If the heap does not settle, the last reading
    // is returned.
    std::int64_t last = heapInUse();
    for (int i = 0; i < 40; ++i) {
        // The condition is false on purpose: the wait is used to let the window work for its whole
        // 50 ms.
        TolvanWindowTest::waitFor([] { return false; }, std::chrono::milliseconds(50));
        const std::int64_t now = heapInUse();
        if (std::abs(now - last) < 256 * 1024) return now;
        last = now;
    }
    return last;
}

// What keeps a flow's memory: the flow, its messages and their bodies.
struct FlowHold {
    // Weak pointers, so that watching does not itself keep anything alive. Messages and bodies are
    // watched apart from the flow, because a viewer could hold on to one of them after the flow is
    // gone.
    std::weak_ptr<Flow> flow;
    std::weak_ptr<Flow::HttpRequest> request;
    std::weak_ptr<Flow::HttpResponse> response;
    std::weak_ptr<FlowHttpMessageBody> requestBody;
    std::weak_ptr<FlowHttpMessageBody> responseBody;

    // The flow must have its response by now, since the response's body is reached through it.
    explicit FlowHold(const std::shared_ptr<Flow>& held)
        : flow(held), request(held->request()), response(held->response()), requestBody(held->request()->body()),
          responseBody(held->response()->body()) {}
    bool letGo() const {
        return flow.expired() && request.expired() && response.expired() && requestBody.expired() && responseBody.expired();
    }
};

} // namespace

// Deleting flows, whichever way they were chosen and whatever showed them (the single-flow pane
// with its viewers, the page of several, the statistics popover), and clearing the list let go of
// them everywhere: nothing of theirs outlives them and the heap gives back about their bodies.
TEST_F(FlowListTest, DeletedAndClearedFlowsAreLetGoByEveryView) {
    // One flow carries 256 KiB up and 2 MiB down, 2304 KiB together: large enough to stand out
    // from the window's own use of memory.
    constexpr std::size_t sent = 256 * 1024;
    constexpr std::size_t answered = 2 * 1024 * 1024;
    const std::string answer(answered, 'a');
    TolvanTest::OriginServer origin([&](const TolvanTest::ReceivedRequest&) {
        return TolvanTest::Reply::fixed(200, answer, {{"Content-Type", "text/plain"}});
    });
    constexpr int count = 10;
    // Sent one after the other, so the rows come in the order "/0" to "/9" and the steps below can
    // name them.
    for (int i = 0; i < count; ++i) {
        auto request = through(origin.url("/" + std::to_string(i)));
        request.method = "POST";
        request.body = std::string(sent, 'u');
        ASSERT_EQ(TolvanTest::performCurl(request).status, 200);
    }
    ASSERT_TRUE(waitFor([&] {
        return model().rowCount() == count && rowFlow(count - 1)->status() == Flow::Status::responseEnd;
    }));
    // The shared pointers used here are temporary and gone at the end of each statement; the map
    // itself owns no flow.
    std::map<std::string, FlowHold> holds;
    for (int row = 0; row < count; ++row) holds.emplace(rowFlow(row)->request()->url()->pathName(), FlowHold(rowFlow(row)));
    // Shown in full, the flow's viewers read its bodies.
    QTest::mouseClick(table()->viewport(), Qt::LeftButton, {}, rowCentre(0));
    ASSERT_TRUE(waitFor([&] { return core().selectedFlows().size() == 1; }));
    ASSERT_TRUE(waitFor([&] { return visibleChild<FlowInspectorViewController>(controller->window()) != nullptr; }));
    TolvanWindowTest::processEvents();
    saveGrab(controller->window(), QStringLiteral("before-deleting"));
    // The statistics popover, opened on the selection and closed.
    QToolButton* statistics = controller->toolbarController().statisticsButton();
    // Opened and closed before any deletion, so that the popover too has had the flows in hand and
    // must have let go of them.
    QTest::mouseClick(statistics, Qt::LeftButton);
    TolvanWindowTest::processEvents();
    QTest::mouseClick(statistics, Qt::LeftButton);

    // Checks three things: the named flows are gone, the heap fell by a fitting amount, and the
    // other flows are still there. Callers take the reading of the heap just before they delete,
    // and erase the names from the map afterwards.
    auto expectLetGo = [&](const std::vector<std::string>& paths, const char* how, std::int64_t heapBefore) {
        const bool gone = waitFor([&] {
            return std::all_of(paths.begin(), paths.end(), [&](const std::string& path) { return holds.at(path).letGo(); });
        });
        EXPECT_TRUE(gone) << how << ": a deleted flow is still held";
        const std::int64_t bodies = static_cast<std::int64_t>(paths.size() * (sent + answered));
        // Three quarters of the bodies' size are asked for, since other allocations move the heap
        // as well. For one flow that is 1728 of 2304 KiB, for three 5184 of 6912 KiB.
        EXPECT_GT(heapBefore - heapInUse(), bodies * 3 / 4) << how << ": the heap gives back about the bodies";
        // A deletion that took too much would also free memory, so the flows that were not named
        // must still be alive.
        for (const auto& [path, hold] : holds) {
            if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
                EXPECT_FALSE(hold.flow.expired()) << path;
            }
        }
    };
    table()->setFocus();
    ASSERT_TRUE(waitFor([&] { return table()->hasFocus(); }));

    // The one flow shown in full, with the Delete key.
    std::int64_t heap = settledHeapInUse();
    QTest::keyClick(table(), Qt::Key_Delete);
    expectLetGo({"/0"}, "Delete on the flow shown", heap);
    holds.erase("/0");

    // The oldest three with Home and Shift+Down, shown as a count, with the Delete key.
    QTest::keyClick(table(), Qt::Key_Home);
    // Home selects the first row and each Shift+Down adds one, which makes three.
    QTest::keyClick(table(), Qt::Key_Down, Qt::ShiftModifier);
    QTest::keyClick(table(), Qt::Key_Down, Qt::ShiftModifier);
    ASSERT_EQ(core().selectedFlows().size(), 3u);
    // The page for several flows must be showing, as it is one of the views whose hold on them is
    // tested.
    ASSERT_TRUE(waitFor([&] { return controller->mainViewController()->currentWidget() ==
                                     controller->mainViewController()->mutilSelectionController(); }));
    heap = settledHeapInUse();
    QTest::keyClick(table(), Qt::Key_Delete);
    expectLetGo({"/1", "/2", "/3"}, "Delete on a selection", heap);
    for (const char* path : {"/1", "/2", "/3"}) holds.erase(path);

    // The context menu's Delete on a row outside the selection, the selected one shown in full.
    QTest::keyClick(table(), Qt::Key_Home);
    // "/0" to "/3" are gone, so Home has selected "/4", and row 1, clicked below, is "/5".
    ASSERT_EQ(listedPaths().front(), "/4");
    heap = settledHeapInUse();
    list().openContextMenu(rowCentre(1));
    ASSERT_TRUE(waitFor([&] { return list().contextMenu()->isVisible(); }));
    QAction* deleteItem = nullptr;
    for (QAction* item : list().contextMenu()->actions()) {
        if (item->text() == QStringLiteral("Delete")) deleteItem = item;
    }
    ASSERT_TRUE(deleteItem);
    deleteItem->trigger();
    list().contextMenu()->hide();
    expectLetGo({"/5"}, "the context menu's Delete", heap);
    holds.erase("/5");
    // "/4" is still selected: the menu deleted the clicked row and not the selection.
    ASSERT_EQ(core().selectedFlows().size(), 1u);

    // Clear Flows with a page of flows selected (Shift+PageDown).
    QTest::keyClick(table(), Qt::Key_PageDown, Qt::ShiftModifier);
    // How many rows a page holds depends on the height of the list, so more than one is all that
    // is asked for.
    ASSERT_GT(core().selectedFlows().size(), 1u);
    std::vector<std::string> rest;
    // The map has been kept in step with the deletions, so what it still names is what Clear Flows
    // has to free.
    for (const auto& [path, hold] : holds) rest.push_back(path);
    heap = settledHeapInUse();
    CommandRouter::shared().action(Commands::clearFlows)->trigger();
    expectLetGo(rest, "Clear Flows", heap);
    saveGrab(controller->window(), QStringLiteral("after-clearing"));
}

TEST_F(FlowListTest, FollowsTheNewestUntilScrolledUpAndTheToggleBringsItBack) {
    // A low window, so that the 30 flows below do not all fit and the list has something to
    // scroll.
    controller->window()->resize(1080, 600);
    QToolButton* toggle = flowList().toolbarController().nowToggler();
    EXPECT_TRUE(flowList().stickToNewest());
    EXPECT_TRUE(toggle->isChecked());
    QScrollBar* bar = table()->verticalScrollBar();
    // Every change of the bar's value is counted, which shows how often the list moved and not
    // just where it ended up.
    int scrolls = 0;
    QObject::connect(bar, &QScrollBar::valueChanged, [&] { ++scrolls; });

    // Flows announced one per turn of the event loop: the list stays at its end.
    for (int i = 0; i < 30; ++i) {
        importFlows({"http://follow.test/" + std::to_string(i)});
        TolvanWindowTest::processEvents();
        // As long as all rows fit, value and maximum are both 0 and this holds trivially; the
        // check after the loop makes sure that the list did outgrow its height.
        ASSERT_EQ(bar->value(), bar->maximum()) << i;
    }
    ASSERT_GT(bar->maximum(), 0);
    // Many in one turn: one scroll.
    scrolls = 0;
    std::vector<std::string> burst;
    for (int i = 0; i < 100; ++i) burst.push_back("http://burst.test/" + std::to_string(i));
    // A hundred separate additions with no turn of the event loop between them; the scrolling is
    // expected once, when the loop next runs.
    for (const auto& url : burst) importFlows({url});
    TolvanWindowTest::processEvents();
    EXPECT_EQ(scrolls, 1);
    EXPECT_EQ(bar->value(), bar->maximum());
    saveGrab(controller->window(), QStringLiteral("following"));

    // The user scrolls up: following stops, the toggle goes off, new flows leave the list alone.
    bar->setValue(0);
    // Moving the bar off its end is what stops the following, so it counts as the user's doing
    // even when set by code.
    EXPECT_FALSE(flowList().stickToNewest());
    EXPECT_FALSE(toggle->isChecked());
    importFlows({"http://follow.test/late"});
    TolvanWindowTest::processEvents();
    EXPECT_EQ(bar->value(), 0);

    // The toggle scrolls to the newest and turns on again; clicked while on, it stops following.
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_TRUE(flowList().stickToNewest());
    EXPECT_TRUE(toggle->isChecked());
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_FALSE(flowList().stickToNewest());
    // The bar is at its end here. Another flow raises the maximum, so an unchanged value now means
    // that the list did not follow.
    const int before = bar->value();
    importFlows({"http://follow.test/later"});
    TolvanWindowTest::processEvents();
    EXPECT_EQ(bar->value(), before);
}

// Uses 400 flows, far more than fit, so that reaching either end really needs scrolling.
TEST_F(FlowListTest, HomeAndEndSelectTheFirstAndTheLastFlowAndShiftExtends) {
    std::vector<std::string> urls;
    for (int i = 0; i < 400; ++i) urls.push_back("http://keys.test/" + std::to_string(i));
    importFlows(urls);
    const int last = model().rowCount() - 1;
    table()->setFocus();
    ASSERT_TRUE(waitFor([&] { return table()->hasFocus(); }));
    // Translates the core's selection back into rows. The vectors are compared as they are, so the
    // core must also report the flows in row order.
    const auto selectedRows = [&] {
        std::vector<int> rows;
        for (const auto& flow : core().selectedFlows()) rows.push_back(model().rowOfFlow(flow->id()));
        return rows;
    };
    // Both ends are included: range(1, 3) is 1, 2, 3.
    const auto range = [](int from, int to) {
        std::vector<int> rows;
        for (int row = from; row <= to; ++row) rows.push_back(row);
        return rows;
    };

    // In order: each key acts on what the one before it left.
    struct Step {
        const char* what;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        std::vector<int> selected;
        int current;
    };
    // The last step shows the anchor: with rows 1 to 399 selected from row 1, Shift+Home turns the
    // range round to rows 0 and 1 instead of selecting everything.
    const std::vector<Step> steps{
        {"End with nothing selected", Qt::Key_End, {}, {last}, last},
        {"Home", Qt::Key_Home, {}, {0}, 0},
        {"Ctrl+End", Qt::Key_End, Qt::ControlModifier, {last}, last},
        {"Ctrl+Home", Qt::Key_Home, Qt::ControlModifier, {0}, 0},
        {"Down to the second", Qt::Key_Down, {}, {1}, 1},
        {"Shift+End from the second", Qt::Key_End, Qt::ShiftModifier, range(1, last), last},
        {"Shift+Home keeps the second as anchor", Qt::Key_Home, Qt::ShiftModifier, range(0, 1), 0},
    };
    for (const Step& step : steps) {
        QTest::keyClick(table(), step.key, step.modifiers);
        EXPECT_EQ(selectedRows(), step.selected) << step.what;
        EXPECT_EQ(table()->currentIndex().row(), step.current) << step.what;
        // The current row's rectangle must lie in the viewport completely; a row cut off at the
        // edge would not pass.
        const QRect shown = table()->visualRect(model().index(step.current, 0));
        EXPECT_TRUE(table()->viewport()->rect().contains(shown)) << step.what << ": the row is scrolled into view";
    }
    QTest::keyClick(table(), Qt::Key_End);
    saveGrab(controller->window(), QStringLiteral("end"));
}

// Sends the same key to different widgets and checks where the focus goes each time: to a body
// viewer's own find bar, to the list's search field, or nowhere.
TEST_F(FlowListTest, FindGoesToTheFindBarOfTheFocusedBodyViewerAndElsewhereToTheSearchField) {
    const auto body = [](std::string_view text) {
        return BodyContent::data(Flow::HttpMessage::Body::Bytes(text.begin(), text.end()));
    };
    // The flow is put together by hand with a text request and a JSON response, so two different
    // viewers are on screen at once. Both bodies contain the word searched for.
    auto request = Flow::HttpRequest::make("http://find.test/items", "POST", {{"Content-Type", "text/plain"}}, "HTTP/1.1");
    request->setBodyContent(body("one two needle"));
    auto flow = Flow::make(-1, request, std::nullopt);
    auto response = Flow::HttpResponse::make(200, {{"Content-Type", "application/json"}}, "OK", "HTTP/1.1", nullptr);
    response->setBodyContent(body(R"({"a": 1, "name": "needle"})"));
    flow->setResponse(response);
    store().addFlows({flow}, Flow::Origin::imported("find.har"));
    QTest::mouseClick(table()->viewport(), Qt::LeftButton, {}, rowCentre(0));
    ASSERT_EQ(core().selectedFlows().size(), 1u);

    // The viewers the inspector shows for the selected flow: the request's text, the response's JSON.
    TextViewerController* text = nullptr;
    JSONOutlineViewController* outline = nullptr;
    // Both viewers have to be visible before either is used, as they are set up some time after
    // the click.
    ASSERT_TRUE(waitFor([&] {
        text = visibleChild<TextViewerController>(controller->window());
        outline = visibleChild<JSONOutlineViewController>(controller->window());
        return text && outline;
    }));
    CodeEditorView* code = text->findChild<CodeEditorView*>();

    struct Case {
        const char* viewer;
        QWidget* focus;
        QWidget* host;
    };
    // "focus" is the widget that gets the key, "host" the viewer in which the find bar is looked
    // for. They differ because the key is pressed in an inner widget.
    for (const Case& c : {Case{"text", code, text}, Case{"JSON", outline->outlineView(), outline}}) {
        c.focus->setFocus();
        ASSERT_TRUE(waitFor([&] { return c.focus->hasFocus(); })) << c.viewer;
        QTest::keyClick(c.focus, Qt::Key_F, Qt::ControlModifier);
        auto* bar = c.host->findChild<FindBar*>();
        ASSERT_NE(bar, nullptr) << c.viewer << " has a find bar";
        EXPECT_TRUE(bar->isVisible()) << c.viewer;
        EXPECT_EQ(QApplication::focusWidget(), bar->searchField()) << c.viewer;
        // Typed into whatever has the focus, as a user would; if the focus had gone to the search
        // field, the checks below would find the word there.
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("needle"));
        saveGrab(controller->window(), QString::fromLatin1(c.viewer));
        // The list and its filter are left alone.
        EXPECT_EQ(bar->searchField()->text(), QStringLiteral("needle")) << c.viewer;
        EXPECT_TRUE(searchField()->text().isEmpty()) << c.viewer;
        // "1 flow" and not "1 of 1 flow" shows that no search is active on the list.
        EXPECT_EQ(countText(), QStringLiteral("1 flow")) << c.viewer;
        EXPECT_EQ(core().selectedFlows().size(), 1u) << c.viewer;
    }

    // Find Next from the viewer goes to its bar: the text selects the match, the outline its row.
    const QKeySequence next = CommandRouter::shared().action(QStringLiteral("findNext:"))->shortcut();
    // The key is taken from the command itself, so the test goes on working with another shortcut,
    // as long as there is one.
    ASSERT_FALSE(next.isEmpty());
    code->setFocus();
    ASSERT_TRUE(waitFor([&] { return code->hasFocus(); }));
    QTest::keySequence(code, next);
    EXPECT_EQ(code->selectedText(), QStringLiteral("needle"));
    outline->outlineView()->setFocus();
    ASSERT_TRUE(waitFor([&] { return outline->outlineView()->hasFocus(); }));
    QTest::keySequence(outline->outlineView(), next);
    // The word is the value of "name" in the response, so the outline must have selected that row.
    EXPECT_EQ(outline->selectedKeyPathLabel()->text(), QStringLiteral("root.name"));

    // From the list, Find still puts the focus into the search field.
    table()->setFocus();
    ASSERT_TRUE(waitFor([&] { return table()->hasFocus(); }));
    QTest::keyClick(table(), Qt::Key_F, Qt::ControlModifier);
    EXPECT_EQ(QApplication::focusWidget(), searchField());

    // A composer has the same keys for its body; elsewhere in it Find leaves the main window alone.
    ComposerWindow* composer = controller->composeNewFlow(nullptr);
    // The composer is a second window and must be the active one, or its widgets would not get the
    // focus.
    QApplication::setActiveWindow(composer);
    TextViewerController* composed = nullptr;
    ASSERT_TRUE(waitFor([&] { return (composed = visibleChild<TextViewerController>(composer)) != nullptr; }));
    CodeEditorView* composedCode = composed->findChild<CodeEditorView*>();
    composedCode->setFocus();
    ASSERT_TRUE(waitFor([&] { return composedCode->hasFocus(); }));
    QTest::keyClick(composedCode, Qt::Key_F, Qt::ControlModifier);
    EXPECT_EQ(QApplication::focusWidget(), composed->findChild<FindBar*>()->searchField());
    QLineEdit* url = nullptr;
    // The composer's find bar is open by now and has a visible line edit too, so those inside a
    // find bar are left out of the search for the address field.
    for (QLineEdit* edit : composer->findChildren<QLineEdit*>()) {
        if (edit->isVisible() && !qobject_cast<FindBar*>(edit->parentWidget())) url = edit;
    }
    ASSERT_NE(url, nullptr);
    url->setFocus();
    ASSERT_TRUE(waitFor([&] { return url->hasFocus(); }));
    QTest::keyClick(url, Qt::Key_F, Qt::ControlModifier);
    TolvanWindowTest::processEvents(); // a window brought forward is active only once the platform says so
    EXPECT_EQ(QApplication::focusWidget(), url);
    EXPECT_EQ(QApplication::activeWindow(), composer);
}

} // namespace

// While memory is short (a headroom the test sets): the notice above the table appears once and
// says what is going on and how to free memory, with the exchanges not recorded at all; flows
// without their bodies say so in the inspector and are not replayed (they would go without their
// bodies); every client gets its whole answer; a Clear frees memory and the notice goes.
TEST_F(FlowListTest, AMemoryNoticeShowsWhileBodiesAreNotKeptAndAClearEndsIt) {
    constexpr std::uintmax_t MiB = std::uintmax_t(1) << 20;
    // Shared with the reader function, which the store keeps beyond the end of this test's body,
    // and atomic since it may be read on another thread. It starts with plenty of room.
    auto headroom = std::make_shared<std::atomic<std::uintmax_t>>(900 * MiB);
    // The second value is the rest of 1000 MiB, so the two readings move against each other: 900
    // and 100 at the start, 300 and 700, then 100 and 900.
    store().setMemoryReader([headroom] { return RecordingMemory::Reading{headroom->load(), 1000 * MiB - headroom->load()}; });
    // Sleeps for one reading interval after the change, so that the next exchange is judged by the
    // new value and not by an earlier reading.
    auto setHeadroom = [&](std::uintmax_t mebibytes) {
        *headroom = mebibytes * MiB;
        std::this_thread::sleep_for(RecordingMemory::readingInterval);
    };
    std::vector<std::string> logged;
    std::mutex logMutex;
    // Lines may be logged from other threads than the test's, so the list has a mutex of its own.
    CoreTolvan::setLogObserver([&](std::string_view line) {
        std::lock_guard lock(logMutex);
        logged.emplace_back(line);
    });
    const std::string answer(300 * 1024, 'a');
    TolvanTest::OriginServer origin([&](const TolvanTest::ReceivedRequest&) { return TolvanTest::Reply::fixed(200, answer); });
    // Sends 100 KiB and gets 300 KiB back, so both directions have a body that can be dropped.
    auto post = [&](const std::string& path) {
        auto request = through(origin.url(path));
        request.method = "POST";
        request.body = std::string(100 * 1024, 'u');
        return TolvanTest::performCurl(request);
    };
    // Whatever modifiers an earlier key click left in the application's state.
    auto selectOnly = [&](int row) {
        // Selects through the selection model and not by a click, so that no key state can turn
        // this into an extension of the old selection.
        table()->selectionModel()->setCurrentIndex(table()->model()->index(row, 0),
                                                   QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    };
    MemoryNoticeController& notice = flowList().memoryNoticeController();
    QWidget* bar = notice.view();

    EXPECT_EQ(post("/kept").body, answer);
    ASSERT_TRUE(waitFor([&] { return model().rowCount() == 1 && rowFlow(0)->status() == Flow::Status::responseEnd; }));
    EXPECT_FALSE(bar->isVisible());

    setHeadroom(300);
    // The client still gets every byte: what is not kept is the recorded copy, not the traffic.
    EXPECT_EQ(post("/without-bodies").body, answer);
    ASSERT_TRUE(waitFor([&] { return model().rowCount() == 2 && rowFlow(1)->status() == Flow::Status::responseEnd; }));
    ASSERT_TRUE(waitFor([&] { return bar->isVisible(); }));
    EXPECT_EQ(notice.noticeLabel()->text(),
              "Memory is short, so new flows are recorded without their bodies. Free memory with Clear Flows (Ctrl+K) "
              "or by deleting flows; recording resumes once it is free.");
    EXPECT_EQ(rowFlow(0)->response()->body()->data().size(), answer.size()) << "kept before stays";
    selectOnly(1);
    FlowInspectorViewController* inspector = nullptr;
    ASSERT_TRUE(waitFor([&] { return (inspector = visibleChild<FlowInspectorViewController>(controller->window())); }));
    ASSERT_TRUE(inspector);
    auto* connection = static_cast<ConnectionSection*>(inspector->section(QStringLiteral("connection")));
    using Key = ConnectionSection::Key;
    // This line is hidden for a flow whose body was kept, as the check on row 0 below shows, so
    // its appearance is itself the sign to wait for.
    ASSERT_TRUE(waitFor([&] { return !connection->table()->line(Key::responseBody)->isHidden(); }));
    EXPECT_EQ(connection->table()->line(Key::requestBody)->valueLabel()->value(), "Not kept for want of memory");
    EXPECT_EQ(connection->table()->line(Key::responseBody)->valueLabel()->value(), "Not kept for want of memory");
    EXPECT_FALSE(list().canPerform(Commands::replay)) << "its request would go without its body";
    saveGrab(controller->window(), QStringLiteral("bodies-not-kept"));
    selectOnly(0);
    EXPECT_TRUE(waitFor([&] { return connection->table()->line(Key::responseBody)->isHidden(); }))
        << core().selectedFlows().size() << " selected";
    EXPECT_TRUE(list().canPerform(Commands::replay));

    // Short even of room for heads: served, not listed, counted in the same notice.
    setHeadroom(100);
    // At this level the exchange is not recorded at all, but the client must be answered as
    // before.
    for (const char* path : {"/unrecorded-1", "/unrecorded-2"}) EXPECT_EQ(post(path).body, answer);
    EXPECT_TRUE(waitFor([&] { return notice.noticeLabel()->text().contains("2 exchanges were not recorded at all"); }))
        << notice.noticeLabel()->text().toStdString();
    EXPECT_EQ(model().rowCount(), 2);
    // However narrow the list, the whole text shows: the bar is as tall as its lines.
    const QList<int> sizes = controller->splitView()->sizes();
    const int total = std::accumulate(sizes.begin(), sizes.end(), 0);
    for (const int listWidth : {460, 230}) {
        controller->splitView()->setSizes({200, listWidth, total - 200 - listWidth});
        QLabel* label = notice.noticeLabel();
        // heightForWidth gives the height that the wrapped text needs at the label's present
        // width. At 230 the text takes more lines than at 460, and the label has to grow with it.
        EXPECT_TRUE(waitFor([&] { return label->height() >= label->heightForWidth(label->width()); }))
            << listWidth << ": " << label->height() << " < " << label->heightForWidth(label->width());
    }
    saveGrab(controller->window(), QStringLiteral("flows-not-recorded"));

    // A Clear gives memory back; the notice goes with no exchange needed, and bodies are kept.
    *headroom = 900 * MiB;
    CommandRouter::shared().action(Commands::clearFlows)->trigger();
    // Nothing is sent between the Clear and this wait, so the notice must go by itself.
    ASSERT_TRUE(waitFor([&] { return !bar->isVisible(); }));
    EXPECT_EQ(post("/kept-again").body, answer);
    ASSERT_TRUE(waitFor([&] { return model().rowCount() == 1 && rowFlow(0)->status() == Flow::Status::responseEnd; }));
    EXPECT_EQ(rowFlow(0)->response()->body()->data().size(), answer.size());
    // The observer refers to the local list and mutex, so it is taken off before they go out of
    // scope. The lock that follows covers reading the list.
    CoreTolvan::setLogObserver({});
    std::lock_guard lock(logMutex);
    const auto count = [&](const std::string& start) {
        return std::count_if(logged.begin(), logged.end(), [&](const std::string& line) { return line.starts_with(start); });
    };
    // The headroom fell twice, to 300 and then to 100, and several exchanges were affected, but
    // one line is expected for the whole time that memory was short.
    EXPECT_EQ(count("Memory is short"), 1) << "told once, when it started";
    EXPECT_EQ(count("Memory is free again"), 1);
}

// Flows recorded through the real store while memory is short (a headroom the test sets): every
// view follows the selection and says the bodies were not kept where they would be, Replay and
// Edit and Replay stay in sight, disabled, saying why, and counts are grouped as the locale has it.
TEST_F(FlowListTest, FlowsWithoutTheirBodiesSayItInEveryViewAndAreNotSentAgain) {
    constexpr std::uintmax_t MiB = std::uintmax_t(1) << 20;
    auto headroom = std::make_shared<std::atomic<std::uintmax_t>>(900 * MiB);
    store().setMemoryReader([headroom] { return RecordingMemory::Reading{headroom->load(), 1000 * MiB - headroom->load()}; });
    // The answer names the path and the number of bytes received, so a client's answer proves that
    // its upload reached the origin whole.
    TolvanTest::OriginServer origin([](const TolvanTest::ReceivedRequest& request) {
        return TolvanTest::Reply::fixed(200, "answer to " + request.target + " of " + std::to_string(request.body.size()),
                                        {{"Content-Type", "text/plain"}});
    });
    auto post = [&](const std::string& path) {
        auto request = through(origin.url(path));
        request.method = "POST";
        request.body = std::string(64 * 1024, 'u');
        request.headers = {"Content-Type: text/plain"};
        return TolvanTest::performCurl(request);
    };
    EXPECT_EQ(post("/kept").status, 200);
    ASSERT_TRUE(waitFor([&] { return model().rowCount() == 1 && rowFlow(0)->status() == Flow::Status::responseEnd; }));
    *headroom = 300 * MiB;
    // Lets one reading interval pass, so that the two requests below are recorded under the lower
    // headroom.
    std::this_thread::sleep_for(RecordingMemory::readingInterval);
    // 64 KiB are 65536 bytes: both uploads went through in full although neither is kept.
    for (const char* path : {"/first", "/second"}) EXPECT_EQ(post(path).body, std::string("answer to ") + path + " of 65536");
    ASSERT_TRUE(waitFor([&] { return model().rowCount() == 3 && rowFlow(2)->status() == Flow::Status::responseEnd; }));
    // A body that was not kept is an object that says so, not a null pointer. That sets it apart
    // from an upload which did not arrive whole, whose flow has no body at all.
    ASSERT_TRUE(rowFlow(1)->request()->body()->isNotKeptMarker());
    ASSERT_TRUE(rowFlow(2)->response()->body()->isNotKeptMarker());

    auto selectOnly = [&](int row) {
        table()->selectionModel()->setCurrentIndex(model().index(row, 0),
                                                   QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    };
    // Gives the visible pane for one side of the exchange, or null while there is none.
    auto pane = [&](MessageViewController::MessageType side) -> MessageViewController* {
        for (auto* found : controller->window()->findChildren<MessageViewController*>()) {
            if (found->isVisible() && found->messageType() == side) return found;
        }
        return nullptr;
    };
    // Tabs are switched by number, so the title is first looked up among the tabs this message
    // offers; they can differ from one message to another.
    auto show = [&](MessageViewController* shown, const QString& tab) {
        const auto& tabs = shown->supportedTabs();
        const auto found = std::find(tabs.begin(), tabs.end(), tab);
        ASSERT_NE(found, tabs.end()) << tab.toStdString();
        shown->switchTab(static_cast<int>(found - tabs.begin()));
    };
    // Meant for the tabs whose viewer is a code view, as Raw and Code are here; the cast does not
    // check it.
    auto codeText = [&](MessageViewController* shown, const QString& tab) {
        return static_cast<CodeViewController*>(shown->viewer(tab))->codeView()->utf8Text();
    };

    // Raw on the first flow without its bodies; the next such flow is shown in it, not the first.
    selectOnly(1);
    MessageViewController* requestPane = nullptr;
    MessageViewController* responsePane = nullptr;
    ASSERT_TRUE(waitFor([&] {
        return (requestPane = pane(MessageViewController::MessageType::request)) &&
               (responsePane = pane(MessageViewController::MessageType::response));
    }));
    show(requestPane, QStringLiteral("Raw"));
    show(responsePane, QStringLiteral("Raw"));
    EXPECT_NE(codeText(requestPane, QStringLiteral("Raw")).find("POST /first HTTP/1.1"), std::string::npos);
    selectOnly(2);
    // The tab stays on Raw while the selection moves on. Waiting for the second path shows that
    // the pane was filled anew and does not still show the first flow.
    ASSERT_TRUE(waitFor([&] { return codeText(requestPane, QStringLiteral("Raw")).find("/second") != std::string::npos; }))
        << codeText(requestPane, QStringLiteral("Raw"));
    const std::string rawRequest = codeText(requestPane, QStringLiteral("Raw"));
    // The head is kept as it was sent, Content-Length included, and the remark stands where the
    // 65536 bytes would be.
    EXPECT_TRUE(rawRequest.ends_with("Content-Length: 65536\r\n\r\n<Not kept for want of memory>")) << rawRequest;
    EXPECT_TRUE(codeText(responsePane, QStringLiteral("Raw")).ends_with("\r\n\r\n<Not kept for want of memory>"))
        << codeText(responsePane, QStringLiteral("Raw"));
    saveGrab(controller->window(), QStringLiteral("not-kept-raw"));
    show(requestPane, QStringLiteral("Code"));
    EXPECT_TRUE(codeText(requestPane, QStringLiteral("Code")).starts_with("# The request body was not kept for want of memory"));
    show(responsePane, QStringLiteral("Body"));
    auto* body = static_cast<BodyViewTabController*>(responsePane->viewer(QStringLiteral("Body")));
    auto* hex = static_cast<HexViewerController*>(body->viewer(BodyViewer::hex));
    EXPECT_EQ(hex->shownNotice(), HexViewerController::Notice::notKept);
    EXPECT_TRUE(hex->noticeDetail()->text().startsWith("Not kept for want of memory"));
    saveGrab(controller->window(), QStringLiteral("not-kept-body"));
    // The kept flow before them shows its body again.
    selectOnly(0);
    // The notice must go again for a flow that has its body; left on, it would claim the same of
    // every flow selected later.
    ASSERT_TRUE(waitFor([&] { return hex->shownNotice() == HexViewerController::Notice::none; }));
    ASSERT_TRUE(waitFor([&] { return requestPane->message() == rowFlow(0)->request(); }));

    // The context menu keeps Edit and Replay and Replay, disabled, with the reason.
    const QString reason = "The request body was not kept for want of memory, so it cannot be sent again.";
    // The items are collected afresh each time, since another click can bring other titles, states
    // and tool tips.
    auto menuItems = [&] {
        std::map<QString, QAction*> items;
        for (QAction* item : list().contextMenu()->actions()) {
            if (!item->isSeparator()) items[item->text()] = item;
        }
        return items;
    };
    selectOnly(1);
    list().openContextMenu(rowCentre(1));
    ASSERT_TRUE(waitFor([&] { return list().contextMenu()->isVisible(); }));
    auto items = menuItems();
    // Looked up with count first: operator[] would add a null action for a title that is missing,
    // and the next line would dereference it.
    ASSERT_TRUE(items.count("Edit and Replay...") && items.count("Replay"));
    EXPECT_FALSE(items["Edit and Replay..."]->isEnabled());
    EXPECT_EQ(items["Edit and Replay..."]->toolTip(), reason);
    EXPECT_FALSE(items["Replay"]->isEnabled());
    EXPECT_EQ(items["Replay"]->toolTip(), reason);
    EXPECT_TRUE(list().contextMenu()->toolTipsVisible());
    saveGrab(list().contextMenu(), QStringLiteral("not-kept-menu"));
    list().contextMenu()->hide();
    // With the clicked row forgotten, the commands below act on the selection, which is what the
    // main menu is meant to be tested with.
    ASSERT_TRUE(waitFor([&] { return list().clickedRow() == -1; }));
    // The main menu's Edit and Replay (Ctrl+E) too; nothing opens or is sent.
    QAction* editAndReplay = CommandRouter::shared().action(Commands::editAndReplay);
    // Has the actions brought up to date with the present selection before their state is read.
    CommandRouter::shared().commandsChanged();
    EXPECT_FALSE(editAndReplay->isEnabled());
    EXPECT_EQ(editAndReplay->toolTip(), reason);
    QAction* saveResponseBody = CommandRouter::shared().action(QStringLiteral("saveResponseBodyAs:"));
    CommandRouter::shared().commandsChanged();
    EXPECT_FALSE(saveResponseBody->isEnabled());
    EXPECT_EQ(saveResponseBody->toolTip(), "The response body was not kept for want of memory.");
    // Called directly, past the disabled action, so the method has to refuse by itself; the core
    // is then asked the same way.
    list().editAndReplay();
    EXPECT_TRUE(controller->composerWindowContainer().windows().empty());
    // The core gives the reason as text when it does not send a request. Its sentence is shorter
    // than the one in the menu.
    EXPECT_EQ(core().sendRequestThroughProxy(*rowFlow(1)->request()),
              std::optional<std::string>("The request body was not kept for want of memory."));

    // With the kept flow among them, the kept one is replayed and the others are said to be left out.
    table()->selectAll();
    list().openContextMenu(rowCentre(0));
    ASSERT_TRUE(waitFor([&] { return list().contextMenu()->isVisible(); }));
    items = menuItems();
    ASSERT_TRUE(items.count("Replay"));
    EXPECT_TRUE(items["Replay"]->isEnabled());
    // Three flows are selected and one can be sent. The item is enabled for its sake, so the tool
    // tip has to tell about the other two.
    EXPECT_EQ(items["Replay"]->toolTip(), "2 requests are left out: their bodies were not kept for want of memory.");
    EXPECT_TRUE(items["Edit and Replay..."]->isEnabled()) << "the clicked row's body was kept";
    // Without a tool tip of its own an action answers with its text.
    EXPECT_FALSE(items["Edit and Replay..."]->toolTip().contains("not kept"));
    const std::size_t before = origin.requests().size();
    items["Replay"]->trigger();
    list().contextMenu()->hide();
    // Exactly one more request is waited for, and it must be the kept flow's, with its 65536
    // bytes.
    ASSERT_TRUE(origin.waitForRequests(before + 1));
    EXPECT_EQ(origin.requests().back().target, "/kept");
    EXPECT_EQ(origin.requests().back().body.size(), 64u * 1024u);
    CommandRouter::shared().commandsChanged();
    EXPECT_TRUE(editAndReplay->isEnabled());
    EXPECT_FALSE(editAndReplay->toolTip().contains("not kept"));

    // Counts read with the locale's grouping.
    for (const auto& [locale, count] : {std::pair{QLocale(QLocale::English, QLocale::UnitedStates), "12,345"},
                                        std::pair{QLocale(QLocale::German, QLocale::Germany), "12.345"}}) {
        // The default locale is set by an object that lives for one round of the loop, so the
        // second round starts with its own.
        const TolvanWindowTest::DefaultLocale shown(locale);
        EXPECT_TRUE(MemoryNoticeController::noticeText(12345).contains(QStringLiteral("%1 exchanges were not recorded at all").arg(count)))
            << MemoryNoticeController::noticeText(12345).toStdString();
    }
}

// A POST whose client sent 40,000 of its 100,000 bytes: while more may come, and once the client
// has left. Its flow holds no request body (one is held once all of it has come), so Replay and
// Edit and Replay stay in its menus, disabled, with the reason, and nothing reaches the origin,
// by the menus, Ctrl+E or the core.
TEST_F(FlowListTest, AnUploadThatNeverArrivedWholeIsNotSentAgain) {
    // Runs the same upload twice, once with the client still connected and once after it has left,
    // and tries every way of sending it again. The reasons differ: the first may still end well,
    // the second cannot.
    TolvanTest::OriginServer origin([](const TolvanTest::ReceivedRequest&) { return TolvanTest::Reply::fixed(200, "ok"); });
    const auto address = TolvanWindowTest::proxyAddress(core());
    const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    const struct {
        const char* what;
        bool clientLeaves;
        QString reason;
    } cases[] = {
        {"still coming from its client", false,
         QStringLiteral("The request body is still coming from the client, so it cannot be sent again until all of "
                        "it has come.")},
        {"its client left", true, QStringLiteral("The request body never arrived whole, so it cannot be sent again.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A raw connection is used because the request has to stop in the middle of its body.
        TolvanTest::RawClient client(port);
        // The head announces 100000 bytes and 40000 follow, so the proxy goes on waiting for 60000
        // more.
        ASSERT_TRUE(client.send("POST " + origin.url("/upload") +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\n" +
                                std::string(40000, 'u')));
        ASSERT_TRUE(waitFor([&] { return model().rowCount() == 1; }));
        const auto flow = rowFlow(0);
        if (c.clientLeaves) {
            client.close();
            // The error on the flow is the sign that the proxy has noticed the client leaving;
            // before that the reason would still be the other one.
            ASSERT_TRUE(waitFor([&] { return flow->error().has_value(); }));
        }
        EXPECT_EQ(flow->request()->body(), nullptr);
        table()->selectRow(0);
        list().openContextMenu(rowCentre(0));
        ASSERT_TRUE(waitFor([&] { return list().contextMenu()->isVisible(); }));
        std::map<QString, QAction*> items;
        for (QAction* item : list().contextMenu()->actions()) {
            if (!item->isSeparator()) items[item->text()] = item;
        }
        ASSERT_TRUE(items.count("Edit and Replay...") && items.count("Replay"));
        for (QAction* item : {items["Edit and Replay..."], items["Replay"]}) {
            EXPECT_FALSE(item->isEnabled()) << item->text().toStdString();
            EXPECT_EQ(item->toolTip(), c.reason);
            // Qt ignores a trigger on a disabled action, so this must have no effect; the check at
            // the end of the round would find a request or a flow if it had.
            item->trigger();
        }
        saveGrab(list().contextMenu(), QStringLiteral("upload-menu-%1").arg(c.clientLeaves ? "left" : "coming"));
        list().contextMenu()->hide();
        ASSERT_TRUE(waitFor([&] { return list().clickedRow() == -1; }));
        QAction* editAndReplay = CommandRouter::shared().action(Commands::editAndReplay);
        CommandRouter::shared().commandsChanged();
        EXPECT_FALSE(editAndReplay->isEnabled());
        EXPECT_EQ(editAndReplay->toolTip(), c.reason);
        // The shortcut, then the two methods called directly: the methods are not protected by a
        // disabled action and have to refuse by themselves.
        QTest::keyClick(controller->window(), Qt::Key_E, Qt::ControlModifier);
        list().editAndReplay();
        list().replay();
        EXPECT_TRUE(controller->composerWindowContainer().windows().empty());
        EXPECT_EQ(core().sendRequestThroughProxy(*flow->request()),
                  std::optional<std::string>("The request body never arrived whole."));
        TolvanWindowTest::processEvents();
        // A request sent by mistake would need a moment to get to the origin. The pause between
        // two turns of the event loop gives it that time, so that a count of 0 means something.
        std::this_thread::sleep_for(200ms);
        TolvanWindowTest::processEvents();
        EXPECT_EQ(origin.requests().size(), 0u) << "nothing was sent";
        EXPECT_EQ(model().rowCount(), 1) << "no flow was made";
        client.close();
        // In the first case the client leaves only now, and the proxy's reaction is awaited before
        // the flows are cleared. In the second case the error is already there.
        ASSERT_TRUE(waitFor([&] { return flow->error().has_value(); }));
        // The next round waits for a row count of 1, so it has to begin with an empty list.
        store().clearFlows();
    }
}

// curl gives up before a slow answer: the row and the inspector say that the client left, over
// the answer the server gave.
TEST_F(FlowListTest, AClientThatGaveUpShowsItInItsRowAndTheInspector) {
    // The promise holds the origin back until the client is gone. The handler has its own copy of
    // the shared future and gives up waiting after 60 seconds.
    std::promise<void> giveUp;
    const std::shared_future<void> gaveUp = giveUp.get_future().share();
    TolvanTest::OriginServer origin([gaveUp](const TolvanTest::ReceivedRequest&) {
        gaveUp.wait_for(60s);
        return TolvanTest::Reply::fixed(200, "late answer", {{"Content-Type", "text/plain"}});
    });
    auto request = through(origin.url("/slow"));
    request.timeoutSeconds = 1;
    auto client = std::async(std::launch::async, TolvanTest::performCurl, request);
    // Polls the result instead of calling get() at once, so that the window goes on working while
    // curl runs into its limit of one second.
    ASSERT_TRUE(waitFor([&] { return client.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(client.get().code, 28) << "CURLE_OPERATION_TIMEDOUT";
    // Opened after curl has ended, so the answer reaches the proxy when there is no client left to
    // take it.
    giveUp.set_value();

    // Both are needed: the error for the client that left, and the end of the response, which
    // shows that the origin's answer was still recorded in full.
    ASSERT_TRUE(waitFor([&] {
        return model().rowCount() == 1 && rowFlow(0)->error() && rowFlow(0)->status() == Flow::Status::responseEnd;
    }));
    EXPECT_EQ(FlowListDelegate::statusElement(*rowFlow(0)), FlowListDelegate::StatusElement::error);
    QTest::mouseClick(table()->viewport(), Qt::LeftButton, Qt::NoModifier, rowCentre(0));
    auto* inspector = controller->mainViewController()->singleMain()->messageInspectorSplitViewController()->flowInspectorViewController();
    auto* error = static_cast<ErrorSection*>(inspector->section(QStringLiteral("error")));
    // The section is hidden for a flow without an error, so its lines are read once it shows.
    ASSERT_TRUE(waitFor([&] { return !error->isHidden(); }));
    auto line = [&](ErrorSection::Key key) { return error->errorTable()->line(key)->valueLabel()->value().toStdString(); };
    EXPECT_EQ(line(ErrorSection::Key::description), "The client closed the connection before it received the whole response.");
    EXPECT_EQ(line(ErrorSection::Key::status), "200 OK") << "the answer as it came";
    saveGrab(controller->window(), QStringLiteral("client-left"));
}
