/*
 * Owns the main window and the core it shows, and carries out the window's commands. The first
 * call of window() builds the window, then starts recording and the proxy. The command methods go
 * together: canPerform says whether a command is open, refusal says why it is not, and perform
 * runs it. Saving a body takes two steps: saveBody holds what has arrived and opens a panel, and
 * writeBody later writes that or the larger body the flow has by then, and says so when the file
 * holds only a part.
 */
#include "Quorvel/App/MainWindowController.h"

#include "CoreTolvan/Util/AtomicFile.h"
#include "Quorvel/App/Commands.h"
#include "Quorvel/App/ComposerWindowContainer.h"
#include "Quorvel/App/DefaultsKeys.h"
#include "Quorvel/App/FileImport.h"
#include "Quorvel/App/MainMenu.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/App/WebsiteLinks.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Controllers/FilterBar/FilterBarController.h"
#include "Quorvel/Controllers/FlowList/ConnectionListController.h"
#include "Quorvel/Controllers/FlowList/FlowListController.h"
#include "Quorvel/Controllers/Main/MainViewController.h"
#include "Quorvel/Controllers/Main/Single/Inspector/FilterSection.h"
#include "Quorvel/Controllers/Main/Single/SingleMainController.h"
#include "Quorvel/Controllers/Sidebar/SidebarController.h"
#include "Quorvel/Core/BodyShortfall.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Core/FlowText.h"
#include "Quorvel/Core/PredicateFilterContainerItem.h"
#include "Quorvel/Toolbar/ProxyStatusViewController.h"
#include "Quorvel/Toolbar/ToolbarController.h"
#include "Quorvel/Util/NamedImages.h"
#include "Quorvel/Util/Alerts.h"
#include "Quorvel/Util/FilePanels.h"
#include "Quorvel/Util/WindowHolder.h"
#include "Quorvel/Views/SplitView.h"
#include "Quorvel/Windows/PreferenceWindowController.h"

#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLocale>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <QToolBar>

#include <algorithm>
#include <variant>

