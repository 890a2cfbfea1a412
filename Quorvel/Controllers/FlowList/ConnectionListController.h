#pragma once

#include "Quorvel/App/CommandRouter.h"

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QMenu;
class QModelIndex;
class QTableView;
class QTimer;

namespace Quorvel {

class Flow;
class FlowListController;
class FlowListDelegate;
class FlowListModel;
class QuorvelCore;

// The flow table: one column of the filtered flows, oldest at the top, painted by one delegate.
// Every change of its selection goes to the core's selectedFlows (and nothing sets the table's
// selection from the core); a filter change keeps the selected flows selected by id. It follows
// the newest flow while scrolled to its end, deletes with Delete or the context menu, and builds
// the context menu with delete, edit and replay, replay and compose. As a pane it performs
// "delete:", "replay:" and "editAndReplay:". A request whose body was not kept for want of memory
// is never sent again: its items stay in the menu, disabled, saying why.
class ConnectionListController : public QObject, public CommandTarget {
    Q_OBJECT

public:
    ConnectionListController(QuorvelCore& core, FlowListController& flowListController, QObject* parent = nullptr);
    ~ConnectionListController() override;

    QTableView* tableView() const;
    FlowListModel& model() const { return *model_; }

    // The flows an action applies to: the clicked row alone when it lies outside the selection,
    // else every selected row, in row order.
    std::vector<std::shared_ptr<Flow>> targetFlows() const;
    // Whether there is any target flow, without listing them.
    bool hasTargetFlows() const;
    // The target flows whose URL scheme is exactly "http" or "https" and whose request body was
    // kept: one not kept would go again without it.
    std::vector<std::shared_ptr<Flow>> replayableFlows() const;
    // The first target flow, or none.
    std::shared_ptr<Flow> firstTargetFlow() const;
    // Whether there is a first target flow whose request can go to the composer.
    bool canEditAndReplay() const;
    // Why Replay or Edit and Replay cannot act, or leave target flows out, for requests whose
    // body was not kept; empty when nothing is held back so.
    QString refusal(const QString& command) const override;
    // The row a context click hit, or -1.
    int clickedRow() const { return clickedRow_; }

    void deleteTargetFlows();
    void replay();
    void editAndReplay();
    // Rebuilds the context menu for the current click and selection.
    void menuNeedsUpdate(QMenu* menu);
    QMenu* contextMenu() const { return contextMenu_; }
    // Opens the context menu for a click at a point of the viewport.
    void openContextMenu(const QPoint& viewportPoint);

    // Sets the owner's stickToNewest from the scroll position.
    void listScrolled();
    void scrollToNewest();
    // The rows the one animation timer redraws, and whether it runs.
    bool isAnimating() const;

    bool canPerform(const QString& command) const override;
    void perform(const QString& command, const CommandSender& sender) override;

private:
    void selectionChanged();
    // Repaints the visible rows of both sorted row lists and the rows above them.
    void refreshRowsAround(const std::vector<int>& before, const std::vector<int>& after);
    bool anyTargetFlow(const std::function<bool(const Flow&)>& test) const;
    // The row a context click was on when it is not selected, which then is the one target; -1
    // when the selection is the target.
    int clickedRowAlone() const;
    void rowsInserted(const QModelIndex& parent, int first, int last);
    void rememberSelection();
    void restoreSelection();
    void animate();
    std::vector<int> selectedRows() const;

    QuorvelCore& core_; // owned by the main window controller, which outlives this
    QPointer<FlowListController> flowListController_;
    QPointer<QTableView> tableView_; // owned by the flow list's view
    FlowListModel* model_;      // child of this controller
    FlowListDelegate* delegate_; // child of this controller
    QMenu* contextMenu_;        // child of the table
    std::vector<int> lastSelection_;
    int clickedRow_ = -1;
    // Ids selected before the model was reset, to select again after it.
    std::vector<std::int64_t> selectionBeforeReset_;
    bool restoringSelection_ = false;
    bool scrollPending_ = false;
    QTimer* animationTimer_; // child of this controller
    int spinnerFrame_ = 0;
    bool spinnerShown_ = false;
};

} // namespace Quorvel
