// The text viewer and the code formatter, with the bundled beautifiers in JavaScriptCore.

#include "Quorvel/App/CommandRouter.h"
#include "Quorvel/App/Commands.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/TextViewerController.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/Code/CodeFormater.h"
#include "Quorvel/Controllers/Main/Single/MessageView/OverrideAlertView.h"
#include "Quorvel/Views/CodeEditorView.h"
#include "Quorvel/Views/FindBar.h"
#include "Quorvel/Views/LargeTextView.h"
#include "tests/Quorvel/Controllers/Main/Single/MessageView/ViewerTestSupport.h"
#include "tests/Support/Window/WindowTesting.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QScrollBar>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QTest>

namespace {

using namespace Quorvel;
using namespace ViewerTest;
using TolvanWindowTest::saveGrab;
using TolvanWindowTest::typeText;
using TolvanWindowTest::waitFor;

// Types each character as a key press carrying its text (QTest only types ASCII).
class TextViewer : public ::testing::Test {
protected:
    void SetUp() override {
        settings().setValue(DefaultsKeys::autoFormatCode, false);
        settings().setValue(DefaultsKeys::highlightCode, true);
        viewer.resize(500, 300);
        viewer.show();
    }
    void TearDown() override {
        settings().remove(DefaultsKeys::autoFormatCode.name);
        settings().remove(DefaultsKeys::highlightCode.name);
    }
    static Settings& settings() { return *Settings::standard(); }
    std::string shown() const { return viewer.codeView()->utf8Text(); }

