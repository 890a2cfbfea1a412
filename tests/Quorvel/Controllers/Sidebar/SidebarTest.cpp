// The sidebar in the main window, used as a user uses it: clicks with and without Ctrl and Shift,
// keys, the context menu, the confirmation and filter sheets, drops on the outline, over flows
// that crossed the proxy.

#include "Quorvel/App/ExportedRules.h"
#include "Quorvel/App/MainMenu.h"
#include "Quorvel/Controllers/FlowList/FlowListController.h"
#include "Quorvel/Controllers/Main/Single/Inspector/FilterSection.h"
#include "Quorvel/Controllers/Sidebar/FilterEditorFactory.h"
#include "Quorvel/Controllers/Sidebar/RuleEditorFactory.h"
#include "Quorvel/Controllers/Sidebar/SidebarCellDelegate.h"
#include "Quorvel/Controllers/Sidebar/SidebarController.h"
#include "Quorvel/Controllers/Sidebar/SidebarModel.h"
#include "Quorvel/Controllers/Sidebar/SidebarSelectionModel.h"
#include "Quorvel/Controllers/Sidebar/SiderbarOutlineView.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Blocking/BlockingRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Breakpoint/BreakpointRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/HeaderModification/HeaderModificationRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/PredicateFilterRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/ScriptRunner.h"
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/ScriptingRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/UserRuleContainer.h"
#include "Quorvel/Core/BreakpointFilter.h"
#include "Quorvel/Core/PathList.h"
#include "Quorvel/Core/PredicateFilter.h"
#include "Quorvel/Core/PredicateFilterContainer.h"
#include "Quorvel/Core/URLHierarchyPathSegment.h"
#include "Quorvel/Util/WindowHolder.h"
#include "Quorvel/Views/SplitView.h"
#include "CoreTolvan/Util/ScriptTimeLimit.h"
#include "tests/Quorvel/Controllers/Sidebar/SidebarTesting.h"
#include "tests/Quorvel/Core/FilterTestSupport.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <future>

using namespace SidebarTesting;
using FilterTesting::cmp;
using FilterTesting::Op;
using FilterTesting::text;
using TolvanWindowTest::processEvents;
using TolvanWindowTest::saveGrab;
using RowKind = SidebarModel::RowKind;
using Titles = std::vector<QString>;
using Urls = std::set<std::string>;

namespace {

// A saved-filter editor with a name field and two buttons, making filters of a given predicate.
class TestFilterEditor : public FilterEditor {
public:
    TestFilterEditor(std::shared_ptr<FlowStore> store, std::shared_ptr<PredicateFilterContainerItem> item, Predicate predicate)
        : store_(std::move(store)), item_(std::move(item)), predicate_(std::move(predicate)) {}

    QWidget* view() override {
        auto* view = new QWidget;
        auto* layout = new QVBoxLayout(view);
        nameField = new QLineEdit(item_ ? QString::fromStdString(item_->name()) : QString());
        nameField->setObjectName(QStringLiteral("name"));
        auto* ok = new QPushButton(QStringLiteral("OK"));
        auto* cancel = new QPushButton(QStringLiteral("Cancel"));
        QObject::connect(ok, &QPushButton::clicked, view, [view] { qobject_cast<QDialog*>(view->window())->accept(); });
        QObject::connect(cancel, &QPushButton::clicked, view, [view] { qobject_cast<QDialog*>(view->window())->reject(); });
        layout->addWidget(nameField);
        layout->addWidget(ok);
        layout->addWidget(cancel);
        return view;
    }
    std::shared_ptr<PredicateFilterContainerItem> makeFilterItem() override {
        return std::make_shared<PredicateFilterContainerItem>(name(), std::make_shared<PredicateFilter>(store_, predicate_));
    }
    void applyToEditingFilterItem() override {
        item_->setName(name());
        item_->setFilter(std::make_shared<PredicateFilter>(store_, predicate_));
    }

    QLineEdit* nameField = nullptr;

private:
    std::string name() const {
        const QString trimmed = nameField->text().trimmed();
        return trimmed.isEmpty() ? "Untitled" : trimmed.toStdString();
    }

    std::shared_ptr<FlowStore> store_;
    std::shared_ptr<PredicateFilterContainerItem> item_;
    Predicate predicate_;
};

class TestFilterEditorFactory : public FilterEditorFactory {
public:
    std::unique_ptr<FilterEditor> makeFilterEditor(const std::shared_ptr<FlowStore>& store,
                                                   const std::shared_ptr<PredicateFilterContainerItem>& item) override {
        editedItems.push_back(item);
        return std::make_unique<TestFilterEditor>(store, item, predicate);
    }

    Predicate predicate = Predicate::andPredicate({cmp("request.url.path", Op::contains, text(".json"))});
    std::vector<std::shared_ptr<PredicateFilterContainerItem>> editedItems;
};

class SidebarTest : public WindowFixture {
protected:
    void SetUp() override {
        WindowFixture::SetUp();
        factory = std::make_shared<TestFilterEditorFactory>();
        FilterEditorFactory::setShared(factory);
        processEvents();
    }
    void TearDown() override {
        FilterEditorFactory::setShared(nullptr);
        WindowFixture::TearDown();
    }

    SidebarController& sidebar() { return controller->sidebarController(); }
    SidebarModel& model() { return sidebar().model(); }
    SiderbarOutlineView* outline() { return sidebar().outlineView(); }
    PredicateFilterContainer& filters() { return core().predicateFilterContainer(); }

