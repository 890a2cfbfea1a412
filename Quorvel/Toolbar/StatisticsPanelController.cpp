/*
 * Adds up times and sizes over the flows in scope and shows them, with the four timestamps when
 * the scope holds a single flow. Each flow's share is kept in `contributions_`, parallel to
 * `flows()`, so an insert, removal or update adjusts `sums_` without reading the other flows
 * again. Single changes queue one shared refresh of the labels, while a reset refreshes at once.
 * The rest lets the user drag the panel's popover away as a tool window, and turns it back into a
 * popover after it is closed.
 */
#include "Quorvel/Toolbar/StatisticsPanelController.h"

#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Util/Colors.h"
#include "Quorvel/Util/ControlFactories.h"

#include <QApplication>
#include <QDateTime>
#include <QGridLayout>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QVBoxLayout>

namespace Quorvel {

namespace {

// Titles end this far left of a row's right edge; values start 10 after them.
constexpr int valueColumnWidth = 128;
constexpr int titleValueGap = 10;

QLabel* makeValueLabel(ControlSize size) {
    QLabel* label = makeLabel(QStringLiteral("-"), size);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// Sums are kept in microseconds so that short times are not lost to rounding: three flows of 400
// make 1200, shown as "1 ms", where rounding each one first would give 0.
std::int64_t microseconds(std::chrono::system_clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
}

QString milliseconds(std::int64_t microsecondsSum) {
    return QString::asprintf("%.0f ms", static_cast<double>(microsecondsSum) / 1000.0);
}

} // namespace

// Adds a flow's share with sign 1 and takes it out with -1. Taking out has to use the very values
// that were added, or the sums drift. A missing time touches neither its sum nor its count, so a
// count of zero means that no flow has that time.
void StatisticsPanelController::Sums::add(const Contribution& contribution, int sign) {
    if (contribution.requestTime != Contribution::none) {
        requestTime += sign * contribution.requestTime;
        requestTimeCount += sign;
    }
    if (contribution.responseTime != Contribution::none) {
        responseTime += sign * contribution.responseTime;
        responseTimeCount += sign;
    }
    // Sizes have no marker for a missing value; a flow without a request or response simply adds
    // zero.
    requestHead += sign * contribution.requestHead;
    requestBody += sign * contribution.requestBody;
    responseHead += sign * contribution.responseHead;
    responseBody += sign * contribution.responseBody;
}

StatisticsPanelController::StatisticsPanelController(QuorvelCore& core, QWidget* parent)
    : FlowScopedPanelController(core, parent),
      requestTimeIntervalLabel_(makeValueLabel(ControlSize::small)),
      responseTimeIntervalLabel_(makeValueLabel(ControlSize::small)),
      totalTimeIntervalLabel_(makeValueLabel(ControlSize::small)),
      bytesSentLabel_(makeValueLabel(ControlSize::small)),
      requestHeaderSizeLabel_(makeValueLabel(ControlSize::mini)),
      requestBodySizeLabel_(makeValueLabel(ControlSize::mini)),
      bytesReceivedLabel_(makeValueLabel(ControlSize::small)),
      responseHeaderSizeLabel_(makeValueLabel(ControlSize::mini)),
      responseBodySizeLabel_(makeValueLabel(ControlSize::mini)),
      totalBytesLabel_(makeValueLabel(ControlSize::small)),
      requestStartedDateLabel_(makeValueLabel(ControlSize::small)),
      requestFinishedDateLabel_(makeValueLabel(ControlSize::small)),
      responseHeaderReceivedDateLabel_(makeValueLabel(ControlSize::small)),
      responseBodyReceivedDateLabel_(makeValueLabel(ControlSize::small)),
      detachTipLabel_(makeLabel(QStringLiteral("Drag away to detach."), ControlSize::mini)) {
    QPalette palette = detachTipLabel_->palette();
    palette.setColor(QPalette::WindowText, secondaryLabelColor(palette));
    detachTipLabel_->setPalette(palette);
    // Builds the content through `makeContentView`, which places the value labels, so they all
    // have to exist by now. The base constructor could not do this, since virtual calls made there
    // do not reach this class.
    loadView();
    core.store().addObserver(this);
    updateUI();
}

StatisticsPanelController::~StatisticsPanelController() = default;

QWidget* StatisticsPanelController::makeContentView() {
    auto* content = new QWidget;
    content->setFixedWidth(contentWidth);
    const auto makeSection = [](std::initializer_list<std::tuple<ControlSize, QString, QLabel*>> rows) {
        auto* section = new QWidget;
        auto* grid = new QGridLayout(section);
        grid->setContentsMargins(0, 0, 0, 0);
        grid->setHorizontalSpacing(titleValueGap);
        grid->setVerticalSpacing(2);
        // The fixed title column makes the values of all three sections line up, though each
        // section has a grid of its own.
        grid->setColumnMinimumWidth(0, contentWidth - valueColumnWidth);
        grid->setColumnStretch(1, 1);
        int row = 0;
        for (const auto& [size, title, value] : rows) {
            QLabel* titleLabel = makeLabel(title, size);
            QPalette palette = titleLabel->palette();
            palette.setColor(QPalette::WindowText, secondaryLabelColor(palette));
            titleLabel->setPalette(palette);
            grid->addWidget(titleLabel, row, 0, Qt::AlignRight | Qt::AlignVCenter);
            // The label was made without a parent; adding it to the grid makes it a child of the
            // section, which from then on owns it.
            grid->addWidget(value, row, 1, Qt::AlignLeft | Qt::AlignVCenter);
            ++row;
        }
        return section;
    };
    const ControlSize small = ControlSize::small;
    const ControlSize mini = ControlSize::mini;
    QWidget* timeIntervalSection = makeSection({{small, QStringLiteral("Request Time"), requestTimeIntervalLabel_},
                                                {small, QStringLiteral("Response Time"), responseTimeIntervalLabel_},
                                                {small, QStringLiteral("Total Time"), totalTimeIntervalLabel_}});
    QWidget* sizeSection = makeSection({{small, QStringLiteral("Bytes Sent"), bytesSentLabel_},
                                        {mini, QStringLiteral("Headers"), requestHeaderSizeLabel_},
                                        {mini, QStringLiteral("Body"), requestBodySizeLabel_},
                                        {small, QStringLiteral("Bytes Received"), bytesReceivedLabel_},
                                        {mini, QStringLiteral("Headers"), responseHeaderSizeLabel_},
                                        {mini, QStringLiteral("Body"), responseBodySizeLabel_},
                                        {small, QStringLiteral("Total Bytes"), totalBytesLabel_}});
    QWidget* timestampView = makeSection({{small, QStringLiteral("Request Started"), requestStartedDateLabel_},
                                          {small, QStringLiteral("Request Sent"), requestFinishedDateLabel_},
                                          {small, QStringLiteral("Headers Received"), responseHeaderReceivedDateLabel_},
                                          {small, QStringLiteral("Body Received"), responseBodyReceivedDateLabel_}});
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(0, 5, 0, 24);
    stack->setSpacing(24);
    stack->addWidget(timeIntervalSection);
    stack->addWidget(sizeSection);
    stack->addWidget(timestampView);
    // The tip stands in the bottom inset, outside the stack, centred and 8 above the bottom.
    detachTipLabel_->setParent(content);
    // The tip is in no layout, so it gets its size here and its position from `eventFilter`
    // whenever the content is resized.
    detachTipLabel_->adjustSize();
    content->installEventFilter(this);
    return content;
}

// Takes a snapshot of what one flow adds to the sums. Response time runs from the end of the
// request to the end of the response, so it includes the wait for the server: a request started at
// 0 ms and sent at 20, with its response complete at 120, gives 20 and 100. A time stays `none`
// until both of its ends are known, and sizes count from the moment the request or response
// exists.
StatisticsPanelController::Contribution StatisticsPanelController::contributionOf(const Flow& flow) {
    Contribution contribution;
    const Flow::HttpRequest* request = flow.request().get();
    const Flow::HttpResponse* response = flow.response().get();
    if (request) {
        if (request->startDate() && request->endDate())
            contribution.requestTime = microseconds(*request->endDate() - *request->startDate());
        if (request->endDate() && response && response->endDate())
            contribution.responseTime = microseconds(*response->endDate() - *request->endDate());
        contribution.requestHead = request->headSize();
        contribution.requestBody = request->countOfTransmittedBodyBytes();
    }
    if (response) {
        contribution.responseHead = response->headSize();
        contribution.responseBody = response->countOfTransmittedBodyBytes();
    }
    return contribution;
}

// Rebuilds both the shares and the sums from nothing, in the order of `flows()`, which later
// inserts and removals rely on for their positions.
void StatisticsPanelController::flowsDidReset() {
    contributions_.clear();
    sums_ = Sums();
    for (const auto& flow : flows()) {
        contributions_.push_back(contributionOf(*flow));
        sums_.add(contributions_.back(), 1);
    }
    updateUI();
}

void StatisticsPanelController::flowDidInsert(std::size_t index) {
    // The flow is already in `flows()` but not yet in `contributions_`, so here an index equal to
    // the size of the latter is valid and means an append.
    if (index > contributions_.size() || index >= flows().size()) return;
    const Contribution contribution = contributionOf(*flows()[index]);
    contributions_.insert(contributions_.begin() + static_cast<std::ptrdiff_t>(index), contribution);
    sums_.add(contribution, 1);
    scheduleUpdate();
}

void StatisticsPanelController::flowDidRemove(std::size_t index) {
    if (index >= contributions_.size()) return;
    // Uses the kept share because the flow has already left `flows()`, and the sums contain what
    // was recorded, not what the flow would give now.
    sums_.add(contributions_[index], -1);
    contributions_.erase(contributions_.begin() + static_cast<std::ptrdiff_t>(index));
    scheduleUpdate();
}

void StatisticsPanelController::flowDidUpdate(const std::shared_ptr<Flow>& flow, FlowStoreUpdateCause) {
    // The store reports updates whether or not the panel is shown; hidden, it holds no flows, and
    // the next showing takes the list whole.
    if (!isFollowingScope()) return;
    const auto index = indexOfFlow(flow->id());
    if (!index || *index >= contributions_.size()) return;
    Contribution& kept = contributions_[*index];
    const Contribution now = contributionOf(*flow);
    // The old share goes out and the new one comes in: a response body that grew from 100 to 300
    // bytes moves its sum by 200. Flows outside the scope were turned away above, as they have no
    // index.
    sums_.add(kept, -1);
    sums_.add(now, 1);
    kept = now;
    scheduleUpdate();
}

// Gathers a burst of changes into one refresh: the first queues the call, and those that follow
// find the flag set and return. The sums are already current by then, so the one refresh shows
// them all.
void StatisticsPanelController::scheduleUpdate() {
    if (updateScheduled_) return;
    updateScheduled_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the refresh, so that a change arriving from here on queues a new one.
            updateScheduled_ = false;
            updateUI();
        },
        Qt::QueuedConnection);
}

