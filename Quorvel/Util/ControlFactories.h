#pragma once

#include "Quorvel/Util/Fonts.h"

#include <QColor>
#include <QString>
#include <QVariant>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QWidget;

namespace Quorvel {

class CommandTarget;

// Every control built in code comes from here, so they all look alike.

// A label that cannot be edited or selected, without frame or background, in the system font of
// the control size.
QLabel* makeLabel(const QString& text, ControlSize size = ControlSize::regular, QWidget* parent = nullptr);

// A push button that sends `command` when clicked: to `target` when one is given, else through
// the command router to the first target that performs it.
QPushButton* makePushButton(const QString& title, const QString& command, CommandTarget* target = nullptr,
                            QWidget* parent = nullptr);
// A push button that calls `action`.
QPushButton* makePushButton(const QString& title, std::function<void()> action, QWidget* parent = nullptr);

// A checkbox in the system font of the control size; with a colour, its title is drawn in it.
QCheckBox* makeCheckbox(const QString& title, ControlSize size = ControlSize::regular,
                        std::optional<QColor> color = std::nullopt, QWidget* parent = nullptr);

// A pop-up of titles, each carrying its value (item data); nothing is chosen explicitly, so the
// first shows.
QComboBox* makePopUpButton(const std::vector<std::pair<QString, QVariant>>& items, QWidget* parent = nullptr);
// The same for enumeration values, kept as their underlying integers.
template <typename Enum>
QComboBox* makePopUpButton(const std::vector<std::pair<QString, Enum>>& items, QWidget* parent = nullptr) {
    std::vector<std::pair<QString, QVariant>> values;
    values.reserve(items.size());
    for (const auto& [title, value] : items) values.emplace_back(title, QVariant::fromValue(static_cast<qlonglong>(value)));
    return makePopUpButton(values, parent);
}

// The control size a widget was made for (regular unless set).
void setControlSize(QWidget* widget, ControlSize size);
ControlSize controlSize(const QWidget* widget);

// The title of a recessed (flat) button: at the mini size bold, otherwise extra-light and two
// points under the control size's font size, in the "recessButtonTitle" colour.
void setRecessTitle(QAbstractButton* button, const QString& title);

// The tint of a toggle's "on" image (red 0.22, green 0.5, blue 0.95).
const QColor& toggleOnTintColor();

} // namespace Quorvel
