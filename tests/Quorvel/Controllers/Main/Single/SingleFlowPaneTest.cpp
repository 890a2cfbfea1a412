// The single-flow pane over exchanges held by a real breakpoint rule in a real proxy, with curl
// as the client and a recording origin: edits typed into the bars and viewers reach the peers,
// Continue hands back the paused message's own bytes, Abort closes the client's connection, and
// a composed request is sent as it was when Send was clicked.

#include "Quorvel/App/CommandRouter.h"
#include "Quorvel/App/DefaultsKeys.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/Controllers/Main/Single/ActionBarViewController.h"
#include "Quorvel/Controllers/Main/Single/Inspector/FlowInspectorViewController.h"
#include "Quorvel/Controllers/Main/Single/Inspector/InspectorSectionView.h"
#include "Quorvel/Controllers/Main/Single/MessageInspectorSplitViewController.h"
#include "Quorvel/Controllers/Main/Single/MessageSplitViewController.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/BodyViewTabController.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/FormViewerController.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/TextViewerController.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/WebSocketViewerController.h"
#include "Quorvel/Controllers/Main/Single/MessageView/MessageViewController.h"
#include "Quorvel/Controllers/Main/Single/SingleMainController.h"
#include "Quorvel/Controllers/Main/Single/SummaryViewController.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Breakpoint/BreakpointRule.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Views/BorderlessSegmentedCell.h"
#include "Quorvel/Views/CodeEditorView.h"
#include "Quorvel/Views/LargeTextView.h"
#include "Quorvel/Views/NameValueEditor.h"
#include "Quorvel/Views/NameValueEditorModel.h"
#include "tests/Quorvel/Controllers/Sidebar/UserRule/RuleTestSupport.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/TestClients.h"
#include "tests/Support/WebSocketRelayPeer.h"
#include "tests/Support/Window/WindowTesting.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <future>

namespace {

using namespace Quorvel;
using TolvanWindowTest::saveGrab;
using TolvanWindowTest::waitFor;

// About 10 MB of JSON on one line, with characters of two, three and four bytes.
const std::string& largeOneLineJson() {
    // Built once, on the first call, and shared by reference afterwards: the origin serves this
    // same text that the tests compare against. C++ runs the initializer of a local static once
    // even when two threads arrive together.
    static const std::string made = [] {
        std::string text = "[";
        // The loop is bounded by bytes, not by a count, so the text passes 10,000,000 bytes by at
        // most one object. Only i = 0 leaves out the comma: the text starts with {"n":0,...} and
        // goes on with ,{"n":1,...}. A hex escape takes in every hex digit after it, so a letter
        // from a to f right behind \xa9 would change the byte; the t there does not.
        for (int i = 0; text.size() < 10 * 1000 * 1000; ++i)
            text += (i ? ",{\"n\":" : "{\"n\":") + std::to_string(i) + ",\"s\":\"\xc3\xa9t\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\"}";
        return text + "]";
    }();
    return made;
}

// One listening proxy, one origin and one window for each test. The usual order is breakOn, then
// send, then showHeld, then edits in the widgets, then clickContinue, and last pending.get(). The
// rule has to be in place before send, or the exchange passes without being held.
class PaneThroughProxy : public ::testing::Test {
protected:
    void SetUp() override {
        core = TolvanWindowTest::makeListeningCore();
        window.resize(1100, 720);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        // The pane keeps working against the core, so the core is made first. role() is virtual
        // and is called here rather than in a constructor, where a derived fixture's override
        // would not be reached yet.
        pane = new SingleMainController(*core, role(), &window);
        layout->addWidget(pane);
        window.show();
        // The tests type through the focused widget, and a widget gets keyboard focus only in an
        // active window.
        window.activateWindow();
    }
    void TearDown() override {
        // A client still waiting gets its answer or its connection closes with the proxy.
        core->store().setRules({});
        // get() leaves a future without state, so valid() is true only when a test stopped before
        // it took its result, for example at a failed ASSERT. curl may then still be waiting on
        // the held message, and waiting for it without ending the pause first could block for
        // good.
        if (pending.valid()) {
            if (auto held = latest(); held && held->editing() && held->editing()->isBreakpoint()) pane->breakpointAbort();
            // Waits while the core, the pane and the origin still exist, so the client thread has
            // finished before any of them is destroyed.
            pending.wait();
        }
    }
    // Decides which kind of pane SetUp builds; a derived fixture overrides it to run the same
    // helpers against another role.
    virtual SingleMainController::Role role() const { return SingleMainController::Role::mainView; }

