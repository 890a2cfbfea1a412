// The menu commands of the main window as the user reaches them: their enabling by the selection,
// saving a body through the real save panel, the preferences, the support link and the update
// check against a local HTTPS feed, and importing files through the real open panel.

#include "CoreTolvan/Util/Bundle.h"
#include "Quorvel/App/AppDelegate.h"
#include "Quorvel/App/Commands.h"
#include "Quorvel/App/DefaultsKeys.h"
#include "Quorvel/App/CommandRouter.h"
#include "Quorvel/App/MainMenu.h"
#include "Quorvel/App/MainWindowController.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/App/UpdateController.h"
#include "Quorvel/App/WebsiteLinks.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Core/FlowText.h"
#include "Quorvel/Session/TolvanSession.h"
#include "Quorvel/Windows/PreferenceWindowController.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/TestCertificates.h"
#include "tests/Support/TestClients.h"
#include "tests/Support/TestFiles.h"
#include "tests/Support/Window/OpenedUrls.h"
#include "tests/Support/Window/WindowTesting.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QAbstractItemView>
#include <QCompleter>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>


namespace {

using namespace Quorvel;
namespace fs = std::filesystem;
using TolvanTest::OriginServer;
using TolvanTest::Reply;
using TolvanWindowTest::acceptFilePanel;
using TolvanWindowTest::OpenedUrls;
using TolvanWindowTest::saveGrab;
using TolvanWindowTest::waitFor;

// The bytes are copied by iterator, so the body holds the string exactly, an embedded NUL or an
// empty text included. The two empty optionals leave the rest of what a body can be given unset.
std::shared_ptr<Flow::HttpMessage::Body> bodyOf(const std::string& text) {
    return Flow::HttpMessage::Body::initWithData(Flow::HttpMessage::Body::Bytes(text.begin(), text.end()), std::nullopt,
                                                 std::nullopt);
}

// A flow with a request body and, when given, a response whose body holds `responseBody`.
std::shared_ptr<Flow> flowWithBodies(const std::string& url, const std::string& requestBody,
                                     std::optional<std::string> responseBody) {
    auto request = Flow::HttpRequest::make(url, "POST", {}, "HTTP/1.1");
    request->setBody(bodyOf(requestBody));
    auto flow = Flow::make(-1, request, std::nullopt);
    // No value and an empty string are different cases: the first leaves the flow without a
    // response, the second gives it a 200 response whose body has zero bytes.
    // SavingABodyFollowsTheSelection uses both, as the save command has to be off for each.
    if (responseBody) {
        auto response = Flow::HttpResponse::make(200, {}, "OK", "HTTP/1.1", nullptr);
        response->setBody(bodyOf(*responseBody));
        flow->setResponse(response);
    }
    return flow;
}

// One chunk of a chunked body.
std::string chunkOf(const std::string& piece) {
    // Room for 13 hex digits beside the CR, the LF and the terminator; the longest piece used
    // here, 60,000 bytes, needs the four digits "ea60".
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    // The size counts the piece alone, not the line end after it: 20,000 bytes go out as "4e20",
    // CRLF, the bytes, CRLF, which is 20,008 bytes on the wire. The closing zero chunk is left to
    // the caller, so a test can keep the body open as long as it needs.
    return size + piece + "\r\n";
}

// Each test gets its own main window, shown before its body runs and destroyed after it. A test's
// locals are gone by TearDown, so scope guards and waiting lambdas may use the controller freely.
// Settings and the command router are reached through shared accessors instead, which is why a
// test that changes a setting removes it again.
class MenusTest : public ::testing::Test {
protected:
    void SetUp() override { controller = TolvanWindowTest::showMainWindow(); }
    void TearDown() override { controller.reset(); }

    // The name is the command's whole identifier, its trailing colon included, as in "copy:".
    // Callers use the result without a null check, so the name has to be one the router knows.
    QAction* action(const char* command) { return CommandRouter::shared().action(QString::fromLatin1(command)); }
    // Texts come back raw, in menu order and without separators. A mnemonic's ampersand stays in,
    // which is why Copy is looked for as "&Copy".
    QStringList titles(MainMenu::Name name) {
        QStringList result;
        for (QAction* item : controller->mainMenu().menu(name)->actions()) {
            if (!item->isSeparator()) result << item->text();
        }
        return result;
    }

