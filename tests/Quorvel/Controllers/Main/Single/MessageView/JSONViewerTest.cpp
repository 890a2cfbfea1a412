// The JSON item tree, the search index, the outline with its expansion settings, key paths and
// find.

#include "Quorvel/App/CommandRouter.h"
#include "Quorvel/App/Commands.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/JSONIndex.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/JSONOutlineModel.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/JSONOutlineViewController.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/JSONViewerController.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/JsonItem.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/JsonViewRowDelegate.h"
#include "Quorvel/Util/Colors.h"
#include "tests/Quorvel/Controllers/Main/Single/MessageView/ViewerTestSupport.h"
#include "tests/Support/Window/WindowTesting.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTest>

namespace {

using namespace Quorvel;
using namespace ViewerTest;
using TolvanWindowTest::saveGrab;
using TolvanWindowTest::waitFor;

// Checks the JSON display from the bottom up: JsonItemTree turns a parsed body into numbered items
// with row texts and key paths, JSONIndex lays those texts end to end for searching, and
// JSONViewerController shows them as an outline whose rows depend on what is expanded. Row
// numbers, tree item numbers and pre-order positions are three different counts, and several tests
// exist to keep them apart. The expansion setting is shared state that must be written before
// setMessage(). Large bodies are read and searched in the background, so those tests wait for a
// result.
std::shared_ptr<FlowHttpMessageBody> jsonBody(std::string_view text) {
    auto body = FlowHttpMessageBody::initWithData(bytes(text), std::string(text), "application/json");
    EXPECT_TRUE(body->json()) << text;
    return body;
}

// Unlike jsonBody(), this does not check that the text parses; tests that depend on it ask the
// viewer's supported() instead.
std::shared_ptr<FlowHttpResponse> jsonResponse(std::string_view text) {
    auto resp = response(Headers{{"Content-Type", "application/json"}});
    setBody(*resp, text);
    return resp;
}

// Row texts of the visible rows.
std::vector<std::string> visibleRows(const JSONOutlineModel& model) {
    // Rows come from the model as the list view would ask for them, so children of a collapsed
    // item are absent from the result.
    std::vector<std::string> rows;
    for (int row = 0; row < model.rowCount(); ++row)
        rows.push_back(model.index(row).data(Qt::DisplayRole).toString().toStdString());
    return rows;
}

// The value goes into the shared settings and outlives the calling test unless it is removed; the
// JSONViewer fixture does that.
void setExpansion(JsonViewAutoExpansion value) {
    Settings::standard()->setValue(DefaultsKeys::jsonViewAutoExpansion, value);
}

TEST(JsonItemTree, RowTextsAndColours) {
    JsonItemTree tree(jsonBody(R"({"a":"x\ny","arr":[1,true,null,2.5],"q":"say \"hi\"","":{},"e":[]})"));
    const QPalette palette = QApplication::palette();
    EXPECT_EQ(tree.rowText(0), QStringLiteral("Object"));
    EXPECT_EQ(tree.valueColor(0, palette), secondaryLabelColor(palette));
    // Children of one item have consecutive numbers, so the first child and a count are enough to
    // reach them all.
    const std::uint32_t first = tree.firstChild(0);
    ASSERT_EQ(tree.childCount(0), 5u);
    std::map<QString, std::uint32_t> byKey;
    // Items are looked up by key text, which includes the colon and space, so these checks do not
    // depend on the order of the members.
    for (std::uint32_t i = 0; i < 5; ++i) byKey[tree.keyText(first + i)] = first + i;
    EXPECT_EQ(tree.rowText(byKey[QStringLiteral("a: ")]), QStringLiteral("a: \"xy\"")) << "newlines removed";
    EXPECT_EQ(tree.valueColor(byKey[QStringLiteral("a: ")], palette), color(Colors::jsonString));
    // A string that itself contains quotes is shown bare, whereas xy above gets a pair of quotes
    // around it.
    EXPECT_EQ(tree.rowText(byKey[QStringLiteral("q: ")]), QStringLiteral("q: say \"hi\"")) << "no added quotes";
    EXPECT_EQ(tree.rowText(byKey[QStringLiteral(": ")]), QStringLiteral(": Object")) << "the empty name";
    EXPECT_EQ(tree.rowText(byKey[QStringLiteral("e: ")]), QStringLiteral("e: Array(0)"));
    const std::uint32_t arr = byKey[QStringLiteral("arr: ")];
    EXPECT_EQ(tree.rowText(arr), QStringLiteral("arr: Array(4)"));
    // Array elements have no key, so their row text is the value alone.
    const std::uint32_t element = tree.firstChild(arr);
    struct {
        const char* text;
        Colors colour;
    } elements[] = {{"1", Colors::jsonNumber}, {"true", Colors::jsonNull}, {"null", Colors::jsonString},
                    {"2.5", Colors::jsonNumber}};
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(tree.rowText(element + i), QString::fromUtf8(elements[i].text));
        EXPECT_EQ(tree.valueColor(element + i, palette), color(elements[i].colour)) << elements[i].text;
    }
    // A body may be a single value with no object or array around it; that value is then item 0,
    // the root.
    JsonItemTree fragment(jsonBody("0"));
    EXPECT_EQ(fragment.rowText(0), QStringLiteral("0"));
    EXPECT_FALSE(fragment.hasChildren(0));
    EXPECT_EQ(fragment.kind(0), JsonItemTree::Kind::number) << "0 stays a number";
}

