#pragma once

#include <QObject>
#include <QPointer>

#include <memory>

class QWidget;

namespace Quorvel {

class ConnectionListController;
class FlowListToolbarController;
class MemoryNoticeController;
class QuorvelCore;
class SplitView;

// The flow list pane: a strip with the flow count and the follow-newest toggle, and the notice
// of memory running short while it is, above the flow table. It owns `stickToNewest`, whether
// the table follows the newest flow: the table sets it from its scroll position and the toggle
// clears it.
class FlowListController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool stickToNewest READ stickToNewest WRITE setStickToNewest NOTIFY stickToNewestChanged)

public:
    explicit FlowListController(QuorvelCore& core, QObject* parent = nullptr);
    ~FlowListController() override;

    // The pane, built on first use; whoever places it owns it from then on.
    QWidget* view();
    ConnectionListController& connectionListController();
    FlowListToolbarController& toolbarController();
    MemoryNoticeController& memoryNoticeController();

    bool stickToNewest() const { return stickToNewest_; }
    void setStickToNewest(bool stick);
    // Scrolls the table to its end (the table then sets stickToNewest).
    void scrollToNewest();

    // The pane's width when the window first opens.
    static constexpr int defaultWidth = 320;

signals:
    void stickToNewestChanged();

private:
    bool stickToNewest_ = true;
    QuorvelCore& core_; // owned by the main window controller, which owns this controller
    // The view goes first (see the destructor): its table and strip call the controllers below.
    QPointer<SplitView> splitView_;
    std::unique_ptr<FlowListToolbarController> toolbarController_;
    std::unique_ptr<MemoryNoticeController> memoryNoticeController_;
    std::unique_ptr<ConnectionListController> connectionListController_;
};

} // namespace Quorvel
