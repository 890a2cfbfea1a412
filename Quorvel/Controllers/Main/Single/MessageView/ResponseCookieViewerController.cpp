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

namespace Quorvel {

namespace {

bool domainMatches(const QString& host, const QString& domain) {
    // A normalised domain starts with "." (any host within it) or is the exact host.
    QString bare = domain.startsWith(QLatin1Char('.')) ? domain.mid(1) : domain;
    if (bare.isEmpty()) return false;
    return host.compare(bare, Qt::CaseInsensitive) == 0 || host.endsWith(QLatin1Char('.') + bare, Qt::CaseInsensitive);
}

// The seconds of the last valid Max-Age attribute of one Set-Cookie line (RFC 6265: an optional
// "-" and digits); none without one.
std::optional<qint64> maxAgeSeconds(const QByteArray& line) {
    std::optional<qint64> found;
    const QList<QByteArray> parts = line.split(';');
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const qsizetype equals = parts[i].indexOf('=');
        if (equals < 0 || parts[i].left(equals).trimmed().compare("max-age", Qt::CaseInsensitive) != 0) continue;
        const QByteArray value = parts[i].mid(equals + 1).trimmed();
        const QByteArray digits = value.startsWith('-') ? value.mid(1) : value;
        if (digits.isEmpty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        bool fits = false;
        const qint64 seconds = value.toLongLong(&fits);
        if (fits) found = seconds;
    }
    return found;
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
        // Qt counts a Max-Age from the moment it parses, which moves each time the table is shown.
        const std::optional<qint64> maxAge = maxAgeSeconds(line);
        for (QNetworkCookie cookie : QNetworkCookie::parseCookies(line)) {
            if (cookie.name().isEmpty()) continue;
            if (maxAge && *maxAge <= 0) {
                cookie.setExpirationDate(QDateTime::fromSecsSinceEpoch(0, Qt::UTC));
            } else if (maxAge) {
                cookie.setExpirationDate(received ? received->addSecs(*maxAge) : QDateTime());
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
