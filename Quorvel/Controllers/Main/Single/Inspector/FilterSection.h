#pragma once

#include "Quorvel/Controllers/Main/Single/Inspector/InspectorSectionView.h"
#include "Quorvel/Core/FlowStoreObserver.h"
#include "Quorvel/Views/SwitchView.h"

#include <QObject>
#include <QSizeF>

#include <memory>
#include <vector>

namespace Quorvel {

class PredicateFilterContainerItem;
class QuorvelCore;

// The token of one saved filter: a capsule with the filter's name. The sender of
// "handleFilterCellAction:", whose target reads `item`.
class PredicateFilterItemTextAttachmentCell : public QObject {
    Q_OBJECT

public:
    explicit PredicateFilterItemTextAttachmentCell(std::shared_ptr<PredicateFilterContainerItem> item,
                                                   QObject* parent = nullptr);

    const std::shared_ptr<PredicateFilterContainerItem>& item() const { return item_; }
    QSizeF cellSize() const { return size_; }
    void drawWithFrame(QPainter& painter, const QRectF& frame) const;

    static constexpr qreal horizontalInset = 10;
    static constexpr qreal verticalInset = 2;

private:
    QSizeF size_;
    std::shared_ptr<PredicateFilterContainerItem> item_;
};

// The tokens, laid out like words: a space between two, wrapped onto as many lines as the width
// needs, and as tall as the lines. A double-click on a token sends "handleFilterCellAction:".
class FilterTokenView : public QWidget {
    Q_OBJECT

public:
    explicit FilterTokenView(QWidget* parent = nullptr);

    void setCells(std::vector<PredicateFilterItemTextAttachmentCell*> cells); // takes them
    const std::vector<PredicateFilterItemTextAttachmentCell*>& cells() const { return cells_; }
    // Where each token is drawn at the current width.
    std::vector<QRectF> cellFrames(int width) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    static constexpr int textInset = 8;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    std::vector<PredicateFilterItemTextAttachmentCell*> cells_; // children
};

// "Filters Matched": a token for every saved filter whose matches hold the flow, or "Empty".
class FilterSection : public FlowRelatedSection, public FlowStoreObserver {
    Q_OBJECT

public:
    enum class Tab { filterList, empty };

    explicit FilterSection(QuorvelCore& core, QWidget* parent = nullptr);
    ~FilterSection() override;

    void setFlow(std::shared_ptr<Flow> flow) override;
    FilterTokenView* textView() const { return textView_; }
    SwitchView<Tab>* switchView() const { return switchView_; }

    void flowDidUpdate(const std::shared_ptr<Flow>& flow, FlowStoreUpdateCause cause) override;
    void flowUpdateDidComplete(const std::shared_ptr<Flow>& flow) override;
    void flowsDidRemove(const std::vector<std::shared_ptr<Flow>>& flows) override;

private:
    void updateViews();

    QuorvelCore& core_;
    FilterTokenView* textView_;   // in switchView_
    SwitchView<Tab>* switchView_; // the content view
    std::unique_ptr<KVObservation> predicateFilterObservation_;
};

} // namespace Quorvel
