#pragma once

#include "Quorvel/App/QuorvelCoreObserver.h"

#include <QScrollArea>
#include <QString>

#include <memory>
#include <utility>
#include <vector>

namespace Quorvel {

class Flow;
class FlowRelatedSection;
class FlowRemovalObserver;
class QuorvelCore;

// The inspector beside the request and response panes: the five sections stacked from the top
// in a vertical scroller. It hands each the selected flow while it is shown (a flow chosen while
// it is hidden arrives when it shows again), and keeps the sections' collapsed states in the
// session across launches.
class FlowInspectorViewController : public QScrollArea, public QuorvelCoreObserver {
    Q_OBJECT

public:
    explicit FlowInspectorViewController(QuorvelCore& core, QWidget* parent = nullptr);
    ~FlowInspectorViewController() override;

    // Held weakly: the inspector never keeps a flow alive.
    std::shared_ptr<Flow> flow() const { return flow_.lock(); }
    void setFlow(const std::shared_ptr<Flow>& flow);
    void updateSections();

    const std::vector<std::pair<QString, FlowRelatedSection*>>& sections() const { return sections_; }
    FlowRelatedSection* section(const QString& name) const;
    bool isViewVisible() const { return isViewVisible_; }
    QWidget* mainView() const { return mainView_; }

    void sessionNeedUpdateWithCore(QuorvelCore& core) override;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void updateViewVisibility();

    std::weak_ptr<Flow> flow_;
    std::vector<std::pair<QString, FlowRelatedSection*>> sections_; // in mainView_
    QWidget* mainView_;                                             // the scrolled widget
    bool isViewVisible_ = false;
    std::unique_ptr<FlowRemovalObserver> removalObserver_;
};

} // namespace Quorvel
