#include "Quorvel/Controllers/FlowList/ConnectionListController.h"

#include "Quorvel/App/Commands.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/Controllers/FlowList/FlowListController.h"
#include "Quorvel/Controllers/FlowList/FlowListDelegate.h"
#include "Quorvel/Controllers/FlowList/FlowListModel.h"
#include "Quorvel/Core/BodyShortfall.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Util/Alerts.h"
#include "Quorvel/Util/CountText.h"
#include "Quorvel/Util/NamedImages.h"
#include "Quorvel/Views/RowTableView.h"

#include <QContextMenuEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QScrollBar>
#include <QTableView>
#include <QTimer>

#include <algorithm>

namespace Quorvel {

namespace {

// How often the spinners of in-flight rows turn.
constexpr int animationInterval = 80;

bool isHttp(const Flow& flow) {
    const auto& url = flow.request()->url();
    return url && url->scheme() && (*url->scheme() == "http" || *url->scheme() == "https");
}

// How a request's body falls short of all its client sent: a request sent again with it would go
// with a body other than its own (none, under its recorded length).
std::optional<BodyShortfall> requestShortfall(const Flow& flow) {
    const auto& request = *flow.request();
    const auto body = request.body();
    return BodyShortfall::of(flow, request, body.get());
}

bool isRequestBodyWhole(const Flow& flow) {
    return !requestShortfall(flow);
}

bool isReplayable(const Flow& flow) {
    return isHttp(flow) && isRequestBodyWhole(flow);
}

bool isHeldBack(const Flow& flow) {
    return isHttp(flow) && !isRequestBodyWhole(flow);
}

// Why one request cannot be sent: its body as the menus say it.
QString heldBackWhy(const BodyShortfall& shortfall) {
    using Kind = BodyShortfall::Kind;
    switch (shortfall.kind) {
    case Kind::notKept:
        return ConnectionListController::tr("The request body was not kept for want of memory, so it cannot be sent again.");
    case Kind::streamed:
        return ConnectionListController::tr("The request body was streamed and not kept, so it cannot be sent again.");
    case Kind::receiving:
        return ConnectionListController::tr("The request body is still coming from the client, so it cannot be sent "
                                            "again until all of it has come.");
    case Kind::cutShort:
    case Kind::notArrived:
        return ConnectionListController::tr("The request body never arrived whole, so it cannot be sent again.");
    }
    return {};
}

// The same as a clause about one request among others.
QString heldBackClause(const BodyShortfall& shortfall) {
    using Kind = BodyShortfall::Kind;
    switch (shortfall.kind) {
    case Kind::notKept: return ConnectionListController::tr("its body was not kept for want of memory");
    case Kind::streamed: return ConnectionListController::tr("its body was streamed and not kept");
    case Kind::receiving: return ConnectionListController::tr("its body is still coming from the client");
    case Kind::cutShort:
    case Kind::notArrived: return ConnectionListController::tr("its body never arrived whole");
    }
    return {};
}

// The flow table: Delete and Backspace delete, a context click opens the controller's menu, and a
// change of focus redraws the selection (its colours follow the focus).
class FlowTableView : public RowTableView {
public:
    explicit FlowTableView(ConnectionListController& controller) : controller_(controller) {}

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace) {
            controller_.deleteTargetFlows();
            event->accept();
            return;
        }
        RowTableView::keyPressEvent(event);
    }
    void contextMenuEvent(QContextMenuEvent* event) override {
        controller_.openContextMenu(viewport()->mapFrom(this, event->pos()));
        event->accept();
    }
    void focusInEvent(QFocusEvent* event) override {
        QTableView::focusInEvent(event);
        viewport()->update();
    }
    void focusOutEvent(QFocusEvent* event) override {
        QTableView::focusOutEvent(event);
        viewport()->update();
    }

private:
    ConnectionListController& controller_;
};

} // namespace

