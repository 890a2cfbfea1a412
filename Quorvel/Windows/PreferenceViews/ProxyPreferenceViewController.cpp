#include "Quorvel/Windows/PreferenceViews/ProxyPreferenceViewController.h"

#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Util/ControlFactories.h"
#include "Quorvel/Util/SettingsBinding.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace Quorvel {

std::optional<QVariant> ProxyPreferenceViewController::parsePort(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed.size() > 5) return std::nullopt;
    for (QChar c : trimmed) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
    }
    const int port = trimmed.toInt();
    if (port < 1 || port > 65535) return std::nullopt;
    return QVariant::fromValue(static_cast<qlonglong>(port));
}

QString ProxyPreferenceViewController::formatPort(const QVariant& value) {
    bool ok = false;
    const qlonglong port = value.toLongLong(&ok);
    return ok ? QString::number(port) : QString();
}

ProxyPreferenceViewController::ProxyPreferenceViewController(QuorvelCore& core, QWidget* parent)
    : ProxyConfigPreferenceViewController(core, parent),
      portField_(new QLineEdit),
      allowRemoteButton_(makeCheckbox(QStringLiteral("Allow remote connections"))),
      upstreamEnabledField_(makeCheckbox(QStringLiteral("Upstream http proxy"))),
      upstreamHostField_(new QLineEdit),
      upstreamPortField_(new QLineEdit) {
    Settings& settings = *core.settings();
    const auto restart = [this] { proxyConfigChanged(); };
    SettingsBinding::bindText(portField_, settings, DefaultsKeys::proxyListenPort.name, parsePort, formatPort, restart);
    SettingsBinding::bindChecked(allowRemoteButton_, settings, DefaultsKeys::proxyAllowRemoteClients.name);
    SettingsBinding::bindChecked(upstreamEnabledField_, settings, DefaultsKeys::proxyUpstreamEnabled.name);
    connect(allowRemoteButton_, &QCheckBox::clicked, this, restart);
    connect(upstreamEnabledField_, &QCheckBox::clicked, this, restart);
    SettingsBinding::bindText(
        upstreamHostField_, settings, DefaultsKeys::proxyUpstreamHost.name,
        [](const QString& text) -> std::optional<QVariant> { return QVariant(text.trimmed()); },
        [](const QVariant& value) { return value.toString(); }, restart);
    SettingsBinding::bindText(upstreamPortField_, settings, DefaultsKeys::proxyUpstreamPort.name, parsePort,
                              formatPort, restart);
    // The upstream proxy's address is edited only while it is used.
    SettingsBinding::bindEnabled(upstreamHostField_, settings, DefaultsKeys::proxyUpstreamEnabled.name);
    SettingsBinding::bindEnabled(upstreamPortField_, settings, DefaultsKeys::proxyUpstreamEnabled.name);

    portField_->setFixedWidth(64);
    upstreamHostField_->setFixedWidth(165);
    upstreamPortField_->setFixedWidth(64);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(30, 24, 30, 24);
    layout->setSpacing(12);
    layout->addLayout(makeRow({makeLabel(QStringLiteral("Proxy port: ")), portField_, allowRemoteButton_}));
    auto* second = makeRow({upstreamEnabledField_}, 6);
    second->insertLayout(1, makeRow({upstreamHostField_, makeLabel(QStringLiteral(":")), upstreamPortField_}));
    layout->addLayout(second);
    resize(sizeHint());
}

} // namespace Quorvel
