#include "Quorvel/App/WebsiteLinks.h"

#include "CoreTolvan/Util/Bundle.h"

#include <QObject>
#include <QSysInfo>

namespace Quorvel {

const QString websiteLinkIdentifierPrefix = QStringLiteral("dev.tolvan.website.");
const QString documentationBaseAddress = QStringLiteral("https://tolvan.dev");

namespace {

QString encodeAllButLettersAndDigits(const QString& text) {
    QString encoded;
    for (const char byte : text.toUtf8()) {
        const auto c = static_cast<unsigned char>(byte);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            encoded += QLatin1Char(static_cast<char>(c));
        } else {
            encoded += QStringLiteral("%%1").arg(c, 2, 16, QLatin1Char('0')).toUpper();
        }
    }
    return encoded;
}

} // namespace

QUrl websiteLinkAddress(const QString& pageName) {
    const QString version = QString::fromStdString(CoreTolvan::Bundle::shortVersion().value_or(""));
    QString address = documentationBaseAddress + QStringLiteral("/go/") + pageName + QStringLiteral("?v=") + version;
    if (pageName == QLatin1String("support")) {
        address += QStringLiteral("&os=") + encodeAllButLettersAndDigits(QSysInfo::prettyProductName());
    }
    return QUrl(address, QUrl::StrictMode);
}

std::optional<QString> websiteLinkPage(const QObject* sender) {
    if (!sender) return std::nullopt;
    const QString identifier = sender->objectName();
    if (!identifier.startsWith(websiteLinkIdentifierPrefix)) return std::nullopt;
    return identifier.mid(websiteLinkIdentifierPrefix.size());
}

} // namespace Quorvel