    // Owns the window under test. Panels, alerts and the preferences dialog are borrowed from it
    // as plain pointers, so none of them may be used once it is reset.
    std::unique_ptr<MainWindowController> controller;
};

// Menu items are checked with contains and not as a full list, so adding or moving an entry leaves
// the test passing while renaming one of these fails it.
TEST_F(MenusTest, TheMenusHoldTheirItemsWithTheirShortcuts) {
    EXPECT_TRUE(titles(MainMenu::Name::file).contains(QStringLiteral("Import...")));
    EXPECT_TRUE(titles(MainMenu::Name::file).contains(QStringLiteral("Save Request Body As...")));
    EXPECT_TRUE(titles(MainMenu::Name::file).contains(QStringLiteral("Save Response Body As...")));
    EXPECT_TRUE(titles(MainMenu::Name::edit).contains(QStringLiteral("&Copy")));
    EXPECT_TRUE(titles(MainMenu::Name::edit).contains(QStringLiteral("Preferences...")));
    EXPECT_TRUE(titles(MainMenu::Name::help).contains(QStringLiteral("Tolvan Support")));
    EXPECT_TRUE(titles(MainMenu::Name::help).contains(QStringLiteral("Check for Updates...")));
    EXPECT_EQ(action("saveResponseBodyAs:")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_S));
    EXPECT_EQ(action("showPreferencesWindow:")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    // Compared with the platform's standard binding for Copy, where the two above are spelled out
    // key by key.
    EXPECT_EQ(action("copy:")->shortcut(), QKeySequence(QKeySequence::Copy));

    // Preferences: the same window every time.
    action("showPreferencesWindow:")->trigger();
    QDialog* preferences = controller->preferenceWindowController().window();
    EXPECT_TRUE(preferences->isVisible());
    // Closing must hide the dialog and not destroy it: the pointer taken above is used again after
    // the shortcut, and the last check compares it with the window the controller hands out then.
    preferences->close();
    QTest::keyClick(controller->window(), Qt::Key_Comma, Qt::ControlModifier);
    EXPECT_TRUE(waitFor([&] { return preferences->isVisible(); }));
    EXPECT_EQ(controller->preferenceWindowController().window(), preferences);
}

// Enabling is checked first, one selection after another, and the saves follow with flow 0 still
// selected. The later steps build on the earlier ones: the file written by the first save is the
// one the failing write at the end must leave alone.
TEST_F(MenusTest, SavingABodyFollowsTheSelection) {
    FlowStore& store = controller->core().store();
    // Flow 0 has both bodies, flow 1 an empty response body, flow 2 no response. The first URL has
    // a folder and a query around its file name, so the proposal "report.json" proves that both
    // are cut off.
    store.addFlows({flowWithBodies("http://files.test/dir/report.json?x=1", "request bytes", std::string("{\"a\":1}")),
                    flowWithBodies("http://files.test/empty", "other", std::string()),
                    flowWithBodies("http://files.test/none", "third", std::nullopt)},
                   Flow::Origin::imported("files.har"));
    // Looked up by position at each call, which holds as long as nothing is removed from the store
    // during the test.
    const auto flow = [&](std::size_t i) { return store.flows().valueAt(i); };
    QAction* saveRequest = action("saveRequestBodyAs:");
    QAction* saveResponse = action("saveResponseBodyAs:");
    EXPECT_FALSE(saveRequest->isEnabled());
    // Both flows have a request body, so it is their number and not a missing body that turns the
    // command off.
    controller->core().setSelectedFlows({flow(0), flow(1)});
    EXPECT_FALSE(saveRequest->isEnabled());
    EXPECT_FALSE(saveResponse->isEnabled());
    controller->core().setSelectedFlows({flow(1)}); // an empty response body
    // The same flow still has the request body "other", so the two commands are judged apart: one
    // is on while its neighbour is off.
    EXPECT_TRUE(saveRequest->isEnabled());
    EXPECT_FALSE(saveResponse->isEnabled());
    controller->core().setSelectedFlows({flow(2)}); // no response
    EXPECT_FALSE(saveResponse->isEnabled());
    controller->core().setSelectedFlows({flow(0)});
    EXPECT_TRUE(saveResponse->isEnabled());

    // Ctrl+S: the panel proposes the URL's file name.
    QTemporaryDir folder;
    const std::string saved = folder.filePath(QStringLiteral("saved.json")).toStdString();
    // Over a file of the user's, which keeps its mode (it was made 0600).
    TolvanTest::writeFile(saved, "old");
    fs::permissions(saved, fs::perms(0644));
    QTest::keyClick(controller->window(), Qt::Key_S, Qt::ControlModifier);
    // The key press returns with the panel already there, so the command opens it without an event
    // loop of its own. A panel run modally would block here, and the test could never fill it in.
    QFileDialog* panel = controller->bodySavePanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
    // "fileNameEdit" is the object name Qt gives the name field inside its own file dialog, so the
    // lookup works with Qt's dialog and not with a native one of the platform.
    EXPECT_EQ(panel->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->text(), QStringLiteral("report.json"));
    saveGrab(panel, QStringLiteral("panel"));
    ASSERT_TRUE(acceptFilePanel(panel, folder.path(), {QStringLiteral("saved.json")}));
    EXPECT_EQ(TolvanTest::readFile(saved), "{\"a\":1}");
    EXPECT_EQ(TolvanTest::permissionsOf(saved), 0644u);
    // The body itself remembers where it was saved. The request's body is a separate object, so
    // its path is still unset when the checks below look at it.
    EXPECT_EQ(flow(0)->response()->body()->savedPath(), std::optional<std::string>(saved));

    // The request body gets no proposed name; cancelling changes nothing.
    saveRequest->trigger();
    panel = controller->bodySavePanel();
    ASSERT_TRUE(waitFor([&] { return panel->isVisible(); }));
    EXPECT_TRUE(panel->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->text().isEmpty());
    panel->reject();
    // The field is read after the panel was rejected: a path here would mean that opening the
    // panel, or leaving it, already counted as a save.
    EXPECT_FALSE(flow(0)->request()->body()->savedPath());

    // A write that fails keeps the file that was there and says why.
    saveRequest->trigger();
    panel = controller->bodySavePanel();
    // The result is carried out of the block in a variable, because an assertion failing inside
    // would print its message while the limit still holds.
    bool accepted = false;
    {
        // The limit holds for the whole process, this test's output to a file included.
        TolvanTest::FileSizeLimit limit(4);
        accepted = acceptFilePanel(panel, folder.path(), {QStringLiteral("saved.json")});
    }
    ASSERT_TRUE(accepted);
    // The content is that of the first save, neither cut to four bytes nor emptied, so the target
    // was not opened for overwriting before the new bytes were known to be written.
    EXPECT_EQ(TolvanTest::readFile(saved), "{\"a\":1}");
    EXPECT_FALSE(flow(0)->request()->body()->savedPath());
    ASSERT_NE(controller->alert(), nullptr);
    EXPECT_EQ(controller->alert()->text(), QStringLiteral("The body could not be saved."));
}

// A chunked answer through the proxy that passes the stream threshold while the save panel is
// open: the file holds what had arrived at Ctrl+S, not the nothing the flow keeps afterwards, and
// an alert says that it is only part of the body, and why. Once past it, Ctrl+S says the body was
// streamed and not kept; ended so, the command is off and says why.
TEST_F(MenusTest, SavingABodyHoldsWhatHadArrivedAndSaysWhyWhenNothingWasKept) {
    // The alerts group their digits by locale. With this one fixed, "20,000" reads the same on
    // every machine.
    TolvanWindowTest::DefaultLocale locale(QLocale(QLocale::English, QLocale::UnitedStates));
    auto& settings = TolvanWindowTest::settings();
    settings.setValue(DefaultsKeys::proxyStreamMB, 0.05); // 52,428 bytes
    // The first piece alone stays below the threshold and the two together, 80,000 bytes, pass it.
    // The flow therefore starts by keeping the body and gives it up only when the second piece
    // comes.
    const std::string first(20000, 'a');
    const std::string rest(60000, 'b');
    // Gates for the origin's later steps, opened by the test while the server is asking for them,
    // hence atomic. They are declared before the origin, which holds references to them, so they
    // outlive it.
    std::atomic<bool> panelOpen{false}, saved{false};
    TolvanTest::OriginServer origin([&](const TolvanTest::ReceivedRequest&) {
        Reply reply;
        reply.steps.push_back(
            {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkOf(first)});
        // Held back until the panel is open. Sent earlier, it would push the body over the
        // threshold before Ctrl+S, and there would be nothing for the command to take hold of.
        reply.steps.push_back({chunkOf(rest), std::chrono::milliseconds(0), [&] { return panelOpen.load(); }});
        // The closing chunk waits for the second gate, so the response is still unfinished during
        // both presses of Ctrl+S. Only after that does the test look at the command on an ended
        // flow.
        reply.steps.push_back({"0\r\n\r\n", std::chrono::milliseconds(0), [&] { return saved.load(); }});
        return reply;
    });
    TolvanTest::CurlRequest request;
    request.url = origin.url("/log.txt");
    request.proxy = TolvanWindowTest::proxyAddress(controller->core());
    std::atomic<std::size_t> received{0};
    // Called with the body gathered so far, so its size is the running total and not the length of
    // the last piece. Returning false lets the transfer go on: the whole answer is in the result
    // at the end.
    request.watch = [&](const std::string&, const std::string& body) {
        received = body.size();
        return false;
    };
    // The client runs on a thread of its own, because this one has to keep the window's events
    // going. The future waits for that thread in its destructor; the guard below is declared
    // later, so it runs first and opens the gates, without which an early return would hang here.
    auto pending = std::async(std::launch::async, [request] { return TolvanTest::performCurl(request); });
    // However the test ends, the origin finishes the answer before the client is waited for.
    const auto finish = qScopeGuard([&] { panelOpen = saved = true; });

    FlowStore& store = controller->core().store();
    std::shared_ptr<Flow> flow;
    // The flow is fetched anew at each try, as the list is empty until the request has reached the
    // proxy. An exact 20,000 means that the whole first chunk is in, its framing not counted.
    ASSERT_TRUE(waitFor([&] {
        flow = store.flows().count() == 1 ? store.flows().valueAt(0) : nullptr;
        const auto& response = flow ? flow->response() : nullptr;
        return response && response->isReceivingBody() && response->bodyNow() && response->bodyNow()->size() == 20000;
    }));
    controller->core().setSelectedFlows({flow});
    QTest::keyClick(controller->window(), Qt::Key_S, Qt::ControlModifier);
    // A QPointer, since this panel is deleted after use and the test waits for that further down;
    // a plain pointer could not tell.
    QPointer<QFileDialog> panel = controller->bodySavePanel();
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(waitFor([&] { return panel->isVisible(); }));
    panelOpen = true;
    // The client has it all, and the flow let go of what it had.
    ASSERT_TRUE(waitFor([&] { return received == first.size() + rest.size(); }));
    // The client having everything does not yet mean that the flow has dropped its copy, so that
    // is waited for as well. From here on a save that read the flow at the confirmation would find
    // only the marker.
    ASSERT_TRUE(waitFor([&] { return flow->response()->bodyNow()->isStreamedMarker(); }));
    QTemporaryDir folder;
    ASSERT_TRUE(acceptFilePanel(panel, folder.path(), {QStringLiteral("log.txt")}));
    const std::string path = folder.filePath(QStringLiteral("log.txt")).toStdString();
    // Just the 20,000 letters 'a' held at the command, and none of the 60,000 'b' that went by
    // while the panel was open.
    EXPECT_EQ(TolvanTest::readFile(path), first);
    ASSERT_TRUE(waitFor([&] { return controller->alert() && controller->alert()->isVisible(); }));
    EXPECT_EQ(controller->alert()->text(), QStringLiteral("The file holds only part of the response body."));
    EXPECT_EQ(controller->alert()->informativeText(),
              QStringLiteral("It holds the 20,000 bytes that had arrived when the save was asked for: the rest went "
                             "to the client past the stream threshold and was not kept."));
    saveGrab(controller->alert(), QStringLiteral("part-alert"));
    controller->alert()->close();
    saveGrab(controller->window(), QStringLiteral("saved"));

    // Ctrl+S again: nothing is kept now, and the alert says so; no panel opens.
    ASSERT_TRUE(waitFor([&] { return !panel; }));
    // The closed panel leaves no window active on this platform; the user is back at the main one.
    QApplication::setActiveWindow(controller->window());
    QTest::keyClick(controller->window(), Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(waitFor([&] { return controller->alert() && controller->alert()->isVisible(); }));
    EXPECT_EQ(controller->alert()->text(), QStringLiteral("The response body was streamed and not kept."));
    EXPECT_EQ(controller->alert()->informativeText(),
              QStringLiteral("It went to the client as it came, past the stream threshold, so there is nothing of it "
                             "to save."));
    EXPECT_EQ(controller->bodySavePanel(), nullptr);
    saveGrab(controller->alert(), QStringLiteral("streamed-alert"));
    controller->alert()->close();

    // Ended so, the command is off and says why.
    saved = true;
    // Waiting on the future runs no Qt events, so the end of the answer has to pass through the
    // proxy to the client without any help from this thread.
    const auto result = pending.get();
    // What the flow kept has no bearing on the client: it gets all 80,000 bytes.
    EXPECT_EQ(result.body, first + rest);
    ASSERT_TRUE(waitFor([&] { return flow->hasEnded(); }));
    QAction* saveResponse = action("saveResponseBodyAs:");
    EXPECT_FALSE(saveResponse->isEnabled());
    EXPECT_EQ(saveResponse->toolTip(), QStringLiteral("The response body was streamed and not kept."));
    settings.remove(DefaultsKeys::proxyStreamMB.name);
}

// A flow deleted, or the list cleared, while the save panel is open: the bytes held at the command
// are saved all the same, request and response alike. Before, nothing was written and nothing said.
TEST_F(MenusTest, SavingABodyOfAFlowGoneWhileThePanelIsOpenSavesWhatWasHeld) {
    FlowStore& store = controller->core().store();
    struct Case {
        const char* command;
        bool clear; // the whole list, else the flow alone
        std::string expected;
    };
    // One case takes away the single flow and saves its response, the other clears the list and
    // saves the request, so both commands and both ways of losing a flow are met in two rounds.
    for (const Case& c :
         {Case{"saveResponseBodyAs:", false, "{\"a\":1}"}, Case{"saveRequestBodyAs:", true, "request bytes"}}) {
        SCOPED_TRACE(c.command);
        store.addFlows({flowWithBodies("http://files.test/report.json", "request bytes", std::string("{\"a\":1}"))},
                       Flow::Origin::imported("files.har"));
        // Only the store holds the flow, as when the user works with it.
        std::weak_ptr<Flow> flow = store.flows().valueAt(store.flows().count() - 1);
        // The locked pointer lives only to the end of the statement. Kept in a variable, it would
        // hold the flow alive and the wait for its end below would never succeed.
        controller->core().setSelectedFlows({flow.lock()});
        action(c.command)->trigger();
        QPointer<QFileDialog> panel = controller->bodySavePanel();
        ASSERT_NE(panel, nullptr);
        ASSERT_TRUE(waitFor([&] { return panel->isVisible(); }));
        if (c.clear) {
            CommandRouter::shared().send(Commands::clearFlows);
        } else {
            // The selection is emptied by hand before the flow is removed, so that it cannot be
            // what keeps the flow alive. The clear command in the other branch is sent alone and
            // has to come to the same end.
            controller->core().setSelectedFlows({});
            store.removeFlows({flow.lock()});
        }
        // An expired pointer proves that nobody owns the flow any more, the open panel included.
        // What is written next can only come from bytes held apart from it.
        ASSERT_TRUE(waitFor([&] { return flow.expired(); }));
        QTemporaryDir folder;
        ASSERT_TRUE(acceptFilePanel(panel, folder.path(), {QStringLiteral("body")}));
        EXPECT_EQ(TolvanTest::readFile(folder.filePath(QStringLiteral("body")).toStdString()), c.expected);
        // Silence is right here: the bodies were complete when the command was given, so the file
        // holds all there was, although the flow is gone.
        EXPECT_EQ(controller->alert(), nullptr);
    }
}

// A chunked answer still arriving when Ctrl+S holds its first 20,000 bytes: what the file holds
// once the name is confirmed, and whether an alert says it is not the whole body, by what happened
// while the panel was open.
TEST_F(MenusTest, SavingABodyStillArrivingSaysWhenTheFileIsNotTheWholeBody) {
    TolvanWindowTest::DefaultLocale locale(QLocale(QLocale::English, QLocale::UnitedStates));
    auto& settings = TolvanWindowTest::settings();
    settings.setValue(DefaultsKeys::proxyStreamMB, 1.0); // the whole answer is kept
    // A guard and not a last line, so the setting is also removed when an assertion leaves the
    // test early.
    const auto resetThreshold = qScopeGuard([&] { settings.remove(DefaultsKeys::proxyStreamMB.name); });
    const std::string first(20000, 'a'), second(10000, 'b'), third(10000, 'c');
    enum class WhileOpen { moreArrives, itEnds, flowDeleted };
    struct Case {
        const char* what;
        WhileOpen step;
        std::string file;
        QString informative; // empty: no alert
    };
    // The expected files show which bytes a save takes. While the flow is in the store, it is what
    // the flow holds when the name is confirmed: 20,000 + 10,000 = 30,000 bytes, or all 40,000 at
    // the end. Once the flow is deleted, it is the 20,000 held since the command.
    const Case cases[] = {
        {"more arrives, the rest still to come", WhileOpen::moreArrives, first + second,
         QStringLiteral("It holds the 30,000 bytes that had arrived: the rest is still arriving.")},
        {"it ends and is kept whole", WhileOpen::itEnds, first + second + third, {}},
        {"its flow is deleted", WhileOpen::flowDeleted, first,
         QStringLiteral("It holds the 20,000 bytes that had arrived when the save was asked for: the rest was still "
                        "arriving, and the flow was deleted meanwhile.")},
    };
    FlowStore& store = controller->core().store();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Gates, origin and client are made anew for each case, so no case starts with a gate left
        // open by the one before.
        std::atomic<bool> sendSecond{false}, sendRest{false};
        TolvanTest::OriginServer origin([&](const TolvanTest::ReceivedRequest&) {
            Reply reply;
            reply.steps.push_back(
                {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkOf(first)});
            reply.steps.push_back({chunkOf(second), std::chrono::milliseconds(0), [&] { return sendSecond.load(); }});
            reply.steps.push_back(
                {chunkOf(third) + "0\r\n\r\n", std::chrono::milliseconds(0), [&] { return sendRest.load(); }});
            return reply;
        });
        TolvanTest::CurlRequest request;
        request.url = origin.url("/log.txt");
        request.proxy = TolvanWindowTest::proxyAddress(controller->core());
        auto pending = std::async(std::launch::async, [request] { return TolvanTest::performCurl(request); });
        // Opens the gates first and then waits, so the client can finish and the origin is not
        // destroyed under it. After get() the future is no longer valid and must not be waited on,
        // hence the check.
        const auto finish = qScopeGuard([&] {
            sendSecond = sendRest = true;
            if (pending.valid()) pending.wait();
        });

        std::shared_ptr<Flow> flow;
        ASSERT_TRUE(waitFor([&] {
            flow = store.flows().count() == 1 ? store.flows().valueAt(0) : nullptr;
            const auto& response = flow ? flow->response() : nullptr;
            return response && response->isReceivingBody() && response->bodyNow() &&
                   response->bodyNow()->size() == 20000;
        }));
        controller->core().setSelectedFlows({flow});
        // The panel or alert of the case before leaves no window active once it closes, and a
        // window's shortcut answers only while its window is the active one.
        QApplication::setActiveWindow(controller->window());
        QTest::keyClick(controller->window(), Qt::Key_S, Qt::ControlModifier);
        QPointer<QFileDialog> panel = controller->bodySavePanel();
        ASSERT_NE(panel, nullptr);
        ASSERT_TRUE(waitFor([&] { return panel->isVisible(); }));
        switch (c.step) {
        case WhileOpen::moreArrives:
            sendSecond = true;
            // Confirming before the second chunk is in the flow would give a file of 20,000 bytes.
            // The third chunk is still held by its gate, so the body stays unfinished whatever the
            // timing.
            ASSERT_TRUE(waitFor([&] { return flow->response()->bodyNow()->size() == 30000; }));
            break;
        case WhileOpen::itEnds:
            sendSecond = sendRest = true;
            ASSERT_TRUE(waitFor([&] { return flow->hasEnded(); }));
            break;
        case WhileOpen::flowDeleted:
            controller->core().setSelectedFlows({});
            // The test's own pointer still keeps this flow alive, unlike in the test before. The
            // alert's "deleted meanwhile" can therefore not rest on the object being gone; what
            // has changed is that the store no longer lists it.
            store.removeFlows({flow});
            ASSERT_FALSE(store.flows().contains(flow->id()));
            break;
        }
        QTemporaryDir folder;
        ASSERT_TRUE(acceptFilePanel(panel, folder.path(), {QStringLiteral("log.txt")}));
        EXPECT_EQ(TolvanTest::readFile(folder.filePath(QStringLiteral("log.txt")).toStdString()), c.file);
        if (c.informative.isEmpty()) {
            EXPECT_EQ(controller->alert(), nullptr);
        } else {
            ASSERT_TRUE(waitFor([&] { return controller->alert() && controller->alert()->isVisible(); }));
            EXPECT_EQ(controller->alert()->text(), QStringLiteral("The file holds only part of the response body."));
            EXPECT_EQ(controller->alert()->informativeText(), c.informative);
            controller->alert()->close();
            // The alert must be gone before the next round, which would otherwise take it for its
            // own or fail its check for none.
            ASSERT_TRUE(waitFor([&] { return !controller->alert(); }));
        }
        // Two of the cases come here with a gate still shut, and get() would wait for good. The
        // client then has all 40,000 bytes in every case, the one with the deleted flow included.
        sendSecond = sendRest = true;
        EXPECT_EQ(pending.get().body, first + second + third);
        controller->core().setSelectedFlows({});
        // The next round finds its flow by the list's count being one, so the list has to be empty
        // when it starts.
        store.clearFlows();
    }
}

// An answer that promises 4,000 bytes and whose server closes after 1,600, cut while the save
// panel is open or before the command: the file holds the 1,600 bytes that came, and an alert says
// so in the flow's own words. One that ends whole while the panel is open is saved whole in
// silence.
TEST_F(MenusTest, SavingABodyCutShortSaysSoInTheFlowsWords) {
    TolvanWindowTest::DefaultLocale locale(QLocale(QLocale::English, QLocale::UnitedStates));
    // The length promised is that of both pieces, 1,600 + 2,400 = 4,000. With a length in the
    // head, a connection closed after the first piece is recognised as a cut and not as the end of
    // the body.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4000\r\n\r\n";
    const std::string part(1600, 'a'), rest(2400, 'b');
    enum class Cut { whilePanelOpen, beforeCommand, never };
    const struct {
        const char* what;
        Cut cut;
    } cases[] = {{"cut while the panel is open", Cut::whilePanelOpen},
                 {"cut before the command", Cut::beforeCommand},
                 {"ends whole while the panel is open", Cut::never}};
    FlowStore& store = controller->core().store();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> panelOpen{false};
        TolvanTest::OriginServer origin([&](const TolvanTest::ReceivedRequest&) {
            Reply reply;
            reply.steps.push_back({head + part});
            // The case is captured by value, since the gate outlives the handler that makes it.
            // For a cut before the command the gate is open from the start; otherwise it waits for
            // the panel.
            const auto gate = [&, cut = c.cut] { return cut == Cut::beforeCommand || panelOpen.load(); };
            // For a cut this step sends no bytes: it only holds the connection open until its gate
            // opens, and the close set below follows. In the whole case it carries the missing
            // 2,400 bytes.
            reply.steps.push_back({c.cut == Cut::never ? rest : std::string(), std::chrono::milliseconds(0), gate});
            reply.end = c.cut == Cut::never ? Reply::End::keepAlive : Reply::End::close;
            return reply;
        });
        TolvanTest::CurlRequest request;
        request.url = origin.url("/log.txt");
        request.proxy = TolvanWindowTest::proxyAddress(controller->core());
        auto pending = std::async(std::launch::async, [request] { return TolvanTest::performCurl(request); });
        const auto finish = qScopeGuard([&] {
            panelOpen = true;
            if (pending.valid()) pending.wait();
        });

        std::shared_ptr<Flow> flow;
        ASSERT_TRUE(waitFor([&] {
            flow = store.flows().count() == 1 ? store.flows().valueAt(0) : nullptr;
            const auto& response = flow ? flow->response() : nullptr;
            if (!response) return false;
            // Here the command has to meet a flow that is already over, so its end is waited for.
            // The other cases need the opposite, an answer still arriving with exactly the first
            // 1,600 bytes in.
            if (c.cut == Cut::beforeCommand) return flow->hasEnded();
            return response->isReceivingBody() && response->bodyNow() && response->bodyNow()->size() == static_cast<std::int64_t>(part.size());
        }));
        controller->core().setSelectedFlows({flow});
        QApplication::setActiveWindow(controller->window());
        QTest::keyClick(controller->window(), Qt::Key_S, Qt::ControlModifier);
        QPointer<QFileDialog> panel = controller->bodySavePanel();
        ASSERT_NE(panel, nullptr);
        ASSERT_TRUE(waitFor([&] { return panel->isVisible(); }));
        panelOpen = true;
        // The name may be confirmed only after the flow has ended, as both the file and the
        // alert's wording depend on how it ended.
        ASSERT_TRUE(waitFor([&] { return flow->hasEnded(); }));
        QTemporaryDir folder;
        ASSERT_TRUE(acceptFilePanel(panel, folder.path(), {QStringLiteral("log.txt")}));
        const std::string saved = TolvanTest::readFile(folder.filePath(QStringLiteral("log.txt")).toStdString());
        if (c.cut == Cut::never) {
            EXPECT_EQ(saved, part + rest);
            EXPECT_EQ(controller->alert(), nullptr);
        } else {
            EXPECT_EQ(saved, part);
            // Asserted and not merely expected, because the alert's expected text below is made
            // from this error and would dereference an empty value.
            ASSERT_TRUE(flow->error());
            ASSERT_TRUE(waitFor([&] { return controller->alert() && controller->alert()->isVisible(); }));
            EXPECT_EQ(controller->alert()->text(), QStringLiteral("The file holds only part of the response body."));
            EXPECT_EQ(controller->alert()->informativeText(),
                      QStringLiteral("It holds the 1,600 bytes that had arrived when the exchange ended, before the "
                                     "rest came: %1")
                          .arg(QString::fromStdString(FlowText::asSentence(*flow->error()))));
            saveGrab(controller->alert(), QStringLiteral("cut-alert"));
            controller->alert()->close();
            ASSERT_TRUE(waitFor([&] { return !controller->alert(); }));
        }
        // The result is not looked at, as two of the three answers are cut. The call is there for
        // its wait: the client is done before the list is emptied for the next case.
        pending.get();
        controller->core().setSelectedFlows({});
        store.clearFlows();
    }
}

