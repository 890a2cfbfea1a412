#pragma once

#include "Quorvel/Controllers/Main/Single/Inspector/InspectorSectionTable.h"
#include "Quorvel/Controllers/Main/Single/Inspector/InspectorSectionView.h"

#include <memory>

// The inspector sections that show a fixed table of labelled values.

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

// "Connection Information": where the client connected from, what the response head says of
// keep-alive, chunking and compression, and which bodies or WebSocket messages were not kept for
// want of memory.
class ConnectionSection : public FlowRelatedSection {
    Q_OBJECT

public:
    enum class Key {
        clientAddress,
        clientPort,
        httpKeepAlive,
        chunked,
        compressed,
        requestBody,
        responseBody,
        webSocketMessages
    };

    explicit ConnectionSection(QWidget* parent = nullptr);
    ~ConnectionSection() override;

    InspectorSectionTable<Key>* table() const { return table_; }

private:
    void updateTable();

    InspectorSectionTable<Key>* table_; // the content view
    std::unique_ptr<KVObservation> observation_;
};

} // namespace Quorvel