namespace Quorvel {

namespace {

// buildMenus, canPerform, refusal and perform compare these names as exact text, colon included,
// so a command must go by the same constant in each of them.
const QString toggleSidebarCommand = QStringLiteral("toggleSidebar:");
const QString saveRequestBodyCommand = QStringLiteral("saveRequestBodyAs:");
const QString saveResponseBodyCommand = QStringLiteral("saveResponseBodyAs:");
const QString showPreferencesCommand = QStringLiteral("showPreferencesWindow:");
const QString importCommand = QStringLiteral("import:");

// The name a save panel proposes for a body from the URL: its last path piece, when that is a
// plain file name (a name from the wire never leads the panel elsewhere).
QString suggestedFileName(const std::string& urlFileName) {
    QString name = QString::fromStdString(urlFileName);
    // Without a slash lastIndexOf gives -1, and mid(0) keeps the whole name. "a/b.png" gives
    // "b.png", and "a/" gives an empty name, for which the panel proposes nothing.
    name = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    if (name == QLatin1String(".") || name == QLatin1String("..")) return {};
    for (QChar c : name) {
        // One control character or backslash turns the whole name down; it is not cut out of it.
        if (c.category() == QChar::Other_Control || c == QLatin1Char('\\')) return {};
    }
    return name;
}

} // namespace

// The main window: its close button asks to quit instead of closing; moves and resizes are saved.
class MainWindowController::Window : public QMainWindow {
public:
    explicit Window(MainWindowController& controller) : controller_(controller) {}

protected:
    void closeEvent(QCloseEvent* event) override {
        // Ignoring the event keeps the window open, so whether the application ends is left to
        // whoever receives the signal.
        event->ignore();
        emit controller_.terminateRequested();
    }
    void moveEvent(QMoveEvent* event) override {
        QMainWindow::moveEvent(event);
        // Starting a running timer begins its interval anew: with events 50 ms apart during a
        // drag, one save follows 400 ms after the last of them.
        controller_.frameSaveTimer_->start();
    }
    void resizeEvent(QResizeEvent* event) override {
        QMainWindow::resizeEvent(event);
        controller_.frameSaveTimer_->start();
    }

private:
    MainWindowController& controller_;
};

// The timer is made here and not in loadWindow, because the window's move and resize handlers use
// it from their first event on.
MainWindowController::MainWindowController(std::shared_ptr<Settings> settings, QObject* parent)
    : QObject(parent), core_(std::make_unique<QuorvelCore>(std::move(settings))),
      composerWindowContainer_(std::make_unique<ComposerWindowContainer>()) {
    // A resize arrives as many events: the frame is written once they settle.
    frameSaveTimer_ = new QTimer(this);
    frameSaveTimer_->setSingleShot(true);
    frameSaveTimer_->setInterval(400);
    connect(frameSaveTimer_, &QTimer::timeout, this, &MainWindowController::saveWindowFrame);
}

MainWindowController::~MainWindowController() {
    // The composers' panes are built on the core, so they go while it still exists.
    composerWindowContainer_.reset();
    if (window_) {
        // The shared router holds a chain that names this controller and the toolbar's; it is
        // emptied before any of them is gone.
        CommandRouter::shared().setWindowChain(window_.get(), {});
        // The panes go before the controllers that fill them and the core they show.
        window_.reset();
    }
}

QMainWindow* MainWindowController::window() {
    if (!window_) {
        // loadWindow sets window_ in its first statement. The menus it builds call window() again,
        // and thanks to that they get the window under construction instead of starting a second
        // one.
        loadWindow();
        windowDidLoad();
    }
    return window_.get();
}

void MainWindowController::showWindow() {
    QMainWindow* shown = window();
    shown->show();
    bringToFront(shown);
}

// Made on first use, like the controllers below. canPerform and refusal test the pointers instead
// of calling these accessors, so that merely asking about a command does not create a toolbar or a
// flow list.
ToolbarController& MainWindowController::toolbarController() {
    if (!toolbarController_) toolbarController_ = std::make_unique<ToolbarController>(*core_);
    return *toolbarController_;
}

SidebarController& MainWindowController::sidebarController() {
    if (!sidebarController_) sidebarController_ = std::make_unique<SidebarController>(*core_);
    return *sidebarController_;
}

FilterBarController& MainWindowController::filterBarController() {
    if (!filterBarController_) filterBarController_ = std::make_unique<FilterBarController>(core_->sharedStore());
    return *filterBarController_;
}

FlowListController& MainWindowController::flowListController() {
    if (!flowListController_) flowListController_ = std::make_unique<FlowListController>(*core_);
    return *flowListController_;
}

MainMenu& MainWindowController::mainMenu() {
    if (!mainMenu_) mainMenu_ = std::make_unique<MainMenu>(window()->menuBar(), CommandRouter::shared());
    return *mainMenu_;
}

void MainWindowController::loadWindow() {
    window_ = std::make_unique<Window>(*this);
    QMainWindow* w = window_.get();
    w->setWindowTitle(tr("Tolvan"));
    w->setWindowIcon(NamedImages::applicationIcon());
    w->setMinimumSize(minimumWidth, minimumHeight);
    w->setUnifiedTitleAndToolBarOnMac(true);
    w->addToolBar(Qt::TopToolBarArea, toolbarController().toolbar());
    // Without the break the filter bar would share the first toolbar's row.
    w->addToolBarBreak(Qt::TopToolBarArea);
    w->addToolBar(Qt::TopToolBarArea, filterBarController().toolbar());

    // The order of the panes is a rule: toggleSidebar and isSidebarCollapsed take index 0 for the
    // sidebar, and toggleSidebar takes index 1 for the flow list.
    splitView_ = new SplitView(Qt::Horizontal);
    splitView_->addWidget(sidebarController().view());
    splitView_->addWidget(flowListController().view());
    mainViewController_ = new MainViewController(*core_);
    mainViewPlace_ = mainViewController_;
    mainViewPlace_->setMinimumWidth(mainViewMinimumWidth);
    splitView_->addWidget(mainViewPlace_);
    // With the factors 0, 0 and 1, a window that grows gives its new width to the main view, and
    // the other two panes keep theirs.
    splitView_->setStretchFactor(0, 0);
    splitView_->setStretchFactor(1, 0);
    splitView_->setStretchFactor(2, 1);
    // Only the sidebar folds away (toggleSidebar:).
    splitView_->setCollapsible(0, true);
    w->setCentralWidget(splitView_);

    CommandRouter& router = CommandRouter::shared();
    router.setWindowChain(w, {this, &toolbarController(), toolbarController().proxyStatusViewController()});
    // What the save commands can do follows the selection.
    connect(core_.get(), &QuorvelCore::selectedFlowsChanged, &router, &CommandRouter::commandsChanged);
    // The selection changes which messages matter, so the watches on their bodies are rebuilt with
    // it.
    connect(core_.get(), &QuorvelCore::selectedFlowsChanged, this, &MainWindowController::followSelectedBodies);
    router.setMainWindow(w);
    buildMenus();
    // The new-rule shortcuts work before any menu that holds their actions has opened.
    for (QAction* action : SidebarController::newRuleActions()) {
        if (action) w->addAction(action);
    }

    // 1080 x 600 in the middle of the screen, unless an earlier run left a frame.
    w->resize(defaultWidth, defaultHeight);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // Half the window's size is taken from the centre. In an area of 1920 by 1080 at the
        // origin the centre is (959, 539), and minus (540, 300) the window's corner lands at (419,
        // 239).
        w->move(area.center() - QPoint(defaultWidth / 2, defaultHeight / 2));
    }
    Settings& settings = *core_->settings();
    const QByteArray frame = settings.object(DefaultsKeys::windowAutosave).toByteArray();
    // Comes after the default size and place, so a saved frame replaces them and an empty one
    // leaves them standing.
    if (!frame.isEmpty()) w->restoreGeometry(frame);
    // The three widths add up to defaultWidth: the main view gets what the sidebar and the flow
    // list leave.
    splitView_->setSizes({SidebarController::defaultWidth, FlowListController::defaultWidth,
                          defaultWidth - SidebarController::defaultWidth - FlowListController::defaultWidth});
    splitView_->setAutosaveName(settings, DefaultsKeys::mainSplitViewAutosave);

