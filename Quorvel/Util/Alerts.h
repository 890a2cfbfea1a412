#pragma once

#include <QString>

class QMessageBox;
class QWidget;

namespace Quorvel {

// A critical alert about `view`: a sheet on its window while it is shown, else a modal alert.
// The text is logged as well. Returns the alert while it is open as a sheet, else null.
QMessageBox* showCriticalAlert(QWidget* view, const QString& text, const QString& informativeText);

} // namespace Quorvel
