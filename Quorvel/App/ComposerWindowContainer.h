#pragma once

#include <QMainWindow>
#include <QObject>

#include <memory>
#include <vector>

class QToolBar;

namespace Quorvel {

class ComposerWindowContainer;
class SingleMainController;

// A composer: a decorated window without a title whose content is a single-flow pane in the
// composer role, with an empty toolbar "composerToolbar" that full screen hides.
class ComposerWindow : public QMainWindow {
    Q_OBJECT

public:
    ComposerWindow(ComposerWindowContainer& container, SingleMainController* singleMain);
    ~ComposerWindow() override;

    SingleMainController* singleMain() const { return singleMain_; }
    QToolBar* toolbar() const { return toolbar_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    ComposerWindowContainer& container_;
    SingleMainController* singleMain_; // the central widget
    QToolBar* toolbar_;                // child
};

// Keeps the open composer windows alive until each is closed.
class ComposerWindowContainer : public QObject {
    Q_OBJECT

public:
    ComposerWindowContainer();
    ~ComposerWindowContainer() override;

    // How far each new composer opens below and right of the last.
    static constexpr int cascadeOffset = 24;

    // Takes the window, placing it after the last open one; it leaves when it closes.
    ComposerWindow* insert(std::unique_ptr<ComposerWindow> window);
    const std::vector<std::unique_ptr<ComposerWindow>>& windows() const { return windows_; }
    // A closing window leaves the container; it is deleted once the event loop is back.
    void windowShouldClose(ComposerWindow* window);

private:
    std::vector<std::unique_ptr<ComposerWindow>> windows_;
};

} // namespace Quorvel
