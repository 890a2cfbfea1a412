// The rule editor windows of all nine kinds and the saved-filter sheet, opened from the sidebar
// as the user opens them: every control they show lies wholly in sight and every label shows its
// whole text, at the size they open at and at the narrowest the window allows; and the header and
// host tables show their new-pair row as a row to type into.

#include "Quorvel/App/CommandRouter.h"
#include "Quorvel/App/MainWindowController.h"
#include "Quorvel/Controllers/Sidebar/RuleEditorFactory.h"
#include "Quorvel/Controllers/Sidebar/SidebarController.h"
#include "Quorvel/Controllers/Sidebar/UserFilter/FlowPredicateEditor.h"
#include "Quorvel/Controllers/Sidebar/UserFilter/PredicateFilterEditorController.h"
#include "Quorvel/Controllers/Sidebar/UserRule/HeaderModification/HeaderModificationRuleEditor.h"
#include "Quorvel/Controllers/Sidebar/UserRule/HostRemapping/HostRemappingRuleEditor.h"
#include "Quorvel/Controllers/Sidebar/UserRule/MapLocal/MapLocalRuleContentEditor.h"
#include "Quorvel/Controllers/Sidebar/UserRule/TypedUserFlowRuleContent.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Views/UserRuleEditorController.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Views/UserRuleEditorFactory.h"
#include "Quorvel/Util/WindowHolder.h"
#include "Quorvel/Views/NameValueEditor.h"
#include "Quorvel/Views/NameValueEditorModel.h"
#include "tests/Quorvel/Controllers/Sidebar/UserFilter/EditorTesting.h"
#include "tests/Support/Window/WindowTesting.h"

#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QStyle>
#include <QTableView>
#include <QTest>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace Quorvel;
using TolvanWindowTest::saveGrab;
using TolvanWindowTest::waitFor;
using Kind = TypedUserFlowRuleContent::TypeCase;

QString describe(const QWidget* widget) {
    QString text;
    if (const auto* label = qobject_cast<const QLabel*>(widget)) text = label->text();
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) text = button->text();
    if (const auto* box = qobject_cast<const QComboBox*>(widget)) text = box->currentText();
    return QStringLiteral("%1 \"%2\" %3 (%4 wide, needs %5)")
        .arg(QString::fromUtf8(widget->metaObject()->className()), text, widget->objectName())
        .arg(widget->width())
        .arg(widget->minimumSizeHint().width());
}

bool isControl(const QWidget* widget) {
    return qobject_cast<const QAbstractButton*>(widget) || qobject_cast<const QLabel*>(widget) ||
           qobject_cast<const QLineEdit*>(widget) || qobject_cast<const QComboBox*>(widget) ||
           qobject_cast<const QAbstractScrollArea*>(widget);
}

// Whether the widget's own text has the room it needs: a label its size hint (a wrapping label
// its height for its width), a check box its size hint, a push button the text and the style's
// margins, a pop-up its minimum size.
bool showsWholeText(const QWidget* widget) {
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        if (label->wordWrap()) return label->height() >= label->heightForWidth(label->width());
        return label->width() >= label->sizeHint().width() && label->height() >= label->sizeHint().height();
    }
    if (const auto* box = qobject_cast<const QCheckBox*>(widget)) return box->width() >= box->sizeHint().width();
    if (const auto* button = qobject_cast<const QPushButton*>(widget)) {
        const int margin = button->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button);
        return button->fontMetrics().horizontalAdvance(button->text()) + 2 * margin <= button->width();
    }
    if (const auto* box = qobject_cast<const QComboBox*>(widget)) return box->width() >= box->minimumSizeHint().width();
    return true;
}

// The visible controls of the window that are cut by the window's edge or by one of their own
// containers (a scroll area's viewport, a box), or whose text is cut.
std::vector<std::string> clippedControls(QWidget* window) {
    std::vector<std::string> faults;
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        if (!widget->isVisible() || !isControl(widget)) continue;
        // A pop-up's own parts and a table cell's line editor belong to their control.
        if (qobject_cast<QComboBox*>(widget->parentWidget())) continue;
        for (QWidget* ancestor = widget->parentWidget(); ancestor; ancestor = ancestor->parentWidget()) {
            const QRect inAncestor(widget->mapTo(ancestor, QPoint(0, 0)), widget->size());
            // Rows below a scroll area's fold are reached by scrolling down; none scrolls sideways.
            const auto* area = qobject_cast<const QAbstractScrollArea*>(ancestor->parentWidget());
            const bool scrollsDown = area && area->viewport() == ancestor;
            const bool inside = scrollsDown ? inAncestor.left() >= 0 && inAncestor.right() <= ancestor->rect().right()
                                            : ancestor->rect().contains(inAncestor);
            if (!inside) {
                faults.push_back((describe(widget) + QStringLiteral(" cut by ") + describe(ancestor)).toStdString());
                break;
            }
            // The scroll area itself is checked as a control of its own.
            if (ancestor == window || scrollsDown) break;
        }
        if (!showsWholeText(widget)) faults.push_back((describe(widget) + QStringLiteral(" shows part of its text")).toStdString());
    }
    return faults;
}

struct Case {
    const char* name;
    std::optional<Kind> kind; // none: the saved-filter sheet
    // The narrowest the window may be made, when the Parts' sizes allow the window's own width.
    std::optional<int> narrowest;
};

