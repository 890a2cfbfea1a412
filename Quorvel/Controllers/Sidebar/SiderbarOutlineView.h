#pragma once

#include <QTreeView>

namespace Quorvel {

// The sidebar's outline (the name is spelt so on purpose). Its rows are painted by one delegate;
// it finds the painted buttons under a click (a header's add button, "Hide" and "Show" of the host
// tree, an empty group's button) and reports them and the keys and clicks the sidebar acts on.
// Return edits; Delete and Backspace delete, at once with Alt held.
class SiderbarOutlineView : public QTreeView {
    Q_OBJECT

public:
    explicit SiderbarOutlineView(QWidget* parent = nullptr);
    ~SiderbarOutlineView() override;

signals:
    void returnPressed();
    void deletePressed(bool withoutPrompt);
    void rowDoubleClicked(const QModelIndex& index);
    // `button` is where the add button is drawn, in viewport coordinates.
    void addButtonClicked(const QModelIndex& header, const QRect& button);
    void emptyListButtonClicked(const QModelIndex& index, const QRect& button);
    void contextMenuRequested(const QModelIndex& index, const QPoint& globalPosition);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
};

} // namespace Quorvel
