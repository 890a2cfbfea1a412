#include "Quorvel/Controllers/Sidebar/UserRule/HeaderModification/HeaderModificationRuleEditor.h"

#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/FormViewerController.h"
#include "Quorvel/Util/ControlFactories.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace Quorvel {

using Behaviour = HeaderModificationRule::Content::NameConflictBehaviour;

HeaderModificationRuleEditor::HeaderModificationRuleEditor(QWidget* parent)
    : QWidget(parent),
      headersEditor_(new NameValueEditor(QStringLiteral("Name"), QStringLiteral("Value"), QString(), QString(), this, this)),
      messageTypesEditor_(new MessageTypesEditor(this)),
      behaviourPopupButton_(makePopUpButton<Behaviour>({{QStringLiteral("Override"), Behaviour::override},
                                                        {QStringLiteral("Ignore"), Behaviour::ignore},
                                                        {QStringLiteral("Append"), Behaviour::append}},
                                                       this)) {
    headersEditor_->setEditable(true);
    headersEditor_->setMinimumHeight(120);
    messageTypesEditor_->setEditorDelegate(this);
    behaviourPopupButton_->setCurrentIndex(0);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(messageTypesEditor_);
    layout->addWidget(headersEditor_, 1);
    layout->addSpacing(4 - layout->spacing());
    QLabel* hint = makeLabel(QStringLiteral("To remove a header, leave its \"Value\" field empty."), ControlSize::small, this);
    hint->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(hint);
    auto* behaviourLine = new QHBoxLayout;
    behaviourLine->addWidget(makeLabel(QStringLiteral("If the header name already exists:"), ControlSize::regular, this));
    behaviourLine->addWidget(behaviourPopupButton_);
    behaviourLine->addStretch(1);
    layout->addLayout(behaviourLine);
    connect(behaviourPopupButton_, &QComboBox::activated, this, [this] { tellDelegate(); });
}

HeaderModificationRuleEditor::~HeaderModificationRuleEditor() {
    headersEditor_->setDelegate(nullptr);
    messageTypesEditor_->setEditorDelegate(nullptr);
}

void HeaderModificationRuleEditor::itemsValueChanged(NameValueEditor&) { tellDelegate(); }
void HeaderModificationRuleEditor::messageTypesEditorDidChange(MessageTypesEditor&) { tellDelegate(); }

std::optional<HeaderModificationRule::Content> HeaderModificationRuleEditor::content() {
    if (behaviourPopupButton_->currentIndex() < 0) return std::nullopt;
    const auto behaviour = static_cast<Behaviour>(behaviourPopupButton_->currentData().toLongLong());
    const std::vector<NameValueItem>& rows = headersEditor_->items();
    for (const NameValueItem& row : rows) {
        if (row.name.trimmed().isEmpty()) {
            setEditingErrorMessage(QStringLiteral("Header names cannot be empty."));
            return std::nullopt;
        }
    }
    if (const auto problem = FormViewerController::headerProblem(rows)) {
        setEditingErrorMessage(problem->first + QLatin1Char(' ') + problem->second);
        return std::nullopt;
    }
    std::vector<HeaderModificationRule::Content::Header> headers;
    headers.reserve(rows.size());
    for (const NameValueItem& row : rows) headers.push_back({row.name.toStdString(), row.value.toStdString()});
    return HeaderModificationRule::Content(std::move(headers), behaviour, messageTypesEditor_->messageTypes());
}

void HeaderModificationRuleEditor::setContent(const std::optional<Content>& content) {
    const int index = content ? behaviourPopupButton_->findData(static_cast<qlonglong>(content->nameConflictBehaviour)) : -1;
    behaviourPopupButton_->setCurrentIndex(std::max(index, 0));
    std::vector<NameValueItem> rows;
    if (content)
        for (const auto& header : content->headers)
            rows.emplace_back(QString::fromStdString(header.name), QString::fromStdString(header.value));
    headersEditor_->setItems(std::move(rows));
    messageTypesEditor_->setMessageTypes(content ? std::optional(content->messageTypes) : std::nullopt);
}

} // namespace Quorvel