TEST(JsonItemTree, KeyPaths) {
    JsonItemTree tree(jsonBody(R"({"a":{"b":1},"list":[0,1,{"x y":2,"q\"":3,"\u00e9t\u00e9":4}]})"));
    // All items are made first, so that the loop up to itemCount() also meets the nested ones.
    tree.makeAll();
    std::map<QString, QString> paths;
    // Paths are filed under row text, which works for the rows looked up below because their texts
    // are unique. "Object" is not: the root and list[2] share it, so the root's path is asked for
    // by number instead.
    for (std::uint32_t i = 0; i < tree.itemCount(); ++i) paths[tree.rowText(i)] = tree.keyPath(i);
    EXPECT_EQ(tree.keyPath(0), QStringLiteral("root"));
    EXPECT_EQ(paths[QStringLiteral("b: 1")], QStringLiteral("root.a.b"));
    // A name with a space cannot follow a dot, so it is put in brackets and quotes; array
    // positions count from 0.
    EXPECT_EQ(paths[QStringLiteral("x y: 2")], QStringLiteral("root.list[2][\"x y\"]"));
    // The quote inside the name is escaped in the path, so the end of the name stays clear.
    EXPECT_EQ(paths[QStringLiteral("q\": 3")], QStringLiteral("root.list[2][\"q\\\"\"]"));
    // Accented letters do not force the bracket form.
    EXPECT_EQ(paths[QStringLiteral("\u00e9t\u00e9: 4")], QStringLiteral("root.list[2].\u00e9t\u00e9"));
}