QString StatisticsPanelController::formattedBytes(std::int64_t bytes) {
    // SI units count in thousands, so 1500 bytes come out as 1.50 kB, written the way the user's
    // locale does.
    return QLocale().formattedDataSize(bytes, 2, QLocale::DataSizeSIFormat);
}

QString StatisticsPanelController::formattedDate(const std::chrono::system_clock::time_point& date) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    // The time is shown in the local time zone, without the date.
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("HH:mm:ss.zzz"));
}

void StatisticsPanelController::updateUI() {
    const QString none = QStringLiteral("-");
    requestTimeIntervalLabel_->setText(sums_.requestTimeCount > 0 ? milliseconds(sums_.requestTime) : none);
    responseTimeIntervalLabel_->setText(sums_.responseTimeCount > 0 ? milliseconds(sums_.responseTime) : none);
    // The total needs at least one time of each kind, but not from the same flow. While requests
    // are sent and no response has ended, it stays a dash although the request time shows.
    totalTimeIntervalLabel_->setText(sums_.requestTimeCount > 0 && sums_.responseTimeCount > 0
                                         ? milliseconds(sums_.requestTime + sums_.responseTime)
                                         : none);
    const std::int64_t sent = sums_.requestHead + sums_.requestBody;
    const std::int64_t received = sums_.responseHead + sums_.responseBody;
    bytesSentLabel_->setText(formattedBytes(sent));
    requestHeaderSizeLabel_->setText(formattedBytes(sums_.requestHead));
    requestBodySizeLabel_->setText(formattedBytes(sums_.requestBody));
    bytesReceivedLabel_->setText(formattedBytes(received));
    responseHeaderSizeLabel_->setText(formattedBytes(sums_.responseHead));
    responseBodySizeLabel_->setText(formattedBytes(sums_.responseBody));
    totalBytesLabel_->setText(formattedBytes(sent + received));

    std::optional<FlowDate> started, sentDate, headReceived, bodyReceived;
    // Timestamps cannot be summed, so with no flow or several all four show a dash. They are read
    // from the flow itself, as the shares keep only durations and sizes.
    if (flows().size() == 1) {
        const Flow& flow = *flows().front();
        if (const auto& request = flow.request()) {
            started = request->startDate();
            sentDate = request->endDate();
        }
        if (const auto& response = flow.response()) {
            headReceived = response->headDate();
            bodyReceived = response->endDate();
        }
    }
    const auto show = [&none](QLabel* label, const std::optional<FlowDate>& date) {
        label->setText(date ? formattedDate(*date) : none);
    };
    show(requestStartedDateLabel_, started);
    show(requestFinishedDateLabel_, sentDate);
    show(responseHeaderReceivedDateLabel_, headReceived);
    show(responseBodyReceivedDateLabel_, bodyReceived);
}

