/*
 * Builds a short caption whose colour is worked out once, from the label's palette at
 * construction.
 */
#include "Quorvel/Controllers/Main/Single/Inspector/PlaceholderText.h"

#include "Quorvel/Util/Colors.h"
#include "Quorvel/Util/ControlFactories.h"

#include <QLabel>
#include <QVBoxLayout>

namespace Quorvel {

EmptyStateLabel::EmptyStateLabel(const QString& text, QWidget* parent)
    : QWidget(parent), label_(makeLabel(text, ControlSize::regular, this)) {
    label_->setFont(Fonts::systemFont(ControlSize::small, FontWeight::bold));
    QPalette palette = label_->palette();
    QColor dimmed = secondaryLabelColor(palette);
    // Scales the alpha the colour already has, so an alpha of 0.5 becomes 0.3 and the hue stays
    // the same.
    dimmed.setAlphaF(dimmed.alphaF() * 0.6); // tertiary: a step dimmer than secondary text
    palette.setColor(QPalette::WindowText, dimmed);
    label_->setPalette(palette);
    // A narrow host clips the caption rather than growing.
    label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    label_->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    auto* layout = new QVBoxLayout(this);
    // Two pixels above and below the text; with the fixed vertical policy the widget stays at that
    // height in a taller host.
    layout->setContentsMargins(0, 2, 0, 2);
    layout->setSpacing(0);
    layout->addWidget(label_);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

} // namespace Quorvel
