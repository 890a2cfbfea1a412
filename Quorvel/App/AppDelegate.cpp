#include "Quorvel/App/AppDelegate.h"

#include "CoreTolvan/Util/Bundle.h"
#include "CoreTolvan/Util/DispatchQueue.h"
#include "CoreTolvan/Util/Log.h"
#include "CoreTolvan/Util/ProgramThreads.h"
#include "Quorvel/App/ApplicationStartup.h"
#include "Quorvel/App/Commands.h"
#include "Quorvel/App/FileImport.h"
#include "Quorvel/App/MainWindowController.h"
#include "Quorvel/App/QtMainQueuePoster.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/App/SessionAutosave.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/App/SingleInstance.h"
#include "Quorvel/App/UpdateController.h"
#include "Quorvel/App/WebsiteLinks.h"
#include "Quorvel/Controllers/Sidebar/UserFilter/PredicateFilterEditorController.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Views/UserRuleEditorFactory.h"
#include "Quorvel/Util/Alerts.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Session/JSONStream.h"
#include "Quorvel/Util/Fonts.h"
#include "Quorvel/Util/KVObservation.h"
#include "Quorvel/Util/NamedImages.h"
#include "Quorvel/Util/ProgramLaunch.h"
#include "Quorvel/Util/WindowHolder.h"
#include "Quorvel/Util/WindowPlacement.h"
#include "Quorvel/Windows/WelcomeWindowViewController.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QUrl>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <type_traits>
#include <variant>

#include <sys/socket.h>
#include <unistd.h>

