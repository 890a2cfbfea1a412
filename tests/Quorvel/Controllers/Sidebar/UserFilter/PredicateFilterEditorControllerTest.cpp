// The saved-filter sheet as the sidebar opens it over the main window, filled by keys and clicks,
// with its filters tried on flows recorded through the proxy.

#include "Quorvel/App/MainWindowController.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/Controllers/Sidebar/SidebarController.h"
#include "Quorvel/Controllers/Sidebar/UserFilter/FlowPredicateEditor.h"
#include "Quorvel/Controllers/Sidebar/UserFilter/PredicateFilterEditorController.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowHttpRequest.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Core/PredicateFilter.h"
#include "Quorvel/Core/PredicateFilterContainer.h"
#include "Quorvel/Core/PredicateFilterContainerItem.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/TestClients.h"
#include "tests/Quorvel/Controllers/Sidebar/UserFilter/EditorTesting.h"
#include "tests/Support/Window/WindowTesting.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>

namespace {

using namespace Quorvel;
using namespace std::chrono_literals;
using TolvanEditorTest::choose;
using TolvanWindowTest::saveGrab;
using TolvanWindowTest::waitFor;

// Opens the saved-filter sheet through the sidebar, fills it by keys and clicks, and checks what
// its buttons do to the filter item. The suite starts one main window and one origin and records
// three flows through the proxy, which all tests then share. A test opens the sheet with an item,
// or with null for a new filter, changes the fields and answers with a button. An accepted filter
// is run over the recorded flows and the matching paths are compared; after a cancel the item must
// be as it was.
std::vector<std::string> matchingPaths(const PredicateFilter& filter, FlowStore& store) {
    std::vector<std::string> paths;
    for (const auto& flow : store.flows().values())
        if (filter.filter(*flow)) paths.push_back(flow->request()->urlString().substr(flow->request()->urlString().rfind('/')));
    // Sorted so that the result does not depend on the order in which the flows were recorded.
    std::sort(paths.begin(), paths.end());
    return paths;
}

class SavedFilterSheet : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Shared by the whole process, so it is set before the window opens and put back to null
        // when the suite ends.
        FilterEditorFactory::setShared(std::make_shared<PredicateFilterEditorFactory>());
        // Held as a raw pointer for the whole suite; TearDownTestSuite deletes it.
        mainWindow = TolvanWindowTest::showMainWindow().release();
        origin = new TolvanTest::OriginServer([](const TolvanTest::ReceivedRequest& request) {
            return TolvanTest::Reply::fixed(request.target.find("missing") != std::string::npos ? 404 : 200, "body", {});
        });
        // Gives two flows under /api, one with status 200 and one with 404, and a script with 200,
        // so path and status conditions select different flows.
        for (const char* path : {"/api/items", "/api/missing", "/static/app.js"}) {
            TolvanTest::CurlRequest fetch;
            fetch.url = origin->url(path);
            fetch.proxy = TolvanWindowTest::proxyAddress(core());
            // Any HTTP status will do, as the 404 is intended; zero would mean that no answer
            // came.
            ASSERT_GT(TolvanTest::performCurl(fetch).status, 0) << path;
        }
        // The client may have its answer before the store has marked the flow as ended, so the
        // tests wait for all three.
        ASSERT_TRUE(waitFor([] {
            std::size_t ended = 0;
            for (const auto& flow : core().store().flows().values()) ended += flow->status() == Flow::Status::responseEnd;
            return ended == 3;
        }, 30s));
    }
    static void TearDownTestSuite() {
        delete mainWindow;
        delete origin;
        FilterEditorFactory::setShared(nullptr);
    }
    // The container outlives each test, and the tests count its children, so it is emptied here.
    void TearDown() override { core().predicateFilterContainer().setChildren({}); }

    static QuorvelCore& core() { return mainWindow->core(); }
    static PredicateFilterContainer& filters() { return core().predicateFilterContainer(); }

    // The sheet as the sidebar opens it: window-modal on the main window.
    QDialog* open(std::shared_ptr<PredicateFilterContainerItem> item) {
        SidebarController& sidebar = mainWindow->sidebarController();
        sidebar.showFilterPanelWithEditing(std::move(item));
        QDialog* sheet = sidebar.filterSheet();
        // Not an ASSERT, because those only work in functions returning void; null is returned
        // instead and the caller asserts on it.
        EXPECT_NE(sheet, nullptr);
        if (!sheet) return nullptr;
        EXPECT_TRUE(waitFor([&] { return sheet->isVisible(); }));
        return sheet;
    }
    static QLineEdit* nameField(QDialog* sheet) { return sheet->findChild<QLineEdit*>(QStringLiteral("name")); }
    // Found by type alone, so the sheet is expected to hold a single condition editor.
    static FlowPredicateEditor* conditions(QDialog* sheet) { return sheet->findChild<FlowPredicateEditor*>(); }
    // Compares the whole button text, and reports a failure itself before returning null.
    static QPushButton* button(QDialog* sheet, const QString& title) {
        for (auto* push : sheet->findChildren<QPushButton*>()) {
            if (push->text() == title) return push;
        }
        ADD_FAILURE() << "no button " << title.toStdString();
        return nullptr;
    }
    // Clicks the button and waits until the sheet has gone.
    void answer(QDialog* sheet, const QString& title) {
        // Becomes null if the sheet is deleted on closing, so the wait below works whether the
        // sheet is deleted or only hidden.
        QPointer<QDialog> watched(sheet);
        QTest::mouseClick(button(sheet, title), Qt::LeftButton);
        EXPECT_TRUE(waitFor([&] { return !watched || !watched->isVisible(); }));
        TolvanWindowTest::processEvents();
    }

    static inline MainWindowController* mainWindow = nullptr;
    static inline TolvanTest::OriginServer* origin = nullptr;
};

