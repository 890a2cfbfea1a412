// The export popover opened from the toolbar of a real main window: the formats with their
// options, the format remembered across a restart, and every format written through its file
// dialog, driven by typing, from flows recorded by the proxy; the files are read back.

#include "Quorvel/App/CommandRouter.h"
#include "Quorvel/App/DefaultsKeys.h"
#include "Quorvel/App/FileImport.h"
#include "Quorvel/App/MainWindowController.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Core/RecordingMemory.h"
#include "Quorvel/Session/TolvanSession.h"
#include "Quorvel/Toolbar/ExportPanelController.h"
#include "Quorvel/Toolbar/Exporters/FlowExporter.h"
#include "Quorvel/Toolbar/ToolbarController.h"
#include "Quorvel/Views/Popover.h"
#include "tests/Support/LogRecorder.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/TestClients.h"
#include "tests/Support/Window/WindowTesting.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include <atomic>
#include <future>
#include <fstream>
#include <thread>
#include <iterator>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace Quorvel;
using namespace std::chrono_literals;
using Choice = ExportPanelController::ExporterChoice;
using TolvanWindowTest::saveGrab;
using TolvanWindowTest::waitFor;

// Binary mode keeps CRLF and zero bytes as they are on disk. A file that cannot be opened gives an
// empty string, so a missing export shows up as a failed comparison.
std::string fileText(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

// The parser throws on empty text, so a file that is missing ends the test with an exception
// instead of yielding an empty object.
nlohmann::json readJSON(const std::filesystem::path& path) {
    return nlohmann::json::parse(fileText(path));
}

// The length is given because the literal contains zero bytes: without it the string would end
// after the first 8 of its 12 bytes. The byte 0xff cannot occur in UTF-8, so this body is no text.
const std::string pngBytes("\x89PNG\r\n\x1a\n\0\0\xff\xfe", 12);

// Declared ahead of its definition because tests above that definition call it. The default
// argument stands here and may not be repeated there.
QString takeExportAlert(QString* informative = nullptr);

// Gives each test a main window of its own on a running core. The usual path is fetch to record
// flows, open to show the popover, choose to set a format and saveAs to reach the dialog. Several
// helpers use ASSERT, which returns from the helper alone, so a test goes on after such a failure.
class ExportPanelTest : public ::testing::Test {
protected:
    void SetUp() override { controller = TolvanWindowTest::showMainWindow(); }
    // The window goes before the setting is removed, so nothing it does while closing can store
    // the format again and pass it on to the next test.
    void TearDown() override {
        controller.reset();
        TolvanWindowTest::settings().remove(DefaultsKeys::exporterChoice.name);
    }

    QuorvelCore& core() { return controller->core(); }
    ToolbarController& toolbar() { return controller->toolbarController(); }
    // Panel and popover are looked up through the controller at each call. After a test has
    // replaced the controller these give the new window's objects, while a pointer kept from
    // before would dangle.
    ExportPanelController* panel() { return toolbar().exportPanelController(); }
    Popover* popover() { return toolbar().exportPopover(); }

    // The button toggles, so this must be called while the popover is closed; with it open the
    // click would close it and the wait would fail.
    void open() {
        QTest::mouseClick(toolbar().exportButton(), Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return popover()->isVisible(); }));
    }
    // Keys on the focused popup, as the user moves through its items.
    static void choose(QComboBox* popUp, const QString& title) {
        // findText gives -1 for a title that is not in the list. Without the assertion the second
        // loop would press Up without end, as the current index stops at 0.
        const int index = popUp->findText(title);
        ASSERT_GE(index, 0) << title.toStdString();
        popUp->setFocus();
        while (popUp->currentIndex() < index) QTest::keyClick(popUp, Qt::Key_Down);
        while (popUp->currentIndex() > index) QTest::keyClick(popUp, Qt::Key_Up);
    }
    void chooseFormat(Choice choice) { choose(panel()->formatPopupButton(), ExportPanelController::title(choice)); }
    // Reads the setting and not the panel, so that a test can check the two against each other.
    std::int64_t storedChoice() { return TolvanWindowTest::settings().value(DefaultsKeys::exporterChoice); }

    // One exchange through the proxy, waited for until its response has ended in the window.
    void fetch(const std::string& path) {
        // The server is started by the first fetch and kept for the later ones, so all URLs of a
        // test share one port. Tests that record nothing start none.
        if (!origin) {
            origin = std::make_unique<TolvanTest::OriginServer>([](const TolvanTest::ReceivedRequest& request) {
                // Matched anywhere in the target, and before the other cases, so any path with
                // .png in it gets the image.
                if (request.target.find(".png") != std::string::npos)
                    return TolvanTest::Reply::fixed(200, pngBytes, {{"Content-Type", "image/png"}});
                if (request.target == "/missing") return TolvanTest::Reply::fixed(404, "gone", {}, "Not Found");
                // These bodies are 3 MiB, 3,145,728 bytes, which is above the 1 MB streaming
                // threshold one test sets and small enough to be kept without it.
                if (request.target.starts_with("/large"))
                    return TolvanTest::Reply::fixed(200, std::string(3 << 20, 'L'), {{"Content-Type", "text/plain"}});
                // The target is part of the body, so a file read back tells whose response it
                // holds: /kept gives "page /kept".
                return TolvanTest::Reply::fixed(200, "page " + request.target, {{"Content-Type", "text/plain"}});
            });
        }
        // Counted before the request goes out; counted afterwards, the new flow might already be
        // included and the wait below would not end.
        const std::size_t before = core().store().flows().values().size();
        TolvanTest::CurlRequest request;
        request.url = origin->url(path);
        request.proxy = TolvanWindowTest::proxyAddress(core());
        // Any answer will do, the 404 of /missing included. A status of 0 is what counts as a
        // failure.
        ASSERT_NE(TolvanTest::performCurl(request).status, 0);
        ASSERT_TRUE(waitFor(
            [&] {
                const auto& flows = core().store().flows().values();
                // Exactly one more flow, and the last one ended: a test that calls fetch several
                // times can therefore rely on the flows standing in the order of its calls.
                return flows.size() == before + 1 && flows.back()->status() == Flow::Status::responseEnd;
            },
            30s));
    }
    std::string host() const { return "127.0.0.1_" + std::to_string(origin->port()); }

    // "Save As..." for the chosen format: the popover makes way for the format's dialog.
    QFileDialog* saveAs() {
        QTest::mouseClick(panel()->saveAsButton(), Qt::LeftButton);
        // Asked for by the format the panel holds at this moment, so the format has to be chosen
        // before saveAs is called.
        QFileDialog* dialog = panel()->savePanel(panel()->exporterChoice());
        // EXPECT with a return of nullptr, since the ASSERT macros work only in functions that
        // return void. Callers that go on to use the dialog check it first.
        EXPECT_NE(dialog, nullptr);
        if (!dialog) return nullptr;
        EXPECT_TRUE(waitFor([&] { return dialog->isVisible(); }));
        EXPECT_FALSE(popover()->isVisible());
        EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
        EXPECT_EQ(dialog->parentWidget(), static_cast<QWidget*>(controller->window()));
        return dialog;
    }
    // Goes from a closed popover to an accepted dialog and leaves the outcome unchecked. The
    // caller takes the alert if the export should raise one, and reads the files.
    void exportAs(Choice choice, const QString& folder, const QString& name) {
        open();
        chooseFormat(choice);
        ASSERT_TRUE(TolvanWindowTest::acceptFilePanel(saveAs(), folder, {name}));
    }

    std::unique_ptr<MainWindowController> controller;
    std::unique_ptr<TolvanTest::OriginServer> origin;
};