TEST(JSONIndex, RangesAndLocate) {
    // An index built from no tree has to answer every question with zero or nothing.
    JSONIndex empty;
    EXPECT_EQ(empty.totalLength(), 0);
    EXPECT_FALSE(empty.rangeOfItem(0));
    EXPECT_FALSE(empty.locate(0, 1));

    JsonItemTree tree(jsonBody(R"({"a":1})"));
    JSONIndex index(tree);
    EXPECT_EQ(index.totalLength(), 10); // "Object" and "a: 1"
    // "Object" fills positions 0 to 5, so "a: 1" starts at 6 and is 4 long. Nothing separates the
    // two texts.
    EXPECT_EQ(index.rangeOfItem(1), (FindRange{6, 4}));
    // Position 7 is 1 into the item that starts at 6, hence the match {1, 2} within the item,
    // which covers the colon and the space.
    const auto found = index.locate(7, 2);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->itemIndex, 1u);
    EXPECT_EQ(found->range, (FindRange{6, 4}));
    EXPECT_EQ(found->matchedRangeInItem, (FindRange{1, 2}));
    // Position 9 is the last character; 10 equals the total length and so lies outside.
    EXPECT_EQ(index.locate(9, 1)->itemIndex, 1u);
    EXPECT_FALSE(index.locate(10, 1));

    // Pre-order over the whole tree, characters beyond the basic plane counting two units.
    JsonItemTree nested(jsonBody(R"({"a":[1,2],"b":"\ud83d\ude00"})"));
    JSONIndex preorder(nested);
    std::vector<QString> texts;
    // The index counts in pre-order while the tree has its own numbering, so itemNumber() has to
    // translate before the tree is asked for a text.
    for (std::size_t i = 0; i < preorder.itemCount(); ++i) texts.push_back(nested.rowText(preorder.itemNumber(i)));
    EXPECT_EQ(texts, (std::vector<QString>{QStringLiteral("Object"), QStringLiteral("a: Array(2)"), QStringLiteral("1"),
                                           QStringLiteral("2"), QStringLiteral("b: \"\U0001F600\"")}));
    // The key, colon, space and two quotes make 5 units and the emoji makes 2, as a surrogate pair
    // in QString.
    EXPECT_EQ(preorder.rangeOfItem(4)->length, 7);
}

// Fixture for tests that change the expansion setting. It removes the setting after each test,
// even a failed one, so that no test inherits another's value.
class JSONViewer : public ::testing::Test {
protected:
    void TearDown() override { Settings::standard()->remove(DefaultsKeys::jsonViewAutoExpansion.name); }
};

TEST_F(JSONViewer, TheThreeExpansionSettings) {
    const char* body = R"({"a":{"b":1}})";
    JSONViewerController viewer;
    viewer.resize(400, 300);
    viewer.show();
    auto* model = viewer.outlineController()->model();

    // The setting is changed before each setMessage() because the rows are checked right after the
    // message is set. The viewer and its model stay the same throughout, so each message must also
    // discard the expansion of the one before.
    setExpansion(JsonViewAutoExpansion::topOnly);
    viewer.setMessage(jsonResponse(body));
    ASSERT_TRUE(viewer.supported());
    EXPECT_EQ(visibleRows(*model), (std::vector<std::string>{"Object", "a: Object"}));
    EXPECT_FALSE(model->isExpanded(model->itemAtRow(1)));

    setExpansion(JsonViewAutoExpansion::recursively);
    viewer.setMessage(jsonResponse(body));
    EXPECT_EQ(visibleRows(*model), (std::vector<std::string>{"Object", "a: Object", "b: 1"}));

    setExpansion(JsonViewAutoExpansion::none);
    viewer.setMessage(jsonResponse(body));
    EXPECT_EQ(visibleRows(*model), (std::vector<std::string>{"Object"}));
}

