#pragma once

#include "Quorvel/App/CommandRouter.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/MessageViewerController.h"

#include <optional>
#include <vector>

class QStandardItemModel;
class QTableView;

namespace Quorvel {

// One pair of a request's Cookie field.
struct HttpRequestCookieItem {
    QString name;
    QString value;
    bool operator==(const HttpRequestCookieItem&) const = default;
};

// The "Cookie" tab of a request pane: the pairs of the request's first Cookie field, one row
// each. Selected rows copy as a cookie field value.
class RequestCookieViewerController : public MessageViewerController, public CommandTarget {
    Q_OBJECT

public:
    explicit RequestCookieViewerController(QWidget* parent = nullptr);
    ~RequestCookieViewerController() override;

    void setMessage(std::shared_ptr<FlowHttpMessage> message) override;

    // The pairs split at "; " and at each piece's first "="; pieces without "=" are skipped.
    // None when no piece is a pair.
    static std::optional<std::vector<HttpRequestCookieItem>> parseCookies(const QString& value);

    const std::vector<HttpRequestCookieItem>& cookieItems() const { return cookieItems_; }
    QTableView* tableView() const { return tableView_; }

    // The selected pairs as NAME=VALUE joined by "; ".
    void copy();
    bool canPerform(const QString& command) const override;
    void perform(const QString& command, const CommandSender& sender) override;

private:
    void reloadCookies();

    QStandardItemModel* model_; // child
    QTableView* tableView_;     // child
    std::vector<HttpRequestCookieItem> cookieItems_;
};

} // namespace Quorvel
