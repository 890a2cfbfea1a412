#pragma once

#include "Quorvel/Controllers/Main/Single/Inspector/InspectorSectionTable.h"
#include "Quorvel/Controllers/Main/Single/Inspector/InspectorSectionView.h"

#include <memory>

namespace Quorvel {

// "URL Components": the parts of the request URL, each on its own line, wrapped anywhere.
class URLSection : public FlowRelatedSection {
    Q_OBJECT

public:
    enum class Key { scheme, hostName, port, pathName, decodedPathName, fileName, search };

    explicit URLSection(QWidget* parent = nullptr);
    ~URLSection() override;

    InspectorSectionTable<Key>* errorTable() const { return errorTable_; } // named like the error section's

private:
    void flowURLChanged();

    InspectorSectionTable<Key>* errorTable_; // the content view
    std::unique_ptr<KVObservation> urlObservation_;
};

} // namespace Quorvel