TEST_F(ExportPanelTest, FormatsShowTheirOptionsBetweenTheLinesAndTheChoiceOutlivesARestart) {
    TolvanWindowTest::settings().remove(DefaultsKeys::exporterChoice.name);
    open();
    EXPECT_EQ(panel()->titleLabel()->text(), "Export Flows");
    EXPECT_EQ(panel()->flowScopeSelectionButton()->currentText(), "All");
    QComboBox* formats = panel()->formatPopupButton();
    ASSERT_EQ(formats->count(), 4);
    EXPECT_EQ(formats->itemText(0), "Tolvan Flows (.tlvs)");
    EXPECT_EQ(formats->itemText(3), "Raw TCP Text");
    EXPECT_EQ(panel()->exporterChoice(), Choice::tolvanSession);
    EXPECT_EQ(storedChoice(), 0);
    EXPECT_FALSE(panel()->optionViewUpperBorder()->isVisible());
    EXPECT_FALSE(panel()->optionViewLowerBorder()->isVisible());
    // The session format has no options, so this is the height without them. The other formats
    // must exceed it, and coming back to this one must restore it exactly.
    const int sessionHeight = popover()->height();
    saveGrab(popover(), "session");
    saveGrab(toolbar().toolbar(), "toolbar");

    // Each format with options shows them alone between the two lines, and the popover fits.
    for (Choice choice : {Choice::httpArchive, Choice::body, Choice::tcp}) {
        chooseFormat(choice);
        SCOPED_TRACE(ExportPanelController::title(choice).toStdString());
        // The format is stored as soon as it is chosen: nothing has been exported at this point.
        EXPECT_EQ(storedChoice(), static_cast<std::int64_t>(choice));
        EXPECT_TRUE(panel()->optionViewUpperBorder()->isVisible());
        EXPECT_TRUE(panel()->optionViewLowerBorder()->isVisible());
        for (Choice other : {Choice::httpArchive, Choice::body, Choice::tcp})
            EXPECT_EQ(panel()->optionView(other)->isVisible(), other == choice);
        EXPECT_GT(popover()->height(), sessionHeight);
        EXPECT_GE(popover()->height(), popover()->sizeHint().height());
        // The first word of the title names the picture, so "Raw TCP Text" is saved as raw.
        saveGrab(popover(), ExportPanelController::title(choice).section(' ', 0, 0).toLower());
    }
    chooseFormat(Choice::tolvanSession);
    EXPECT_EQ(popover()->height(), sessionHeight);
    // Leaves a format other than the first one chosen. Reopening and restarting with the first
    // format would look the same whether or not the choice was remembered.
    chooseFormat(Choice::httpArchive);

    // A second click closes the popover; the next opens it as it was.
    QTest::mouseClick(toolbar().exportButton(), Qt::LeftButton);
    EXPECT_FALSE(popover()->isVisible());
    open();
    EXPECT_EQ(panel()->exporterChoice(), Choice::httpArchive);

    // After a restart the format chosen last is shown with its options.
    controller.reset();
    // The old window was reset beforehand. Assigning over it would build the new window first, and
    // for a time two would share the same settings.
    controller = TolvanWindowTest::showMainWindow();
    open();
    EXPECT_EQ(panel()->exporterChoice(), Choice::httpArchive);
    EXPECT_TRUE(panel()->optionView(Choice::httpArchive)->isVisible());
}

TEST_F(ExportPanelTest, AStoredChoiceWithoutAFormatGivesTheFirstAndIsLogged) {
    // The two numbers fail in different ways: -1 converts to a choice, but one that the popover
    // does not list, while 7 converts to none. Both must end at the first format.
    for (std::int64_t stored : {std::int64_t{-1}, std::int64_t{7}}) {
        SCOPED_TRACE(stored);
        controller.reset();
        TolvanWindowTest::settings().setValue(DefaultsKeys::exporterChoice, stored);
        // Recording starts before the window is built, so the message is caught whether it is
        // logged while building or while opening.
        TolvanTest::LogRecorder log;
        controller = TolvanWindowTest::showMainWindow();
        open();
        EXPECT_EQ(panel()->exporterChoice(), Choice::tolvanSession);
        // The unusable number is replaced in the settings as well, so the next start finds a valid
        // one.
        EXPECT_EQ(storedChoice(), 0);
        EXPECT_NE(log.text().find("exporterChoice holds " + std::to_string(stored)), std::string::npos) << log.text();
    }
    // The conversion accepts -1 to 3 and gives nullopt just outside, at -2 and 4. That it accepts
    // -1 does not mean the format is on offer.
    EXPECT_EQ(ExportPanelController::exporterChoice(-1), Choice::test);
    EXPECT_EQ(ExportPanelController::exporterChoice(3), Choice::tcp);
    EXPECT_EQ(ExportPanelController::exporterChoice(4), std::nullopt);
    EXPECT_EQ(ExportPanelController::exporterChoice(-2), std::nullopt);
}

