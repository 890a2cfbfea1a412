// The tolvan program with its window driven from outside, for program tests that need the
// window's own commands (a selection made with keys, Delete, Clear Flows) in a process of its own,
// in a memory group. It reads one command a line from the FIFO "driver-commands" in its home
// folder and answers each on standard output, after the program's own lines:
//   select N   Home, then Shift+Down until N rows are selected  ->  "selected N"
//   delete     the Delete key in the flow list                   ->  "deleted, M listed"
//   clear      Edit > Clear Flows                                ->  "cleared"
//   last       the last listed flow                              ->  "last PATH SIZE" or "last PATH not kept"
//   export-har PATH  every flow as a HAR file, as the toolbar's export writes it
//                                                                ->  "exported" or "export failed: WHY"
//   continue   Home in the flow list, then a click on the breakpoint's Continue button
//                                                                ->  "continued" or "nothing held"
//   listen     a click on the toolbar's listen switch            ->  "listening" or "stopped"
//   import-rules PATH  Rules > Import Rules..., PATH typed into the panel and its button clicked
//                                                                ->  "imported, N rules"
//   ok         a click on OK in the alert that shows             ->  "closed TEXT" or "no alert"
//   sidebar    F9 in the main window                             ->  "sidebar collapsed" or "sidebar shown"
//   ping       nothing: whether the window answers               ->  "pong"

#include "Quorvel/App/AppDelegate.h"
#include "Quorvel/App/CommandRouter.h"
#include "Quorvel/App/Commands.h"
#include "Quorvel/App/MainWindowController.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Controllers/FlowList/ConnectionListController.h"
#include "Quorvel/Controllers/FlowList/FlowListController.h"
#include "Quorvel/Controllers/FlowList/FlowListModel.h"
#include "Quorvel/Controllers/Sidebar/UserRule/UserRuleContainer.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Toolbar/Exporters/HARExporter.h"
#include "Quorvel/Toolbar/ToolbarController.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTableView>
#include <QTest>
#include <QToolButton>

#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace Quorvel;

std::string perform(AppDelegate& delegate, const std::string& command) {
    MainWindowController* controller = delegate.mainWindowController();
    if (!controller) return "no window";
    ConnectionListController& list = controller->flowListController().connectionListController();
    QTableView* table = list.tableView();
    if (command.starts_with("select ")) {
        const int rows = std::stoi(command.substr(7));
        QTest::keyClick(table, Qt::Key_Home);
        for (int row = 1; row < rows; ++row) QTest::keyClick(table, Qt::Key_Down, Qt::ShiftModifier);
        return "selected " + std::to_string(controller->core().selectedFlows().size());
    }
    if (command == "delete") {
        QTest::keyClick(table, Qt::Key_Delete);
        return "deleted, " + std::to_string(list.model().rowCount()) + " listed";
    }
    if (command == "clear") {
        CommandRouter::shared().action(Commands::clearFlows)->trigger();
        return "cleared";
    }
    if (command == "last") {
        const int rows = list.model().rowCount();
        if (rows == 0) return "last none";
        const auto& flow = *list.model().flowAt(rows - 1);
        const auto& response = flow->response();
        const auto& body = response ? response->body() : nullptr;
        const std::string path = flow->request()->url()->pathName();
        if (!body) return "last " + path + " none";
        if (body->isNotKeptMarker()) return "last " + path + " not kept";
        return "last " + path + " " + std::to_string(body->size());
    }
    if (command == "continue") {
        QTest::keyClick(table, Qt::Key_Home);
        for (QWidget* window : QApplication::topLevelWidgets()) {
            for (auto* button : window->findChildren<QPushButton*>()) {
                if (button->text() != QStringLiteral("Continue") || !button->isVisible() || !button->isEnabled()) continue;
                QTest::mouseClick(button, Qt::LeftButton);
                return "continued";
            }
        }
        return "nothing held";
    }
    if (command.starts_with("export-har ")) {
        const HARExporter exporter(controller->core().settings());
        try {
            exporter.write(command.substr(11), [&] { return controller->core().store().flows().values(); });
            return "exported";
        } catch (const std::exception& error) {
            return std::string("export failed: ") + error.what();
        }
    }
    if (command == "listen") {
        QTest::mouseClick(controller->toolbarController().listenToggleButton(), Qt::LeftButton);
        return std::holds_alternative<QuorvelCore::ProxyStatus::Listening>(controller->core().proxyStatus().value)
                   ? "listening"
                   : "stopped";
    }
    if (command.starts_with("import-rules ")) {
        CommandRouter::shared().action(Commands::importRules)->trigger();
        QFileDialog* panel = controller->rulesPanel();
        if (!panel) return "no rules panel";
        auto* name = panel->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QPushButton* accept = nullptr;
        for (auto* button : panel->findChildren<QPushButton*>()) {
            if (button->text() == QStringLiteral("Import Rules")) accept = button;
        }
        if (!name || !accept) return "no name field or button in the rules panel";
        QApplication::processEvents();
        name->setText(QString::fromStdString(command.substr(13)));
        QTest::mouseClick(accept, Qt::LeftButton);
        return "imported, " + std::to_string(controller->core().userRuleContainer().children().size()) + " rules";
    }
    if (command == "ok") {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            auto* alert = qobject_cast<QMessageBox*>(window);
            if (!alert || !alert->isVisible() || !alert->button(QMessageBox::Ok)) continue;
            const std::string text = alert->text().toStdString();
            QTest::mouseClick(alert->button(QMessageBox::Ok), Qt::LeftButton);
            return "closed " + text;
        }
        return "no alert";
    }
    if (command == "sidebar") {
        QMainWindow* window = controller->window();
        QApplication::setActiveWindow(window);
        QTest::keyClick(window, Qt::Key_F9);
        return controller->isSidebarCollapsed() ? "sidebar collapsed" : "sidebar shown";
    }
    if (command == "ping") return "pong";
    return "unknown command " + command;
}

} // namespace

int main(int argc, char** argv) {
    AppDelegate::chooseWindowPlatform();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tolvan"));
    AppDelegate delegate(QApplication::arguments(), Settings::standard());

    // Opened for reading and writing, so that it never reads an end while no writer is there.
    const std::string fifo = (QDir::homePath() + QStringLiteral("/driver-commands")).toStdString();
    ::mkfifo(fifo.c_str(), 0600);
    const int commands = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (commands < 0) {
        std::perror("tolvan-driven: cannot open the command FIFO");
        return 1;
    }
    std::string pending;
    QSocketNotifier notifier(commands, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        char chunk[256];
        ssize_t n = 0;
        while ((n = ::read(commands, chunk, sizeof chunk)) > 0) pending.append(chunk, static_cast<std::size_t>(n));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string command = pending.substr(0, end);
            pending.erase(0, end + 1);
            const std::string answer = perform(delegate, command);
            std::printf("%s\n", answer.c_str());
            std::fflush(stdout);
        }
    });
    const int status = delegate.run();
    ::close(commands);
    return status;
}
