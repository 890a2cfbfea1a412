/*
 * Puts a label and two checkboxes in one row and converts between them and an HTTPMessageTypes
 * value. The checkboxes are the only store of that value, so reading and loading go straight to
 * them. A click is passed on to the delegate, if one is set.
 */
#include "Quorvel/Controllers/Sidebar/UserRule/Views/MessageTypesEditor.h"

#include "Quorvel/Util/ControlFactories.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>

namespace Quorvel {

MessageTypesEditorDelegate::~MessageTypesEditorDelegate() = default;

MessageTypesEditor::MessageTypesEditor(QWidget* parent)
    : QWidget(parent),
      requestTypeCheckBox_(makeCheckbox(QStringLiteral("Requests"), ControlSize::regular, std::nullopt, this)),
      responseTypeCheckBox_(makeCheckbox(QStringLiteral("Responses"), ControlSize::regular, std::nullopt, this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(makeLabel(QStringLiteral("Applies to:"), ControlSize::regular, this));
    layout->addWidget(requestTypeCheckBox_);
    layout->addWidget(responseTypeCheckBox_);
    layout->addStretch(1);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // QCheckBox emits clicked for user actions but not for setChecked, which is why
    // setMessageTypes can load a value without the delegate hearing of it.
    for (QCheckBox* box : {requestTypeCheckBox_, responseTypeCheckBox_})
        connect(box, &QCheckBox::clicked, this, [this] {
            if (delegate_) delegate_->messageTypesEditorDidChange(*this);
        });
}

HTTPMessageTypes MessageTypesEditor::messageTypes() const {
    return {requestTypeCheckBox_->isChecked(), responseTypeCheckBox_->isChecked()};
}

void MessageTypesEditor::setMessageTypes(const std::optional<HTTPMessageTypes>& types) {
    requestTypeCheckBox_->setChecked(types && types->includesRequest);
    responseTypeCheckBox_->setChecked(types && types->includesResponse);
}

} // namespace Quorvel
