#pragma once

#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/MessageViewerController.h"

#include <QDateTime>
#include <QList>
#include <QNetworkCookie>

#include <optional>

class QStandardItemModel;
class QTableView;

namespace Quorvel {

// The "Cookie" tab of a response pane: the cookies its Set-Cookie fields set, parsed by Qt's
// cookie parser and normalised against the request URL; a cookie for a domain the URL is not
// in is dropped, as a browser would. A Max-Age counts from the moment the response arrived, so
// the expiry stays what it was then. Expiry dates show in the user's locale.
class ResponseCookieViewerController : public MessageViewerController {
    Q_OBJECT

public:
    explicit ResponseCookieViewerController(QWidget* parent = nullptr);
    ~ResponseCookieViewerController() override;

    void setMessage(std::shared_ptr<FlowHttpMessage> message) override;

    // The cookies of the fields' values for that URL (none when it is not valid: then only
    // host-only cookies with their own path are taken). A positive Max-Age expires that many
    // seconds after `received`, at the latest at the end of the year 9999; without `received`
    // such a cookie shows no expiry. A Max-Age of 0 or less expires at the earliest time.
    static QList<QNetworkCookie> cookies(const std::vector<std::string>& setCookieValues, const QUrl& url,
                                         const std::optional<QDateTime>& received);
    // The expiry text: medium date and short time in the user's locale; empty without a date.
    static QString expiresText(const QNetworkCookie& cookie);

    const QList<QNetworkCookie>& cookieItems() const { return cookieItems_; }
    QTableView* tableView() const { return tableView_; }

private:
    void reloadCookies();

    QStandardItemModel* model_; // child
    QTableView* tableView_;     // child
    QList<QNetworkCookie> cookieItems_;
};

} // namespace Quorvel