    QModelIndex indexOf(const QObject* item) { return model().indexOf(item); }
    QModelIndex originIndex(const std::string& value) {
        for (const auto& node : sidebar().pathList().children()) {
            if (node->value() == value) return indexOf(node.get());
        }
        return {};
    }
    std::string originOf(const TolvanTest::OriginServer& server) {
        const std::string url = server.url("/");
        return url.substr(0, url.size() - 1);
    }
    QPoint centre(const QModelIndex& index) {
        outline()->scrollTo(index);
        processEvents();
        return outline()->visualRect(index).center();
    }
    void click(const QModelIndex& index, Qt::KeyboardModifiers modifiers = {}) {
        QTest::mouseClick(outline()->viewport(), Qt::LeftButton, modifiers, centre(index));
    }
    void clickAt(const QPoint& at) { QTest::mouseClick(outline()->viewport(), Qt::LeftButton, {}, at); }
    // Brings `data` over the outline and drops it at `at` (enter, move, drop); whether it was taken.
    bool drop(QMimeData* data, const QPoint& at) {
        QDragEnterEvent enter(at, Qt::MoveAction, data, Qt::LeftButton, {});
        QApplication::sendEvent(outline()->viewport(), &enter);
        QDragMoveEvent move(at, Qt::MoveAction, data, Qt::LeftButton, {});
        QApplication::sendEvent(outline()->viewport(), &move);
        QDropEvent dropped(at, Qt::MoveAction, data, Qt::LeftButton, {});
        QApplication::sendEvent(outline()->viewport(), &dropped);
        return dropped.isAccepted();
    }
    // A drop position between the row and the one above it.
    QPoint above(const QModelIndex& index) { return outline()->visualRect(index).topLeft() + QPoint(20, 1); }
    void rightClick(const QModelIndex& index) {
        const QPoint at = centre(index);
        QTest::mouseClick(outline()->viewport(), Qt::RightButton, {}, at);
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, outline()->viewport()->mapToGlobal(at));
        QApplication::sendEvent(outline()->viewport(), &event);
    }
    // The titles of the context menu's items, "-" for a separator.
    Titles menuTitles() {
        Titles titles;
        if (!sidebar().contextMenu()) return titles;
        for (QAction* action : sidebar().contextMenu()->actions()) titles.push_back(action->isSeparator() ? "-" : action->text());
        return titles;
    }
    void chooseFromMenu(const QString& title) {
        QMenu* menu = sidebar().contextMenu();
        ASSERT_NE(menu, nullptr);
        for (QAction* action : menu->actions()) {
            if (action->text() != title) continue;
            ASSERT_TRUE(action->isEnabled()) << title.toStdString();
            menu->hide();
            action->trigger();
            processEvents();
            return;
        }
        FAIL() << "no item " << title.toStdString();
    }
    // The items of the selected rows, in outline order.
    std::vector<QObject*> selected() {
        std::vector<QObject*> items;
        QModelIndexList rows = sidebar().selectionModel().selectedRows();
        std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) {
            return a.parent() == b.parent() ? a.row() < b.row() : a.parent().row() < b.parent().row();
        });
        for (const QModelIndex& row : rows) items.push_back(model().objectAt(row));
        return items;
    }
    QObject* allFlows() { return &model().allFlowsItem(); }
    Titles topTitles() {
        Titles titles;
        for (int row = 0; row < model().rowCount(); ++row) titles.push_back(model().index(row, 0).data().toString());
        return titles;
    }
    std::vector<std::string> filterNames() {
        std::vector<std::string> names;
        for (const auto& item : filters().children()) names.push_back(item->name());
        return names;
    }
    std::shared_ptr<PredicateFilterContainerItem> addFilter(const std::string& name, Predicate predicate) {
        auto item = std::make_shared<PredicateFilterContainerItem>(name, std::make_shared<PredicateFilter>(core().sharedStore(), predicate));
        auto children = filters().children();
        children.push_back(item);
        filters().setChildren(children);
        processEvents();
        return item;
    }
    bool sidebarRegionPresent() { return store().selectedFilters().count(FlowStore::FilterRegionKey::sidebar) != 0; }
    QPushButton* alertButton(const QString& title) {
        QMessageBox* alert = sidebar().deleteAlert();
        if (!alert) return nullptr;
        for (QAbstractButton* button : alert->buttons()) {
            if (button->text() == title) return qobject_cast<QPushButton*>(button);
        }
        return nullptr;
    }
    void answerSheet(const QString& name, const QString& button) {
        QDialog* sheet = sidebar().filterSheet();
        ASSERT_NE(sheet, nullptr);
        ASSERT_TRUE(sheet->isVisible());
        EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
        auto* field = sheet->findChild<QLineEdit*>(QStringLiteral("name"));
        field->setText(name);
        for (auto* push : sheet->findChildren<QPushButton*>()) {
            if (push->text() == button) QTest::mouseClick(push, Qt::LeftButton);
        }
        processEvents();
    }

    std::shared_ptr<TestFilterEditorFactory> factory;
};

} // namespace

TEST_F(SidebarTest, AtStartAllFlowsIsSelectedAndTheGroupsAreOpen) {
    EXPECT_EQ(topTitles(), (Titles{"All Flows", "Filters", "Rules", "URL Hierarchy"}));
    EXPECT_EQ(selected(), std::vector<QObject*>{allFlows()});
    EXPECT_FALSE(sidebarRegionPresent());
    EXPECT_TRUE(outline()->isExpanded(indexOf(&filters())));
    EXPECT_TRUE(outline()->isExpanded(indexOf(&sidebar().pathList())));
    // The empty groups show their placeholders, which are never selected.
    EXPECT_EQ(model().kindAt(model().index(0, 0, indexOf(&filters()))), RowKind::emptyFilterList);
    EXPECT_EQ(model().kindAt(model().index(0, 0, indexOf(&sidebar().pathList()))), RowKind::emptyPathTree);
    for (const QModelIndex& refused : {indexOf(&filters()), model().index(0, 0, indexOf(&sidebar().pathList())),
                                       indexOf(&sidebar().pathList())}) {
        click(refused);
        EXPECT_EQ(selected(), std::vector<QObject*>{allFlows()});
    }
    EXPECT_EQ(controller->splitView()->widget(0), sidebar().view());
    saveGrab(controller->window(), QStringLiteral("empty"));
}

TEST_F(SidebarTest, HostsPathsAndCountsFollowTheTrafficKeepingExpansionAndSelection) {
    for (const char* path : {"/api/users.json", "/api/items.json", "/static/site.css", "/index.html"}) {
        ASSERT_EQ(get(origin.url(path)).status, 200);
    }
    ASSERT_EQ(getThroughTunnel(tlsOrigin.url("/secure/page.html")).status, 200);
    ASSERT_TRUE(waitForFlows(5));
    PathList& paths = sidebar().pathList();
    ASSERT_EQ(paths.children().size(), 2u);
    const QModelIndex plain = originIndex(originOf(origin));
    const QModelIndex secure = originIndex(originOf(tlsOrigin));
    ASSERT_TRUE(plain.isValid());
    ASSERT_TRUE(secure.isValid());
    EXPECT_EQ(plain.data(SidebarModel::countRole).toInt(), 4);
    EXPECT_EQ(secure.data(SidebarModel::countRole).toInt(), 1);
    EXPECT_EQ(model().rowCount(plain), 3) << "api, static, index.html";
    EXPECT_FALSE(outline()->isExpanded(plain)) << "hosts open when the user asks";

    // Selecting a host lists its flows; a path below it, only that path's.
    outline()->expand(plain);
    click(plain);
    EXPECT_EQ(selected(), std::vector<QObject*>{model().objectAt(plain)});
    EXPECT_EQ(listed().size(), 4u);
    const QModelIndex api = model().index(0, 0, plain);
    EXPECT_EQ(api.data().toString(), QStringLiteral("api"));
    outline()->expand(api);
    click(api);
    EXPECT_EQ(listedSet(), (Urls{origin.url("/api/users.json"), origin.url("/api/items.json")}));
    saveGrab(sidebar().view(), QStringLiteral("api-selected"));

    // New flows keep the selection and the open rows; counts follow.
    ASSERT_EQ(get(origin.url("/api/orders.json")).status, 200);
    ASSERT_EQ(get(origin.url("/other.txt")).status, 200);
    ASSERT_TRUE(waitForFlows(7));
    processEvents();
    const QModelIndex apiNow = model().index(0, 0, originIndex(originOf(origin)));
    EXPECT_EQ(selected(), std::vector<QObject*>{model().objectAt(apiNow)});
    EXPECT_TRUE(outline()->isExpanded(originIndex(originOf(origin))));
    EXPECT_TRUE(outline()->isExpanded(apiNow));
    EXPECT_EQ(apiNow.data(SidebarModel::countRole).toInt(), 3);
    EXPECT_EQ(model().rowCount(apiNow), 3);
    EXPECT_EQ(listed().size(), 3u);
    EXPECT_EQ(originIndex(originOf(origin)).data(SidebarModel::countRole).toInt(), 6);

    // Host search: only the URL group's rows change; the selected host that stays stays selected.
    click(originIndex(originOf(origin)));
    QTest::keyClicks(sidebar().hostSearchField(), QString::fromStdString(":" + std::to_string(origin.port())));
    EXPECT_EQ(paths.children().size(), 1u);
    EXPECT_EQ(selected(), std::vector<QObject*>{model().objectAt(originIndex(originOf(origin)))});
    EXPECT_TRUE(outline()->isExpanded(originIndex(originOf(origin))));
    sidebar().hostSearchField()->setText(QStringLiteral("   "));
    EXPECT_EQ(paths.children().size(), 2u) << "spaces alone show every host";
    sidebar().hostSearchField()->setText(QStringLiteral("HTTP"));
    EXPECT_EQ(model().kindAt(model().index(0, 0, indexOf(&paths))), RowKind::emptyPathTree)
        << "capitals do not match a host written in lower case";
    EXPECT_EQ(selected(), std::vector<QObject*>{allFlows()}) << "the selected host went: All Flows";
    EXPECT_FALSE(sidebarRegionPresent());
    EXPECT_EQ(listed().size(), 7u);
    saveGrab(sidebar().view(), QStringLiteral("no-matching-host"));
    sidebar().hostSearchField()->clear();
    EXPECT_EQ(paths.children().size(), 2u);
}

