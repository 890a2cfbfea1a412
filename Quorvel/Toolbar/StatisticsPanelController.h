#pragma once

#include "Quorvel/Core/FlowStoreObserver.h"
#include "Quorvel/Toolbar/FlowScopedPanelController.h"

#include <QPoint>
#include <QPointer>

#include <cstdint>
#include <deque>

class QGridLayout;
class QLabel;

namespace Quorvel {

// The statistics popover's panel: the time spent sending requests and receiving responses, the
// bytes sent and received (heads and bodies), and for a single flow the four moments of its
// exchange, over the flows in scope ("Selected" at first).
//
// One store observer keeps it current: each flow in scope keeps its last contribution, so a
// change of one flow changes the integer sums by its difference, and the labels are set once
// per turn of the event loop however many changes arrived. Dragged by its background, the
// popover leaves the toolbar and stays open as a tool window.
class StatisticsPanelController : public FlowScopedPanelController, public FlowStoreObserver {
    Q_OBJECT

public:
    explicit StatisticsPanelController(QuorvelCore& core, QWidget* parent = nullptr);
    ~StatisticsPanelController() override;

    QLabel* requestTimeIntervalLabel() const { return requestTimeIntervalLabel_; }
    QLabel* responseTimeIntervalLabel() const { return responseTimeIntervalLabel_; }
    QLabel* totalTimeIntervalLabel() const { return totalTimeIntervalLabel_; }
    QLabel* bytesSentLabel() const { return bytesSentLabel_; }
    QLabel* requestHeaderSizeLabel() const { return requestHeaderSizeLabel_; }
    QLabel* requestBodySizeLabel() const { return requestBodySizeLabel_; }
    QLabel* bytesReceivedLabel() const { return bytesReceivedLabel_; }
    QLabel* responseHeaderSizeLabel() const { return responseHeaderSizeLabel_; }
    QLabel* responseBodySizeLabel() const { return responseBodySizeLabel_; }
    QLabel* totalBytesLabel() const { return totalBytesLabel_; }
    QLabel* requestStartedDateLabel() const { return requestStartedDateLabel_; }
    QLabel* requestFinishedDateLabel() const { return requestFinishedDateLabel_; }
    QLabel* responseHeaderReceivedDateLabel() const { return responseHeaderReceivedDateLabel_; }
    QLabel* responseBodyReceivedDateLabel() const { return responseBodyReceivedDateLabel_; }
    QLabel* detachTipLabel() const { return detachTipLabel_; }

    // Whether the popover was dragged off into a window of its own.
    bool isDetached() const { return detached_; }
    // Sets every label from the sums now (otherwise done once per event-loop turn).
    void updateUI();

    // How bytes and dates are written.
    static QString formattedBytes(std::int64_t bytes);
    static QString formattedDate(const std::chrono::system_clock::time_point& date);

    static constexpr int contentWidth = 240;

    void flowDidUpdate(const std::shared_ptr<Flow>& flow, FlowStoreUpdateCause cause) override;
    void flowUpdateDidComplete(const std::shared_ptr<Flow>&) override {}
    void flowsDidRemove(const std::vector<std::shared_ptr<Flow>>&) override {}

protected:
    FlowScopeChoice defaultFlowScope() const override { return FlowScopeChoice::selected; }
    QString title() const override { return QStringLiteral("Statistics"); }
    QWidget* makeContentView() override;
    void flowsDidReset() override;
    void flowDidInsert(std::size_t index) override;
    void flowDidRemove(std::size_t index) override;

    void showEvent(QShowEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // What one flow adds to the sums. Times in microseconds, `none` when the flow has none yet.
    struct Contribution {
        static constexpr std::int64_t none = INT64_MIN;
        std::int64_t requestTime = none;
        std::int64_t responseTime = none;
        std::int64_t requestHead = 0;
        std::int64_t requestBody = 0;
        std::int64_t responseHead = 0;
        std::int64_t responseBody = 0;
    };
    struct Sums {
        std::int64_t requestTime = 0;
        std::int64_t responseTime = 0;
        std::int64_t requestTimeCount = 0;
        std::int64_t responseTimeCount = 0;
        std::int64_t requestHead = 0;
        std::int64_t requestBody = 0;
        std::int64_t responseHead = 0;
        std::int64_t responseBody = 0;
        void add(const Contribution& contribution, int sign);
    };

    static Contribution contributionOf(const Flow& flow);
    void scheduleUpdate();
    void detach();
    void reattach();

    QLabel* requestTimeIntervalLabel_;
    QLabel* responseTimeIntervalLabel_;
    QLabel* totalTimeIntervalLabel_;
    QLabel* bytesSentLabel_;
    QLabel* requestHeaderSizeLabel_;
    QLabel* requestBodySizeLabel_;
    QLabel* bytesReceivedLabel_;
    QLabel* responseHeaderSizeLabel_;
    QLabel* responseBodySizeLabel_;
    QLabel* totalBytesLabel_;
    QLabel* requestStartedDateLabel_;
    QLabel* requestFinishedDateLabel_;
    QLabel* responseHeaderReceivedDateLabel_;
    QLabel* responseBodyReceivedDateLabel_;
    QLabel* detachTipLabel_;

    // Parallel to flows(): the contribution of the flow at the same position.
    std::deque<Contribution> contributions_;
    Sums sums_;
    bool updateScheduled_ = false;

    // Dragging the background: where the press was, and the window being moved.
    std::optional<QPoint> pressPosition_;
    QPoint dragOffset_;
    bool dragging_ = false;
    bool detached_ = false;
    QPointer<QWidget> detachedWindow_;
    Qt::WindowFlags attachedFlags_;
};

} // namespace Quorvel
