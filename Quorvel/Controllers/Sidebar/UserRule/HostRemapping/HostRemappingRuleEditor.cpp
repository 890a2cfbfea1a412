#include "Quorvel/Controllers/Sidebar/UserRule/HostRemapping/HostRemappingRuleEditor.h"

#include <QVBoxLayout>

namespace Quorvel {

using Host = HostRemappingRule::Content::Host;

HostRemappingRuleEditor::HostRemappingRuleEditor(QWidget* parent)
    : QWidget(parent),
      nameValueEditor_(new NameValueEditor(QStringLiteral("Host"), QStringLiteral("Remap to"), QString(), QString(), this, this)) {
    nameValueEditor_->setEditable(true);
    nameValueEditor_->setMinimumHeight(120);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(nameValueEditor_);
}

HostRemappingRuleEditor::~HostRemappingRuleEditor() { nameValueEditor_->setDelegate(nullptr); }

void HostRemappingRuleEditor::itemsValueChanged(NameValueEditor&) { tellDelegate(); }

std::optional<HostRemappingRule::Content> HostRemappingRuleEditor::content() {
    std::vector<HostRemappingRule::Content::Item> items;
    for (const NameValueItem& row : nameValueEditor_->items())
        items.push_back({Host::parse(row.name.toStdString()), Host::parse(row.value.toStdString())});
    return HostRemappingRule::Content(std::move(items));
}

void HostRemappingRuleEditor::setContent(const std::optional<Content>& content) {
    std::vector<NameValueItem> rows;
    if (content)
        for (const auto& item : content->items)
            rows.emplace_back(QString::fromStdString(item.matching.description()), QString::fromStdString(item.target.description()));
    nameValueEditor_->setItems(std::move(rows));
}

} // namespace Quorvel
