/*
 * Creates labels, buttons, checkboxes and pop-ups with the application's fonts and colours. The
 * control size travels with a widget as a dynamic property, written by setControlSize and read
 * back by controlSize, for example when setRecessTitle chooses its font. A widget given a parent
 * belongs to it; without one the caller has to take ownership.
 */
#include "Quorvel/Util/ControlFactories.h"

#include "Quorvel/App/CommandRouter.h"
#include "Quorvel/Util/Colors.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPalette>
#include <QPointer>
#include <QPushButton>
#include <QStandardItemModel>

namespace Quorvel {

namespace {

const char* const controlSizeProperty = "tolvanControlSize";

} // namespace

void setControlSize(QWidget* widget, ControlSize size) {
    widget->setProperty(controlSizeProperty, static_cast<int>(size));
}

ControlSize controlSize(const QWidget* widget) {
    const QVariant value = widget->property(controlSizeProperty);
    // A widget that had no size set yields an invalid variant, which reads as regular.
    return value.isValid() ? static_cast<ControlSize>(value.toInt()) : ControlSize::regular;
}

QLabel* makeLabel(const QString& text, ControlSize size, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    label->setFrameShape(QFrame::NoFrame);
    label->setAutoFillBackground(false);
    setControlSize(label, size);
    label->setFont(Fonts::labelFont(size));
    return label;
}

QPushButton* makePushButton(const QString& title, const QString& command, CommandTarget* target, QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    button->setProperty("command", command);
    QPointer<QPushButton> weak(button);
    // With the button as context, the connection ends when the button is destroyed. The target is
    // captured as a plain pointer and must live as long as the button can be clicked.
    QObject::connect(button, &QPushButton::clicked, button, [weak, command, target] {
        const CommandSender sender{weak.data(), {}};
        if (target) {
            target->perform(command, sender);
        } else {
            CommandRouter::shared().send(command, sender);
        }
    });
    return button;
}

QPushButton* makePushButton(const QString& title, std::function<void()> action, QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    // The action must hold a callable: calling an empty std::function throws.
    QObject::connect(button, &QPushButton::clicked, button, [action = std::move(action)] { action(); });
    return button;
}

QCheckBox* makeCheckbox(const QString& title, ControlSize size, std::optional<QColor> color, QWidget* parent) {
    auto* box = new QCheckBox(title, parent);
    setControlSize(box, size);
    box->setFont(Fonts::systemFont(size));
    if (color) {
        QPalette palette = box->palette();
        palette.setColor(QPalette::WindowText, *color);
        // Both text roles get the colour, so it shows whichever of the two the style draws the
        // title with.
        palette.setColor(QPalette::ButtonText, *color);
        box->setPalette(palette);
    }
    return box;
}

QComboBox* makePopUpButton(const std::vector<std::pair<QString, QVariant>>& items, QWidget* parent) {
    auto* popUp = new QComboBox(parent);
    for (const auto& [title, value] : items) popUp->addItem(title, value);
    return popUp;
}

void setRecessTitle(QAbstractButton* button, const QString& title) {
    const ControlSize size = controlSize(button);
    qreal pixels = Fonts::systemFontSize(size);
    FontWeight weight = FontWeight::semibold;
    // Regular gives 13 - 2 = 11 pixels and small 11 - 2 = 9, both light; mini keeps its 9 pixels
    // and semibold, which drawnWeight turns into bold. The size has to be set on the button before
    // this call, or regular is assumed.
    if (size != ControlSize::mini) {
        weight = FontWeight::light;
        pixels -= 2;
    }
    button->setFont(Fonts::systemFont(pixels, weight));
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, color(Colors::recessButtonTitle));
    palette.setColor(QPalette::WindowText, color(Colors::recessButtonTitle));
    button->setPalette(palette);
    button->setText(title);
}

const QColor& toggleOnTintColor() {
    static const QColor tint = QColor::fromRgbF(0.22f, 0.5f, 0.95f, 1.0f);
    return tint;
}

} // namespace Quorvel
