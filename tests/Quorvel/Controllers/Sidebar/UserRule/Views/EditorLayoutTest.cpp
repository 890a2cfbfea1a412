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
#include "Quorvel/Views/NameValueEditorCellDelegate.h"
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

#include <cstdlib>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace {

using namespace Quorvel;
using TolvanWindowTest::saveGrab;
using TolvanWindowTest::waitFor;
using namespace std::chrono_literals;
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

// Where, in the cell's text area, pixels of the hint colour are: the first and last column
// holding one, or none. The frame drawn around the area is left out.
std::optional<std::pair<int, int>> hintInk(NameValueEditor* editor, const QModelIndex& index) {
    QTableView* table = editor->tableView();
    const auto* cells = static_cast<const NameValueEditorCellDelegate*>(table->itemDelegate());
    const QRect text = cells->textRect(index, table->visualRect(index)).adjusted(0, 2, 0, -2);
    const QImage shot = table->viewport()->grab().toImage();
    const QPalette palette = table->palette();
    // A hint colour with alpha lands on the field's base colour.
    const QColor hint = palette.color(QPalette::PlaceholderText);
    const QColor base = palette.color(QPalette::Base);
    const double alpha = hint.alphaF();
    auto blend = [&](double ink, double ground) { return ink * alpha + ground * (1 - alpha); };
    const QColor ink = QColor::fromRgbF(float(blend(hint.redF(), base.redF())), float(blend(hint.greenF(), base.greenF())),
                                        float(blend(hint.blueF(), base.blueF())));
    const qreal scale = shot.devicePixelRatio();
    std::optional<std::pair<int, int>> columns;
    for (int x = text.left(); x <= text.right(); ++x) {
        for (int y = text.top(); y <= text.bottom(); ++y) {
            const QColor pixel = shot.pixelColor(int(x * scale), int(y * scale));
            if (std::abs(pixel.red() - ink.red()) + std::abs(pixel.green() - ink.green()) +
                    std::abs(pixel.blue() - ink.blue()) > 36)
                continue;
            columns = columns ? std::pair{columns->first, x} : std::pair{x, x};
            break;
        }
    }
    return columns;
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
            // On a display the window manager takes a moment to give a window the size its new
            // contents ask for.
            TolvanWindowTest::processEvents();
            waitFor([&] { return window->size() == window->size().expandedTo(window->minimumSize()); }, 2s);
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
        waitFor([&] { return window->size() == window->minimumSize(); }, 2s);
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
            waitFor([&] { return window->size() == window->minimumSize(); }, 2s);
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

// The header and host tables start empty: their last row shows, in each cell, a text field with
// the column's name in grey, so it reads as the place to type a new pair.
TEST_F(EditorLayout, EmptyTablesShowTheirNewPairRow) {
    struct Table {
        const char* name;
        Kind kind;
        QString nameHint;
        QString valueHint;
    };
    const Table tables[] = {
        {"header-modification", Kind::headerModification, "Name", "Value"},
        {"host-remapping", Kind::hostRemapping, "Host", "Remap to"},
    };
    for (const Table& test : tables) {
        SCOPED_TRACE(test.name);
        QMainWindow* window = openRuleWindow(test.kind);
        ASSERT_NE(window, nullptr);
        RuleContentEditor* content = editorOf(window)->ruleContentEditor();
        NameValueEditor* table = test.kind == Kind::headerModification
                                     ? static_cast<HeaderModificationRuleEditor*>(content)->headersEditor()
                                     : static_cast<HostRemappingRuleEditor*>(content)->nameValueEditor();
        ASSERT_EQ(table->model()->rowCount(), 1);
        ASSERT_TRUE(table->model()->isNewItemRow(0));
        TolvanWindowTest::processEvents();
        saveGrab(window, QString::fromUtf8(test.name) + "-new-pair");
        const QFontMetrics metrics(table->tableView()->font());
        for (const auto& [column, hint] : {std::pair{0, test.nameHint}, std::pair{1, test.valueHint}}) {
            const QModelIndex cell = table->model()->index(0, column);
            EXPECT_EQ(cell.data(NameValueEditorModel::placeholderRole).toString(), hint);
            const auto ink = hintInk(table, cell);
            ASSERT_TRUE(ink.has_value()) << "no hint painted in column " << column;
            const QRect text = static_cast<const NameValueEditorCellDelegate*>(table->tableView()->itemDelegate())
                                   ->textRect(cell, table->tableView()->visualRect(cell));
            // The hint's own width, from where the text starts.
            EXPECT_LE(ink->first - text.left(), 2);
            const int width = ink->second - ink->first + 1;
            EXPECT_GE(width, metrics.horizontalAdvance(hint) * 3 / 4);
            EXPECT_LE(width, metrics.horizontalAdvance(hint) + 2);
        }
        // A pair typed in takes the hint's place; the new-pair row below keeps it.
        QTableView* view = table->tableView();
        QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier,
                          view->visualRect(table->model()->index(0, 0)).center());
        ASSERT_TRUE(waitFor([] { return qobject_cast<QLineEdit*>(QApplication::focusWidget()) != nullptr; }));
        QTest::keyClicks(QApplication::focusWidget(), "example.com");
        ASSERT_EQ(table->items().size(), 1u);
        EXPECT_FALSE(table->model()->index(0, 0).data(NameValueEditorModel::placeholderRole).isValid());
        EXPECT_EQ(table->model()->index(1, 0).data(NameValueEditorModel::placeholderRole).toString(), test.nameHint);
        EXPECT_TRUE(hintInk(table, table->model()->index(1, 0)).has_value());
        saveGrab(window, QString::fromUtf8(test.name) + "-typed");
        delete window;
    }
}

} // namespace
