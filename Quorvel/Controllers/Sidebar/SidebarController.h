#pragma once

#include "Quorvel/App/CommandRouter.h"

#include <QObject>
#include <QPersistentModelIndex>
#include <QPointer>

#include <memory>
#include <vector>

class QDialog;
class QLineEdit;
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

// The sidebar: an outline of "All Flows", the flows held at breakpoints, the saved filters and
// the host and path tree, over a field that narrows the hosts. The selection becomes the store's
// "sidebar" filter region. It deletes, duplicates and edits saved filters from the keyboard, the
// context menus and the application's menus, and opens the saved-filter sheet through the
// installed FilterEditorFactory. The outline is its pane in the command chain. Main thread.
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

    // Shows the breakpoint row below "All Flows" while flows are held, removes it otherwise.
    void breakpointFilterCountChanged();
    // Writes the selection into the store's "sidebar" region and rebuilds the flow list.
    void applySelectionFilters();
    // Opens the first target for editing: the sheet of a saved filter.
    void edit();
    // Deletes the saved filters among the targets, after asking in a sheet when `prompt`.
    void confirmDelete(bool prompt);
    // Puts a copy of each targeted saved filter right after it.
    void duplicate();
    // Lists the hosts whose origin contains the search field's text.
    void applyHostSearch();
    void newUserFilter();
    // The saved-filter sheet, for a new filter (none) or for the item.
    void showFilterPanelWithEditing(const std::shared_ptr<PredicateFilterContainerItem>& item);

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
    std::vector<std::shared_ptr<PredicateFilterContainerItem>> targetFilters() const;
    void deleteItems(const std::vector<std::shared_ptr<PredicateFilterContainerItem>>& filters);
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
