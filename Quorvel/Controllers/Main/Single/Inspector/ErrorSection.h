#pragma once

#include "Quorvel/Controllers/Main/Single/Inspector/InspectorSectionTable.h"
#include "Quorvel/Controllers/Main/Single/Inspector/InspectorSectionView.h"

#include <memory>

namespace Quorvel {

// "Network Error": at which stage the flow failed, the error text and, with a response, its
// status. Shown only while the flow carries an error.
class ErrorSection : public FlowRelatedSection {
    Q_OBJECT

public:
    enum class Key { happenWhen = 0, description = 1, status = 2 };

    explicit ErrorSection(QWidget* parent = nullptr);
    ~ErrorSection() override;

    InspectorSectionTable<Key>* errorTable() const { return errorTable_; }

private:
    void flowErrorChanged();

    InspectorSectionTable<Key>* errorTable_; // the content view
    std::unique_ptr<KVObservation> errorObservation_;
};

} // namespace Quorvel