TEST_F(ExportPanelTest, SessionAndArchiveHoldTheFlowsInScopeWhenTheUserConfirms) {
    fetch("/first");
    fetch("/static/logo.png");
    QTemporaryDir folder;
    open();
    chooseFormat(Choice::tolvanSession);
    QFileDialog* dialog = saveAs();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->labelText(QFileDialog::FileName), "Export As:");
    EXPECT_EQ(dialog->labelText(QFileDialog::Accept), "Export");
    EXPECT_EQ(dialog->nameFilters(), QStringList{"Tolvan Flows (*.tlvs)"});
    saveGrab(dialog, "dialog");
    // Recorded while the dialog is open: still in scope when the user confirms.
    fetch("/third");
    // The name is typed without an extension, and the file is then expected as flows.tlvs: the
    // suffix is added on the way.
    ASSERT_TRUE(TolvanWindowTest::acceptFilePanel(dialog, folder.path(), {"flows"}));
    const auto session = TolvanSession::initFromFile(folder.filePath("flows.tlvs").toStdString());
    ASSERT_TRUE(session.flows);
    ASSERT_EQ(session.flows->size(), 3u);
    const nlohmann::json written = readJSON(folder.filePath("flows.tlvs").toStdString());
    // Checked on the raw JSON, where a key that is absent can be told from one that is present but
    // empty.
    for (const char* absent : {"rules", "filters", "inspectorCollapsed"}) EXPECT_FALSE(written.contains(absent)) << absent;
    const std::string text = written["flows"].dump();
    // The place of each path in the text stands for the place of its flow in the list. The count
    // of three was asserted above, as a path not found would give the largest position and could
    // pass the second comparison.
    EXPECT_LT(text.find("/first"), text.find("logo.png"));
    EXPECT_LT(text.find("logo.png"), text.find("/third"));

    // HAR 1.1: binary bodies cannot be chosen.
    open();
    chooseFormat(Choice::httpArchive);
    QWidget* options = panel()->optionView(Choice::httpArchive);
    // Told apart by position: the first button is HAR 1.1, the second 1.2. The same pointers are
    // used again after the popover has closed and reopened, so this relies on the option view
    // being kept and not rebuilt.
    const auto radios = options->findChildren<QRadioButton*>();
    ASSERT_EQ(radios.size(), 2);
    auto* binary = options->findChild<QCheckBox*>();
    QTest::mouseClick(radios[0], Qt::LeftButton);
    EXPECT_FALSE(binary->isEnabled());
    saveGrab(popover(), "har11");
    ASSERT_TRUE(TolvanWindowTest::acceptFilePanel(saveAs(), folder.path(), {"flows11.har"}));
    const auto har11 = readJSON(folder.filePath("flows11.har").toStdString());
    EXPECT_EQ(har11["log"]["version"], "1.1");
    // The image, which HAR 1.1 cannot hold, is left out, and the export says so and names it.
    EXPECT_EQ(har11["log"]["entries"].size(), 2u);
    QString informative;
    // Taken before the popover is opened again, since the alert is modal to the main window and
    // would stand between the test and the toolbar.
    EXPECT_EQ(takeExportAlert(&informative), "1 flow was not exported: its response body is binary, which an archive "
                                             "holds only in HAR 1.2 with \"Include binary bodies\".");
    EXPECT_EQ(informative.toStdString(), "GET " + origin->url("/static/logo.png"));

    // HAR 1.2 with binary bodies: the image's bytes in base64.
    open();
    QTest::mouseClick(radios[1], Qt::LeftButton);
    ASSERT_TRUE(binary->isEnabled());
    // The box may already be on, and a click would then turn it off, so it is clicked only when
    // needed. The setting is checked next because the export depends on it.
    if (!binary->isChecked()) QTest::mouseClick(binary, Qt::LeftButton);
    EXPECT_TRUE(TolvanWindowTest::settings().value(DefaultsKeys::harExportIncludingBinary));
    ASSERT_TRUE(TolvanWindowTest::acceptFilePanel(saveAs(), folder.path(), {"flows12.har"}));
    const auto har = readJSON(folder.filePath("flows12.har").toStdString());
    EXPECT_EQ(har["log"]["version"], "1.2");
    ASSERT_EQ(har["log"]["entries"].size(), 3u);
    // Entries follow the order of recording, so index 1 is the image, fetched second.
    const auto& image = har["log"]["entries"][1]["response"]["content"];
    EXPECT_EQ(image.value("encoding", ""), "base64");
    // 12 bytes make exactly 16 base64 characters with no padding, so the zero bytes and those
    // above 0x7f are all accounted for.
    EXPECT_EQ(image.value("text", ""), "iVBORw0KGgoAAP/+");

    // Scope "Selected" with nothing selected: a session without flows.
    open();
    chooseFormat(Choice::tolvanSession);
    choose(panel()->flowScopeSelectionButton(), "Selected");
    // The selection is emptied before the dialog is accepted. The result must be an empty list of
    // flows, not a file without the key and not all three flows.
    core().setSelectedFlows({});
    ASSERT_TRUE(TolvanWindowTest::acceptFilePanel(saveAs(), folder.path(), {"none.tlvs"}));
    EXPECT_EQ(readJSON(folder.filePath("none.tlvs").toStdString())["flows"], nlohmann::json::array());
}