    // Passes a complete list with a single rule that matches all flows. A looping test relies on
    // this: the request rule of one turn gives way to the response rule of the next instead of
    // adding to it.
    void breakOn(bool request, bool response) {
        core->store().setRules(
            {RuleTesting::ruleFrom(BreakpointRule::Content(request, response), UserFlowRuleFilter::all())});
    }
    void send(const std::string& url, const std::string& method = "GET", std::vector<std::string> headers = {},
              std::optional<std::string> body = std::nullopt) {
        TolvanTest::CurlRequest request;
        request.url = url;
        request.method = method;
        request.headers = std::move(headers);
        request.body = std::move(body);
        request.proxy = TolvanWindowTest::proxyAddress(*core);
        // performCurl returns only when the exchange is over, and a held exchange ends only
        // through clicks made on the test's thread, so the client needs a thread of its own. The
        // lambda holds a copy of the request because send returns at once. Assigning over a future
        // from std::async that is still running blocks until it ends, so a test takes one result
        // before it sends again.
        pending = std::async(std::launch::async, [request] { return TolvanTest::performCurl(request); });
    }
    // The last flow in the store's order, or null while the store is empty. It says nothing about
    // the flow's state, so callers poll it together with the condition they need.
    std::shared_ptr<Flow> latest() const {
        const auto& flows = core->store().flows();
        return flows.count() == 0 ? nullptr : flows.values().back();
    }
    // Waits until the newest flow is held at that side, then shows it.
    std::shared_ptr<Flow> showHeld(bool onRequest) {
        // Declared outside the lambda so that the flow of the last poll survives it. On a timeout
        // the test is marked as failed but goes on, and the returned flow may be null or not held.
        std::shared_ptr<Flow> held;
        EXPECT_TRUE(waitFor([&] {
            held = latest();
            if (!held || !held->editing()) return false;
            // The side is checked, not just that the flow is being edited. With a rule that breaks
            // on both sides, the same flow is held twice, and a wait for the response must not be
            // met by the pause at the request.
            return onRequest ? std::holds_alternative<FlowEditing::BreakOnRequest>(held->editing()->type())
                             : std::holds_alternative<FlowEditing::BreakOnResponse>(held->editing()->type());
        }));
        pane->setFlow(held);
        TolvanWindowTest::processEvents();
        return held;
    }
    MessageViewController* messagePane(bool request) const {
        auto* split = pane->messageInspectorSplitViewController()->messageSplitViewController();
        // In the composer role there is no response pane and this gives null for request = false.
        return request ? split->requestViewController() : split->responseViewController();
    }
    void selectTab(MessageViewController* messages, const QString& name) {
        const auto& tabs = messages->supportedTabs();
        auto found = std::find(tabs.begin(), tabs.end(), name);
        // ASSERT leaves only this helper, not the test that called it; the test goes on with the
        // tab that was selected before.
        ASSERT_NE(found, tabs.end()) << name.toStdString();
        // switchTab takes a position among the tabs now supported, which depends on the message.
        // With Body, URL Query and Headers on offer, "Headers" is position 2.
        messages->switchTab(static_cast<int>(found - tabs.begin()));
    }
    // Replaces the body by typing into the text viewer of the pane's Body tab.
    void typeBody(bool request, const QString& text) {
        auto* messages = messagePane(request);
        selectTab(messages, QStringLiteral("Body"));
        auto* tab = dynamic_cast<BodyViewTabController*>(messages->viewer(QStringLiteral("Body")));
        ASSERT_NE(tab, nullptr);
        // The user picks the text viewer from the tab's pop-up.
        const auto offered = tab->offeredViewers();
        const auto textItem = std::find(offered.begin(), offered.end(), BodyViewer::text);
        ASSERT_NE(textItem, offered.end());
        const int index = static_cast<int>(textItem - offered.begin());
        tab->popUp()->setCurrentIndex(index);
        // QComboBox emits activated only for a choice made by the user, not for setCurrentIndex,
        // so the signal is sent by hand. Without it the pop-up would show the text entry while the
        // tab kept its old viewer.
        emit tab->popUp()->activated(index);
        ASSERT_EQ(tab->selectedViewer(), BodyViewer::text);
        auto* textViewer = dynamic_cast<TextViewerController*>(tab->viewer(BodyViewer::text));
        ASSERT_NE(textViewer, nullptr);
        CodeEditorView* code = textViewer->codeView();
        // A read-only editor would swallow the keystrokes, and the failure would only show much
        // later as an unchanged body at the peer.
        ASSERT_FALSE(code->isReadOnly());
        code->setFocus();
        // Selecting all and clearing leaves an empty document, so the typed text becomes the whole
        // body instead of being inserted into the old one.
        code->SendScintilla(QsciScintillaBase::SCI_SELECTALL);
        code->SendScintilla(QsciScintillaBase::SCI_CLEAR);
        TolvanWindowTest::typeText(code, text);
    }
    // Picks the text viewer of the pane's Body tab, as the user does from the tab's pop-up.
    TextViewerController* showTextViewer(bool request) {
        auto* messages = messagePane(request);
        selectTab(messages, QStringLiteral("Body"));
        auto* tab = dynamic_cast<BodyViewTabController*>(messages->viewer(QStringLiteral("Body")));
        // Problems are reported as null because the ASSERT macros can only be used in functions
        // that return void. The caller has to assert the result.
        if (!tab) return nullptr;
        const auto offered = tab->offeredViewers();
        const auto textItem = std::find(offered.begin(), offered.end(), BodyViewer::text);
        if (textItem == offered.end()) return nullptr;
        const int index = static_cast<int>(textItem - offered.begin());
        tab->popUp()->setCurrentIndex(index);
        emit tab->popUp()->activated(index);
        return dynamic_cast<TextViewerController*>(tab->viewer(BodyViewer::text));
    }
    // Clicks the real button, so whatever is still pending in a focused field or viewer has to be
    // taken over by the same path a user's click takes.
    void clickContinue() { QTest::mouseClick(pane->actionBarViewController()->continueButton(), Qt::LeftButton); }
    // A WebSocket through the proxy that the server closes with 4001 "bye from server"; the
    // client answers the close with the reason ("ws" echoes it) or with the code alone. Returns
    // the flow once the proxy has taken the client's answer.
    std::shared_ptr<Flow> serverClosedWebSocket(bool bareAnswer) {
        // The server is started first because the client's URL needs its port.
        TolvanTest::WebSocketRelayPeer server(TolvanTest::webSocketRelayPeerScript(), {"server"});
        const std::uint16_t serverPort = server.waitForPort();
        EXPECT_NE(serverPort, 0);
        // std::get throws if the proxy is not listening, which ends the test here instead of
        // letting the client try a port that does not exist.
        const auto listening = std::get<QuorvelCore::ProxyStatus::Listening>(core->proxyStatus().value);
        std::vector<std::string> arguments{"client", "ws://127.0.0.1:" + std::to_string(serverPort) + "/closing",
                                           "--proxy", std::to_string(listening.port)};
        if (bareAnswer) arguments.push_back("--bare-close-answer");
        TolvanTest::WebSocketRelayPeer client(TolvanTest::webSocketRelayPeerScript(), arguments);
        EXPECT_TRUE(client.waitFor("open"));
        // The client's text message is what makes the server start the close, so the server is the
        // side that closes first although the client asked for it.
        client.send({{"send", "cmd:close 4001 bye from server"}});
        // The peer reports different events in the two modes. With the bare answer the server's
        // code and reason are read from "close-frame" and the end of the connection is awaited
        // separately; otherwise "close" carries both.
        const auto toClient = client.waitFor(bareAnswer ? "close-frame" : "close");
        EXPECT_TRUE(toClient && (*toClient)["code"] == 4001 && (*toClient)["reason"] == "bye from server")
            << (toClient ? toClient->dump() : std::string("no close at the client"));
        // The proxy ends the client's connection as it reports the client's answer.
        if (bareAnswer) {
            EXPECT_TRUE(client.waitFor("close"));
        }
        // Only the code is compared, since the reason in the client's answer depends on
        // bareAnswer.
        const auto toServer = server.waitFor("close");
        EXPECT_TRUE(toServer && (*toServer)["code"] == 4001)
            << (toServer ? toServer->dump() : std::string("no close at the server"));
        std::shared_ptr<Flow> socket;
        EXPECT_TRUE(waitFor([&] {
            // The peers can be finished before the proxy has recorded the close, so the flow is
            // polled until its status says so.
            socket = latest();
            return socket && socket->status() == Flow::Status::webSocketClose;
        }));
        TolvanWindowTest::processEvents();
        return socket;
    }