// The outline lists members as the body writes them, as other JSON viewers do, not sorted by name.
TEST_F(JSONViewer, MembersInTheDocumentsOrder) {
    // With everything open, the visible rows also give the order of members inside nested objects.
    setExpansion(JsonViewAutoExpansion::recursively);
    JSONViewerController viewer;
    viewer.resize(400, 300);
    viewer.show();
    auto* model = viewer.outlineController()->model();
    const struct {
        const char* body;
        std::vector<std::string> rows;
    } cases[] = {
        {R"({"b":1,"a":2,"c":{"z":true,"y":null}})",
         {"Object", "b: 1", "a: 2", "c: Object", "z: true", "y: null"}},
        {R"([{"k2":1,"k1":2},{"k1":3,"k0":4},{"a":5,"b":6}])",
         {"Array(3)", "Object", "k2: 1", "k1: 2", "Object", "k1: 3", "k0: 4", "Object", "a: 5", "b: 6"}},
        // A name written twice keeps its first place and its last value, as the body's reading has it.
        {R"({"b":1,"a":2,"b":3})", {"Object", "b: 3", "a: 2"}},
        {R"({"x":{"q":1,"p":{"n":0}},"w":0,"x":{"p":{"m":1,"l":2},"o":3}})",
         {"Object", "x: Object", "p: Object", "m: 1", "l: 2", "o: 3", "w: 0"}},
        {"\xEF\xBB\xBF {\"\u00e9\":1, \"e\" : [ {\"2\":2,\"10\":10} ]}",
         {"Object", "\u00e9: 1", "e: Array(1)", "Object", "2: 2", "10: 10"}},
    };
    // In the repeated "x" case the second object replaces the first whole, so "q" and "n" vanish
    // and "p" now holds "m" and "l", yet "x" stays ahead of "w". The last case has a byte order
    // mark and a space before the brace, and keeps "2" before "10", which sorting as text would
    // swap.
    for (const auto& c : cases) {
        viewer.setMessage(jsonResponse(c.body));
        ASSERT_TRUE(viewer.supported()) << c.body;
        EXPECT_EQ(visibleRows(*model), c.rows) << c.body;
    }

    // A large body is read off the main thread, its order with it.
    std::string large = "[";
    // Each record is 43 bytes plus a comma or bracket, about 880,000 bytes in all, well above the
    // 256 KB checked below.
    for (int i = 0; i < 20000; ++i) large += (i ? "," : "") + std::string(R"({"zeta":1,"alpha":"xxxxxxxxxxxx","mid":[0]})");
    large += "]";
    ASSERT_GT(large.size(), 256u * 1024);
    viewer.setMessage(jsonResponse(large));
    // The result arrives later, so the test polls for it. More than five rows are required because
    // the comparison below reads the first six.
    ASSERT_TRUE(waitFor([&] { return viewer.supported() && model->rowCount() > 5; }));
    const std::vector<std::string> rows = visibleRows(*model);
    EXPECT_EQ(std::vector<std::string>(rows.begin(), rows.begin() + 6),
              (std::vector<std::string>{"Array(20000)", "Object", "zeta: 1", "alpha: \"xxxxxxxxxxxx\"", "mid: Array(1)", "0"}));
    saveGrab(&viewer, QStringLiteral("JSONViewer.documentOrder"));
}

TEST_F(JSONViewer, EditedMessagesAndHiddenViewers) {
    auto req = request("http://example.test/", Headers{{"Content-Type", "application/json"}}, "POST");
    setBody(*req, "[1]");
    auto resp = jsonResponse("[2]");
    auto flowed = flow(req, resp);
    JSONViewerController viewer; // not shown: decides, builds nothing
    viewer.setFlowEditing(breakOnRequest());
    // The request is the message being edited, so the viewer turns it down although its JSON is
    // sound.
    viewer.setMessage(req);
    EXPECT_FALSE(viewer.supported());
    viewer.setMessage(resp);
    EXPECT_TRUE(viewer.supported());
    // The hidden viewer has already said yes to the response, but building the tree is put off
    // until it is shown.
    EXPECT_EQ(viewer.outlineController()->tree(), nullptr);
    viewer.show();
    // For a small body the tree is there as soon as show() returns, with no wait.
    ASSERT_NE(viewer.outlineController()->tree(), nullptr);
    auto text = response(Headers{{"Content-Type", "text/html"}});
    setBody(*text, "<p>no</p>");
    viewer.setMessage(text);
    EXPECT_FALSE(viewer.supported());
}

