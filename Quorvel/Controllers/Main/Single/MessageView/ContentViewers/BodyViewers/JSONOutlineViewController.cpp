#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/JSONOutlineViewController.h"

#include "Quorvel/App/Settings.h"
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
#include <QVBoxLayout>

namespace Quorvel {

namespace {

// The outline's list: Left and Right collapse and expand, a double click toggles.
class OutlineListView : public QListView {
public:
    explicit OutlineListView(JSONOutlineModel* model) : model_(model) {}

protected:
    void keyPressEvent(QKeyEvent* event) override {
        const int row = currentIndex().row();
        if (row >= 0 && (event->key() == Qt::Key_Right || event->key() == Qt::Key_Left)) {
            if (event->key() == Qt::Key_Right) model_->expand(row);
            else model_->collapse(row);
            return;
        }
        QListView::keyPressEvent(event);
    }
    void mouseDoubleClickEvent(QMouseEvent* event) override {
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
    updateSelectedNode();
}

JSONOutlineViewController::~JSONOutlineViewController() = default;

JsonItemTree* JSONOutlineViewController::tree() const {
    return model_->tree();
}

void JSONOutlineViewController::setTopItem(std::shared_ptr<JsonItemTree> tree) {
    index_.reset();
    findStartItem_.reset();
    findBar_->reset();
    model_->setTree(std::move(tree));
}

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

void JSONOutlineViewController::expandSelectedNode() {
    const int row = selectedRow();
    if (row < 0) return;
    model_->expandRecursively(row);
    selectRow(row);
}

qsizetype JSONOutlineViewController::stringLength() {
    return jsonIndex().totalLength();
}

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

FindRange JSONOutlineViewController::firstSelectedRange() {
    if (!findStartItem_ || !tree() || *findStartItem_ >= tree()->itemCount()) return {};
    JSONIndex& index = jsonIndex();
    const auto range = index.rangeOfItem(index.preorderNumber(*findStartItem_));
    return range.value_or(FindRange{});
}

void JSONOutlineViewController::scrollRangeToVisible(FindRange range) {
    const auto found = jsonIndex().locate(range.location, range.length);
    if (!found) return;
    // With every item expanded the rows are the pre-order.
    model_->expandAll();
    selectRow(static_cast<int>(found->itemIndex));
}

} // namespace Quorvel
