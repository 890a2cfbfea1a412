/*
 * Builds the sidebar's outline and host search field and turns selection, clicks and commands into
 * changes of the flow store, the saved filters and the rules. A changed selection runs through
 * applySelectionFilters, which rewrites the store's sidebar region and has it filter again.
 * canPerform and perform work on the same targets: the selected rows, unless clickedIndex_ names a
 * row outside them. So clickedIndex_ has to be set before a clicked row's action runs and reset
 * afterwards. Deleting with a prompt and editing a filter finish in the handlers of window-modal
 * dialogs, while rule editors get windows of their own.
 */
#include "Quorvel/Controllers/Sidebar/SidebarController.h"

#include "Quorvel/App/Commands.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/Controllers/Sidebar/FilterEditorFactory.h"
#include "Quorvel/Controllers/Sidebar/RuleEditorFactory.h"
#include "Quorvel/Controllers/Sidebar/SidebarCellDelegate.h"
#include "Quorvel/Controllers/Sidebar/SidebarModel.h"
#include "Quorvel/Controllers/Sidebar/SidebarSelectionModel.h"
#include "Quorvel/Controllers/Sidebar/SiderbarOutlineView.h"
#include "Quorvel/Controllers/Sidebar/UserRule/UserRuleContainer.h"
#include "Quorvel/Core/BreakpointFilter.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Core/PathList.h"
#include "Quorvel/Core/PredicateFilter.h"
#include "Quorvel/Core/PredicateFilterContainer.h"
#include "Quorvel/Core/URLHierarchyPathSegment.h"
#include "Quorvel/Util/CountText.h"
#include "Quorvel/Util/Fonts.h"
#include "Quorvel/Util/WindowHolder.h"

#include <QAction>
#include <QDialog>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>
#include <set>