// Nothing of these bodies is held at the command, and the alert says why instead of a panel: an
// answer streamed from its head (its length over the threshold), and an upload still coming from
// its client, which the proxy gathers whole before its flow holds it (then saved whole, in silence).
TEST_F(MenusTest, SavingABodyNothingOfWhichIsHeldSaysWhyAtTheCommand) {
    auto& settings = TolvanWindowTest::settings();
    settings.setValue(DefaultsKeys::proxyStreamMB, 0.05); // 52,428 bytes
    const auto resetThreshold = qScopeGuard([&] { settings.remove(DefaultsKeys::proxyStreamMB.name); });
    FlowStore& store = controller->core().store();
    std::atomic<bool> sendRest{false};
    TolvanTest::OriginServer origin([&](const TolvanTest::ReceivedRequest& received) {
        // One origin serves both halves of the test: the upload is a POST and gets a short fixed
        // answer, anything else the long one in two steps.
        if (received.method == "POST") return Reply::fixed(200, "stored");
        Reply reply;
        // The length is known from the head, 100,000 against a threshold of 52,428, so nothing is
        // ever kept. A chunked answer names no length and is kept until it passes the threshold,
        // as in the test further up.
        reply.steps.push_back({"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\n" +
                               std::string(20000, 'a')});
        reply.steps.push_back({std::string(80000, 'b'), std::chrono::milliseconds(0), [&] { return sendRest.load(); }});
        return reply;
    });
    // Sets the caller's pointer at each try and leaves there the flow that met the condition. It
    // counts on the list holding a single flow, so the list is cleared between the two halves.
    const auto waitForFlow = [&](std::shared_ptr<Flow>& flow, const std::function<bool(const Flow&)>& ready) {
        return waitFor([&] {
            flow = store.flows().count() == 1 ? store.flows().valueAt(0) : nullptr;
            return flow && ready(*flow);
        });
    };
    // An assertion failing in here returns from the lambda only, and the test goes on with its
    // next line. The alert is closed and its end waited for, so a second call cannot be satisfied
    // by the first one's alert.
    const auto expectAlert = [&](const QString& text, const QString& informative, const QString& grab) {
        ASSERT_TRUE(waitFor([&] { return controller->alert() && controller->alert()->isVisible(); }));
        EXPECT_EQ(controller->alert()->text(), text);
        EXPECT_EQ(controller->alert()->informativeText(), informative);
        EXPECT_EQ(controller->bodySavePanel(), nullptr);
        saveGrab(controller->alert(), grab);
        controller->alert()->close();
        ASSERT_TRUE(waitFor([&] { return !controller->alert(); }));
    };

    {
        SCOPED_TRACE("an answer streamed from its head");
        TolvanTest::CurlRequest request;
        request.url = origin.url("/big.txt");
        request.proxy = TolvanWindowTest::proxyAddress(controller->core());
        auto pending = std::async(std::launch::async, [request] { return TolvanTest::performCurl(request); });
        const auto finish = qScopeGuard([&] {
            sendRest = true;
            if (pending.valid()) pending.wait();
        });
        std::shared_ptr<Flow> flow;
        // The origin still holds 80,000 bytes, so the flow is streaming and not over. The command
        // is on in this state and answers with an alert; after the end it is off and only its tip
        // is left to say so.
        ASSERT_TRUE(waitForFlow(flow, [](const Flow& f) { return f.response() && f.response()->streaming(); }));
        controller->core().setSelectedFlows({flow});
        QTest::keyClick(controller->window(), Qt::Key_S, Qt::ControlModifier);
        expectAlert(QStringLiteral("The response body was streamed and not kept."),
                    QStringLiteral("It went to the client as it came, past the stream threshold, so there is nothing "
                                   "of it to save."),
                    QStringLiteral("streamed-from-head"));
        sendRest = true;
        EXPECT_EQ(pending.get().body.size(), 100000u);
        // Ended so, the command is off and its tip says the same.
        ASSERT_TRUE(waitFor([&] { return flow->hasEnded(); }));
        EXPECT_FALSE(action("saveResponseBodyAs:")->isEnabled());
        EXPECT_EQ(action("saveResponseBodyAs:")->toolTip(), QStringLiteral("The response body was streamed and not kept."));
        controller->core().setSelectedFlows({});
        store.clearFlows();
    }

    SCOPED_TRACE("an upload still coming from its client");
    const std::string upload = std::string(10000, 'x') + std::string(20000, 'y');
    // The port is what follows the last colon: in "host:8080" that colon is at index 4, and the
    // text from index 5 on is "8080".
    const auto address = TolvanWindowTest::proxyAddress(controller->core());
    TolvanTest::RawClient client(static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
    // The request line names the whole URL, as a client talking to a proxy does. The head promises
    // 30,000 bytes and only 10,000 follow, which leaves the upload open until the test sends the
    // rest.
    ASSERT_TRUE(client.send("POST " + origin.url("/upload") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                            std::to_string(upload.size()) + "\r\n\r\n" + upload.substr(0, 10000)));
    std::shared_ptr<Flow> flow;
    ASSERT_TRUE(waitForFlow(flow, [](const Flow& f) { return f.request() != nullptr; }));
    controller->core().setSelectedFlows({flow});
    QAction* saveRequest = action("saveRequestBodyAs:");
    // The command is on although nothing could be written yet; it is the alert that explains the
    // wait to the user.
    EXPECT_TRUE(saveRequest->isEnabled());
    saveRequest->trigger();
    expectAlert(QStringLiteral("Nothing of the request body is held yet."),
                QStringLiteral("It is still coming from the client: the flow holds it once all of it has come."),
                QStringLiteral("upload-arriving"));
    ASSERT_TRUE(client.send(upload.substr(10000)));
    ASSERT_TRUE(origin.waitForRequests(1));
    // The flow's body goes from nothing to 30,000 bytes, so waiting for the full size also makes
    // sure that the second command finds something to hold.
    ASSERT_TRUE(waitFor([&] { return flow->request()->body() && flow->request()->body()->size() == 30000; }));
    saveRequest->trigger();
    QPointer<QFileDialog> panel = controller->bodySavePanel();
    ASSERT_NE(panel, nullptr);
    QTemporaryDir folder;
    ASSERT_TRUE(acceptFilePanel(panel, folder.path(), {QStringLiteral("upload")}));
    EXPECT_EQ(TolvanTest::readFile(folder.filePath(QStringLiteral("upload")).toStdString()), upload);
    EXPECT_EQ(controller->alert(), nullptr);
    // "stored" is the origin's answer to the POST. Finding it shows that the upload got through to
    // the end, whatever was asked of its flow on the way.
    EXPECT_NE(client.readUntilClosed().find("stored"), std::string::npos);
}

// Four files go in and two flows come out: one from the session, one from the lower-case archive.
// The upper-case copy has the same valid content, so only its ending can be the reason it is
// skipped.
TEST_F(MenusTest, ImportTakesTheChosenFilesInOrderAndAlertsOncePerFailure) {
    QTemporaryDir folder;
    const auto path = [&](const char* name) { return fs::path(folder.filePath(QString::fromLatin1(name)).toStdString()); };
    const std::string har =
        R"({"log":{"version":"1.2","entries":[{"time":1,"request":{"url":"http://har.test/","httpVersion":"HTTP/1.1"}}]}})";
    // The stream is a temporary, closed at the end of the statement, so the file is complete on
    // disk before the panel can offer it.
    std::ofstream(path("capture.har")) << har;
    std::ofstream(path("upper.HAR")) << har;
    // Valid JSON as far as it goes but broken off after the first key, so the file is accepted by
    // its ending and fails only when it is read.
    std::ofstream(path("bad.har")) << R"({"log":)";
    TolvanSession session;
    TolvanSession::Flow saved;
    saved.id = 3;
    saved.request.method = "GET";
    saved.request.path = "http://session.test/";
    saved.request.message.httpVersion = "HTTP/1.1";
    saved.request.message.body = TolvanSession::Flow::HttpMessage::Body{};
    session.flows = std::vector{saved};
    // Written by the session's own writer, so the file's format follows the code and needs no
    // sample kept beside the test.
    session.writeToFile(path("saved.tlvs"));

    QAction* import = action("import:");
    EXPECT_TRUE(import->isEnabled());
    EXPECT_EQ(import->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_O));
    QTest::keyClick(controller->window(), Qt::Key_O, Qt::ControlModifier);
    QFileDialog* panel = controller->importOpenPanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->windowTitle(), QStringLiteral("Supported formats: HTTP Archive (.har), Tolvan Flows (.tlvs)"));
    EXPECT_EQ(panel->fileMode(), QFileDialog::ExistingFiles);
    EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(panel->nameFilters().join(QString()).contains(QStringLiteral("(*.har *.tlvs)")));
    // An upper-case ending is skipped without a word; the bad file gets the one alert.
    ASSERT_TRUE(acceptFilePanel(panel, folder.path(),
                                {QStringLiteral("saved.tlvs"), QStringLiteral("upper.HAR"), QStringLiteral("bad.har"),
                                 QStringLiteral("capture.har")}));

    FlowStore& store = controller->core().store();
    ASSERT_TRUE(waitFor([&] { return store.flows().count() == 2; }));
    // The files come in the panel's order (its list's), each flow marked with its own file.
    std::vector<std::string> expected;
    // The order is asked of the panel, since it need not be the one in which the names were given
    // above. Each entry joins a flow's URL and its file's path, so a flow marked with the wrong
    // file fails the comparison as surely as one in the wrong place.
    for (const QString& chosen : panel->selectedFiles()) {
        const std::string file = fs::path(chosen.toStdString()).filename().string();
        if (file == "saved.tlvs") expected.push_back("http://session.test/ " + path("saved.tlvs").string());
        if (file == "capture.har") expected.push_back("http://har.test/ " + path("capture.har").string());
    }
    std::vector<std::string> added;
    for (const auto& flow : store.flows().values()) {
        // A flow without an origin gives an empty file name here and so shows up as a mismatch in
        // the comparison.
        added.push_back(flow->request()->urlString() + " " + (flow->origin() ? flow->origin()->fileName : std::string()));
    }
    EXPECT_EQ(added, expected);
    int alerts = 0;
    for (auto* box : controller->window()->findChildren<QMessageBox*>()) {
        // A message box closed earlier may still be a child of the window, so only the visible
        // ones are counted.
        if (!box->isVisible()) continue;
        ++alerts;
        EXPECT_TRUE(box->text().contains(QStringLiteral("bad.har"))) << box->text().toStdString();
        box->close();
    }
    EXPECT_EQ(alerts, 1);

    // The same panel comes back; cancelling imports nothing.
    import->trigger();
    // This panel is kept and shown again, unlike the save panel, which is made for each command
    // and deleted after it. The pointer taken at the first opening is therefore still good.
    EXPECT_EQ(controller->importOpenPanel(), panel);
    ASSERT_TRUE(waitFor([&] { return panel->isVisible(); }));
    panel->reject();
    EXPECT_EQ(store.flows().count(), 2u);
}