TEST_F(ExportPanelTest, PerFlowFormatsWriteANewFolderTree) {
    fetch("/static/logo.png");
    fetch("/missing");
    fetch("/");
    QTemporaryDir folder;
    auto& settings = TolvanWindowTest::settings();

    // Body files with the URL structure, non-2xx responses skipped, set by the boxes.
    open();
    chooseFormat(Choice::body);
    // The boxes are found by position in the option view, so a change in their order changes what
    // the clicks below set.
    const auto bodyBoxes = panel()->optionView(Choice::body)->findChildren<QCheckBox*>();
    ASSERT_EQ(bodyBoxes.size(), 2);
    if (!bodyBoxes[0]->isChecked()) QTest::mouseClick(bodyBoxes[0], Qt::LeftButton);
    if (!bodyBoxes[1]->isChecked()) QTest::mouseClick(bodyBoxes[1], Qt::LeftButton);
    EXPECT_TRUE(settings.value(DefaultsKeys::bodyExportOnly2xxStatuses));
    QFileDialog* dialog = saveAs();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->labelText(QFileDialog::FileName), "Folder Name:");
    ASSERT_TRUE(TolvanWindowTest::acceptFilePanel(dialog, folder.path(), {"bodies"}));
    const std::filesystem::path bodies = folder.filePath("bodies").toStdString();
    EXPECT_EQ(fileText(bodies / host() / "static" / "logo.png"), pngBytes);
    // A URL that ends in a slash has no file name of its own, and its body is written as
    // _index.html inside the host's folder.
    EXPECT_EQ(fileText(bodies / host() / "_index.html"), "page /");
    // The 404 did have a body, "gone", so its absence comes from the status and not from a lack of
    // bytes.
    EXPECT_FALSE(std::filesystem::exists(bodies / host() / "missing"));

    // Raw text, request and response in two files per flow, flat. A name that is taken gives a
    // new folder beside it: what is there stays as it was.
    std::ofstream(folder.filePath("raw").toStdString()) << "kept";
    open();
    chooseFormat(Choice::tcp);
    const auto tcpBoxes = panel()->optionView(Choice::tcp)->findChildren<QCheckBox*>();
    ASSERT_EQ(tcpBoxes.size(), 2);
    if (tcpBoxes[0]->isChecked()) QTest::mouseClick(tcpBoxes[0], Qt::LeftButton);
    if (!tcpBoxes[1]->isChecked()) QTest::mouseClick(tcpBoxes[1], Qt::LeftButton);
    EXPECT_FALSE(settings.value(DefaultsKeys::tcpExportMaintainURLStructure));
    EXPECT_TRUE(settings.value(DefaultsKeys::tcpExportSeparateReqRes));
    ASSERT_TRUE(TolvanWindowTest::acceptFilePanel(saveAs(), folder.path(), {"raw"}));
    // The name is taken by a file, not a folder, and the file must keep its content while the
    // export goes to raw[1].
    EXPECT_EQ(fileText(folder.filePath("raw").toStdString()), "kept");
    const std::filesystem::path raw = folder.filePath("raw[1]").toStdString();
    const std::string request = fileText(raw / "missing" / "request.txt");
    // rfind with position 0 looks at the start alone, so a result of 0 means that the text begins
    // with this line. The request line carries the absolute URL, as a client sends it to a proxy.
    EXPECT_EQ(request.rfind("GET " + origin->url("/missing") + " HTTP/1.1\r\n", 0), 0u) << request;
    const std::string response = fileText(raw / "missing" / "response.txt");
    EXPECT_EQ(response.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << response;
    EXPECT_TRUE(response.ends_with("\r\n\r\ngone")) << response;
    EXPECT_TRUE(std::filesystem::is_regular_file(raw / "logo.png" / "response.txt"));
    EXPECT_TRUE(std::filesystem::is_regular_file(raw / (host() + "_index.html") / "request.txt"));
}

// The alert of an export, taken: a sheet on the main window that names the error or what was
// left out.
QString takeExportAlert(QString* informative) {
    QMessageBox* shown = nullptr;
    // If no alert appears in time the result is an empty string, so the caller's comparison fails
    // and no null box is dereferenced.
    if (!waitFor([&] {
            for (QWidget* window : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(window); box && box->isVisible()) shown = box;
            return shown != nullptr;
        }))
        return {};
    EXPECT_EQ(shown->windowModality(), Qt::WindowModal);
    EXPECT_FALSE(shown->informativeText().isEmpty());
    // Read while the box is still up, as takeAlertText at the end takes it away. The pointer shown
    // is not to be used after that call.
    if (informative) *informative = shown->informativeText();
    saveGrab(shown, "alert");
    return TolvanWindowTest::takeAlertText();
}