void StatisticsPanelController::showEvent(QShowEvent* event) {
    // The base goes first and takes up the scope again; the tip then shows only while there is
    // still something to detach.
    FlowScopedPanelController::showEvent(event);
    detachTipLabel_->setVisible(!detached_);
}

void StatisticsPanelController::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    pressPosition_ = event->globalPosition().toPoint();
    // Where in the window the pointer took hold. Pressed at (500, 300) in a window at (400, 250),
    // the offset is (100, 50), so moving to (520, 310) puts the window at (420, 260).
    dragOffset_ = *pressPosition_ - window()->pos();
    event->accept();
}

void StatisticsPanelController::mouseMoveEvent(QMouseEvent* event) {
    if (!pressPosition_) return QWidget::mouseMoveEvent(event);
    const QPoint global = event->globalPosition().toPoint();
    if (!dragging_) {
        // Small movements do not count as a drag. If the distance is 10, a move of 6 across and 3
        // down makes 9 and leaves the window where it is.
        if ((global - *pressPosition_).manhattanLength() < QApplication::startDragDistance()) return;
        dragging_ = true;
        if (!detached_) detach();
    }
    // `window()` is asked again on each move. A panel that is its own window is not moved.
    if (QWidget* moving = window(); moving != this) moving->move(global - dragOffset_);
    event->accept();
}

