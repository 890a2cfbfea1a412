#pragma once

#include <QObject>

#include <memory>

class QLineEdit;

namespace Quorvel {

class FlowStore;

// The toolbar's URL search: the trimmed text becomes the store's "searchTextField" filter region
// (flows whose URL contains it, without regard to case), or removes the region when empty. Every
// keystroke applies the whole text; one that extends the text searched so far reads again only
// the flows that text passed.
class SearchFieldController : public QObject {
    Q_OBJECT

public:
    explicit SearchFieldController(std::shared_ptr<FlowStore> store, QObject* parent = nullptr);
    ~SearchFieldController() override;

    // 160 pixels wide, "Filter URLs" when empty, with a clear button. Owned by whoever hosts it.
    QLineEdit* searchField() const { return searchField_; }
    FlowStore& store() const { return *store_; }

    // The field's action.
    void search();

    static constexpr int fieldWidth = 160;

private:
    QLineEdit* searchField_;
    std::shared_ptr<FlowStore> store_;
};

} // namespace Quorvel
