// The rule editor window opened from the main window's sidebar, driven by keys and clicks: rules of several
// kinds made in their windows and then acting on traffic through the proxy; Apply, Revert,
// Delete, OK, the close prompts and the refused saves.

#include "Quorvel/App/CommandRouter.h"
#include "Quorvel/App/MainWindowController.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/Controllers/Sidebar/RuleEditorFactory.h"
#include "Quorvel/Controllers/Sidebar/SidebarController.h"
#include "Quorvel/Controllers/Sidebar/UserFilter/FlowPredicateEditor.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Blocking/BlockingRuleEditor.h"
#include "Quorvel/Controllers/Sidebar/UserRule/BodyModification/BodyModificationRuleEditor.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Breakpoint/BreakpointRuleContentEditor.h"
#include "Quorvel/Controllers/Sidebar/UserRule/HeaderModification/HeaderModificationRuleEditor.h"
#include "Quorvel/Controllers/Sidebar/UserRule/MapLocal/MapLocalRuleContentEditor.h"
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/ScriptingRuleEditor.h"
#include "Quorvel/Controllers/Sidebar/UserRule/StringModificationEditor.h"
#include "Quorvel/Controllers/Sidebar/UserRule/UserRuleContainer.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Views/MessageTypesEditor.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Views/UserRuleEditorController.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Views/UserRuleEditorFactory.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowEditing.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Views/CodeEditorView.h"
#include "Quorvel/Views/NameValueEditor.h"
#include "Quorvel/Views/NameValueEditorModel.h"
#include "Quorvel/Util/WindowHolder.h"
#include "tests/Quorvel/Controllers/Sidebar/UserFilter/EditorTesting.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/TestClients.h"
#include "tests/Support/Window/WindowTesting.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>

#include <fstream>
#include <future>

namespace {

using namespace Quorvel;
using namespace std::chrono_literals;
using TolvanEditorTest::choose;
using TolvanWindowTest::saveGrab;
using TolvanWindowTest::waitFor;
using Kind = TypedUserFlowRuleContent::TypeCase;

// Picks "if the following conditions are met:" when the kind offers the choice, and makes the
// first row "URL contains TEXT".
void conditionURLContains(UserRuleEditorController& editor, const char* text) {
    UserRuleFilterEditor* conditions = editor.userRuleFilterEditor();
    if (conditions->typeSelection()) choose(conditions->typeSelection(), "if the following conditions are met:");
    QWidget* row = conditions->predicateEditor()->rowWidgets()[1];
    choose(row->findChild<QComboBox*>("attribute"), "URL");
    choose(row->findChild<QComboBox*>("operator"), "contains");
    QTest::keyClicks(row->findChild<QLineEdit*>("value"), text);
}

// The alert shown on the window now, or none after a generous wait.
QMessageBox* shownAlert(QWidget* window) {
    QMessageBox* alert = nullptr;
    waitFor([&] {
        for (auto* box : window->findChildren<QMessageBox*>()) {
            if (box->isVisible()) alert = box;
        }
        return alert != nullptr;
    });
    return alert;
}

QAbstractButton* buttonTitled(QMessageBox* alert, const QString& title) {
    for (QAbstractButton* button : alert->buttons()) {
        if (button->text() == title) return button;
    }
    ADD_FAILURE() << "no button " << title.toStdString();
    return nullptr;
}

QStringList buttonTitles(QMessageBox* alert) {
    QStringList titles;
    for (QAbstractButton* button : alert->buttons()) titles << button->text();
    return titles;
}

// Types into a cell of the name/value table as the user does: a click, then the keys.
void typeCell(NameValueEditor* editor, int row, int column, const QString& text) {
    QTableView* table = editor->tableView();
    QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier,
                      table->visualRect(editor->model()->index(row, column)).center());
    ASSERT_TRUE(waitFor([] { return qobject_cast<QLineEdit*>(QApplication::focusWidget()) != nullptr; }));
    auto* field = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    field->selectAll();
    QTest::keyClicks(field, text);
}

class RuleEditorWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        RuleEditorFactory::setShared(std::make_shared<UserRuleEditorFactory>());
        mainWindow = TolvanWindowTest::showMainWindow().release();
        origin = new TolvanTest::OriginServer([](const TolvanTest::ReceivedRequest&) {
            return TolvanTest::Reply::fixed(200, "hello cats", {{"Content-Type", "text/plain"}});
        });
    }
    static void TearDownTestSuite() {
        for (QWidget* window : std::set<QWidget*>(WindowHolder::shared().windows())) delete window;
        delete origin;
        delete mainWindow;
        RuleEditorFactory::setShared(nullptr);
    }
    void TearDown() override {
        container().setChildren({});
        // The rule windows go as the user would close them, unasked.
        for (QWidget* window : std::set<QWidget*>(WindowHolder::shared().windows())) delete window;
        QApplication::setActiveWindow(mainWindow->window());
    }

    static QuorvelCore& core() { return mainWindow->core(); }
    static UserRuleContainer& container() { return core().userRuleContainer(); }
    static TolvanTest::CurlResult fetch(const std::string& path) {
        TolvanTest::CurlRequest request;
        request.url = origin->url(path);
        request.proxy = TolvanWindowTest::proxyAddress(core());
        return TolvanTest::performCurl(request);
    }

    // The editor in a rule window the sidebar opened, that window shown and active.
    static UserRuleEditorController* shownEditor(QWidget* window) {
        auto* main = qobject_cast<QMainWindow*>(window);
        auto* editor = main ? qobject_cast<UserRuleEditorController*>(main->centralWidget()) : nullptr;
        EXPECT_NE(editor, nullptr);
        if (!editor) return nullptr;
        window->resize(640, 520);
        QApplication::setActiveWindow(window);
        EXPECT_TRUE(waitFor([&] { return window->isVisible() && QApplication::activeWindow() == window; }));
        return editor;
    }
    // A new rule's window, from the kind's item of the new-rule menu.
    static UserRuleEditorController* newRule(Kind kind) {
        const std::set<QWidget*> before = WindowHolder::shared().windows();
        CommandRouter::shared().action(SidebarController::newRuleCommand(kind))->trigger();
        QWidget* opened = nullptr;
        for (QWidget* window : WindowHolder::shared().windows()) {
            if (!before.count(window)) opened = window;
        }
        EXPECT_NE(opened, nullptr) << "no window for " << TypedUserFlowRuleContent::rawValue(kind);
        return opened ? shownEditor(opened) : nullptr;
    }
    // An existing rule's window, as the sidebar opens it to edit the rule.
    static UserRuleEditorController* editRule(const std::shared_ptr<UserRuleContainerItem>& rule) {
        mainWindow->sidebarController().editUserRule(rule);
        auto* window = qobject_cast<QWidget*>(rule->editorWindow());
        EXPECT_NE(window, nullptr);
        return window ? shownEditor(window) : nullptr;
    }
    static QWidget* windowOf(UserRuleEditorController* editor) { return editor->window(); }

    static inline MainWindowController* mainWindow = nullptr;
    static inline TolvanTest::OriginServer* origin = nullptr;
};