namespace Quorvel {

namespace {

using RowKind = SidebarModel::RowKind;

// canPerform and perform both compare against these names, so a command added here needs a branch
// in each of them.
const QString editCommand = QStringLiteral("edit:");
const QString deleteCommand = QStringLiteral("delete:");
const QString deleteBackwardCommand = QStringLiteral("deleteBackward:");
const QString deleteWithoutPromptCommand = QStringLiteral("deleteWithoutPrompt:");
const QString duplicateCommand = QStringLiteral("duplicate:");

using Kind = TypedUserFlowRuleContent::TypeCase;

// The kind menu's order; none is a separator.
const std::vector<std::optional<Kind>>& newRuleMenuKinds() {
    // newRuleActions walks this list too: a kind left out would lose its menu entry and also the
    // title and shortcut set there.
    static const std::vector<std::optional<Kind>> kinds = {
        Kind::anticache,     Kind::blocking,           std::nullopt,           Kind::mapLocal,
        Kind::urlRewrite,    Kind::hostRemapping,      Kind::headerModification, Kind::bodyModification,
        std::nullopt,        Kind::breakpoint,         Kind::scripting,
    };
    return kinds;
}

// The letter of each kind's Ctrl+Meta shortcut.
Qt::Key newRuleKey(Kind kind) {
    // There is no default branch, so a compiler that checks enum switches can point out a kind
    // without a letter.
    switch (kind) {
    case Kind::breakpoint:
        return Qt::Key_P;
    case Kind::mapLocal:
        return Qt::Key_L;
    case Kind::urlRewrite:
        return Qt::Key_U;
    case Kind::scripting:
        return Qt::Key_S;
    case Kind::hostRemapping:
        return Qt::Key_I;
    case Kind::bodyModification:
        return Qt::Key_O;
    case Kind::headerModification:
        return Qt::Key_H;
    case Kind::blocking:
        return Qt::Key_B;
    case Kind::anticache:
        return Qt::Key_C;
    }
    return Qt::Key_unknown;
}

// The kind a new-rule command names, or none.
std::optional<Kind> newRuleKind(const QString& command) {
    // The reverse of newRuleCommand: what follows the prefix is the kind's raw value.
    if (!command.startsWith(Commands::newRulePrefix)) return std::nullopt;
    return TypedUserFlowRuleContent::typeCaseWithRawValue(command.mid(Commands::newRulePrefix.size()).toStdString());
}

// The rows from the top: parents before their children, siblings in order.
std::vector<int> outlinePosition(QModelIndex index) {
    // Row numbers from the top level down. The third child of the first child of the second top
    // row gives {1, 0, 2}; compared as vectors, {1} comes before {1, 0}, and {1, 5} before {2}. An
    // invalid index gives an empty list.
    std::vector<int> rows;
    for (; index.isValid(); index = index.parent()) rows.push_back(index.row());
    std::reverse(rows.begin(), rows.end());
    return rows;
}

// The node as the tree holds it, so a filter region can keep it.
std::shared_ptr<URLHierarchyPathSegment> sharedNode(const URLHierarchyPathSegment& node, const PathList& pathList) {
    // A node without a parent segment is looked up among the hierarchy's own children. Both the
    // row and the address must match, so a node that is no longer at its place in the list yields
    // null.
    const auto& list = node.parentSegment() ? node.parentSegment()->children() : pathList.urlHierarchy().children();
    return node.row() < list.size() && list[node.row()].get() == &node ? list[node.row()] : nullptr;
}

} // namespace

SidebarController::SidebarController(QuorvelCore& core, QObject* parent)
    : QObject(parent),
      core_(core),
      pathList_(std::make_unique<PathList>(core.store())),
      breakpointFilter_(std::make_shared<BreakpointFilter>(core.store())) {
    // The model is given the path list and the breakpoint filter, so both have to exist by now.
    // The selection model is a child of the model and is deleted with it.
    model_ = std::make_unique<SidebarModel>(core_, *pathList_, *breakpointFilter_);
    selectionModel_ = new SidebarSelectionModel(model_.get(), model_.get());
    setUpOutline();
}

// Once the view has a parent, that parent deletes it, as usual in Qt.
SidebarController::~SidebarController() {
    // A view nobody placed is this controller's.
    if (view_ && !view_->parent()) delete view_.data();
}

QWidget* SidebarController::view() const {
    return view_;
}

QMenu* SidebarController::contextMenu() const {
    return contextMenu_;
}

QMessageBox* SidebarController::deleteAlert() const {
    return deleteAlert_;
}

QDialog* SidebarController::filterSheet() const {
    return filterSheet_;
}

void SidebarController::setUpOutline() {
    view_ = new QWidget;
    view_->setObjectName(QStringLiteral("sidebar"));
    view_->setMinimumWidth(minimumWidth);
    auto* layout = new QVBoxLayout(view_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    outlineView_ = new SiderbarOutlineView;
    outlineView_->setItemDelegate(new SidebarCellDelegate(outlineView_));
    outlineView_->setModel(model_.get());
    // Has to follow setModel, which installs a selection model of its own on the view.
    outlineView_->setSelectionModel(selectionModel_);
    layout->addWidget(outlineView_, 1);

    hostSearchField_ = new QLineEdit;
    hostSearchField_->setObjectName(QStringLiteral("hostSearchField"));
    hostSearchField_->setPlaceholderText(tr("Filter Hosts"));
    hostSearchField_->setClearButtonEnabled(true);
    hostSearchField_->setFont(Fonts::systemFont(ControlSize::small));
    auto* searchStrip = new QWidget;
    auto* searchLayout = new QVBoxLayout(searchStrip);
    searchLayout->setContentsMargins(6, 4, 6, 6);
    searchLayout->addWidget(hostSearchField_);
    layout->addWidget(searchStrip);

    // The groups open at start; hosts and paths open when the user asks.
    for (int row = 0; row < model_->rowCount(); ++row) outlineView_->expand(model_->index(row, 0));
    selectionModel_->select(selectionModel_->allFlowsIndex(), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // Moves the current row as well, so the keyboard starts from All Flows; NoUpdate leaves the
    // selection just made as it is.
    selectionModel_->setCurrentIndex(selectionModel_->allFlowsIndex(), QItemSelectionModel::NoUpdate);
    // Called directly because selectionChanged is not connected yet.
    applySelectionFilters();

    connect(selectionModel_, &QItemSelectionModel::selectionChanged, this, [this] {
        applySelectionFilters();
        CommandRouter::shared().commandsChanged();
    });
    // New counts need a repaint of the rows and no new layout.
    connect(model_.get(), &SidebarModel::countsChanged, outlineView_->viewport(), qOverload<>(&QWidget::update));
    // The saved filters' group does not fold.
    connect(outlineView_, &QTreeView::collapsed, this, [this](const QModelIndex& index) {
        const RowKind kind = model_->kindAt(index);
        // The rules' group is opened again in the same way; host and path rows may stay collapsed.
        if (kind == RowKind::filterGroup || kind == RowKind::ruleGroup) outlineView_->expand(index);
    });
    connect(outlineView_, &SiderbarOutlineView::returnPressed, this, [this] {
        // Return acts on the selection, so a row remembered from an earlier click must not take
        // its place.
        clickedIndex_ = QModelIndex();
        edit();
    });
    // The signal says "without prompt" and confirmDelete asks for "prompt", hence the negation.
    connect(outlineView_, &SiderbarOutlineView::deletePressed, this,
            [this](bool withoutPrompt) { confirmDelete(!withoutPrompt); });
    connect(outlineView_, &SiderbarOutlineView::rowDoubleClicked, this, &SidebarController::doubleClicked);
    connect(outlineView_, &SiderbarOutlineView::contextMenuRequested, this, &SidebarController::showContextMenu);
    // The kind menu opens just below the button that asked for it.
    const auto belowButton = [this](const QRect& button) {
        // The rectangle is in viewport coordinates. A button whose last pixel row is 18 puts the
        // menu at 23, four pixels clear of it.
        return outlineView_->viewport()->mapToGlobal(QPoint(button.left(), button.bottom() + 5));
    };
    connect(outlineView_, &SiderbarOutlineView::addButtonClicked, this,
            [this, belowButton](const QModelIndex& header, const QRect& button) {
                // The click comes straight from the outline and not through the router, so whether
                // the command is enabled is asked here.
                const RowKind kind = model_->kindAt(header);
                if (kind == RowKind::filterGroup && canPerform(Commands::newUserFilter)) newUserFilter();
                if (kind == RowKind::ruleGroup && canPerform(Commands::newRule)) popUpNewRuleMenu(belowButton(button));
            });
    connect(outlineView_, &SiderbarOutlineView::emptyListButtonClicked, this,
            [this, belowButton](const QModelIndex& index, const QRect& button) {
                const RowKind kind = model_->kindAt(index);
                if (kind == RowKind::emptyFilterList && canPerform(Commands::newUserFilter)) newUserFilter();
                if (kind == RowKind::emptyRuleList && canPerform(Commands::newRule)) popUpNewRuleMenu(belowButton(button));
            });
    connect(hostSearchField_, &QLineEdit::textChanged, this, &SidebarController::applyHostSearch);
    connect(breakpointFilter_.get(), &BreakpointFilter::flowIdsChanged, this,
            &SidebarController::breakpointFilterCountChanged);
    // Puts the row in place for what the filter holds already; later changes arrive through the
    // signal.
    breakpointFilterCountChanged();

    CommandRouter::shared().setPaneTarget(outlineView_, this);
}

// MARK: Selection and targets

void SidebarController::selectUserFilter(const PredicateFilterContainerItem& item) {
    // An item that the outline does not hold has no valid index, and the selection then stays as
    // it is.
    const QModelIndex at = model_->indexOf(&item);
    if (!at.isValid()) return;
    selectionModel_->select(at, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    selectionModel_->setCurrentIndex(at, QItemSelectionModel::NoUpdate);
    outlineView_->scrollTo(at);
}

QObject* SidebarController::clickedObject() const {
    return clickedIndex_.isValid() ? model_->objectAt(clickedIndex_) : nullptr;
}

std::vector<QObject*> SidebarController::selectedObjects() const {
    // The selection model gives rows in no promised order. Sorting them makes the first target the
    // topmost one, on which edit, canPerform and selectedRuleNextEnability rely.
    QModelIndexList rows = selectionModel_->selectedRows();
    std::sort(rows.begin(), rows.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return outlinePosition(a) < outlinePosition(b); });
    std::vector<QObject*> targets;
    for (const QModelIndex& row : rows) targets.push_back(model_->objectAt(row));
    return targets;
}

std::vector<QObject*> SidebarController::selectedOrClickedObjects() const {
    std::vector<QObject*> targets = selectedObjects();
    if (QObject* clicked = clickedObject()) {
        // With A and B selected, a click on B targets both of them, and a click on C targets C
        // alone. The selection itself does not change.
        if (std::find(targets.begin(), targets.end(), clicked) == targets.end()) targets = {clicked};
    }
    // All Flows can be selected but is no target: there is nothing to edit, delete or duplicate in
    // it.
    std::erase(targets, static_cast<QObject*>(&model_->allFlowsItem()));
    return targets;
}

std::vector<std::shared_ptr<UserRuleContainerItem>> SidebarController::selectedOrClickedRules() const {
    std::vector<std::shared_ptr<UserRuleContainerItem>> rules;
    // The Rules header's menu offers "Export Selected Rules...": the header itself holds no rule,
    // so its click leaves the selection as the target.
    const bool headerClicked = clickedObject() == &model_->ruleContainer();
    for (QObject* target : headerClicked ? selectedObjects() : selectedOrClickedObjects()) {
        // Targets that are not rules give no item here and drop out, so a mixed selection of
        // filters and rules yields its rules.
        if (auto item = model_->ruleItemAt(model_->indexOf(target))) rules.push_back(std::move(item));
    }
    return rules;
}

bool SidebarController::selectedRuleNextEnability() const {
    const auto rules = selectedOrClickedRules();
    // The topmost rule decides for the whole group: if it is on and the next one is off, the
    // answer is false and both go off. Without a rule the answer is true, which titles the menu
    // item "Enable".
    return rules.empty() || !rules.front()->isEnabled();
}

std::vector<std::shared_ptr<PredicateFilterContainerItem>> SidebarController::targetFilters() const {
    std::vector<std::shared_ptr<PredicateFilterContainerItem>> filters;
    for (QObject* target : selectedOrClickedObjects()) {
        // As with the rules, targets that are not saved filters drop out.
        if (auto item = model_->filterItemAt(model_->indexOf(target))) filters.push_back(std::move(item));
    }
    return filters;
}

void SidebarController::breakpointFilterCountChanged() {
    // The row is in the outline only while the filter holds flows. When it is already there, or
    // already gone, as it should be, the function returns early, so setTopArray runs just when the
    // row comes or goes and not at each new flow.
    std::vector<QObject*> top = model_->topArray();
    const auto shown = std::find(top.begin(), top.end(), breakpointFilter_.get());
    if (breakpointFilter_->flowIds().empty()) {
        if (shown == top.end()) return;
        top.erase(shown);
    } else {
        if (shown != top.end()) return;
        const auto allFlows = std::find(top.begin(), top.end(), &model_->allFlowsItem());
        // Right below All Flows, or at the end when that row is not in the array.
        top.insert(allFlows == top.end() ? top.end() : allFlows + 1, breakpointFilter_.get());
    }
    model_->setTopArray(std::move(top));
}

void SidebarController::applySelectionFilters() {
    using Key = FlowStore::FilterRegionKey;
    FlowStore& store = core_.store();
    // A copy: just the sidebar's entry is changed below, and the other regions go back as they
    // were.
    FlowStore::SelectedFilters regions = store.selectedFilters();
    const QModelIndexList rows = selectionModel_->selectedRows();
    // Nothing selected lets everything through, as "All Flows" does.
    if (rows.isEmpty() || model_->kindAt(rows.front()) == RowKind::allFlows) {
        // Without an entry the sidebar restricts nothing.
        regions.erase(Key::sidebar);
    } else {
        std::vector<std::shared_ptr<FlowFilter>> filters;
        for (const QModelIndex& row : rows) {
            switch (model_->kindAt(row)) {
            case RowKind::pathSegment:
                // The cast rests on the row's kind, since a path row's object is its tree node. A
                // node that sharedNode does not find is left out.
                if (auto node = sharedNode(*static_cast<URLHierarchyPathSegment*>(model_->objectAt(row)), *pathList_)) {
                    filters.push_back(std::move(node));
                }
                break;
            case RowKind::filter:
                // This takes the filter the item holds now. When editing gives the item another
                // one, this function has to run again, as it does when the filter sheet is
                // accepted.
                filters.push_back(model_->filterItemAt(row)->filter());
                break;
            case RowKind::rule:
                // A rule item is itself a flow filter, so it goes in directly.
                filters.push_back(model_->ruleItemAt(row));
                break;
            case RowKind::breakpoint:
                filters.push_back(breakpointFilter_);
                break;
            // Headers and placeholders stand for no flows and add no filter.
            default:
                break;
            }
        }
        regions[Key::sidebar] = std::move(filters);
    }
    // The regions must be in the store before it filters again.
    store.setSelectedFilters(std::move(regions));
    store.updateFilteredFlows();
}

// MARK: Actions

void SidebarController::doubleClicked(const QModelIndex& index) {
    // Remembered just for the call below: edit takes its targets from clickedIndex_ and opens its
    // sheet or window without waiting for it to close.
    clickedIndex_ = index;
    edit();
    clickedIndex_ = QModelIndex();
}

void SidebarController::edit() {
    const std::vector<QObject*> targets = selectedOrClickedObjects();
    // Of several targets the topmost one alone is opened; a row that is neither a filter nor a
    // rule does nothing.
    if (targets.empty()) return;
    const QModelIndex first = model_->indexOf(targets.front());
    if (auto filter = model_->filterItemAt(first)) {
        showFilterPanelWithEditing(filter);
    } else if (auto rule = model_->ruleItemAt(first)) {
        editUserRule(rule);
    }
}

void SidebarController::confirmDelete(bool prompt) {
    const auto filters = targetFilters();
    const auto rules = selectedOrClickedRules();
    const std::size_t count = filters.size() + rules.size();
    if (count == 0) return;
    if (!prompt) {
        deleteItems(filters, rules);
        return;
    }
    QWidget* window = view_ ? view_->window() : nullptr;
    // The alert is modal to a window, so nothing is asked or deleted while the view is not placed
    // in one.
    if (!window || window == view_) return;
    QString what;
    // A single item is named in the question. One filter together with one rule already makes two,
    // and the text then says "the selected 2 items?".
    if (count == 1 && !filters.empty()) {
        what = tr("the filter \u201c%1\u201d?").arg(QString::fromStdString(filters.front()->name()));
    } else if (count == 1) {
        what = tr("the rule \u201c%1\u201d?").arg(QString::fromStdString(rules.front()->name()));
    } else {
        what = tr("the selected %1 items?").arg(countText(static_cast<std::int64_t>(count)));
    }
    auto* alert = new QMessageBox(window);
    alert->setObjectName(QStringLiteral("deleteAlert"));
    alert->setIcon(QMessageBox::Warning);
    alert->setText(tr("Are you sure you want to delete ") + what);
    alert->setInformativeText(tr("You can\u2019t undo this action."));
    QPushButton* ok = alert->addButton(tr("OK"), QMessageBox::AcceptRole);
    alert->addButton(tr("Cancel"), QMessageBox::RejectRole);
    alert->setDefaultButton(ok);
    alert->setWindowModality(Qt::WindowModal);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    deleteAlert_ = alert;
    // The handler keeps the lists as they were when the question was asked, so a selection changed
    // meanwhile does not change what is deleted. With this controller as context it does not run
    // once the controller is gone.
    connect(alert, &QMessageBox::finished, this, [this, alert, ok, filters, rules] {
        deleteAlert_ = nullptr;
        // Cancel, Escape and closing the alert all end up here too; a click on OK is what deletes.
        if (alert->clickedButton() == ok) deleteItems(filters, rules);
    });
    alert->open();
}

void SidebarController::deleteItems(const std::vector<std::shared_ptr<PredicateFilterContainerItem>>& filters,
                                    const std::vector<std::shared_ptr<UserRuleContainerItem>>& rules) {
    // The filters go in one removal, looked up by address. A container that loses nothing is not
    // called.
    std::set<const PredicateFilterContainerItem*> gone;
    for (const auto& filter : filters) gone.insert(filter.get());
    if (!gone.empty()) model_->filterContainer().removeItems(gone);
    // Also closes their open editors.
    if (!rules.empty()) model_->ruleContainer().removeItems(rules);
}

void SidebarController::duplicate() {
    PredicateFilterContainer& container = model_->filterContainer();
    for (const auto& source : targetFilters()) {
        auto copy = std::make_shared<PredicateFilterContainerItem>(
            source->name(), std::make_shared<PredicateFilter>(container.store(), source->filter()->predicate()));
        // Read again in every round, because the round before has inserted a copy. Duplicating A
        // and B out of A, B gives A, its copy, B, its copy.
        auto children = container.children();
        const auto at = std::find(children.begin(), children.end(), source);
        // The copy goes right below its source, or to the end when the source is no longer in the
        // container.
        children.insert(at == children.end() ? children.end() : at + 1, std::move(copy));
        container.setChildren(std::move(children));
    }
}

void SidebarController::applyHostSearch() {
    const std::string text = hostSearchField_->text().trimmed().toStdString();
    // Blanks have been trimmed away, so a field holding nothing else removes the filter and shows
    // every host.
    if (text.empty()) {
        pathList_->setHostFilter(nullptr);
    } else {
        // The text is captured by value, since the path list keeps the function after this call
        // returns. Bytes are compared as they are, so upper and lower case differ: "api" is found
        // in "my-api" and not in "my-API".
        pathList_->setHostFilter([text](std::string_view value) { return value.find(text) != std::string_view::npos; });
    }
    pathList_->updateChildren();
}

void SidebarController::newUserFilter() {
    showFilterPanelWithEditing(nullptr);
}

void SidebarController::showFilterPanelWithEditing(const std::shared_ptr<PredicateFilterContainerItem>& item) {
    FilterEditorFactory* factory = FilterEditorFactory::shared();
    QWidget* window = view_ ? view_->window() : nullptr;
    // Without a factory, or while the view is not inside another window, there is nothing to open
    // or to attach the sheet to.
    if (!factory || !window || window == view_) return;
    // Shared so that the finished handler can hold it: the editor has to outlive this function and
    // stay until the sheet is done.
    std::shared_ptr<FilterEditor> editor = factory->makeFilterEditor(core_.sharedStore(), item);
    if (!editor) return;
    auto* sheet = new QDialog(window);
    sheet->setObjectName(QStringLiteral("filterSheet"));
    sheet->setWindowTitle(item ? tr("Edit Filter") : tr("New Filter"));
    sheet->setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    // The layout hands the view to the sheet, which deletes it along with itself.
    layout->addWidget(editor->view());
    // The view holds the sheet's 520 by 200 floor; a minimum set here would stop the sheet from
    // growing with the rows the user adds.
    sheet->resize(520, 200);
    filterSheet_ = sheet;
    // The connection's context is the sheet and not this controller, so the sheet is cleaned up
    // even when the controller goes first; the guarded pointer tells the handler about that.
    QPointer<SidebarController> self(this);
    connect(sheet, &QDialog::finished, sheet, [self, sheet, editor, item](int result) {
        // Deferred, because the sheet is still in the middle of emitting its signal.
        sheet->deleteLater();
        if (!self) return;
        self->filterSheet_ = nullptr;
        if (result != QDialog::Accepted) return;
        if (!item) {
            // The editor may give no item, and the list is then left alone. A new filter goes to
            // the end.
            if (auto made = editor->makeFilterItem()) {
                PredicateFilterContainer& container = self->model_->filterContainer();
                auto children = container.children();
                children.push_back(std::move(made));
                container.setChildren(std::move(children));
            }
        } else {
            editor->applyToEditingFilterItem();
            // The item was changed in place, so its row has to be told; the filters are applied
            // again because a selected item may now hold another predicate.
            self->model_->itemDidChange(item.get());
            self->applySelectionFilters();
        }
    });
    sheet->open();
}

// MARK: Rules

QString SidebarController::newRuleCommand(TypedUserFlowRuleContent::TypeCase kind) {
    // newRuleKind reads this form back, so the prefix and the raw value have to stay in step with
    // it.
    return Commands::newRulePrefix + QString::fromUtf8(TypedUserFlowRuleContent::rawValue(kind));
}

std::vector<QAction*> SidebarController::newRuleActions() {
    // The router keeps one action per command: titled and given its shortcut here, it works
    // wherever it is placed, before any menu that holds it has opened.
    std::vector<QAction*> actions;
    CommandRouter& router = CommandRouter::shared();
    for (const auto& kind : newRuleMenuKinds()) {
        if (!kind) {
            // A null entry tells the caller to put a separator here.
            actions.push_back(nullptr);
            continue;
        }
        QAction* action = router.action(newRuleCommand(*kind));
        const std::string_view title = TypedUserFlowRuleContent::title(*kind);
        // A string_view need not end in a null character, so its length is passed along.
        action->setText(QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size())) + QStringLiteral("..."));
        // For a breakpoint rule this makes Ctrl+Meta+P.
        action->setShortcut(QKeySequence(Qt::CTRL | Qt::META | newRuleKey(*kind)));
        actions.push_back(action);
    }
    return actions;
}

QMenu* SidebarController::makeNewRuleMenu(QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("newRuleMenu"));
    for (QAction* action : newRuleActions()) {
        if (action) {
            // Adding an existing action does not make the menu its owner, so the router's actions
            // outlive each menu built here.
            menu->addAction(action);
        } else {
            menu->addSeparator();
        }
    }
    CommandRouter::shared().watchMenu(menu);
    return menu;
}

