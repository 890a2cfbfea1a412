#pragma once

#include <QString>
#include <QUrl>

#include <optional>

class QObject;

namespace Quorvel {

// A control whose objectName is this prefix followed by a page name is a documentation link:
// its "openWebsiteLink:" command opens that page.
extern const QString websiteLinkIdentifierPrefix;
// The documentation site.
extern const QString documentationBaseAddress;

// BASE/go/PAGE?v=VERSION; the page "support" also carries the operating system's version,
// percent-encoded so that only letters and digits stay as they are.
QUrl websiteLinkAddress(const QString& pageName);
// The page a sender's objectName names, or nothing when it is not a documentation link.
std::optional<QString> websiteLinkPage(const QObject* sender);

} // namespace Quorvel
