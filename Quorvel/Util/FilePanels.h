#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class QFileDialog;
class QWidget;

namespace Quorvel {

// Save and open panels are window-modal file dialogs on the window they belong to. The handler
// runs only when the user confirms with a file chosen; cancelling calls nothing. A panel may be
// kept and shown again: each showing calls only the handler it was given and leaves no completion
// list behind when it closes.
void beginSheetForURL(QFileDialog* panel, QWidget* window, std::function<void(const QString& path)> handler);
void beginSheetForURLs(QFileDialog* panel, QWidget* window, std::function<void(const QStringList& paths)> handler);

// Puts `view` centred in a strip `height` pixels high at the bottom of the panel (the panel is
// switched to Qt's own dialog, which can hold it).
void setCenteredAccessoryView(QFileDialog* panel, QWidget* view, int height);

} // namespace Quorvel