TEST_F(SavedFilterSheet, NewFilterMatchesRecordedFlows) {
    QDialog* sheet = open(nullptr);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_GE(sheet->minimumWidth(), 520);
    EXPECT_GE(sheet->minimumHeight(), 200);
    // The spaces around the name are typed on purpose: the saved name must come out without them.
    QTest::keyClicks(nameField(sheet), "  API calls  ");
    QWidget* row = conditions(sheet)->rowWidgets()[1];
    choose(row->findChild<QComboBox*>("attribute"), "URL path");
    choose(row->findChild<QComboBox*>("operator"), "begins with");
    QTest::keyClicks(row->findChild<QLineEdit*>("value"), "/API/");  // URL rows ignore case
    QTest::mouseClick(row->findChild<QPushButton*>("addRow"), Qt::LeftButton);
    // The rows are read again after the click, as the new condition is now at index 2.
    row = conditions(sheet)->rowWidgets()[2];
    choose(row->findChild<QComboBox*>("attribute"), "Status code");
    choose(row->findChild<QComboBox*>("operator"), "is less than");
    row->findChild<QLineEdit*>("value")->selectAll();
    QTest::keyClicks(row->findChild<QLineEdit*>("value"), "400");
    saveGrab(sheet, "new");

    answer(sheet, "OK");
    ASSERT_EQ(filters().children().size(), 1u);
    const auto item = filters().children().front();
    EXPECT_EQ(item->name(), "API calls");
    // "/static/app.js" fails the path condition and "/api/missing" fails "less than 400" with its
    // 404, which leaves "/items".
    EXPECT_EQ(matchingPaths(*item->filter(), core().store()), std::vector<std::string>{"/items"});
}

TEST_F(SavedFilterSheet, EditedFilterCancelAndUntitled) {
    const Predicate js = Predicate::andPredicate({Predicate::comparison(
        Predicate::Expression::keyPath("request.url.completePath"), Predicate::OperatorType::endsWith,
        Predicate::Expression::constant(PredicateValue::text(".js")), Predicate::Modifier::direct, {true, false})});
    auto item = std::make_shared<PredicateFilterContainerItem>("Scripts", std::make_shared<PredicateFilter>(core().sharedStore(), js));
    filters().setChildren({item});
    // Kept to compare by pointer: a cancel must leave this very filter object in the item, and OK
    // must put another in its place.
    const auto original = item->filter();

    // Cancel after edits changes nothing.
    QDialog* sheet = open(item);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(nameField(sheet)->text(), "Scripts");
    // An edit that would change the name if Cancel let it through.
    nameField(sheet)->clear();
    answer(sheet, "Cancel");
    EXPECT_EQ(item->name(), "Scripts");
    EXPECT_EQ(item->filter(), original);

    // Accepted: a blank name is "Untitled", and the item gets a new filter from the rows.
    sheet = open(item);
    ASSERT_NE(sheet, nullptr);
    nameField(sheet)->setText("   ");
    QWidget* row = conditions(sheet)->rowWidgets()[1];
    choose(row->findChild<QComboBox*>("operator"), "contains");
    auto* value = row->findChild<QLineEdit*>("value");
    // Replaces the stored ".js"; without the selection the typed text would be added to it.
    value->selectAll();
    QTest::keyClicks(value, "api");
    answer(sheet, "OK");
    EXPECT_EQ(item->name(), "Untitled");
    EXPECT_NE(item->filter(), original);
    // Now both paths under /api match, whatever their status, and the script that the old filter
    // selected does not.
    EXPECT_EQ(matchingPaths(*item->filter(), core().store()), (std::vector<std::string>{"/items", "/missing"}));
    // The item was edited in place, and no second one was added.
    EXPECT_EQ(filters().children().size(), 1u);
}

// A stored filter without any comparison would match every flow: the sheet refuses it.
TEST_F(SavedFilterSheet, RefusesAFilterWithoutConditions) {
    // An "or" with nothing in it; the editor hands such a predicate back as it is, so the refusal
    // has to come from the sheet.
    auto item = std::make_shared<PredicateFilterContainerItem>(
        "Everything", std::make_shared<PredicateFilter>(core().sharedStore(), Predicate::orPredicate({})));
    filters().setChildren({item});
    const auto original = item->filter();
    QDialog* sheet = open(item);
    ASSERT_NE(sheet, nullptr);
    // Clicked directly and not through answer, which would wait for the sheet to close, while here
    // it has to stay open.
    QTest::mouseClick(button(sheet, "OK"), Qt::LeftButton);
    QMessageBox* alert = nullptr;
    ASSERT_TRUE(waitFor([&] {
        // Looked up on every pass, since the alert may not exist yet right after the click.
        alert = sheet->findChild<QMessageBox*>();
        return alert && alert->isVisible();
    }));
    EXPECT_EQ(alert->text(), "Cannot save the filter");
    EXPECT_EQ(alert->informativeText(), "The filter needs at least one condition.");
    saveGrab(sheet, "refused");
    alert->accept();
    // Dismissing the alert returns the user to the open sheet, which can still be cancelled.
    EXPECT_TRUE(sheet->isVisible());
    answer(sheet, "Cancel");
    EXPECT_EQ(item->filter(), original);
}

} // namespace