TEST_F(SidebarTest, TheSelectionRulesHoldForClicksCtrlShiftAndKeys) {
    for (const char* path : {"/a.json", "/b.json", "/c.css"}) ASSERT_EQ(get(origin.url(path)).status, 200);
    ASSERT_TRUE(waitForFlows(3));
    const auto json = addFilter("JSON", Predicate::andPredicate({cmp("request.url.path", Op::contains, text(".json"))}));
    const auto css = addFilter("CSS", Predicate::andPredicate({cmp("request.url.path", Op::contains, text(".css"))}));

    click(indexOf(json.get()));
    EXPECT_EQ(listedSet(), (Urls{origin.url("/a.json"), origin.url("/b.json")}));
    click(indexOf(css.get()), Qt::ControlModifier);
    EXPECT_EQ(selected(), (std::vector<QObject*>{json.get(), css.get()}));
    EXPECT_EQ(listed().size(), 3u) << "the union of both filters";

    // Ctrl-click on All Flows with others selected: All Flows alone.
    click(indexOf(allFlows()), Qt::ControlModifier);
    EXPECT_EQ(selected(), std::vector<QObject*>{allFlows()});
    EXPECT_FALSE(sidebarRegionPresent());
    // A Shift range from a filter up to row 0: All Flows alone.
    click(indexOf(css.get()));
    click(indexOf(allFlows()), Qt::ShiftModifier);
    EXPECT_EQ(selected(), std::vector<QObject*>{allFlows()});
    // A Shift range over the Filters header keeps only selectable rows.
    const QModelIndex origin0 = originIndex(originOf(origin));
    click(indexOf(css.get()));
    click(origin0, Qt::ShiftModifier);
    EXPECT_EQ(selected(), (std::vector<QObject*>{css.get(), model().objectAt(origin0)}));
    // A click on a header alone keeps the selection; Ctrl-clicking the last selected row off
    // selects All Flows.
    click(indexOf(css.get()));
    click(indexOf(&filters()));
    EXPECT_EQ(selected(), std::vector<QObject*>{css.get()});
    click(indexOf(css.get()), Qt::ControlModifier);
    EXPECT_EQ(selected(), std::vector<QObject*>{allFlows()});

    // Keys: moving down from All Flows over the header lands on nothing selectable, then a filter.
    outline()->setFocus();
    sidebar().selectionModel().setCurrentIndex(indexOf(allFlows()), QItemSelectionModel::NoUpdate);
    QTest::keyClick(outline(), Qt::Key_Down);
    EXPECT_EQ(selected(), std::vector<QObject*>{allFlows()});
    QTest::keyClick(outline(), Qt::Key_Down);
    EXPECT_EQ(selected(), std::vector<QObject*>{json.get()});
    QTest::keyClick(outline(), Qt::Key_Down, Qt::ShiftModifier);
    EXPECT_EQ(selected(), (std::vector<QObject*>{json.get(), css.get()}));
    QTest::keyClick(outline(), Qt::Key_Home, Qt::ShiftModifier);
    EXPECT_EQ(selected(), std::vector<QObject*>{allFlows()});
}

TEST_F(SidebarTest, TheBreakpointRowComesAndGoesWithAHeldRequest) {
    store().setRules({std::make_shared<PredicateFilterRule>(
        UserFlowRuleFilter::all(),
        std::make_shared<BreakpointRule>(BreakpointRule::Content(true, false), std::weak_ptr<FilterRuleDelegate>()))});
    auto pending = std::async(std::launch::async, [&] { return get(origin.url("/held.json")); });
    ASSERT_TRUE(waitFor([&] { return topTitles().size() == 5; }));
    EXPECT_EQ(topTitles(), (Titles{"All Flows", "On Breakpoint", "Filters", "Rules", "URL Hierarchy"}));
    const QModelIndex held = indexOf(&sidebar().breakpointFilter());
    EXPECT_EQ(held.row(), 1);
    EXPECT_EQ(held.data(SidebarModel::countRole).toInt(), 1);
    click(held);
    EXPECT_EQ(listed(), std::vector<std::string>{origin.url("/held.json")});
    saveGrab(sidebar().view(), QStringLiteral("on-breakpoint"));

    // Releasing the request removes the row; the selection falls back to All Flows.
    store().setRules({});
    const auto flow = store().flows().values().front();
    std::get<FlowEditing::BreakOnRequest>(flow->editing()->type()).callback(RuleRequestInterception::modify(std::nullopt));
    EXPECT_EQ(pending.get().status, 200);
    ASSERT_TRUE(waitFor([&] { return topTitles().size() == 4; }));
    EXPECT_EQ(selected(), std::vector<QObject*>{allFlows()});
    EXPECT_FALSE(sidebarRegionPresent());
    EXPECT_EQ(listed().size(), 1u);
}

TEST_F(SidebarTest, ClearingTheFlowsUnderASelectedPathSelectsAllFlows) {
    ASSERT_EQ(get(origin.url("/x/y.json")).status, 200);
    ASSERT_TRUE(waitForFlows(1));
    const QModelIndex host = originIndex(originOf(origin));
    outline()->expand(host);
    click(model().index(0, 0, host));
    EXPECT_EQ(listed().size(), 1u);
    CommandRouter::shared().send(QStringLiteral("clearFlows:"));
    EXPECT_EQ(selected(), std::vector<QObject*>{allFlows()});
    EXPECT_FALSE(sidebarRegionPresent());
    ASSERT_EQ(get(origin.url("/again")).status, 200);
    ASSERT_TRUE(waitForFlows(1));
    EXPECT_EQ(listed().size(), 1u) << "the list is not left blank";
}

TEST_F(SidebarTest, NewFiltersComeFromTheSheetAndEditingChangesTheListAtOnce) {
    for (const char* path : {"/a.json", "/b.css"}) ASSERT_EQ(get(origin.url(path)).status, 200);
    ASSERT_TRUE(waitForFlows(2));
    // The empty group's button opens the sheet; Cancel changes nothing.
    const QModelIndex empty = model().index(0, 0, indexOf(&filters()));
    clickAt(SidebarCellDelegate::emptyListButtonRect(outline()->visualRect(empty), empty.data().toString()).center());
    ASSERT_NE(sidebar().filterSheet(), nullptr);
    saveGrab(sidebar().filterSheet(), QStringLiteral("filter-sheet"));
    answerSheet(QStringLiteral("ignored"), QStringLiteral("Cancel"));
    EXPECT_TRUE(filters().children().empty());
    EXPECT_EQ(factory->editedItems, std::vector<std::shared_ptr<PredicateFilterContainerItem>>{nullptr});

    // The header's add button, shown while the pointer is over the header, then OK with a blank
    // name: "Untitled" at the end, not selected.
    const QRect header = outline()->visualRect(indexOf(&filters()));
    QHoverEvent hover(QEvent::HoverMove, header.center(), outline()->viewport()->mapToGlobal(header.center()), QPoint(-1, -1));
    QApplication::sendEvent(outline()->viewport(), &hover);
    saveGrab(sidebar().view(), QStringLiteral("header-hovered"));
    clickAt(SidebarCellDelegate::addButtonRect(header).center());
    answerSheet(QStringLiteral("  "), QStringLiteral("OK"));
    EXPECT_EQ(filterNames(), std::vector<std::string>{"Untitled"});
    EXPECT_EQ(selected(), std::vector<QObject*>{allFlows()});
    EXPECT_TRUE(outline()->isExpanded(indexOf(&filters())));
    const auto item = filters().children().front();
    EXPECT_EQ(indexOf(item.get()).data(SidebarModel::countRole).toInt(), 1);

    // Return on the selected filter edits it; its new predicate narrows the list at once.
    click(indexOf(item.get()));
    EXPECT_EQ(listed(), std::vector<std::string>{origin.url("/a.json")});
    factory->predicate = Predicate::andPredicate({cmp("request.url.path", Op::contains, text(".css"))});
    outline()->setFocus();
    QTest::keyClick(outline(), Qt::Key_Return);
    EXPECT_EQ(factory->editedItems.back(), item);
    answerSheet(QStringLiteral("Styles"), QStringLiteral("OK"));
    EXPECT_EQ(filterNames(), std::vector<std::string>{"Styles"});
    EXPECT_EQ(indexOf(item.get()).data().toString(), QStringLiteral("Styles"));
    EXPECT_EQ(listed(), std::vector<std::string>{origin.url("/b.css")});
    saveGrab(sidebar().view(), QStringLiteral("filter-selected"));

    // Return on a path row does nothing.
    click(originIndex(originOf(origin)));
    const std::size_t asked = factory->editedItems.size();
    QTest::keyClick(outline(), Qt::Key_Return);
    EXPECT_EQ(factory->editedItems.size(), asked);
    EXPECT_EQ(sidebar().filterSheet(), nullptr);
}