void SidebarController::popUpNewRuleMenu(const QPoint& globalPosition) {
    QMenu* menu = makeNewRuleMenu(outlineView_);
    contextMenu_ = menu;
    // aboutToHide comes before the chosen action is triggered; the queued call lets the menu live
    // until that has happened.
    connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater, Qt::QueuedConnection);
    menu->popup(globalPosition);
}

void SidebarController::newRule(const CommandSender& sender) {
    const auto* action = qobject_cast<const QAction*>(sender.object);
    // The kind is read from the object name of the sending action. A sender that is no action, or
    // whose name is no new-rule command, opens nothing.
    const std::optional<Kind> kind = action ? newRuleKind(action->objectName()) : std::nullopt;
    RuleEditorFactory* factory = RuleEditorFactory::shared();
    if (!kind || !factory) return;
    if (QWidget* editor = factory->makeNewRuleEditor(model_->ruleContainer(), *kind)) openRuleEditorWindow(editor);
}

void SidebarController::editUserRule(const std::shared_ptr<UserRuleContainerItem>& item) {
    if (!item) return;
    // A rule has one editor at a time: when its window is there, it comes to the front and no
    // second one is made.
    if (auto* open = qobject_cast<QWidget*>(item->editorWindow())) {
        open->show();
        open->raise();
        open->activateWindow();
        return;
    }
    RuleEditorFactory* factory = RuleEditorFactory::shared();
    if (!factory) return;
    if (QWidget* editor = factory->makeRuleEditor(model_->ruleContainer(), item)) {
        // Remembered on the item, so that the next edit of this rule finds the window.
        item->setEditorWindow(openRuleEditorWindow(editor));
    }
}

