#pragma once

// What window tests share: the event loop pumped until a condition holds, screenshots saved
// under the build tree, and a real core whose proxy listens on a free port. The test main
// (WindowTestMain.cpp) makes the QApplication on the offscreen platform in a temporary home.

#include "tests/Support/Waiting.h"

#include <QLocale>
#include <QString>
#include <QStringList>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QFileDialog;
class QWidget;

namespace Quorvel {
class MainWindowController;
class QuorvelCore;
class Settings;
} // namespace Quorvel

namespace TolvanWindowTest {

// Runs the event loop until `done` holds or the timeout passes; returns `done()`.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = TolvanTest::eventTimeout);
// Runs the event loop for events already posted (and those they post), briefly.
void processEvents();
// Does `action` inside the application's own event loop, as the program runs it, and gives the
// status the loop was ended with; nothing when it still ran after the timeout. Whatever quits the
// application must run here: a quit asked outside the loop stays pending in Qt, and every later
// modal loop of the process (a file panel's replace question) returns at once.
std::optional<int> runApplicationLoop(const std::function<void()>& action,
                                      std::chrono::milliseconds timeout = TolvanTest::eventTimeout);

// Key presses carrying text, one per character, as a keyboard sends them to a view that takes
// its text from key events (a code view, for one).
void typeText(QWidget* widget, const QString& typed);
// The title of the alert that is open now, which is then closed; empty when none is open.
QString takeAlertText();
// The same with the alert's informative text.
struct Alert {
    QString text;
    QString informativeText;
};
Alert takeAlert();

// Saves the widget's grab() as screenshots/SUITE.TEST-NAME.png under the build tree and returns
// the path. The widget is laid out and painted first.
std::filesystem::path saveGrab(QWidget* widget, const QString& name);
std::filesystem::path screenshotFolder();

// Ends a file panel the way the user does once it shows: in `folder`, `names` typed into the name
// field (several are set whole, in quotes: typed key by key, the panel's completion would take the
// leading quote), then the accept button clicked; asked whether to replace a file there, "Yes".
// Returns whether the panel closed.
bool acceptFilePanel(QFileDialog* panel, const QString& folder, const QStringList& names);

// The temporary home folder of this test process.
const std::filesystem::path& homeFolder();
// The settings of the temporary home (the application's standard settings).
Quorvel::Settings& settings();

// A core on the standard settings with recording on and its proxy listening on a free port.
std::unique_ptr<Quorvel::QuorvelCore> makeListeningCore();
// A main window on the standard settings, its proxy on a free port, shown, exposed and active.
std::unique_ptr<Quorvel::MainWindowController> showMainWindow();
// "http://127.0.0.1:PORT" of a listening core.
std::string proxyAddress(const Quorvel::QuorvelCore& core);

// The application's default locale while it lives; the one before comes back after.
class DefaultLocale {
public:
    explicit DefaultLocale(const QLocale& locale) { QLocale::setDefault(locale); }
    ~DefaultLocale() { QLocale::setDefault(saved_); }
    DefaultLocale(const DefaultLocale&) = delete;
    DefaultLocale& operator=(const DefaultLocale&) = delete;

private:
    QLocale saved_;
};

} // namespace TolvanWindowTest
