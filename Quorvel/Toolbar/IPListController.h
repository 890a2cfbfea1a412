#pragma once

#include "Quorvel/Toolbar/NetworkServiceIP.h"

#include <QWidget>

#include <vector>

class QStandardItemModel;
class QTableView;

namespace Quorvel {

// The content of the address popover: this machine's addresses, one row each with the name of
// what owns it and the address, without scrolling; it grows with the list.
class IPListController : public QWidget {
    Q_OBJECT

public:
    explicit IPListController(QWidget* parent = nullptr);
    ~IPListController() override;

    const std::vector<NetworkServiceIP>& ipList() const { return ipList_; }
    void setIpList(std::vector<NetworkServiceIP> list);
    QTableView* tableView() const { return tableView_; }

    // Refills the list from the system, as the popover is about to show, and sizes itself:
    // 200 wide, the table 182 wide and 20 shorter than the whole.
    void popoverWillShow();

    static constexpr int popoverWidth = 200;
    static constexpr int tableWidth = 182;

private:
    std::vector<NetworkServiceIP> ipList_;
    QTableView* tableView_;
    QStandardItemModel* model_;
};

} // namespace Quorvel
