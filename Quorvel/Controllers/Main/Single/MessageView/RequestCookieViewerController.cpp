#include "Quorvel/Controllers/Main/Single/MessageView/RequestCookieViewerController.h"

#include "Quorvel/App/Commands.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Views/OpaqueHeaderCell.h"
#include "Quorvel/Views/RoutedCopyTableView.h"

#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QStandardItemModel>
#include <QTableView>
#include <QVBoxLayout>

namespace Quorvel {

RequestCookieViewerController::RequestCookieViewerController(QWidget* parent)
    : MessageViewerController(parent), model_(new QStandardItemModel(0, 2, this)), tableView_(new RoutedCopyTableView) {
    model_->setHorizontalHeaderLabels({QStringLiteral("Name"), QStringLiteral("Value")});
    tableView_->setHorizontalHeader(new OpaqueHeaderCell(Qt::Horizontal, tableView_));
    tableView_->setModel(model_);
    tableView_->setSelectionBehavior(QAbstractItemView::SelectRows);
    tableView_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tableView_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tableView_->verticalHeader()->hide();
    tableView_->horizontalHeader()->setStretchLastSection(true);
    tableView_->setFrameShape(QFrame::NoFrame);
    tableView_->setColumnWidth(0, 180);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(tableView_);
    connect(tableView_->selectionModel(), &QItemSelectionModel::selectionChanged, &CommandRouter::shared(),
            &CommandRouter::commandsChanged);
    CommandRouter::shared().setPaneTarget(tableView_, this);
}

RequestCookieViewerController::~RequestCookieViewerController() {
    CommandRouter::shared().setPaneTarget(tableView_, nullptr);
}

void RequestCookieViewerController::setMessage(std::shared_ptr<FlowHttpMessage> message) {
    MessageViewerController::setMessage(std::move(message));
    reloadCookies();
}

std::optional<std::vector<HttpRequestCookieItem>> RequestCookieViewerController::parseCookies(const QString& value) {
    std::vector<HttpRequestCookieItem> items;
    for (const QString& piece : value.split(QStringLiteral("; "))) {
        const qsizetype equals = piece.indexOf(QLatin1Char('='));
        if (equals < 0) continue;
        items.push_back({piece.left(equals), piece.mid(equals + 1)});
    }
    if (items.empty()) return std::nullopt;
    return items;
}

void RequestCookieViewerController::reloadCookies() {
    const auto* request = dynamic_cast<const FlowHttpRequest*>(message().get());
    if (!request) {
        setSupported(false);
        return;
    }
    const auto& items = request->headers().items;
    const auto field = std::find_if(items.begin(), items.end(), [](const CoreTolvan::HttpHeaderItem& item) {
        return CoreTolvan::HttpHeaderCollection::fieldNamesMatch(item.field, "Cookie");
    });
    if (field == items.end()) {
        setSupported(false);
        return;
    }
    auto parsed = parseCookies(QString::fromStdString(field->value));
    if (!parsed) {
        setSupported(false);
        return;
    }
    setSupported(true);
    cookieItems_ = std::move(*parsed);
    model_->setRowCount(0);
    for (const auto& item : cookieItems_)
        model_->appendRow({new QStandardItem(item.name), new QStandardItem(item.value)});
}

void RequestCookieViewerController::copy() {
    QModelIndexList rows = tableView_->selectionModel()->selectedRows();
    if (rows.isEmpty()) return;
    std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    QStringList pairs;
    for (const QModelIndex& row : rows) {
        const auto& item = cookieItems_.at(static_cast<std::size_t>(row.row()));
        pairs << item.name + QLatin1Char('=') + item.value;
    }
    QApplication::clipboard()->setText(pairs.join(QStringLiteral("; ")));
}

bool RequestCookieViewerController::canPerform(const QString& command) const {
    return command == Commands::copy && tableView_->selectionModel()->hasSelection();
}

void RequestCookieViewerController::perform(const QString& command, const CommandSender&) {
    if (command == Commands::copy) copy();
}

} // namespace Quorvel
