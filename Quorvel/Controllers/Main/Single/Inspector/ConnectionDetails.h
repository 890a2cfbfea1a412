#pragma once

#include "Quorvel/Controllers/Main/Single/Inspector/InspectorSectionTable.h"
#include "Quorvel/Controllers/Main/Single/Inspector/InspectorSectionView.h"

#include <memory>

namespace Quorvel {

// "Connection Information": where the client connected from and what the response head says of
// keep-alive, chunking and compression.
class ConnectionSection : public FlowRelatedSection {
    Q_OBJECT

public:
    enum class Key { clientAddress, clientPort, httpKeepAlive, chunked, compressed };

    explicit ConnectionSection(QWidget* parent = nullptr);
    ~ConnectionSection() override;

    InspectorSectionTable<Key>* table() const { return table_; }

private:
    void updateTable();

    InspectorSectionTable<Key>* table_; // the content view
    std::unique_ptr<KVObservation> observation_;
};

} // namespace Quorvel