    // Two fixed JSON answers, and for every other path an echo of the request body: a POST of x=1
    // comes back as "origin got x=1", a GET without a body as "origin got " with the trailing
    // space.
    TolvanTest::OriginServer origin{[](const TolvanTest::ReceivedRequest& request) {
        if (request.target == "/large") {
            return TolvanTest::Reply::fixed(200, largeOneLineJson(), {{"Content-Type", "application/json"}});
        }
        if (request.target == "/json") {
            // The trailing zero in 1.50 and the two spaces are there on purpose: parsing and
            // writing this JSON again would normally lose them, so a comparison of bytes notices
            // it.
            return TolvanTest::Reply::fixed(200, R"({"z":1.50,  "a":[1,2]})", {{"Content-Type", "application/json"}});
        }
        return TolvanTest::Reply::fixed(200, "origin got " + request.body, {{"Content-Type", "text/plain"}});
    }};
    // Members are destroyed in reverse order: the window with its pane goes before the core that
    // the pane refers to, and the core goes before the origin it talks to. Reordering them would
    // break this.
    std::unique_ptr<QuorvelCore> core;
    QWidget window;
    // Owned by the window as its Qt child, hence the plain pointer.
    SingleMainController* pane = nullptr;
    std::future<TolvanTest::CurlResult> pending;
};

TEST_F(PaneThroughProxy, HeldRequestContinuesWithTheTypedMethodURLAndHeader) {
    breakOn(true, false);
    send(origin.url("/before"), "POST", {"Content-Type: text/plain"}, "x=1");
    auto held = showHeld(true);
    auto* actionBar = pane->actionBarViewController();
    EXPECT_FALSE(actionBar->isHidden());
    EXPECT_EQ(actionBar->infomationLabel()->text(), "Breakpoint On Request");
    EXPECT_TRUE(CommandRouter::shared().action(QStringLiteral("breakpointContinue:")) != nullptr);
    EXPECT_TRUE(pane->canPerform(QStringLiteral("breakpointContinue:")));
    EXPECT_FALSE(pane->canPerform(QStringLiteral("replay:"))) << "the list answers replay in the main window";
    EXPECT_FALSE(messagePane(false)->isHidden()) << "both panes while a request is held";

    // Method from the menu, URL and a header by typing.
    auto* summary = pane->summaryViewController();
    // Triggers the menu's action without opening the menu, because an open pop-up would run its
    // own event loop and hold up the test.
    for (QAction* item : summary->methodButton()->menu()->actions()) {
        if (item->text() == "PUT") item->trigger();
    }
    summary->urlLabel()->setFocus();
    summary->urlLabel()->selectAll();
    QTest::keyClicks(summary->urlLabel(), QString::fromStdString(origin.url("/edited?q=1")));
    // Typing writes through to the flow's request at once; Continue is not needed for the model to
    // change.
    EXPECT_EQ(held->request()->urlString(), origin.url("/edited?q=1"));

    auto* messages = messagePane(true);
    selectTab(messages, QStringLiteral("Headers"));
    auto* headers = dynamic_cast<FormViewerController*>(messages->viewer(QStringLiteral("Headers")));
    ASSERT_NE(headers, nullptr);
    QTableView* table = headers->editor()->tableView();
    // The last row is the blank one for a new header. Its number is taken once, before typing, so
    // that name and value land in the same row even if the table adds a new blank row after the
    // name.
    const int newRow = headers->editor()->model()->rowCount() - 1;
    auto typeCell = [&](int column, const QString& text) {
        QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier,
                          table->visualRect(headers->editor()->model()->index(newRow, column)).center());
        // The click opens an inline editor in the cell. Keys sent before that editor has the focus
        // would go to the table instead.
        ASSERT_TRUE(waitFor([] { return qobject_cast<QLineEdit*>(QApplication::focusWidget()) != nullptr; }));
        QTest::keyClicks(QApplication::focusWidget(), text);
    };
    typeCell(NameValueEditorModel::nameColumn, QStringLiteral("X-Edited"));
    typeCell(NameValueEditorModel::valueColumn, QStringLiteral("yes"));
    saveGrab(&window, QStringLiteral("SingleFlowPane.heldRequest"));

    clickContinue();
    const auto result = pending.get();
    EXPECT_EQ(result.status, 200) << result.error;
    EXPECT_EQ(result.body, "origin got x=1");
    ASSERT_EQ(origin.requests().size(), 1u);
    const auto seen = origin.requests()[0];
    EXPECT_EQ(seen.method, "PUT");
    EXPECT_EQ(seen.target, "/edited?q=1");
    EXPECT_EQ(seen.header("X-Edited"), "yes");
    EXPECT_EQ(seen.body, "x=1");
    // curl's answer and the end of the pause reach the test by different ways, so the flow is
    // polled rather than checked right after get().
    ASSERT_TRUE(waitFor([&] { return !held->editing(); }));
    EXPECT_TRUE(actionBar->isHidden()) << "the bar leaves with the breakpoint";
    EXPECT_FALSE(pane->canPerform(QStringLiteral("breakpointContinue:")));
    EXPECT_FALSE(messagePane(false)->isHidden());
}

TEST_F(PaneThroughProxy, AbortClosesTheClientAndShowsTheRuleError) {
    breakOn(true, false);
    send(origin.url("/abort"));
    auto held = showHeld(true);
    QTest::mouseClick(pane->actionBarViewController()->abortButton(), Qt::LeftButton);
    // A nonzero code is curl's own transport error. An HTTP answer of any status, even an error
    // page from the proxy, would give 0 and fail this check.
    EXPECT_NE(pending.get().code, 0) << "the client's connection closes without an answer";
    ASSERT_TRUE(waitFor([&] { return held->error().has_value(); }));
    EXPECT_EQ(*held->error(), "Aborted by rules or scripts in Tolvan.");
    // The request was held before it went upstream, so an abort must leave the origin without a
    // connection to answer.
    EXPECT_TRUE(origin.requests().empty());
    EXPECT_EQ(pane->summaryViewController()->statusLabel()->text(), "Error");
    auto* inspector = pane->messageInspectorSplitViewController()->flowInspectorViewController();
    ASSERT_NE(inspector, nullptr);
    EXPECT_FALSE(inspector->section(QStringLiteral("error"))->isHidden());
    saveGrab(&window, QStringLiteral("SingleFlowPane.aborted"));
}

