#include "Quorvel/Controllers/Sidebar/SiderbarOutlineView.h"

#include "Quorvel/Controllers/Sidebar/SidebarCellDelegate.h"
#include "Quorvel/Controllers/Sidebar/SidebarModel.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMouseEvent>

namespace Quorvel {

namespace {

using RowKind = SidebarModel::RowKind;

RowKind kindOf(const QModelIndex& index) {
    return static_cast<RowKind>(index.data(SidebarModel::kindRole).toInt());
}

} // namespace

SiderbarOutlineView::SiderbarOutlineView(QWidget* parent) : QTreeView(parent) {
    setObjectName(QStringLiteral("sidebarOutline"));
    setHeaderHidden(true);
    setRootIsDecorated(false);
    setIndentation(14);
    setUniformRowHeights(false);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setExpandsOnDoubleClick(false);
    setFrameShape(QFrame::NoFrame);
    setMouseTracking(true);
    viewport()->setAttribute(Qt::WA_Hover);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::MoveAction);
    setDragEnabled(true);
    setAcceptDrops(true);
    setDropIndicatorShown(true);
    setAutoExpandDelay(-1);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

SiderbarOutlineView::~SiderbarOutlineView() = default;

void SiderbarOutlineView::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        emit returnPressed();
        event->accept();
        return;
    case Qt::Key_Delete:
    case Qt::Key_Backspace:
        emit deletePressed(event->modifiers().testFlag(Qt::AltModifier));
        event->accept();
        return;
    default:
        QTreeView::keyPressEvent(event);
    }
}

void SiderbarOutlineView::mousePressEvent(QMouseEvent* event) {
    // A right click is about its row alone (the context menu's clicked row): it leaves the
    // selection as it is.
    if (event->button() == Qt::RightButton) {
        setFocus(Qt::MouseFocusReason);
        event->accept();
        return;
    }
    const QPoint at = event->position().toPoint();
    const QModelIndex index = indexAt(at);
    if (index.isValid() && event->button() == Qt::LeftButton) {
        const QRect row = visualRect(index);
        const RowKind kind = kindOf(index);
        // The painted buttons act without touching the selection.
        if (kind == RowKind::filterGroup || kind == RowKind::ruleGroup) {
            const QRect button = SidebarCellDelegate::addButtonRect(row);
            if (button.contains(at)) {
                emit addButtonClicked(index, button);
                event->accept();
                return;
            }
        } else if (kind == RowKind::urlGroup) {
            if (SidebarCellDelegate::disclosureTextRect(row, isExpanded(index)).contains(at)) {
                setExpanded(index, !isExpanded(index));
                event->accept();
                return;
            }
        } else if (kind == RowKind::emptyFilterList || kind == RowKind::emptyRuleList) {
            const QRect button = SidebarCellDelegate::emptyListButtonRect(row, index.data().toString());
            if (button.contains(at)) {
                emit emptyListButtonClicked(index, button);
                event->accept();
                return;
            }
        }
    }
    QTreeView::mousePressEvent(event);
}

void SiderbarOutlineView::mouseDoubleClickEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    if (index.isValid() && event->button() == Qt::LeftButton) {
        emit rowDoubleClicked(index);
        event->accept();
        return;
    }
    QTreeView::mouseDoubleClickEvent(event);
}

void SiderbarOutlineView::contextMenuEvent(QContextMenuEvent* event) {
    emit contextMenuRequested(indexAt(event->pos()), event->globalPos());
    event->accept();
}

} // namespace Quorvel