ConnectionListController::ConnectionListController(QuorvelCore& core, FlowListController& flowListController,
                                                   QObject* parent)
    : QObject(parent),
      core_(core),
      flowListController_(&flowListController),
      tableView_(new FlowTableView(*this)),
      model_(new FlowListModel(core.sharedStore(), this)),
      delegate_(new FlowListDelegate(this)),
      contextMenu_(new QMenu(tableView_)),
      animationTimer_(new QTimer(this)) {
    QTableView* table = tableView_;
    table->setModel(model_);
    table->setItemDelegate(delegate_);
    table->horizontalHeader()->hide();
    table->verticalHeader()->hide();
    table->horizontalHeader()->setStretchLastSection(true);
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table->verticalHeader()->setMinimumSectionSize(1);
    table->verticalHeader()->setDefaultSectionSize(FlowListDelegate::rowPitch);
    table->setShowGrid(false);
    table->setWordWrap(false);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    table->setFrameShape(QFrame::NoFrame);
    table->setFocusPolicy(Qt::StrongFocus);
    table->setTabKeyNavigation(false);
    CommandRouter::shared().setPaneTarget(table, this);

    delegate_->setSpinnerFrame([this] { return spinnerFrame_; });
    delegate_->setSpinnerShown([this] {
        spinnerShown_ = true;
        if (!animationTimer_->isActive()) animationTimer_->start();
    });
    animationTimer_->setInterval(animationInterval);
    connect(animationTimer_, &QTimer::timeout, this, &ConnectionListController::animate);

    connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &ConnectionListController::selectionChanged);
    connect(model_, &QAbstractItemModel::modelAboutToBeReset, this, &ConnectionListController::rememberSelection);
    connect(model_, &QAbstractItemModel::modelReset, this, &ConnectionListController::restoreSelection);
    connect(model_, &QAbstractItemModel::rowsInserted, this, &ConnectionListController::rowsInserted);
    connect(table->verticalScrollBar(), &QScrollBar::valueChanged, this, &ConnectionListController::listScrolled);
    // Items held back say why in their tool tips.
    contextMenu_->setToolTipsVisible(true);
    connect(contextMenu_, &QMenu::aboutToShow, this, [this] { menuNeedsUpdate(contextMenu_); });
    connect(contextMenu_, &QMenu::aboutToHide, this, [this] {
        // The click stays known until the chosen item has run.
        // A menu opened again meanwhile keeps its own click.
        QTimer::singleShot(0, this, [this] {
            if (!contextMenu_->isVisible()) clickedRow_ = -1;
        });
    });
    listScrolled();
}

ConnectionListController::~ConnectionListController() {
    // The table may outlive this controller inside a window that is going: it must not call back.
    if (tableView_) {
        tableView_->selectionModel()->disconnect(this);
        tableView_->verticalScrollBar()->disconnect(this);
        tableView_->setModel(nullptr);
    }
}

QTableView* ConnectionListController::tableView() const {
    return tableView_.data();
}