TEST_F(PaneThroughProxy, HeldResponseTakesOnlyAThreeDigitCode) {
    breakOn(false, true);
    send(origin.url("/status"));
    auto held = showHeld(false);
    auto* summary = pane->summaryViewController();
    EXPECT_EQ(pane->actionBarViewController()->infomationLabel()->text(), "Breakpoint On Response");
    QLineEdit* editor = summary->statusEditor();
    // The old text is selected and deleted first, so each value starts from an empty field and
    // nothing of the refused text before it remains.
    auto type = [&](const QString& text) {
        editor->setFocus();
        editor->selectAll();
        QTest::keyClick(editor, Qt::Key_Backspace);
        QTest::keyClicks(editor, text);
    };
    // All three have three characters, so checking the length would not be enough. "+42" and "042"
    // would both parse as the number 42, and "4O4" has the letter O in the middle.
    for (const QString& refused : {QStringLiteral("+42"), QStringLiteral("4O4"), QStringLiteral("042")}) {
        type(refused);
        clickContinue();
        EXPECT_EQ(TolvanWindowTest::takeAlertText(), "Invalid Status Code") << refused.toStdString();
        EXPECT_TRUE(held->editing()) << "still paused after " << refused.toStdString();
        EXPECT_EQ(held->response()->statusCode(), 200u);
    }
    type(QStringLiteral("418"));
    saveGrab(&window, QStringLiteral("SingleFlowPane.heldResponse"));
    clickContinue();
    const auto result = pending.get();
    EXPECT_EQ(result.status, 418);
    // The origin answered with the reason "OK". The reason has to follow the edited code, so the
    // status line is compared as text and not just by its number.
    EXPECT_NE(result.headers.find("418 I'm a teapot"), std::string::npos) << result.headers;
    EXPECT_EQ(result.body, "origin got ");
}

// An interim status would reach the client as a head it waits on after, then a close: the field
// is refused as a script's status is, and the client gets the final answer typed after.
TEST_F(PaneThroughProxy, HeldResponseRefusesAnInterimStatus) {
    breakOn(false, true);
    // The interim values include both ends of the 1xx range, 100 and 199. Each is followed by a
    // final status in the same pause, which shows that a refusal leaves the field usable.
    struct {
        const char* interim;
        const char* final;
        int status;
    } cases[] = {{"100", "200", 200}, {"101", "201", 201}, {"103", "299", 299}, {"199", "503", 503}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interim);
        // Each turn adds a flow. Waiting until the count has grown keeps showHeld from looking at
        // the flow of the turn before.
        const auto before = core->store().flows().count();
        send(origin.url("/status"));
        ASSERT_TRUE(waitFor([&] { return core->store().flows().count() > before; }));
        auto held = showHeld(false);
        QLineEdit* editor = pane->summaryViewController()->statusEditor();
        auto type = [&](const char* text) {
            editor->setFocus();
            editor->selectAll();
            QTest::keyClick(editor, Qt::Key_Backspace);
            QTest::keyClicks(editor, QString::fromLatin1(text));
        };
        type(c.interim);
        // The refused text stays in the field only. Had it been written to the flow, another path
        // that ends the pause could send it on.
        EXPECT_EQ(held->response()->statusCode(), 200u) << "the flow keeps its final status";
        clickContinue();
        const auto alert = TolvanWindowTest::takeAlert();
        EXPECT_EQ(alert.text, "Invalid Status Code");
        EXPECT_EQ(alert.informativeText,
                  QStringLiteral("The status code must be a whole number from 200 to 999, not %1.").arg(c.interim));
        EXPECT_TRUE(held->editing()) << "still paused";
        if (std::string(c.interim) == "101") saveGrab(&window, QStringLiteral("SingleFlowPane.interimStatusRefused"));

        type(c.final);
        clickContinue();
        // An empty text means that no alert was shown, so the second click went through.
        EXPECT_EQ(TolvanWindowTest::takeAlertText(), "");
        const auto result = pending.get();
        EXPECT_EQ(result.status, c.status);
        // curl collects every head it receives, so an interim head sent before the final one would
        // show up here even though result.status is right.
        EXPECT_EQ(result.headers.find("HTTP/1.1 1"), std::string::npos) << result.headers;
        EXPECT_EQ(result.body, "origin got ");
    }
}

TEST_F(PaneThroughProxy, JsonTypedIntoTheRequestReachesTheOriginAsTyped) {
    breakOn(true, false);
    send(origin.url("/typed"), "POST", {"Content-Type: application/json"}, R"({"a":1})");
    showHeld(true);
    typeBody(true, QStringLiteral(R"({"b": 3, "a":2.50})"));
    clickContinue();
    EXPECT_EQ(pending.get().status, 200);
    ASSERT_EQ(origin.requests().size(), 1u);
    // The spacing, the order of b before a and the zero in 2.50 would not survive reformatting.
    // The body also grows from 7 to 18 bytes, so the announced length must follow the edit: a peer
    // reading by the old length would stop after 7.
    EXPECT_EQ(origin.requests()[0].body, R"({"b": 3, "a":2.50})");
}

TEST_F(PaneThroughProxy, JsonTypedIntoTheResponseReachesTheClientAsTyped) {
    breakOn(false, true);
    send(origin.url("/json"));
    showHeld(false);
    typeBody(false, QStringLiteral(R"({"b": 3, "a":2.50})"));
    clickContinue();
    // Here the body shrinks, from 22 bytes to 18. With the origin's length left in place, the
    // client would wait for four bytes that do not come.
    EXPECT_EQ(pending.get().body, R"({"b": 3, "a":2.50})");
}