TEST_F(RuleEditorWindow, BlockingRuleSavedAnswers403AndSwitchesAtOnce) {
    UserRuleEditorController* editor = newRule(Kind::blocking);
    QWidget* window = windowOf(editor);
    EXPECT_EQ(window->windowTitle(), "Blocking Requests[*]");
    EXPECT_EQ(editor->toolbarTitle()->text(), "Blocking Requests");
    EXPECT_TRUE(editor->toolbarTitle()->isVisible());
    EXPECT_EQ(editor->helpButton()->objectName().section('.', -1), "blocking-requests");
    EXPECT_EQ(editor->saveButton()->text(), "Save");
    EXPECT_EQ(editor->cancelButton()->text(), "Delete");
    EXPECT_FALSE(editor->enableCheckBox()->isEnabled());
    EXPECT_FALSE(window->isWindowModified());
    // A new rule's window answers no toggle, and the menu item offers "Enable".
    QAction toggleItem;
    EXPECT_TRUE(RuleEditorFactory::shared()->updateToggleRuleMenuItem(window, &toggleItem));
    EXPECT_EQ(toggleItem.text(), "Enable");
    EXPECT_FALSE(editor->canPerform("toggleRule:"));
    EXPECT_NE(CommandRouter::shared().targetFor("toggleRule:"), editor);

    QTest::keyClicks(editor->nameTextField(), "  No  ads ");
    conditionURLContains(*editor, "/ads/");
    choose(static_cast<BlockingRuleEditor*>(editor->ruleContentEditor())->behaviourSelectionButton(), "responding HTTP 403");
    EXPECT_TRUE(window->isWindowModified());
    saveGrab(window, "blocking-new");
    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);

    ASSERT_EQ(container().children().size(), 1u);
    const auto rule = container().children()[0];
    EXPECT_EQ(rule->name(), "No  ads");
    EXPECT_EQ(editor->nameTextField()->text(), "No  ads");
    EXPECT_EQ(window->windowTitle(), "No  ads[*]");
    EXPECT_FALSE(window->isWindowModified());
    EXPECT_EQ(editor->saveButton()->text(), "Apply");
    EXPECT_EQ(editor->cancelButton()->text(), "Revert");
    EXPECT_FALSE(editor->saveButton()->isEnabled());
    EXPECT_TRUE(editor->enableCheckBox()->isEnabled());
    EXPECT_TRUE(editor->enableCheckBox()->isChecked());
    EXPECT_EQ(rule->editorWindow(), window);
    saveGrab(window, "blocking-saved");

    const auto blocked = fetch("/ads/banner.js");
    EXPECT_EQ(blocked.status, 403);
    EXPECT_EQ(blocked.body, "Tolvan: Access Denied by a Blocking Rule");
    EXPECT_EQ(fetch("/page").status, 200);

    // "Enabled" switches the rule at once, without Apply; so does the toggle command while the
    // window is active, and the menu item follows.
    QTest::mouseClick(editor->enableCheckBox(), Qt::LeftButton);
    EXPECT_FALSE(rule->isEnabled());
    EXPECT_EQ(fetch("/ads/banner.js").status, 200);
    EXPECT_EQ(CommandRouter::shared().targetFor("toggleRule:"), editor);
    EXPECT_TRUE(CommandRouter::shared().send("toggleRule:"));
    EXPECT_TRUE(rule->isEnabled());
    EXPECT_TRUE(editor->enableCheckBox()->isChecked());
    RuleEditorFactory::shared()->updateToggleRuleMenuItem(window, &toggleItem);
    EXPECT_EQ(toggleItem.text(), "Disable");
    EXPECT_EQ(fetch("/ads/banner.js").status, 403);
    EXPECT_FALSE(window->isWindowModified()) << "switching is no edit";

    // OK closes the window, and the rule no longer names it.
    QPointer<QWidget> watched(window);
    QTest::mouseClick(editor->okButton(), Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return !watched; }));
    EXPECT_EQ(rule->editorWindow(), nullptr);
}