std::vector<int> ConnectionListController::selectedRows() const {
    std::vector<int> rows;
    const QItemSelection selection = tableView_->selectionModel()->selection();
    for (const QItemSelectionRange& range : selection) {
        for (int row = range.top(); row <= range.bottom(); ++row) rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

void ConnectionListController::selectionChanged() {
    if (restoringSelection_) return;
    std::vector<int> rows = selectedRows();
    if (rows == lastSelection_) return;
    refreshRowsAround(lastSelection_, rows);
    lastSelection_ = std::move(rows);
    std::vector<std::shared_ptr<Flow>> flows;
    flows.reserve(lastSelection_.size());
    for (int row : lastSelection_) {
        if (const auto* flow = model_->flowAt(row)) flows.push_back(*flow);
    }
    core_.setSelectedFlows(std::move(flows));
    CommandRouter::shared().commandsChanged();
}

void ConnectionListController::refreshRowsAround(const std::vector<int>& before, const std::vector<int>& after) {
    const int count = model_->rowCount();
    if (count == 0) return;
    // Only rows on screen are asked for their rectangles: with every row selected, asking all of
    // them cost more than the rest of the selection change.
    int first = tableView_->rowAt(0);
    int last = tableView_->rowAt(tableView_->viewport()->height() - 1);
    if (first < 0) first = 0;
    if (last < 0) last = count - 1;
    QRegion region;
    for (const std::vector<int>* rows : {&before, &after}) {
        // A row's separator goes next to the selection: the row above a selected row changes too.
        const auto from = std::lower_bound(rows->begin(), rows->end(), first);
        const auto to = std::upper_bound(from, rows->end(), last + 1);
        for (auto row = from; row != to; ++row) {
            for (int r : {*row - 1, *row}) {
                if (r < 0 || r >= count) continue;
                region += tableView_->visualRect(model_->index(r, 0));
            }
        }
    }
    if (!region.isEmpty()) tableView_->viewport()->update(region.boundingRect());
}

void ConnectionListController::rememberSelection() {
    selectionBeforeReset_.clear();
    selectionBeforeReset_.reserve(lastSelection_.size());
    for (int row : lastSelection_) {
        if (const auto* flow = model_->flowAt(row)) selectionBeforeReset_.push_back((*flow)->id());
    }
}

void ConnectionListController::restoreSelection() {
    std::vector<int> rows;
    rows.reserve(selectionBeforeReset_.size());
    for (std::int64_t id : selectionBeforeReset_) {
        const int row = model_->rowOfFlow(id);
        if (row >= 0) rows.push_back(row);
    }
    selectionBeforeReset_.clear();
    std::sort(rows.begin(), rows.end());
    // One range per run of neighbouring rows: a thousand rows selected in one call.
    QItemSelection selection;
    for (std::size_t i = 0; i < rows.size();) {
        std::size_t j = i;
        while (j + 1 < rows.size() && rows[j + 1] == rows[j] + 1) ++j;
        selection.append(QItemSelectionRange(model_->index(rows[i], 0), model_->index(rows[j], 0)));
        i = j + 1;
    }
    restoringSelection_ = true;
    tableView_->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    restoringSelection_ = false;
    selectionChanged();
    if (flowListController_ && flowListController_->stickToNewest()) scrollToNewest();
}

void ConnectionListController::rowsInserted(const QModelIndex&, int, int last) {
    if (last + 1 != model_->rowCount()) return;
    if (!flowListController_ || !flowListController_->stickToNewest()) return;
    // However many flows arrive in one turn of the event loop, the list scrolls once.
    if (scrollPending_) return;
    scrollPending_ = true;
    QTimer::singleShot(0, this, [this] {
        scrollPending_ = false;
        if (flowListController_ && flowListController_->stickToNewest()) tableView_->scrollToBottom();
    });
}

void ConnectionListController::listScrolled() {
    if (!flowListController_) return;
    const QScrollBar* bar = tableView_->verticalScrollBar();
    flowListController_->setStickToNewest(bar->maximum() - bar->value() <= 0);
}

void ConnectionListController::scrollToNewest() {
    tableView_->scrollToBottom();
    listScrolled();
}

void ConnectionListController::animate() {
    ++spinnerFrame_;
    const int count = model_->rowCount();
    if (count == 0) {
        animationTimer_->stop();
        return;
    }
    const int height = tableView_->viewport()->height();
    int first = tableView_->rowAt(0);
    int last = tableView_->rowAt(height - 1);
    if (first < 0) first = 0;
    if (last < 0) last = count - 1;
    bool any = false;
    for (int row = first; row <= last; ++row) {
        const auto* flow = model_->flowAt(row);
        if (!flow) continue;
        // Only the spinner of the row.
        const QRect spinner = FlowListDelegate::spinnerRect(FlowListDelegate::statusElement(**flow), **flow,
                                                            tableView_->visualRect(model_->index(row, 0)));
        if (spinner.isEmpty()) continue;
        any = true;
        tableView_->viewport()->update(spinner.adjusted(-2, -2, 2, 2));
    }
    if (!any) animationTimer_->stop();
}

bool ConnectionListController::isAnimating() const {
    return animationTimer_->isActive();
}

std::vector<std::shared_ptr<Flow>> ConnectionListController::targetFlows() const {
    std::vector<int> rows;
    if (const int clicked = clickedRowAlone(); clicked >= 0) {
        rows.push_back(clicked);
    } else {
        rows = selectedRows();
    }
    std::vector<std::shared_ptr<Flow>> flows;
    flows.reserve(rows.size());
    for (int row : rows) {
        if (const auto* flow = model_->flowAt(row)) flows.push_back(*flow);
    }
    return flows;
}

std::vector<std::shared_ptr<Flow>> ConnectionListController::replayableFlows() const {
    std::vector<std::shared_ptr<Flow>> flows;
    for (auto& flow : targetFlows()) {
        if (isReplayable(*flow)) flows.push_back(flow);
    }
    return flows;
}

std::shared_ptr<Flow> ConnectionListController::firstTargetFlow() const {
    int row = clickedRowAlone();
    if (row < 0) {
        for (const QItemSelectionRange& range : tableView_->selectionModel()->selection()) {
            if (row < 0 || range.top() < row) row = range.top();
        }
    }
    const auto* flow = row >= 0 ? model_->flowAt(row) : nullptr;
    return flow ? *flow : nullptr;
}

bool ConnectionListController::canEditAndReplay() const {
    const auto first = firstTargetFlow();
    return first && isRequestBodyWhole(*first);
}

QString ConnectionListController::refusal(const QString& command) const {
    if (command == Commands::editAndReplay) {
        const auto first = firstTargetFlow();
        if (!first) return {};
        const auto shortfall = requestShortfall(*first);
        return shortfall ? heldBackWhy(*shortfall) : QString();
    }
    if (command != Commands::replay) return {};
    std::int64_t heldBack = 0;
    // The reason all held back share, if they all share one.
    std::optional<BodyShortfall::Kind> sharedKind;
    bool oneKind = true;
    std::optional<BodyShortfall> first;
    anyTargetFlow([&](const Flow& flow) {
        if (!isHttp(flow)) return false;
        auto shortfall = requestShortfall(flow);
        if (!shortfall) return false;
        ++heldBack;
        oneKind = oneKind && (!sharedKind || *sharedKind == shortfall->kind);
        sharedKind = shortfall->kind;
        if (!first) first = std::move(shortfall);
        return false;
    });
    if (heldBack == 0) return {};
    const bool forMemory = oneKind && sharedKind == BodyShortfall::Kind::notKept;
    if (!anyTargetFlow(isReplayable)) {
        if (heldBack == 1) return heldBackWhy(*first);
        return forMemory ? tr("The request bodies were not kept for want of memory, so they cannot be sent again.")
                         : tr("The request bodies are not all held, so they cannot be sent again.");
    }
    if (heldBack == 1) return tr("1 request is left out: %1.").arg(heldBackClause(*first));
    return forMemory ? tr("%1 requests are left out: their bodies were not kept for want of memory.").arg(countText(heldBack))
                     : tr("%1 requests are left out: their bodies are not all held.").arg(countText(heldBack));
}

bool ConnectionListController::anyTargetFlow(const std::function<bool(const Flow&)>& test) const {
    // Enabling asks this at every selection change: with every row selected, listing the target
    // flows first would cost as much as the change itself.
    const auto passes = [&](int row) {
        const auto* flow = model_->flowAt(row);
        return flow && test(**flow);
    };
    if (const int clicked = clickedRowAlone(); clicked >= 0) return passes(clicked);
    for (const QItemSelectionRange& range : tableView_->selectionModel()->selection()) {
        for (int row = range.top(); row <= range.bottom(); ++row) {
            if (passes(row)) return true;
        }
    }
    return false;
}

int ConnectionListController::clickedRowAlone() const {
    return clickedRow_ >= 0 && !tableView_->selectionModel()->isRowSelected(clickedRow_, {}) ? clickedRow_ : -1;
}

bool ConnectionListController::hasTargetFlows() const {
    return anyTargetFlow([](const Flow&) { return true; });
}

void ConnectionListController::deleteTargetFlows() {
    const auto flows = targetFlows();
    core_.store().removeFlows(flows);
    std::vector<std::shared_ptr<Flow>> selected;
    for (int row : selectedRows()) {
        if (const auto* flow = model_->flowAt(row)) selected.push_back(*flow);
    }
    core_.setSelectedFlows(std::move(selected));
}

void ConnectionListController::replay() {
    // Each request is copied here, on the main thread; the proxy queue gets only the copies, in row order.
    const auto flows = replayableFlows();
    std::vector<std::pair<std::string, std::string>> unsent; // URL, why
    for (const auto& flow : flows) {
        if (auto problem = core_.sendRequestThroughProxy(*flow->request())) {
            unsent.emplace_back(flow->request()->urlString(), std::move(*problem));
        }
    }
    if (unsent.empty()) return;
    if (flows.size() == 1) {
        showCriticalAlert(tableView_, tr("The request could not be sent."), QString::fromStdString(unsent[0].second));
        return;
    }
    // Each reason beside its URL, the first few of them: the rest went.
    constexpr std::size_t listed = 5;
    constexpr qsizetype urlLength = 100;
    QStringList lines;
    for (std::size_t i = 0; i < std::min(unsent.size(), listed); ++i) {
        QString url = QString::fromStdString(unsent[i].first);
        if (url.size() > urlLength) url = url.left(urlLength - 1) + QChar(0x2026);
        lines << url + QStringLiteral(": ") + QString::fromStdString(unsent[i].second);
    }
    if (unsent.size() > listed) {
        lines << tr("And %1 more.").arg(countText(static_cast<std::int64_t>(unsent.size() - listed)));
    }
    showCriticalAlert(tableView_,
                      tr("%1 of %2 requests could not be sent.")
                          .arg(countText(static_cast<std::int64_t>(unsent.size())),
                               countText(static_cast<std::int64_t>(flows.size()))),
                      lines.join(QStringLiteral("\n\n")));
}

void ConnectionListController::editAndReplay() {
    // The composer would send the request with an empty body under its recorded length.
    if (!canEditAndReplay()) return;
    const auto first = firstTargetFlow();
    CommandRouter::shared().send(Commands::composeNewFlow, CommandSender{nullptr, QVariant::fromValue(first->request())});
}

void ConnectionListController::openContextMenu(const QPoint& viewportPoint) {
    clickedRow_ = tableView_->rowAt(viewportPoint.y());
    contextMenu_->popup(tableView_->viewport()->mapToGlobal(viewportPoint));
}

void ConnectionListController::menuNeedsUpdate(QMenu* menu) {
    menu->clear();
    // This list's own commands go to it even while the focus is elsewhere; the rest travel the chain.
    auto add = [this, menu](const QString& title, const QString& command) {
        QAction* item = menu->addAction(title);
        item->setEnabled(canPerform(command) || CommandRouter::shared().targetFor(command));
        item->setToolTip(refusal(command));
        connect(item, &QAction::triggered, this, [this, command] {
            if (canPerform(command)) {
                perform(command, {});
            } else {
                CommandRouter::shared().send(command);
            }
        });
    };
    add(tr("Delete"), Commands::deleteFlows);
    menu->addSeparator();
    if (clickedRow_ >= 0) add(tr("Edit and Replay..."), Commands::editAndReplay);
    const std::size_t replayable = replayableFlows().size();
    // Held back for a body not held whole, Replay stays in sight, disabled, and says why.
    if (replayable == 1 || (replayable == 0 && anyTargetFlow(isHeldBack))) add(tr("Replay"), Commands::replay);
    if (replayable > 1) add(tr("Replay %1 Requests").arg(countText(static_cast<std::int64_t>(replayable))), Commands::replay);
    menu->addSeparator();
    add(tr("Compose New..."), Commands::composeNewFlow);
}

bool ConnectionListController::canPerform(const QString& command) const {
    if (command == Commands::deleteFlows) return true;
    if (command == Commands::replay) return anyTargetFlow(isReplayable);
    if (command == Commands::editAndReplay) {
        // Editing opens the composer: only where something composes.
        return canEditAndReplay() && CommandRouter::shared().targetFor(Commands::composeNewFlow) != nullptr;
    }
    return false;
}

void ConnectionListController::perform(const QString& command, const CommandSender&) {
    if (command == Commands::deleteFlows) {
        deleteTargetFlows();
    } else if (command == Commands::replay) {
        replay();
    } else if (command == Commands::editAndReplay) {
        editAndReplay();
    }
}

} // namespace Quorvel