TEST_F(SidebarTest, DeletingAsksAboutWhatGoesAndAltDeletesAtOnce) {
    const auto a = addFilter("A", Predicate::andPredicate({cmp("request.method", Op::equalTo, text("GET"))}));
    const auto b = addFilter("B", Predicate::andPredicate({cmp("request.method", Op::equalTo, text("GET"))}));
    const auto c = addFilter("C", Predicate::andPredicate({cmp("request.method", Op::equalTo, text("GET"))}));
    ASSERT_EQ(get(origin.url("/p.json")).status, 200);
    ASSERT_TRUE(waitForFlows(1));

    // Two filters and a path row selected: the count is of the filters alone.
    click(indexOf(a.get()));
    click(indexOf(b.get()), Qt::ControlModifier);
    click(originIndex(originOf(origin)), Qt::ControlModifier);
    QTest::keyClick(outline(), Qt::Key_Delete);
    ASSERT_NE(sidebar().deleteAlert(), nullptr);
    EXPECT_EQ(sidebar().deleteAlert()->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sidebar().deleteAlert()->text(), QStringLiteral("Are you sure you want to delete the selected 2 items?"));
    EXPECT_EQ(sidebar().deleteAlert()->informativeText(), QStringLiteral("You can\u2019t undo this action."));
    saveGrab(sidebar().deleteAlert(), QStringLiteral("delete-alert"));
    QTest::mouseClick(alertButton(QStringLiteral("Cancel")), Qt::LeftButton);
    EXPECT_EQ(filterNames(), (std::vector<std::string>{"A", "B", "C"}));

    // A right click on an unselected filter: the menu acts on it alone and the sheet names it.
    rightClick(indexOf(c.get()));
    EXPECT_EQ(selected().size(), 3u) << "a right click leaves the selection";
    EXPECT_EQ(menuTitles(), (Titles{"New Filter...", "-", "Edit...", "Delete", "Duplicate"}));
    chooseFromMenu(QStringLiteral("Delete"));
    ASSERT_NE(sidebar().deleteAlert(), nullptr);
    EXPECT_EQ(sidebar().deleteAlert()->text(), QStringLiteral("Are you sure you want to delete the filter \u201cC\u201d?"));
    QTest::mouseClick(alertButton(QStringLiteral("OK")), Qt::LeftButton);
    EXPECT_EQ(filterNames(), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(selected().size(), 3u);

    // Backspace asks too; Alt+Delete deletes at once. The selection that is left is kept, and
    // once the selected filters are gone with nothing else selected, All Flows is.
    QTest::keyClick(outline(), Qt::Key_Backspace);
    ASSERT_NE(sidebar().deleteAlert(), nullptr);
    QTest::mouseClick(alertButton(QStringLiteral("Cancel")), Qt::LeftButton);
    QTest::keyClick(outline(), Qt::Key_Delete, Qt::AltModifier);
    EXPECT_EQ(sidebar().deleteAlert(), nullptr);
    EXPECT_TRUE(filterNames().empty());
    EXPECT_EQ(selected(), std::vector<QObject*>{model().objectAt(originIndex(originOf(origin)))});
    addFilter("D", Predicate::andPredicate({cmp("request.method", Op::equalTo, text("POST"))}));
    click(model().index(0, 0, indexOf(&filters())));
    EXPECT_TRUE(listed().empty());
    QTest::keyClick(outline(), Qt::Key_Delete, Qt::AltModifier);
    EXPECT_EQ(selected(), std::vector<QObject*>{allFlows()});
    EXPECT_EQ(listed().size(), 1u);

    // Delete with only a path row selected does nothing; the command is disabled.
    click(originIndex(originOf(origin)));
    EXPECT_FALSE(sidebar().canPerform(QStringLiteral("delete:")));
    QTest::keyClick(outline(), Qt::Key_Delete);
    EXPECT_EQ(sidebar().deleteAlert(), nullptr);
}

TEST_F(SidebarTest, DuplicatingAndTheGroupsMenus) {
    const auto a = addFilter("A", Predicate::andPredicate({cmp("request.method", Op::equalTo, text("GET"))}));
    addFilter("B", Predicate::andPredicate({cmp("request.method", Op::equalTo, text("GET"))}));
    rightClick(indexOf(a.get()));
    chooseFromMenu(QStringLiteral("Duplicate"));
    EXPECT_EQ(filterNames(), (std::vector<std::string>{"A", "A", "B"}));
    EXPECT_NE(filters().children()[1], a);
    EXPECT_NE(filters().children()[1]->filter(), a->filter());

    rightClick(indexOf(&filters()));
    EXPECT_EQ(menuTitles(), Titles{"New Filter..."});
    sidebar().contextMenu()->hide();
    processEvents();
    // Rows without a menu open none.
    rightClick(indexOf(allFlows()));
    EXPECT_EQ(sidebar().contextMenu(), nullptr);
}

TEST_F(SidebarTest, WithoutAFactoryTheEditorCommandsAreDisabled) {
    const auto a = addFilter("A", Predicate::andPredicate({cmp("request.method", Op::equalTo, text("GET"))}));
    click(indexOf(a.get()));
    EXPECT_TRUE(sidebar().canPerform(QStringLiteral("edit:")));
    FilterEditorFactory::setShared(nullptr);
    EXPECT_FALSE(sidebar().canPerform(QStringLiteral("edit:")));
    EXPECT_FALSE(sidebar().canPerform(QStringLiteral("newUserFilter:")));
    EXPECT_FALSE(CommandRouter::shared().action(QStringLiteral("newUserFilter:"))->isEnabled());
    EXPECT_TRUE(sidebar().canPerform(QStringLiteral("duplicate:")));
    QTest::keyClick(outline(), Qt::Key_Return);
    EXPECT_EQ(sidebar().filterSheet(), nullptr);
}

TEST_F(SidebarTest, AFilterTokenInTheInspectorSelectsItsSavedFilter) {
    addFilter("A", Predicate::andPredicate({cmp("request.method", Op::equalTo, text("GET"))}));
    const auto b = addFilter("B", Predicate::andPredicate({cmp("request.method", Op::equalTo, text("POST"))}));
    PredicateFilterItemTextAttachmentCell token(b);
    EXPECT_TRUE(CommandRouter::shared().send(QStringLiteral("handleFilterCellAction:"), CommandSender{&token, {}}));
    EXPECT_EQ(selected(), std::vector<QObject*>{b.get()});
    // Any other sender is ignored.
    click(indexOf(allFlows()));
    QObject other;
    CommandRouter::shared().send(QStringLiteral("handleFilterCellAction:"), CommandSender{&other, {}});
    EXPECT_EQ(selected(), std::vector<QObject*>{allFlows()});
}

TEST_F(SidebarTest, SavedFiltersMoveByDropsMadeInThisSidebarOnly) {
    for (const char* name : {"0", "1", "2", "3", "4"}) {
        addFilter(name, Predicate::andPredicate({cmp("request.method", Op::equalTo, text("GET"))}));
    }
    const auto original = filters().children();
    const auto below = [&](const QModelIndex& index) { return outline()->visualRect(index).bottomLeft() + QPoint(20, -1); };
    const auto filterRow = [&](int row) { return model().index(row, 0, indexOf(&filters())); };
    struct Case {
        const char* what;
        int dragged;
        std::function<QPoint()> at;
        bool taken;
        std::vector<std::string> order;
    };
    const Case cases[] = {
        {"the third to the top", 2, [&] { return above(filterRow(0)); }, true, {"2", "0", "1", "3", "4"}},
        {"the first to the end", 0, [&] { return below(filterRow(4)); }, true, {"1", "2", "3", "4", "0"}},
        {"just above itself", 2, [&] { return above(filterRow(2)); }, true, {"0", "1", "2", "3", "4"}},
        {"just below itself", 2, [&] { return below(filterRow(2)); }, true, {"0", "1", "2", "3", "4"}},
        {"onto All Flows", 1, [&] { return outline()->visualRect(indexOf(allFlows())).center(); }, false, {"0", "1", "2", "3", "4"}},
        {"onto the host tree", 1, [&] { return outline()->visualRect(indexOf(&sidebar().pathList())).center(); }, false,
         {"0", "1", "2", "3", "4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        filters().setChildren(original);
        processEvents();
        FilterTesting::SignalCounter changes(&filters(), &PredicateFilterContainer::childrenChanged);
        std::unique_ptr<QMimeData> data(model().mimeData({filterRow(c.dragged)}));
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->data(SidebarModel::userFilterPasteboardType), QByteArray::number(c.dragged));
        EXPECT_EQ(drop(data.get(), c.at()), c.taken);
        EXPECT_EQ(filterNames(), c.order);
        if (c.order == std::vector<std::string>{"0", "1", "2", "3", "4"}) {
            EXPECT_EQ(changes.count, 0);
        }
    }

    // Another program's drag with the same type and an index, and a drag from before the list
    // changed, move nothing.
    filters().setChildren(original);
    processEvents();
    QMimeData foreign;
    foreign.setData(SidebarModel::userFilterPasteboardType, "0");
    EXPECT_FALSE(drop(&foreign, below(filterRow(4))));
    EXPECT_EQ(filterNames(), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
    std::unique_ptr<QMimeData> stale(model().mimeData({filterRow(1)}));
    filters().removeItems({original[0].get()});
    processEvents();
    EXPECT_FALSE(drop(stale.get(), below(filterRow(3))));
    EXPECT_EQ(filterNames(), (std::vector<std::string>{"1", "2", "3", "4"}));
    // Rows other than saved filters give nothing to drag.
    EXPECT_EQ(model().mimeData({indexOf(allFlows())}), nullptr);
    EXPECT_EQ(model().mimeData({indexOf(&filters())}), nullptr);
}

TEST_F(SidebarTest, ToggleSidebarFoldsItAndBringsItBackAtItsWidth) {
    SplitView* split = controller->splitView();
    const int width = split->sizes()[0];
    EXPECT_GT(width, 0);
    const int inspector = split->sizes()[2];
    QAction* toggle = CommandRouter::shared().action(QStringLiteral("toggleSidebar:"));
    EXPECT_EQ(toggle->shortcut(), QKeySequence(Qt::Key_F9));
    toggle->trigger();
    EXPECT_EQ(split->sizes()[0], 0);
    EXPECT_EQ(split->sizes()[2], inspector);
    EXPECT_TRUE(controller->isSidebarCollapsed());
    saveGrab(controller->window(), QStringLiteral("collapsed"));
    QTest::keyClick(controller->window(), Qt::Key_F9);
    EXPECT_EQ(split->sizes()[0], width);
    EXPECT_EQ(split->sizes()[2], inspector);

    // The split's saved state keeps a folded sidebar folded at the next start.
    toggle->trigger();
    controller.reset();
    controller = std::make_unique<MainWindowController>(Settings::standard());
    controller->showWindow();
    EXPECT_TRUE(controller->isSidebarCollapsed());
    controller->toggleSidebar();
    EXPECT_EQ(controller->splitView()->sizes()[0], SidebarController::defaultWidth);
}

// MARK: Rules

namespace {

using Kind = TypedUserFlowRuleContent::TypeCase;
using Rule = UserRuleContainer::Item;

// Rule editors that record what they were asked for; their windows are titled by the rule.
class RecordingRuleEditorFactory : public RuleEditorFactory {
public:
    QWidget* makeNewRuleEditor(UserRuleContainer&, Kind kind) override {
        newKinds.push_back(kind);
        auto* editor = new QLabel(QStringLiteral("A new rule"));
        editor->setWindowTitle(QStringLiteral("New Rule"));
        return editor;
    }
    QWidget* makeRuleEditor(UserRuleContainer&, const std::shared_ptr<UserRuleContainerItem>& item) override {
        edited.push_back(item);
        auto* editor = new QLabel(QString::fromStdString(item->name()));
        editor->setWindowTitle(QString::fromStdString(item->name()));
        editors.push_back(editor);
        return editor;
    }
    // An editor's window titles the item after its own rule.
    bool updateToggleRuleMenuItem(QWidget* window, QAction* item) override {
        for (const QPointer<QWidget>& editor : editors) {
            if (!editor || editor->window() != window) continue;
            const auto rule = edited[static_cast<std::size_t>(&editor - editors.data())];
            item->setText(rule->isEnabled() ? QStringLiteral("Disable") : QStringLiteral("Enable"));
            return true;
        }
        return false;
    }

    std::vector<Kind> newKinds;
    std::vector<std::shared_ptr<UserRuleContainerItem>> edited;
    std::vector<QPointer<QWidget>> editors; // beside `edited`
};

class SidebarRulesTest : public SidebarTest {
protected:
    void SetUp() override {
        SidebarTest::SetUp();
        ruleFactory = std::make_shared<RecordingRuleEditorFactory>();
        RuleEditorFactory::setShared(ruleFactory);
        QObject::connect(&rules(), &UserRuleContainer::rulesPushed, [this] { ++pushes; });
        processEvents();
    }
    void TearDown() override {
        RuleEditorFactory::setShared(nullptr);
        for (QWidget* window : std::set<QWidget*>(WindowHolder::shared().windows())) window->close();
        processEvents();
        SidebarTest::TearDown();
    }

    UserRuleContainer& rules() { return core().userRuleContainer(); }
    // A rule that sets the request field "X-Order" to `value`, replacing one already there.
    std::shared_ptr<Rule> orderRule(const std::string& name, const std::string& value) {
        return std::make_shared<Rule>(
            name, UserFlowRuleFilter::all(),
            TypedUserFlowRuleContent::headerModification(HeaderModificationRule::Content(
                {{"X-Order", value}}, HeaderModificationRule::Content::NameConflictBehaviour::override,
                HTTPMessageTypes{true, false})));
    }
    std::shared_ptr<Rule> blockingRule(const std::string& name) {
        return std::make_shared<Rule>(name, UserFlowRuleFilter::all(), TypedUserFlowRuleContent::blocking(BlockingRule::Content()));
    }
    std::vector<std::string> ruleNames() {
        std::vector<std::string> names;
        for (const auto& item : rules().children()) names.push_back(item->name());
        return names;
    }
    QModelIndex ruleRow(int row) { return model().index(row, 0, indexOf(&rules())); }
    // The "X-Order" field the origin last received.
    std::string lastOrder() {
        const auto requests = origin.requests();
        if (requests.empty()) return {};
        for (const auto& [name, value] : requests.back().headers) {
            if (name == "X-Order") return value;
        }
        return {};
    }
    QMessageBox* openAlert() {
        for (auto* box : controller->window()->findChildren<QMessageBox*>()) {
            if (box->isVisible()) return box;
        }
        return nullptr;
    }
    // Chooses `path` in the open rules panel (with the preserve box as given, when it has one)
    // and clicks its confirming button.
    void answerRulesPanel(const QString& path, const QString& acceptTitle, bool preserve = false) {
        QFileDialog* panel = controller->rulesPanel();
        ASSERT_NE(panel, nullptr);
        ASSERT_TRUE(waitFor([&] { return panel->isVisible(); }));
        EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
        if (auto* box = panel->findChild<QCheckBox*>(QStringLiteral("preserveExistingRules"))) {
            EXPECT_EQ(box->text(), QStringLiteral("Preseve Existing Rules"));
            EXPECT_FALSE(box->isChecked());
            if (preserve) QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
            EXPECT_EQ(box->isChecked(), preserve);
            if (preserve) saveGrab(panel, QStringLiteral("import-panel"));
        }
        // Typed into the name field, as a user does: the panel may still be selecting its
        // proposed name while its folder loads.
        auto* name = panel->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(name, nullptr);
        processEvents();
        name->setText(path);
        QPushButton* accept = nullptr;
        for (auto* button : panel->findChildren<QPushButton*>()) {
            if (button->text() == acceptTitle) accept = button;
        }
        ASSERT_NE(accept, nullptr) << acceptTitle.toStdString();
        QTest::mouseClick(accept, Qt::LeftButton);
        processEvents();
    }

    std::shared_ptr<RecordingRuleEditorFactory> ruleFactory;
    int pushes = 0;
};

QAction* routerAction(const QString& command) {
    return CommandRouter::shared().action(command);
}

} // namespace

TEST_F(SidebarRulesTest, NewRuleShortcutsWorkBeforeAnyMenuOpensAndTheRulesMenuIsRebuiltEachTime) {
    // Wherever the focus is: the flow list has it.
    controller->flowListController().view()->setFocus();
    QTest::keyClick(controller->window(), Qt::Key_P, Qt::ControlModifier | Qt::MetaModifier);
    QTest::keyClick(controller->window(), Qt::Key_C, Qt::ControlModifier | Qt::MetaModifier);
    EXPECT_EQ(ruleFactory->newKinds, (std::vector<Kind>{Kind::breakpoint, Kind::anticache}));
    ASSERT_EQ(WindowHolder::shared().windows().size(), 2u);
    QWidget* editorWindow = *WindowHolder::shared().windows().begin();
    EXPECT_EQ(editorWindow->windowTitle(), QStringLiteral("New Rule"));
    EXPECT_TRUE(editorWindow->isVisible());

    QMenu* menu = controller->mainMenu().menu(MainMenu::Name::rules);
    const auto titles = [&] {
        Titles shown;
        for (QAction* action : menu->actions()) shown.push_back(action->isSeparator() ? "-" : action->text());
        return shown;
    };
    const Titles expected{"New Rule", "-", "Enable", "-", "New Filter...", "Import Rules...", "Export All Rules...",
                          "Export Selected Rules..."};
    for (int opening = 0; opening < 2; ++opening) {
        menu->popup(controller->window()->geometry().center());
        processEvents();
        EXPECT_EQ(titles(), expected);
        if (opening == 1) saveGrab(menu, QStringLiteral("rules-menu"));
        menu->hide();
    }
    QMenu* kinds = menu->actions().front()->menu();
    ASSERT_NE(kinds, nullptr);
    Titles kindTitles;
    for (QAction* action : kinds->actions()) kindTitles.push_back(action->isSeparator() ? "-" : action->text());
    EXPECT_EQ(kindTitles, (Titles{"Anticache...", "Blocking Requests...", "-", "Map Local...", "URL Rewrite...",
                                  "Host Remapping...", "Header Modification...", "Body Modification...", "-",
                                  "Breakpoint...", "Scripting..."}));
    EXPECT_EQ(kinds->actions().back()->shortcut(), QKeySequence(Qt::CTRL | Qt::META | Qt::Key_S));
    kinds->actions()[3]->trigger();
    EXPECT_EQ(ruleFactory->newKinds.back(), Kind::mapLocal);
    EXPECT_FALSE(routerAction(QStringLiteral("exportSelectedRules:"))->isEnabled());

    // The Rules header's add button pops the kind menu up just below itself.
    const QRect header = outline()->visualRect(indexOf(&rules()));
    QHoverEvent hover(QEvent::HoverMove, header.center(), outline()->viewport()->mapToGlobal(header.center()), QPoint(-1, -1));
    QApplication::sendEvent(outline()->viewport(), &hover);
    const QRect button = SidebarCellDelegate::addButtonRect(header);
    clickAt(button.center());
    QMenu* popped = sidebar().contextMenu();
    ASSERT_NE(popped, nullptr);
    ASSERT_TRUE(waitFor([&] { return popped->isVisible(); }));
    saveGrab(sidebar().view(), QStringLiteral("rules-header-hovered"));
    saveGrab(popped, QStringLiteral("kind-menu"));
    EXPECT_EQ(popped->pos(), outline()->viewport()->mapToGlobal(QPoint(button.left(), button.bottom() + 5)));
    QAction* mapLocal = nullptr;
    for (QAction* action : popped->actions()) {
        if (action->text() == QStringLiteral("Map Local...")) mapLocal = action;
    }
    ASSERT_NE(mapLocal, nullptr);
    popped->hide();
    mapLocal->trigger();
    EXPECT_EQ(ruleFactory->newKinds.back(), Kind::mapLocal);
    EXPECT_EQ(ruleFactory->newKinds.size(), 4u);

    // Without a factory the new-rule commands are disabled and the keys do nothing.
    RuleEditorFactory::setShared(nullptr);
    EXPECT_FALSE(routerAction(SidebarController::newRuleCommand(Kind::breakpoint))->isEnabled());
    QTest::keyClick(controller->window(), Qt::Key_P, Qt::ControlModifier | Qt::MetaModifier);
    EXPECT_EQ(ruleFactory->newKinds.size(), 4u);
}

TEST_F(SidebarRulesTest, ARuleListsItsFlowsTogglesWithOnePushAndOpensOneEditor) {
    auto tagged = orderRule("Tag requests", "tagged");
    auto off = blockingRule("Block all");
    off->setIsEnabled(false);
    rules().setChildren({tagged, off});
    processEvents();
    EXPECT_TRUE(outline()->isExpanded(indexOf(&rules())));
    ASSERT_EQ(get(origin.url("/a.json")).status, 200);
    ASSERT_EQ(get(origin.url("/b.css")).status, 200);
    ASSERT_TRUE(waitForFlows(2));
    EXPECT_EQ(lastOrder(), "tagged");
    ASSERT_TRUE(waitFor([&] { return tagged->flowIds().size() == 2; }));
    const QModelIndex row = indexOf(tagged.get());
    EXPECT_EQ(row.data(SidebarModel::ruleKindRole).toString(), QStringLiteral("Header Modification"));
    EXPECT_EQ(row.data(SidebarModel::countRole).toInt(), 2);
    EXPECT_EQ(outline()->visualRect(row).height(), SidebarCellDelegate::ruleRowHeight);

    // Selecting the rule lists the flows it acted on; with the disabled rule too, the union.
    click(row);
    EXPECT_EQ(listed().size(), 2u);
    click(indexOf(off.get()), Qt::ControlModifier);
    EXPECT_EQ(selected(), (std::vector<QObject*>{tagged.get(), off.get()}));
    EXPECT_EQ(listed().size(), 2u);
    saveGrab(sidebar().view(), QStringLiteral("rules"));

    // The first target decides: enabled, so the item reads "Disable" and switches both off, pushed once.
    QMenu* menu = controller->mainMenu().menu(MainMenu::Name::rules);
    controller->rulesMenuNeedsUpdate(menu);
    EXPECT_EQ(controller->toggleSelectedRuleMenuItem()->text(), QStringLiteral("Disable"));
    pushes = 0;
    controller->toggleSelectedRuleMenuItem()->trigger();
    EXPECT_FALSE(tagged->isEnabled());
    EXPECT_FALSE(off->isEnabled());
    EXPECT_EQ(pushes, 1);
    controller->rulesMenuNeedsUpdate(menu);
    EXPECT_EQ(controller->toggleSelectedRuleMenuItem()->text(), QStringLiteral("Enable"));
    ASSERT_EQ(get(origin.url("/c.json")).status, 200);
    EXPECT_EQ(lastOrder(), "") << "a disabled rule no longer acts";

    // A double click opens the rule's editor; Return on it again brings the same window forward.
    QTest::mouseDClick(outline()->viewport(), Qt::LeftButton, {}, centre(indexOf(tagged.get())));
    ASSERT_EQ(ruleFactory->edited, std::vector<std::shared_ptr<UserRuleContainerItem>>{tagged});
    auto* window = qobject_cast<QWidget*>(tagged->editorWindow());
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Tag requests"));
    click(indexOf(tagged.get()));
    QTest::keyClick(outline(), Qt::Key_Return);
    EXPECT_EQ(ruleFactory->edited.size(), 1u);
    EXPECT_EQ(WindowHolder::shared().windows().size(), 1u);

    // With the editor's window active, the Rules menu's item follows the edited rule, not the
    // sidebar's selection.
    tagged->setIsEnabled(true);
    click(indexOf(off.get()));
    window->activateWindow();
    ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == window; }));
    controller->rulesMenuNeedsUpdate(menu);
    EXPECT_EQ(controller->toggleSelectedRuleMenuItem()->text(), QStringLiteral("Disable"));
    controller->window()->activateWindow();
    ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == controller->window(); }));
    controller->rulesMenuNeedsUpdate(menu);
    EXPECT_EQ(controller->toggleSelectedRuleMenuItem()->text(), QStringLiteral("Enable"));
    click(indexOf(tagged.get()));

    // Deleting the rule closes its editor.
    QTest::keyClick(outline(), Qt::Key_Delete, Qt::AltModifier);
    EXPECT_EQ(ruleNames(), std::vector<std::string>{"Block all"});
    ASSERT_TRUE(waitFor([&] { return WindowHolder::shared().windows().empty(); }));
    EXPECT_EQ(selected(), std::vector<QObject*>{allFlows()}) << "the selection is never left empty";
}

