#include "Quorvel/Util/Alerts.h"

#include "CoreTolvan/Util/Log.h"

#include <QMessageBox>
#include <QWidget>

namespace Quorvel {

QMessageBox* showCriticalAlert(QWidget* view, const QString& text, const QString& informativeText) {
    CoreTolvan::log("Alert: %s %s", text.toUtf8().constData(), informativeText.toUtf8().constData());
    QWidget* window = view ? view->window() : nullptr;
    auto* alert = new QMessageBox(QMessageBox::Critical, text, text, QMessageBox::Ok, window);
    alert->setInformativeText(informativeText);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    if (window && window->isVisible()) {
        alert->setWindowModality(Qt::WindowModal);
        alert->open();
        return alert;
    }
    alert->exec();
    return nullptr;
}

} // namespace Quorvel
