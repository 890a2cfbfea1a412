#pragma once

#include <QMessageBox>
#include <QString>

class QWidget;

namespace Quorvel {

// What an alert shows goes to the log, and to standard error when that is not a terminal (the
// log writes to a terminal by itself): the application may run where nobody sees its windows.
void logAlert(const QString& text, const QString& detail);

// Logs the alert and opens it as a sheet on the window (application-modal without one): no
// nested event loop, so nothing waits on it. It goes when closed.
QMessageBox* showAlert(QWidget* window, const QString& text, const QString& informative = {},
                       QMessageBox::Icon icon = QMessageBox::Warning);

// A critical alert about `view`: a sheet on its window while it is shown, else a modal alert.
// The text is logged as well. Returns the alert while it is open as a sheet, else null.
QMessageBox* showCriticalAlert(QWidget* view, const QString& text, const QString& informativeText);

} // namespace Quorvel