    // Queued: a write fails inside whatever changed a setting, a divider's drag among them.
    connect(&settings, &Settings::writeFailed, this, &MainWindowController::showSettingsWriteFailure,
            Qt::QueuedConnection);
    // A write may have failed before the connection above was made, and its signal is then lost,
    // so the settings are asked for a standing failure. The queued call shows the alert after the
    // window is built.
    if (auto reason = settings.writeFailure()) {
        QMetaObject::invokeMethod(
            this, [this, file = settings.filePath(), reason = *reason] { showSettingsWriteFailure(file, reason); },
            Qt::QueuedConnection);
    }
}

void MainWindowController::showSettingsWriteFailure(const QString& file, const QString& reason) {
    if (!window_) return;
    alert_ = showAlert(window_.get(), tr("The settings could not be saved."),
                       tr("Tolvan could not write \"%1\": %2. Your changes apply until Tolvan quits; they are "
                          "written with a later change, or at quit, once the file can be written.")
                           .arg(file, reason));
}

void MainWindowController::windowDidLoad() {
    // Recording is switched on first, so it is already on when the proxy takes its first
    // connection.
    core_->store().setRecording(true);
    core_->startProxy();
}

void MainWindowController::buildMenus() {
    MainMenu& menu = mainMenu();
    menu.addCommand(MainMenu::Name::file, tr("Import..."), importCommand, QKeySequence(Qt::CTRL | Qt::Key_O));
    menu.menu(MainMenu::Name::file)->addSeparator();
    menu.addCommand(MainMenu::Name::file, tr("Save Request Body As..."), saveRequestBodyCommand);
    menu.addCommand(MainMenu::Name::file, tr("Save Response Body As..."), saveResponseBodyCommand,
                    QKeySequence(Qt::CTRL | Qt::Key_S));
    menu.menu(MainMenu::Name::file)->addSeparator();
    menu.addCommand(MainMenu::Name::file, tr("&Quit"), Commands::terminate, QKeySequence::Quit);

    menu.addCommand(MainMenu::Name::edit, tr("&Copy"), Commands::copy, QKeySequence::Copy);
    // Find goes to the find bar of the body viewer that holds the focus, else to the search field.
    menu.addCommand(MainMenu::Name::edit, tr("&Find"), Commands::performFindPanelAction, QKeySequence::Find);
    // A standard key can stand for several key combinations on a platform. setShortcuts installs
    // them all, where the shortcut argument of addCommand would set a single one.
    menu.addCommand(MainMenu::Name::edit, tr("Find &Next"), Commands::findNext)->setShortcuts(QKeySequence::FindNext);
    menu.addCommand(MainMenu::Name::edit, tr("Find Pre&vious"), Commands::findPrevious)
        ->setShortcuts(QKeySequence::FindPrevious);
    menu.menu(MainMenu::Name::edit)->addSeparator();
    menu.addCommand(MainMenu::Name::edit, tr("C&lear Flows"), Commands::clearFlows, QKeySequence(Qt::CTRL | Qt::Key_K));
    menu.menu(MainMenu::Name::edit)->addSeparator();
    menu.addCommand(MainMenu::Name::edit, tr("Preferences..."), showPreferencesCommand,
                    QKeySequence(Qt::CTRL | Qt::Key_Comma));

    menu.addCommand(MainMenu::Name::view, tr("Toggle &Sidebar"), toggleSidebarCommand, QKeySequence(Qt::Key_F9));

    // The order of these calls does not place the menus: MainMenu sorts them by its enumerators,
    // so Proxy stands before Rules although it is filled later.
    buildRulesMenu();

    menu.addCommand(MainMenu::Name::proxy, tr("Start or Stop &Listening"), Commands::toggleProxyListening,
                    QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_L));
    menu.addCommand(MainMenu::Name::proxy, tr("Start or Pause &Recording"), Commands::toggleProxyRecording,
                    QKeySequence(Qt::CTRL | Qt::Key_R));
    menu.menu(MainMenu::Name::proxy)->addSeparator();
    menu.addCommand(MainMenu::Name::proxy, tr("&Compose New Request..."), Commands::composeNewFlow, QKeySequence::New);
    menu.addCommand(MainMenu::Name::proxy, tr("&Edit and Replay..."), Commands::editAndReplay,
                    QKeySequence(Qt::CTRL | Qt::Key_E));

    menu.addCommand(MainMenu::Name::help, tr("&Welcome to Tolvan"), Commands::showWelcomeWindow);
    menu.addCommand(MainMenu::Name::help, tr("&Credits"), Commands::showCredits);
    menu.menu(MainMenu::Name::help)->addSeparator();
    // A documentation link of its own: the command reads the page from the item's name.
    QAction* support = menu.menu(MainMenu::Name::help)->addAction(tr("Tolvan Support"));
    support->setObjectName(websiteLinkIdentifierPrefix + QStringLiteral("support"));
    // This action does not come from the router, so it sends the command itself and goes along as
    // the sender.
    connect(support, &QAction::triggered, this, [support] {
        CommandRouter::shared().send(Commands::openWebsiteLink, CommandSender{support, {}});
    });
    menu.addCommand(MainMenu::Name::help, tr("Check for Updates..."), Commands::checkForUpdates);
}

