#pragma once

#include "Quorvel/Controllers/Sidebar/FilterEditorFactory.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>

class QLineEdit;
class QPushButton;

namespace Quorvel {

class FlowPredicateEditor;
class FlowStore;
class PredicateFilterContainerItem;

// The contents of the sheet in which a saved filter is named and its conditions built, for a new
// filter or one being edited. Nothing is written into a filter until the owner applies the
// accepted sheet. "OK" refuses a condition without any comparison, which would match every flow.
class PredicateFilterEditorController final : public FilterEditor {
public:
    // `item` none for a new filter; otherwise its name and condition are shown.
    PredicateFilterEditorController(std::shared_ptr<FlowStore> store, std::shared_ptr<PredicateFilterContainerItem> item);
    ~PredicateFilterEditorController() override;

    // The name field, the conditions and the buttons; a sheet takes it over once asked for.
    QWidget* view() override { return view_; }
    // A new saved filter with the name and a new filter over the store from the conditions.
    std::shared_ptr<PredicateFilterContainerItem> makeFilterItem() override;
    // Gives the edited filter the name and a new filter from the conditions.
    void applyToEditingFilterItem() override;

    // The name field trimmed, "Untitled" when that is empty.
    QString filterName() const;

    const std::shared_ptr<PredicateFilterContainerItem>& editingFilterItem() const { return editingFilterItem_; }
    QLineEdit* filterNameTextField() const { return filterNameTextField_; }
    FlowPredicateEditor* flowPredicateEditor() const { return flowPredicateEditor_; }
    QPushButton* okButton() const { return okButton_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    QPushButton* helpButton() const { return helpButton_; }

private:
    void okAction();
    void cancelAction();

    std::shared_ptr<FlowStore> store_;
    std::shared_ptr<PredicateFilterContainerItem> editingFilterItem_;
    QPointer<QWidget> view_; // owned here until a sheet takes it
    QLineEdit* filterNameTextField_;
    FlowPredicateEditor* flowPredicateEditor_;
    QPushButton* okButton_;
    QPushButton* cancelButton_;
    QPushButton* helpButton_;
};

// Makes the saved-filter sheets' contents.
class PredicateFilterEditorFactory final : public FilterEditorFactory {
public:
    std::unique_ptr<FilterEditor> makeFilterEditor(const std::shared_ptr<FlowStore>& store,
                                                   const std::shared_ptr<PredicateFilterContainerItem>& item) override;
};

} // namespace Quorvel
