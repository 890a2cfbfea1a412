// The viewer base, the override bar, the empty-state label and the code view class.

#include "Quorvel/Controllers/Main/Single/Inspector/PlaceholderText.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/Code/CodeViewController.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/MessageViewerController.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/WebSocketMessageViews.h"
#include "Quorvel/Controllers/Main/Single/MessageView/OverrideAlertView.h"
#include "Quorvel/Views/CodeEditorView.h"
#include "Quorvel/Views/CodeTextStack.h"
#include "Quorvel/Views/LargeTextView.h"
#include "tests/Quorvel/Controllers/Main/Single/MessageView/ViewerTestSupport.h"
#include "tests/Support/Window/WindowTesting.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>

#include <Qsci/qscilexer.h>

namespace {

using namespace Quorvel;
using namespace ViewerTest;
using TolvanWindowTest::saveGrab;

// A body viewer that records when it is asked.
class RecordingBodyViewer : public BodyViewerController {
public:
    // Observation starts in this constructor's body, not a base's, because only here would a
    // virtual call to canShowBody reach the override below; asked and answer already have their
    // initial values by then.
    RecordingBodyViewer() { startObservingBody(); }
    int asked = 0;
    bool answer = true;

protected:
    // Both arguments are ignored, so the count and the fixed answer depend only on how often the
    // base asks.
    bool canShowBody(const std::shared_ptr<FlowHttpMessageBody>&, const std::optional<std::string>&) override {
        ++asked;
        return answer;
    }
};

// Composing counts as editing the request, so it gives the same answers as a request breakpoint.
// The editing state alone is not enough: without a message the answer is false in each row.
TEST(MessageViewerBase, IsEditingMessageOverTheThreeStatesAndBothSides) {
    auto req = request();
    auto resp = response();
    struct Row {
        const char* what;
        std::shared_ptr<const FlowEditing> editing;
        bool request;
        bool response;
    } rows[] = {
        {"no editing", nullptr, false, false},
        {"request breakpoint", breakOnRequest(), true, false},
        {"response breakpoint", breakOnResponse(), false, true},
        {"composing", composing(), true, false},
    };
    for (const auto& row : rows) {
        // A new viewer for each row keeps the last row's message from answering the "no message"
        // check.
        MessageViewerController viewer;
        viewer.setFlowEditing(row.editing);
        EXPECT_FALSE(viewer.isEditingMessage()) << row.what << ": no message";
        viewer.setMessage(req);
        EXPECT_EQ(viewer.isEditingMessage(), row.request) << row.what;
        // The response replaces the request without another setFlowEditing, so the answer has to
        // be worked out from the message now shown.
        viewer.setMessage(resp);
        EXPECT_EQ(viewer.isEditingMessage(), row.response) << row.what;
    }
}

// The counter tells a repeated message from a replaced body: it stays at 1 when the same message
// is set again and goes to 2 for a new body object, even one with equal bytes.
TEST(MessageViewerBase, BodyViewerAsksOnlyWhenTheBodyIsReplaced) {
    RecordingBodyViewer viewer;
    QSignalSpy supportedNotices(&viewer, &MessageViewerController::supportedChanged);
    EXPECT_FALSE(viewer.supported());
    EXPECT_EQ(viewer.asked, 0);

    auto req = request();
    viewer.setMessage(req);
    EXPECT_EQ(viewer.asked, 0) << "a message without body is unsupported without asking";
    EXPECT_FALSE(viewer.supported());

    setBody(*req, "one");
    EXPECT_EQ(viewer.asked, 1);
    EXPECT_TRUE(viewer.supported());
    // A baseline for the check further down, which asks only that the count grows and so does not
    // fix how many notices one change sends.
    const int notices = static_cast<int>(supportedNotices.size());

    viewer.setMessage(req); // same message, same body
    EXPECT_EQ(viewer.asked, 1);

    setBody(*req, "one"); // a new body object with the same bytes
    EXPECT_EQ(viewer.asked, 2);
    EXPECT_GT(supportedNotices.size(), notices) << "supported is announced again even when it keeps its value";
    EXPECT_TRUE(viewer.supported());
}

TEST(OverrideAlertView, ButtonRunsTheActionAndTheTextWraps) {
    int pressed = 0;
    // The action captures pressed by reference, so pressed is declared before the view and
    // outlives it.
    OverrideAlertView view(QStringLiteral("The body contains binary data that cannot be edited as text, and this "
                                          "explanation is long enough to wrap."),
                           QStringLiteral("Reset Body to Empty Text"), [&] { ++pressed; });
    view.resize(260, 200);
    // Qt puts off laying out hidden widgets, so the view is shown before any geometry is read. At
    // 260 wide, the label has to lie between x = 10 and 250 and the button's centre within 2 of
    // 130.
    view.show();
    view.overrideButton()->click();
    EXPECT_EQ(pressed, 1);
    EXPECT_LE(view.alertLabel()->geometry().right(), view.width() - 10);
    EXPECT_GE(view.alertLabel()->geometry().left(), 10);
    const QRect button = view.overrideButton()->geometry();
    EXPECT_NEAR(button.center().x(), view.width() / 2, 2);
    saveGrab(&view, QStringLiteral("OverrideAlertView"));
}

TEST(EmptyStateLabel, NaturalHeightIsTheLabelsPlusFour) {
    EmptyStateLabel label(QStringLiteral("Empty"));
    label.resize(200, label.sizeHint().height());
    label.show();
    EXPECT_EQ(label.sizeHint().height(), label.label()->sizeHint().height() + 4);
    // The tolerance covers integer rounding: a label 40 wide at x = 80 ends at 119, and
    // QRect::center() then gives 99, not 100.
    EXPECT_NEAR(label.label()->geometry().center().x(), 100, 2);
}

TEST(CodeEditorView, SyntaxNamesUtf8TextAndPositions) {
    CodeEditorView view;
    // One view goes through the rows in order, so the empty name after "python" also checks that a
    // lexer already set is taken away. Both spellings of JavaScript have to work, and a name
    // without a lexer here, such as "Ruby", gives none.
    struct {
        const char* name;
        const char* lexer; // none for no lexer
    } rows[] = {{"Javascript", "JavaScript"}, {"JavaScript", "JavaScript"}, {"CSS", "CSS"}, {"HTML", "HTML"},
                {"shell", "Bash"},           {"python", "Python"},         {"", nullptr},  {"Ruby", nullptr}};
    for (const auto& row : rows) {
        view.setSyntaxName(QString::fromUtf8(row.name));
        if (row.lexer) {
            ASSERT_NE(view.lexer(), nullptr) << row.name;
            EXPECT_STREQ(view.lexer()->language(), row.lexer);
        } else {
            EXPECT_EQ(view.lexer(), nullptr) << row.name;
        }
    }
    const std::string text = "a\xc3\xa9z\nsecond \xf0\x9f\x98\x80 line";
    view.setUtf8Text(text);
    EXPECT_EQ(view.utf8Text(), text);
    const int smiley = static_cast<int>(text.find("\xf0"));
    EXPECT_EQ(view.lineAndColumn(smiley), std::make_pair(1, 7));
    EXPECT_EQ(view.lineAndColumn(static_cast<int>(text.find('z'))), std::make_pair(0, 2));
    EXPECT_EQ(view.lineAndColumn(0), std::make_pair(0, 0));
}

TEST(CodeViewer, OffersTheGeneratorsAndFollowsTheEditingState) {
    // Two of these headers must be missing from the curl command and one must stay. The capitals
    // in ACCEPT-ENCODING check that the header is left out whatever its case.
    auto req = request("http://example.test/a?b=1",
                       Headers{{"Host", "example.test"}, {"ACCEPT-ENCODING", "gzip"}, {"X-Kept", "yes"}}, "POST");
    auto resp = response(Headers{{"Content-Type", "text/plain"}});
    auto flowed = flow(req, resp);

    CodeViewController code(CodeViewController::ConvenienceViewType::commonRequestCode);
    CodeViewController requestRaw(CodeViewController::ConvenienceViewType::onlyRequestHTTP);
    CodeViewController responseRaw(CodeViewController::ConvenienceViewType::onlyResponseHTTP);
    code.resize(600, 300);
    code.show();
    ASSERT_NE(code.optionView(), nullptr);
    EXPECT_EQ(requestRaw.optionView(), nullptr);
    EXPECT_EQ(responseRaw.optionView(), nullptr);
    EXPECT_EQ(code.languageSelectionButton()->count(), 2);
    EXPECT_EQ(code.languageSelectionButton()->itemText(0), QStringLiteral("curl"));
    EXPECT_EQ(code.languageSelectionButton()->itemText(1), QStringLiteral("Python Requests"));

    code.setMessage(req);
    requestRaw.setMessage(req);
    responseRaw.setMessage(resp);
    EXPECT_FALSE(code.supported()) << "the request body has not arrived";
    setBody(*req, "payload");
    setBody(*resp, "answer");
    EXPECT_TRUE(code.supported());
    EXPECT_TRUE(responseRaw.supported());
    // No language has been chosen yet, so this is the text of the first entry, curl.
    std::string curl = code.codeView()->utf8Text();
    EXPECT_NE(curl.find("curl"), std::string::npos);
    EXPECT_NE(curl.find("X-Kept"), std::string::npos);
    EXPECT_EQ(curl.find("Host:"), std::string::npos);
    EXPECT_EQ(curl.find("ACCEPT-ENCODING"), std::string::npos);
    EXPECT_EQ(code.codeView()->syntaxName(), QStringLiteral("shell"));

    // The text is read straight after the index changes, so the new code has to be generated
    // within this call, with no wait for events.
    code.languageSelectionButton()->setCurrentIndex(1);
    EXPECT_NE(code.codeView()->utf8Text().find("requests"), std::string::npos);
    EXPECT_EQ(code.codeView()->syntaxName(), QStringLiteral("python"));
    saveGrab(&code, QStringLiteral("CodeViewer.python"));

    // A viewer loses support while its own side is being edited: a request breakpoint turns off
    // both request viewers and leaves the response one, and a response breakpoint does the
    // reverse. The states follow each other without a nullptr between them, so each has to replace
    // the last completely.
    for (auto* viewer : {&code, &requestRaw, &responseRaw}) viewer->setFlowEditing(breakOnRequest());
    EXPECT_FALSE(code.supported());
    EXPECT_FALSE(requestRaw.supported());
    EXPECT_TRUE(responseRaw.supported());
    for (auto* viewer : {&code, &requestRaw, &responseRaw}) viewer->setFlowEditing(breakOnResponse());
    EXPECT_TRUE(code.supported());
    EXPECT_TRUE(requestRaw.supported());
    EXPECT_FALSE(responseRaw.supported());
    for (auto* viewer : {&code, &requestRaw, &responseRaw}) viewer->setFlowEditing(composing());
    EXPECT_FALSE(code.supported());
    EXPECT_TRUE(responseRaw.supported());
}

// With no lexer set, any style other than 0, Scintilla's style for unstyled text, must have been
// applied by the viewer itself. Header names and values need different ones.
TEST(CodeViewer, RawHttpIsStyledByRunsWithoutSyntaxColouring) {
    auto resp = response(Headers{{"Content-Type", "text/plain"}, {"X-One", "1"}});
    setBody(*resp, "hello");
    CodeViewController raw(CodeViewController::ConvenienceViewType::onlyResponseHTTP);
    raw.resize(500, 200);
    raw.show();
    raw.setMessage(resp);
    ASSERT_TRUE(raw.supported());
    EXPECT_EQ(raw.codeView()->lexer(), nullptr);
    const std::string shown = raw.codeView()->utf8Text();
    // rfind with position 0 tries only the very start, which makes it a prefix test.
    EXPECT_EQ(shown.rfind("HTTP/1.1 200 OK", 0), 0u) << shown;
    const auto name = shown.find("X-One");
    // Adding 2 steps over the colon and the space to land on the value "1". Scintilla counts
    // positions in bytes, as std::string does, so these offsets can be passed on as they are.
    const auto value = shown.find(": 1") + 2;
    const long nameStyle = raw.codeView()->SendScintilla(QsciScintillaBase::SCI_GETSTYLEAT, static_cast<unsigned long>(name));
    const long valueStyle = raw.codeView()->SendScintilla(QsciScintillaBase::SCI_GETSTYLEAT, static_cast<unsigned long>(value));
    EXPECT_NE(nameStyle, 0);
    EXPECT_NE(valueStyle, 0);
    EXPECT_NE(nameStyle, valueStyle);
    saveGrab(&raw, QStringLiteral("CodeViewer.rawResponse"));
}

// The raw response and a WebSocket message: a text too large for the code view goes whole to the
// large text view, a short text back to the code view.
TEST(CodeViewer, ATextTooLargeForTheCodeViewGoesToTheLargeTextView) {
    // The brackets make the line two bytes longer than the limit, so its length alone is enough to
    // send it to the large view.
    const std::string line = "[" + std::string(LargeTextView::longestLineForCodeView, '7') + "]";
    auto resp = response(Headers{{"Content-Type", "application/json"}});
    setBody(*resp, line);
    CodeViewController raw(CodeViewController::ConvenienceViewType::onlyResponseHTTP);
    raw.resize(500, 200);
    raw.show();
    raw.setMessage(resp);
    ASSERT_TRUE(raw.textStack()->isShowingLargeText());
    // This view owns no bytes, so it is read only before setBody below replaces the text.
    const std::string_view shown = raw.textStack()->largeTextView()->text();
    EXPECT_EQ(shown.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    // The blank line that ends the headers, followed by the whole body, shows that nothing was cut
    // off.
    EXPECT_TRUE(shown.ends_with("\r\n\r\n" + line));
    saveGrab(&raw, QStringLiteral("CodeViewer.rawLongLine"));
    // Only the body changes here, with no new setMessage: the viewer has to notice it and go back
    // to the code view.
    setBody(*resp, "[7]");
    EXPECT_FALSE(raw.textStack()->isShowingLargeText());
    EXPECT_TRUE(raw.codeView()->utf8Text().ends_with("\r\n\r\n[7]"));

    // Megabytes of short lines are too large as well.
    std::string lines;
    while (lines.size() <= LargeTextView::largestTextForCodeView) lines += "[1,2,3]\n";
    WebSocketMessageViewerController content;
    content.resize(500, 200);
    content.show();
    // The first text is too large by its one line, the second by its total size, with lines of
    // only seven characters.
    for (const std::string& text : {line, lines}) {
        content.setMessageContent(FlowWebSocket::Message::Content::text(text));
        EXPECT_EQ(content.shown(), WebSocketMessageViewerController::Shown::text);
        ASSERT_TRUE(content.textStack()->isShowingLargeText());
        EXPECT_EQ(content.textStack()->largeTextView()->text(), text);
        // Clearing the content must empty the large view too, or it would go on holding the old
        // text.
        content.setMessageContent(std::nullopt);
        EXPECT_TRUE(content.textStack()->largeTextView()->text().empty()) << "the text it showed has gone";
    }
    content.setMessageContent(FlowWebSocket::Message::Content::text("short"));
    EXPECT_FALSE(content.textStack()->isShowingLargeText());
    EXPECT_EQ(content.textView()->utf8Text(), "short");
}

} // namespace
