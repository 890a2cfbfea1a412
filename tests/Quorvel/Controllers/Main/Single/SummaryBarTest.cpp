// The summary bar and the action bar over flows made from the model: the status badge, the
// status-code and URL edits, the composer's validation order and the bar's pages.

#include "Quorvel/Controllers/Main/Single/ActionBarViewController.h"
#include "Quorvel/Controllers/Main/Single/SummaryViewController.h"
#include "Quorvel/Util/Colors.h"
#include "tests/Quorvel/Controllers/Main/Single/MessageView/ViewerTestSupport.h"
#include "tests/Support/Window/WindowTesting.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

using namespace Quorvel;
using namespace ViewerTest;
using TolvanWindowTest::saveGrab;
using TolvanWindowTest::waitFor;

// A shown window holding one bar, so that alerts open as sheets on it.
template <typename Bar>
struct Hosted {
    explicit Hosted(SingleMainControllerRole role = SingleMainControllerRole::mainView) {
        bar = new Bar(role, &window);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(bar);
        layout->addStretch(1);
        window.resize(640, 80);
        window.show();
    }
    QWidget window;
    Bar* bar;
};

TEST(SummaryBar, StatusBadgeFollowsTheExchange) {
    Hosted<SummaryViewController> hosted;
    auto* bar = hosted.bar;
    auto req = request("http://example.test/a");
    auto shown = flow(req);
    bar->setFlow(shown);
    EXPECT_EQ(bar->statusLabel()->text(), "Sending Request");
    EXPECT_EQ(bar->statusLabel()->palette().color(QPalette::WindowText), secondaryLabelColor(bar->palette()));

    setBody(*req, "");
    shown->setResponse(response({}, 404));
    // The request body alone does not move the badge; the response head does.
    EXPECT_EQ(bar->statusLabel()->text(), "Receiving Response");
    shown->response()->setReason("Not Found");
    setBody(*shown->response(), "gone");
    EXPECT_EQ(bar->statusLabel()->text(), "404 Not Found");
    EXPECT_EQ(bar->statusLabel()->palette().color(QPalette::WindowText), color(Colors::status4xx));
    shown->response()->setReason("");
    setBody(*shown->response(), "gone again");
    EXPECT_EQ(bar->statusLabel()->text(), "404");
    saveGrab(&hosted.window, QStringLiteral("SummaryBar.display"));

    // An error wins over any response, in the server-error colour.
    shown->setResponse(response({}, 200));
    setBody(*shown->response(), "ok");
    shown->setError(std::string("Connection reset"));
    EXPECT_EQ(bar->statusLabel()->text(), "Error");
    EXPECT_EQ(bar->statusLabel()->palette().color(QPalette::WindowText), color(Colors::status5xx));

    // Without a flow the bar keeps what it showed and leaves edit mode.
    bar->setFlow(nullptr);
    EXPECT_EQ(bar->statusLabel()->text(), "Error");
    EXPECT_FALSE(bar->statusLabelBox()->isHidden());
}