// Flows recorded through the real store while memory is short (a headroom the test sets): every
// format marks the bodies not kept, and Downloaded Content names the flows it could not write.
TEST_F(ExportPanelTest, EveryFormatMarksTheBodiesNotKept) {
    constexpr std::uintmax_t MiB = std::uintmax_t(1) << 20;
    // The window, and with it the store, lives until TearDown, after this test's locals are gone.
    // The reader it holds therefore shares ownership of the number, which is atomic so that it can
    // be changed while other threads read it.
    auto headroom = std::make_shared<std::atomic<std::uintmax_t>>(900 * MiB);
    // The two figures add up to 1000 MiB: 900 and 100 at first, 300 and 700 after the change.
    core().store().setMemoryReader(
        [headroom] { return RecordingMemory::Reading{headroom->load(), 1000 * MiB - headroom->load()}; });
    fetch("/kept");
    *headroom = 300 * MiB;
    // Waits out one reading interval, so that the next exchange is judged by the new figure and
    // not by a reading taken before it.
    std::this_thread::sleep_for(RecordingMemory::readingInterval);
    fetch("/big");
    fetch("/static/logo.png");
    // Makes sure the shortage took effect; otherwise the exports below would have nothing to mark.
    ASSERT_TRUE(core().store().flows().values().back()->response()->body()->isNotKeptMarker());
    QTemporaryDir folder;
    auto& settings = TolvanWindowTest::settings();
    // Set directly, without the boxes, so the file names and the choice of flows do not depend on
    // what an earlier test left.
    settings.setValue(DefaultsKeys::bodyExportMaintainURLStructure, false);
    settings.setValue(DefaultsKeys::bodyExportOnly2xxStatuses, true);
    settings.setValue(DefaultsKeys::tcpExportMaintainURLStructure, false);
    settings.setValue(DefaultsKeys::tcpExportSeparateReqRes, false);

    exportAs(Choice::body, folder.path(), "bodies");
    QString informative;
    EXPECT_EQ(takeExportAlert(&informative),
              "2 flows were not exported: their response bodies were not kept for want of memory.");
    EXPECT_EQ(informative, QString::fromStdString("GET " + origin->url("/big") + "\nGET " + origin->url("/static/logo.png")));
    EXPECT_EQ(fileText(folder.filePath("bodies/kept").toStdString()), "page /kept");
    // Not even an empty file stands for the body that is missing, so the folder cannot be mistaken
    // for a complete one.
    EXPECT_FALSE(QFileInfo::exists(folder.filePath("bodies/big")));

    exportAs(Choice::tcp, folder.path(), "raw");
    // The same two flows count here as exported in part and not as left out: their heads are
    // written, with a marker in place of the body.
    EXPECT_EQ(takeExportAlert(&informative),
              "2 flows were exported in part: their response bodies were not kept for want of memory.");
    EXPECT_EQ(informative, QString::fromStdString("GET " + origin->url("/big") + "\nGET " + origin->url("/static/logo.png")));
    EXPECT_TRUE(fileText(folder.filePath("raw/big.txt").toStdString()).ends_with("\r\n\r\n<Not kept for want of memory>"));
    EXPECT_TRUE(fileText(folder.filePath("raw/kept.txt").toStdString()).ends_with("\r\n\r\npage /kept"));

    exportAs(Choice::httpArchive, folder.path(), "flows.har");
    const auto entries = readJSON(folder.filePath("flows.har").toStdString())["log"]["entries"];
    ASSERT_EQ(entries.size(), 3u) << "the image is not left out for want of its bytes";
    EXPECT_FALSE(entries[0]["response"].contains("comment"));
    for (std::size_t i = 1; i < 3; ++i) {
        // HAR uses -1 for a size that is not available. The first entry, whose body was kept, has
        // no comment, which is checked above.
        EXPECT_EQ(entries[i]["response"]["bodySize"], -1);
        EXPECT_EQ(entries[i]["response"]["comment"], "The body was not kept for want of memory.");
    }
}

// A body streamed above the threshold: Downloaded Content names the flow and says why. With memory
// too short for what raw text copies of one flow, an archive (which copies no body) is written all
// the same, and raw text stops at that flow and says what its folder holds.
TEST_F(ExportPanelTest, AStreamedBodyIsNamedAndAnExportShortOfMemorySaysWhy) {
    auto& settings = TolvanWindowTest::settings();
    // With the threshold at 1 MB the first response of 3 MiB is streamed. The setting is removed
    // again before the later fetches, so the same size is then kept whole, as the assertions on
    // flows 0 and 2 confirm.
    settings.setValue(DefaultsKeys::proxyStreamMB, 1.0);
    fetch("/large/streamed");
    settings.remove(DefaultsKeys::proxyStreamMB.name);
    fetch("/kept");
    fetch("/large/kept");
    const auto flows = core().store().flows().values();
    ASSERT_TRUE(flows[0]->response()->body()->isStreamedMarker());
    ASSERT_EQ(flows[2]->response()->body()->size(), 3 << 20);
    settings.setValue(DefaultsKeys::bodyExportMaintainURLStructure, false);
    settings.setValue(DefaultsKeys::bodyExportOnly2xxStatuses, true);
    QTemporaryDir folder;
    exportAs(Choice::body, folder.path(), "bodies");
    QString informative;
    EXPECT_EQ(takeExportAlert(&informative), "1 flow was not exported: its response body was streamed and not kept.");
    EXPECT_EQ(informative, QString::fromStdString("GET " + origin->url("/large/streamed")));
    EXPECT_EQ(fileText(folder.filePath("bodies/kept").toStdString()), "page /kept");

    // 5 MiB is less than raw text wants for the kept 3 MiB body, about 10 MB by the message below,
    // while an archive still goes through under the same figure.
    FlowExporter::setMemoryReader([]() -> std::uintmax_t { return std::uintmax_t(5) << 20; });
    exportAs(Choice::httpArchive, folder.path(), "short.har");
    // A successful export raises no alert to wait for, so the test waits for the file itself.
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(folder.filePath("short.har")); }));
    EXPECT_EQ(readJSON(folder.filePath("short.har").toStdString())["log"]["entries"].size(), 3u);
    // Hidden files are listed too, so a temporary file with a leading dot would show. The folder
    // from the first export is no file and does not appear.
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"short.har"})
        << "no temporary file is left";
    exportAs(Choice::tcp, folder.path(), "raw");
    // The flows are written in order: the streamed one, which has no body to copy, then the small
    // one. The third needs more than there is, which gives the 2 flows the message counts.
    EXPECT_EQ(takeExportAlert(&informative), "The export was cut short.");
    // The reader is set on the class and would otherwise stay in force for the tests that follow.
    FlowExporter::setMemoryReader(nullptr);
    const std::string raw = folder.filePath("raw").toStdString();
    EXPECT_EQ(informative.toStdString(), "There is not enough memory to export GET " + origin->url("/large/kept") +
                                             ": writing it needs about 10 MB of memory, and 5 MB are available. The "
                                             "export stopped there: the folder \"" + raw + "\" holds 2 flows, each "
                                             "written whole.");
}

