/*
 * Keeps a panel's list of flows in step with a chosen scope while the panel is visible. Showing
 * the panel or choosing in the pop-up runs flowScopeDidChange, which swaps the single Subscription
 * for a new one; hiding the panel drops it. flows and indexOfFlow answer from that Subscription
 * and hold no list of their own. Changes reach the panel through flowDidInsert, flowDidRemove and
 * flowsDidReset, and the Subscription is up to date whenever one of these is called from here.
 */
#include "Quorvel/Toolbar/FlowScopedPanelController.h"

#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Util/ControlFactories.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <unordered_map>

namespace Quorvel {

// The scope followed while the panel shows: the store's dictionary (All, Listed) or the core's
// selection (Selected, with its own id index).
struct FlowScopedPanelController::Subscription {
    FlowScopeChoice scope = FlowScopeChoice::all;
    // Null for the selected scope; indexOfFlow tells the two sources apart by it.
    FlowStore::FlowDictionary* dictionary = nullptr; // the store's, which outlives the panel
    std::uint64_t observerId = 0;
    QMetaObject::Connection selectionConnection;
    // Flow id to position in the core's selection; filled only for the selected scope.
    std::unordered_map<std::int64_t, std::size_t> selectionIndex;

    // Ends the callbacks along with the object, which they depend on: they capture the panel, and
    // the selection's also points at this Subscription. Disconnecting a connection that was never
    // made does nothing.
    ~Subscription() {
        if (dictionary) dictionary->removeObserver(observerId);
        QObject::disconnect(selectionConnection);
    }

