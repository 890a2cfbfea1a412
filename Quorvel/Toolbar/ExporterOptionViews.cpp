/*
 * Builds the small forms that set export options, with each control tied directly to a settings
 * key. No form has an apply step or keeps values of its own: exporters read the same keys when
 * they run. The views are returned without a parent, so the caller has to take ownership by giving
 * them one.
 */
#include "Quorvel/Toolbar/ExporterOptionViews.h"

#include "Quorvel/App/DefaultsKeys.h"
#include "Quorvel/Util/ControlFactories.h"
#include "Quorvel/Util/SettingsBinding.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QRadioButton>
#include <QVBoxLayout>

namespace Quorvel::ExporterOptionViews {

namespace {

// Makes one bound checkbox per pair of title and settings key, from top to bottom in the order
// given. The boxes and the layout belong to the returned view and are deleted with it.
QWidget* checkboxesView(Settings& settings, std::initializer_list<std::pair<QString, std::string_view>> boxes) {
    auto* view = new QWidget;
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setSpacing(6);
    for (const auto& [title, key] : boxes) {
        QCheckBox* box = makeCheckbox(title, ControlSize::small, std::nullopt, view);
        SettingsBinding::bindChecked(box, settings, key);
        layout->addWidget(box);
    }
    return view;
}

} // namespace

QWidget* makeHARView(Settings& settings) {
    auto* view = new QWidget;
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setSpacing(8);
    auto* versionRow = new QHBoxLayout;
    versionRow->setSpacing(4);
    versionRow->addWidget(makeLabel(QStringLiteral("Version:"), ControlSize::small, view));
    // The group makes the radio buttons exclude each other. It is a plain object, not part of the
    // layout, and lives as long as the view that is its parent.
    auto* versions = new QButtonGroup(view);
    // The values have to match HARExporter::currentOptions, which takes 0 as 1.1 and anything else
    // as 1.2.
    for (const auto& [title, value] : {std::pair{QStringLiteral("1.1"), 0}, std::pair{QStringLiteral("1.2"), 1}}) {
        auto* radio = new QRadioButton(title, view);
        radio->setFont(Fonts::systemFont(ControlSize::small));
        versions->addButton(radio);
        SettingsBinding::bindCheckedToValue(radio, settings, DefaultsKeys::harExportVersion.name, value);
        versionRow->addWidget(radio);
    }
    versionRow->addStretch(1);
    layout->addLayout(versionRow);
    QCheckBox* binary = makeCheckbox(QStringLiteral("Include binary bodies"), ControlSize::small, std::nullopt, view);
    SettingsBinding::bindChecked(binary, settings, DefaultsKeys::harExportIncludingBinary.name);
    // This binds only the enabled state, separately from the tick. The exporter does not read the
    // binary setting for 1.1, so a tick left in the disabled box has no effect there.
    SettingsBinding::bindEnabledToValue(binary, settings, DefaultsKeys::harExportVersion.name, 1);
    layout->addWidget(binary);
    return view;
}

QWidget* makeBodyView(Settings& settings) {
    return checkboxesView(settings, {{QStringLiteral("Maintain URL structure"), DefaultsKeys::bodyExportMaintainURLStructure.name},
                                     {QStringLiteral("Ignore responses with non-2xx\nstatuses"),
                                      DefaultsKeys::bodyExportOnly2xxStatuses.name}});
}

// Has its own key for the URL structure, so the choice here is independent of the one for
// downloaded content.
QWidget* makeTCPView(Settings& settings) {
    return checkboxesView(settings, {{QStringLiteral("Maintain URL structure"), DefaultsKeys::tcpExportMaintainURLStructure.name},
                                     {QStringLiteral("Separate request and response\ninto 2 files"),
                                      DefaultsKeys::tcpExportSeparateReqRes.name}});
}

} // namespace Quorvel::ExporterOptionViews