    TextViewerController viewer;
};

TEST(CodeFormater, ThreeLanguagesWithTheScriptsDefaults) {
    CodeFormater& formater = CodeFormater::shared();
    EXPECT_EQ(formater.format("{\"a\":1,\"b\":[1,2]}", CodeLanguage::js),
              "{\n    \"a\": 1,\n    \"b\": [1, 2]\n}");
    EXPECT_EQ(formater.format("a{color:red;margin:0}", CodeLanguage::css), "a {\n    color: red;\n    margin: 0\n}");
    EXPECT_EQ(formater.format("<div><p>x</p></div>", CodeLanguage::markup), "<div>\n    <p>x</p>\n</div>");
    EXPECT_EQ(formater.format("", CodeLanguage::js), "");
}

TEST(CodeFormater, AThrowingOrNonTextBeautifierLeavesTheTextUnchanged) {
    CodeFormater throwing({"window.js_beautify = function (s) { throw new Error('no'); };"
                           "window.css_beautify = function (s) { return 42; };"
                           "window.html_beautify = function (s) { return s.toUpperCase(); };"});
    EXPECT_EQ(throwing.format("a", CodeLanguage::js), std::nullopt);
    EXPECT_EQ(throwing.format("a", CodeLanguage::css), std::nullopt);
    EXPECT_EQ(throwing.format("<a>", CodeLanguage::markup), "<A>");
    EXPECT_THROW(CodeFormater({"window.js_beautify = 1;"}), std::runtime_error);
    EXPECT_THROW(CodeFormater({"syntax error ("}), std::runtime_error);
}

TEST_F(TextViewer, RawAndFormattedPerMessageAndSetting) {
    auto req = request("http://example.test/", Headers{{"Content-Type", "Application/JSON"}});
    setBody(*req, "{\"a\":1}");
    viewer.setMessage(req);
    ASSERT_TRUE(viewer.supported());
    EXPECT_EQ(shown(), "{\"a\":1}");
    EXPECT_EQ(viewer.codeView()->syntaxName(), QStringLiteral("Javascript"));
    EXPECT_TRUE(viewer.formatButton()->isEnabled());
    EXPECT_FALSE(viewer.formatButton()->isChecked());

    viewer.formatButton()->click();
    ASSERT_TRUE(waitFor([&] { return shown() == "{\n    \"a\": 1\n}"; }));
    EXPECT_EQ(TextViewerController::formattedChoice(*req), true);

    // Another message without a choice follows the setting; the first keeps its choice.
    auto other = response(Headers{{"Content-Type", "text/css"}});
    setBody(*other, "a{b:c}");
    viewer.setMessage(other);
    EXPECT_EQ(shown(), "a{b:c}");
    viewer.setMessage(req);
    ASSERT_TRUE(waitFor([&] { return shown() == "{\n    \"a\": 1\n}"; }));

    // Changing "autoFormatCode" forgets every choice.
    settings().setValue(DefaultsKeys::autoFormatCode, true);
    EXPECT_EQ(TextViewerController::formattedChoice(*req), std::nullopt);
    viewer.setMessage(other);
    ASSERT_TRUE(waitFor([&] { return shown() == "a {\n    b: c\n}"; }));

    settings().setValue(DefaultsKeys::highlightCode, false);
    EXPECT_EQ(viewer.codeView()->syntaxName(), QString());
}

// The viewer's message is the last owner of it and of its body: once let go, both are freed
// before the viewer hears of it, and the text shown must go all the same.
TEST_F(TextViewer, TheTextGoesWithTheLastMessageLetGo) {
    {
        auto only = response(Headers{{"Content-Type", "text/plain"}});
        setBody(*only, "the only words");
        viewer.setMessage(std::move(only));
    }
    ASSERT_EQ(shown(), "the only words");
    viewer.setMessage(nullptr);
    EXPECT_EQ(shown(), "");
}

TEST_F(TextViewer, FormattedTextArrivingLateIsDroppedWhenTheMessageChanged) {
    settings().setValue(DefaultsKeys::autoFormatCode, true);
    auto first = response(Headers{{"Content-Type", "application/json"}});
    setBody(*first, "[1,2,3]");
    auto second = response(Headers{{"Content-Type", "text/plain"}});
    setBody(*second, "plain words");
    viewer.setMessage(first);
    EXPECT_EQ(shown(), "[1,2,3]") << "the raw text shows until the formatted one comes";
    viewer.setMessage(second);
    ASSERT_TRUE(waitFor([&] { return !viewer.isFormatting(); }));
    TolvanWindowTest::processEvents();
    EXPECT_EQ(shown(), "plain words");
    EXPECT_FALSE(viewer.formatButton()->isEnabled()) << "no code language";
    EXPECT_TRUE(viewer.formatButton()->isChecked()) << "the setting is on";
}

TEST_F(TextViewer, LongTextsStayRaw) {
    settings().setValue(DefaultsKeys::autoFormatCode, true);
    auto big = response(Headers{{"Content-Type", "application/json"}});
    setBody(*big, "[" + std::string(CodeFormater::maximumFormattedLength, '1') + "]");
    viewer.setMessage(big);
    EXPECT_FALSE(viewer.isFormatting());
    EXPECT_FALSE(viewer.formatButton()->isEnabled());
    EXPECT_EQ(viewer.largeTextView()->text(), text(*big));
}

// One line of about `bytes` bytes of JSON whose strings hold two-, three- and four-byte
// characters, so that rows are cut next to and inside them.
std::string oneLineJson(std::size_t bytes) {
    std::string made = "[";
    for (int i = 0; made.size() < bytes; ++i)
        made += (i ? ",{\"n\":" : "{\"n\":") + std::to_string(i) +
                ",\"s\":\"\xc3\xa9t\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80 x\"}";
    return made + "]";
}

TEST_F(TextViewer, ALineTooLongForTheCodeViewShowsWholeAndSelectable) {
    auto resp = response(Headers{{"Content-Type", "application/json"}});
    auto flowed = flow(request(), resp);
    const std::string body = oneLineJson(3 * LargeTextView::longestLineForCodeView);
    setBody(*resp, body);
    viewer.setMessage(resp);
    ASSERT_TRUE(viewer.isShowingLargeText());
    LargeTextView* view = viewer.largeTextView();
    EXPECT_EQ(view->text(), body);
    EXPECT_EQ(viewer.codeView()->byteLength(), 0) << "the code view lets its copy go";
    saveGrab(&viewer, QStringLiteral("TextViewer.largeText"));
    EXPECT_TRUE(view->verticalScrollBar()->isVisible());

    // Row by row with the keyboard, each Shift+End taking one row more: each row whole
    // characters within the width, together the text.
    view->setFocus();
    std::vector<std::string> rows;
    std::size_t selected = 0;
    while (view->selectionPositions().second < body.size()) {
        QTest::keyClick(view, Qt::Key_End, Qt::ShiftModifier);
        const auto [start, end] = view->selectionPositions();
        ASSERT_EQ(start, 0u);
        ASSERT_GT(end, selected);
        const std::string row = body.substr(selected, end - selected);
        ASSERT_LE(row.size(), view->columns() + 3);
        ASSERT_EQ(QString::fromUtf8(row).toUtf8().toStdString(), row) << "a row cut inside a character";
        rows.push_back(row);
        selected = end;
    }
    ASSERT_GT(rows.size(), 3u);
    EXPECT_EQ(view->selectedText(), body);
    QTest::keyClick(view, Qt::Key_End);
    EXPECT_EQ(viewer.statusLabel()->text(),
              QStringLiteral("Line 1, Column %1").arg(QString::fromUtf8(body).toUcs4().size() + 1));
    EXPECT_EQ(view->verticalScrollBar()->value(), view->verticalScrollBar()->maximum()) << "the caret is kept in view";

    // The mouse: pressed at the start of the first row, dragged to the start of the fourth.
    QTest::keyClick(view, Qt::Key_Home, Qt::ControlModifier);
    const int rowHeight = view->rowHeight();
    const QPoint fourthRow(1, 3 * rowHeight + rowHeight / 2);
    QTest::mousePress(view->viewport(), Qt::LeftButton, {}, QPoint(1, rowHeight / 2));
    QMouseEvent drag(QEvent::MouseMove, fourthRow, view->viewport()->mapToGlobal(fourthRow), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(view->viewport(), &drag);
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, fourthRow);
    EXPECT_EQ(view->selectedText(), rows[0] + rows[1] + rows[2]);
    saveGrab(&viewer, QStringLiteral("TextViewer.largeTextSelected"));

    // All of it, counted in characters, grouped as the locale has it, and copied as it is.
    QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(viewer.statusLabel()->text(),
              QStringLiteral("%1 characters selected").arg(QLocale().toString(QString::fromUtf8(body).toUcs4().size())));
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromUtf8(body));

