#include "Quorvel/Windows/PreferenceViews/InterfacePreferenceViewController.h"

#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Util/Colors.h"
#include "Quorvel/Util/ControlFactories.h"
#include "Quorvel/Util/SettingsBinding.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QVBoxLayout>

#include <cmath>
#include <limits>

namespace Quorvel {

namespace {

QGroupBox* makeBox(const QString& title, QLayout* content) {
    auto* box = new QGroupBox(title);
    box->setFont(Fonts::systemFont(ControlSize::small));
    content->setContentsMargins(10, 6, 10, 10);
    box->setLayout(content);
    return box;
}

} // namespace

std::optional<QVariant> InterfacePreferenceViewController::parseMegabytes(const QString& text) {
    const QString trimmed = text.trimmed();
    bool ok = false;
    double value = QLocale::c().toDouble(trimmed, &ok);
    if (!ok) value = QLocale().toDouble(trimmed, &ok);
    // The threshold in bytes must fit a signed 64-bit integer.
    constexpr double maxMegabytes = static_cast<double>(std::numeric_limits<std::int64_t>::max() / (1024 * 1024));
    if (!ok || !std::isfinite(value) || value < 0 || value > maxMegabytes) return std::nullopt;
    return QVariant(value);
}

QString InterfacePreferenceViewController::formatMegabytes(const QVariant& value) {
    bool ok = false;
    const double megabytes = value.toDouble(&ok);
    return ok ? QLocale::c().toString(megabytes, 'g', 15) : QString();
}

InterfacePreferenceViewController::InterfacePreferenceViewController(QuorvelCore& core, QWidget* parent)
    : ProxyConfigPreferenceViewController(core, parent),
      uiJSONAutoexpandDropdown_(makePopUpButton<JsonViewAutoExpansion>({{QStringLiteral("Top Only"), JsonViewAutoExpansion::topOnly},
                                                                        {QStringLiteral("Recursively"), JsonViewAutoExpansion::recursively},
                                                                        {QStringLiteral("None"), JsonViewAutoExpansion::none}})),
      autoCodeFormatButton_(makeCheckbox(QStringLiteral("Auto-format codes"))),
      hightlightCodeButton_(makeCheckbox(QStringLiteral("Syntax highlighting"))),
      // "Always" stands before "Never" though its value is the larger: the tags keep them right.
      autosaveSessionDropdown_(makePopUpButton<AutosaveSession>({{QStringLiteral("Ask"), AutosaveSession::ask},
                                                                 {QStringLiteral("Always"), AutosaveSession::always},
                                                                 {QStringLiteral("Never"), AutosaveSession::never}})) {
    Settings& settings = *core.settings();
    SettingsBinding::bindSelectedTag(uiJSONAutoexpandDropdown_, settings, DefaultsKeys::jsonViewAutoExpansion.name);
    SettingsBinding::bindSelectedTag(autosaveSessionDropdown_, settings, DefaultsKeys::autosaveSession.name);
    SettingsBinding::bindChecked(autoCodeFormatButton_, settings, DefaultsKeys::autoFormatCode.name);
    SettingsBinding::bindChecked(hightlightCodeButton_, settings, DefaultsKeys::highlightCode.name);

    auto* autosave = makeBox(QStringLiteral("Auto Save and Load"),
                             makeRow({makeLabel(QStringLiteral("Save flows for next use when quitting Tolvan:")),
                                  autosaveSessionDropdown_}));
    auto* json = makeBox(QStringLiteral("JSON Viewer"),
                         makeRow({makeLabel(QStringLiteral("Auto-expand items:")), uiJSONAutoexpandDropdown_}));
    auto* textLayout = new QVBoxLayout;
    textLayout->setSpacing(6);
    textLayout->addWidget(autoCodeFormatButton_);
    textLayout->addWidget(hightlightCodeButton_);
    auto* text = makeBox(QStringLiteral("Text Viewer"), textLayout);

    streamVideoAudioButton_ = makeCheckbox(QStringLiteral("Stream videos and audios"));
    SettingsBinding::bindChecked(streamVideoAudioButton_, settings, DefaultsKeys::proxyStreamVideoAudio.name);
    connect(streamVideoAudioButton_, &QCheckBox::clicked, this, &InterfacePreferenceViewController::proxyConfigChanged);
    streamThresholdField_ = new QLineEdit;
    streamThresholdField_->setFixedWidth(72);
    streamThresholdField_->setAlignment(Qt::AlignRight);
    // A new threshold is read as each response arrives: no restart.
    SettingsBinding::bindText(streamThresholdField_, settings, DefaultsKeys::proxyStreamMB.name, parseMegabytes,
                              formatMegabytes);
    streamDescriptionLabel_ = makeLabel(
        QStringLiteral("When Tolvan is streaming a body, bytes will be sent to the client as soon as received. This "
                       "is important when transmitting videos or audios. Large bodies are also necessary to be "
                       "streamed for saving the memory.\nStreamed bodies can't be viewed."),
        ControlSize::small);
    streamDescriptionLabel_->setWordWrap(true);
    streamDescriptionLabel_->setMaximumWidth(descriptionMaxWidth);
    QPalette palette = streamDescriptionLabel_->palette();
    palette.setColor(QPalette::WindowText, secondaryLabelColor(palette));
    streamDescriptionLabel_->setPalette(palette);
    auto* streamingLayout = new QVBoxLayout;
    streamingLayout->setSpacing(6);
    streamingLayout->addWidget(streamVideoAudioButton_);
    streamingLayout->addLayout(makeRow({makeLabel(QStringLiteral("Stream body over")), streamThresholdField_,
                                    makeLabel(QStringLiteral("MB"))}));
    streamingLayout->addWidget(streamDescriptionLabel_);
    auto* streaming = makeBox(QStringLiteral("Body Streaming"), streamingLayout);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 12, 14, 20);
    for (QGroupBox* box : {autosave, json, text, streaming}) layout->addWidget(box);
    layout->addStretch(1);
    resize(sizeHint());
}

} // namespace Quorvel