QMainWindow* SidebarController::openRuleEditorWindow(QWidget* editor) {
    // Created without a parent, so it is a window of its own beside the main one; the WindowHolder
    // takes it below. The editor becomes its central widget and is deleted with it.
    auto* window = new QMainWindow;
    window->setObjectName(QStringLiteral("ruleEditorWindow"));
    window->setCentralWidget(editor);
    // The signal connected next reports later changes only, so the title the editor already has is
    // copied first.
    window->setWindowTitle(editor->windowTitle());
    connect(editor, &QWidget::windowTitleChanged, window, &QWidget::setWindowTitle);
    WindowHolder::shared().hold(window);
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

void SidebarController::toggleRule() {
    const auto rules = selectedOrClickedRules();
    if (rules.empty()) return;
    // Worked out once, before the loop. It reads the first rule, which the loop changes: asked
    // again for the second of two enabled rules, it would answer true and leave that one on.
    const bool enabled = selectedRuleNextEnability();
    // One push for the whole change.
    model_->ruleContainer().performUpdates([&] {
        for (const auto& rule : rules) rule->setIsEnabled(enabled);
    });
}

void SidebarController::updateAppRuleMenu(QAction* toggleItem) const {
    // Takes its word from the same answer that toggleRule applies, so the title tells what a click
    // will do.
    if (toggleItem) toggleItem->setText(selectedRuleNextEnability() ? tr("Enable") : tr("Disable"));
}

// MARK: Context menu

void SidebarController::showContextMenu(const QModelIndex& index, const QPoint& globalPosition) {
    // Set before the menu is filled, because both the choice of entries and their enabling depend
    // on the clicked row.
    clickedIndex_ = index;
    auto* menu = new QMenu(outlineView_);
    menu->setObjectName(QStringLiteral("sidebarContextMenu"));
    menuNeedsUpdate(menu);
    // Kinds without entries, such as All Flows or a path row, show no menu, and the click is
    // forgotten at once.
    if (menu->isEmpty()) {
        delete menu;
        clickedIndex_ = QModelIndex();
        return;
    }
    contextMenu_ = menu;
    // The chosen item's action runs after the menu hides: the clicked row stays until then.
    connect(menu, &QMenu::aboutToHide, this, [this, menu] {
        // The zero timer fires after control is back in the event loop, when the action triggered
        // by the same click has already run on the clicked row.
        QTimer::singleShot(0, this, [this, menu] {
            // A menu that has been shown again by then keeps its row and is not deleted.
            if (!menu->isVisible()) {
                clickedIndex_ = QModelIndex();
                menu->deleteLater();
            }
        });
    });
    menu->popup(globalPosition);
}

void SidebarController::addMenuCommand(QMenu* menu, const QString& title, const QString& command) {
    QAction* action = menu->addAction(title);
    action->setObjectName(command);
    if (command.isEmpty()) return;
    // Asked once, while the menu is built. Commands that canPerform does not know, such as
    // importing and exporting rules, are enabled when the router finds a target for them.
    action->setEnabled(canPerform(command) || CommandRouter::shared().targetFor(command));
    connect(action, &QAction::triggered, this, [this, command, action] {
        // Asked again at the click, as the targets may have changed while the menu was open. This
        // controller comes first and the router gets what it cannot do.
        if (canPerform(command)) {
            perform(command, CommandSender{action, {}});
        } else {
            CommandRouter::shared().send(command, CommandSender{action, {}});
        }
    });
}

void SidebarController::menuNeedsUpdate(QMenu* menu) {
    menu->clear();
    switch (model_->kindAt(clickedIndex_)) {
    case RowKind::filterGroup:
        addMenuCommand(menu, tr("New Filter..."), Commands::newUserFilter);
        break;
    case RowKind::filter:
        addMenuCommand(menu, tr("New Filter..."), Commands::newUserFilter);
        menu->addSeparator();
        addMenuCommand(menu, tr("Edit..."), editCommand);
        addMenuCommand(menu, tr("Delete"), deleteBackwardCommand);
        addMenuCommand(menu, tr("Duplicate"), duplicateCommand);
        break;
    case RowKind::ruleGroup: {
        // Made as a child of the context menu, so it is deleted together with it.
        QMenu* kinds = makeNewRuleMenu(menu);
        QAction* newRuleItem = menu->addMenu(kinds);
        newRuleItem->setText(tr("New Rule"));
        addMenuCommand(menu, tr("Import Rules..."), Commands::importRules);
        menu->addSeparator();
        addMenuCommand(menu, tr("Export All Rules..."), Commands::exportAllRules);
        addMenuCommand(menu, tr("Export Selected Rules..."), Commands::exportSelectedRules);
        break;
    }
    case RowKind::rule:
        addMenuCommand(menu, tr("Edit..."), editCommand);
        addMenuCommand(menu, tr("Delete"), deleteBackwardCommand);
        break;
    default:
        break;
    }
}

// MARK: Commands

bool SidebarController::canPerform(const QString& command) const {
    if (command == deleteCommand || command == deleteBackwardCommand || command == deleteWithoutPromptCommand) {
        // One filter or rule among the targets is enough; confirmDelete collects its items through
        // the same two functions.
        return !targetFilters().empty() || !selectedOrClickedRules().empty();
    }
    if (command == duplicateCommand) return !targetFilters().empty();
    if (command == editCommand) {
        const std::vector<QObject*> targets = selectedOrClickedObjects();
        if (targets.empty()) return false;
        // Looks at the same first target that edit opens. With a filter above a rule in the
        // selection, the filter editors decide whether editing is enabled.
        const RowKind kind = model_->kindAt(model_->indexOf(targets.front()));
        return (kind == RowKind::filter && FilterEditorFactory::shared()) || (kind == RowKind::rule && RuleEditorFactory::shared());
    }
    if (command == Commands::newUserFilter) return FilterEditorFactory::shared() != nullptr;
    if (command == Commands::newRule) return RuleEditorFactory::shared() != nullptr;
    if (newRuleKind(command)) return RuleEditorFactory::shared() != nullptr;
    if (command == Commands::toggleRule) return !selectedOrClickedRules().empty();
    // Any other command is not this controller's, which lets addMenuCommand turn to the router.
    return false;
}

// Does not ask canPerform again: the functions called here return without effect when there is no
// target or no factory.
void SidebarController::perform(const QString& command, const CommandSender& sender) {
    if (command == deleteCommand || command == deleteBackwardCommand) {
        // The Alt key is read when the command runs; holding it deletes without the question.
        confirmDelete(!QGuiApplication::keyboardModifiers().testFlag(Qt::AltModifier));
    } else if (command == deleteWithoutPromptCommand) {
        confirmDelete(false);
    } else if (command == duplicateCommand) {
        duplicate();
    } else if (command == editCommand) {
        edit();
    } else if (command == Commands::newUserFilter) {
        newUserFilter();
    } else if (command == Commands::newRule || newRuleKind(command)) {
        // A kind's own command names its kind even when its sender is not its action.
        if (newRuleKind(command)) {
            // newRule reads the kind from its sender, so the command's own action from the router
            // is put in the sender's place and the value is passed on.
            newRule(CommandSender{CommandRouter::shared().action(command), sender.value});
        } else {
            newRule(sender);
        }
    } else if (command == Commands::toggleRule) {
        toggleRule();
    }
}

} // namespace Quorvel