// The panel is kept between uses, so whatever the first round leaves in it, an open completion
// list or the old name, would get in the way of the second. The test runs both rounds on the same
// panel, field and list.
TEST_F(MenusTest, AnOpenPanelShownAgainIsCleanAfterANameTypedWithCompletion) {
    QTemporaryDir folder;
    const std::string har =
        R"({"log":{"version":"1.2","entries":[{"time":1,"request":{"url":"http://%s.test/","httpVersion":"HTTP/1.1"}}]}})";
    for (const char* name : {"capture", "cats", "second"}) {
        std::string text = har;
        // Replaced in a copy, so the next name still finds the placeholder. Each archive then has
        // a host named after its file, which tells at the end which file was imported.
        text.replace(text.find("%s"), 2, name);
        std::ofstream(folder.filePath(QString::fromLatin1(name) + QStringLiteral(".har")).toStdString()) << text;
    }
    FlowStore& store = controller->core().store();
    QTest::keyClick(controller->window(), Qt::Key_O, Qt::ControlModifier);
    QFileDialog* panel = controller->importOpenPanel();
    ASSERT_TRUE(waitFor([&] { return panel && panel->isVisible(); }));
    panel->setDirectory(folder.path());
    auto* field = panel->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(field, nullptr);
    ASSERT_NE(field->completer(), nullptr);
    QWidget* popup = field->completer()->popup();

    // The name typed key by key, its completions listed as it goes, then Return.
    field->setFocus();
    // These two letters fit "capture" and "cats" but not "second", so the list has something to
    // offer and the name is not settled yet.
    QTest::keyClicks(field, QStringLiteral("ca"));
    ASSERT_TRUE(waitFor([&] {
        // The folder's listing arrives in the background: ask again once it is there.
        if (!popup->isVisible()) field->completer()->complete();
        return popup->isVisible();
    }));
    // The keys go to the field while the list is open and complete the name to "capture.har" by
    // typing alone, with no entry of the list chosen.
    QTest::keyClicks(field, QStringLiteral("pture.har"));
    saveGrab(panel, QStringLiteral("completing"));
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return store.flows().count() == 1; }));
    EXPECT_FALSE(panel->isVisible());
    // Gives events still queued after the panel closed a chance to run, so the check sees the
    // list's final state.
    TolvanWindowTest::processEvents();
    EXPECT_FALSE(popup->isVisible()) << "the completion list goes with its panel";

    // Shown again, the panel holds the last name selected: what the user types replaces it.
    QApplication::setActiveWindow(controller->window()); // as the window manager does once the panel is gone
    QTest::keyClick(controller->window(), Qt::Key_O, Qt::ControlModifier);
    ASSERT_TRUE(waitFor([&] { return panel->isVisible(); }));
    EXPECT_FALSE(popup->isVisible());
    EXPECT_EQ(field->selectedText(), field->text());
    saveGrab(panel, QStringLiteral("again"));
    // If the old name were not selected, these keys would be added to it, and
    // "capture.harsecond.har" is not a file in the folder.
    QTest::keyClicks(field, QStringLiteral("second.har"));
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return store.flows().count() == 2; }));
    EXPECT_EQ(store.flows().valueAt(1)->request()->urlString(), "http://second.test/");
    EXPECT_EQ(TolvanWindowTest::takeAlertText(), QString());
}

