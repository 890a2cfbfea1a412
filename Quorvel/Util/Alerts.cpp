#include "Quorvel/Util/Alerts.h"

#include "CoreTolvan/Util/Log.h"

#include <QWidget>

#include <cstdio>

#include <unistd.h>

namespace Quorvel {

void logAlert(const QString& text, const QString& detail) {
    const QByteArray line = (detail.isEmpty() ? text : text + QLatin1Char(' ') + detail).toUtf8();
    CoreTolvan::log("%s", line.constData());
    if (!::isatty(STDERR_FILENO)) {
        std::fprintf(stderr, "tolvan: %s\n", line.constData());
        std::fflush(stderr);
    }
}

QMessageBox* showAlert(QWidget* window, const QString& text, const QString& informative, QMessageBox::Icon icon) {
    logAlert(text, informative);
    auto* alert = new QMessageBox(icon, QStringLiteral("Tolvan"), text, QMessageBox::Ok, window);
    alert->setInformativeText(informative);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    alert->open();
    return alert;
}

QMessageBox* showCriticalAlert(QWidget* view, const QString& text, const QString& informativeText) {
    logAlert(text, informativeText);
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
