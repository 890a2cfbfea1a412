#pragma once

#include <QDialog>

#include <memory>

class QLineEdit;
class QPushButton;

namespace Quorvel {

class FlowPredicateEditor;
class FlowStore;
class PredicateFilterContainerItem;

// The sheet in which a saved filter is named and its conditions built, for a new filter or one
// being edited. Nothing is written into a filter until the owner applies the accepted sheet.
// "OK" refuses a condition without any comparison, which would match every flow.
class PredicateFilterEditorController : public QDialog {
    Q_OBJECT
public:
    // `item` none for a new filter; otherwise its name and condition are shown.
    PredicateFilterEditorController(std::shared_ptr<FlowStore> store, std::shared_ptr<PredicateFilterContainerItem> item,
                                    QWidget* parent = nullptr);
    ~PredicateFilterEditorController() override;

    // The name field trimmed, "Untitled" when that is empty.
    QString filterName() const;
    // A new saved filter with the name and a new filter over the store from the conditions.
    std::shared_ptr<PredicateFilterContainerItem> makeFilterItem() const;
    // Gives the edited filter the name and a new filter from the conditions.
    void applyToEditingFilterItem() const;

    const std::shared_ptr<PredicateFilterContainerItem>& editingFilterItem() const { return editingFilterItem_; }
    QLineEdit* filterNameTextField() const { return filterNameTextField_; }
    FlowPredicateEditor* flowPredicateEditor() const { return flowPredicateEditor_; }
    QPushButton* okButton() const { return okButton_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    QPushButton* helpButton() const { return helpButton_; }

private:
    void okAction();

    std::shared_ptr<FlowStore> store_;
    std::shared_ptr<PredicateFilterContainerItem> editingFilterItem_;
    QLineEdit* filterNameTextField_;
    FlowPredicateEditor* flowPredicateEditor_;
    QPushButton* okButton_;
    QPushButton* cancelButton_;
    QPushButton* helpButton_;
};

} // namespace Quorvel