TEST_F(RuleEditorWindow, ApplyPushesOnceAndRevertRestores) {
    UserRuleEditorController* editor = newRule(Kind::headerModification);
    conditionURLContains(*editor, "/tagged");
    auto* content = static_cast<HeaderModificationRuleEditor*>(editor->ruleContentEditor());
    QTest::mouseClick(content->messageTypesEditor()->requestTypeCheckBox(), Qt::LeftButton);
    typeCell(content->headersEditor(), 0, NameValueEditorModel::nameColumn, "X-Tolvan-Tag");
    typeCell(content->headersEditor(), 0, NameValueEditorModel::valueColumn, "one");
    saveGrab(windowOf(editor), "header-new");
    QPointer<QWidget> watched(windowOf(editor));
    QTest::mouseClick(editor->okButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !watched; }));
    ASSERT_EQ(container().children().size(), 1u);
    const auto rule = container().children()[0];
    EXPECT_EQ(rule->name(), "Untitled");
    const std::size_t before = origin->requests().size();
    fetch("/tagged");
    ASSERT_TRUE(origin->waitForRequests(before + 1));
    EXPECT_EQ(origin->requests().back().header("X-Tolvan-Tag"), "one");

    editor = editRule(rule);
    QWidget* window = windowOf(editor);
    content = static_cast<HeaderModificationRuleEditor*>(editor->ruleContentEditor());
    EXPECT_EQ(window->windowTitle(), "Untitled[*]");
    EXPECT_EQ(editor->cancelButton()->text(), "Revert");
    EXPECT_FALSE(editor->cancelButton()->isEnabled());
    EXPECT_FALSE(window->isWindowModified());
    typeCell(content->headersEditor(), 0, NameValueEditorModel::valueColumn, "two");
    EXPECT_TRUE(window->isWindowModified());
    EXPECT_TRUE(editor->cancelButton()->isEnabled());
    QTest::mouseClick(editor->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(content->headersEditor()->items()[0].value, "one");
    EXPECT_FALSE(editor->saveButton()->isEnabled());
    EXPECT_FALSE(window->isWindowModified());

    // Name, condition and content applied together: one push.
    typeCell(content->headersEditor(), 0, NameValueEditorModel::valueColumn, "two");
    QTest::keyClicks(editor->nameTextField(), " tag ");
    int pushes = 0;
    QObject::connect(&container(), &UserRuleContainer::rulesPushed, window, [&] { ++pushes; });
    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
    EXPECT_EQ(pushes, 1);
    EXPECT_EQ(rule->name(), "Untitled tag");
    EXPECT_EQ(window->windowTitle(), "Untitled tag[*]");
    fetch("/tagged");
    ASSERT_TRUE(origin->waitForRequests(before + 2));
    EXPECT_EQ(origin->requests().back().header("X-Tolvan-Tag"), "two");
}

TEST_F(RuleEditorWindow, BodyMapLocalAndScriptingRulesAct) {
    // Find and replace in the response body.
    UserRuleEditorController* editor = newRule(Kind::bodyModification);
    auto* body = static_cast<BodyModificationRuleEditor*>(editor->ruleContentEditor());
    QTest::mouseClick(body->messageTypesEditor()->responseTypeCheckBox(), Qt::LeftButton);
    choose(body->stringModificationEditor()->caseSelectionButton(), "Find and Replace");
    QTest::keyClicks(body->stringModificationEditor()->patternInputField(), "cats");
    QTest::keyClicks(body->stringModificationEditor()->replacementField(), "dogs");
    conditionURLContains(*editor, "/pets");
    saveGrab(windowOf(editor), "body-modification");
    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
    ASSERT_EQ(container().children().size(), 1u);
    EXPECT_EQ(fetch("/pets").body, "hello dogs");
    EXPECT_EQ(fetch("/other").body, "hello cats");

    // A local file for one URL, chosen in the file panel by typing its name.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    std::ofstream(folder.filePath("local.txt").toStdString()) << "from disk";
    editor = newRule(Kind::mapLocal);
    auto* mapLocal = static_cast<MapLocalRuleContentEditor*>(editor->ruleContentEditor());
    conditionURLContains(*editor, "/mapped");
    QTest::mouseClick(mapLocal->chooseButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return mapLocal->openChooser() && mapLocal->openChooser()->isVisible(); }));
    ASSERT_TRUE(TolvanWindowTest::acceptFilePanel(mapLocal->openChooser(), folder.path(), {"local.txt"}));
    EXPECT_EQ(mapLocal->pathField()->text(), folder.filePath("local.txt"));
    EXPECT_TRUE(windowOf(editor)->isWindowModified());
    saveGrab(windowOf(editor), "map-local");
    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
    ASSERT_EQ(container().children().size(), 2u);
    EXPECT_EQ(fetch("/mapped").body, "from disk");

    // A script run on every response.
    editor = newRule(Kind::scripting);
    auto* scripting = static_cast<ScriptingRuleEditor*>(editor->ruleContentEditor());
    scripting->codeEditor()->setFocus();
    scripting->codeEditor()->selectAll();
    QTest::keyClick(scripting->codeEditor()->viewport(), Qt::Key_Delete);
    QTest::keyClicks(scripting->codeEditor()->viewport(), "function onResponse(flow) { flow.response.body.text = 'scripted'; }");
    EXPECT_TRUE(windowOf(editor)->isWindowModified());
    saveGrab(windowOf(editor), "scripting");
    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
    ASSERT_EQ(container().children().size(), 3u);
    EXPECT_EQ(fetch("/anything").body, "scripted");
}

