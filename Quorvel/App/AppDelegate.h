#pragma once

#include "Quorvel/App/CommandRouter.h"

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QMessageBox;
class QSocketNotifier;
class QWidget;

namespace Quorvel {

class KVObservation;
class MainWindowController;
class QuorvelCore;
class SessionAutosave;
class Settings;
class SingleInstance;
class UpdateController;

// Carries the windowed application from launch to quit. It prints the proxy's status lines on
// standard output, makes the welcome and main windows, and turns every request to quit (the
// close button, the Quit command, SIGINT, SIGTERM) into the same two stages: the keep-flows
// decision, then the quit sequence (stop the proxy, let the core's observers write their state,
// save the session, print "Proxy stopped; N flows recorded" and leave the event loop). The
// autosaved session is restored at launch and written at quit; a signal during the restore stops
// it and ends the launch there, the session file left as it was.
class AppDelegate : public QObject, public CommandTarget {
    Q_OBJECT

public:
    // Where a request to quit came from: a signal never waits for an answer.
    enum class QuitSource { user, signal };
    enum class TerminateReply { now, cancel, later };

    // Picks the offscreen platform, and says so on standard error, when none of DISPLAY,
    // WAYLAND_DISPLAY and QT_QPA_PLATFORM is set. Call before the QApplication is made.
    static void chooseWindowPlatform();

    // `arguments` are the program's (files to open follow the program name). Needs the QApplication.
    explicit AppDelegate(QStringList arguments, std::shared_ptr<Settings> settings, QObject* parent = nullptr);
    ~AppDelegate() override;

    // Launches, runs the event loop until the application quits, and answers the exit status.
    int run();

    // Before the launch: takes the data folder for this program's life, or hands the files to the
    // program that holds it. Answers the exit status when this start leaves: 0 when that program
    // opened every file, 1 when one could not be opened (said on standard error) or it could not
    // be reached (said on standard error and in an alert); none when this program holds the data
    // folder and goes on.
    std::optional<int> claimDataFolder();

    // The launch sequence.
    void applicationDidFinishLaunching();
    // A request to quit; the application ends when the answer is to terminate.
    void requestTermination(QuitSource source = QuitSource::user);
    // The keep-flows decision: `later` while the sheet asks.
    TerminateReply applicationShouldTerminate(QuitSource source);

    MainWindowController* mainWindowController() const { return mainWindowController_.get(); }
    UpdateController* updateController() const { return updateController_.get(); }
    QWidget* welcomeWindow() const;
    // The keep-flows sheet while it asks, and the alert of a session that could not be saved.
    QMessageBox* keepFlowsSheet() const;
    QMessageBox* sessionErrorAlert() const;
    bool shouldKeepFlows() const { return shouldKeepFlows_; }
    bool isTerminated() const { return terminated_; }
    int exitStatus() const { return exitStatus_; }
    // The alert of a session that could not be restored at launch, while it shows.
    QMessageBox* launchAlert() const;

    void showWelcomeWindow();
    void showCredits();
    void openWebsiteLink(const QObject* sender);

    bool canPerform(const QString& command) const override;
    void perform(const QString& command, const CommandSender& sender) override;

signals:
    // The quit sequence finished with this status (the event loop has been asked to end).
    void terminated(int status);

private:
    void printStatusLine();
    // `log`: whether the alert is logged here (and printed on standard error).
    void showLaunchAlert(const QString& text, const QString& problem, bool log = true);
    void showKeepFlowsSheet();
    void applicationWillTerminate(QuitSource source);
    // Files another start handed over: imported as those named at launch, each failure its own
    // alert, and the main window brought to the front. Answers, for each file in order, why it
    // could not be opened (none: opened).
    std::vector<std::optional<QString>> openHandedOverFiles(const QStringList& files);
    // Says on standard error what became of the files handed over, and answers the exit status:
    // 0 when the running program opened them all.
    int reportHandOver(const QStringList& files);
    void finishTermination(int status);
    bool installSignalHandlers();

    QStringList arguments_;
    std::shared_ptr<Settings> settings_;
    // Declared before the windows, so that it outlives them.
    std::unique_ptr<MainWindowController> mainWindowController_;
    std::unique_ptr<UpdateController> updateController_;
    QPointer<QWidget> welcomeWindow_;
    QPointer<QMessageBox> keepFlowsSheet_;
    QPointer<QMessageBox> sessionErrorAlert_;
    QPointer<QMessageBox> launchAlert_;
    std::unique_ptr<SingleInstance> instance_;
    std::unique_ptr<SessionAutosave> autosave_;
    std::unique_ptr<KVObservation> statusObservation_;
    std::unique_ptr<QSocketNotifier> signalNotifier_;
    bool shouldKeepFlows_ = false;
    bool launched_ = false;
    bool quitting_ = false;
    bool terminated_ = false;
    int exitStatus_ = 0;
};

} // namespace Quorvel