TEST_F(SidebarRulesTest, DeletingCountsFiltersAndRulesAndARightClickActsOnItsRowAlone) {
    const auto filter = addFilter("Only GET", Predicate::andPredicate({cmp("request.method", Op::equalTo, text("GET"))}));
    auto a = blockingRule("A"), b = blockingRule("B"), c = blockingRule("C");
    rules().setChildren({a, b, c});
    processEvents();

    // A right click on a rule outside the selection asks about that rule alone.
    click(indexOf(filter.get()));
    rightClick(indexOf(c.get()));
    EXPECT_EQ(menuTitles(), (Titles{"Edit...", "Delete"}));
    chooseFromMenu(QStringLiteral("Delete"));
    ASSERT_NE(sidebar().deleteAlert(), nullptr);
    EXPECT_EQ(sidebar().deleteAlert()->text(), QStringLiteral("Are you sure you want to delete the rule \u201cC\u201d?"));
    QTest::mouseClick(alertButton(QStringLiteral("OK")), Qt::LeftButton);
    EXPECT_EQ(ruleNames(), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(filterNames(), std::vector<std::string>{"Only GET"});

    // One filter and two rules: the count of both.
    click(indexOf(filter.get()));
    click(indexOf(b.get()), Qt::ControlModifier);
    click(indexOf(a.get()), Qt::ControlModifier);
    QTest::keyClick(outline(), Qt::Key_Backspace);
    ASSERT_NE(sidebar().deleteAlert(), nullptr);
    EXPECT_EQ(sidebar().deleteAlert()->text(), QStringLiteral("Are you sure you want to delete the selected 3 items?"));
    QTest::mouseClick(alertButton(QStringLiteral("OK")), Qt::LeftButton);
    EXPECT_TRUE(rules().children().empty());
    EXPECT_TRUE(filters().children().empty());
    EXPECT_EQ(selected(), std::vector<QObject*>{allFlows()});
    EXPECT_EQ(model().kindAt(ruleRow(0)), RowKind::emptyRuleList);

    // The Rules header's menu.
    rightClick(indexOf(&rules()));
    EXPECT_EQ(menuTitles(), (Titles{"New Rule", "Import Rules...", "-", "Export All Rules...", "Export Selected Rules..."}));
    sidebar().contextMenu()->hide();
}

TEST_F(SidebarRulesTest, ReorderingRulesByADragChangesWhatTheOriginSeesPushedOnce) {
    auto first = orderRule("First", "first"), second = orderRule("Second", "second");
    rules().setChildren({first, second});
    processEvents();
    ASSERT_EQ(get(origin.url("/before")).status, 200);
    EXPECT_EQ(lastOrder(), "second") << "the later rule sets the field last";


    // Another program's drag of the same type, and a rule dragged onto the filters, move nothing.
    QMimeData foreign;
    foreign.setData(SidebarModel::userRulePasteboardType, "1");
    EXPECT_FALSE(drop(&foreign, above(ruleRow(0))));
    std::unique_ptr<QMimeData> data(model().mimeData({ruleRow(1)}));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->data(SidebarModel::userRulePasteboardType), "1");
    EXPECT_FALSE(drop(data.get(), above(model().index(0, 0, indexOf(&filters())))));
    EXPECT_EQ(ruleNames(), (std::vector<std::string>{"First", "Second"}));

    // A rule dropped just below itself is taken and changes nothing.
    pushes = 0;
    std::unique_ptr<QMimeData> firstData(model().mimeData({ruleRow(0)}));
    EXPECT_TRUE(drop(firstData.get(), above(ruleRow(1))));
    EXPECT_EQ(ruleNames(), (std::vector<std::string>{"First", "Second"}));
    EXPECT_EQ(pushes, 0);

    EXPECT_TRUE(drop(data.get(), above(ruleRow(0))));
    EXPECT_EQ(ruleNames(), (std::vector<std::string>{"Second", "First"}));
    EXPECT_EQ(pushes, 1);
    ASSERT_EQ(get(origin.url("/after")).status, 200);
    EXPECT_EQ(lastOrder(), "first");

    // The same drag again is stale: row 1 now holds the other rule.
    EXPECT_FALSE(drop(data.get(), above(ruleRow(0))));
    EXPECT_EQ(ruleNames(), (std::vector<std::string>{"Second", "First"}));
}

