#pragma once

#include <string_view>

class QAbstractButton;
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

} // namespace SettingsBinding

} // namespace Quorvel