TEST_F(MenusTest, SupportOpensItsPageAndUpdateChecksTellTheirOutcome) {
    // In place before anything can open a page, so both openings are noted in order: the support
    // page first, the download page second.
    OpenedUrls opened;
    // The support item is a documentation link: the application opens its page.
    auto app = std::make_unique<AppDelegate>(QStringList{"tolvan"}, Settings::standard());
    QAction* support = nullptr;
    for (QAction* item : controller->mainMenu().menu(MainMenu::Name::help)->actions()) {
        if (item->text() == QStringLiteral("Tolvan Support")) support = item;
    }
    ASSERT_NE(support, nullptr);
    EXPECT_EQ(support->objectName(), websiteLinkIdentifierPrefix + QStringLiteral("support"));
    support->trigger();
    ASSERT_EQ(opened.urls.size(), 1u);
    EXPECT_EQ(opened.urls[0], websiteLinkAddress(QStringLiteral("support")));

    // The origin's handler reads this string by reference at each request, so assigning to it
    // changes what the next check is told. It is changed only after the check before has shown its
    // alert.
    std::string answer = R"({"version": "999.0", "url": "https://downloads.test/tolvan"})";
    OriginServer feed([&](const TolvanTest::ReceivedRequest&) { return Reply::fixed(200, answer); }, true);
    TolvanWindowTest::settings().setValue(DefaultsKeys::updateFeedURL, feed.url("/feed.json"));
    UpdateChecker::Options options;
    // A self-signed certificate has no issuer among the system's roots, so the checker is given it
    // directly; without it the TLS connection would be refused.
    options.trustedPEM = TolvanTest::selfSignedIdentity().certificatePEM;
    UpdateController updates(Settings::standard(), controller->window(), options);
    QAction* check = action("checkForUpdates:");
    EXPECT_TRUE(check->isEnabled());
    check->trigger();
    ASSERT_TRUE(waitFor([&] { return updates.alert() != nullptr; }));
    // The fallback "0" goes into the expected text and also into the second answer, so both follow
    // whatever version the test binary carries.
    const QString running = QString::fromStdString(CoreTolvan::Bundle::shortVersion().value_or("0"));
    EXPECT_EQ(updates.alert()->text(), QStringLiteral("Tolvan 999.0 is available. You have ") + running + ".");
    saveGrab(updates.alert(), QStringLiteral("available"));
    QAbstractButton* download = nullptr;
    for (QAbstractButton* button : updates.alert()->buttons()) {
        if (button->text() == QStringLiteral("Open Download Page")) download = button;
    }
    ASSERT_NE(download, nullptr);
    QTest::mouseClick(download, Qt::LeftButton);
    ASSERT_EQ(opened.urls.size(), 2u);
    EXPECT_EQ(opened.urls[1], QUrl(QStringLiteral("https://downloads.test/tolvan")));

    // The feed now offers the running version itself. An equal version is not an update, so the
    // alert has to say so even though a download address comes with it.
    answer = R"({"version": ")" + running.toStdString() + R"(", "url": "https://downloads.test/tolvan"})";
    check->trigger();
    // The wait is for the wording and not for some alert being there, as the one from the check
    // before might still be found.
    ASSERT_TRUE(waitFor([&] { return updates.alert() && updates.alert()->text().endsWith(QStringLiteral("up to date.")); }));
    EXPECT_EQ(updates.alert()->text(), QStringLiteral("Tolvan ") + running + QStringLiteral(" is up to date."));
    updates.alert()->close();

    // The server still answers with status 200, so this failure comes from reading the answer and
    // not from the connection.
    answer = "not json";
    check->trigger();
    ASSERT_TRUE(waitFor([&] { return updates.alert() && updates.alert()->text().startsWith(QStringLiteral("The update")); }));
    EXPECT_EQ(updates.alert()->text(), QStringLiteral("The update check failed: The answer is not a JSON object."));
    TolvanWindowTest::settings().remove("updateFeedURL");
    // Destroyed here by hand: left to the end of the scope, it would outlive the update controller
    // and the feed, which are declared after it.
    app.reset();
}

} // namespace
