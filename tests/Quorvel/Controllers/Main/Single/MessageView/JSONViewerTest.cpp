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

std::shared_ptr<FlowHttpMessageBody> jsonBody(std::string_view text) {
    auto body = FlowHttpMessageBody::initWithData(bytes(text), std::string(text), "application/json");
    EXPECT_TRUE(body->json()) << text;
    return body;
}

std::shared_ptr<FlowHttpResponse> jsonResponse(std::string_view text) {
    auto resp = response(Headers{{"Content-Type", "application/json"}});
    setBody(*resp, text);
    return resp;
}

// Row texts of the visible rows.
std::vector<std::string> visibleRows(const JSONOutlineModel& model) {
    std::vector<std::string> rows;
    for (int row = 0; row < model.rowCount(); ++row)
        rows.push_back(model.index(row).data(Qt::DisplayRole).toString().toStdString());
    return rows;
}

void setExpansion(JsonViewAutoExpansion value) {
    Settings::standard()->setValue(DefaultsKeys::jsonViewAutoExpansion, value);
}

TEST(JsonItemTree, RowTextsAndColours) {
    JsonItemTree tree(jsonBody(R"({"a":"x\ny","arr":[1,true,null,2.5],"q":"say \"hi\"","":{},"e":[]})"));
    const QPalette palette = QApplication::palette();
    EXPECT_EQ(tree.rowText(0), QStringLiteral("Object"));
    EXPECT_EQ(tree.valueColor(0, palette), secondaryLabelColor(palette));
    const std::uint32_t first = tree.firstChild(0);
    ASSERT_EQ(tree.childCount(0), 5u);
    std::map<QString, std::uint32_t> byKey;
    for (std::uint32_t i = 0; i < 5; ++i) byKey[tree.keyText(first + i)] = first + i;
    EXPECT_EQ(tree.rowText(byKey[QStringLiteral("a: ")]), QStringLiteral("a: \"xy\"")) << "newlines removed";
    EXPECT_EQ(tree.valueColor(byKey[QStringLiteral("a: ")], palette), color(Colors::jsonString));
    EXPECT_EQ(tree.rowText(byKey[QStringLiteral("q: ")]), QStringLiteral("q: say \"hi\"")) << "no added quotes";
    EXPECT_EQ(tree.rowText(byKey[QStringLiteral(": ")]), QStringLiteral(": Object")) << "the empty name";
    EXPECT_EQ(tree.rowText(byKey[QStringLiteral("e: ")]), QStringLiteral("e: Array(0)"));
    const std::uint32_t arr = byKey[QStringLiteral("arr: ")];
    EXPECT_EQ(tree.rowText(arr), QStringLiteral("arr: Array(4)"));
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
    JsonItemTree fragment(jsonBody("0"));
    EXPECT_EQ(fragment.rowText(0), QStringLiteral("0"));
    EXPECT_FALSE(fragment.hasChildren(0));
    EXPECT_EQ(fragment.kind(0), JsonItemTree::Kind::number) << "0 stays a number";
}

TEST(JsonItemTree, KeyPaths) {
    JsonItemTree tree(jsonBody(R"({"a":{"b":1},"list":[0,1,{"x y":2,"q\"":3,"\u00e9t\u00e9":4}]})"));
    tree.makeAll();
    std::map<QString, QString> paths;
    for (std::uint32_t i = 0; i < tree.itemCount(); ++i) paths[tree.rowText(i)] = tree.keyPath(i);
    EXPECT_EQ(tree.keyPath(0), QStringLiteral("root"));
    EXPECT_EQ(paths[QStringLiteral("b: 1")], QStringLiteral("root.a.b"));
    EXPECT_EQ(paths[QStringLiteral("x y: 2")], QStringLiteral("root.list[2][\"x y\"]"));
    EXPECT_EQ(paths[QStringLiteral("q\": 3")], QStringLiteral("root.list[2][\"q\\\"\"]"));
    EXPECT_EQ(paths[QStringLiteral("\u00e9t\u00e9: 4")], QStringLiteral("root.list[2].\u00e9t\u00e9"));
}

TEST(JSONIndex, RangesAndLocate) {
    JSONIndex empty;
    EXPECT_EQ(empty.totalLength(), 0);
    EXPECT_FALSE(empty.rangeOfItem(0));
    EXPECT_FALSE(empty.locate(0, 1));

    JsonItemTree tree(jsonBody(R"({"a":1})"));
    JSONIndex index(tree);
    EXPECT_EQ(index.totalLength(), 10); // "Object" and "a: 1"
    EXPECT_EQ(index.rangeOfItem(1), (FindRange{6, 4}));
    const auto found = index.locate(7, 2);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->itemIndex, 1u);
    EXPECT_EQ(found->range, (FindRange{6, 4}));
    EXPECT_EQ(found->matchedRangeInItem, (FindRange{1, 2}));
    EXPECT_EQ(index.locate(9, 1)->itemIndex, 1u);
    EXPECT_FALSE(index.locate(10, 1));

    // Pre-order over the whole tree, characters beyond the basic plane counting two units.
    JsonItemTree nested(jsonBody(R"({"a":[1,2],"b":"\ud83d\ude00"})"));
    JSONIndex preorder(nested);
    std::vector<QString> texts;
    for (std::size_t i = 0; i < preorder.itemCount(); ++i) texts.push_back(nested.rowText(preorder.itemNumber(i)));
    EXPECT_EQ(texts, (std::vector<QString>{QStringLiteral("Object"), QStringLiteral("a: Array(2)"), QStringLiteral("1"),
                                           QStringLiteral("2"), QStringLiteral("b: \"\U0001F600\"")}));
    EXPECT_EQ(preorder.rangeOfItem(4)->length, 7);
}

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

