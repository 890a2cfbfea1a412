#include "Quorvel/Controllers/FlowList/MemoryNoticeController.h"

#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Util/Alerts.h"
#include "Quorvel/Util/ControlFactories.h"
#include "Quorvel/Util/KVObservation.h"
#include "Quorvel/Views/FilledBox.h"

#include <QLabel>
#include <QVBoxLayout>

namespace Quorvel {

MemoryNoticeController::MemoryNoticeController(FlowStore& store, QObject* parent) : QObject(parent), store_(store) {}

MemoryNoticeController::~MemoryNoticeController() {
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
    observation_ = KVObservation::withTarget(&store_, {QStringLiteral("keepsBodies"), QStringLiteral("unrecordedFlows")},
                                             KVOption::Initial, false, this, &MemoryNoticeController::shortageChanged);
    return view_;
}

QString MemoryNoticeController::noticeText(std::int64_t unrecorded) {
    QString shortage = tr("Memory is short, so new flows are recorded without their bodies");
    if (unrecorded == 1) shortage += tr(", and 1 exchange was not recorded at all");
    if (unrecorded > 1) shortage += tr(", and %1 exchanges were not recorded at all").arg(unrecorded);
    return shortage + tr(". Free memory with Clear Flows (Ctrl+K) or by deleting flows; recording resumes once it is free.");
}

void MemoryNoticeController::shortageChanged() {
    if (!view_) return;
    const bool isShort = !store_.keepsBodies();
    if (isShort) label_->setText(noticeText(store_.unrecordedFlows()));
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
    if (unrecorded > 1) text += tr(" %1 exchanges were not recorded while it was short.").arg(unrecorded);
    logAlert(text, QString());
}

} // namespace Quorvel
