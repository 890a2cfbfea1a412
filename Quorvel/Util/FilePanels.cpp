#include "Quorvel/Util/FilePanels.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>

namespace Quorvel {

namespace {

// The name field of Qt's own panel; none in a panel of the desktop's.
QLineEdit* nameField(QFileDialog* panel) {
    return panel->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
}

void beginSheet(QFileDialog* panel, QWidget* window, std::function<void(const QStringList&)> handler) {
    if (!panel) return;
    if (window && panel->parentWidget() != window) panel->setParent(window, panel->windowFlags() | Qt::Sheet);
    panel->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    QObject::connect(
        panel, &QDialog::finished, panel,
        [panel, handler = std::move(handler)](int result) {
            // Return in the name field closes the panel while the field still holds the focus, so the
            // completion list would stay open on its own, taking the next click, or the next keys into
            // the hidden field, where a panel shown again would find them after its last name.
            if (QLineEdit* field = nameField(panel); field && field->completer() && field->completer()->popup())
                field->completer()->popup()->hide();
            const QStringList files = panel->selectedFiles();
            if (result == QDialog::Accepted && !files.isEmpty()) handler(files);
        },
        Qt::SingleShotConnection);
    panel->open();
}

} // namespace

void beginSheetForURL(QFileDialog* panel, QWidget* window, std::function<void(const QString&)> handler) {
    beginSheet(panel, window, [handler = std::move(handler)](const QStringList& files) { handler(files.first()); });
}

void beginSheetForURLs(QFileDialog* panel, QWidget* window, std::function<void(const QStringList&)> handler) {
    beginSheet(panel, window, std::move(handler));
}

void setCenteredAccessoryView(QFileDialog* panel, QWidget* view, int height) {
    panel->setOption(QFileDialog::DontUseNativeDialog, true);
    auto* grid = qobject_cast<QGridLayout*>(panel->layout());
    if (!grid) return;
    auto* container = new QWidget(panel);
    container->setFixedHeight(height);
    auto* row = new QHBoxLayout(container);
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch(1);
    row->addWidget(view, 0, Qt::AlignVCenter);
    row->addStretch(1);
    grid->addWidget(container, grid->rowCount(), 0, 1, grid->columnCount());
}

} // namespace Quorvel