    // Find selects its match, past characters of every width, and Escape gives the focus back.
    QApplication::setActiveWindow(&viewer);
    ASSERT_TRUE(waitFor([&] { return view->hasFocus(); }));
    CommandRouter::shared().action(Commands::performFindPanelAction)->trigger();
    ASSERT_TRUE(viewer.findBar()->isVisible());
    const std::string needle = "\"n\":" + std::to_string(rows.size() / 2) + ",";
    viewer.findBar()->searchField()->setText(QString::fromStdString(needle));
    ASSERT_TRUE(viewer.findBar()->findNext());
    EXPECT_EQ(view->selectionPositions(), std::pair(body.find(needle), body.find(needle) + needle.size()));
    QTest::keyClick(viewer.findBar()->searchField(), Qt::Key_Escape);
    EXPECT_TRUE(view->hasFocus());
}

// Texts over the code view's size in every shape of line: the large view keeps no table per line
// (an index of a few kilobytes), and rows, line numbers and the ends of the text come out right.
TEST_F(TextViewer, LargeTextsOfEveryLineShapeKeepASmallIndex) {
    const std::size_t size = LargeTextView::largestTextForCodeView + 1000;
    struct Shape {
        const char* name;
        std::string line; // repeated; the text ends with one more line of "end"
    };
    const Shape shapes[] = {
        {"line feeds", "\n"}, {"two-byte lines", "a\n"}, {"CR LF lines", "seventeen bytes\r\n"}, {"one line", "[1,2,3]"}};
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        std::string body;
        body.reserve(size + 8);
        while (body.size() < size) body += shape.line;
        body += "end";
        const std::size_t lines = static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n'));
        auto resp = response(Headers{{"Content-Type", "text/plain"}});
        setBody(*resp, body);
        viewer.setMessage(resp);
        ASSERT_TRUE(viewer.isShowingLargeText());
        LargeTextView* view = viewer.largeTextView();
        EXPECT_EQ(view->text(), body);
        EXPECT_LT(view->indexBytes(), 16u * 1024) << "no table per line";
        view->setFocus();

        // The end: the last line's number and column, the last page in view.
        QTest::keyClick(view, Qt::Key_End, Qt::ControlModifier);
        EXPECT_EQ(viewer.statusLabel()->text(),
                  QStringLiteral("Line %1, Column %2").arg(lines + 1).arg(lines ? 4 : body.size() + 1));
        EXPECT_EQ(view->verticalScrollBar()->value(), view->verticalScrollBar()->maximum());
        EXPECT_LT(view->indexBytes(), 16u * 1024) << "line numbers counted per block";
        // Up a row from the end, and the start of that row.
        QTest::keyClick(view, Qt::Key_Up);
        QTest::keyClick(view, Qt::Key_Home);
        const std::size_t rowStart = view->selectionPositions().first;
        if (lines) {
            EXPECT_EQ(rowStart, body.size() - 3 - shape.line.size());
            EXPECT_EQ(viewer.statusLabel()->text(), QStringLiteral("Line %1, Column 1").arg(lines));
        } else {
            EXPECT_EQ(rowStart % view->columns(), 0u);
            EXPECT_EQ(body.size() - rowStart, view->columns() + (body.size() % view->columns()));
        }

        // The scroll bar's middle shows rows from a row's start near the middle of the text.
        view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum() / 2);
        const std::size_t top = view->firstVisiblePosition();
        EXPECT_NEAR(static_cast<double>(top), body.size() / 2.0, body.size() / 100.0);
        if (lines) {
            EXPECT_EQ(body[top - 1], '\n') << "a row of a short line starts its line";
        }
        // Page down moves the first row shown a page of rows on.
        QTest::keyClick(view, Qt::Key_Home, Qt::ControlModifier);
        QTest::keyClick(view, Qt::Key_PageDown);
        const int page = view->viewport()->height() / view->rowHeight();
        const std::size_t caret = view->selectionPositions().first;
        EXPECT_EQ(caret, page * (lines ? shape.line.size() : view->columns()));
        saveGrab(&viewer, QStringLiteral("TextViewer.shape%1").arg(&shape - shapes));
    }
}