TEST_F(JSONViewer, SelectionKeyPathAndExpandButton) {
    setExpansion(JsonViewAutoExpansion::recursively);
    JSONViewerController viewer;
    viewer.resize(400, 300);
    viewer.show();
    viewer.setMessage(jsonResponse(R"({"a":{"b":1},"c":[{"x y":2}]})"));
    auto* outline = viewer.outlineController();
    EXPECT_TRUE(outline->bottomBar()->isHidden());
    EXPECT_EQ(outline->selectedKeyPathLabel()->text(), QStringLiteral("(empty)"));
    // With everything open the rows are Object, a: Object, b: 1, c: Array(1), Object, x y: 2,
    // numbered from 0.
    outline->selectRow(2); // b: 1
    EXPECT_EQ(outline->selectedKeyPathLabel()->text(), QStringLiteral("root.a.b"));
    // A plain value has nothing below it to open, so the button is off while the bar with the path
    // is shown.
    EXPECT_FALSE(outline->expandButton()->isEnabled());
    EXPECT_FALSE(outline->bottomBar()->isHidden());
    outline->selectRow(5); // x y: 2
    EXPECT_EQ(outline->selectedKeyPathLabel()->text(), QStringLiteral("root.c[0][\"x y\"]"));
    outline->selectRow(0);
    EXPECT_EQ(outline->selectedKeyPathLabel()->text(), QStringLiteral("root"));
    EXPECT_TRUE(outline->expandButton()->isEnabled());

    // Collapse everything, then the expand button opens the selected subtree whole.
    outline->model()->collapseAll();
    // Opening just the root leaves three rows, Object, a and c, which is why c is now row 2 and no
    // longer row 3.
    outline->model()->expand(0);
    outline->selectRow(2); // c: Array(1)
    outline->expandButton()->click();
    // The button opened c and the object inside it, while a, outside the selection, stays closed.
    EXPECT_EQ(visibleRows(*outline->model()),
              (std::vector<std::string>{"Object", "a: Object", "c: Array(1)", "Object", "x y: 2"}));
    saveGrab(&viewer, QStringLiteral("JSONViewer.expanded"));
    // Row -1 clears the selection, and the bar goes with it.
    outline->selectRow(-1);
    EXPECT_TRUE(outline->bottomBar()->isHidden());
}

TEST_F(JSONViewer, ClickingTheDisclosureMarkToggles) {
    setExpansion(JsonViewAutoExpansion::topOnly);
    JSONViewerController viewer;
    viewer.resize(400, 300);
    viewer.show();
    viewer.setMessage(jsonResponse(R"({"a":{"b":1}})"));
    auto* list = viewer.outlineController()->outlineView();
    const QRect row = list->visualRect(list->model()->index(1, 0));
    // The delegate itself says where the mark is, so the click follows the layout without fixed
    // coordinates.
    const QRect mark = JsonViewRowDelegate::markRect(row, 1);
    // visualRect() gives viewport coordinates, so the click must go to the viewport and not to the
    // list widget.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, mark.center());
    EXPECT_EQ(visibleRows(*viewer.outlineController()->model()), (std::vector<std::string>{"Object", "a: Object", "b: 1"}));
    // Row 1 has not moved, since the new row opened below it, so the same point closes it again.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, mark.center());
    EXPECT_EQ(visibleRows(*viewer.outlineController()->model()), (std::vector<std::string>{"Object", "a: Object"}));
}

TEST_F(JSONViewer, FindAcrossRowsNeverSpansTwo) {
    // The outline starts with the root closed, so the matches have to come from the index and not
    // from the visible rows.
    setExpansion(JsonViewAutoExpansion::none);
    JSONViewerController viewer;
    viewer.resize(500, 300);
    viewer.show();
    // Pre-order rows: Object, k: "ab", l: "ab", m: Object, n: "xab", z: "a"
    viewer.setMessage(jsonResponse(R"({"k":"ab","l":"ab","m":{"n":"xab"},"z":"a"})"));
    auto* outline = viewer.outlineController();
    // The window must be active and the outline focused before the command is triggered, because
    // the command is sent to whichever part holds the focus.
    QApplication::setActiveWindow(&viewer);
    outline->outlineView()->setFocus();
    // The key belongs to the main window's menu; its command reaches the outline holding the focus.
    CommandRouter::shared().action(Commands::performFindPanelAction)->trigger();
    ASSERT_TRUE(outline->findBar()->isVisible());
    FindBar* bar = outline->findBar();
    // The text is upper case while the body has "ab", so any match also shows that case is ignored
    // at first.
    bar->searchField()->setText(QStringLiteral("AB"));
    std::vector<QString> found;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(bar->findNext());
        found.push_back(outline->selectedKeyPathLabel()->text());
    }
    // The third match lies inside "xab" in a nested object, so neither nesting nor a match in
    // mid-text is passed over.
    EXPECT_EQ(found, (std::vector<QString>{QStringLiteral("root.k"), QStringLiteral("root.l"), QStringLiteral("root.m.n")}));
    EXPECT_TRUE(outline->model()->isFullyExpanded()) << "a match expands the whole outline";
    ASSERT_TRUE(bar->findNext()) << "wraps around";
    EXPECT_EQ(outline->selectedKeyPathLabel()->text(), QStringLiteral("root.k"));
    // Going back from the first match wraps to the last one, the mirror of the step above.
    ASSERT_TRUE(bar->findPrevious());
    EXPECT_EQ(outline->selectedKeyPathLabel()->text(), QStringLiteral("root.m.n"));

    bar->ignoreCaseOption()->setChecked(false);
    EXPECT_FALSE(bar->findNext()) << "case matters now";
    bar->ignoreCaseOption()->setChecked(true);
    // "b" at the end of one row and "k" at the start of the next.
    bar->searchField()->setText(QStringLiteral("\"l"));
    // Laid end to end the rows read k: "ab"l: "ab", so the quote and the l do stand side by side
    // in the joined text, but in different items. Such a hit has to be dropped.
    EXPECT_FALSE(bar->findNext());
    bar->searchField()->setText(QStringLiteral("\"z"));
    // The same rule where the boundary leads out of a nested object: n: "xab" is followed by z.
    EXPECT_FALSE(bar->findNext());
    saveGrab(&viewer, QStringLiteral("JSONViewer.find"));
}

