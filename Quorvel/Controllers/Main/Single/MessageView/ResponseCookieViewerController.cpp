#include "Quorvel/Controllers/Main/Single/MessageView/ResponseCookieViewerController.h"

#include "Quorvel/Core/Flow.h"
#include "Quorvel/Views/OpaqueHeaderCell.h"
#include "Quorvel/Views/RowTableView.h"

#include <QDateTime>
#include <QHeaderView>
#include <QLocale>
#include <QStandardItemModel>
#include <QTableView>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

namespace Quorvel {

namespace {

bool domainMatches(const QString& host, const QString& domain) {
    // A normalised domain starts with "." (any host within it) or is the exact host.
    QString bare = domain.startsWith(QLatin1Char('.')) ? domain.mid(1) : domain;
    if (bare.isEmpty()) return false;
    return host.compare(bare, Qt::CaseInsensitive) == 0 || host.endsWith(QLatin1Char('.') + bare, Qt::CaseInsensitive);
}

bool isMaxAge(const QByteArray& attribute) {
    const qsizetype equals = attribute.indexOf('=');
    return attribute.left(equals < 0 ? attribute.size() : equals).trimmed().compare("max-age", Qt::CaseInsensitive) == 0;
}

// A Max-Age value as RFC 6265 (5.2.2) reads it: a first character that is a digit or "-", then
// digits only; anything else is ignored, "+5" too. The seconds saturate at the 64-bit bounds,
// where every date is out of range anyway.
std::optional<qint64> maxAgeValue(const QByteArray& value) {
    const bool negative = value.startsWith('-');
    const QByteArray digits = negative ? value.mid(1) : value;
    if (digits.isEmpty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    qint64 magnitude = 0;
    for (char c : digits) {
        if (magnitude > (std::numeric_limits<qint64>::max() - (c - '0')) / 10) {
            magnitude = std::numeric_limits<qint64>::max();
            break;
        }
        magnitude = magnitude * 10 + (c - '0');
    }
    return negative ? -magnitude : magnitude;
}

// The seconds of the last valid Max-Age attribute of one Set-Cookie line; none without one.
std::optional<qint64> maxAgeSeconds(const QByteArray& line) {
    std::optional<qint64> found;
    const QList<QByteArray> parts = line.split(';');
    for (qsizetype i = 1; i < parts.size(); ++i) {
        if (!isMaxAge(parts[i])) continue;
        const qsizetype equals = parts[i].indexOf('=');
        if (equals < 0) continue;
        if (const auto seconds = maxAgeValue(parts[i].mid(equals + 1).trimmed())) found = seconds;
    }
    return found;
}

// The line without its Max-Age attributes: Qt reads "+5" as 5 and counts from the moment it
// parses, and lets a later Expires win over a Max-Age, so Qt only ever sees the Expires.
QByteArray withoutMaxAge(const QByteArray& line) {
    const QList<QByteArray> parts = line.split(';');
    QByteArray kept = parts.value(0);
    for (qsizetype i = 1; i < parts.size(); ++i) {
        if (!isMaxAge(parts[i])) kept += ';' + parts[i];
    }
    return kept;
}

// Latest expiry shown: what a Max-Age beyond it gives.
const QDateTime& latestExpiry() {
    static const QDateTime latest(QDate(9999, 12, 31), QTime(23, 59, 59), Qt::UTC);
    return latest;
}

QDateTime dateTime(const FlowDate& date) {
    return QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count(), Qt::UTC);
}

} // namespace

ResponseCookieViewerController::ResponseCookieViewerController(QWidget* parent)
    : MessageViewerController(parent), model_(new QStandardItemModel(this)), tableView_(new RowTableView) {
    model_->setHorizontalHeaderLabels({QStringLiteral("Name"), QStringLiteral("Value"), QStringLiteral("Domain"),
                                       QStringLiteral("Path"), QStringLiteral("Expires"), QStringLiteral("Secure"),
                                       QStringLiteral("HTTP Only")});
    tableView_->setHorizontalHeader(new OpaqueHeaderCell(Qt::Horizontal, tableView_));
    tableView_->setModel(model_);
    tableView_->setSelectionBehavior(QAbstractItemView::SelectRows);
    tableView_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tableView_->verticalHeader()->hide();
    tableView_->setFrameShape(QFrame::NoFrame);
    tableView_->horizontalHeader()->setStretchLastSection(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(tableView_);
}

ResponseCookieViewerController::~ResponseCookieViewerController() = default;

void ResponseCookieViewerController::setMessage(std::shared_ptr<FlowHttpMessage> message) {
    MessageViewerController::setMessage(std::move(message));
    reloadCookies();
}

QList<QNetworkCookie> ResponseCookieViewerController::cookies(const std::vector<std::string>& setCookieValues,
                                                              const QUrl& url, const std::optional<QDateTime>& received) {
    QList<QNetworkCookie> result;
    std::vector<QByteArray> lines;
    for (const std::string& value : setCookieValues) {
        for (const QByteArray& line : QByteArray::fromStdString(value).split('\n')) lines.push_back(line);
    }
    for (const QByteArray& line : lines) {
        // A valid Max-Age wins over any Expires and counts from the moment the response arrived.
        const std::optional<qint64> maxAge = maxAgeSeconds(line);
        for (QNetworkCookie cookie : QNetworkCookie::parseCookies(withoutMaxAge(line))) {
            if (cookie.name().isEmpty()) continue;
            if (maxAge && *maxAge <= 0) {
                cookie.setExpirationDate(QDateTime::fromSecsSinceEpoch(0, Qt::UTC));
            } else if (maxAge && received) {
                const qint64 left = received->secsTo(latestExpiry());
                cookie.setExpirationDate(*maxAge >= left ? latestExpiry() : received->addSecs(*maxAge));
            } else if (maxAge) {
                cookie.setExpirationDate(QDateTime());
            }
            if (url.isValid() && !url.host().isEmpty()) {
                cookie.normalize(url);
                if (!domainMatches(url.host(), cookie.domain())) continue;
            } else if (!cookie.domain().isEmpty()) {
                continue;
            }
            if (cookie.path().isEmpty()) cookie.setPath(QStringLiteral("/"));
            result.append(cookie);
        }
    }
    return result;
}

QString ResponseCookieViewerController::expiresText(const QNetworkCookie& cookie) {
    if (cookie.isSessionCookie() || !cookie.expirationDate().isValid()) return {};
    const QDateTime local = cookie.expirationDate().toLocalTime();
    const QLocale locale;
    return locale.toString(local.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
           locale.toString(local.time(), QLocale::ShortFormat);
}

void ResponseCookieViewerController::reloadCookies() {
    const auto* response = dynamic_cast<const FlowHttpResponse*>(message().get());
    if (!response) {
        setSupported(false);
        return;
    }
    std::vector<std::string> values;
    for (const auto& item : response->headers().items) {
        if (CoreTolvan::HttpHeaderCollection::fieldNamesMatch(item.field, "Set-Cookie")) values.push_back(item.value);
    }
    QUrl url;
    if (const auto flow = response->flow()) url = QUrl(QString::fromStdString(flow->request()->urlString()), QUrl::StrictMode);
    std::optional<QDateTime> received;
    if (const auto& date = response->headDate() ? response->headDate() : response->endDate()) received = dateTime(*date);
    QList<QNetworkCookie> parsed = cookies(values, url, received);
    if (parsed.isEmpty()) {
        setSupported(false);
        return;
    }
    cookieItems_ = std::move(parsed);
    model_->setRowCount(0);
    for (const QNetworkCookie& cookie : cookieItems_) {
        model_->appendRow({new QStandardItem(QString::fromUtf8(cookie.name())), new QStandardItem(QString::fromUtf8(cookie.value())),
                           new QStandardItem(cookie.domain()), new QStandardItem(cookie.path()),
                           new QStandardItem(expiresText(cookie)),
                           new QStandardItem(cookie.isSecure() ? QStringLiteral("Yes") : QString()),
                           new QStandardItem(cookie.isHttpOnly() ? QStringLiteral("Yes") : QString())});
    }
    // Domains and dates are read whole; a long value keeps its column from pushing the rest away.
    tableView_->resizeColumnsToContents();
    for (int column = 0; column < model_->columnCount(); ++column)
        tableView_->setColumnWidth(column, std::min(tableView_->columnWidth(column) + 12, 260));
    setSupported(true);
}

} // namespace Quorvel