TEST(SummaryBar, StatusCodeIsThreeAsciiDigits) {
    struct {
        const char16_t* typed;
        std::optional<std::uint32_t> code;
    } cases[] = {
        {u"201", 201}, {u"599", 599}, {u"100", 100}, {u"999", 999}, {u"20", std::nullopt},
        {u"2010", std::nullopt}, {u"4O4", std::nullopt}, {u"+42", std::nullopt}, {u"-00", std::nullopt},
        {u" 42", std::nullopt}, {u"042", std::nullopt}, {u"-01", std::nullopt}, {u"\u0664\u0660\u0664", std::nullopt},
        {u"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseStatusCode(QString::fromUtf16(c.typed)), c.code) << QString::fromUtf16(c.typed).toStdString();
    }
}

TEST(SummaryBar, ResponseBreakpointEditsTheCodeAsTyped) {
    Hosted<SummaryViewController> hosted;
    auto* bar = hosted.bar;
    auto shown = flow(request(), response({}, 200));
    setBody(*shown->request(), "");
    setBody(*shown->response(), "body");
    shown->setEditing(breakOnResponse());
    bar->setFlow(shown);
    EXPECT_TRUE(bar->statusLabelBox()->isHidden());
    EXPECT_FALSE(bar->statusEditorBox()->isHidden());
    EXPECT_FALSE(bar->methodLabelBox()->isHidden());
    EXPECT_TRUE(bar->methodButton()->isHidden());
    EXPECT_EQ(bar->statusEditor()->text(), "200");
    saveGrab(&hosted.window, QStringLiteral("SummaryBar.responseBreakpoint"));

    auto type = [&](const QString& text) {
        bar->statusEditor()->setFocus();
        bar->statusEditor()->selectAll();
        QTest::keyClick(bar->statusEditor(), Qt::Key_Backspace);
        QTest::keyClicks(bar->statusEditor(), text);
    };
    type("20");
    EXPECT_EQ(shown->response()->statusCode(), 200u) << "two digits change nothing";
    type("201");
    EXPECT_EQ(shown->response()->statusCode(), 201u);
    EXPECT_EQ(shown->response()->reason(), "Created");
    EXPECT_TRUE(bar->validateEditing());
    for (const QString& bad : {QStringLiteral("4O4"), QStringLiteral("+42"), QStringLiteral("-00"),
                               QStringLiteral(" 42"), QStringLiteral("042")}) {
        type(bad);
        EXPECT_EQ(shown->response()->statusCode(), 201u) << bad.toStdString();
        EXPECT_FALSE(bar->validateEditing()) << bad.toStdString();
        EXPECT_EQ(TolvanWindowTest::takeAlertText(), "Invalid Status Code");
    }
}

TEST(SummaryBar, ComposerValidationOrder) {
    Hosted<SummaryViewController> hosted(SingleMainControllerRole::composer);
    auto* bar = hosted.bar;
    EXPECT_EQ(bar->height(), SummaryViewController::composerHeight);
    struct {
        const char* url;
        const char* alert; // empty: accepted
    } cases[] = {
        {"http://", "Invalid URL"},
        {"", "Invalid URL"},
        {"ftp://example.test/", "Non-HTTP requests are not supported."},
        {"ws://example.test/", "Non-HTTP requests are not supported."},
        {"wss://example.test/", "Non-HTTP requests are not supported."},
        {"HTTP://example.test/", "Non-HTTP requests are not supported."},
        {"://example.test/", "Empty URL Scheme"},
        {"http://example.test/", ""},
        {"https://example.test:8443/x?y#z", ""},
    };
    auto shown = flow(request());
    shown->setEditing(composing());
    bar->setFlow(shown);
    for (const auto& c : cases) {
        shown->setUrlString(c.url);
        EXPECT_EQ(bar->validateEditing(), *c.alert == '\0') << c.url;
        EXPECT_EQ(TolvanWindowTest::takeAlertText(), QString::fromUtf8(c.alert)) << c.url;
    }
    // At a request breakpoint the same empty URL passes.
    shown->setUrlString("");
    shown->setEditing(breakOnRequest());
    EXPECT_TRUE(bar->validateEditing());
    EXPECT_TRUE(TolvanWindowTest::takeAlertText().isEmpty());
}

TEST(SummaryBar, URLFieldColoursPartsAndWritesEveryKeystroke) {
    Hosted<SummaryViewController> hosted(SingleMainControllerRole::composer);
    auto* bar = hosted.bar;
    auto shown = flow(request("http://example.test:8080/a/b?q=1#frag"));
    bar->setFlow(shown);
    URLField* field = bar->urlLabel();
    EXPECT_TRUE(field->isReadOnly()) << "no editing state: display only";
    // scheme "http://", host, port ":8080", path, search "?q=1", fragment "#frag".
    EXPECT_EQ(field->colouredRanges(),
              (std::vector<std::pair<int, int>>{{0, 7}, {7, 12}, {19, 5}, {24, 4}, {28, 4}, {32, 5}}));

    shown->setEditing(composing());
    EXPECT_FALSE(field->isReadOnly());
    EXPECT_FALSE(bar->methodButton()->isHidden());
    EXPECT_TRUE(bar->methodLabelBox()->isHidden());
    EXPECT_TRUE(bar->detailToggleButton()->isHidden());
    field->setFocus();
    field->setCursorPosition(28); // after the path
    QTest::keyClicks(field, QStringLiteral("/c"));
    EXPECT_EQ(shown->request()->urlString(), "http://example.test:8080/a/b/c?q=1#frag");
    EXPECT_EQ(field->cursorPosition(), 30) << "recolouring leaves the cursor where the typing left it";
    EXPECT_EQ(field->colouredRanges()[3], (std::pair<int, int>{24, 6}));

    // A selection survives the URL being shown again in colour.
    field->setSelection(7, 12);
    shown->setUrlString(shown->request()->urlString());
    EXPECT_EQ(field->selectedText(), "example.test");

    // Any method shows as the menu button's text; a menu choice replaces the request's method.
    shown->setMethod("PROPFIND");
    EXPECT_EQ(bar->methodButton()->text(), "PROPFIND");
    for (QAction* item : bar->methodButton()->menu()->actions()) {
        if (item->text() == "PATCH") item->trigger();
    }
    EXPECT_EQ(shown->request()->method(), "PATCH");
    EXPECT_EQ(bar->methodButton()->text(), "PATCH");
    saveGrab(&hosted.window, QStringLiteral("SummaryBar.composer"));
}

TEST(ActionBar, PagesFollowTheEditingState) {
    Hosted<ActionBarViewController> hosted;
    auto* bar = hosted.bar;
    struct Delegate : ActionBarViewControllerDelegate {
        std::vector<std::string> calls;
        void sendRequest() override { calls.push_back("send"); }
        void breakpointContinue() override { calls.push_back("continue"); }
        void breakpointAbort() override { calls.push_back("abort"); }
    } delegate;
    EXPECT_TRUE(bar->shouldHide()) << "made hidden";
    bar->continueButton()->click(); // no delegate: nothing
    bar->setDelegate(&delegate);

    auto shown = flow(request());
    shown->setEditing(breakOnResponse());
    bar->setFlow(shown);
    EXPECT_FALSE(bar->shouldHide());
    EXPECT_EQ(bar->infomationLabel()->text(), "Breakpoint On Response");
    EXPECT_TRUE(bar->composerView()->isHidden());
    saveGrab(&hosted.window, QStringLiteral("ActionBar.breakpoint"));
    shown->setEditing(breakOnRequest());
    EXPECT_EQ(bar->infomationLabel()->text(), "Breakpoint On Request");
    QTest::mouseClick(bar->abortButton(), Qt::LeftButton);
    QTest::mouseClick(bar->continueButton(), Qt::LeftButton);

    shown->setEditing(composing());
    EXPECT_FALSE(bar->composerView()->isHidden());
    EXPECT_TRUE(bar->breakpointActionView()->isHidden());
    EXPECT_EQ(bar->sendButton()->width(), 128);
    EXPECT_NEAR(bar->sendButton()->geometry().center().x(), bar->composerView()->width() / 2, 1);
    QTest::mouseClick(bar->sendButton(), Qt::LeftButton);
    saveGrab(&hosted.window, QStringLiteral("ActionBar.composer"));

    bar->setFlow(flow(request()));
    EXPECT_TRUE(bar->shouldHide());
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"abort", "continue", "send"}));
}

} // namespace