TEST_F(RuleEditorWindow, BreakpointRuleHoldsTheRequest) {
    UserRuleEditorController* editor = newRule(Kind::breakpoint);
    EXPECT_EQ(editor->userRuleFilterEditor()->typeSelection(), nullptr) << "a breakpoint always has conditions";
    auto* breakpoint = static_cast<BreakpointRuleContentEditor*>(editor->ruleContentEditor());
    QTest::mouseClick(breakpoint->requestBreakpointCheckbox(), Qt::LeftButton);
    conditionURLContains(*editor, "/held");
    saveGrab(windowOf(editor), "breakpoint");
    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
    ASSERT_EQ(container().children().size(), 1u);

    const std::size_t before = origin->requests().size();
    auto pending = std::async(std::launch::async, [] { return fetch("/held"); });
    std::shared_ptr<Flow> held;
    ASSERT_TRUE(waitFor([&] {
        for (const auto& flow : core().store().flows().values()) {
            if (flow->editing() && flow->request()->urlString().find("/held") != std::string::npos) held = flow;
        }
        return held != nullptr;
    }));
    EXPECT_EQ(origin->requests().size(), before) << "the request waits at the breakpoint";
    std::get<FlowEditing::BreakOnRequest>(held->editing()->type()).callback(RuleRequestInterception::abort());
    EXPECT_EQ(pending.get().status, 0);
    EXPECT_EQ(origin->requests().size(), before);
}

