/*
 * Shows the section while the flow has an error and hides it otherwise. The observed path
 * "flow.error" leads to flowErrorChanged, which writes the stage, the error text and any response
 * status to the table.
 */
#include "Quorvel/Controllers/Main/Single/Inspector/ErrorSection.h"

#include "Quorvel/Core/Flow.h"
#include "Quorvel/Util/KVObservation.h"

namespace Quorvel {

namespace {

// There is no default case, so a compiler can warn when a status is added without a text. A value
// outside the listed ones gives an empty string.
QString stageText(Flow::Status status) {
    // The texts are the product's own, spelling included.
    switch (status) {
    case Flow::Status::requestHeaders: return QStringLiteral("Receving request from client");
    case Flow::Status::requestEnd: return QStringLiteral("Establishing connection to server");
    case Flow::Status::responseHeaders: return QStringLiteral("Receving response from client");
    case Flow::Status::responseEnd: return QStringLiteral("Closing the connection to server");
    case Flow::Status::webSocket: return QStringLiteral("WebSocket connection is open");
    case Flow::Status::webSocketClose: return QStringLiteral("Closing WebSocket connection");
    }
    return {};
}

} // namespace

ErrorSection::ErrorSection(QWidget* parent)
    : FlowRelatedSection(tr("Network Error"),
                         new InspectorSectionTable<Key>({{Key::happenWhen, tr("Happened When"), std::nullopt},
                                                         {Key::description, tr("Description"), std::nullopt},
                                                         {Key::status, tr("Status"), std::nullopt}}),
                         parent) {
    errorTable_ = static_cast<InspectorSectionTable<Key>*>(contentView());
    errorObservation_ = KVObservation::withTarget(this, {QStringLiteral("flow.error")}, KVOption::none, false, this,
                                                  &ErrorSection::flowErrorChanged);
}

ErrorSection::~ErrorSection() { errorObservation_->invalidate(); }

void ErrorSection::flowErrorChanged() {
    // This check also guards the dereference of the error below.
    if (!flow() || !flow()->error()) {
        setHidden(true);
        return;
    }
    // The stage is the flow's status at this moment. Only "flow.error" is observed, so a later
    // change of status alone does not rewrite the row.
    std::map<Key, QString> values{{Key::happenWhen, stageText(flow()->status())},
                                  {Key::description, QString::fromStdString(*flow()->error())}};
    if (const auto& response = flow()->response()) values[Key::status] = QString::fromStdString(response->statusText());
    errorTable_->update(values);
    // Shown last, once the table holds the new values.
    setHidden(false);
}

} // namespace Quorvel