// A held body of 10 MB on one line is edited in the large text view, request and response alike:
// what was typed goes on at Continue, clicked at once after typing, and every other byte as it came.
TEST_F(PaneThroughProxy, ALargeOneLineBodyEditedAtABreakpointGoesOnAsTyped) {
    const std::string& body = largeOneLineJson();
    const std::string typedAtEnd = " \xc3\xa9";
    // One test covers both directions with the same pane, so the second turn also shows that the
    // viewer takes a new large body after an edited one.
    for (const bool onRequest : {true, false}) {
        SCOPED_TRACE(onRequest ? "request" : "response");
        breakOn(onRequest, !onRequest);
        const std::size_t before = origin.requests().size();
        if (onRequest) send(origin.url("/json"), "POST", {"Content-Type: application/json"}, body);
        else send(origin.url("/large"));
        showHeld(onRequest);
        TextViewerController* viewer = showTextViewer(onRequest);
        ASSERT_NE(viewer, nullptr);
        // The large text is shown by another widget than the code editor. Keys sent to the code
        // editor would not reach this body.
        ASSERT_TRUE(viewer->isShowingLargeText());
        LargeTextView* view = viewer->largeTextView();
        ASSERT_TRUE(view->isEditable());
        ASSERT_EQ(view->text(), body);
        view->setFocus();
        // Edits go to both ends of the line: a space and é are added after the closing bracket,
        // then the opening bracket is deleted and x is typed in its place. Everything in between
        // has to stay as it was.
        QTest::keyClick(view, Qt::Key_End, Qt::ControlModifier);
        TolvanWindowTest::typeText(view, QStringLiteral(" \u00e9"));
        QTest::keyClick(view, Qt::Key_Home, Qt::ControlModifier);
        QTest::keyClick(view, Qt::Key_Delete);
        TolvanWindowTest::typeText(view, QStringLiteral("x"));
        saveGrab(&window, QStringLiteral("PaneThroughProxy.largeHeld"));
        clickContinue();
        // The first byte is swapped for x and three bytes are added at the end, the space and the
        // two bytes of é, so the result is exactly three bytes longer than the body.
        const std::string expected = "x" + body.substr(1) + typedAtEnd;
        const auto result = pending.get();
        EXPECT_EQ(result.status, 200);
        ASSERT_EQ(origin.requests().size(), before + 1);
        if (onRequest) {
            // Compares inside EXPECT_TRUE and prints only the size, because EXPECT_EQ would write
            // both texts of 10 MB into the log when it fails.
            EXPECT_TRUE(origin.requests().back().body == expected) << "the origin got another body, "
                                                                   << origin.requests().back().body.size() << " bytes";
        } else {
            EXPECT_TRUE(result.body == expected) << "the client got another body, " << result.body.size() << " bytes";
        }
        EXPECT_TRUE(waitFor([&] { return !view->isEditable(); })) << "the pause has ended";
    }
}

TEST_F(PaneThroughProxy, UneditedBodiesGoOnByteForByte) {
    // Every exchange stops twice, so each turn needs two rounds of showHeld and Continue, the
    // request first. pending.get() before the second Continue would wait forever.
    breakOn(true, true);
    // Each body has details that decoding and encoding again could change: in the JSON the number
    // 1.50, the double space and the escape, which a raw string keeps as six plain characters; in
    // the form the order b before a, both %20 and + for a space, and c without an equals sign.
    struct {
        const char* type;
        const char* body;
    } cases[] = {
        {"Content-Type: application/json", R"({"z":1.50,  "a":[1,2], "u":"\u00e9"})"},
        {"Content-Type: application/x-www-form-urlencoded", "b=2&a=%20x+y&c"},
    };
    for (const auto& c : cases) {
        const std::size_t before = origin.requests().size();
        send(origin.url("/json"), "POST", {c.type}, c.body);
        showHeld(true);
        clickContinue();
        showHeld(false);
        clickContinue();
        const auto result = pending.get();
        EXPECT_EQ(result.body, R"({"z":1.50,  "a":[1,2]})") << "the response, unedited";
        ASSERT_EQ(origin.requests().size(), before + 1);
        EXPECT_EQ(origin.requests().back().body, c.body);
    }
}

// One header edited at a breakpoint: the other fields go on with the bytes they came with, also
// those that are not UTF-8 (shown as U+FFFD), and the edited one with the text typed, request and
// response alike, plainly and inside an intercepted tunnel.
TEST_F(PaneThroughProxy, AHeaderEditChangesThatFieldAloneTheOthersKeepTheirBytes) {
    // The single byte E9 is é in Latin-1 but not valid UTF-8 here. A field that went through
    // decoded text on its way would come out with other bytes.
    const std::string latin = "caf\xe9 r\xe9sum\xe9";
    const std::string disposition = "attachment; filename=\"caf\xe9.txt\"";
    const auto answer = [&](const TolvanTest::ReceivedRequest&) {
        return TolvanTest::Reply::fixed(200, "file", {{"Content-Disposition", disposition}, {"X-Latin", latin}, {"X-Other", "before"}});
    };
    TolvanTest::OriginServer plain(answer);
    TolvanTest::OriginServer tls(answer, true);
    TolvanWindowTest::settings().setValue(DefaultsKeys::proxyVerifyUpstreamCert, false);
    // A shared_ptr calls its deleter even when it holds null, so the setting is removed on every
    // way out of the test, also after a failed ASSERT. A unique_ptr would skip the deleter for
    // null.
    const std::shared_ptr<void> restore(nullptr, [](void*) { TolvanWindowTest::settings().remove(DefaultsKeys::proxyVerifyUpstreamCert.name); });
    // The setting is changed first and the proxy is restarted after it, so that the proxy runs
    // with the new value. Each request asks for the proxy's address again, so it does not matter
    // if the port changes.
    core->stopProxy();
    core->startProxy();

    struct Case {
        const char* what;
        bool onRequest;
        bool intercepted;
    };
    for (const Case c : {Case{"request, plain", true, false}, Case{"response, plain", false, false},
                         Case{"request, intercepted", true, true}, Case{"response, intercepted", false, true}}) {
        SCOPED_TRACE(c.what);
        const auto& server = c.intercepted ? tls : plain;
        const std::size_t before = server.requests().size();
        breakOn(c.onRequest, !c.onRequest);
        // Built here instead of through send() because the intercepted cases also need the tunnel
        // and insecure options.
        TolvanTest::CurlRequest request;
        request.url = server.url("/latin");
        // X-Twice is sent twice with the same single byte, which is not UTF-8. Fields merged or
        // dropped by the edit would show in the count, and changed bytes in the value.
        request.headers = {"X-Latin: " + latin, "X-Other: before", "X-Twice: \xa4", "X-Twice: \xa4"};
        request.proxy = TolvanWindowTest::proxyAddress(*core);
        request.tunnel = c.intercepted;
        request.insecure = true;
        pending = std::async(std::launch::async, [request] { return TolvanTest::performCurl(request); });
        auto held = showHeld(c.onRequest);
        ASSERT_TRUE(held);

        auto* messages = messagePane(c.onRequest);
        selectTab(messages, QStringLiteral("Headers"));
        auto* headers = dynamic_cast<FormViewerController*>(messages->viewer(QStringLiteral("Headers")));
        ASSERT_NE(headers, nullptr);
        const auto& rows = headers->editor()->items();
        const auto other = std::find_if(rows.begin(), rows.end(), [](const NameValueItem& row) { return row.name == "X-Other"; });
        ASSERT_NE(other, rows.end());
        QTableView* table = headers->editor()->tableView();
        // The row is looked up by name since the position of X-Other depends on the headers added
        // by curl or the origin.
        const auto cell = headers->editor()->model()->index(static_cast<int>(other - rows.begin()), NameValueEditorModel::valueColumn);
        QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, table->visualRect(cell).center());
        ASSERT_TRUE(waitFor([] { return qobject_cast<QLineEdit*>(QApplication::focusWidget()) != nullptr; }));
        auto* field = qobject_cast<QLineEdit*>(QApplication::focusWidget());
        field->selectAll();
        TolvanWindowTest::typeText(field, QStringLiteral("after \u00e9"));
        if (c.onRequest && !c.intercepted) saveGrab(&window, QStringLiteral("SingleFlowPane.oneHeaderEdited"));
        clickContinue();

        const auto result = pending.get();
        ASSERT_EQ(result.status, 200) << result.error;
        EXPECT_EQ(result.body, "file");
        ASSERT_EQ(server.requests().size(), before + 1);
        const auto seen = server.requests().back();
        if (c.onRequest) {
            EXPECT_EQ(seen.header("X-Latin"), latin);
            EXPECT_EQ(seen.headerCount("X-Twice"), 2u);
            EXPECT_EQ(seen.header("X-Twice"), "\xa4");
            // The edited field goes out as UTF-8, é as C3 A9, while X-Latin in the same head keeps
            // its single byte E9. The head as a whole has no one encoding.
            EXPECT_EQ(seen.header("X-Other"), "after \xc3\xa9");
        } else {
            EXPECT_EQ(seen.header("X-Other"), "before");
            EXPECT_EQ(result.header("Content-Disposition"), disposition);
            EXPECT_EQ(result.header("X-Latin"), latin);
            EXPECT_EQ(result.header("X-Other"), "after \xc3\xa9");
        }
        // The next turn replaces the rule and looks for a held flow, so this pause has to be over
        // first.
        ASSERT_TRUE(waitFor([&] { return !held->editing(); }));
    }
}