// Bodies whose exchange ended before all of them came (the server closed, the client left, the
// client of an upload left) and one still arriving: Downloaded Content writes what came and Raw
// TCP Text marks it after the bytes, and each names those flows with why, in the flow's own
// words. A body that ended whole is written whole and gets no word.
TEST_F(ExportPanelTest, BodiesThatEndedShortAreWrittenAsFarAsTheyCameAndNamed) {
    // Promises 4000 bytes while the short answers send 1600, so the proxy can tell that the rest
    // is missing.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4000\r\n\r\n";
    TolvanTest::OriginServer server([&](const TolvanTest::ReceivedRequest& request) {
        using Reply = TolvanTest::Reply;
        if (request.target == "/whole") return Reply::fixed(200, std::string(4000, 'w'), {{"Content-Type", "text/plain"}});
        // The first letter after the slash fills the body: /cut gives 1600 times c. A file with
        // another flow's bytes would be noticed.
        const char letter = request.target[1];
        // Only /cut is ended by the server. The other connections are held open, so that the
        // client alone decides whether the exchange ends or goes on.
        return Reply::raw(head + std::string(1600, letter), request.target == "/cut" ? Reply::End::close : Reply::End::hold);
    });
    const auto address = TolvanWindowTest::proxyAddress(core());
    const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    const auto get = [&](TolvanTest::RawClient& client, const std::string& path) {
        return client.send("GET " + server.url(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    };
    // Raw clients, because each must stay in the middle of its exchange until the test lets it go,
    // which a finished curl request could not do.
    TolvanTest::RawClient whole(port), cut(port), left(port), receiving(port), upload(port);
    for (auto [client, path] : {std::pair{&whole, "/whole"}, {&cut, "/cut"}, {&left, "/left"}, {&receiving, "/receiving"}}) {
        ASSERT_TRUE(get(*client, path));
        // One at a time, so the list holds them in this order.
        ASSERT_NE(client->readUntil(std::string(path == std::string("/whole") ? 4000 : 1600, path[1])), "");
    }
    // Announces 100,000 bytes and sends 40,000, so the request body is still incomplete when the
    // client leaves.
    ASSERT_TRUE(upload.send("POST " + server.url("/upload") +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n" + std::string(40000, 'u')));
    // Gives nullptr past the end of the list, so a wait can poll for a flow that is not recorded
    // yet.
    const auto flowAt = [&](std::size_t index) {
        const auto flows = core().store().flows().values();
        return index < flows.size() ? flows[index] : nullptr;
    };
    // The fifth flow must be in the list before the clients leave; the wait further down
    // dereferences it without a check.
    ASSERT_TRUE(waitFor([&] { return flowAt(4) != nullptr; }));
    left.reset();
    upload.close();
    // Waits for all five outcomes at once: one flow ended whole, three with an error, and the
    // receiving one with exactly its 1600 bytes.
    ASSERT_TRUE(waitFor([&] {
        return flowAt(0)->hasEnded() && flowAt(1)->error() && flowAt(2)->error() && flowAt(4)->error() &&
               flowAt(3)->response() && flowAt(3)->response()->bodyNow() &&
               flowAt(3)->response()->bodyNow()->size() == 1600;
    }));
    EXPECT_FALSE(flowAt(0)->error());
    // The reasons are taken from the flows themselves, so the expected texts below prove that the
    // export repeats the flow's words without fixing what those are.
    const std::string cutError = *flowAt(1)->error(), leftError = *flowAt(2)->error(), uploadError = *flowAt(4)->error();
    // The dash and the reason appear only when there is one. The flow still arriving has no error,
    // so its line is just method and URL.
    const auto line = [&](const char* method, const std::string& path, const std::string& why = {}) {
        return QString::fromStdString(std::string(method) + " " + server.url(path) + (why.empty() ? "" : " — " + why));
    };

    auto& settings = TolvanWindowTest::settings();
    settings.setValue(DefaultsKeys::bodyExportMaintainURLStructure, false);
    settings.setValue(DefaultsKeys::bodyExportOnly2xxStatuses, true);
    settings.setValue(DefaultsKeys::tcpExportMaintainURLStructure, false);
    settings.setValue(DefaultsKeys::tcpExportSeparateReqRes, false);
    QTemporaryDir folder;
    exportAs(Choice::body, folder.path(), "bodies");
    QString informative;
    EXPECT_EQ(takeExportAlert(&informative),
              "2 flows were exported in part: their exchanges ended before all of their response bodies arrived, and "
              "what had arrived is written. 1 flow was exported in part: its response body was still arriving, and "
              "what had arrived is written.");
    // The message groups the flows by cause, while this list keeps the order of recording. In this
    // test the two orders agree.
    EXPECT_EQ(informative, QStringList({line("GET", "/cut", cutError), line("GET", "/left", leftError),
                                        line("GET", "/receiving")})
                               .join('\n'));
    const auto bodies = std::filesystem::path(folder.filePath("bodies").toStdString());
    EXPECT_EQ(fileText(bodies / "whole"), std::string(4000, 'w'));
    for (const char* name : {"cut", "left", "receiving"}) EXPECT_EQ(fileText(bodies / name), std::string(1600, name[0]));
    EXPECT_FALSE(std::filesystem::exists(bodies / "upload")) << "it has no response";

    exportAs(Choice::tcp, folder.path(), "raw");
    EXPECT_EQ(takeExportAlert(&informative),
              "2 flows were exported in part: their exchanges ended before all of their response bodies arrived, and "
              "what had arrived is written. 1 flow was exported in part: its response body was still arriving, and "
              "what had arrived is written. 1 flow was exported in part: its exchange ended before its request body "
              "arrived.");
    EXPECT_EQ(informative, QStringList({line("GET", "/cut", cutError), line("GET", "/left", leftError),
                                        line("GET", "/receiving"), line("POST", "/upload", uploadError)})
                               .join('\n'));
    const auto raw = std::filesystem::path(folder.filePath("raw").toStdString());
    const std::string arrived = "Content-Length: 4000\r\n\r\n";
    // Nothing may follow the last byte of a whole body, hence ends_with on head and body together
    // and no marker.
    EXPECT_TRUE(fileText(raw / "whole.txt").ends_with(arrived + std::string(4000, 'w')));
    EXPECT_TRUE(fileText(raw / "cut.txt").ends_with(arrived + std::string(1600, 'c') + "\r\n<Cut short: " + cutError + ">"))
        << fileText(raw / "cut.txt");
    EXPECT_TRUE(fileText(raw / "left.txt").ends_with(arrived + std::string(1600, 'l') + "\r\n<Cut short: " + leftError + ">"));
    EXPECT_TRUE(fileText(raw / "receiving.txt").ends_with(arrived + std::string(1600, 'r') + "\r\n<Still arriving>"));
    // The whole file is compared: the 40,000 bytes that were sent do not appear, the marker stands
    // where the body would, and no response follows.
    EXPECT_EQ(fileText(raw / "upload.txt"), "POST " + server.url("/upload") +
                                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n<Not arrived: " +
                                                uploadError + ">");
}

// A chunked answer whose kept bytes are let go on their way for want of memory (what the program
// may still take falls while it streams): the save begun before, the command after, its tip,
// Downloaded Content, the archive and the session file each give that reason, not the threshold's.
TEST_F(ExportPanelTest, ABodyLetGoForWantOfMemorySaysSoWhereverItGoes) {
    // Fixes how digits are grouped in the alert expected below, 4,194,304, whatever the machine's
    // own locale is.
    TolvanWindowTest::DefaultLocale locale(QLocale(QLocale::English, QLocale::UnitedStates));
    constexpr std::uintmax_t MiB = std::uintmax_t(1) << 20;
    auto headroom = std::make_shared<std::atomic<std::uintmax_t>>(900 * MiB);
    core().store().setMemoryReader(
        [headroom] { return RecordingMemory::Reading{headroom->load(), 1000 * MiB - headroom->load()}; });
    const std::string first(4 << 20, 'a'), rest(8 << 20, 'b');
    // Writes one chunk of chunked coding: the size in hexadecimal, CRLF, the bytes, CRLF. 4 MiB
    // gives 400000 and 8 MiB gives 800000, so with CRLF and the closing zero 9 of the 16
    // characters are used.
    const auto chunk = [](const std::string& piece) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        return size + piece + "\r\n";
    };
    // Two gates the server waits at before its second and third steps. They are atomic because the
    // test opens them while the server reads them, and they are declared before the server so that
    // they outlive it.
    std::atomic<bool> memoryShort{false}, ends{false};
    TolvanTest::OriginServer server([&](const TolvanTest::ReceivedRequest&) {
        TolvanTest::Reply reply;
        reply.steps.push_back(
            {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(first)});
        reply.steps.push_back({chunk(rest), 0ms, [&] { return memoryShort.load(); }});
        reply.steps.push_back({"0\r\n\r\n", 0ms, [&] { return ends.load(); }});
        return reply;
    });
    TolvanTest::CurlRequest request;
    request.url = server.url("/log.txt");
    request.proxy = TolvanWindowTest::proxyAddress(core());
    // Runs on a thread of its own: the exchange cannot end until the test opens both gates, so
    // waiting for it here would block for good.
    auto pending = std::async(std::launch::async, [request] { return TolvanTest::performCurl(request); });
    // Opens the gates when an assertion leaves the test early; otherwise the future's destructor
    // would wait for a request that cannot finish. Declared after the server and the future, it
    // runs before either is destroyed. Once get has been called the future is no longer valid,
    // hence the check.
    const auto finish = qScopeGuard([&] {
        memoryShort = ends = true;
        *headroom = 900 * MiB;
        if (pending.valid()) pending.wait();
    });
    FlowStore& store = core().store();
    std::shared_ptr<Flow> flow;
    // Waits for exactly the first 4 MiB, so that the amount the save below starts with is known.
    ASSERT_TRUE(waitFor([&] {
        flow = store.flows().count() == 1 ? store.flows().valueAt(0) : nullptr;
        const auto& response = flow ? flow->response() : nullptr;
        return response && response->bodyNow() && response->bodyNow()->size() == static_cast<std::int64_t>(first.size());
    }));
    core().setSelectedFlows({flow});
    QApplication::setActiveWindow(controller->window());
    QTest::keyClick(controller->window(), Qt::Key_S, Qt::ControlModifier);
    // A QPointer becomes null if the dialog is deleted in the meantime, where a plain pointer
    // would dangle.
    QPointer<QFileDialog> savePanel = controller->bodySavePanel();
    ASSERT_NE(savePanel, nullptr);
    ASSERT_TRUE(waitFor([&] { return savePanel->isVisible(); }));
    // What the program may take falls to just above the margin below which nothing is recorded.
    *headroom = 251 * MiB;
    std::this_thread::sleep_for(RecordingMemory::readingInterval);
    // Opened only after the headroom has fallen and an interval has passed. Sent earlier, the
    // second chunk might still be judged by the old figure and be kept.
    memoryShort = true;
    ASSERT_TRUE(waitFor([&] { return flow->response()->bodyNow()->isStreamedMarker(); }));
    // The kept bytes are gone although the exchange still runs, so the alerts below are about a
    // body that is on its way.
    EXPECT_TRUE(flow->response()->isReceivingBody());
    *headroom = 900 * MiB;

    QTemporaryDir folder;
    ASSERT_TRUE(TolvanWindowTest::acceptFilePanel(savePanel, folder.path(), {QStringLiteral("log.txt")}));
    // The store has already let these bytes go, yet the file gets all 4 MiB: the save works from
    // what had arrived when it was asked for.
    EXPECT_EQ(fileText(folder.filePath("log.txt").toStdString()), first);
    // Closes the alert and waits until the controller has dropped it, so that the next call cannot
    // mistake the old alert for a new one.
    const auto expectAlert = [&](const QString& text, const QString& informative) {
        ASSERT_TRUE(waitFor([&] { return controller->alert() && controller->alert()->isVisible(); }));
        EXPECT_EQ(controller->alert()->text(), text);
        EXPECT_EQ(controller->alert()->informativeText(), informative);
        saveGrab(controller->alert(), QStringLiteral("memory-alert"));
        controller->alert()->close();
        ASSERT_TRUE(waitFor([&] { return !controller->alert(); }));
    };
    expectAlert(QStringLiteral("The file holds only part of the response body."),
                QStringLiteral("It holds the 4,194,304 bytes that had arrived when the save was asked for: the rest went "
                               "to the client as it came and was not kept, for want of memory."));
    const QString streamed = QStringLiteral("The response body was streamed for want of memory and not kept.");
    QApplication::setActiveWindow(controller->window());
    // The same command as before, but now there is nothing to save, so it answers with an alert in
    // place of a dialog.
    QTest::keyClick(controller->window(), Qt::Key_S, Qt::ControlModifier);
    expectAlert(streamed, QStringLiteral("It went to the client as it came, for want of memory, so there is nothing of "
                                         "it to save."));
    ends = true;
    // The client must get all 12 MiB unharmed: letting go of the kept copy does not touch what is
    // passed on.
    EXPECT_EQ(pending.get().body, first + rest);
    ASSERT_TRUE(waitFor([&] { return flow->hasEnded(); }));
    ASSERT_TRUE(flow->response()->body()->isStreamedMarker());
    EXPECT_EQ(flow->response()->body()->streamedReason(), FlowHttpMessageBody::StreamedReason::wantOfMemory);
    ASSERT_FALSE(flow->logs().empty());
    EXPECT_TRUE(flow->logs()[0].content.starts_with("[Streamed for Want of Memory] The response body")) << flow->logs()[0].content;
    QAction* saveResponse = CommandRouter::shared().action(QStringLiteral("saveResponseBodyAs:"));
    // Has the commands worked out anew before the action is looked at, so that its state and tip
    // reflect the body as it now is.
    CommandRouter::shared().commandsChanged();
    EXPECT_FALSE(saveResponse->isEnabled());
    EXPECT_EQ(saveResponse->toolTip(), streamed);

    exportAs(Choice::body, folder.path(), "bodies");
    EXPECT_EQ(takeExportAlert(),
              "1 flow was not exported: its response body was streamed for want of memory and not kept.");
    exportAs(Choice::httpArchive, folder.path(), "flows.har");
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(folder.filePath("flows.har")); }));
    EXPECT_EQ(readJSON(folder.filePath("flows.har").toStdString())["log"]["entries"][0]["response"]["comment"],
              "The body was streamed for want of memory and not kept.");
    exportAs(Choice::tolvanSession, folder.path(), "flows.tlvs");
    const std::filesystem::path session = folder.filePath("flows.tlvs").toStdString();
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(session); }));
    // Read back, and read back from a file that keeps no reason beside the body, as earlier versions
    // wrote: the flow's log tells it.
    auto older = readJSON(session);
    // Asserted before the key is erased, so that the second file really differs from the first.
    ASSERT_EQ(older["flows"][0]["response"]["message"]["body"]["streamedFor"], "wantOfMemory");
    older["flows"][0]["response"]["message"]["body"].erase("streamedFor");
    const std::filesystem::path olderFile = folder.filePath("older.tlvs").toStdString();
    std::ofstream(olderFile) << older.dump();
    // Both files go into the store that still holds the recorded flow. The newest import stands
    // last, which is why back() is the one to look at.
    for (const auto& file : {session, olderFile}) {
        SCOPED_TRACE(file.filename().string());
        ASSERT_TRUE(FileImport::importFiles(store, {file}).empty());
        const auto imported = store.flows().values().back();
        ASSERT_TRUE(imported->origin());
        ASSERT_TRUE(imported->response() && imported->response()->body());
        EXPECT_EQ(imported->response()->body()->streamedReason(), FlowHttpMessageBody::StreamedReason::wantOfMemory);
    }
}

