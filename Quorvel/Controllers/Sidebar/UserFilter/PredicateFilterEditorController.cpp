/*
 * Shows a filter's name and conditions in one view and turns those fields into a filter when
 * asked. The constructor fills them from the edited item if there is one. The OK and Cancel
 * buttons only close the dialog around the view, as accepted or rejected. makeFilterItem and
 * applyToEditingFilterItem read the fields at the moment they are called, so the view must still
 * exist then.
 */
#include "Quorvel/Controllers/Sidebar/UserFilter/PredicateFilterEditorController.h"

#include "Quorvel/App/Commands.h"
#include "Quorvel/App/WebsiteLinks.h"
#include "Quorvel/Controllers/Sidebar/UserFilter/FlowPredicateEditor.h"
#include "Quorvel/Core/PredicateFilter.h"
#include "Quorvel/Core/PredicateFilterContainerItem.h"
#include "Quorvel/Util/Alerts.h"
#include "Quorvel/Util/ControlFactories.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace Quorvel {

namespace {

// The sheet's content: at least 520 by 200, and more when its rows need it. A minimum set on the
// view would replace the rows' needs instead, and squeeze them out of sight.
class SheetView : public QWidget {
public:
    // expandedTo takes the larger value per dimension: rows needing 600 by 150 give 600 by 200, so
    // neither the floor nor the rows' needs are lost.
    QSize minimumSizeHint() const override { return QWidget::minimumSizeHint().expandedTo(floor); }
    QSize sizeHint() const override { return QWidget::sizeHint().expandedTo(floor); }

private:
    static constexpr QSize floor{520, 200};
};

} // namespace

// Members are initialised in the order the class declares them. view_ must stay declared before
// the widgets, since each is given it as parent and is destroyed with it.
PredicateFilterEditorController::PredicateFilterEditorController(std::shared_ptr<FlowStore> store,
                                                                 std::shared_ptr<PredicateFilterContainerItem> item)
    : store_(std::move(store)),
      editingFilterItem_(std::move(item)),
      view_(new SheetView),
      filterNameTextField_(new QLineEdit(view_)),
      flowPredicateEditor_(new FlowPredicateEditor(FlowPredicateRowTemplateSet::userFilter, view_)),
      okButton_(makePushButton(QStringLiteral("OK"), [this] { okAction(); }, view_)),
      cancelButton_(makePushButton(QStringLiteral("Cancel"), [this] { cancelAction(); }, view_)),
      helpButton_(makePushButton(QStringLiteral("?"), Commands::openWebsiteLink, nullptr, view_)) {
    view_->setObjectName(QStringLiteral("filterEditor"));
    filterNameTextField_->setObjectName(QStringLiteral("name"));
    filterNameTextField_->setPlaceholderText(QStringLiteral("Untitled"));
    helpButton_->setObjectName(websiteLinkIdentifierPrefix + QStringLiteral("filter"));
    helpButton_->setFixedWidth(28);
    // Enter pressed in the dialog triggers this button.
    okButton_->setDefault(true);

    auto* layout = new QVBoxLayout(view_);
    layout->setContentsMargins(20, 16, 20, 12);
    auto* nameRow = new QHBoxLayout;
    nameRow->addWidget(makeLabel(QStringLiteral("Filter Name:"), ControlSize::regular, view_));
    nameRow->addWidget(filterNameTextField_, 1);
    layout->addLayout(nameRow);
    // The stretch gives spare height to the conditions, so the name row and buttons keep theirs.
    layout->addWidget(flowPredicateEditor_, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(helpButton_);
    buttons->addStretch(1);
    buttons->addWidget(cancelButton_);
    buttons->addWidget(okButton_);
    layout->addLayout(buttons);

    // Without an item the name stays empty, and the field shows its placeholder.
    if (editingFilterItem_) {
        filterNameTextField_->setText(QString::fromStdString(editingFilterItem_->name()));
        flowPredicateEditor_->setPredicate(editingFilterItem_->filter()->predicate());
    }
}

// view_ is a QPointer and reads null once a sheet has destroyed the view, which prevents a second
// delete here.
PredicateFilterEditorController::~PredicateFilterEditorController() {
    // A view no sheet took goes with the editor; a sheet's goes with the sheet.
    if (view_ && !view_->parent()) delete view_.data();
}

QString PredicateFilterEditorController::filterName() const {
    // "  Images " gives "Images"; a field of blanks gives "Untitled", the same word as the
    // placeholder.
    const QString name = filterNameTextField_->text().trimmed();
    return name.isEmpty() ? QStringLiteral("Untitled") : name;
}

void PredicateFilterEditorController::okAction() {
    if (!FlowPredicateEditor::hasComparison(flowPredicateEditor_->predicate())) {
        // The dialog stays open after the alert, so the conditions entered so far are kept.
        showCriticalAlert(view_, QStringLiteral("Cannot save the filter"), QStringLiteral("The filter needs at least one condition."));
        return;
    }
    // window() is the outermost widget around the view. While that is not a QDialog the cast gives
    // null and the button closes nothing.
    if (auto* sheet = qobject_cast<QDialog*>(view_->window())) sheet->accept();
}

void PredicateFilterEditorController::cancelAction() {
    if (auto* sheet = qobject_cast<QDialog*>(view_->window())) sheet->reject();
}

std::shared_ptr<PredicateFilterContainerItem> PredicateFilterEditorController::makeFilterItem() {
    return std::make_shared<PredicateFilterContainerItem>(
        filterName().toStdString(), std::make_shared<PredicateFilter>(store_, flowPredicateEditor_->predicate()));
}

void PredicateFilterEditorController::applyToEditingFilterItem() {
    if (!editingFilterItem_) return;
    editingFilterItem_->setName(filterName().toStdString());
    // The item gets a new filter object; the predicate of its previous one is not edited in place.
    editingFilterItem_->setFilter(std::make_shared<PredicateFilter>(store_, flowPredicateEditor_->predicate()));
}

std::unique_ptr<FilterEditor> PredicateFilterEditorFactory::makeFilterEditor(
    const std::shared_ptr<FlowStore>& store, const std::shared_ptr<PredicateFilterContainerItem>& item) {
    // A null item passes through and makes an editor for a new filter.
    return std::make_unique<PredicateFilterEditorController>(store, item);
}

} // namespace Quorvel