void StatisticsPanelController::mouseReleaseEvent(QMouseEvent* event) {
    if (!pressPosition_) return QWidget::mouseReleaseEvent(event);
    pressPosition_.reset();
    // Gives back the mouse grab that `detach` takes when a drag first pulls the panel away; after
    // a plain click there is none to end.
    if (dragging_) releaseMouse();
    dragging_ = false;
    event->accept();
}

void StatisticsPanelController::detach() {
    QWidget* popover = window();
    // A panel shown on its own has nothing to leave.
    if (popover == this) return;
    // Kept for `reattach`, which restores them once the detached window has been closed.
    attachedFlags_ = popover->windowFlags();
    const QPoint at = popover->pos();
    // Changing the flags of a visible window hides it, hence the `show` below, and may lose its
    // place, hence the saved position.
    popover->setWindowFlags(Qt::Tool | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    popover->setWindowTitle(title());
    popover->move(at);
    // Set before `show`, because `showEvent` reads it to keep the tip hidden in the detached
    // window.
    detached_ = true;
    popover->show();
    // Recorded, and watched from the next line, only now, so that the hide caused by the change of
    // flags is not taken for the user closing the window.
    detachedWindow_ = popover;
    popover->installEventFilter(this);
    // The moves of this drag keep coming here though the window was made anew.
    grabMouse();
}

void StatisticsPanelController::reattach() {
    QWidget* popover = detachedWindow_;
    // The state is cleared before the flags change and the filter removed, so nothing done to the
    // window below can queue a second reattachment.
    detached_ = false;
    detachedWindow_ = nullptr;
    if (!popover) return;
    popover->removeEventFilter(this);
    // Hidden, it becomes a popover again for the toolbar's next click.
    if (!popover->isVisible()) popover->setWindowFlags(attachedFlags_);
    detachTipLabel_->setVisible(true);
}

// Watches two objects: the detached window, to notice that it was closed, and the content, to keep
// the tip in place. Events are only observed here and still go on to the base.
bool StatisticsPanelController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == detachedWindow_ && event->type() == QEvent::Hide && detached_) {
        // Closed while detached: the flags change once the hide has finished.
        QMetaObject::invokeMethod(this, &StatisticsPanelController::reattach, Qt::QueuedConnection);
    } else if (watched == contentView() && event->type() == QEvent::Resize) {
        QWidget* content = contentView();
        // For content 300 by 400 and a tip 120 by 14, this gives x = 90 and y = 378.
        detachTipLabel_->move((content->width() - detachTipLabel_->width()) / 2,
                              content->height() - 8 - detachTipLabel_->height());
    }
    return FlowScopedPanelController::eventFilter(watched, event);
}

} // namespace Quorvel