// The search of the large text view in its bytes: characters of every width, case, both
// directions, and matches across the pieces it searches a megabyte at a time.
TEST(LargeTextViewFind, MatchesInBytesAsQStringCompares) {
    std::string text(3 * 1024 * 1024, '.');
    const std::size_t across = 1024 * 1024 - 3; // across the first piece's end
    text.replace(across, 6, "Needle");
    text.replace(2 * 1024 * 1024 - 1, 8, "\xc3\x89t\xc3\xa9 \xf0\x9f\x98\x80"); // "Été 😀", across the second's
    text.replace(100, 6, "needle");
    struct Case {
        const char* needle;
        Qt::CaseSensitivity cs;
        std::size_t from;
        std::size_t to;
        bool forward;
        std::optional<LargeTextView::Match> expected;
    };
    const std::size_t ete = 2 * 1024 * 1024 - 1;
    const Case cases[] = {
        {"needle", Qt::CaseInsensitive, 0, text.size(), true, LargeTextView::Match{100, 106}},
        {"needle", Qt::CaseInsensitive, 101, text.size(), true, LargeTextView::Match{across, across + 6}},
        {"needle", Qt::CaseSensitive, 101, text.size(), true, std::nullopt},
        {"Needle", Qt::CaseSensitive, 0, text.size(), false, LargeTextView::Match{across, across + 6}},
        {"needle", Qt::CaseInsensitive, 0, across + 5, false, LargeTextView::Match{100, 106}},
        {"\xc3\xa9t\xc3\xa9", Qt::CaseInsensitive, 0, text.size(), true, LargeTextView::Match{ete, ete + 5}},
        {"\xc3\xa9t\xc3\xa9", Qt::CaseSensitive, 0, text.size(), true, std::nullopt},
        {"\xc3\x89T\xc3\x89 \xf0\x9f\x98\x80", Qt::CaseInsensitive, 0, text.size(), false, LargeTextView::Match{ete, ete + 10}},
        {"\xf0\x9f\x98\x80", Qt::CaseSensitive, ete + 6, text.size(), true, LargeTextView::Match{ete + 6, ete + 10}},
        {"haystack", Qt::CaseInsensitive, 0, text.size(), true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.needle) + (c.forward ? " forward" : " backward"));
        EXPECT_EQ(LargeTextView::find(text, QString::fromUtf8(c.needle), c.cs, c.from, c.to, c.forward), c.expected);
    }
    std::atomic<bool> cancelled = true;
    EXPECT_EQ(LargeTextView::find(text, QStringLiteral("needle"), Qt::CaseInsensitive, 200, text.size(), true, &cancelled),
              std::nullopt);
}