namespace Quorvel {

namespace {

// The signal handler only writes a byte here; the event loop reads it and asks to quit.
int signalPipe[2] = {-1, -1};
// Set by the signal handler as well, for work that runs before the event loop does: the restore
// of the saved session reads it.
std::atomic<bool> quitSignalled{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void onTerminationSignal(int) {
    quitSignalled.store(true, std::memory_order_relaxed);
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

void printLine(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

void AppDelegate::chooseWindowPlatform() {
    const bool hasDisplay = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY") || std::getenv("QT_QPA_PLATFORM");
    if (hasDisplay) return;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::fputs("tolvan: no display (DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are unset): the window runs on the "
               "offscreen platform; the proxy runs the same.\n",
               stderr);
}

AppDelegate::AppDelegate(QStringList arguments, std::shared_ptr<Settings> settings, QObject* parent)
    : QObject(parent), arguments_(std::move(arguments)), settings_(std::move(settings)) {
    CommandRouter::shared().addApplicationTarget(this);
}

AppDelegate::~AppDelegate() {
    CommandRouter::shared().removeApplicationTarget(this);
    statusObservation_.reset();
    delete welcomeWindow_.data();
    // The windows go before the core their controller owns.
    mainWindowController_.reset();
}

QWidget* AppDelegate::welcomeWindow() const {
    return welcomeWindow_.data();
}

QMessageBox* AppDelegate::keepFlowsSheet() const {
    return keepFlowsSheet_.data();
}

QMessageBox* AppDelegate::sessionErrorAlert() const {
    return sessionErrorAlert_.data();
}

QMessageBox* AppDelegate::launchAlert() const {
    return launchAlert_.data();
}

int AppDelegate::run() {
    // Only the quit sequence ends the application.
    QApplication::setQuitOnLastWindowClosed(false);
    WindowPlacement::install();
    Fonts::installEmbeddedFonts();
    QApplication::setWindowIcon(NamedImages::applicationIcon());
    // Before the session is read: a start that leaves here has touched nothing.
    if (const std::optional<int> status = claimDataFolder()) return *status;
    CoreTolvan::MainQueue::install(std::make_shared<QtMainQueuePoster>());
    RuleEditorFactory::setShared(std::make_shared<UserRuleEditorFactory>());
    FilterEditorFactory::setShared(std::make_shared<PredicateFilterEditorFactory>());
    // Before anything starts: a signal during the launch waits for the event loop.
    if (!installSignalHandlers()) {
        std::perror("tolvan: cannot install the signal handlers");
        return 1;
    }
    try {
        applicationDidFinishLaunching();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tolvan: %s\n", error.what());
        return 1;
    }
    // Asked to quit before the launch was done.
    if (!terminated_) QApplication::exec();
    // The session is saved; a proxy queue the stop went on without would hold the core's
    // destruction as long as it is held: the process ends here instead.
    if (mainWindowController_ && mainWindowController_->isWindowLoaded() && mainWindowController_->core().proxyQueueHeld()) {
        std::fflush(nullptr);
        std::_Exit(exitStatus_);
    }
    // The core stops its proxy before main-queue tasks can no longer run.
    delete welcomeWindow_.data();
    mainWindowController_.reset();
    CoreTolvan::MainQueue::install(nullptr);
    // No thread of ours runs on into the program's exit: a script left to a step of the engine
    // that has not ended would, and the process ends here instead, once the threads that can end
    // have.
    return CoreTolvan::ProgramThreads::finish(exitStatus_);
}

std::optional<int> AppDelegate::claimDataFolder() {
    ApplicationStartup::makeDataFolder();
    // The running program has another working folder.
    QStringList files;
    for (qsizetype i = 1; i < arguments_.size(); ++i) {
        files.append(QDir::cleanPath(QFileInfo(arguments_[i]).absoluteFilePath()));
    }
    instance_ = std::make_unique<SingleInstance>(ApplicationStartup::dataFolderPath());
    const SingleInstance::Outcome outcome = instance_->claim(files);
    switch (outcome) {
    case SingleInstance::Outcome::owner:
        instance_->setTakesFiles([this] { return launched_ && !quitting_ && !terminated_; });
        instance_->setFileOpener([this](const QStringList& handed) { return openHandedOverFiles(handed); });
        return std::nullopt;
    case SingleInstance::Outcome::handedOver: return reportHandOver(files);
    case SingleInstance::Outcome::unreachable:
    case SingleInstance::Outcome::heldElsewhere: break;
    }
    const QString text = outcome == SingleInstance::Outcome::heldElsewhere
                             ? tr("Tolvan may be running with this data folder on another machine.")
                             : tr("Tolvan is already running, and it does not answer.");
    const QString problem = instance_->problem();
    logAlert(text, problem);
    // Without a display nobody could answer an alert.
    if (QGuiApplication::platformName() != QLatin1String("offscreen")) {
        QMessageBox alert(QMessageBox::Critical, tr("Tolvan"), text, QMessageBox::Ok);
        alert.setInformativeText(problem);
        alert.exec();
    }
    return 1;
}

int AppDelegate::reportHandOver(const QStringList& files) {
    // Said wherever this start was made from: its files went to another window.
    const auto say = [](const QString& line) {
        std::fprintf(stderr, "tolvan: %s\n", line.toUtf8().constData());
        std::fflush(stderr);
    };
    const auto& outcomes = instance_->handedOverFiles();
    if (!outcomes) {
        say(tr("The Tolvan that is running took the files but did not say whether it could open them; its window "
               "shows what became of them."));
        return 1;
    }
    if (files.isEmpty()) say(tr("Tolvan is already running; its window was brought to the front."));
    int status = 0;
    for (const auto& outcome : *outcomes) {
        if (outcome.problem) {
            say(tr("%1 could not be opened: %2").arg(outcome.file, *outcome.problem));
            status = 1;
        } else {
            say(tr("%1 was opened in the Tolvan that is running.").arg(outcome.file));
        }
    }
    return status;
}

std::vector<std::optional<QString>> AppDelegate::openHandedOverFiles(const QStringList& files) {
    std::vector<std::filesystem::path> paths;
    for (const QString& file : files) paths.emplace_back(QFile::encodeName(file).toStdString());
    const auto failures = FileImport::importFiles(mainWindowController_->core().store(), paths);
    mainWindowController_->showWindow();
    std::vector<std::optional<QString>> problems(paths.size());
    for (const auto& failure : failures) {
        const QString message = QString::fromStdString(failure.message);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            if (paths[i] == failure.file && !problems[i]) {
                problems[i] = message;
                break;
            }
        }
        showAlert(mainWindowController_->window(), tr("A file could not be opened."),
                  QString::fromStdString(failure.file.string() + ": " + failure.message));
    }
    return problems;
}

bool AppDelegate::installSignalHandlers() {
    if (signalPipe[0] < 0) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0) return false;
        struct sigaction action {};
        action.sa_handler = onTerminationSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0) return false;
        // The terminal it was started from closed: quit as asked, the session saved, unless the
        // hangup is ignored (a start under nohup), as it then stays.
        struct sigaction hangup {};
        if (::sigaction(SIGHUP, nullptr, &hangup) != 0) return false;
        if (hangup.sa_handler != SIG_IGN && ::sigaction(SIGHUP, &action, nullptr) != 0) return false;
        // A client that goes away mid-write must not end the process.
        std::signal(SIGPIPE, SIG_IGN);
    }
    signalNotifier_ = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    connect(signalNotifier_.get(), &QSocketNotifier::activated, this, [this] {
        char bytes[16];
        while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
        }
        requestTermination(QuitSource::signal);
    });
    return true;
}

