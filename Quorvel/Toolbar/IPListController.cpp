/*
 * Shows this machine's addresses in a read-only table of two columns that never scrolls. Each time
 * the popover opens, `popoverWillShow` asks the system for the list, hands it to `setIpList` to
 * rebuild the rows, then fixes the widget's size from the number of rows. With both scroll bars
 * off, that size is what keeps the last row in view.
 */
#include "Quorvel/Toolbar/IPListController.h"

#include "Quorvel/Util/Fonts.h"
#include "Quorvel/Views/RowTableView.h"

#include <QHeaderView>
#include <QStandardItemModel>
#include <QTableView>

namespace Quorvel {

IPListController::IPListController(QWidget* parent)
    : QWidget(parent), tableView_(new RowTableView(this)), model_(new QStandardItemModel(0, 2, this)) {
    model_->setHorizontalHeaderLabels({tr("Service"), tr("Address")});
    tableView_->setModel(model_);
    tableView_->setFont(Fonts::systemFont(ControlSize::small));
    tableView_->verticalHeader()->hide();
    tableView_->horizontalHeader()->setStretchLastSection(true);
    tableView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tableView_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tableView_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tableView_->setSelectionBehavior(QAbstractItemView::SelectRows);
    tableView_->setShowGrid(false);
    tableView_->setFrameShape(QFrame::NoFrame);
    tableView_->verticalHeader()->setDefaultSectionSize(20);
}

IPListController::~IPListController() = default;

void IPListController::setIpList(std::vector<NetworkServiceIP> list) {
    // The kept list is replaced along with the rows, since the height is later computed from it
    // and not from the model.
    ipList_ = std::move(list);
    model_->setRowCount(0);
    for (const auto& entry : ipList_) {
        auto* name = new QStandardItem(entry.serviceName);
        auto* ip = new QStandardItem(entry.ip);
        // The address is what users copy into a phone's settings.
        ip->setFlags(ip->flags() | Qt::ItemIsSelectable);
        model_->appendRow({name, ip});
    }
}

void IPListController::popoverWillShow() {
    setIpList(listNetworkServiceIPs());
    tableView_->resizeColumnToContents(0);
    const int rows = static_cast<int>(ipList_.size());
    // Three rows make the table the header's height plus 60, and the widget 20 more, which leaves
    // 10 above and below and (200 - 182) / 2 = 9 at each side.
    const int tableHeight = tableView_->horizontalHeader()->sizeHint().height() +
                            rows * tableView_->verticalHeader()->defaultSectionSize();
    const int height = tableHeight + 20;
    setFixedSize(popoverWidth, height);
    tableView_->setGeometry((popoverWidth - tableWidth) / 2, (height - tableHeight) / 2, tableWidth, tableHeight);
}

} // namespace Quorvel
