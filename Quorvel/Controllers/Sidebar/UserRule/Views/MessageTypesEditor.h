#pragma once

#include "Quorvel/Controllers/Sidebar/UserRule/Views/HTTPMessageTypes.h"

#include <QWidget>

#include <optional>

class QCheckBox;

namespace Quorvel {

class MessageTypesEditor;

// Told after each click on either box; loading a value tells nothing.
class MessageTypesEditorDelegate {
public:
    virtual ~MessageTypesEditorDelegate();
    virtual void messageTypesEditorDidChange(MessageTypesEditor& editor) = 0;
};

// "Applies to:" with the boxes "Requests" and "Responses", both off at first.
class MessageTypesEditor : public QWidget {
    Q_OBJECT
public:
    explicit MessageTypesEditor(QWidget* parent = nullptr);

    HTTPMessageTypes messageTypes() const;
    // Nothing turns both boxes off.
    void setMessageTypes(const std::optional<HTTPMessageTypes>& types);

    // Not owned.
    void setEditorDelegate(MessageTypesEditorDelegate* delegate) { delegate_ = delegate; }

    QCheckBox* requestTypeCheckBox() const { return requestTypeCheckBox_; }
    QCheckBox* responseTypeCheckBox() const { return responseTypeCheckBox_; }

private:
    MessageTypesEditorDelegate* delegate_ = nullptr;
    QCheckBox* requestTypeCheckBox_;
    QCheckBox* responseTypeCheckBox_;
};

} // namespace Quorvel