void AppDelegate::applicationDidFinishLaunching() {
    // The data folder, OpenSSL and libcurl, the registered defaults (throws without them).
    ApplicationStartup::launch(*settings_);

    welcomeWindow_ = makeWelcomeWindow(*settings_);
    mainWindowController_ = std::make_unique<MainWindowController>(settings_);
    connect(mainWindowController_.get(), &MainWindowController::terminateRequested, this,
            [this] { requestTermination(QuitSource::user); });
    statusObservation_ = KVObservation::withTarget(&mainWindowController_->core(), {"proxyStatus"}, KVOption::none,
                                                   false, this, &AppDelegate::printStatusLine);

    // The autosaved session: its flows, rules and saved filters are in place before the proxy
    // starts. A file that cannot be used, or whose flows were kept back, was set aside; the user
    // hears why once the window shows.
    autosave_ = std::make_unique<SessionAutosave>(SessionAutosave::defaultFilePath());
    std::optional<SessionAutosave::RestoreProblem> restoreProblem;
    try {
        restoreProblem = autosave_->restoreAtLaunch(mainWindowController_->core(), &quitSignalled);
    } catch (const ReadingStopped&) {
    }
    // What the restore has to say, each part logged on its own line and shown in one alert.
    QString restoreHeadline;
    QStringList restoreDetails;
    const auto sayOfRestore = [&](const QString& headline, const std::string& text) {
        logAlert(headline, QString::fromStdString(text));
        if (restoreHeadline.isEmpty()) restoreHeadline = headline;
        restoreDetails.append(QString::fromStdString(text));
    };
    if (restoreProblem) {
        sayOfRestore(restoreProblem->flowsOnly ? tr("The flows of the saved session were not restored.")
                                               : tr("The saved session could not be restored."),
                     restoreProblem->text);
    }
    for (const auto& note : autosave_->restoreNotes()) sayOfRestore(QString::fromStdString(note.headline), note.text);
    if (quitSignalled.load(std::memory_order_relaxed)) {
        // Asked to quit while restoring: a session cut short must not replace the file, and one
        // restored whole has not changed since it was written, so nothing is saved. A file whose
        // flows were kept back was replaced by the rest of it as the restore ended.
        if (restoreProblem) {
            logAlert(tr("Tolvan was asked to quit while it restored the saved session."), QString());
        } else {
            logAlert(tr("Tolvan was asked to quit while it restored the saved session; the session file was left as "
                        "it was."),
                     QString());
        }
        quitting_ = true;
        finishTermination(0);
        return;
    }
    // Files named on the command line (a desktop entry's %F) join after the restored flows.
    std::vector<std::filesystem::path> files;
    for (qsizetype i = 1; i < arguments_.size(); ++i) files.emplace_back(arguments_[i].toStdString());
    const auto importFailures = FileImport::importFiles(mainWindowController_->core().store(), files);
    mainWindowController_->showWindow();
    // Update checks: at launch and daily, and whenever the user asks.
    updateController_ = std::make_unique<UpdateController>(settings_, mainWindowController_->window());
    updateController_->checker().startScheduledChecks();

    if (!settings_->isStored(DefaultsKeys::suppressGuideAlert.name)) {
        settings_->setValue(DefaultsKeys::suppressGuideAlert, std::optional<bool>(false));
    }
    if (settings_->value(DefaultsKeys::suppressGuideAlert) != std::optional<bool>(true)) showWelcomeWindow();
    if (!restoreHeadline.isEmpty()) {
        showLaunchAlert(restoreHeadline, restoreDetails.join(QStringLiteral("\n\n")), false);
    }
    if (!importFailures.empty()) {
        QStringList problems;
        for (const auto& failure : importFailures) {
            const QString problem = QString::fromStdString(failure.file.string() + ": " + failure.message);
            logAlert(tr("A file could not be opened."), problem);
            problems.append(problem);
        }
        showLaunchAlert(tr("Some files could not be opened."), problems.join(QLatin1Char('\n')), false);
    }
    launched_ = true;
}

void AppDelegate::showLaunchAlert(const QString& text, const QString& problem, bool log) {
    if (log) logAlert(text, problem);
    // Not a modal loop: on a machine without a display nobody could answer it.
    auto* alert = new QMessageBox(QMessageBox::Warning, tr("Tolvan"), text, QMessageBox::Ok,
                                  mainWindowController_->window());
    alert->setInformativeText(problem);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    launchAlert_ = alert;
    alert->open();
}

