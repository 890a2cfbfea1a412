#include "Quorvel/Controllers/Main/Single/MessageView/OverrideAlertView.h"

#include "Quorvel/Util/Colors.h"
#include "Quorvel/Util/ControlFactories.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace Quorvel {

OverrideAlertView::OverrideAlertView(const QString& alert, const QString& buttonTitle, std::function<void()> action,
                                     QWidget* parent)
    : FilledBox(Colors::infoBackground, parent),
      alertLabel_(makeLabel(alert, ControlSize::regular, this)),
      overrideButton_(makePushButton(buttonTitle, std::move(action), this)) {
    alertLabel_->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    alertLabel_->setWordWrap(true);
    alertLabel_->setFont(Fonts::systemFont(ControlSize::regular, FontWeight::bold));
    QPalette palette = alertLabel_->palette();
    palette.setColor(QPalette::WindowText, secondaryLabelColor(palette));
    alertLabel_->setPalette(palette);

    auto* buttonRow = new QHBoxLayout;
    buttonRow->setContentsMargins(24, 0, 24, 0);
    buttonRow->addStretch(1);
    buttonRow->addWidget(overrideButton_);
    buttonRow->addStretch(1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 0, 10, 0);
    layout->setSpacing(12);
    layout->addStretch(1);
    layout->addWidget(alertLabel_);
    layout->addLayout(buttonRow);
    layout->addStretch(1);
}

} // namespace Quorvel
