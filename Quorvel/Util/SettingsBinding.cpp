/*
 * Copies setting values into controls and control edits back into the settings. A binding shows
 * the current value first, then follows Settings::valueChanged for its own key; controls that edit
 * also connect a signal of theirs back to the store. Using the control as context for one
 * direction and the settings object for the other makes Qt drop a connection when either end dies.
 * The lambdas own a copy of the key, since the caller's string_view may not outlive the call.
 * Echoes are stopped by comparing before writing, or by listening only to the user's own actions.
 */
#include "Quorvel/Util/SettingsBinding.h"

#include "Quorvel/App/Settings.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QPointer>

#include <string>

namespace Quorvel {

namespace SettingsBinding {

namespace {

bool readBool(const Settings& settings, const std::string& key) {
    return settings.value(DefaultsKey<bool>{key});
}

} // namespace

void bindChecked(QAbstractButton* button, Settings& settings, std::string_view key, bool negate) {
    const std::string name(key);
    const QString qname = QString::fromStdString(name);
    // Must come before setChecked, which Qt ignores on a button that is not checkable.
    button->setCheckable(true);
    // `!= negate` flips the value only when negate is set, and undoes itself on the way back: with
    // negate, a stored true shows as unchecked, and unchecking gives false != true, so true is
    // stored.
    button->setChecked(readBool(settings, name) != negate);
    QPointer<Settings> weakSettings(&settings);
    QObject::connect(&settings, &Settings::valueChanged, button, [button, weakSettings, name, qname, negate](const QString& changed) {
        if (changed != qname || !weakSettings) return;
        const bool checked = readBool(*weakSettings, name) != negate;
        if (button->isChecked() != checked) button->setChecked(checked);
    });
    // Connected after the initial setChecked, so merely showing a default does not store it.
    QObject::connect(button, &QAbstractButton::toggled, &settings, [weakSettings, name, negate](bool checked) {
        if (!weakSettings) return;
        // A key not yet stored is written even when its default already equals the choice, so that
        // the choice is recorded.
        const bool value = checked != negate;
        // Writing only a change keeps a value that merely echoes back from being stored.
        if (!weakSettings->isStored(name) || readBool(*weakSettings, name) != value)
            weakSettings->setValue(DefaultsKey<bool>{name}, value);
    });
}

void bindEnabled(QWidget* widget, Settings& settings, std::string_view key, bool negate) {
    const std::string name(key);
    const QString qname = QString::fromStdString(name);
    widget->setEnabled(readBool(settings, name) != negate);
    QPointer<Settings> weakSettings(&settings);
    QObject::connect(&settings, &Settings::valueChanged, widget, [widget, weakSettings, name, qname, negate](const QString& changed) {
        if (changed == qname && weakSettings) widget->setEnabled(readBool(*weakSettings, name) != negate);
    });
}

void bindSelectedTag(QComboBox* popUp, Settings& settings, std::string_view key) {
    const std::string name(key);
    const QString qname = QString::fromStdString(name);
    QPointer<Settings> weakSettings(&settings);
    const auto show = [popUp, weakSettings, name] {
        if (!weakSettings) return;
        bool isNumber = false;
        // A value that does not convert to an integer leaves isNumber false, and index -1 then
        // clears the selection instead of matching tag 0.
        const qlonglong tag = weakSettings->object(name).toLongLong(&isNumber);
        const int index = isNumber ? popUp->findData(QVariant::fromValue(tag)) : -1;
        if (popUp->currentIndex() != index) popUp->setCurrentIndex(index);
    };
    show();
    QObject::connect(&settings, &Settings::valueChanged, popUp, [show, qname](const QString& changed) {
        if (changed == qname) show();
    });
    // Only the user's choice stores: a selection made to show the setting must not write it.
    QObject::connect(popUp, &QComboBox::activated, &settings, [popUp, weakSettings, name](int index) {
        if (!weakSettings || index < 0) return;
        bool isNumber = false;
        const qlonglong tag = popUp->itemData(index).toLongLong(&isNumber);
        // Choosing an item without an integer tag leaves the setting as it was.
        if (isNumber) weakSettings->setObject(name, QVariant::fromValue(tag));
    });
}

void bindText(QLineEdit* field, Settings& settings, std::string_view key, TextParser parse, TextFormatter format,
              std::function<void()> committed) {
    const std::string name(key);
    const QString qname = QString::fromStdString(name);
    QPointer<Settings> weakSettings(&settings);
    const auto show = [field, weakSettings, name, format] {
        if (!weakSettings) return;
        const QString text = format(weakSettings->object(name));
        if (field->text() != text) field->setText(text);
        // setText is skipped when the text already matches, so the modified mark is cleared here;
        // left set, it would keep later changes out while the field has focus.
        field->setModified(false);
    };
    show();
    QObject::connect(&settings, &Settings::valueChanged, field, [field, show, qname](const QString& changed) {
        // Focus alone does not block an update: a focused field the user has not typed in still
        // follows the setting.
        if (changed == qname && !(field->hasFocus() && field->isModified())) show();
    });
    QObject::connect(field, &QLineEdit::editingFinished, &settings,
                     [field, weakSettings, name, parse, format, show, committed] {
                         if (!weakSettings) return;
                         const std::optional<QVariant> value = parse(field->text());
                         if (!value) {
                             show();
                             return;
                         }
                         // Compares the values as shown, not as stored: a string and a number that
                         // `format` both renders as 8080 count as unchanged, so nothing is stored
                         // and `committed` does not run.
                         const bool changed = format(weakSettings->object(name)) != format(*value);
                         if (changed) weakSettings->setObject(name, *value);
                         // Needed after storing too: with Return the field keeps focus and is
                         // still marked modified, so the valueChanged handler skips it. This shows
                         // the accepted text in its formatted form.
                         show();
                         if (changed && committed) committed();
                     });
}

void bindCheckedToValue(QAbstractButton* button, Settings& settings, std::string_view key, std::int64_t value) {
    const std::string name(key);
    const QString qname = QString::fromStdString(name);
    button->setCheckable(true);
    button->setChecked(settings.value(DefaultsKey<std::int64_t>{name}) == value);
    QPointer<Settings> weakSettings(&settings);
    QObject::connect(&settings, &Settings::valueChanged, button, [button, weakSettings, name, qname, value](const QString& changed) {
        if (changed != qname || !weakSettings) return;
        const bool checked = weakSettings->value(DefaultsKey<std::int64_t>{name}) == value;
        if (button->isChecked() != checked) button->setChecked(checked);
    });
    QObject::connect(button, &QAbstractButton::toggled, &settings, [weakSettings, name, value](bool checked) {
        // Unchecking stores nothing, because the button that becomes checked stores its own value.
        // With buttons for 0 and 1, choosing 1 unchecks 0, which is ignored here, and button 1
        // stores 1.
        if (!weakSettings || !checked) return;
        if (!weakSettings->isStored(name) || weakSettings->value(DefaultsKey<std::int64_t>{name}) != value)
            weakSettings->setValue(DefaultsKey<std::int64_t>{name}, value);
    });
}

void bindEnabledToValue(QWidget* widget, Settings& settings, std::string_view key, std::int64_t value) {
    const std::string name(key);
    const QString qname = QString::fromStdString(name);
    widget->setEnabled(settings.value(DefaultsKey<std::int64_t>{name}) == value);
    QPointer<Settings> weakSettings(&settings);
    QObject::connect(&settings, &Settings::valueChanged, widget, [widget, weakSettings, name, qname, value](const QString& changed) {
        if (changed == qname && weakSettings) widget->setEnabled(weakSettings->value(DefaultsKey<std::int64_t>{name}) == value);
    });
}

} // namespace SettingsBinding

} // namespace Quorvel
