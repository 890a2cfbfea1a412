#pragma once

#include <QObject>
#include <QPointer>

#include <memory>
#include <vector>

class QLabel;
class QToolButton;
class QWidget;

namespace Quorvel {

class FlowListController;
class KVObservation;
class QuorvelCore;

// The strip above the flow table: how many flows are listed ("3 of 12 flows" while filters hide
// some, "No flows" when there are none) and the toggle that shows and switches the following
// of the newest flow.
class FlowListToolbarController : public QObject {
    Q_OBJECT

public:
    FlowListToolbarController(QuorvelCore& core, FlowListController& flowListController, QObject* parent = nullptr);
    ~FlowListToolbarController() override;

    // The strip, built on first use; whoever places it owns it.
    QWidget* view();
    QLabel* flowCountLabel() const { return flowCountLabel_; }
    QToolButton* nowToggler() const { return nowToggler_; }

    // Recorded flows arrive in batches: the label is set once when the batch ends.
    void flowCountChanged();
    // The toggle's action, after it has changed its own state.
    void toggleNow();

    // The count label's text for `listed` of `total` flows.
    static QString flowCountText(std::size_t listed, std::size_t total);

    static constexpr int stripHeight = 28;

private:
    class Strip;

    QuorvelCore& core_; // owned by the main window controller
    QPointer<FlowListController> flowListController_;
    QPointer<QWidget> view_;
    QLabel* flowCountLabel_ = nullptr; // in the view
    QToolButton* nowToggler_ = nullptr; // in the view
    std::vector<std::unique_ptr<KVObservation>> observations_;
    bool countUpdatePending_ = false;
};

} // namespace Quorvel