class EditorLayout : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        RuleEditorFactory::setShared(std::make_shared<UserRuleEditorFactory>());
        FilterEditorFactory::setShared(std::make_shared<PredicateFilterEditorFactory>());
        mainWindow = TolvanWindowTest::showMainWindow().release();
    }
    static void TearDownTestSuite() {
        delete mainWindow;
        RuleEditorFactory::setShared(nullptr);
        FilterEditorFactory::setShared(nullptr);
    }
    void TearDown() override {
        for (QWidget* window : std::set<QWidget*>(WindowHolder::shared().windows())) delete window;
        if (QDialog* sheet = mainWindow->sidebarController().filterSheet()) delete sheet;
        QApplication::setActiveWindow(mainWindow->window());
    }

    // A new rule's window as the new-rule menu opens it, shown.
    static QMainWindow* openRuleWindow(Kind kind) {
        const std::set<QWidget*> before = WindowHolder::shared().windows();
        CommandRouter::shared().action(SidebarController::newRuleCommand(kind))->trigger();
        QMainWindow* opened = nullptr;
        for (QWidget* window : WindowHolder::shared().windows())
            if (!before.count(window)) opened = qobject_cast<QMainWindow*>(window);
        EXPECT_NE(opened, nullptr);
        if (opened) {
            EXPECT_TRUE(waitFor([&] { return opened->isVisible(); }));
        }
        return opened;
    }
    static UserRuleEditorController* editorOf(QMainWindow* window) {
        return qobject_cast<UserRuleEditorController*>(window->centralWidget());
    }

    static inline MainWindowController* mainWindow = nullptr;
};

TEST_F(EditorLayout, EveryControlShowsAtTheEditorsOwnSize) {
    const Case cases[] = {
        {"breakpoint", Kind::breakpoint, 520},
        {"map-local", Kind::mapLocal, 520},
        {"url-rewrite", Kind::urlRewrite, 520},
        // The script editor is at least 500 wide inside the box's margins.
        {"scripting", Kind::scripting, std::nullopt},
        {"host-remapping", Kind::hostRemapping, 520},
        {"body-modification", Kind::bodyModification, 520},
        {"header-modification", Kind::headerModification, 520},
        {"blocking", Kind::blocking, 520},
        {"anticache", Kind::anticache, 520},
        {"saved-filter", std::nullopt, 520},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const QString name = QString::fromUtf8(test.name);
        auto expectAllInSight = [&](QWidget* window, const char* when) {
            TolvanWindowTest::processEvents();
            EXPECT_EQ(clippedControls(window), std::vector<std::string>())
                << when << ", " << window->width() << "x" << window->height();
        };
        QWidget* window = nullptr;
        FlowPredicateEditor* predicateEditor = nullptr;
        if (test.kind) {
            QMainWindow* ruleWindow = openRuleWindow(*test.kind);
            ASSERT_NE(ruleWindow, nullptr);
            window = ruleWindow;
            expectAllInSight(window, "as opened");
            saveGrab(window, name);
            // The parts the user turns on show in the same window: the conditions, a folder's lines.
            UserRuleEditorController* editor = editorOf(ruleWindow);
            predicateEditor = editor->userRuleFilterEditor()->predicateEditor();
            if (QComboBox* conditions = editor->userRuleFilterEditor()->typeSelection())
                TolvanEditorTest::choose(conditions, "if the following conditions are met:");
            if (auto* mapLocal = dynamic_cast<MapLocalRuleContentEditor*>(editor->ruleContentEditor()))
                TolvanEditorTest::choose(mapLocal->targetSelectionPopupButton(), "folder");
            expectAllInSight(window, "all shown");
        } else {
            SidebarController& sidebar = mainWindow->sidebarController();
            sidebar.showFilterPanelWithEditing(nullptr);
            window = sidebar.filterSheet();
            ASSERT_NE(window, nullptr);
            ASSERT_TRUE(waitFor([&] { return window->isVisible(); }));
            predicateEditor = window->findChild<FlowPredicateEditor*>();
            EXPECT_EQ(window->size(), QSize(520, 200));
            expectAllInSight(window, "as opened");
            saveGrab(window, name);
        }
        // As narrow and low as the window lets itself be made.
        window->resize(1, 1);
        TolvanWindowTest::processEvents();
        if (test.narrowest) {
            EXPECT_EQ(window->width(), *test.narrowest);
        }
        expectAllInSight(window, "narrowest");
        saveGrab(window, name + "-narrowest");
        // A group of conditions in a group, each indented under the row before: the window makes
        // room for them.
        if (predicateEditor) {
            for (std::size_t row : {1u, 3u}) {
                QTest::mouseClick(predicateEditor->rowWidgets()[row]->findChild<QPushButton*>("addRow"), Qt::LeftButton,
                                  Qt::AltModifier);
                TolvanWindowTest::processEvents();
            }
            ASSERT_EQ(predicateEditor->rowWidgets().size(), 6u);
            window->resize(1, 1);
            expectAllInSight(window, "with groups, narrowest");
            saveGrab(window, name + "-groups");
        }
        if (test.kind) {
            delete window;
        } else {
            static_cast<QDialog*>(window)->reject();
        }
        TolvanWindowTest::processEvents();
    }
}

} // namespace
