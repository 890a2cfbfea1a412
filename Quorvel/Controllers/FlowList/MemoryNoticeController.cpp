/*
 * Keeps a bar that is hidden until the store stops keeping bodies. Changes of the store's two
 * observed properties lead to shortageChanged, which updates the text, then shows or hides the bar
 * and logs when the state flips. The bar's own resize and show events lead to fitHeight, which
 * sets its height for the wrapped text.
 */
#include "Quorvel/Controllers/FlowList/MemoryNoticeController.h"

#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Util/Alerts.h"
#include "Quorvel/Util/ControlFactories.h"
#include "Quorvel/Util/CountText.h"
#include "Quorvel/Util/KVObservation.h"
#include "Quorvel/Views/FilledBox.h"

#include <QEvent>
#include <QLabel>
#include <QVBoxLayout>

namespace Quorvel {

MemoryNoticeController::MemoryNoticeController(FlowStore& store, QObject* parent) : QObject(parent), store_(store) {}

MemoryNoticeController::~MemoryNoticeController() {
    // The observation calls into this object and goes first. A bar that was never placed has no
    // parent to delete it.
    observation_.reset();
    if (view_ && !view_->parent()) delete view_.data();
}

QWidget* MemoryNoticeController::view() {
    if (view_) return view_;
    view_ = new FilledBox(Colors::infoBackground);
    label_ = makeLabel(QString(), ControlSize::small, view_);
    label_->setWordWrap(true);
    auto* layout = new QVBoxLayout(view_);
    layout->setContentsMargins(10, 6, 10, 6);
    layout->addWidget(label_);
    view_->hide();
    // The split view gives a pane the height it had, and a wrapped label asks for less than its
    // lines take at a narrow width: the bar takes the height of its text at its width.
    view_->installEventFilter(this);
    // Comes last because the Initial option calls shortageChanged at once, which needs the label
    // and may show the bar straight away if memory is already short.
    observation_ = KVObservation::withTarget(&store_, {QStringLiteral("keepsBodies"), QStringLiteral("unrecordedFlows")},
                                             KVOption::Initial, false, this, &MemoryNoticeController::shortageChanged);
    return view_;
}

// Zero adds no clause about exchanges, one has its own singular wording, and larger numbers are
// formatted by countText.
QString MemoryNoticeController::noticeText(std::int64_t unrecorded) {
    QString shortage = tr("Memory is short, so new flows are recorded without their bodies");
    if (unrecorded == 1) shortage += tr(", and 1 exchange was not recorded at all");
    if (unrecorded > 1) shortage += tr(", and %1 exchanges were not recorded at all").arg(countText(unrecorded));
    return shortage + tr(". Free memory with Clear Flows (Ctrl+K) or by deleting flows; recording resumes once it is free.");
}

bool MemoryNoticeController::eventFilter(QObject* watched, QEvent* event) {
    // The event is only watched: it still goes on to the bar.
    if (watched == view_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) fitHeight();
    return QObject::eventFilter(watched, event);
}

// Setting the height causes another resize event, which comes back here through the filter; the
// comparison with the current height ends that loop. A bar without a width has not been laid out
// and is left alone.
void MemoryNoticeController::fitHeight() {
    if (!view_ || view_->width() <= 0) return;
    const int height = view_->heightForWidth(view_->width());
    if (height > 0 && height != view_->height()) view_->setFixedHeight(height);
}

void MemoryNoticeController::shortageChanged() {
    if (!view_) return;
    const bool isShort = !store_.keepsBodies();
    if (isShort) {
        const QString text = noticeText(store_.unrecordedFlows());
        // A growing count of unrecorded exchanges changes the text while the bar is up, and longer
        // text can wrap onto another line.
        if (label_->text() != text) {
            label_->setText(text);
            fitHeight();
        }
    }
    // Past this point the state has flipped, so each shortage is logged once at its start and once
    // at its end, however often the count changes between them.
    if (isShort == shown_) return;
    shown_ = isShort;
    view_->setVisible(isShort);
    if (isShort) {
        logAlert(label_->text(), QString());
        return;
    }
    QString text = tr("Memory is free again: new flows are recorded with their bodies.");
    const std::int64_t unrecorded = store_.unrecordedFlows();
    if (unrecorded == 1) text += tr(" 1 exchange was not recorded while it was short.");
    // Only logged, for whoever reads logs: plain digits.
    if (unrecorded > 1) text += tr(" %1 exchanges were not recorded while it was short.").arg(unrecorded);
    logAlert(text, QString());
}

} // namespace Quorvel