// The splitter gives a folded pane the width 0. Before the window is loaded the answer is false.
bool MainWindowController::isSidebarCollapsed() const {
    return splitView_ && splitView_->sizes().value(0) == 0;
}

void MainWindowController::toggleSidebar() {
    if (!splitView_ || splitView_->count() < 3) return;
    QList<int> sizes = splitView_->sizes();
    // The flow list gives and takes the width, so the inspector keeps its own.
    if (sizes[0] == 0) {
        // Until a fold has been recorded in this object, as when the window opens with the sidebar
        // already folded, the default width is used.
        const int width = expandedSidebarWidth_ > 0 ? expandedSidebarWidth_ : SidebarController::defaultWidth;
        sizes[0] = width;
        // With a remembered width of 200, the sizes 0, 500, 600 become 200, 300, 600. A list
        // narrower than the sidebar stops at 0 instead of going negative, and the splitter then
        // fits the sizes into the width it has.
        sizes[1] = std::max(sizes[1] - width, 0);
    } else {
        // Kept before the size is set to 0, so the next toggle can give the same width back.
        expandedSidebarWidth_ = sizes[0];
        sizes[1] += sizes[0];
        sizes[0] = 0;
    }
    splitView_->setSizes(sizes);
    // Setting sizes from code does not count as moving a divider, so the new layout is saved
    // explicitly.
    splitView_->autosave();
}

void MainWindowController::saveWindowFrame() {
    if (!window_) return;
    // A window resize shifts the panes as well, so the frame and the divider positions are saved
    // together.
    core_->settings()->setObject(DefaultsKeys::windowAutosave, window_->saveGeometry());
    splitView_->autosave();
}

void MainWindowController::toggleProxyListening() {
    // Every state but listening leads to a start, so after a failed start the same command tries
    // again.
    if (std::holds_alternative<QuorvelCore::ProxyStatus::Listening>(core_->proxyStatus().value)) {
        core_->stopProxy();
    } else {
        core_->startProxy();
    }
}

