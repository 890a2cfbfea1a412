/*
 * Finds the saved filters that match the flow and draws each as a token that can be
 * double-clicked. updateViews asks each filter whether its stored ids hold the flow's id, then
 * gives the new cells to the token view or switches to the empty page. It runs on a new flow, on a
 * change to the filters and when the store finishes updating the flow. Layout, painting and hit
 * testing all go through cellFrames, so a click lands on the token drawn there.
 */
#include "Quorvel/Controllers/Main/Single/Inspector/FilterSection.h"

#include "Quorvel/App/CommandRouter.h"
#include "Quorvel/App/Commands.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/Controllers/Main/Single/Inspector/PlaceholderText.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Core/PredicateFilter.h"
#include "Quorvel/Core/PredicateFilterContainer.h"
#include "Quorvel/Util/Colors.h"
#include "Quorvel/Util/Fonts.h"
#include "Quorvel/Util/KVObservation.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace Quorvel {

namespace {

// Measuring and drawing share this font; with different ones the names would not fit their
// capsules. It is built on first use because a QFont needs the application object to exist.
const QFont& tokenFont() {
    static const QFont font = Fonts::labelFont(ControlSize::small);
    return font;
}

// The width of the space between two tokens.
qreal separatorWidth() {
    static const qreal width = QFontMetricsF(tokenFont()).horizontalAdvance(QLatin1Char(' '));
    return width;
}

} // namespace

// The size is measured once, so a cell does not follow a rename; FilterSection makes new cells
// instead. A name 41.3 wide and 13.2 high gives 42 + 20 by 14 + 4, that is 62 by 18.
PredicateFilterItemTextAttachmentCell::PredicateFilterItemTextAttachmentCell(
    std::shared_ptr<PredicateFilterContainerItem> item, QObject* parent)
    : QObject(parent), item_(std::move(item)) {
    const QFontMetricsF metrics(tokenFont());
    const QString name = QString::fromStdString(item_->name());
    size_ = QSizeF(std::ceil(metrics.horizontalAdvance(name)) + 2 * horizontalInset,
                   std::ceil(metrics.height()) + 2 * verticalInset);
}

void PredicateFilterItemTextAttachmentCell::drawWithFrame(QPainter& painter, const QRectF& frame) const {
    QPainterPath capsule;
    capsule.addRoundedRect(frame, frame.height() / 2, frame.height() / 2);
    painter.fillPath(capsule, color(Colors::inspectorFilterTokenBackground));
    painter.setFont(tokenFont());
    painter.setPen(color(Colors::inspectorFilterTokenText));
    // The inset moves the rectangle without shrinking it, which leaves the name its full measured
    // width.
    const QRectF text(frame.topLeft() + QPointF(horizontalInset, verticalInset), frame.size());
    painter.drawText(text, Qt::AlignLeft | Qt::AlignTop, QString::fromStdString(item_->name()));
}

FilterTokenView::FilterTokenView(QWidget* parent) : QWidget(parent) {
    // The width hint is ignored so that a long row of tokens wraps instead of widening the pane.
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void FilterTokenView::setCells(std::vector<PredicateFilterItemTextAttachmentCell*> cells) {
    // The old cells die here, so the new list must not contain any of them, and pointers taken
    // from cells() are void afterwards.
    for (auto* cell : cells_) delete cell;
    cells_ = std::move(cells);
    for (auto* cell : cells_) cell->setParent(this);
    updateGeometry();
    update();
}

// The frames are in the order of cells_, one for each. With a width of 200 the right edge is 192;
// three tokens 62 wide and 18 high with a space of 4 start at 8, 74 and 140. The third would end
// at 202, so it moves to x 8, y 20.
std::vector<QRectF> FilterTokenView::cellFrames(int width) const {
    std::vector<QRectF> frames;
    // Keeps the right edge beyond the left one even when the view is narrower than its insets.
    const qreal right = std::max<qreal>(width - textInset, textInset + 1);
    qreal x = textInset;
    qreal y = 0;
    qreal lineHeight = 0;
    for (const auto* cell : cells_) {
        const QSizeF size = cell->cellSize();
        // A token wraps like a word; one wider than the line keeps a line of its own.
        if (x > textInset && x + size.width() > right) {
            x = textInset;
            y += lineHeight + 2;
            lineHeight = 0;
        }
        frames.emplace_back(QPointF(x, y), size);
        x += size.width() + separatorWidth();
        lineHeight = std::max(lineHeight, size.height());
    }
    return frames;
}

int FilterTokenView::heightForWidth(int width) const {
    const auto frames = cellFrames(width);
    // The last frame is enough because all tokens have the same height. In the example above this
    // gives 38.
    return frames.empty() ? 0 : static_cast<int>(std::ceil(frames.back().bottom()));
}

QSize FilterTokenView::sizeHint() const {
    const int width = std::max(this->width(), 100);
    return {width, heightForWidth(width)};
}

QSize FilterTokenView::minimumSizeHint() const { return {0, heightForWidth(std::max(width(), 1))}; }

void FilterTokenView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto frames = cellFrames(width());
    for (std::size_t i = 0; i < cells_.size(); ++i) cells_[i]->drawWithFrame(painter, frames[i]);
}