// Find in a large text searches far matches without holding the window: the bar says it is
// searching, the match is selected when found, and each step goes on from the last match.
TEST_F(TextViewer, FindInALargeTextSearchesOnWithoutHoldingTheWindow) {
    std::string body = std::string(12 * 1024 * 1024, 'x') + "target one" + std::string(1024, 'x') + "Target two";
    body.replace(10, 10, "target top");
    auto resp = response(Headers{{"Content-Type", "text/plain"}});
    setBody(*resp, body);
    viewer.setMessage(resp);
    ASSERT_TRUE(viewer.isShowingLargeText());
    LargeTextView* view = viewer.largeTextView();
    FindBar* bar = viewer.findBar();
    bar->showAndFocus();
    bar->searchField()->setText(QStringLiteral("target t"));
    const auto selected = [&] { return view->selectionPositions(); };
    const std::size_t one = body.find("target one");
    const std::size_t two = body.find("Target two");

    ASSERT_TRUE(bar->findNext()) << "the nearest megabytes are searched at once";
    EXPECT_EQ(selected(), (std::pair<std::size_t, std::size_t>(10, 18)));
    EXPECT_FALSE(bar->findNext()) << "a far match is searched on";
    EXPECT_TRUE(bar->isSearching());
    EXPECT_EQ(bar->statusLabel()->text(), QStringLiteral("Searching\u2026"));
    ASSERT_TRUE(waitFor([&] { return !bar->isSearching(); }));
    EXPECT_EQ(selected(), std::pair(two, two + 8));
    EXPECT_TRUE(bar->statusLabel()->text().isEmpty());
    // Backward from there, past the start and around to the end.
    bar->findPrevious();
    ASSERT_TRUE(waitFor([&] { return !bar->isSearching(); }));
    EXPECT_EQ(selected(), (std::pair<std::size_t, std::size_t>(10, 18)));
    bar->findPrevious();
    ASSERT_TRUE(waitFor([&] { return !bar->isSearching(); }));
    EXPECT_EQ(selected(), std::pair(two, two + 8)) << "wraps around";

    // Without wrapping, nothing more; a new needle drops a search going on.
    bar->wrapOption()->setChecked(false);
    bar->findNext();
    ASSERT_TRUE(waitFor([&] { return !bar->isSearching(); }));
    EXPECT_EQ(bar->statusLabel()->text(), QStringLiteral("Not found"));
    EXPECT_EQ(selected(), std::pair(two, two + 8));
    bar->wrapOption()->setChecked(true);
    bar->searchField()->setText(QStringLiteral("one"));
    bar->findNext();
    bar->searchField()->setText(QStringLiteral("target one"));
    EXPECT_FALSE(bar->isSearching());
    bar->findNext();
    ASSERT_TRUE(waitFor([&] { return !bar->isSearching(); }));
    EXPECT_EQ(selected(), std::pair(one, one + 10));
    saveGrab(&viewer, QStringLiteral("TextViewer.largeFind"));

    // Held at a breakpoint: an edit drops a search of the text as it was before.
    auto flowed = flow(request(), resp);
    viewer.setFlowEditing(breakOnResponse());
    ASSERT_TRUE(view->isEditable());
    bar->searchField()->setText(QStringLiteral("Target two"));
    EXPECT_FALSE(bar->findNext());
    ASSERT_TRUE(bar->isSearching());
    view->setFocus();
    typeText(view, QStringLiteral("x"));
    EXPECT_FALSE(bar->isSearching());
    QTest::qWait(300); // longer than the search would take
    EXPECT_EQ(selected(), (std::pair<std::size_t, std::size_t>(1, 1))) << "the caret after what was typed";
}

// On X, selecting with the mouse sets the primary selection, as every text view there does; it
// is converted when a program asks for it. Only where the platform has a primary selection.
TEST_F(TextViewer, MouseSelectionInTheLargeViewSetsThePrimarySelection) {
    if (!QGuiApplication::clipboard()->supportsSelection()) GTEST_SKIP() << "no primary selection on this platform";
    auto resp = response(Headers{{"Content-Type", "application/json"}});
    const std::string body = oneLineJson(2 * LargeTextView::longestLineForCodeView);
    setBody(*resp, body);
    viewer.setMessage(resp);
    ASSERT_TRUE(viewer.isShowingLargeText());
    LargeTextView* view = viewer.largeTextView();
    const int rowHeight = view->rowHeight();
    const QPoint secondRow(1, rowHeight + rowHeight / 2);
    QTest::mousePress(view->viewport(), Qt::LeftButton, {}, QPoint(1, rowHeight / 2));
    QMouseEvent drag(QEvent::MouseMove, secondRow, view->viewport()->mapToGlobal(secondRow), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(view->viewport(), &drag);
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, secondRow);
    ASSERT_FALSE(view->selectedText().empty());
    EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Selection), QString::fromStdString(view->selectedText()));
    QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Selection).size(), QString::fromStdString(body).size());
}

TEST_F(TextViewer, FormattedTextsGoToTheCodeViewAndLongLinesAreEditedInTheLargeView) {
    settings().setValue(DefaultsKeys::autoFormatCode, true);
    auto resp = response(Headers{{"Content-Type", "application/json"}});
    auto flowed = flow(request(), resp);
    const std::string body = oneLineJson(2 * LargeTextView::longestLineForCodeView);
    setBody(*resp, body);
    viewer.setMessage(resp);
    // The raw line shows in the large view until its formatted lines come, coloured in the code view.
    EXPECT_TRUE(viewer.isShowingLargeText());
    ASSERT_TRUE(waitFor([&] { return !viewer.isFormatting(); }));
    EXPECT_FALSE(viewer.isShowingLargeText());
    EXPECT_GT(viewer.codeView()->byteLength(), static_cast<int>(body.size()));
    EXPECT_EQ(viewer.codeView()->syntaxName(), QStringLiteral("Javascript"));

    // Raw at a breakpoint: the long line is edited in the large view (the code view would lay it
    // out whole on every keystroke), which is read-only again when the pause ends.
    viewer.formatButton()->click();
    viewer.setFlowEditing(breakOnResponse());
    ASSERT_TRUE(viewer.isShowingLargeText());
    EXPECT_TRUE(viewer.largeTextView()->isEditable());
    EXPECT_EQ(viewer.largeTextView()->text(), body);
    EXPECT_EQ(viewer.codeView()->byteLength(), 0);
    viewer.setFlowEditing(nullptr);
    EXPECT_TRUE(viewer.isShowingLargeText());
    EXPECT_FALSE(viewer.largeTextView()->isEditable());
}