TEST_F(PaneThroughProxy, SplitsDragCollapseAndToggle) {
    // Made directly and not through the proxy: the flow has no editing state, so this shows the
    // pane as it is for a finished or imported flow.
    auto imported = Flow::make(-1, FlowHttpRequest::make(origin.url("/x"), "GET", {}, "HTTP/1.1"), std::nullopt);
    pane->setFlow(imported);
    TolvanWindowTest::processEvents();
    auto* area = pane->messageInspectorSplitViewController();
    auto* split = area->messageSplitViewController();
    EXPECT_TRUE(pane->actionBarViewController()->isHidden()) << "no breakpoint, no action bar";
    EXPECT_FALSE(pane->canPerform(QStringLiteral("breakpointAbort:")));

    // Dragging the response pane's header bar moves the divider; dragging its body does not.
    QWidget* handle = messagePane(false)->draggableView();
    const int before = split->sizes()[0];
    // Gripped near the right end of the bar, so that the press lands on the bar itself and not on
    // a control at its left or centre.
    const QPoint grip(handle->width() - 40, handle->height() / 2);
    QTest::mousePress(handle, Qt::LeftButton, Qt::NoModifier, grip);
    // The event is built by hand so that it carries the held left button along with the local and
    // the global position; a drag is a move with the button down.
    QMouseEvent move(QEvent::MouseMove, QPointF(grip + QPoint(0, 60)), handle->mapToGlobal(QPointF(grip + QPoint(0, 60))),
                     Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(handle, &move);
    QTest::mouseRelease(handle, Qt::LeftButton, Qt::NoModifier, grip + QPoint(0, 60));
    // The first size is the request pane's. Moving the response pane's header down by 60 gives the
    // request pane exactly those 60: with 300 before, it has 360 after.
    EXPECT_EQ(split->sizes()[0], before + 60);
    EXPECT_TRUE(TolvanWindowTest::settings().isStored(DefaultsKeys::messageSplitViewControllerAutosave));
    // Neither pane gets thinner than 100; only the request pane collapses.
    EXPECT_TRUE(split->isCollapsible(0));
    EXPECT_FALSE(split->isCollapsible(1));
    // Asks for a response pane of height 0. The splitter has to correct this to the minimum,
    // because that pane does not collapse.
    split->setSizes({split->height(), 0});
    EXPECT_GE(split->sizes()[1], MessageSplitViewController::minimumPaneHeight);

    // The Details link and toggleInspector: flip the inspector, twice returns it.
    EXPECT_FALSE(area->isInspectorCollapsed());
    // The link collapses the inspector and the command below opens it again, so both must act on
    // the same state; two separate flags would get out of step here.
    QTest::mouseClick(pane->summaryViewController()->detailToggleButton(), Qt::LeftButton);
    EXPECT_TRUE(area->isInspectorCollapsed());
    pane->perform(QStringLiteral("toggleInspector:"), {});
    EXPECT_FALSE(area->isInspectorCollapsed());
    EXPECT_GE(area->flowInspectorViewController()->width(), MessageInspectorSplitViewController::inspectorMinimumWidth);
}

TEST_F(PaneThroughProxy, AServerCloseShowsAsTheServersWithItsReason) {
    for (bool bareAnswer : {false, true}) {
        SCOPED_TRACE(bareAnswer ? "the client answered with the code alone" : "the client echoed the reason");
        auto socket = serverClosedWebSocket(bareAnswer);
        ASSERT_TRUE(socket);
        const auto& close = socket->response()->webSocket()->closeMessage();
        ASSERT_TRUE(close);
        // Both sides send a close frame. The sender must remain the one that closed first, even
        // though the client's answer arrives later.
        EXPECT_EQ(close->sender, FlowWebSocket::Sender::server);
        pane->setFlow(socket);
        TolvanWindowTest::processEvents();
        auto* responses = messagePane(false);
        EXPECT_EQ(responses->selectedTab(), QStringLiteral("WebSocket"));
        auto* viewer = dynamic_cast<WebSocketViewerController*>(responses->viewer(QStringLiteral("WebSocket")));
        ASSERT_NE(viewer, nullptr);
        EXPECT_TRUE(viewer->isVisible());
        // With the bare answer the last close frame has no reason, so this text can only come from
        // the server's frame.
        EXPECT_EQ(viewer->stateText()->text().toStdString(), "Closed by server with code: 4001 Reason: bye from server.");
        saveGrab(&window, bareAnswer ? QStringLiteral("SingleFlowPane.serverClose.bareAnswer")
                                     : QStringLiteral("SingleFlowPane.serverClose"));
    }
}

// A flow that never got a response (the connection was refused) shows an empty response pane:
// never the viewer of the flow shown before it, a WebSocket or a plain one.
TEST_F(PaneThroughProxy, AFlowWithoutAResponseShowsNoOtherFlowsViewer) {
    auto socket = serverClosedWebSocket(false);
    ASSERT_TRUE(socket);
    send(origin.url("/plain"));
    ASSERT_EQ(pending.get().status, 200);
    ASSERT_TRUE(waitFor([&] { return latest() && latest()->status() == Flow::Status::responseEnd; }));
    auto plain = latest();
    std::uint16_t closedPort = 0;
    {
        // This origin lives just long enough to be given a free port. Once the block ends nothing
        // listens there, so the proxy's connection to it is refused.
        TolvanTest::OriginServer gone([](const TolvanTest::ReceivedRequest&) { return TolvanTest::Reply::fixed(200, ""); });
        closedPort = gone.port();
    }
    send("http://127.0.0.1:" + std::to_string(closedPort) + "/refused");
    ASSERT_EQ(pending.get().status, 502);
    std::shared_ptr<Flow> refused;
    ASSERT_TRUE(waitFor([&] {
        // Until the new exchange is recorded, latest() still returns the plain flow, so the
        // comparison with plain is needed as well as the error.
        refused = latest();
        return refused && refused != plain && refused->error();
    }));
    ASSERT_FALSE(refused->response());

    auto* responses = messagePane(false);
    // The refused flow is shown twice, each time after a flow that had a viewer. In the second
    // turn the viewers of both earlier flows exist and each could be left visible.
    for (const auto& before : {socket, plain}) {
        SCOPED_TRACE(before == socket ? "after the WebSocket flow" : "after the WebSocket and a plain flow");
        pane->setFlow(before);
        TolvanWindowTest::processEvents();
        // Makes sure that the flow before did fill the pane; otherwise the empty tabs checked next
        // would prove nothing.
        ASSERT_FALSE(responses->supportedTabs().empty());
        pane->setFlow(refused);
        TolvanWindowTest::processEvents();
        EXPECT_TRUE(responses->supportedTabs().empty());
        EXPECT_EQ(responses->tabSegControl()->segmentCount(), 0);
        EXPECT_TRUE(responses->isVisible());
        // Goes through all viewers the pane holds, not just the selected one, since a viewer left
        // over from another flow would no longer belong to a tab.
        for (const auto& [name, viewer] : responses->contentViewControllers())
            EXPECT_FALSE(viewer->isVisible()) << name.toStdString() << " shows another flow's response";
        saveGrab(&window, before == socket ? QStringLiteral("SingleFlowPane.refusedAfterWebSocket")
                                           : QStringLiteral("SingleFlowPane.refusedAfterPlain"));
    }
}

TEST(BodyTabSwitch, ANewMessageNeverShowsTheLastOneInAnotherViewer) {
    // Switching from a JSON body to a binary one: no viewer may be picked while it still holds
    // the JSON (the text viewer would lay out the whole last body for nothing).
    BodyViewTabController tab(BodyViewTabController::MessageType::response);
    tab.resize(500, 400);
    tab.show();
    auto json = FlowHttpResponse::make(200, CoreTolvan::HttpHeaderCollection{{"Content-Type", "application/json"}},
                                       "OK", "HTTP/1.1", nullptr);
    json->setBodyContent(BodyContent::data({'{', '"', 'a', '"', ':', '1', '}'}));
    tab.setMessage(json);
    ASSERT_EQ(tab.selectedViewer(), BodyViewer::json);
    auto* text = dynamic_cast<TextViewerController*>(tab.viewer(BodyViewer::text));
    int textLoads = 0;
    // Connected after the JSON message was set, so only changes caused by the second message are
    // counted. Being picked for a moment before the hex viewer would be enough to load the text.
    QObject::connect(text->codeView(), &QsciScintilla::textChanged, [&] { ++textLoads; });
    auto binary = FlowHttpResponse::make(200, CoreTolvan::HttpHeaderCollection{{"Content-Type", "application/octet-stream"}},
                                         "OK", "HTTP/1.1", nullptr);
    // Contains a zero byte and FF, which occurs nowhere in valid UTF-8, so the body cannot pass
    // for text.
    binary->setBodyContent(BodyContent::data({0x00, 0xff, 0x10, 0x80}));
    tab.setMessage(binary);
    EXPECT_EQ(tab.selectedViewer(), BodyViewer::hex);
    EXPECT_EQ(textLoads, 0);
}

// Runs the helpers of the base fixture on a composer pane. There is no held message here: requests
// start at the Send button, so breakOn, showHeld and clickContinue do not apply.
class ComposerPane : public PaneThroughProxy {
protected:
    SingleMainController::Role role() const override { return SingleMainController::Role::composer; }
};

TEST_F(ComposerPane, SendCopiesTheRequestAtTheClick) {
    auto composed = core->store().makeComposingFlow(nullptr);
    pane->setFlow(composed);
    TolvanWindowTest::processEvents();
    EXPECT_EQ(pane->messageInspectorSplitViewController()->flowInspectorViewController(), nullptr);
    // A composed flow has no response to show, so the composer is built without that pane and
    // without the inspector; code shared with the main view has to expect null for both.
    EXPECT_EQ(messagePane(false), nullptr);
    EXPECT_TRUE(pane->canPerform(QStringLiteral("replay:")));
    EXPECT_FALSE(pane->canPerform(QStringLiteral("breakpointContinue:")));
    pane->toggleInspector(); // nothing to toggle in a composer
    EXPECT_EQ(messagePane(true)->tabNames(MessageViewController::MessageType::request, SingleMainController::Role::composer),
              (std::vector<QString>{"Body", "URL Query", "Headers"}));
    auto* summary = pane->summaryViewController();
    auto* url = summary->urlLabel();

    // Validation stops an unusable URL before anything is sent.
    QTest::mouseClick(pane->actionBarViewController()->sendButton(), Qt::LeftButton);
    EXPECT_EQ(TolvanWindowTest::takeAlertText(), "Invalid URL");

    // Key events go to the URL field only when its window is active, and the alert before this
    // took the activation away from it.
    QApplication::setActiveWindow(&window);
    url->setFocus();
    ASSERT_TRUE(waitFor([&] { return QApplication::focusWidget() == url; }));
    url->selectAll();
    QTest::keyClicks(url, QString::fromStdString(origin.url("/first")));
    saveGrab(&window, QStringLiteral("SingleFlowPane.composer"));

    // The proxy queue is held while the user clicks Send and goes on typing.
    std::promise<void> release;
    // The future is shared so that the lambda holding it can be copied; a plain std::future would
    // make the lambda movable only.
    std::shared_future<void> released = release.get_future().share();
    core->proxyDelegateQueue().async([released] { released.wait(); });
    const std::size_t flowsBefore = core->store().flows().count();
    // Send returns while its work is still waiting behind the blocked queue. The keys typed next
    // change the composed flow before the proxy has looked at anything, which is the moment this
    // test is about.
    QTest::mouseClick(pane->actionBarViewController()->sendButton(), Qt::LeftButton);
    QTest::keyClicks(url, QStringLiteral("-typed-later"));
    EXPECT_EQ(composed->request()->urlString(), origin.url("/first-typed-later"));
    release.set_value();
    ASSERT_TRUE(origin.waitForRequests(1));
    // The flow's URL already ended in -typed-later when the queue was released. Getting /first
    // shows that the request was copied at the click and not read from the flow later.
    EXPECT_EQ(origin.requests()[0].target, "/first");

    // "replay:" sends like Send; each send records another flow and the composer keeps its edits.
    ASSERT_TRUE(CommandRouter::shared().send(QStringLiteral("replay:"))) << "the focused composer pane answers it";
    ASSERT_TRUE(origin.waitForRequests(2));
    EXPECT_EQ(origin.requests()[1].target, "/first-typed-later");
    // The count was taken after the composing flow was made, so the two sends account for exactly
    // two more flows.
    ASSERT_TRUE(waitFor([&] { return core->store().flows().count() == flowsBefore + 2; }));
    EXPECT_TRUE(composed->editing());
    EXPECT_EQ(composed->request()->urlString(), origin.url("/first-typed-later"));
    EXPECT_FALSE(pane->actionBarViewController()->isHidden());
}

// Whatever the URL field holds, Send sends or says why not: what a request line cannot carry
// (spaces, other controls, bytes past ASCII) goes percent-encoded, as a browser sends it; an
// authority with a space names no host to send to, and the proxy's own pages host records nothing.
TEST_F(ComposerPane, SendEncodesWhatARequestLineCannotCarryAndRefusesAHostWithASpace) {
    auto composed = core->store().makeComposingFlow(nullptr);
    pane->setFlow(composed);
    TolvanWindowTest::processEvents();
    auto* url = pane->summaryViewController()->urlLabel();
    QApplication::setActiveWindow(&window);
    url->setFocus();
    ASSERT_TRUE(waitFor([&] { return QApplication::focusWidget() == url; }));
    const std::string port = std::to_string(origin.port());
    struct Case {
        QString typed;
        std::string target; // empty: refused with the alert
        QString alert;
    };
    // An encoded byte becomes a percent sign and two hex digits: a space turns into %20 and é, the
    // bytes C3 A9, into %C3%A9. A %20 that was typed stays as it is and does not become %2520. The
    // position decides: a space in the path or query is encoded, while the same space next to the
    // host or port is refused.
    const std::vector<Case> cases = {
        {QString::fromStdString(origin.url("/echo/a b")), "/echo/a%20b", {}},
        {QString::fromStdString(origin.url("/q?x=a b&y=1 2")), "/q?x=a%20b&y=1%202", {}},
        {QString::fromStdString(origin.url("/caf\xC3\xA9?w=\xC3\xA9t\xC3\xA9")), "/caf%C3%A9?w=%C3%A9t%C3%A9", {}},
        {QString::fromStdString(origin.url("/a%20b")), "/a%20b", {}},
        {QStringLiteral("http://exa mple/"), "", QStringLiteral("Invalid URL")},
        {QStringLiteral("http://caf\u00e9.test/"), "", QStringLiteral("Invalid URL")},
        {QStringLiteral("http://exa{mple}/"), "", QStringLiteral("Invalid URL")},
        {QString::fromStdString("http://127.0.0.1:" + port + " /x"), "", QStringLiteral("Invalid URL")},
        {QString::fromStdString("http:// 127.0.0.1:" + port + "/x"), "", QStringLiteral("Invalid URL")},
        // Answered by the proxy itself, never recorded: nothing would show for it.
        {QStringLiteral("http://tolvan.proxy/"), "", QStringLiteral("The request could not be sent.")},
    };
    std::size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        url->selectAll();
        TolvanWindowTest::typeText(url, c.typed);
        // The flow holds the text exactly as typed, spaces included. Encoding happens at Send, so
        // the field does not change under the user's hands.
        ASSERT_EQ(composed->request()->urlString(), c.typed.toStdString());
        const std::size_t flowsBefore = core->store().flows().count();
        QTest::mouseClick(pane->actionBarViewController()->sendButton(), Qt::LeftButton);
        EXPECT_EQ(TolvanWindowTest::takeAlertText(), c.alert);
        if (c.target.empty()) {
            // Lets queued work run first, so that a flow recorded a little late would still be
            // counted.
            TolvanWindowTest::processEvents();
            EXPECT_EQ(core->store().flows().count(), flowsBefore);
            continue;
        }
        // Counts only the accepted cases, so that request number sent - 1 at the origin belongs to
        // this case even with refused ones in between.
        ++sent;
        ASSERT_TRUE(origin.waitForRequests(sent));
        EXPECT_EQ(origin.requests()[sent - 1].target, c.target);
        ASSERT_TRUE(waitFor([&] { return core->store().flows().count() == flowsBefore + 1; }));
        // Waits for the whole answer, so the exchange is finished before the next case takes its
        // flow count and reads latest().
        ASSERT_TRUE(waitFor([&] { return latest()->response() && latest()->response()->body(); }));
        // The recorded flow has the encoded URL, the one that went over the wire, and not the text
        // in the composer.
        EXPECT_EQ(latest()->request()->urlString(), origin.url(c.target));
        EXPECT_EQ(latest()->response()->statusCode(), 200u);
    }
    // Checked once more after all cases: a refused request that slipped through late would make
    // the origin's count larger than the number sent.
    EXPECT_EQ(origin.requests().size(), sent);

    // A head the proxy could not read (a method a script gave the request it was copied from) is
    // not sent into a connection that would drop it unseen.
    auto copied = core->store().makeComposingFlow(
        Flow::HttpRequest::make(origin.url("/copied"), "NOT A METHOD", {}, "HTTP/1.1"));
    pane->setFlow(copied);
    TolvanWindowTest::processEvents();
    const std::size_t flowsBefore = core->store().flows().count();
    // The URL is a usable one this time, so the refusal can only come from the method, whose
    // spaces would break up the request line.
    QTest::mouseClick(pane->actionBarViewController()->sendButton(), Qt::LeftButton);
    EXPECT_EQ(TolvanWindowTest::takeAlertText(), "The request could not be sent.");
    TolvanWindowTest::processEvents();
    EXPECT_EQ(core->store().flows().count(), flowsBefore);
    EXPECT_EQ(origin.requests().size(), sent);
}

} // namespace