TEST_F(JSONViewer, FindStartsAtTheSelectedRowsOwnItemInACollapsedTree) {
    setExpansion(JsonViewAutoExpansion::recursively);
    JSONViewerController viewer;
    viewer.resize(500, 300);
    viewer.show();
    // Pre-order: Object, a: Object, b: "hit", c: "hit", d: "hit"
    viewer.setMessage(jsonResponse(R"({"a":{"b":"hit"},"c":"hit","d":"hit"})"));
    auto* outline = viewer.outlineController();
    outline->model()->collapse(1); // rows: Object, a: Object, c, d
    outline->selectRow(2);         // row 2 is c, whose own item is pre-order 3
    FindBar* bar = outline->findBar();
    bar->searchField()->setText(QStringLiteral("hit"));
    // Searching after item 3 gives d, item 4. Taking row 2 for item 2, which is b, would have
    // given c.
    ASSERT_TRUE(bar->findNext());
    EXPECT_EQ(outline->selectedKeyPathLabel()->text(), QStringLiteral("root.d"))
        << "the search goes on after c, not after the item numbered like its row (b)";

    // Selecting the top row leaves the find start where the last row put it.
    outline->selectRow(4); // d
    // The root is selected last, yet the start set by d must hold, so the next search wraps from d
    // to b.
    outline->selectRow(0);
    bar->reset();
    ASSERT_TRUE(bar->findNext());
    EXPECT_EQ(outline->selectedKeyPathLabel()->text(), QStringLiteral("root.a.b")) << "after d, wrapping";
}

