#pragma once

#include "Quorvel/App/CommandRouter.h"
#include "Quorvel/Controllers/Sidebar/UserRule/TypedUserFlowRuleContent.h"

#include <QObject>
#include <QPersistentModelIndex>
#include <QPointer>

#include <memory>
#include <vector>

class QAction;
class QDialog;
class QLineEdit;
class QMainWindow;
class QMenu;
class QMessageBox;
class QWidget;

namespace Quorvel {

class BreakpointFilter;
class PathList;
class PredicateFilterContainerItem;
class QuorvelCore;
class SidebarModel;
class SidebarSelectionModel;
class SiderbarOutlineView;
class UserRuleContainerItem;

// The sidebar: an outline of "All Flows", the flows held at breakpoints, the saved filters, the
// user's rules and the host and path tree, over a field that narrows the hosts. The selection
// becomes the store's "sidebar" filter region. It deletes, duplicates and edits saved filters and
// rules from the keyboard, the context menus and the application's menus, switches rules on and
// off, and opens the saved-filter sheet and the rule editors through the installed
// FilterEditorFactory and RuleEditorFactory. The outline is its pane in the command chain; the
// main window hands it the rule and filter commands wherever the focus is. Main thread.
class SidebarController : public QObject, public CommandTarget {
    Q_OBJECT

public:
    explicit SidebarController(QuorvelCore& core, QObject* parent = nullptr);
    ~SidebarController() override;

    // The sidebar's view; whoever places it owns it from then on.
    QWidget* view() const;
    SiderbarOutlineView* outlineView() const { return outlineView_; }
    QLineEdit* hostSearchField() const { return hostSearchField_; }
    SidebarModel& model() const { return *model_; }
    SidebarSelectionModel& selectionModel() const { return *selectionModel_; }
    PathList& pathList() const { return *pathList_; }
    BreakpointFilter& breakpointFilter() const { return *breakpointFilter_; }

    // Selects the saved filter alone (the inspector's filter tokens); one not in the list does nothing.
    void selectUserFilter(const PredicateFilterContainerItem& item);
    // The item of the row a context click or double click is about, or none.
    QObject* clickedObject() const;
    void setClickedIndex(const QModelIndex& index) { clickedIndex_ = index; }
    // What an action applies to: the selected items, or the clicked one alone when it lies
    // outside the selection; never "All Flows". In outline order.
    std::vector<QObject*> selectedOrClickedObjects() const;
    // The rules among those, in that order; after a click on the Rules header, the selected ones.
    std::vector<std::shared_ptr<UserRuleContainerItem>> selectedOrClickedRules() const;
    // What toggleRule gives: enabled when there are no target rules, else the opposite of the
    // first one's state.
    bool selectedRuleNextEnability() const;

    // Shows the breakpoint row below "All Flows" while flows are held, removes it otherwise.
    void breakpointFilterCountChanged();
    // Writes the selection into the store's "sidebar" region and rebuilds the flow list.
    void applySelectionFilters();
    // Opens the first target for editing: the sheet of a saved filter, the editor of a rule.
    void edit();
    // Deletes the saved filters and rules among the targets, after asking in a sheet when `prompt`.
    void confirmDelete(bool prompt);
    // Puts a copy of each targeted saved filter right after it.
    void duplicate();
    // Lists the hosts whose origin contains the search field's text.
    void applyHostSearch();
    void newUserFilter();
    // The saved-filter sheet, for a new filter (none) or for the item.
    void showFilterPanelWithEditing(const std::shared_ptr<PredicateFilterContainerItem>& item);

    // The command of a new rule of that kind: "tolvan.newRule." and the kind's code.
    static QString newRuleCommand(TypedUserFlowRuleContent::TypeCase kind);
    // The router's actions of the nine new-rule commands, titled and given their Ctrl+Meta
    // shortcuts, in the kind menu's order (nullptr for a separator).
    static std::vector<QAction*> newRuleActions();
    // The kind menu over those actions; the caller owns it.
    static QMenu* makeNewRuleMenu(QWidget* parent = nullptr);
    // A menu's new-rule action (or a "tolvan.newRule." command) opens the editor of a new rule of
    // its kind; the Rules header's add button pops up the kind menu below it. Anything else, and
    // a code that names no kind, does nothing.
    void newRule(const CommandSender& sender);
    // Brings the rule's open editor forward, or opens one and records its window on the rule.
    void editUserRule(const std::shared_ptr<UserRuleContainerItem>& item);
    // A new window around the editor, following its title, held until it closes.
    QMainWindow* openRuleEditorWindow(QWidget* editor);
    // Sets every target rule to selectedRuleNextEnability, pushing the rules once.
    void toggleRule();
    // Titles the application's enable-or-disable item: "Enable" or "Disable".
    void updateAppRuleMenu(QAction* toggleItem) const;

    // Open while shown: the outline's context menu, the delete confirmation, the filter sheet.
    QMenu* contextMenu() const;
    QMessageBox* deleteAlert() const;
    QDialog* filterSheet() const;

    bool canPerform(const QString& command) const override;
    void perform(const QString& command, const CommandSender& sender) override;

    static constexpr int defaultWidth = 220;
    static constexpr int minimumWidth = 160;

private:
    void setUpOutline();
    void showContextMenu(const QModelIndex& index, const QPoint& globalPosition);
    // Fills the context menu for the clicked row; an empty menu does not open.
    void menuNeedsUpdate(QMenu* menu);
    void addMenuCommand(QMenu* menu, const QString& title, const QString& command);
    // The selected items in outline order.
    std::vector<QObject*> selectedObjects() const;
    std::vector<std::shared_ptr<PredicateFilterContainerItem>> targetFilters() const;
    void deleteItems(const std::vector<std::shared_ptr<PredicateFilterContainerItem>>& filters,
                     const std::vector<std::shared_ptr<UserRuleContainerItem>>& rules);
    void popUpNewRuleMenu(const QPoint& globalPosition);
    void doubleClicked(const QModelIndex& index);

    QuorvelCore& core_; // owned by the main window controller, which owns this controller
    const std::unique_ptr<PathList> pathList_;
    const std::shared_ptr<BreakpointFilter> breakpointFilter_;
    std::unique_ptr<SidebarModel> model_;
    SidebarSelectionModel* selectionModel_ = nullptr; // child of the model
    QPointer<QWidget> view_;
    SiderbarOutlineView* outlineView_ = nullptr; // in the view
    QLineEdit* hostSearchField_ = nullptr;       // in the view
    QPersistentModelIndex clickedIndex_;
    QPointer<QMenu> contextMenu_;
    QPointer<QMessageBox> deleteAlert_;
    QPointer<QDialog> filterSheet_;
};

} // namespace Quorvel
