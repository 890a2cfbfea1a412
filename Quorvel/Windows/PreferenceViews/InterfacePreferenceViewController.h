#pragma once

#include "Quorvel/Windows/PreferenceViews/ProxyConfigPreferenceViewController.h"

#include <QVariant>

#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;

namespace Quorvel {

// The General pane: the viewers' settings, what quitting does with the flows, and response
// streaming. Only the streaming checkbox restarts the proxy listener.
class InterfacePreferenceViewController : public ProxyConfigPreferenceViewController {
    Q_OBJECT

public:
    explicit InterfacePreferenceViewController(QuorvelCore& core, QWidget* parent = nullptr);

    QString identifier() const override { return QStringLiteral("InterfacePreference"); }
    QString toolbarLabel() const override { return QStringLiteral("General"); }
    QString toolbarImageName() const override { return QStringLiteral("preferences-system"); }

    QComboBox* uiJSONAutoexpandDropdown() const { return uiJSONAutoexpandDropdown_; }
    QCheckBox* autoCodeFormatButton() const { return autoCodeFormatButton_; }
    QCheckBox* hightlightCodeButton() const { return hightlightCodeButton_; }
    QComboBox* autosaveSessionDropdown() const { return autosaveSessionDropdown_; }
    QCheckBox* streamVideoAudioButton() const { return streamVideoAudioButton_; }
    QLineEdit* streamThresholdField() const { return streamThresholdField_; }
    QLabel* streamDescriptionLabel() const { return streamDescriptionLabel_; }

    // Megabytes: a number of 0 or more whose bytes fit a signed 64-bit integer; nothing otherwise.
    static std::optional<QVariant> parseMegabytes(const QString& text);
    static QString formatMegabytes(const QVariant& value);

    static constexpr int descriptionMaxWidth = 380;

private:
    QComboBox* uiJSONAutoexpandDropdown_;
    QCheckBox* autoCodeFormatButton_;
    QCheckBox* hightlightCodeButton_; // the name is spelt so on purpose
    QComboBox* autosaveSessionDropdown_;
    QCheckBox* streamVideoAudioButton_ = nullptr;
    QLineEdit* streamThresholdField_ = nullptr;
    QLabel* streamDescriptionLabel_ = nullptr;
};

} // namespace Quorvel
