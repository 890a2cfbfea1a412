/*
 * Builds the strip on the first call of view() and then keeps it current through observations of
 * the store's two counts and of stickToNewest. Count changes only request an update, and a single
 * deferred call writes the label. The toggle does not decide its own state: a click goes to the
 * flow list controller, and the observed property sets the button.
 */
#include "Quorvel/Controllers/FlowList/FlowListToolbarController.h"

#include "CoreTolvan/Util/DispatchQueue.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/Controllers/FlowList/FlowListController.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Util/ControlFactories.h"
#include "Quorvel/Util/CountText.h"
#include "Quorvel/Util/KVObservation.h"
#include "Quorvel/Util/NamedImages.h"

#include <QLabel>
#include <QToolButton>

#include <algorithm>

namespace Quorvel {

// The strip lays its two controls out itself, giving the label a fixed size: a new count then
// changes only the label's pixels, never the layout of the pane (the count changes with every flow).
class FlowListToolbarController::Strip : public QWidget {
public:
    explicit Strip(FlowListToolbarController& owner) : owner_(owner) {}

protected:
    // In a strip 320 wide with a toggle 24 wide, the toggle goes to x 290 and the label gets 290 -
    // 14 = 276 from x 10, ending 4 before the toggle. The width is held at zero when the strip is
    // too narrow.
    void resizeEvent(QResizeEvent*) override {
        QToolButton* toggle = owner_.nowToggler_;
        QLabel* label = owner_.flowCountLabel_;
        if (!toggle || !label) return;
        toggle->move(width() - 6 - toggle->width(), (height() - toggle->height()) / 2);
        label->setFixedSize(std::max(0, toggle->x() - 10 - 4), height());
        label->move(10, 0);
    }

private:
    FlowListToolbarController& owner_;
};

FlowListToolbarController::FlowListToolbarController(QuorvelCore& core, FlowListController& flowListController,
                                                     QObject* parent)
    : QObject(parent), core_(core), flowListController_(&flowListController) {}

FlowListToolbarController::~FlowListToolbarController() {
    // The observations call into this object and go first. The strip is deleted here only if
    // nobody has placed it; otherwise its parent widget deletes it.
    observations_.clear();
    if (view_ && !view_->parent()) delete view_.data();
}

QWidget* FlowListToolbarController::view() {
    if (view_) return view_;
    view_ = new Strip(*this);
    view_->setFixedHeight(stripHeight);
    flowCountLabel_ = makeLabel(QString(), ControlSize::small, view_);

    nowToggler_ = new QToolButton(view_);
    nowToggler_->setCheckable(true);
    nowToggler_->setAutoRaise(true);
    // A click leaves the keyboard focus in the table, whose selected row is drawn emphasized only
    // while it has focus.
    nowToggler_->setFocusPolicy(Qt::NoFocus);
    nowToggler_->setToolTip(tr("Follow the newest flow"));
    // The "on" image is tinted with the toggle colour.
    QIcon icon;
    const QIcon off = NamedImages::tintedIcon(QStringLiteral("FollowNewest"));
    const QIcon on = NamedImages::tintedIcon(QStringLiteral("FollowNewest"), toggleOnTintColor());
    for (const QSize& size : {QSize(16, 16), QSize(32, 32)}) {
        icon.addPixmap(off.pixmap(size), QIcon::Normal, QIcon::Off);
        icon.addPixmap(on.pixmap(size), QIcon::Normal, QIcon::On);
    }
    nowToggler_->setIcon(icon);
    // No layout sizes the button, and the strip positions it by its current size.
    nowToggler_->adjustSize();
    connect(nowToggler_, &QToolButton::clicked, this, &FlowListToolbarController::toggleNow);

    // Both counts are watched because either can change alone: a new flow that the filters hide
    // raises only the total.
    FlowStore& store = core_.store();
    observations_.push_back(KVObservation::withTarget(&store, {"filteredFlows.objcValues.@count"}, KVOption::none,
                                                      true, this, &FlowListToolbarController::flowCountChanged));
    observations_.push_back(KVObservation::withTarget(&store, {"flows.objcValues.@count"}, KVOption::none, true, this,
                                                      &FlowListToolbarController::flowCountChanged));
    if (flowListController_) {
        QPointer<FlowListToolbarController> self(this);
        QPointer<FlowListController> owner = flowListController_;
        observations_.push_back(std::make_unique<KVObservation>(
            owner.data(), QStringList{"stickToNewest"}, KVOption::Initial, true, [self, owner](const KVChange&) {
                // setChecked does not emit clicked, so following the property here does not run
                // toggleNow again. The guarded pointers cover either controller being gone.
                if (self && owner && self->nowToggler_) self->nowToggler_->setChecked(owner->stickToNewest());
            }));
    }
    // The count observations are made without the Initial option, so the first text is requested
    // here.
    flowCountChanged();
    return view_;
}

// Equal numbers give the short form, such as "1 flow". When filters hide the only flow, the longer
// form is used with the singular noun.
QString FlowListToolbarController::flowCountText(std::size_t listed, std::size_t total) {
    if (total == 0) return tr("No flows");
    // The noun follows the total, not the listed number.
    const QString noun = total == 1 ? tr("flow") : tr("flows");
    if (listed == total) return QStringLiteral("%1 %2").arg(countText(static_cast<std::int64_t>(listed)), noun);
    return QStringLiteral("%1 of %2 %3")
        .arg(countText(static_cast<std::int64_t>(listed)), countText(static_cast<std::int64_t>(total)), noun);
}

// The flag lets the first change of a batch schedule the update and the rest pass through. The
// counts are read when the deferred call runs, so it shows the later changes as well.
void FlowListToolbarController::flowCountChanged() {
    if (!flowCountLabel_ || countUpdatePending_) return;
    countUpdatePending_ = true;
    CoreTolvan::MainQueue::afterCurrentBatch([self = QPointer<FlowListToolbarController>(this)] {
        if (!self) return;
        // Cleared before the label is checked, so that leaving early does not block later updates.
        self->countUpdatePending_ = false;
        if (!self->flowCountLabel_) return;
        const FlowStore& store = self->core_.store();
        self->flowCountLabel_->setText(flowCountText(store.filteredFlows().count(), store.flows().count()));
    });
}

void FlowListToolbarController::toggleNow() {
    if (!flowListController_) return;
    // The click has already flipped the button, so checked means the user has just asked to
    // follow. The button is switched back at once, and the stickToNewest observation checks it
    // again when the table reports its end.
    if (nowToggler_->isChecked()) {
        // On again only once the list has reached its end.
        nowToggler_->setChecked(false);
        flowListController_->scrollToNewest();
    } else {
        flowListController_->setStickToNewest(false);
    }
}

} // namespace Quorvel
