#pragma once

#include <memory>

class QWidget;

namespace Quorvel {

class FlowStore;
class PredicateFilterContainerItem;

// The contents of the saved-filter sheet: a name and a predicate, for a new saved filter or for
// one being edited. The sidebar puts the view into a window-modal sheet on its window.
class FilterEditor {
public:
    virtual ~FilterEditor();

    // The sheet's contents; the sheet owns the view once it is asked for. Its confirming button
    // accepts the QDialog it sits in (QDialog::Accepted is the OK response), anything else
    // rejects it.
    virtual QWidget* view() = 0;
    // On confirmation of a new saved filter: a new item with the editor's name (trimmed,
    // "Untitled" when empty) and a new filter over the store from its predicate.
    virtual std::shared_ptr<PredicateFilterContainerItem> makeFilterItem() = 0;
    // On confirmation for the edited item: its name and a new filter from the editor.
    virtual void applyToEditingFilterItem() = 0;
};

// Makes saved-filter editors for the sidebar. The editors provide one through setShared; while
// none is set, the commands that open the sheet are disabled.
class FilterEditorFactory {
public:
    virtual ~FilterEditorFactory();

    // An editor for a new saved filter (`item` none) or showing the item's name and predicate.
    virtual std::unique_ptr<FilterEditor> makeFilterEditor(const std::shared_ptr<FlowStore>& store,
                                                           const std::shared_ptr<PredicateFilterContainerItem>& item) = 0;

    // The factory in use, or none. Main thread.
    static FilterEditorFactory* shared();
    // Replaces the factory (none removes it) and has the commands' enabling asked again.
    static void setShared(std::shared_ptr<FilterEditorFactory> factory);
};

} // namespace Quorvel