// A 50 MB body is searched off the main thread: the bar says it is searching, each step shows its
// match by opening only the rows above it, and the steps go forward, wrap, go back and fail as
// they do in a small body.
TEST_F(JSONViewer, FindSteppingInA50MBBody) {
    setExpansion(JsonViewAutoExpansion::topOnly);
    // Record 10, the middle record 150000 and the last record 299999 each get one match; the steps
    // below rely on there being exactly these three.
    constexpr int records = 300000;
    std::string text = "[";
    for (int i = 0; i < records; ++i) {
        if (i) text += ',';
        text += R"({"zid":)" + std::to_string(i) + R"(,"name":"record )" + std::to_string(i) +
                R"(","tags":["alpha","beta","gamma","delta"],"owner":{"login":"user)" + std::to_string(i % 5000) + "\"";
        // This match is in a member's name, not in a value, and its capital N differs from the
        // other two. The hyphen makes its key path use brackets and quotes.
        if (i == records / 2) text += R"(,"Needle-b":1)";
        text += R"(,"site":null,"bio":"lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do"},"note":")";
        text += i == 10 || i == records - 1 ? "a needle here" : "nothing here";
        text += "\"}";
    }
    text += "]";
    ASSERT_GT(text.size(), 50u * 1000 * 1000);
    JSONViewerController viewer;
    viewer.resize(600, 400);
    viewer.show();
    viewer.setMessage(jsonResponse(text));
    auto* outline = viewer.outlineController();
    // Parsing this much text happens in the background, so the test waits for the viewer's
    // decision and the tree, for up to a minute.
    ASSERT_TRUE(waitFor([&] { return viewer.supported() && outline->tree(); }, std::chrono::seconds(60)));
    QApplication::setActiveWindow(&viewer);
    outline->outlineView()->setFocus();
    CommandRouter::shared().action(Commands::performFindPanelAction)->trigger();
    FindBar* bar = outline->findBar();
    ASSERT_TRUE(bar->isVisible());
    QTest::keyClicks(bar->searchField(), QStringLiteral("NEEDLE"));

    const QString mid = QStringLiteral("root[%1].owner[\"Needle-b\"]").arg(records / 2);
    const QString last = QStringLiteral("root[%1].note").arg(records - 1);
    const struct {
        const char* step;
        QString path; // empty: not found
    } steps[] = {
        {"next", QStringLiteral("root[10].note")},
        {"next", mid},
        {"next", last},
        {"next", QStringLiteral("root[10].note")}, // wraps
        {"previous", last},                        // wraps back
        {"previous", mid},
    };
    // Runs one search and waits for its end. It returns true when the status has left "Searching"
    // in time and either the selection moved or the status is empty; a search that finds nothing
    // leaves both as they are and returns false.
    auto step = [&](const char* which) {
        const QString before = outline->selectedKeyPathLabel()->text();
        if (QByteArray(which) == "next") {
            QTest::keyClick(bar->searchField(), Qt::Key_Return);
        } else {
            CommandRouter::shared().action(Commands::findPrevious)->trigger();
        }
        // This is read before the event loop runs again, so the notice must be set within the key
        // press or command itself.
        EXPECT_EQ(bar->statusLabel()->text(), QStringLiteral("Searching\u2026")) << which;
        return waitFor([&] { return bar->statusLabel()->text() != QStringLiteral("Searching\u2026"); },
                       std::chrono::seconds(60)) &&
               (before != outline->selectedKeyPathLabel()->text() || bar->statusLabel()->text().isEmpty());
    };
    // Going forward visits 10, the middle and the last record, then 10 again; two steps back end
    // on the middle one, which the final check relies on.
    for (const auto& s : steps) {
        ASSERT_TRUE(step(s.step)) << s.step << " " << s.path.toStdString();
        EXPECT_EQ(outline->selectedKeyPathLabel()->text(), s.path) << s.step;
        EXPECT_TRUE(bar->statusLabel()->text().isEmpty());
    }
    // Only the rows above the matches were opened.
    EXPECT_FALSE(outline->model()->isFullyExpanded());
    // The array and its closed records make 300,001 rows. Opening the three matched records adds 5
    // each and the middle one's owner 4, so about 300,020 are expected; opening everything would
    // add several rows for every record.
    EXPECT_LT(outline->model()->rowCount(), records + 100);
    const QModelIndex selected = outline->outlineView()->currentIndex();
    // Selecting the match is not enough: its row must also have been scrolled into the visible
    // part of the list.
    EXPECT_TRUE(outline->outlineView()->viewport()->rect().intersects(outline->outlineView()->visualRect(selected)));
    saveGrab(&viewer, QStringLiteral("JSONViewer.find50MB"));

    bar->searchField()->setText(QStringLiteral("no such text"));
    // The result is ignored because a failed search is expected here; the status and the selection
    // are checked instead.
    step("next");
    EXPECT_EQ(bar->statusLabel()->text(), QStringLiteral("Not found"));
    // A search without a match leaves the selection on the last match found.
    EXPECT_EQ(outline->selectedKeyPathLabel()->text(), mid);
}

} // namespace
