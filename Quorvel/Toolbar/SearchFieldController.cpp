/*
 * Turns the text of a search field into one region of the store's filters. Each change of the text
 * runs `search`, which edits a copy of the selected filters, hands the copy back and has the store
 * filter again. The other regions go back as they were.
 */
#include "Quorvel/Toolbar/SearchFieldController.h"

#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Core/UrlSubStringFilterResult.h"
#include "Quorvel/Util/Fonts.h"

#include <QLineEdit>

namespace Quorvel {

SearchFieldController::SearchFieldController(std::shared_ptr<FlowStore> store, QObject* parent)
    : QObject(parent), searchField_(new QLineEdit), store_(std::move(store)) {
    searchField_->setFixedWidth(fieldWidth);
    searchField_->setPlaceholderText(tr("Filter URLs"));
    searchField_->setClearButtonEnabled(true);
    searchField_->setFont(Fonts::systemFont(ControlSize::regular));
    connect(searchField_, &QLineEdit::textChanged, this, &SearchFieldController::search);
}

SearchFieldController::~SearchFieldController() = default;

void SearchFieldController::search() {
    const QString text = searchField_->text().trimmed();
    auto filters = store_->selectedFilters();
    if (text.isEmpty()) {
        filters.erase(FlowStore::FilterRegionKey::searchTextField);
    } else {
        // Creates the region when there is none; it is then empty, so `earlier` is null and the
        // filter is made from the text alone.
        auto& region = filters[FlowStore::FilterRegionKey::searchTextField];
        // The filter of the text so far, kept alive by the copied regions while the next is made.
        const auto* earlier = region.size() == 1 ? dynamic_cast<const UrlSubStringFilterResult*>(region.front().get()) : nullptr;
        auto filter = earlier ? std::make_shared<UrlSubStringFilterResult>(*store_, text.toStdString(), *earlier)
                              : std::make_shared<UrlSubStringFilterResult>(*store_, text.toStdString());
        // Replaces the earlier filter only after the new one has been built from it.
        region = {std::move(filter)};
    }
    // The filters have to be in place before the store is told to apply them.
    store_->setSelectedFilters(std::move(filters));
    store_->updateFilteredFlows();
}

} // namespace Quorvel
