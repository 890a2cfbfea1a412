#include "Quorvel/Controllers/Sidebar/UserFilter/PredicateFilterEditorController.h"

#include "Quorvel/App/WebsiteLinks.h"
#include "Quorvel/Controllers/Sidebar/UserFilter/FlowPredicateEditor.h"
#include "Quorvel/Core/PredicateFilter.h"
#include "Quorvel/Core/PredicateFilterContainerItem.h"
#include "Quorvel/Util/Alerts.h"
#include "Quorvel/Util/ControlFactories.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace Quorvel {

PredicateFilterEditorController::PredicateFilterEditorController(std::shared_ptr<FlowStore> store,
                                                                 std::shared_ptr<PredicateFilterContainerItem> item,
                                                                 QWidget* parent)
    : QDialog(parent),
      store_(std::move(store)),
      editingFilterItem_(std::move(item)),
      filterNameTextField_(new QLineEdit(this)),
      flowPredicateEditor_(new FlowPredicateEditor(FlowPredicateRowTemplateSet::userFilter, this)),
      okButton_(makePushButton(QStringLiteral("OK"), [this] { okAction(); }, this)),
      cancelButton_(makePushButton(QStringLiteral("Cancel"), [this] { reject(); }, this)),
      helpButton_(makePushButton(QStringLiteral("?"), QStringLiteral("openWebsiteLink:"), nullptr, this)) {
    setWindowTitle(QStringLiteral("Saved Filter"));
    setWindowModality(Qt::WindowModal);
    setMinimumSize(520, 200);
    resize(520, 300);
    filterNameTextField_->setPlaceholderText(QStringLiteral("Untitled"));
    helpButton_->setObjectName(websiteLinkIdentifierPrefix + QStringLiteral("filter"));
    helpButton_->setFixedWidth(28);
    okButton_->setDefault(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 16, 20, 12);
    auto* nameRow = new QHBoxLayout;
    nameRow->addWidget(makeLabel(QStringLiteral("Filter Name:"), ControlSize::regular, this));
    nameRow->addWidget(filterNameTextField_, 1);
    layout->addLayout(nameRow);
    layout->addWidget(flowPredicateEditor_, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(helpButton_);
    buttons->addStretch(1);
    buttons->addWidget(cancelButton_);
    buttons->addWidget(okButton_);
    layout->addLayout(buttons);

    if (editingFilterItem_) {
        filterNameTextField_->setText(QString::fromStdString(editingFilterItem_->name()));
        flowPredicateEditor_->setPredicate(editingFilterItem_->filter()->predicate());
    }
}

PredicateFilterEditorController::~PredicateFilterEditorController() = default;

QString PredicateFilterEditorController::filterName() const {
    const QString name = filterNameTextField_->text().trimmed();
    return name.isEmpty() ? QStringLiteral("Untitled") : name;
}

void PredicateFilterEditorController::okAction() {
    if (!FlowPredicateEditor::hasComparison(flowPredicateEditor_->predicate())) {
        showCriticalAlert(this, QStringLiteral("Cannot save the filter"), QStringLiteral("The filter needs at least one condition."));
        return;
    }
    accept();
}

std::shared_ptr<PredicateFilterContainerItem> PredicateFilterEditorController::makeFilterItem() const {
    return std::make_shared<PredicateFilterContainerItem>(
        filterName().toStdString(), std::make_shared<PredicateFilter>(store_, flowPredicateEditor_->predicate()));
}

void PredicateFilterEditorController::applyToEditingFilterItem() const {
    if (!editingFilterItem_) return;
    editingFilterItem_->setName(filterName().toStdString());
    editingFilterItem_->setFilter(std::make_shared<PredicateFilter>(store_, flowPredicateEditor_->predicate()));
}

} // namespace Quorvel