TEST_F(ExportPanelTest, AFailedWriteGivesAnAlertAndKeepsWhatWasThere) {
    // With the URL structure, /a is written as the file "a"; /a/b then needs a folder "a".
    fetch("/a");
    // Fetched second, so that the file "a" is already written when this flow asks for a folder of
    // the same name.
    fetch("/a/b");
    QTemporaryDir folder;
    TolvanWindowTest::settings().setValue(DefaultsKeys::bodyExportMaintainURLStructure, true);
    TolvanWindowTest::settings().setValue(DefaultsKeys::bodyExportOnly2xxStatuses, false);
    exportAs(Choice::body, folder.path(), "tree");
    QString informative;
    EXPECT_EQ(takeExportAlert(&informative), "The export was cut short.");
    const std::filesystem::path tree = folder.filePath("tree").toStdString();
    // What was written before the stop stays and is counted: one flow, /a, whose file is read back
    // below.
    EXPECT_TRUE(informative.endsWith(QString::fromStdString("The export stopped there: the folder \"" + tree.string() +
                                                            "\" holds 1 flow, written whole.")))
        << informative.toStdString();
    EXPECT_EQ(fileText(tree / host() / "a"), "page /a");
    // The format stays the stored choice although its export failed.
    EXPECT_EQ(storedChoice(), static_cast<std::int64_t>(Choice::body));

    // A folder without write permission (which the superuser has anyway).
    ASSERT_EQ(::chmod(folder.path().toUtf8().constData(), 0500), 0);
    // Where the folder is writable in spite of its mode this part is skipped and the test passes
    // without it. The mode is set back afterwards, since the temporary folder must be writable for
    // its content to be removed.
    if (::access(folder.path().toUtf8().constData(), W_OK) != 0) {
        const std::int64_t version = TolvanWindowTest::settings().value(DefaultsKeys::harExportVersion);
        exportAs(Choice::httpArchive, folder.path(), "denied.har");
        // An archive is a single file, so a failure leaves nothing behind, and the text differs
        // from that of an export cut short partway. The HAR version setting must come through the
        // failure unchanged as well.
        EXPECT_EQ(takeExportAlert(), "The flows could not be exported.");
        EXPECT_FALSE(QFileInfo::exists(folder.filePath("denied.har")));
        EXPECT_EQ(TolvanWindowTest::settings().value(DefaultsKeys::harExportVersion), version);
    }
    ::chmod(folder.path().toUtf8().constData(), 0700);
}

} // namespace