void AppDelegate::printStatusLine() {
    // At quit only the closing line is printed.
    if (quitting_ || !mainWindowController_) return;
    std::visit(
        [](const auto& value) {
            using Value = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Value, QuorvelCore::ProxyStatus::Listening>) {
                printLine("Proxy listening on port " + std::to_string(value.port));
            } else if constexpr (std::is_same_v<Value, QuorvelCore::ProxyStatus::Error>) {
                printLine("Proxy failed to start: " + value.message);
            } else {
                printLine("Proxy stopped");
            }
        },
        mainWindowController_->core().proxyStatus().value);
}

void AppDelegate::requestTermination(QuitSource source) {
    if (terminated_) return;
    if (keepFlowsSheet_) {
        if (source == QuitSource::user) {
            bringToFront(keepFlowsSheet_);
            return;
        }
        // A signal never waits on the sheet: the flows are kept.
        QMessageBox* sheet = keepFlowsSheet_;
        sheet->disconnect(this);
        sheet->close();
        sheet->deleteLater();
        keepFlowsSheet_.clear();
        shouldKeepFlows_ = true;
        applicationWillTerminate(source);
        return;
    }
    if (sessionErrorAlert_) {
        if (source == QuitSource::signal) {
            QMessageBox* alert = sessionErrorAlert_;
            alert->disconnect(this);
            alert->close();
            alert->deleteLater();
            sessionErrorAlert_.clear();
            finishTermination(1);
        }
        return;
    }
    if (quitting_) return;
    if (applicationShouldTerminate(source) == TerminateReply::now) applicationWillTerminate(source);
}

AppDelegate::TerminateReply AppDelegate::applicationShouldTerminate(QuitSource source) {
    const bool hasFlows = mainWindowController_ && !mainWindowController_->core().store().flows().empty();
    // A signal comes with no keys held.
    const bool optionHeld = source == QuitSource::user &&
                            QGuiApplication::queryKeyboardModifiers().testFlag(Qt::AltModifier);
    switch (SessionAutosave::keepFlowsDecision(hasFlows, settings_->value(DefaultsKeys::autosaveSession), optionHeld)) {
    case SessionAutosave::KeepFlows::keep:
        shouldKeepFlows_ = true;
        return TerminateReply::now;
    case SessionAutosave::KeepFlows::discard:
        // Without flows the choice is left as it was.
        if (hasFlows) shouldKeepFlows_ = false;
        return TerminateReply::now;
    case SessionAutosave::KeepFlows::ask:
        if (source == QuitSource::signal) {
            // Nobody to ask: captured traffic is never lost to a signal.
            shouldKeepFlows_ = true;
            return TerminateReply::now;
        }
        showKeepFlowsSheet();
        return TerminateReply::later;
    }
    return TerminateReply::now;
}

void AppDelegate::showKeepFlowsSheet() {
    QWidget* parent = mainWindowController_->isWindowLoaded() ? mainWindowController_->window() : nullptr;
    auto* sheet = new QMessageBox(parent);
    sheet->setIcon(QMessageBox::Question);
    sheet->setWindowTitle(tr("Tolvan"));
    sheet->setText(tr("Do you want to keep the flows for next use?"));
    QPushButton* save = sheet->addButton(tr("Save"), QMessageBox::AcceptRole);
    QPushButton* cancel = sheet->addButton(tr("Cancel"), QMessageBox::RejectRole);
    QPushButton* dontSave = sheet->addButton(tr("Don't Save"), QMessageBox::DestructiveRole);
    sheet->setDefaultButton(save);
    sheet->setEscapeButton(cancel);
    sheet->setCheckBox(new QCheckBox(tr("Do not show this message again")));
    sheet->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    keepFlowsSheet_ = sheet;
    connect(sheet, &QMessageBox::finished, this, [this, sheet, save, dontSave] {
        QAbstractButton* clicked = sheet->clickedButton();
        const bool suppress = sheet->checkBox()->isChecked();
        keepFlowsSheet_.clear();
        sheet->deleteLater();
        if (clicked != save && clicked != dontSave) return; // Cancel: the application goes on
        shouldKeepFlows_ = clicked == save;
        const AutosaveSession choice =
            suppress ? (clicked == save ? AutosaveSession::always : AutosaveSession::never) : AutosaveSession::ask;
        settings_->setValue(DefaultsKeys::autosaveSession, std::optional<AutosaveSession>(choice));
        applicationWillTerminate(QuitSource::user);
    });
    sheet->open();
}

