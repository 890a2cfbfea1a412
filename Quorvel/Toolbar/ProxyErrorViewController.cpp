#include "Quorvel/Toolbar/ProxyErrorViewController.h"

#include "Quorvel/Util/ControlFactories.h"

#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>

namespace Quorvel {

ProxyErrorViewController::ProxyErrorViewController(QWidget* parent)
    : QWidget(parent), error_(tr("No errors")), errorTextField_(makeLabel(error_, ControlSize::regular, this)) {
    errorTextField_->setWordWrap(true);
    errorTextField_->setMaximumWidth(360);
    // The message is the system's; users copy it into searches and reports.
    errorTextField_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->addWidget(errorTextField_);
}

void ProxyErrorViewController::setError(const QString& error) {
    error_ = error;
    errorTextField_->setText(error);
    // Wrapped only when longer than the widest the popover grows.
    errorTextField_->setMinimumWidth(std::min(errorTextField_->maximumWidth(),
                                              errorTextField_->fontMetrics().horizontalAdvance(error) + 2));
    adjustSize();
}

} // namespace Quorvel