void FilterTokenView::mouseDoubleClickEvent(QMouseEvent* event) {
    const auto frames = cellFrames(width());
    for (std::size_t i = 0; i < cells_.size(); ++i) {
        if (frames[i].contains(event->position())) {
            CommandRouter::shared().send(Commands::handleFilterCellAction, CommandSender{cells_[i], {}});
            // The command's handler may change the filters and so replace the cells; neither
            // cells_ nor frames may be used after it.
            return;
        }
    }
}

FilterSection::FilterSection(QuorvelCore& core, QWidget* parent)
    : FlowRelatedSection(tr("Filters Matched"),
                         new SwitchView<Tab>({{Tab::filterList, new FilterTokenView},
                                              {Tab::empty, new EmptyStateLabel(tr("Empty"))}},
                                             Tab::empty),
                         parent),
      core_(core) {
    switchView_ = static_cast<SwitchView<Tab>*>(contentView());
    // Relies on the token view being the first item given to the SwitchView.
    textView_ = static_cast<FilterTokenView*>(switchView_->items().front().second);
    // Without it the list of shared items reads as no objects, and a rename would go unseen.
    KVObservation::registerObjectPointer<PredicateFilterContainerItem>();
    // Initial can call updateViews at once, so both view pointers must be set by now.
    predicateFilterObservation_ = KVCollectionObservation::withTarget(
        &core_.predicateFilterContainer(), QStringLiteral("children"),
        {QStringLiteral("name"), QStringLiteral("filter")}, KVOption::Initial, true, this, &FilterSection::updateViews);
    core_.store().addObserver(this);
}

FilterSection::~FilterSection() { predicateFilterObservation_->invalidate(); }

void FilterSection::setFlow(std::shared_ptr<Flow> flow) {
    FlowRelatedSection::setFlow(std::move(flow));
    // The observation above watches the filters, not the flow, so a new flow needs its own
    // rebuild.
    updateViews();
}

void FilterSection::updateViews() {
    if (!flow()) return;
    const std::int64_t id = flow()->id();
    std::vector<PredicateFilterItemTextAttachmentCell*> cells;
    for (const auto& item : core_.predicateFilterContainer().children()) {
        // Only the stored matches are read; no filter is evaluated here. The cells have no parent
        // until setCells takes them.
        if (item->filter()->flowIds().contains(id)) cells.push_back(new PredicateFilterItemTextAttachmentCell(item));
    }
    if (cells.empty()) {
        switchView_->setVisibleKey(Tab::empty);
        return;
    }
    switchView_->setVisibleKey(Tab::filterList);
    textView_->setCells(std::move(cells));
}

// Left empty because the tokens are rebuilt in flowUpdateDidComplete, once the update is done.
void FilterSection::flowDidUpdate(const std::shared_ptr<Flow>&, FlowStoreUpdateCause) {}

void FilterSection::flowUpdateDidComplete(const std::shared_ptr<Flow>& flow) {
    if (flow == this->flow()) updateViews();
}

// FlowInspectorViewController clears the flow of a section when that flow is removed.
void FilterSection::flowsDidRemove(const std::vector<std::shared_ptr<Flow>>&) {}

} // namespace Quorvel