TEST_F(RuleEditorWindow, ClosePromptsOfNewAndExistingRules) {
    // Never edited: closes without a question, and nothing is added.
    UserRuleEditorController* editor = newRule(Kind::anticache);
    QPointer<QWidget> window(windowOf(editor));
    window->close();
    EXPECT_TRUE(waitFor([&] { return !window; }));
    EXPECT_TRUE(container().children().empty());

    // "Delete" closes an edited new rule's window without a question.
    editor = newRule(Kind::blocking);
    window = windowOf(editor);
    QTest::keyClicks(editor->nameTextField(), "x");
    QTest::mouseClick(editor->cancelButton(), Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return !window; }));
    EXPECT_TRUE(container().children().empty());

    // An edited new rule asks whether to keep it: "Cancel" keeps the window, "Delete" drops it.
    editor = newRule(Kind::blocking);
    window = windowOf(editor);
    QTest::keyClicks(editor->nameTextField(), "Ads");
    window->close();
    QMessageBox* prompt = shownAlert(window);
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->text(), QString::fromUtf8("Do you want to keep this new rule \u201cAds\u201d?"));
    EXPECT_EQ(buttonTitles(prompt), (QStringList{"Save", "Cancel", "Delete"}));
    EXPECT_EQ(prompt->windowModality(), Qt::WindowModal);
    saveGrab(prompt, "prompt-new");
    QTest::mouseClick(buttonTitled(prompt, "Cancel"), Qt::LeftButton);
    TolvanWindowTest::processEvents();
    EXPECT_TRUE(window && window->isVisible());
    window->close();
    prompt = shownAlert(window);
    ASSERT_NE(prompt, nullptr);
    QTest::mouseClick(buttonTitled(prompt, "Delete"), Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return !window; }));
    EXPECT_TRUE(container().children().empty());

    // "Save" in the prompt keeps the new rule.
    editor = newRule(Kind::blocking);
    window = windowOf(editor);
    QTest::keyClicks(editor->nameTextField(), "Kept");
    window->close();
    prompt = shownAlert(window);
    ASSERT_NE(prompt, nullptr);
    QTest::mouseClick(buttonTitled(prompt, "Save"), Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return !window; }));
    ASSERT_EQ(container().children().size(), 1u);
    const auto rule = container().children()[0];
    EXPECT_EQ(rule->name(), "Kept");
    EXPECT_EQ(rule->editorWindow(), nullptr);

    // An existing rule's edited window asks to save; "Discard Changes" closes it unchanged.
    editor = editRule(rule);
    window = windowOf(editor);
    QTest::keyClicks(editor->nameTextField(), " more");
    window->close();
    prompt = shownAlert(window);
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->text(), "Do you want to save your changes before closing the window?");
    EXPECT_EQ(buttonTitles(prompt), (QStringList{"Save", "Cancel", "Discard Changes"}));
    saveGrab(prompt, "prompt-existing");
    QTest::mouseClick(buttonTitled(prompt, "Discard Changes"), Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return !window; }));
    EXPECT_EQ(rule->name(), "Kept");
    EXPECT_EQ(rule->editorWindow(), nullptr);

    // Removing the rule closes its window unasked, edits or not.
    editor = editRule(rule);
    window = windowOf(editor);
    QTest::keyClicks(editor->nameTextField(), " gone");
    container().removeItems({rule});
    EXPECT_TRUE(waitFor([&] { return !window; }));
}

TEST_F(RuleEditorWindow, RefusedSavesSayWhyAndChangeNothing) {
    // Map Local without a file: the editor's reason, and the name is trimmed to "Untitled".
    UserRuleEditorController* editor = newRule(Kind::mapLocal);
    QPointer<QWidget> window(windowOf(editor));
    QTest::keyClicks(editor->nameTextField(), "   ");
    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
    QMessageBox* alert = shownAlert(window);
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), "Cannot save the rule");
    EXPECT_EQ(alert->informativeText(), "You need to choose a file/folder.");
    EXPECT_EQ(alert->icon(), QMessageBox::Critical);
    saveGrab(window, "refused-content");
    alert->accept();
    EXPECT_EQ(editor->nameTextField()->text(), "Untitled");
    EXPECT_TRUE(container().children().empty());
    EXPECT_TRUE(window->isWindowModified());

    // The close prompt's "Save" takes the same path: the alert, and the window stays.
    window->close();
    QMessageBox* prompt = shownAlert(window);
    ASSERT_NE(prompt, nullptr);
    QTest::mouseClick(buttonTitled(prompt, "Save"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] {
        QMessageBox* shown = shownAlert(window);
        return shown && shown->text() == "Cannot save the rule";
    }));
    shownAlert(window)->accept();
    EXPECT_TRUE(window && window->isVisible());
    EXPECT_TRUE(container().children().empty());

    // A stored condition without any comparison would apply the rule to every flow.
    auto everything = UserFlowRuleFilter::predicate(Predicate::andPredicate({}));
    ASSERT_TRUE(everything);
    auto rule = std::make_shared<UserRuleContainerItem>("All", *everything,
                                                        TypedUserFlowRuleContent::breakpoint(BreakpointRule::Content(true, false)));
    container().setChildren({rule});
    editor = editRule(rule);
    window = windowOf(editor);
    QTest::keyClicks(editor->nameTextField(), "!");
    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
    alert = shownAlert(window);
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->informativeText(), "The rule needs at least one condition.");
    alert->accept();
    EXPECT_EQ(rule->name(), "All");
    EXPECT_TRUE(window->isWindowModified());
}

} // namespace