// The word keys of the large view: Ctrl with the arrows moves by words, with Backspace and Delete
// deletes them; characters of several bytes belong to words.
TEST(LargeTextViewEditing, WordKeys) {
    LargeTextView view;
    view.resize(400, 200);
    view.show();
    const std::string text = "alpha b\xc3\xa9ta, gamma";
    view.setText(text, nullptr);
    view.setEditable(true);
    view.setFocus();
    QTest::keyClick(&view, Qt::Key_Right, Qt::ControlModifier);
    EXPECT_EQ(view.selectionPositions().first, 5u);
    QTest::keyClick(&view, Qt::Key_Right, Qt::ControlModifier);
    EXPECT_EQ(view.selectionPositions().first, 11u) << "past the two bytes of \u00e9";
    QTest::keyClick(&view, Qt::Key_Backspace, Qt::ControlModifier);
    EXPECT_EQ(view.text(), "alpha , gamma");
    QTest::keyClick(&view, Qt::Key_Delete, Qt::ControlModifier);
    EXPECT_EQ(view.text(), "alpha ");
    QTest::keyClick(&view, Qt::Key_Left, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(view.selectedText(), "alpha ");
    QTest::keyClick(&view, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(view.text(), "alpha , gamma");
}

// A long line held or composed is edited in the large view's own copy of its bytes: keys, paste,
// undo and redo change only what they touch, and the text is written back into the message in its
// charset once typing pauses, or at once when the flow is about to go on or another message shows.
TEST_F(TextViewer, ALongLineIsEditedInItsBytesAndWrittenBackWhenTypingPauses) {
    struct Case {
        const char* contentType;
        std::string line;        // repeated to a long line, as the body's bytes
        std::string typedBytes;  // "\u00e9!" in the body's charset
    };
    const Case cases[] = {
        {"application/json; charset=utf-8", "{\"s\":\"\xc3\xa9t\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\"},", "\xc3\xa9!"},
        {"text/plain; charset=GB18030", "zh\xd6\xd0 ", "\xa8\xa6!"}, // U+4E2D; U+00E9 is A8 A6
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contentType);
        auto req = request("http://example.test/", Headers{{"Content-Type", c.contentType}});
        auto flowed = flow(req);
        std::string bytes;
        while (bytes.size() <= 2 * LargeTextView::longestLineForCodeView) bytes += c.line;
        req->setBodyContent(BodyContent::data(std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
        viewer.setFlowEditing(composing());
        viewer.setMessage(req);
        ASSERT_TRUE(viewer.isShowingLargeText());
        LargeTextView* view = viewer.largeTextView();
        ASSERT_TRUE(view->isEditable());
        const std::string text(view->text()); // the decoded text, UTF-8
        const auto sent = [&] { return std::string(req->body()->data().begin(), req->body()->data().end()); };
        view->setFocus();

        // Typed at the end: the message keeps its body until typing pauses.
        QTest::keyClick(view, Qt::Key_End, Qt::ControlModifier);
        typeText(view, QStringLiteral("\u00e9!"));
        EXPECT_EQ(view->text(), text + "\xc3\xa9!");
        EXPECT_TRUE(viewer.hasPendingEdit());
        EXPECT_EQ(sent(), bytes);
        ASSERT_TRUE(waitFor([&] { return !viewer.hasPendingEdit(); }));
        EXPECT_EQ(sent(), bytes + c.typedBytes);
        EXPECT_EQ(TextViewerController::formattedChoice(*req), false);

        // Backspace takes the "!", Delete at the start the first character; a paste goes in front.
        QTest::keyClick(view, Qt::Key_Backspace);
        QTest::keyClick(view, Qt::Key_Home, Qt::ControlModifier);
        QTest::keyClick(view, Qt::Key_Delete);
        QGuiApplication::clipboard()->setText(QStringLiteral("\u00e9"));
        QTest::keyClick(view, Qt::Key_V, Qt::ControlModifier);
        const std::string edited = "\xc3\xa9" + text.substr(1) + "\xc3\xa9";
        EXPECT_EQ(view->text(), edited);
        EXPECT_EQ(viewer.statusLabel()->text(), QStringLiteral("Line 1, Column 2"));
        // Continue or Send asks the viewer first: the text is written at once.
        EXPECT_TRUE(viewer.validateEditing());
        EXPECT_FALSE(viewer.hasPendingEdit());
        EXPECT_EQ(sent(), c.typedBytes.substr(0, c.typedBytes.size() - 1) + bytes.substr(1) + c.typedBytes.substr(0, c.typedBytes.size() - 1));

        // Undo and redo, a step each; the edit undone is written when another message shows.
        QTest::keyClick(view, Qt::Key_Z, Qt::ControlModifier);
        EXPECT_EQ(view->text(), text.substr(1) + "\xc3\xa9");
        QTest::keyClick(view, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
        QTest::keyClick(view, Qt::Key_Z, Qt::ControlModifier);
        viewer.setMessage(response());
        EXPECT_FALSE(viewer.hasPendingEdit());
        EXPECT_EQ(sent(), bytes.substr(1) + c.typedBytes.substr(0, c.typedBytes.size() - 1));

        // Not the edited message, or no longer editing: keys change nothing.
        viewer.setMessage(req);
        viewer.setFlowEditing(nullptr);
        EXPECT_FALSE(view->isEditable());
        typeText(view, QStringLiteral("x"));
        EXPECT_EQ(view->text(), text.substr(1) + "\xc3\xa9");
        EXPECT_FALSE(viewer.hasPendingEdit());
    }
    saveGrab(&viewer, QStringLiteral("TextViewer.largeEdit"));
}


TEST_F(TextViewer, SupportFollowsEditingAndBody) {
    auto req = request("http://example.test/", Headers{{"Content-Type", "text/plain"}});
    auto flowed = flow(req);
    viewer.setMessage(req);
    EXPECT_FALSE(viewer.supported()) << "no body";
    setBody(*req, "");
    EXPECT_FALSE(viewer.supported()) << "an empty body";
    EXPECT_TRUE(viewer.codeView()->isReadOnly());
    viewer.setFlowEditing(breakOnRequest());
    EXPECT_TRUE(viewer.supported());
    EXPECT_FALSE(viewer.codeView()->isReadOnly());
    viewer.setFlowEditing(breakOnResponse());
    EXPECT_TRUE(viewer.codeView()->isReadOnly()) << "the request is not the edited message";

    // Bytes that do not decode: the override bar while editable, unsupported otherwise.
    req->setBodyContent(BodyContent::data({0xff, 0xfe, 0x00, 0x81}));
    EXPECT_FALSE(viewer.supported());
    viewer.setFlowEditing(composing());
    EXPECT_TRUE(viewer.supported());
    EXPECT_EQ(viewer.visibleTab(), TextViewerController::Tab::overrideAlert);
    saveGrab(&viewer, QStringLiteral("TextViewer.override"));
    viewer.overrideAlertView()->overrideButton()->click();
    EXPECT_EQ(viewer.visibleTab(), TextViewerController::Tab::edit);
    ASSERT_TRUE(req->body());
    EXPECT_TRUE(req->body()->data().empty());
}

TEST_F(TextViewer, BreakpointEditsAreWrittenInTheMessagesCharset) {
    auto resp = response(Headers{{"Content-Type", "text/plain; charset=GB18030"}});
    auto flowed = flow(request(), resp);
    resp->setBodyContent(BodyContent::data({'z', 'h', 0xd6, 0xd0})); // "zh" and U+4E2D
    ASSERT_EQ(text(*resp), "zh\xe4\xb8\xad");
    viewer.setMessage(resp);
    viewer.setFlowEditing(breakOnResponse());
    viewer.codeView()->setFocus();
    viewer.codeView()->SendScintilla(QsciScintillaBase::SCI_DOCUMENTEND);
    typeText(viewer.codeView(), QStringLiteral("\u6587!"));
    ASSERT_TRUE(resp->body());
    const auto& data = resp->body()->data();
    EXPECT_EQ(data, (std::vector<std::uint8_t>{'z', 'h', 0xd6, 0xd0, 0xce, 0xc4, '!'}));
    EXPECT_EQ(shown(), "zh\xe4\xb8\xad\xe6\x96\x87!") << "the write does not reload the editor";
    EXPECT_EQ(TextViewerController::formattedChoice(*resp), false);
}

TEST_F(TextViewer, TypingIntoAFormattedViewWritesTheFormattedText) {
    settings().setValue(DefaultsKeys::autoFormatCode, true);
    auto req = request("http://example.test/", Headers{{"Content-Type", "application/json"}});
    auto flowed = flow(req);
    setBody(*req, "{\"a\":1}");
    viewer.setFlowEditing(composing());
    viewer.setMessage(req);
    ASSERT_TRUE(waitFor([&] { return shown() == "{\n    \"a\": 1\n}"; }));
    viewer.codeView()->setFocus();
    viewer.codeView()->SendScintilla(QsciScintillaBase::SCI_DOCUMENTEND);
    QTest::keyClick(viewer.codeView(), Qt::Key_Space);
    EXPECT_EQ(text(*req), "{\n    \"a\": 1\n} ");
    EXPECT_FALSE(viewer.formatButton()->isChecked());
}

TEST_F(TextViewer, StatusTexts) {
    auto resp = response(Headers{{"Content-Type", "text/plain"}});
    setBody(*resp, "first line\nsecond line\nthird\nfourth");
    viewer.setMessage(resp);
    EXPECT_EQ(viewer.statusLabel()->text(), QStringLiteral("Line 1, Column 1"));
    auto* view = viewer.codeView();
    view->SendScintilla(QsciScintillaBase::SCI_SETSEL, 0UL, 1L);
    EXPECT_EQ(viewer.statusLabel()->text(), QStringLiteral("1 character selected"));
    view->SendScintilla(QsciScintillaBase::SCI_SETSEL, 0UL, 5L);
    EXPECT_EQ(viewer.statusLabel()->text(), QStringLiteral("5 characters selected"));
    // From the middle of line 2 to the start of line 4.
    view->SendScintilla(QsciScintillaBase::SCI_SETSEL, 17UL, 29L);
    EXPECT_EQ(viewer.statusLabel()->text(), QStringLiteral("3 lines, 12 characters selected"));
    view->SendScintilla(QsciScintillaBase::SCI_SETSEL, 13UL, 13L);
    EXPECT_EQ(viewer.statusLabel()->text(), QStringLiteral("Line 2, Column 3"));
    saveGrab(&viewer, QStringLiteral("TextViewer.status"));
}

TEST_F(TextViewer, FindSelectsEachMatchPastCharactersOfEveryWidthAndSeesEdits) {
    auto req = request("http://example.test/", Headers{{"Content-Type", "text/plain; charset=utf-8"}});
    // Two, three and four bytes in UTF-8 (the last two UTF-16 units): positions differ in all three.
    setBody(*req, "\u00e9 \u6587 \U0001D11E Needle\nneedle!");
    viewer.setMessage(req);
    viewer.setFlowEditing(composing());
    FindBar* bar = viewer.findBar();
    ASSERT_FALSE(bar->isVisible());
    QApplication::setActiveWindow(&viewer);
    viewer.codeView()->setFocus();
    ASSERT_TRUE(waitFor([&] { return viewer.codeView()->hasFocus(); }));
    CommandRouter::shared().action(Commands::performFindPanelAction)->trigger();
    ASSERT_TRUE(bar->isVisible());
    bar->searchField()->setText(QStringLiteral("needle"));

    const auto selected = [&] {
        const auto [from, to] = viewer.codeView()->selectionPositions();
        return std::pair(from, to);
    };
    ASSERT_TRUE(bar->findNext());
    EXPECT_EQ(viewer.codeView()->selectedText(), QStringLiteral("Needle"));
    EXPECT_EQ(selected(), std::pair(12, 18));
    ASSERT_TRUE(bar->findNext());
    EXPECT_EQ(selected(), std::pair(19, 25));
    EXPECT_EQ(viewer.statusLabel()->text(), QStringLiteral("6 characters selected"));
    ASSERT_TRUE(bar->findNext()) << "wraps around";
    EXPECT_EQ(selected(), std::pair(12, 18));
    ASSERT_TRUE(bar->findPrevious());
    EXPECT_EQ(selected(), std::pair(19, 25));

    // An edit changes what is searched.
    viewer.codeView()->setFocus();
    viewer.codeView()->SendScintilla(QsciScintillaBase::SCI_SETSEL, 0UL, 0L);
    typeText(viewer.codeView(), QStringLiteral("needle "));
    bar->searchField()->setText(QStringLiteral("needle "));
    ASSERT_TRUE(bar->findNext());
    EXPECT_EQ(selected(), std::pair(0, 7));
    bar->searchField()->setText(QStringLiteral("haystack"));
    EXPECT_FALSE(bar->findNext());
    saveGrab(&viewer, QStringLiteral("TextViewer.find"));

    // Escape closes the bar and gives the focus back to the text.
    bar->searchField()->setFocus();
    QTest::keyClick(bar->searchField(), Qt::Key_Escape);
    EXPECT_FALSE(bar->isVisible());
    EXPECT_TRUE(viewer.codeView()->hasFocus());
}

} // namespace
