/*
 * Keeps the shared saved-filter editor factory in a function-local static, empty until one is set,
 * and swaps it before telling the command router, so that enabling asked again sees the new one.
 */
#include "Quorvel/Controllers/Sidebar/FilterEditorFactory.h"

#include "Quorvel/App/CommandRouter.h"

namespace Quorvel {

namespace {

std::shared_ptr<FilterEditorFactory>& sharedFactory() {
    static std::shared_ptr<FilterEditorFactory> factory;
    return factory;
}

} // namespace

FilterEditor::~FilterEditor() = default;
FilterEditorFactory::~FilterEditorFactory() = default;

FilterEditorFactory* FilterEditorFactory::shared() {
    return sharedFactory().get();
}

void FilterEditorFactory::setShared(std::shared_ptr<FilterEditorFactory> factory) {
    sharedFactory() = std::move(factory);
    CommandRouter::shared().commandsChanged();
}

} // namespace Quorvel
