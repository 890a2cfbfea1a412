#pragma once

#include "Quorvel/Windows/PreferenceViews/ProxyConfigPreferenceViewController.h"

#include <QVariant>

#include <optional>

class QCheckBox;
class QLineEdit;

namespace Quorvel {

// The Network pane: where the proxy listens and whether it forwards through an upstream HTTP
// proxy. Every change restarts a listener that is not stopped.
class ProxyPreferenceViewController : public ProxyConfigPreferenceViewController {
    Q_OBJECT

public:
    explicit ProxyPreferenceViewController(QuorvelCore& core, QWidget* parent = nullptr);

    QString identifier() const override { return QStringLiteral("ProxyPreference"); }
    QString toolbarLabel() const override { return QStringLiteral("Network"); }
    QString toolbarImageName() const override { return QStringLiteral("network-workgroup"); }

    QLineEdit* portField() const { return portField_; }
    QCheckBox* allowRemoteButton() const { return allowRemoteButton_; }
    QCheckBox* upstreamEnabledField() const { return upstreamEnabledField_; }
    QLineEdit* upstreamHostField() const { return upstreamHostField_; }
    QLineEdit* upstreamPortField() const { return upstreamPortField_; }

    // Both port fields: a whole number from 1 to 65535 in plain digits, or nothing.
    static std::optional<QVariant> parsePort(const QString& text);
    static QString formatPort(const QVariant& value);

private:
    QLineEdit* portField_;
    QCheckBox* allowRemoteButton_;
    QCheckBox* upstreamEnabledField_;
    QLineEdit* upstreamHostField_;
    QLineEdit* upstreamPortField_;
};

} // namespace Quorvel
