#pragma once

#include "Quorvel/Controllers/Main/Single/Inspector/InspectorSectionView.h"

#include <memory>

namespace Quorvel {

class SelectableText;

// "Logs": the lines rules and scripts wrote about the flow, one after another. Shown only while
// there is at least one.
class LogSection : public FlowRelatedSection {
    Q_OBJECT

public:
    explicit LogSection(QWidget* parent = nullptr);
    ~LogSection() override;

    SelectableText* logTextField() const { return logTextField_; }

private:
    void flowLogsChanged();

    SelectableText* logTextField_; // in the content view
    std::unique_ptr<KVObservation> logObeservation_; // the name is spelt so on purpose
};

} // namespace Quorvel
