/*
 * Shows a JsonItemTree as a list with a key path bar below and a find bar above, and runs finds
 * over the row texts. A new tree comes in through setTopItem, which drops the state tied to the
 * former one. A change of selection passes through selectionChanged, which moves findStartItem_,
 * the place where the next find begins. Small bodies are searched through the JSONIndex, while
 * startFind hands a large one to searchQueue and returns to the main queue to reveal the match.
 * The search block works from copies and shared pointers taken before it is queued, so the tree,
 * the model and the widgets stay with the main thread.
 */
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/JSONOutlineViewController.h"

#include "CoreTolvan/Util/DispatchQueue.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Core/FlowHttpMessageBody.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/JSONOutlineModel.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/JsonItem.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/JsonViewRowDelegate.h"
#include "Quorvel/Util/Colors.h"
#include "Quorvel/Views/FilledBox.h"
#include "Quorvel/Util/ControlFactories.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QPointer>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

namespace Quorvel {

namespace {

// Bodies larger than this are searched off the main thread.
constexpr std::int64_t largestBodySearchedInline = 1024 * 1024;

// One search at a time: a search no longer wanted stops at its next check.
CoreTolvan::SerialQueue& searchQueue() {
    // Made at the first call and shared by every outline, so a search in one outline waits for a
    // search still running in another.
    static CoreTolvan::SerialQueue queue("JSON search");
    return queue;
}

// The outline's list: Left and Right collapse and expand, a double click toggles.
class OutlineListView : public QListView {
public:
    explicit OutlineListView(JSONOutlineModel* model) : model_(model) {}

protected:
    void keyPressEvent(QKeyEvent* event) override {
        const int row = currentIndex().row();
        // The row is -1 when the list has no current item; the keys then go to QListView.
        // Otherwise they end here, even when the row has nothing to expand.
        if (row >= 0 && (event->key() == Qt::Key_Right || event->key() == Qt::Key_Left)) {
            if (event->key() == Qt::Key_Right) model_->expand(row);
            else model_->collapse(row);
            return;
        }
        QListView::keyPressEvent(event);
    }
    void mouseDoubleClickEvent(QMouseEvent* event) override {
        // Item views receive their viewport's mouse events, so the position is already in the
        // coordinates indexAt expects. QListView's handler is not called, so its doubleClicked
        // signal is not emitted.
        const QModelIndex at = indexAt(event->position().toPoint());
        if (at.isValid()) model_->toggle(at.row());
    }

private:
    JSONOutlineModel* model_; // not owned
};

} // namespace

JSONOutlineViewController::JSONOutlineViewController(QWidget* parent)
    : QWidget(parent), model_(new JSONOutlineModel(this)), delegate_(new JsonViewRowDelegate(this)),
      outlineView_(new OutlineListView(model_)), bottomBar_(new FilledBox(Colors::codeBottombarBackground)),
      selectedKeyPathLabel_(makeLabel(QStringLiteral("(empty)"), ControlSize::small)),
      expandButton_(new QPushButton(QStringLiteral("Expand All"))), findBar_(new FindBar(this)) {
    outlineView_->setModel(model_);
    outlineView_->setItemDelegate(delegate_);
    outlineView_->setUniformItemSizes(true);
    outlineView_->setSelectionMode(QAbstractItemView::SingleSelection);
    outlineView_->setFrameShape(QFrame::NoFrame);
    outlineView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QPalette palette = outlineView_->palette();
    palette.setColor(QPalette::Base, color(Colors::codeBackground));
    outlineView_->setPalette(palette);
    connect(delegate_, &JsonViewRowDelegate::markClicked, this, [this](const QModelIndex& index) {
        model_->toggle(index.row());
    });
    // This must come after setModel, which gives the view a new selection model; a connection to
    // an earlier one would miss the changes.
    connect(outlineView_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { selectionChanged(); });

    selectedKeyPathLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    expandButton_->setFlat(true);
    expandButton_->setFont(Fonts::systemFont(ControlSize::small));
    connect(expandButton_, &QPushButton::clicked, this, [this] { expandSelectedNode(); });
    bottomBar_->setFixedHeight(22);
    auto* barLayout = new QHBoxLayout(bottomBar_);
    barLayout->setContentsMargins(6, 0, 6, 0);
    barLayout->addWidget(selectedKeyPathLabel_, 1);
    barLayout->addWidget(expandButton_);

    findBar_->hide();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(findBar_);
    layout->addWidget(outlineView_, 1);
    layout->addWidget(bottomBar_);

    // The menu's find commands own the keys; they reach the bar while the focus is in this outline.
    findBar_->takeFindCommandsIn(this, outlineView_);
    // Nothing is selected yet, so this hides the bottom bar and disables the button.
    updateSelectedNode();
}

JSONOutlineViewController::~JSONOutlineViewController() = default;

JsonItemTree* JSONOutlineViewController::tree() const {
    return model_->tree();
}

// The search is cancelled first, so that a result still on its way cannot store its list or select
// a row in the new tree. The index, the last match and the find start hold item numbers or texts
// of the old tree and go before it is replaced. A null tree is accepted and leaves the outline
// empty.
void JSONOutlineViewController::setTopItem(std::shared_ptr<JsonItemTree> tree) {
    cancelFind();
    searchList_.reset();
    lastBackgroundMatch_.reset();
    index_.reset();
    findStartItem_.reset();
    findBar_->reset();
    model_->setTree(std::move(tree));
}

// The index is kept until setTopItem drops it, so a reference from here must not be held across
// that call. Without a tree it is an empty index, which spares the find methods a check of their
// own.
JSONIndex& JSONOutlineViewController::jsonIndex() {
    if (!index_) index_ = tree() ? std::make_unique<JSONIndex>(*tree()) : std::make_unique<JSONIndex>();
    return *index_;
}

void JSONOutlineViewController::applyAutoExpansion() {
    const auto setting = Settings::standard()->value(DefaultsKeys::jsonViewAutoExpansion);
    switch (setting.value_or(JsonViewAutoExpansion::topOnly)) {
    case JsonViewAutoExpansion::topOnly: model_->expand(0); break;
    case JsonViewAutoExpansion::recursively: model_->expandAll(); break;
    case JsonViewAutoExpansion::none: model_->collapseAll(); break;
    }
}

int JSONOutlineViewController::selectedRow() const {
    const QModelIndexList selected = outlineView_->selectionModel()->selectedIndexes();
    return selected.isEmpty() ? -1 : selected.first().row();
}

// A row outside the list, such as -1, clears the selection. Either way a change reaches
// selectionChanged before this returns, so findStartItem_ and the bottom bar are up to date for
// the caller.
void JSONOutlineViewController::selectRow(int row) {
    if (row < 0 || row >= model_->rowCount()) {
        outlineView_->selectionModel()->clearSelection();
        return;
    }
    const QModelIndex index = model_->index(row);
    outlineView_->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    outlineView_->scrollTo(index);
}

void JSONOutlineViewController::selectionChanged() {
    // A cleared selection gives -1 and so leaves the find start alone too; a find can go on from
    // the last selected item.
    const int row = selectedRow();
    // The top row does not move the find start.
    if (row > 0) findStartItem_ = model_->itemAtRow(row);
    updateSelectedNode();
}

void JSONOutlineViewController::updateSelectedNode() {
    const int row = selectedRow();
    if (row < 0 || !tree()) {
        expandButton_->setEnabled(false);
        selectedKeyPathLabel_->setText(QStringLiteral("(empty)"));
        bottomBar_->hide();
        return;
    }
    const std::uint32_t item = model_->itemAtRow(row);
    bottomBar_->show();
    expandButton_->setEnabled(tree()->hasChildren(item));
    selectedKeyPathLabel_->setText(tree()->keyPath(item));
}

// Rows are inserted after the selected one, so its number still fits afterwards. Selecting it
// again also scrolls back to it.
void JSONOutlineViewController::expandSelectedNode() {
    const int row = selectedRow();
    if (row < 0) return;
    model_->expandRecursively(row);
    selectRow(row);
}

qsizetype JSONOutlineViewController::stringLength() {
    return jsonIndex().totalLength();
}

// The index is a position in the joined texts of all items, and the result is the whole text of
// the item there, with its range. Each text is reported as ending at a search boundary, so that a
// match does not run from one row into the next. Both out parameters may be null; a position
// outside the text gives an empty string and range.
QString JSONOutlineViewController::stringAtIndex(qsizetype index, FindRange* effectiveRange, bool* endsWithSearchBoundary) {
    const auto found = jsonIndex().locate(index, 0);
    if (endsWithSearchBoundary) *endsWithSearchBoundary = true;
    if (!found) {
        if (effectiveRange) *effectiveRange = {};
        return {};
    }
    if (effectiveRange) *effectiveRange = found->range;
    return found->string;
}

// Item numbers follow the order in which children were made, while the index counts in pre-order,
// hence the conversion. If the top has two children and the first of them has one, makeAll numbers
// that grandchild 3, but its pre-order number is 2. An empty range means there is no start item.
FindRange JSONOutlineViewController::firstSelectedRange() {
    if (!findStartItem_ || !tree() || *findStartItem_ >= tree()->itemCount()) return {};
    JSONIndex& index = jsonIndex();
    const auto range = index.rangeOfItem(index.preorderNumber(*findStartItem_));
    return range.value_or(FindRange{});
}

// The range is located before the rows change, since one that is not found should leave the
// outline as it is. The item index found is a pre-order number, which serves as a row only after
// expandAll.
void JSONOutlineViewController::scrollRangeToVisible(FindRange range) {
    const auto found = jsonIndex().locate(range.location, range.length);
    if (!found) return;
    // With every item expanded the rows are the pre-order.
    model_->expandAll();
    selectRow(static_cast<int>(found->itemIndex));
}

// The limit itself still counts as small: a size of 1048576 is searched inline, 1048577 in the
// background.
bool JSONOutlineViewController::searchesInBackground() const {
    return tree() && tree()->body() && tree()->body()->size() > largestBodySearchedInline;
}

// Returns false, without keeping or calling `done`, when the body is small enough for the inline
// search. Otherwise `done` runs later on the main thread, with no range if nothing matched, and
// not at all if the search is cancelled or this widget is gone.
bool JSONOutlineViewController::startFind(const FindRequest& request, std::function<void(std::optional<FindRange>)> done) {
    if (!searchesInBackground()) return false;
    cancelFind();
    // Where to start: after the last match while its row stays selected, else after (or before)
    // the selected row's item, else at the start.
    std::optional<JSONSearchList::Position> from;
    std::optional<std::vector<std::uint32_t>> fromPath;
    // Going on from the last match needs the same item, needle and case rule; otherwise its offset
    // would mean nothing for this search.
    if (lastBackgroundMatch_ && findStartItem_ == lastBackgroundMatch_->item && lastBackgroundMatch_->needle == request.needle &&
        lastBackgroundMatch_->cs == request.cs) {
        const auto& match = lastBackgroundMatch_->match;
        // For a match at offset 10 with length 3, a forward search resumes at 13 and a backward
        // one at 10, so neither finds the same match again.
        from = JSONSearchList::Position{match.entry, request.forward ? match.offset + match.length : match.offset};
    } else if (findStartItem_ && *findStartItem_ < tree()->itemCount()) {
        // The search list knows places by sibling positions, not by item numbers. The walk goes
        // from the item up to the top, so the positions are reversed afterwards. The third child
        // of the top's second child gives 2, 1 and then the path 1, 2; the top itself gives an
        // empty path.
        std::vector<std::uint32_t> path;
        for (std::uint32_t at = *findStartItem_; tree()->item(at).parent != JsonItem::none; at = tree()->item(at).parent)
            path.push_back(tree()->indexInParent(at));
        std::reverse(path.begin(), path.end());
        fromPath = std::move(path);
    }
    // Each search has its own flag, shared with its blocks. Setting it stops that search without
    // touching a later one.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    searchCancelled_ = cancelled;
    QPointer<JSONOutlineViewController> weak(this);
    // The body and the member order are taken here because the tree makes items on demand on the
    // main thread and must not be read from the queue.
    searchQueue().async([weak, cancelled, request, done, from, fromPath, list = searchList_,
                         body = tree()->body(), order = tree()->documentOrder()]() mutable {
        // A search cancelled while it waited ends here, before the costly making of the list.
        if (*cancelled) return;
        if (!list) {
            // The body keeps its value alive while the list points into it.
            list = std::make_shared<const JSONSearchList>(*body->json(), order.get(), *cancelled);
            // A list whose making was cut short may be incomplete, so it must not be searched or
            // kept.
            if (*cancelled) return;
        }
        JSONSearchList::Position start;
        if (from) {
            start = *from;
        } else if (fromPath) {
            // After the item's row forward, before it backward.
            start = {list->entryOf(*fromPath).value_or(0), request.forward ? std::numeric_limits<qsizetype>::max() : 0};
        }
        const auto match = list->find(request.needle, request.cs, request.forward, request.wrap, start, *cancelled);
        if (*cancelled) return;
        std::vector<std::uint32_t> path;
        if (match) path = list->pathOf(match->entry);
        CoreTolvan::MainQueue::async([weak, cancelled, request, done, list, match, path = std::move(path)] {
            JSONOutlineViewController* self = weak.data();
            // The weak pointer is read on the main thread, where the widget is destroyed, so it
            // cannot go away between this check and its use. Comparing the flags also drops a
            // result that a newer search has replaced.
            if (!self || *cancelled || self->searchCancelled_ != cancelled) return;
            // Cleared before `done` runs, so that a search started from there keeps its own flag.
            self->searchCancelled_.reset();
            // Kept even when nothing matched: it belongs to the tree, not to the needle, and
            // spares the next search the making of it.
            self->searchList_ = list;
            if (!match) {
                done(std::nullopt);
                return;
            }
            // Revealing comes first because selecting the row sets findStartItem_ to the match's
            // item, which is then stored with the match. Once another row is selected the two
            // differ, and the next search starts from that row instead.
            self->revealPath(path);
            if (self->findStartItem_) {
                self->lastBackgroundMatch_ = BackgroundMatch{*match, *self->findStartItem_, request.needle, request.cs};
            }
            done(FindRange{match->offset, match->length});
        });
    });
    return true;
}

// Only raises the flag and does not wait; the queued work stops at its next check. Calling this
// with no search running does nothing.
void JSONOutlineViewController::cancelFind() {
    if (searchCancelled_) *searchCancelled_ = true;
    searchCancelled_.reset();
}

void JSONOutlineViewController::revealPath(const std::vector<std::uint32_t>& path) {
    JsonItemTree* shown = tree();
    if (!shown) return;
    // Each level's row lies below its parent's, so each search starts there.
    std::uint32_t item = 0;
    int row = 0;
    // For the path 1, 0 this expands row 0, takes the top's second child and finds its row from
    // row 1 on, then expands that row and takes its first child. Expanding must come before
    // rowOfItem, as the child has no row until then.
    for (std::uint32_t position : path) {
        // A position beyond the children ends the walk with the selection unchanged. The check
        // also ensures that firstChild below returns a real number.
        if (position >= shown->childCount(item)) return;
        model_->expand(row);
        item = shown->firstChild(item) + position;
        row = model_->rowOfItem(item, row + 1);
        if (row < 0) return;
    }
    selectRow(row);
    // In the middle, with the rows above it that say where it is.
    outlineView_->scrollTo(model_->index(row), QAbstractItemView::PositionAtCenter);
    // The top row keeps the find start where it was; a match there starts the next search after it.
    if (row == 0) findStartItem_ = 0;
}

} // namespace Quorvel
