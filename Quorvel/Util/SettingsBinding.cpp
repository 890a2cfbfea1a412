#include "Quorvel/Util/SettingsBinding.h"

#include "Quorvel/App/Settings.h"

#include <QAbstractButton>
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
    button->setCheckable(true);
    button->setChecked(readBool(settings, name) != negate);
    QPointer<Settings> weakSettings(&settings);
    QObject::connect(&settings, &Settings::valueChanged, button, [button, weakSettings, name, qname, negate](const QString& changed) {
        if (changed != qname || !weakSettings) return;
        const bool checked = readBool(*weakSettings, name) != negate;
        if (button->isChecked() != checked) button->setChecked(checked);
    });
    QObject::connect(button, &QAbstractButton::toggled, &settings, [weakSettings, name, negate](bool checked) {
        if (!weakSettings) return;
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

} // namespace SettingsBinding

} // namespace Quorvel
