#pragma once

#include <QStackedWidget>
#include <QWidget>

#include <memory>
#include <vector>

class QLabel;
class QPushButton;

namespace Quorvel {

class Flow;
class FlowRemovalObserver;
class KVObservation;
class QuorvelCore;
class SingleMainController;

// The page for no selection: "No Flow Selected".
class NoSelectionViewController : public QWidget {
    Q_OBJECT

public:
    explicit NoSelectionViewController(QWidget* parent = nullptr);
    QLabel* label() const { return label_; }

private:
    QLabel* label_; // child
};

// The page for several flows: their count and a way to the performance statistics.
class MultiSelectionViewController : public QWidget {
    Q_OBJECT

public:
    explicit MultiSelectionViewController(QWidget* parent = nullptr);

    const std::vector<std::shared_ptr<Flow>>& flows() const { return flows_; }
    void setFlows(std::vector<std::shared_ptr<Flow>> flows);
    QLabel* label() const { return label_; }
    QPushButton* statisticsButton() const { return statisticsButton_; }

private:
    std::vector<std::shared_ptr<Flow>> flows_;
    QLabel* label_;                 // child
    QPushButton* statisticsButton_; // child
};

// The pane right of the flow list: a placeholder, the single-flow pane or the multi-selection
// page, following the core's selected flows.
class MainViewController : public QStackedWidget {
    Q_OBJECT

public:
    explicit MainViewController(QuorvelCore& core, QWidget* parent = nullptr);
    ~MainViewController() override;

    SingleMainController* singleMain() const { return singleMain_; }
    MultiSelectionViewController* mutilSelectionController() const { return mutilSelectionController_; } // spelt so
    NoSelectionViewController* noSelectionController() const { return noSelectionController_; }

private:
    void selectedFlowsChanged();

    QuorvelCore& core_;
    NoSelectionViewController* noSelectionController_;            // page
    SingleMainController* singleMain_;                             // page
    MultiSelectionViewController* mutilSelectionController_;       // page
    std::unique_ptr<KVObservation> selectionObservation_;
    std::unique_ptr<FlowRemovalObserver> removalObserver_;
};

} // namespace Quorvel