TEST_F(SidebarRulesTest, RulesFilesThroughThePanels) {
    auto a = blockingRule("A"), b = orderRule("B", "b");
    b->setIsEnabled(false);
    rules().setChildren({a, b});
    processEvents();
    QTemporaryDir folder;
    const QString all = folder.filePath(QStringLiteral("all.json"));
    const QString one = folder.filePath(QStringLiteral("one.json"));

    routerAction(QStringLiteral("exportAllRules:"))->trigger();
    ASSERT_NE(controller->rulesPanel(), nullptr);
    EXPECT_EQ(controller->rulesPanel()->selectedFiles().value(0).section('/', -1), QStringLiteral("rules.json"));
    answerRulesPanel(all, QStringLiteral("Export Rules"));
    ASSERT_TRUE(QFile::exists(all));

    // A right click on a rule outside the selection makes that rule alone the target.
    const QString clicked = folder.filePath(QStringLiteral("clicked.json"));
    click(indexOf(a.get()));
    rightClick(indexOf(b.get()));
    ASSERT_NE(sidebar().contextMenu(), nullptr);
    routerAction(QStringLiteral("exportSelectedRules:"))->trigger();
    sidebar().contextMenu()->hide();
    answerRulesPanel(clicked, QStringLiteral("Export Rules"));
    ASSERT_TRUE(QFile::exists(clicked));
    // The Rules header's "Export Selected Rules..." writes the selected rules.
    click(indexOf(b.get()));
    rightClick(indexOf(&rules()));
    chooseFromMenu(QStringLiteral("Export Selected Rules..."));
    answerRulesPanel(one, QStringLiteral("Export Rules"));
    ASSERT_TRUE(QFile::exists(one));
    QFile clickedFile(clicked), oneFile(one);
    ASSERT_TRUE(clickedFile.open(QIODevice::ReadOnly) && oneFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(clickedFile.readAll(), oneFile.readAll());

    // Importing without the box replaces every rule; with it, the file's rules follow.
    routerAction(QStringLiteral("importRules:"))->trigger();
    answerRulesPanel(one, QStringLiteral("Import Rules"));
    EXPECT_EQ(ruleNames(), std::vector<std::string>{"B"});
    EXPECT_FALSE(rules().children().front()->isEnabled());
    routerAction(QStringLiteral("importRules:"))->trigger();
    answerRulesPanel(all, QStringLiteral("Import Rules"), true);
    EXPECT_EQ(ruleNames(), (std::vector<std::string>{"B", "A", "B"}));

    // A file with a broken record imports nothing and says why.
    const QString broken = folder.filePath(QStringLiteral("broken.json"));
    QFile file(broken);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"version":"1.0","rules":[{"name":"X","isEnabled":true,"filter":{"type":"all"},"flowIds":[],"ruleContent":{"type":"nothing","content":{}}}]})");
    file.close();
    routerAction(QStringLiteral("importRules:"))->trigger();
    answerRulesPanel(broken, QStringLiteral("Import Rules"));
    QMessageBox* alert = openAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_FALSE(alert->text().isEmpty());
    saveGrab(alert, QStringLiteral("rules-import-error"));
    alert->close();
    EXPECT_EQ(ruleNames(), (std::vector<std::string>{"B", "A", "B"}));

    // A file too large for a rules file is refused unread (sparse: it takes no room).
    const QString huge = folder.filePath(QStringLiteral("huge.json"));
    QFile hugeFile(huge);
    ASSERT_TRUE(hugeFile.open(QIODevice::WriteOnly) && hugeFile.resize(qint64(ExportedRules::maximumFileSize) + 1));
    hugeFile.close();
    routerAction(QStringLiteral("importRules:"))->trigger();
    answerRulesPanel(huge, QStringLiteral("Import Rules"));
    alert = openAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_TRUE(alert->text().contains(QStringLiteral("huge.json"))) << alert->text().toStdString();
    alert->close();
    EXPECT_EQ(ruleNames(), (std::vector<std::string>{"B", "A", "B"}));
}

