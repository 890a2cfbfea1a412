#pragma once

#include "Quorvel/Views/FilledBox.h"

#include <functional>

class QLabel;
class QPushButton;

namespace Quorvel {

// Shown by a body viewer in place of its editor when the body is not in a form it can edit: a
// centred explanation on the "infoBackground" fill, with one button (the owner's action) under it.
class OverrideAlertView : public FilledBox {
    Q_OBJECT

public:
    OverrideAlertView(const QString& alert, const QString& buttonTitle, std::function<void()> action,
                      QWidget* parent = nullptr);

    QLabel* alertLabel() const { return alertLabel_; }
    QPushButton* overrideButton() const { return overrideButton_; }

private:
    QLabel* alertLabel_;         // child
    QPushButton* overrideButton_; // child
};

} // namespace Quorvel
