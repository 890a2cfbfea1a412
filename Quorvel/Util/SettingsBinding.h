#pragma once

#include <QString>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

class QAbstractButton;
class QComboBox;
class QLineEdit;
class QWidget;

namespace Quorvel {

class Settings;

// Keeps a control and a setting in step, both ways where the control edits the value. The
// bindings end with the control or the settings object, whichever goes first.
namespace SettingsBinding {

// The button is checked while the boolean setting is true (false with `negate`); toggling it
// stores the value (negated back with `negate`). An absent value reads as false.
void bindChecked(QAbstractButton* button, Settings& settings, std::string_view key, bool negate = false);

// The widget is enabled while the boolean setting is true (false with `negate`).
void bindEnabled(QWidget* widget, Settings& settings, std::string_view key, bool negate = false);
// For a choice kept as an integer (a radio button per value): the button is checked while the
// setting holds `value`, and checking it stores `value` as an integer.
void bindCheckedToValue(QAbstractButton* button, Settings& settings, std::string_view key, std::int64_t value);
// The widget is enabled while the integer setting holds `value`.
void bindEnabledToValue(QWidget* widget, Settings& settings, std::string_view key, std::int64_t value);

// The pop-up shows the item whose data (its tag) equals the integer setting, and choosing an item
// stores its tag: titles may stand in any order. A value no item carries shows no item.
void bindSelectedTag(QComboBox* popUp, Settings& settings, std::string_view key);

// Text in a field becomes a setting's value, or nothing when the text is refused.
using TextParser = std::function<std::optional<QVariant>(const QString& text)>;
// A setting's value as the field shows it.
using TextFormatter = std::function<QString(const QVariant& value)>;

// The field shows the setting and commits when the user presses Return or leaves it, never per
// keystroke: text `parse` accepts is stored, and `committed` runs when that changed the setting;
// refused text is not stored, and the field shows the setting again. While the user edits, a
// change of the setting elsewhere does not overwrite the text.
void bindText(QLineEdit* field, Settings& settings, std::string_view key, TextParser parse, TextFormatter format,
              std::function<void()> committed = {});

} // namespace SettingsBinding

} // namespace Quorvel