    // Rebuilt whole, as one change of selection can shift every position. Should an id come twice,
    // emplace keeps the first position.
    void indexSelection(const std::vector<std::shared_ptr<Flow>>& flows) {
        selectionIndex.clear();
        selectionIndex.reserve(flows.size());
        for (std::size_t i = 0; i < flows.size(); ++i) selectionIndex.emplace(flows[i]->id(), i);
    }
};

FlowScopedPanelController::FlowScopedPanelController(QuorvelCore& core, QWidget* parent)
    : QWidget(parent), core_(core) {}

// Defined here, where Subscription is a complete type, so that destroying subscription_ runs the
// unsubscribing above.
FlowScopedPanelController::~FlowScopedPanelController() = default;

QString FlowScopedPanelController::title(FlowScopeChoice scope) {
    switch (scope) {
    case FlowScopeChoice::listed:
        return QStringLiteral("Listed");
    case FlowScopeChoice::selected:
        return QStringLiteral("Selected");
    case FlowScopeChoice::all:
        return QStringLiteral("All");
    }
    // Reached only by a value outside the enumeration.
    return {};
}

// Made at the first call, and the same widget is returned afterwards. It has no parent until
// loadView puts it in the header's layout.
QComboBox* FlowScopedPanelController::flowScopeSelectionButton() {
    if (!flowScopeSelectionButton_) {
        flowScopeSelectionButton_ = makePopUpButton<FlowScopeChoice>({{title(FlowScopeChoice::selected), FlowScopeChoice::selected},
                                                                      {title(FlowScopeChoice::listed), FlowScopeChoice::listed},
                                                                      {title(FlowScopeChoice::all), FlowScopeChoice::all}});
        flowScopeSelectionButton_->setObjectName(QStringLiteral("flowScopeSelectionButton"));
        flowScopeSelectionButton_->setFrame(false);
        setControlSize(flowScopeSelectionButton_, ControlSize::small);
        flowScopeSelectionButton_->setFont(Fonts::systemFont(ControlSize::small));
        flowScopeSelectionButton_->setCurrentIndex(
            flowScopeSelectionButton_->findData(QVariant::fromValue(static_cast<qlonglong>(defaultFlowScope()))));
        // activated comes only from the user's choice, so setting the first index above starts no
        // subscription. It also comes when the current item is chosen again, which then subscribes
        // anew and resets the list.
        connect(flowScopeSelectionButton_, &QComboBox::activated, this, &FlowScopedPanelController::flowScopeDidChange);
    }
    return flowScopeSelectionButton_;
}

FlowScopedPanelController::FlowScopeChoice FlowScopedPanelController::flowScope() const {
    // Before the pop-up exists there is no choice to read, so the default stands.
    if (!flowScopeSelectionButton_) return defaultFlowScope();
    return static_cast<FlowScopeChoice>(flowScopeSelectionButton_->currentData().toLongLong());
}

// Builds the header and puts the content below it. The header's least width counts the pop-up
// twice, since a centred title needs the same room on both sides: a title of 100 and a pop-up of
// 80 give 100 + 2 * (80 + 4) + 20 = 288.
void FlowScopedPanelController::loadView() {
    auto* header = new QWidget;
    header->setFixedHeight(headerHeight);
    titleLabel_ = makeLabel(title());
    titleLabel_->setAlignment(Qt::AlignCenter);
    // The title is centred in the whole header; the pop-up keeps 10 from the right edge and at
    // least 4 from the title.
    auto* grid = new QGridLayout(header);
    grid->setContentsMargins(10, 0, 10, 0);
    grid->setHorizontalSpacing(4);
    // Both widgets share row 0: the title spans all three columns and the pop-up sits in the last,
    // so the pop-up does not push the title off centre.
    grid->addWidget(titleLabel_, 0, 0, 1, 3, Qt::AlignCenter);
    grid->addWidget(flowScopeSelectionButton(), 0, 2, Qt::AlignRight | Qt::AlignVCenter);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    // Wide enough that the centred title keeps clear of the pop-up on both sides.
    header->setMinimumWidth(titleLabel_->sizeHint().width() +
                            2 * (flowScopeSelectionButton()->sizeHint().width() + grid->horizontalSpacing()) +
                            grid->contentsMargins().left() + grid->contentsMargins().right());

    contentView_ = makeContentView();
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    stack->addWidget(header);
    stack->addWidget(contentView_);
}

// Gives a reference to the source's own list, not a copy, so its contents change with the scope's
// flows. With no subscription it is a static empty list, which outlives the call.
const std::vector<std::shared_ptr<Flow>>& FlowScopedPanelController::flows() const {
    static const std::vector<std::shared_ptr<Flow>> none;
    if (!subscription_) return none;
    switch (subscription_->scope) {
    case FlowScopeChoice::selected:
        return core_.selectedFlows();
    case FlowScopeChoice::listed:
    case FlowScopeChoice::all:
        return subscription_->dictionary->values();
    }
    return none;
}

// The position is the one in flows(). The dictionary keeps its own index by id, while the
// selection is looked up in the one built by indexSelection.
std::optional<std::size_t> FlowScopedPanelController::indexOfFlow(std::int64_t id) const {
    if (subscription_ && subscription_->dictionary) {
        const auto& map = subscription_->dictionary->keyIndexMap();
        if (auto found = map.find(id); found != map.end()) return found->second;
        return std::nullopt;
    }
    if (subscription_) {
        if (auto found = subscription_->selectionIndex.find(id); found != subscription_->selectionIndex.end())
            return found->second;
    }
    return std::nullopt;
}

void FlowScopedPanelController::flowScopeDidChange() {
    // The old subscription goes first, so the panel never gets changes from two scopes at once.
    subscription_.reset();
    auto subscription = std::make_unique<Subscription>();
    subscription->scope = flowScope();
    // The lambda needs a pointer that survives the move into subscription_: the move passes on
    // ownership, and the object stays where it is.
    Subscription* raw = subscription.get();
    if (subscription->scope == FlowScopeChoice::selected) {
        raw->indexSelection(core_.selectedFlows());
        raw->selectionConnection = connect(&core_, &QuorvelCore::selectedFlowsChanged, this, [this, raw] {
            // The index comes before the reset, so a lookup made during flowsDidReset finds the
            // new positions.
            raw->indexSelection(core_.selectedFlows());
            flowsDidReset();
        });
    } else {
        FlowStore& store = core_.store();
        raw->dictionary = subscription->scope == FlowScopeChoice::all ? &store.flows() : &store.filteredFlows();
        raw->observerId = raw->dictionary->addObserver([this](const CoreTolvan::OrderedDictionaryChange& change) {
            switch (change.kind) {
            case CoreTolvan::OrderedDictionaryChange::Kind::insertion:
                flowDidInsert(change.index);
                break;
            case CoreTolvan::OrderedDictionaryChange::Kind::removal:
                flowDidRemove(change.index);
                break;
            case CoreTolvan::OrderedDictionaryChange::Kind::replacement:
                // A replaced flow is passed on as a reset of the whole list, not as a removal and
                // an insertion.
                flowsDidReset();
                break;
            }
        });
    }
    // Stored before the reset is announced: until then flows() gives the empty list, and a
    // subclass reading it in flowsDidReset would show nothing.
    subscription_ = std::move(subscription);
    flowsDidReset();
}

// Calls none of the change methods. From here flows() is empty and indexOfFlow finds nothing until
// flowScopeDidChange subscribes again.
void FlowScopedPanelController::stopFollowing() {
    // Hidden, the panel shows nothing and holds no flow: a copy of the list would keep flows
    // deleted or cleared meanwhile, and their bodies, in memory.
    subscription_.reset();
}

// Qt can send a show event to a widget already shown, as when a minimised window comes back; a
// subscription still in place is then kept.
void FlowScopedPanelController::showEvent(QShowEvent* event) {
    // The list is current before anything of the panel is painted.
    if (!subscription_) flowScopeDidChange();
    QWidget::showEvent(event);
}

void FlowScopedPanelController::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    stopFollowing();
}

} // namespace Quorvel