// Opens a composer on a new flow, made from templateRequest, which is null when the command
// brought no request. The container owns the window, so the returned pointer is borrowed and good
// only until that composer closes.
ComposerWindow* MainWindowController::composeNewFlow(const std::shared_ptr<FlowHttpRequest>& templateRequest) {
    auto* singleMain = new SingleMainController(*core_, SingleMainController::Role::composer);
    // The pane has its flow before the window is shown, so it does not first appear without one.
    singleMain->setFlow(core_->store().makeComposingFlow(templateRequest));
    ComposerWindow* window =
        composerWindowContainer_->insert(std::make_unique<ComposerWindow>(*composerWindowContainer_, singleMain));
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

PreferenceWindowController& MainWindowController::preferenceWindowController() {
    if (!preferenceWindowController_) preferenceWindowController_ = std::make_unique<PreferenceWindowController>(*core_);
    return *preferenceWindowController_;
}

QFileDialog* MainWindowController::importOpenPanel() const {
    return importOpenPanel_;
}

void MainWindowController::beginImport() {
    if (!window_) return;
    // The panel is made once and reused for later imports, as a child of the window that goes with
    // it. The home folder is therefore set only the first time.
    if (!importOpenPanel_) {
        const QString message = tr("Supported formats: HTTP Archive (.har), Tolvan Flows (.tlvs)");
        auto* panel = new QFileDialog(window_.get());
        panel->setAcceptMode(QFileDialog::AcceptOpen);
        panel->setFileMode(QFileDialog::ExistingFiles);
        panel->setWindowTitle(message);
        panel->setNameFilter(tr("HTTP Archive and Tolvan Flows (*.har *.tlvs)"));
        panel->setDirectory(QDir::homePath());
        importOpenPanel_ = panel;
    }
    // The answer comes after this method has returned. The guarded pointer turns null if the
    // controller is deleted in the meantime, and the paths are then dropped.
    QPointer<MainWindowController> self(this);
    beginSheetForURLs(importOpenPanel_, window_.get(), [self](const QStringList& paths) {
        if (self) self->importFiles(paths);
    });
}

void MainWindowController::importFiles(const QStringList& paths) {
    for (const QString& path : paths) {
        // encodeName gives the name in the bytes the file system uses, from which the path is
        // built.
        const std::filesystem::path file(QFile::encodeName(path).toStdString());
        // A name with another ending is passed over without an alert; only a file that was tried
        // and failed gets one.
        if (!FileImport::takesName(file)) continue;
        // One file goes in per call, so its alert can show the path as the panel gave it. With
        // several failures alert_ ends up with the last.
        for (const auto& failure : FileImport::importFiles(core_->store(), {file})) {
            alert_ = showAlert(window_.get(), tr("The file \"%1\" could not be imported.").arg(path),
                               QString::fromStdString(failure.message));
        }
    }
}

QFileDialog* MainWindowController::bodySavePanel() const {
    return bodySavePanel_;
}

QMessageBox* MainWindowController::alert() const {
    return alert_;
}

// Null unless exactly one flow is selected, and null as well when that flow does not have the
// message asked for, such as a response that has not begun.
std::shared_ptr<FlowHttpMessage> MainWindowController::selectedMessage(bool response) const {
    const auto& selected = core_->selectedFlows();
    if (selected.size() != 1) return nullptr;
    const Flow& flow = *selected.front();
    if (response) return flow.response();
    return flow.request();
}

namespace {

// How the selected message's body falls short, as the body read now shows it.
std::optional<BodyShortfall> shortfallOf(const FlowHttpMessage& message, const FlowHttpMessageBody* body) {
    // A message can outlive its flow. Without the flow nothing is known of how the body ended, and
    // the answer is empty.
    const auto flow = message.flow();
    return flow ? BodyShortfall::of(*flow, message, body) : std::nullopt;
}

} // namespace

// Decides whether a save command is open, from the single selected flow. A finished response
// without bytes closes the command, while the same response still on its way keeps it open, and
// saveBody then explains what is missing.
bool MainWindowController::canSaveBody(bool response) const {
    const auto message = selectedMessage(response);
    if (!message) return false;
    // A body on its way changes under the menu's last look at it: the command stays open, and says
    // why when nothing is there to save.
    if (message->isReceivingBody()) return true;
    const auto body = message->body();
    if (body && !body->data().empty()) return true;
    // A request held once all of it has come, which has not yet.
    const auto shortfall = shortfallOf(*message, body.get());
    return shortfall && shortfall->kind == BodyShortfall::Kind::receiving;
}

// Has the router ask again about its commands whenever the bodies of the one selected flow change.
// Old connections are cut first, as repeated calls would otherwise pile up duplicates. With no
// flow or several selected nothing is watched, which matches selectedMessage, where the save
// commands have no message either.
void MainWindowController::followSelectedBodies() {
    for (const auto& watch : selectedBodyWatches_) disconnect(watch);
    selectedBodyWatches_.clear();
    const auto& selected = core_->selectedFlows();
    if (selected.size() != 1) return;
    CommandRouter* router = &CommandRouter::shared();
    Flow* flow = selected.front().get();
    // A new request or response is another object, which the old watches do not cover, so the
    // whole set is rebuilt before the commands are looked at again.
    const auto refollow = [this] {
        followSelectedBodies();
        CommandRouter::shared().commandsChanged();
    };
    selectedBodyWatches_.push_back(connect(flow, &Flow::requestChanged, this, refollow));
    selectedBodyWatches_.push_back(connect(flow, &Flow::responseChanged, this, refollow));
    // A request that fails on its way will never have a body to save.
    selectedBodyWatches_.push_back(connect(flow, &Flow::errorChanged, router, &CommandRouter::commandsChanged));
    // The casts give both pointers one type, which the braced list needs.
    for (FlowHttpMessage* message : {static_cast<FlowHttpMessage*>(flow->request().get()),
                                     static_cast<FlowHttpMessage*>(flow->response().get())}) {
        // A flow whose response has not begun has a null pointer here; responseChanged brings this
        // method back once there is one.
        if (!message) continue;
        selectedBodyWatches_.push_back(
            connect(message, &FlowHttpMessage::bodyChanged, router, &CommandRouter::commandsChanged));
        selectedBodyWatches_.push_back(
            connect(message, &FlowHttpMessage::receivingBodyChanged, router, &CommandRouter::commandsChanged));
    }
}

// What a save panel holds on to while it is open.
struct MainWindowController::HeldBody {
    // What had arrived at the command.
    std::shared_ptr<FlowHttpMessageBody> body;
    // Weak, so an open panel does not keep the message alive. recordedMessage looks it up again
    // when the file is written.
    std::weak_ptr<FlowHttpMessage> message;
    // Whether the message had ended then: all that is known of it once its flow is deleted.
    bool ended = false;
    // Which of the two messages was saved, for the wording of the alerts in writeBody.
    bool response = false;
    // The flow's error then: how an exchange that ended before its body did ended.
    std::string error;
};

namespace {

// The side a streamed body is passed on to: a response goes to the client, a request to the
// server.
QString peerOf(bool response) {
    return response ? QStringLiteral("client") : QStringLiteral("server");
}

// The end of a sentence that says an exchange ended: the flow's own words for how, after a colon,
// when it has some.
QString inTheFlowsWords(const std::string& error) {
    // Callers put no full stop before the placeholder this fills, because the end of the sentence
    // comes from here in both cases.
    return error.empty() ? QStringLiteral(".") : QStringLiteral(": ") + QString::fromStdString(FlowText::asSentence(error));
}

// Why a message has nothing to save, as an alert's title and text; empty when it has.
std::pair<QString, QString> nothingToSave(const FlowHttpMessage* message, const FlowHttpMessageBody* body,
                                          bool response) {
    using Controller = MainWindowController;
    using Kind = BodyShortfall::Kind;
    const QString which = response ? QStringLiteral("response") : QStringLiteral("request");
    // A single byte is enough to save, even of an incomplete body; partSaved speaks of the missing
    // rest once the file is written.
    if (body && !body->data().empty()) return {};
    const auto shortfall = message ? shortfallOf(*message, body) : std::nullopt;
    // No shortfall is sent to the receiving case, whose first statement leaves the switch again.
    // An empty body that lacks nothing thus ends at the last return, as does a message that is
    // gone.
    switch (shortfall ? shortfall->kind : Kind::receiving) {
    case Kind::streamed: {
        const QString title = Controller::tr("The %1 body was streamed%2 and not kept.")
                                  .arg(which, QString::fromUtf8(FlowHttpMessageBody::streamedWhy(shortfall->reason)));
        switch (shortfall->reason) {
        case FlowHttpMessageBody::StreamedReason::threshold:
            return {title, Controller::tr("It went to the %1 as it came, past the stream threshold, so there is "
                                          "nothing of it to save.")
                               .arg(peerOf(response))};
        case FlowHttpMessageBody::StreamedReason::wantOfMemory:
            return {title, Controller::tr("It went to the %1 as it came, for want of memory, so there is nothing of "
                                          "it to save.")
                               .arg(peerOf(response))};
        case FlowHttpMessageBody::StreamedReason::unknown: break;
        }
        return {title,
                Controller::tr("It went to the %1 as it came, so there is nothing of it to save.").arg(peerOf(response))};
    }
    case Kind::notKept:
        return {Controller::tr("The %1 body was not kept for want of memory.").arg(which),
                Controller::tr("There is nothing of it to save.")};
    case Kind::receiving:
        if (!shortfall) break;
        // The two directions differ: a request is held only once it is complete, while a response
        // can be saved in part as it comes.
        if (!response) {
            return {Controller::tr("Nothing of the request body is held yet."),
                    Controller::tr("It is still coming from the client: the flow holds it once all of it has come.")};
        }
        return {Controller::tr("Nothing of the %1 body is held yet.").arg(which),
                Controller::tr("It is still arriving: what the flow keeps of it can be saved once some has come. "
                               "A body past the stream threshold is not kept.")};
    case Kind::cutShort:
    case Kind::notArrived:
        // A body with bytes has already returned above, so a response cut short that gets here has
        // none, and the same text fits both kinds.
        if (!response) {
            return {Controller::tr("The request body never arrived whole."),
                    Controller::tr("The exchange ended before all of it came%1 The flow holds a request body only "
                                   "once all of it has come, so there is nothing of it to save.")
                        .arg(inTheFlowsWords(shortfall->error))};
        }
        return {Controller::tr("Nothing of the response body arrived."),
                Controller::tr("The exchange ended before any of it came%1").arg(inTheFlowsWords(shortfall->error))};
    }
    return {Controller::tr("The %1 body is empty.").arg(which), Controller::tr("There is nothing to save.")};
}

// What became of the part of a body that a file does not hold.
struct Rest {
    // The two arriving kinds differ in what can be known. The first is read from the message as
    // the file is written; the second stands when the message can no longer be found in the store.
    enum class Kind { none, arriving, arrivingWhenDeleted, streamed, notKept, cutShort };
    Kind kind = Kind::none;
    // Read only for streamed, where it picks the words for why the rest was not kept.
    FlowHttpMessageBody::StreamedReason reason = FlowHttpMessageBody::StreamedReason::unknown;
    // For cutShort: how the exchange ended.
    std::string error;
};

// The alert for a file that holds only part of a body, as its title and text; empty when it holds
// all of it.
std::pair<QString, QString> partSaved(const Rest& rest, std::int64_t size, bool response) {
    using Controller = MainWindowController;
    using Kind = Rest::Kind;
    if (rest.kind == Kind::none) return {};
    // The locale groups the digits, so 12345 reads as 12,345 in US English. The number 1 has a
    // text of its own for the singular.
    const QString bytes = size == 1 ? Controller::tr("1 byte")
                                    : Controller::tr("%1 bytes").arg(QLocale().toString(static_cast<qint64>(size)));
    const QString title = Controller::tr("The file holds only part of the %1 body.")
                              .arg(response ? QStringLiteral("response") : QStringLiteral("request"));
    switch (rest.kind) {
    // Already returned above; the case is listed so that the switch names every kind.
    case Kind::none: break;
    case Kind::arriving:
        return {title, Controller::tr("It holds the %1 that had arrived: the rest is still arriving.").arg(bytes)};
    case Kind::arrivingWhenDeleted:
        return {title, Controller::tr("It holds the %1 that had arrived when the save was asked for: the rest was "
                                      "still arriving, and the flow was deleted meanwhile.")
                           .arg(bytes)};
    case Kind::streamed:
        switch (rest.reason) {
        case FlowHttpMessageBody::StreamedReason::threshold:
            return {title, Controller::tr("It holds the %1 that had arrived when the save was asked for: the rest "
                                          "went to the %2 past the stream threshold and was not kept.")
                               .arg(bytes, peerOf(response))};
        case FlowHttpMessageBody::StreamedReason::wantOfMemory:
            return {title, Controller::tr("It holds the %1 that had arrived when the save was asked for: the rest "
                                          "went to the %2 as it came and was not kept, for want of memory.")
                               .arg(bytes, peerOf(response))};
        case FlowHttpMessageBody::StreamedReason::unknown:
            return {title, Controller::tr("It holds the %1 that had arrived when the save was asked for: the rest "
                                          "went to the %2 as it came and was not kept.")
                               .arg(bytes, peerOf(response))};
        }
        break;
    case Kind::notKept:
        return {title, Controller::tr("It holds the %1 that had arrived when the save was asked for: the rest was "
                                      "not kept for want of memory.")
                           .arg(bytes)};
    case Kind::cutShort:
        return {title, Controller::tr("It holds the %1 that had arrived when the exchange ended, before the rest "
                                      "came%2")
                           .arg(bytes, inTheFlowsWords(rest.error))};
    }
    return {};
}

} // namespace

void MainWindowController::saveBody(bool response) {
    // Takes the first flow of the selection. With several selected, canSaveBody keeps the command
    // closed, since selectedMessage answers only for one.
    if (!window_ || core_->selectedFlows().empty()) return;
    const Flow& flow = *core_->selectedFlows().front();
    // The casts bring both branches to one type, as the conditional operator requires. The
    // reference extends the life of the resulting pointer, so the message stays alive to the end
    // of the method.
    const auto& message = response ? std::static_pointer_cast<Flow::HttpMessage>(flow.response())
                                   : std::static_pointer_cast<Flow::HttpMessage>(flow.request());
    if (!message) return;
    // What has arrived now, held for as long as the panel is open: meanwhile the flow may be
    // deleted, or let go of its bytes once past the stream threshold or for want of memory.
    HeldBody held{message->bodyNow(), message, !message->isReceivingBody(), response, flow.error().value_or("")};
    // Asks about the held body, so the alert and the file speak of the same bytes. Past this check
    // held.body is not null and has at least one byte, which writeBody relies on when it uses the
    // pointer unchecked.
    if (const auto [title, text] = nothingToSave(message.get(), held.body.get(), response); !title.isEmpty()) {
        alert_ = showAlert(window_.get(), title, text);
        return;
    }
    auto* panel = new QFileDialog(window_.get());
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setFileMode(QFileDialog::AnyFile);
    // Each save gets a new panel that deletes itself on closing, unlike the import panel, which is
    // kept.
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setDirectory(QDir::homePath());
    // Only a response gets a proposed name, since the URL names what the server sends back. A flow
    // without a URL, or a name that suggestedFileName turns down, leaves the choice to the user.
    if (response && flow.request() && flow.request()->url()) {
        const QString name = suggestedFileName(flow.request()->url()->fileName());
        if (!name.isEmpty()) panel->selectFile(name);
    }
    bodySavePanel_ = panel;
    // The user may take any length of time to answer, so the callback relies on nothing in this
    // method: it has a guarded pointer to the controller and the held body as its own.
    QPointer<MainWindowController> self(this);
    beginSheetForURL(panel, window_.get(), [self, held = std::move(held)](const QString& path) {
        if (self) self->writeBody(path, held);
    });
}

// Finds the held message again, or gives null when it can tell nothing more. The message must be
// alive, its flow must still carry it, so a response replaced meanwhile does not count, and the
// store must still have that same flow under its id.
std::shared_ptr<FlowHttpMessage> MainWindowController::recordedMessage(const std::weak_ptr<FlowHttpMessage>& weak) const {
    auto message = weak.lock();
    const auto flow = message ? message->flow() : nullptr;
    if (!flow || (flow->request() != message && flow->response() != message)) return nullptr;
    // A deleted flow lets go of what arrives for it: that says nothing of its body.
    if (core_->store().flows().valueForKey(flow->id()) != flow) return nullptr;
    return message;
}

// Writes the file, then tells what it lacks. Say 4000 bytes were held. If the message now has 9000
// and is still receiving, 9000 are written and the alert says that the rest is arriving. If it now
// shows a streamed marker, the 4000 held are written and the alert says where the rest went.
void MainWindowController::writeBody(const QString& path, const HeldBody& held) {
    using Kind = Rest::Kind;
    std::shared_ptr<FlowHttpMessageBody> body = held.body;
    // An ended body was whole at the command, unless its exchange had cut it short. Of one that
    // was not, only its message tells what became of the rest; once its flow is deleted, that it
    // was still arriving is all there is.
    Rest rest{held.ended ? (body->isCutShort() ? Kind::cutShort : Kind::none) : Kind::arrivingWhenDeleted,
              FlowHttpMessageBody::StreamedReason::unknown, held.error};
    if (const auto message = recordedMessage(held.message)) {
        const auto now = message->bodyNow();
        // A body still arriving may have grown while the panel was open: the more of it, the better.
        // Never less than was held: a flow let go of its bytes meanwhile shows them streamed.
        if (now && !now->isMarker() && now->size() > body->size()) body = now;
        // For a message that had ended at the command the kind set above stands; only an
        // unfinished one is judged by its present state.
        if (!held.ended) {
            // The markers are tested first, because a marker tells why the bytes are not there and
            // receiving or not no longer matters.
            if (now && now->isStreamedMarker()) {
                rest.kind = Kind::streamed;
                rest.reason = *now->streamedReason();
            } else if (now && now->isNotKeptMarker()) {
                rest.kind = Kind::notKept;
            } else if (now && now->isCutShort()) {
                rest.kind = Kind::cutShort;
                // The exchange ended after the command was given, so its error is read now; the
                // held one dates from before the end.
                if (const auto flow = message->flow()) rest.error = flow->error().value_or("");
            } else {
                // No longer receiving and not cut short means that the body was completed while
                // the panel was open, and partSaved then has nothing to report.
                rest.kind = message->isReceivingBody() ? Kind::arriving : Kind::none;
            }
        }
    }
    try {
        CoreTolvan::writeFileAtomically(std::filesystem::path(QFile::encodeName(path).toStdString()), body->data(),
                                        CoreTolvan::FileMode::usersFile());
        // Reached only when the write succeeded, and set on the body that was written, which may
        // be the newer one.
        body->setSavedPath(path.toStdString());
    } catch (const std::exception& error) {
        alert_ = showAlert(window_.get(), tr("The body could not be saved."), QString::fromStdString(error.what()));
        // Ends here so that no second alert describes a file that was not written.
        return;
    }
    if (const auto [title, text] = partSaved(rest, body->size(), held.response); !title.isEmpty()) {
        alert_ = showAlert(window_.get(), title, text);
    }
}

bool MainWindowController::canPerform(const QString& command) const {
    // An empty optional means that the command is not a rule command, and the checks below go on.
    // A rule command is settled here, whether the answer is yes or no.
    if (const auto rule = canPerformRuleCommand(command)) return *rule;
    if (command == Commands::editAndReplay) {
        return flowListController_ && flowListController_->connectionListController().canEditAndReplay();
    }
    if (command == saveRequestBodyCommand) return canSaveBody(false);
    if (command == saveResponseBodyCommand) return canSaveBody(true);
    if (command == Commands::performFindPanelAction) return toolbarController_ && toolbarController_->canPerform(command);
    // These are open at any time. Each has its branch in perform; a command added there needs an
    // answer in this method too, or it is reported as closed.
    return command == Commands::clearFlows || command == Commands::toggleProxyRecording ||
           command == Commands::toggleProxyListening || command == Commands::composeNewFlow || command == showPreferencesCommand ||
           command == importCommand || command == toggleSidebarCommand || command == Commands::handleFilterCellAction;
}

// Says in a sentence why a command is closed. The text is empty when the command is open, when
// there is nothing to explain, and for commands other than the two saves and edit and replay.
QString MainWindowController::refusal(const QString& command) const {
    if (command == saveRequestBodyCommand || command == saveResponseBodyCommand) {
        const bool response = command == saveResponseBodyCommand;
        const auto message = selectedMessage(response);
        if (!message || canSaveBody(response)) return {};
        const auto body = message->body();
        // Nothing to say of a body that is empty, or of a message that carries none.
        const auto shortfall = shortfallOf(*message, body.get());
        if (!shortfall || shortfall->kind == BodyShortfall::Kind::receiving) return {};
        // Only the title is used: the same words that head the alert of saveBody serve as the
        // short reason.
        return nothingToSave(message.get(), body.get(), response).first;
    }
    if (command != Commands::editAndReplay || !flowListController_) return {};
    // canPerform takes its answer for edit and replay from the connection list, so the reason
    // comes from there too.
    return flowListController_->connectionListController().refusal(command);
}

// Rule commands are tried first, and the rest are matched by name. A command that matches nothing
// is ignored, and availability is not checked again here.
void MainWindowController::perform(const QString& command, const CommandSender& sender) {
    if (performRuleCommand(command, sender)) return;
    if (command == Commands::clearFlows) {
        // The selection empties first, so nothing shows a flow that is about to go.
        core_->setSelectedFlows({});
        core_->store().clearFlows();
    } else if (command == Commands::performFindPanelAction) {
        // The window is tested first because toolbarController() would otherwise create a toolbar
        // that no window shows.
        if (window_) toolbarController().focusSearchField();
    } else if (command == Commands::toggleProxyRecording) {
        core_->store().setRecording(!core_->store().recording());
    } else if (command == Commands::toggleProxyListening) {
        toggleProxyListening();
    } else if (command == Commands::composeNewFlow) {
        // Menus and the toolbar send no request: only the flow list hands one over.
        composeNewFlow(sender.value.value<std::shared_ptr<FlowHttpRequest>>());
    } else if (command == Commands::editAndReplay) {
        flowListController().connectionListController().editAndReplay();
    } else if (command == saveRequestBodyCommand || command == saveResponseBodyCommand) {
        saveBody(command == saveResponseBodyCommand);
    } else if (command == showPreferencesCommand) {
        preferenceWindowController().showWindow();
    } else if (command == importCommand) {
        beginImport();
    } else if (command == toggleSidebarCommand) {
        toggleSidebar();
    } else if (command == Commands::handleFilterCellAction) {
        // Only a saved filter's token names a filter.
        if (const auto* cell = qobject_cast<const PredicateFilterItemTextAttachmentCell*>(sender.object)) {
            if (cell->item()) sidebarController().selectUserFilter(*cell->item());
        }
    }
}

} // namespace Quorvel