void AppDelegate::applicationWillTerminate(QuitSource source) {
    quitting_ = true;
    QuorvelCore& core = mainWindowController_->core();
    // Updates the proxy posted before the stop reach the flows before they are judged unfinished.
    QCoreApplication::processEvents();
    std::optional<std::string> error;
    try {
        // Stops the proxy, cancels unfinished flows, lets the observers write their state, saves.
        autosave_->saveAtQuit(core, shouldKeepFlows_);
    } catch (const std::exception& failure) {
        error = failure.what();
    }
    QCoreApplication::processEvents();
    if (!error) {
        finishTermination(0);
        return;
    }
    const QString text = tr("The session could not be saved.");
    const QString detail = QString::fromStdString(*error);
    logAlert(text, detail);
    if (source == QuitSource::signal) {
        finishTermination(1);
        return;
    }
    QWidget* parent = mainWindowController_->isWindowLoaded() ? mainWindowController_->window() : nullptr;
    auto* alert = new QMessageBox(parent);
    alert->setIcon(QMessageBox::Warning);
    alert->setWindowTitle(tr("Tolvan"));
    alert->setText(text);
    alert->setInformativeText(detail);
    QPushButton* quitAnyway = alert->addButton(tr("Quit Anyway"), QMessageBox::DestructiveRole);
    QPushButton* cancel = alert->addButton(tr("Cancel"), QMessageBox::RejectRole);
    alert->setDefaultButton(cancel);
    alert->setEscapeButton(cancel);
    alert->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    sessionErrorAlert_ = alert;
    connect(alert, &QMessageBox::finished, this, [this, alert, quitAnyway] {
        const bool quit = alert->clickedButton() == quitAnyway;
        sessionErrorAlert_.clear();
        alert->deleteLater();
        if (quit) {
            finishTermination(0);
            return;
        }
        // Back to work: the quit stopped the proxy, so it starts again.
        quitting_ = false;
        mainWindowController_->core().startProxy();
    });
    alert->open();
}

void AppDelegate::finishTermination(int status) {
    terminated_ = true;
    exitStatus_ = status;
    // A start from now on waits for the lock, which goes once the process ends.
    if (instance_) instance_->stopListening();
    // The proxy's closing line: none when it never started (a quit during the restore).
    if (mainWindowController_->isWindowLoaded()) {
        const std::size_t count = mainWindowController_->core().store().flows().count();
        printLine("Proxy stopped; " + std::to_string(count) + (count == 1 ? " flow" : " flows") + " recorded");
    }
    mainWindowController_->saveWindowFrame();
    // Said however often the window said it before: what is not written now ends with the program.
    if (const std::optional<QString> reason = settings_->writeKeptChanges()) {
        logAlert(tr("The settings could not be saved at quit."),
                 tr("Tolvan could not write \"%1\": %2. Your changes since the settings were last written are not "
                    "saved.")
                     .arg(settings_->filePath(), *reason));
    }
    emit terminated(status);
    QCoreApplication::exit(status);
}

void AppDelegate::showWelcomeWindow() {
    if (!welcomeWindow_) return;
    welcomeWindow_->show();
    bringToFront(welcomeWindow_);
}

void AppDelegate::showCredits() {
    const auto page = CoreTolvan::Bundle::data("credits", "html", "Pages");
    if (!page) {
        CoreTolvan::log("The credits page is missing from the bundle");
        return;
    }
    // The browser reads files, not the bundle: the page is written out first.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    QDir().mkpath(folder);
    QFile file(folder + QStringLiteral("/credits.html"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(page->data(), static_cast<qint64>(page->size())) != static_cast<qint64>(page->size())) {
        CoreTolvan::log("Cannot write the credits page to %s: %s", file.fileName().toUtf8().constData(),
                        file.errorString().toUtf8().constData());
        return;
    }
    file.close();
    openUrlExternally(QUrl::fromLocalFile(file.fileName()));
}

void AppDelegate::openWebsiteLink(const QObject* sender) {
    if (const auto page = websiteLinkPage(sender)) openUrlExternally(websiteLinkAddress(*page));
}

bool AppDelegate::canPerform(const QString& command) const {
    return command == Commands::terminate || command == Commands::showWelcomeWindow || command == Commands::showCredits ||
           command == Commands::openWebsiteLink;
}

void AppDelegate::perform(const QString& command, const CommandSender& sender) {
    if (command == Commands::terminate) {
        requestTermination(QuitSource::user);
    } else if (command == Commands::showWelcomeWindow) {
        showWelcomeWindow();
    } else if (command == Commands::showCredits) {
        showCredits();
    } else if (command == Commands::openWebsiteLink) {
        openWebsiteLink(sender.object);
    }
}

} // namespace Quorvel