TEST_F(JSONViewer, EditedMessagesAndHiddenViewers) {
    auto req = request("http://example.test/", Headers{{"Content-Type", "application/json"}}, "POST");
    setBody(*req, "[1]");
    auto resp = jsonResponse("[2]");
    auto flowed = flow(req, resp);
    JSONViewerController viewer; // not shown: decides, builds nothing
    viewer.setFlowEditing(breakOnRequest());
    viewer.setMessage(req);
    EXPECT_FALSE(viewer.supported());
    viewer.setMessage(resp);
    EXPECT_TRUE(viewer.supported());
    EXPECT_EQ(viewer.outlineController()->tree(), nullptr);
    viewer.show();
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
    outline->selectRow(2); // b: 1
    EXPECT_EQ(outline->selectedKeyPathLabel()->text(), QStringLiteral("root.a.b"));
    EXPECT_FALSE(outline->expandButton()->isEnabled());
    EXPECT_FALSE(outline->bottomBar()->isHidden());
    outline->selectRow(5); // x y: 2
    EXPECT_EQ(outline->selectedKeyPathLabel()->text(), QStringLiteral("root.c[0][\"x y\"]"));
    outline->selectRow(0);
    EXPECT_EQ(outline->selectedKeyPathLabel()->text(), QStringLiteral("root"));
    EXPECT_TRUE(outline->expandButton()->isEnabled());

    // Collapse everything, then the expand button opens the selected subtree whole.
    outline->model()->collapseAll();
    outline->model()->expand(0);
    outline->selectRow(2); // c: Array(1)
    outline->expandButton()->click();
    EXPECT_EQ(visibleRows(*outline->model()),
              (std::vector<std::string>{"Object", "a: Object", "c: Array(1)", "Object", "x y: 2"}));
    saveGrab(&viewer, QStringLiteral("JSONViewer.expanded"));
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
    const QRect mark = JsonViewRowDelegate::markRect(row, 1);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, mark.center());
    EXPECT_EQ(visibleRows(*viewer.outlineController()->model()), (std::vector<std::string>{"Object", "a: Object", "b: 1"}));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, mark.center());
    EXPECT_EQ(visibleRows(*viewer.outlineController()->model()), (std::vector<std::string>{"Object", "a: Object"}));
}

TEST_F(JSONViewer, FindAcrossRowsNeverSpansTwo) {
    setExpansion(JsonViewAutoExpansion::none);
    JSONViewerController viewer;
    viewer.resize(500, 300);
    viewer.show();
    // Pre-order rows: Object, k: "ab", l: "ab", m: Object, n: "xab", z: "a"
    viewer.setMessage(jsonResponse(R"({"k":"ab","l":"ab","m":{"n":"xab"},"z":"a"})"));
    auto* outline = viewer.outlineController();
    QApplication::setActiveWindow(&viewer);
    outline->outlineView()->setFocus();
    // The key belongs to the main window's menu; its command reaches the outline holding the focus.
    CommandRouter::shared().action(Commands::performFindPanelAction)->trigger();
    ASSERT_TRUE(outline->findBar()->isVisible());
    FindBar* bar = outline->findBar();
    bar->searchField()->setText(QStringLiteral("AB"));
    std::vector<QString> found;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(bar->findNext());
        found.push_back(outline->selectedKeyPathLabel()->text());
    }
    EXPECT_EQ(found, (std::vector<QString>{QStringLiteral("root.k"), QStringLiteral("root.l"), QStringLiteral("root.m.n")}));
    EXPECT_TRUE(outline->model()->isFullyExpanded()) << "a match expands the whole outline";
    ASSERT_TRUE(bar->findNext()) << "wraps around";
    EXPECT_EQ(outline->selectedKeyPathLabel()->text(), QStringLiteral("root.k"));
    ASSERT_TRUE(bar->findPrevious());
    EXPECT_EQ(outline->selectedKeyPathLabel()->text(), QStringLiteral("root.m.n"));

    bar->ignoreCaseOption()->setChecked(false);
    EXPECT_FALSE(bar->findNext()) << "case matters now";
    bar->ignoreCaseOption()->setChecked(true);
    // "b" at the end of one row and "k" at the start of the next.
    bar->searchField()->setText(QStringLiteral("\"l"));
    EXPECT_FALSE(bar->findNext());
    bar->searchField()->setText(QStringLiteral("\"z"));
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
    ASSERT_TRUE(bar->findNext());
    EXPECT_EQ(outline->selectedKeyPathLabel()->text(), QStringLiteral("root.d"))
        << "the search goes on after c, not after the item numbered like its row (b)";

    // Selecting the top row leaves the find start where the last row put it.
    outline->selectRow(4); // d
    outline->selectRow(0);
    bar->reset();
    ASSERT_TRUE(bar->findNext());
    EXPECT_EQ(outline->selectedKeyPathLabel()->text(), QStringLiteral("root.a.b")) << "after d, wrapping";
}

} // namespace
