#pragma once

#include <QString>
#include <QWidget>

#include <initializer_list>

class QHBoxLayout;

namespace Quorvel {

class QuorvelCore;

// The base of the preference panes: it holds the core and restarts the proxy listener after a
// setting the proxy reads at start has changed. A pane also names itself for the preferences
// window's toolbar; no pane's width or height can change.
class ProxyConfigPreferenceViewController : public QWidget {
    Q_OBJECT

public:
    explicit ProxyConfigPreferenceViewController(QuorvelCore& core, QWidget* parent = nullptr);

    QuorvelCore& core() const { return core_; }

    virtual QString identifier() const = 0;
    virtual QString toolbarLabel() const = 0;
    // The named image of the pane's toolbar item.
    virtual QString toolbarImageName() const = 0;

    // While the proxy is not stopped (listening, or after a failed start): the three steps of a
    // stop, then a start with the settings as they are now. While it is stopped, nothing: the
    // next start reads them.
    void proxyConfigChanged();

protected:
    // A row of controls at their natural widths, left-aligned.
    static QHBoxLayout* makeRow(std::initializer_list<QWidget*> widgets, int spacing = -1);

private:
    QuorvelCore& core_; // owned by the main window's controller, which outlives the panes
};

} // namespace Quorvel
