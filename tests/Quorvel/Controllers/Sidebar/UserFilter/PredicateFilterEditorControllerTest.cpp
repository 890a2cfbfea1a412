// The saved-filter sheet over a main window, filled by keys and clicks, with its filters tried on
// flows recorded through the proxy.

#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/Controllers/Sidebar/UserFilter/FlowPredicateEditor.h"
#include "Quorvel/Controllers/Sidebar/UserFilter/PredicateFilterEditorController.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowHttpRequest.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Core/PredicateFilter.h"
#include "Quorvel/Core/PredicateFilterContainerItem.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/TestClients.h"
#include "tests/Quorvel/Controllers/Sidebar/UserFilter/EditorTesting.h"
#include "tests/Support/Window/WindowTesting.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

namespace {

using namespace Quorvel;
using namespace std::chrono_literals;
using TolvanEditorTest::choose;
using TolvanWindowTest::saveGrab;
using TolvanWindowTest::waitFor;

std::vector<std::string> matchingPaths(const PredicateFilter& filter, FlowStore& store) {
    std::vector<std::string> paths;
    for (const auto& flow : store.flows().values())
        if (filter.filter(*flow)) paths.push_back(flow->request()->urlString().substr(flow->request()->urlString().rfind('/')));
    std::sort(paths.begin(), paths.end());
    return paths;
}

class SavedFilterSheet : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        core = TolvanWindowTest::makeListeningCore().release();
        origin = new TolvanTest::OriginServer([](const TolvanTest::ReceivedRequest& request) {
            return TolvanTest::Reply::fixed(request.target.find("missing") != std::string::npos ? 404 : 200, "body", {});
        });
        for (const char* path : {"/api/items", "/api/missing", "/static/app.js"}) {
            TolvanTest::CurlRequest fetch;
            fetch.url = origin->url(path);
            fetch.proxy = TolvanWindowTest::proxyAddress(*core);
            ASSERT_GT(TolvanTest::performCurl(fetch).status, 0) << path;
        }
        ASSERT_TRUE(waitFor([] {
            std::size_t ended = 0;
            for (const auto& flow : core->store().flows().values()) ended += flow->status() == Flow::Status::responseEnd;
            return ended == 3;
        }, 30s));
    }
    static void TearDownTestSuite() {
        delete origin;
        delete core;
    }

    void SetUp() override {
        window.resize(800, 500);
        window.show();
        QApplication::setActiveWindow(&window);
    }

    // The sheet as the sidebar opens it: window-modal on the main window.
    PredicateFilterEditorController* open(std::shared_ptr<PredicateFilterContainerItem> item) {
        auto* sheet = new PredicateFilterEditorController(core->sharedStore(), std::move(item), &window);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        sheet->open();
        EXPECT_TRUE(waitFor([&] { return sheet->isVisible(); }));
        return sheet;
    }

    static inline QuorvelCore* core = nullptr;
    static inline TolvanTest::OriginServer* origin = nullptr;
    QMainWindow window;
};

TEST_F(SavedFilterSheet, NewFilterMatchesRecordedFlows) {
    auto* sheet = open(nullptr);
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_GE(sheet->minimumWidth(), 520);
    EXPECT_GE(sheet->minimumHeight(), 200);
    QTest::keyClicks(sheet->filterNameTextField(), "  API calls  ");
    QWidget* row = sheet->flowPredicateEditor()->rowWidgets()[1];
    choose(row->findChild<QComboBox*>("attribute"), "URL path");
    choose(row->findChild<QComboBox*>("operator"), "begins with");
    QTest::keyClicks(row->findChild<QLineEdit*>("value"), "/API/");  // URL rows ignore case
    QTest::mouseClick(row->findChild<QPushButton*>("addRow"), Qt::LeftButton);
    row = sheet->flowPredicateEditor()->rowWidgets()[2];
    choose(row->findChild<QComboBox*>("attribute"), "Status code");
    choose(row->findChild<QComboBox*>("operator"), "is less than");
    row->findChild<QLineEdit*>("value")->selectAll();
    QTest::keyClicks(row->findChild<QLineEdit*>("value"), "400");
    saveGrab(sheet, "new");

    bool accepted = false;
    QObject::connect(sheet, &QDialog::accepted, [&] { accepted = true; });
    QTest::mouseClick(sheet->okButton(), Qt::LeftButton);
    ASSERT_TRUE(accepted);
    const auto item = sheet->makeFilterItem();
    EXPECT_EQ(item->name(), "API calls");
    EXPECT_EQ(matchingPaths(*item->filter(), core->store()), std::vector<std::string>{"/items"});
}

TEST_F(SavedFilterSheet, EditedFilterCancelAndUntitled) {
    const Predicate js = Predicate::andPredicate({Predicate::comparison(
        Predicate::Expression::keyPath("request.url.completePath"), Predicate::OperatorType::endsWith,
        Predicate::Expression::constant(PredicateValue::text(".js")), Predicate::Modifier::direct, {true, false})});
    auto item = std::make_shared<PredicateFilterContainerItem>("Scripts", std::make_shared<PredicateFilter>(core->sharedStore(), js));
    const auto original = item->filter();

    // Cancel after edits changes nothing.
    auto* sheet = open(item);
    EXPECT_EQ(sheet->filterNameTextField()->text(), "Scripts");
    sheet->filterNameTextField()->clear();
    QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(item->name(), "Scripts");
    EXPECT_EQ(item->filter(), original);

    // Accepted: a blank name is "Untitled", and the item gets a new filter from the rows.
    sheet = open(item);
    sheet->filterNameTextField()->setText("   ");
    QWidget* row = sheet->flowPredicateEditor()->rowWidgets()[1];
    choose(row->findChild<QComboBox*>("operator"), "contains");
    auto* value = row->findChild<QLineEdit*>("value");
    value->selectAll();
    QTest::keyClicks(value, "api");
    bool accepted = false;
    QObject::connect(sheet, &QDialog::accepted, [&] { accepted = true; });
    QTest::mouseClick(sheet->okButton(), Qt::LeftButton);
    ASSERT_TRUE(accepted);
    sheet->applyToEditingFilterItem();
    EXPECT_EQ(item->name(), "Untitled");
    EXPECT_NE(item->filter(), original);
    EXPECT_EQ(matchingPaths(*item->filter(), core->store()), (std::vector<std::string>{"/items", "/missing"}));
}

// A stored filter without any comparison would match every flow: the sheet refuses it.
TEST_F(SavedFilterSheet, RefusesAFilterWithoutConditions) {
    auto item = std::make_shared<PredicateFilterContainerItem>(
        "Everything", std::make_shared<PredicateFilter>(core->sharedStore(), Predicate::orPredicate({})));
    auto* sheet = open(item);
    QTest::mouseClick(sheet->okButton(), Qt::LeftButton);
    QMessageBox* alert = nullptr;
    ASSERT_TRUE(waitFor([&] {
        alert = sheet->findChild<QMessageBox*>();
        return alert && alert->isVisible();
    }));
    EXPECT_EQ(alert->text(), "Cannot save the filter");
    EXPECT_EQ(alert->informativeText(), "The filter needs at least one condition.");
    saveGrab(sheet, "refused");
    alert->accept();
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->result(), 0);
    sheet->reject();
}

} // namespace