// A scripting rule whose calls stick in a regular expression's match, one after another, beside a
// rule that acts as ever: once the script has left its few threads to its matches, its row says
// "Stuck" and its tooltip why, at once and with no flow listed (recording paused), while the other
// row says nothing. Editing the rule starts its script afresh, and the mark goes. Nothing in the
// window said a script was spinning.
TEST_F(SidebarRulesTest, ARuleWhoseScriptIsStuckSaysSoOnItsRowUntilEdited) {
    struct LimitReset {
        ~LimitReset() { CoreTolvan::ScriptTimeLimit::setSeconds(CoreTolvan::ScriptTimeLimit::defaultSeconds); }
    } limitReset;
    CoreTolvan::ScriptTimeLimit::setSeconds(1);
    const std::string code = "function onRequest(flow) {\n"
                             "  if (String(flow.request.url).indexOf('stuck') >= 0) /a*a*a*a*a*a*b/.test('a'.repeat(300));\n"
                             "}";
    auto stuck = std::make_shared<Rule>("Matches", UserFlowRuleFilter::all(),
                                        TypedUserFlowRuleContent::scripting(ScriptingRule::Content::compile(code)));
    rules().setChildren({stuck, orderRule("Order", "1")});
    store().setRecording(false);
    processEvents();
    EXPECT_TRUE(ruleRow(0).data(SidebarModel::ruleStuckRole).toString().isEmpty());
    QSignalSpy repainted(&model(), &QAbstractItemModel::dataChanged);

    for (std::size_t call = 0; call < ScriptRunner::stuckPerRunner; ++call) {
        auto answer = std::async(std::launch::async, [&] { return get(origin.url("/stuck/" + std::to_string(call))); });
        ASSERT_TRUE(waitFor([&] { return answer.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }));
        EXPECT_EQ(answer.get().status, 500);
    }
    // The row is told, not only painted when something else changes.
    ASSERT_TRUE(waitFor([&] {
        for (const auto& arguments : repainted) {
            if (arguments.at(0).toModelIndex() == ruleRow(0)) return true;
        }
        return false;
    }));
    const QString why = ruleRow(0).data(SidebarModel::ruleStuckRole).toString();
    EXPECT_TRUE(why.startsWith(QStringLiteral("The script is stuck in its regular expressions: "))) << why.toStdString();
    EXPECT_EQ(ruleRow(0).data(Qt::ToolTipRole).toString(), why);
    EXPECT_TRUE(ruleRow(1).data(SidebarModel::ruleStuckRole).toString().isEmpty());
    EXPECT_TRUE(ruleRow(1).data(Qt::ToolTipRole).isNull());
    saveGrab(sidebar().view(), QStringLiteral("stuck-rule"));

    stuck->setTypedRuleContent(TypedUserFlowRuleContent::scripting(ScriptingRule::Content::compile(code)));
    processEvents();
    EXPECT_TRUE(ruleRow(0).data(SidebarModel::ruleStuckRole).toString().isEmpty());
    EXPECT_EQ(get(origin.url("/served.txt")).status, 200) << "the edited rule runs its script";
}

// A scripting rule whose stuck matches all end, in their own time: its row says "Stuck" while they
// run and no longer once they have ended, and is told so; the rule acts again. It said "Stuck"
// until the rule was edited.
TEST_F(SidebarRulesTest, ARuleWhoseStuckMatchesEndedNoLongerSaysSo) {
    struct LimitReset {
        ~LimitReset() { CoreTolvan::ScriptTimeLimit::setSeconds(CoreTolvan::ScriptTimeLimit::defaultSeconds); }
    } limitReset;
    CoreTolvan::ScriptTimeLimit::setSeconds(1);
    // Some seconds of processor time: past the bound and its grace, and then over.
    const std::string code = "function onRequest(flow) {\n"
                             "  if (String(flow.request.url).indexOf('stuck') >= 0) /a*a*a*a*a*a*b/.test('a'.repeat(80));\n"
                             "}";
    rules().setChildren({std::make_shared<Rule>("Matches", UserFlowRuleFilter::all(),
                                                TypedUserFlowRuleContent::scripting(ScriptingRule::Content::compile(code)))});
    store().setRecording(false);
    processEvents();
    for (std::size_t call = 0; call < ScriptRunner::stuckPerRunner; ++call) {
        auto answer = std::async(std::launch::async, [&] { return get(origin.url("/stuck/" + std::to_string(call))); });
        ASSERT_TRUE(waitFor([&] { return answer.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }));
        EXPECT_EQ(answer.get().status, 500);
    }
    ASSERT_TRUE(waitFor([&] { return !ruleRow(0).data(SidebarModel::ruleStuckRole).toString().isEmpty(); }));
    QSignalSpy repainted(&model(), &QAbstractItemModel::dataChanged);

    ASSERT_TRUE(waitFor([&] { return ruleRow(0).data(SidebarModel::ruleStuckRole).toString().isEmpty(); },
                        std::chrono::minutes(10)));
    EXPECT_TRUE(ruleRow(0).data(Qt::ToolTipRole).isNull());
    EXPECT_TRUE(waitFor([&] {
        for (const auto& arguments : repainted) {
            if (arguments.at(0).toModelIndex() == ruleRow(0)) return true;
        }
        return false;
    })) << "the row was not told";
    EXPECT_EQ(get(origin.url("/served.txt")).status, 200) << "the rule acts again";
}
