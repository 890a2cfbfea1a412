// The HTTPS pane with a real core: the root made on first show, regenerated after confirmation
// and used at once by the running proxy, exported through the real save panel and read back by
// openssl, and files that cannot be read or written.

#include "CoreTolvan/Proxy/BuiltInPages.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/App/RootCertificateAuthority.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Windows/PreferenceViews/HTTPSPreferenceViewController.h"
#include "Quorvel/Windows/PreferenceWindowController.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/TestClients.h"
#include "tests/Support/TestFiles.h"
#include "tests/Support/TlsCurl.h"
#include "tests/Support/Window/WindowTesting.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

namespace {

using namespace Quorvel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using TolvanTest::OriginServer;
using TolvanTest::Reply;
using TolvanWindowTest::saveGrab;
using TolvanWindowTest::settings;
using TolvanWindowTest::waitFor;

std::string pemOf(const RootCertificateAuthority::Loaded& root) {
    const auto pem = root.pair.cert->pemData();
    return std::string(pem.begin(), pem.end());
}

class HTTPSPreferencesTest : public ::testing::Test {
protected:
    void SetUp() override {
        rootFile = RootCertificateAuthority::filePath();
        savedRoot = TolvanTest::readFile(rootFile);
        ASSERT_FALSE(savedRoot.empty());
        // The origins here sign with a certificate of their own.
        settings().setValue(DefaultsKeys::proxyVerifyUpstreamCert, false);
    }
    void TearDown() override {
        preferences.reset();
        core.reset();
        std::error_code error;
        if (fs::is_regular_file(RootCertificateAuthority::folderPath(), error)) fs::remove(RootCertificateAuthority::folderPath());
        if (fs::is_directory(rootFile, error)) fs::remove_all(rootFile);
        fs::create_directories(rootFile.parent_path(), error);
        std::ofstream(rootFile, std::ios::binary | std::ios::trunc) << savedRoot;
        ::chmod(rootFile.c_str(), 0600);
        settings().remove("proxyVerifyUpstreamCert");
        settings().remove("proxyIgnoreTunneling");
    }

    // Opens the preferences on the HTTPS pane.
    HTTPSPreferenceViewController* openPane() {
        if (!core) core = TolvanWindowTest::makeListeningCore();
        preferences = std::make_unique<PreferenceWindowController>(*core);
        preferences->showWindow();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(preferences->window()));
        preferences->paneAction(QStringLiteral("HTTPSPreference"))->trigger();
        TolvanWindowTest::processEvents();
        return qobject_cast<HTTPSPreferenceViewController*>(preferences->selectedPane());
    }
    std::uint16_t port() const {
        return std::get<QuorvelCore::ProxyStatus::Listening>(core->proxyStatus().value).port;
    }
    std::string proxy() const { return "http://127.0.0.1:" + std::to_string(port()); }
    // The root the pages host hands out right now.
    std::string servedRoot() const {
        TolvanTest::CurlRequest request;
        request.url = "http://" + std::string(CoreTolvan::BuiltInPages::certificateHostName) + "/tolvan-ca.pem";
        request.proxy = proxy();
        return TolvanTest::performCurl(request).body;
    }
    // Clicks the sheet's button of that title.
    static void answer(QMessageBox* sheet, const QString& title) {
        ASSERT_NE(sheet, nullptr);
        for (QAbstractButton* button : sheet->buttons()) {
            if (button->text() == title) {
                QTest::mouseClick(button, Qt::LeftButton);
                TolvanWindowTest::processEvents();
                return;
            }
        }
        FAIL() << "no button " << title.toStdString();
    }
    // Exports through the real save panel, typing the name into its name field.
    void exportAs(HTTPSPreferenceViewController* pane, const QString& path, int formatIndex) {
        QTest::mouseClick(pane->exportButton(), Qt::LeftButton);
        QFileDialog* panel = pane->savePanel();
        ASSERT_NE(panel, nullptr);
        ASSERT_TRUE(waitFor([&] { return panel->isVisible(); }));
        QComboBox* format = pane->fileTypePopupButton();
        format->setFocus();
        while (format->currentIndex() < formatIndex) QTest::keyClick(format, Qt::Key_Down);
        while (format->currentIndex() > formatIndex) QTest::keyClick(format, Qt::Key_Up);
        ASSERT_TRUE(TolvanWindowTest::acceptFilePanel(panel, QFileInfo(path).absolutePath(), {QFileInfo(path).fileName()}));
    }

    fs::path rootFile;
    std::string savedRoot;
    std::unique_ptr<QuorvelCore> core;
    std::unique_ptr<PreferenceWindowController> preferences;
};

TEST_F(HTTPSPreferencesTest, TheFirstShowMakesARootThatTheProxyUsesAtOnce) {
    core = TolvanWindowTest::makeListeningCore();
    fs::remove(rootFile);
    const auto before = std::chrono::system_clock::now();
    HTTPSPreferenceViewController* pane = openPane();
    ASSERT_NE(pane, nullptr);
    // Made off the main thread: the pane says so meanwhile, with nothing to export yet.
    EXPECT_TRUE(pane->isMakingRoot());
    EXPECT_FALSE(pane->exportButton()->isEnabled());
    ASSERT_TRUE(waitFor([&] { return pane->caFile().has_value(); }));
    EXPECT_FALSE(pane->isMakingRoot());
    const auto onFile = RootCertificateAuthority::load();
    ASSERT_TRUE(onFile);
    EXPECT_EQ(pemOf(*onFile), pemOf(*pane->caFile()));
    EXPECT_GE(pane->caFile()->creationDate, before - 1s);
    EXPECT_EQ(pane->caCommonNameLabel()->text(), QStringLiteral("Tolvan CA"));
    EXPECT_TRUE(pane->caGenerationDateLabel()->text().startsWith(QStringLiteral("Generated: ")));
    const QDateTime expiry = QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            (pane->caFile()->creationDate + HTTPSPreferenceViewController::validity).time_since_epoch())
            .count());
    EXPECT_EQ(pane->caExpirationDateLabel()->text(),
              QStringLiteral("Expires: ") + QLocale().toString(expiry, QLocale::LongFormat));
    // The pages host already serves it.
    EXPECT_TRUE(waitFor([&] { return servedRoot() == pemOf(*pane->caFile()); }, 10s));
    saveGrab(preferences->window(), QStringLiteral("https"));
}

TEST_F(HTTPSPreferencesTest, RegenerateAsksFirstAndTheNewRootSignsAtOnce) {
    OriginServer origin([](const TolvanTest::ReceivedRequest&) { return Reply::fixed(200, "secret"); }, true);
    HTTPSPreferenceViewController* pane = openPane();
    ASSERT_TRUE(waitFor([&] { return pane->caFile().has_value(); }));
    const std::string oldRoot = pemOf(*pane->caFile());
    const auto throughTunnel = [&](const std::string& trusted) {
        return TolvanTest::performTlsCurl(origin.url("/inside"), proxy(), trusted);
    };
    EXPECT_EQ(throughTunnel(oldRoot).body, "secret");

    // Cancel, the default: the file stays as it was.
    QTest::mouseClick(pane->regenerateButton(), Qt::LeftButton);
    QMessageBox* ask = pane->sheet();
    ASSERT_NE(ask, nullptr);
    EXPECT_EQ(ask->text(), QStringLiteral("Regenerate the root certificate?"));
    EXPECT_EQ(ask->informativeText(), QStringLiteral("Devices that trust the current one must install the new one."));
    EXPECT_EQ(ask->defaultButton()->text(), QStringLiteral("Cancel"));
    saveGrab(ask, QStringLiteral("confirm"));
    answer(ask, QStringLiteral("Cancel"));
    EXPECT_FALSE(pane->isMakingRoot());
    EXPECT_EQ(TolvanTest::readFile(rootFile), savedRoot);

    QTest::mouseClick(pane->regenerateButton(), Qt::LeftButton);
    answer(pane->sheet(), QStringLiteral("Regenerate"));
    ASSERT_TRUE(waitFor([&] { return pane->caFile() && pemOf(*pane->caFile()) != oldRoot; }));
    const std::string newRoot = pemOf(*pane->caFile());
    EXPECT_NE(TolvanTest::readFile(rootFile), savedRoot);
    EXPECT_EQ(pemOf(*RootCertificateAuthority::load()), newRoot);
    // The running proxy signs with the new root; the old one no longer verifies.
    const auto withNew = throughTunnel(newRoot);
    EXPECT_EQ(withNew.code, 0) << withNew.error;
    EXPECT_EQ(withNew.body, "secret");
    EXPECT_NE(throughTunnel(oldRoot).code, 0);
    EXPECT_EQ(servedRoot(), newRoot);
    // No restart was needed.
    EXPECT_TRUE(std::holds_alternative<QuorvelCore::ProxyStatus::Listening>(core->proxyStatus().value));
}

TEST_F(HTTPSPreferencesTest, ExportsTheCertificateAloneInEitherFormat) {
    HTTPSPreferenceViewController* pane = openPane();
    ASSERT_TRUE(waitFor([&] { return pane->caFile().has_value(); }));
    QTemporaryDir folder;
    const QString base = folder.filePath(QStringLiteral("tolvan-ca"));

    {
        // A new file of the user's: what their umask leaves.
        const TolvanTest::Umask umask(027);
        exportAs(pane, base, 0); // ".pem": the suffix follows the format
    }
    const std::string pem = base.toStdString() + ".pem";
    ASSERT_TRUE(fs::exists(pem));
    EXPECT_EQ(TolvanTest::permissionsOf(pem), 0640u);
    const auto subject = TolvanTest::runCommand("openssl x509 -in '" + pem + "' -noout -subject");
    EXPECT_EQ(subject.status, 0) << subject.output;
    EXPECT_NE(subject.output.find("Tolvan CA"), std::string::npos) << subject.output;
    EXPECT_EQ(TolvanTest::readFile(pem).find("PRIVATE KEY"), std::string::npos);

    const std::string p12 = base.toStdString() + ".p12";
    // Over a file of the user's, which keeps its mode (named whole, for the panel's question).
    TolvanTest::writeFile(p12, "old");
    fs::permissions(p12, fs::perms(0604));
    exportAs(pane, QString::fromStdString(p12), 1);
    EXPECT_EQ(TolvanTest::permissionsOf(p12), 0604u);
    const auto certs = TolvanTest::runCommand("openssl pkcs12 -in '" + p12 + "' -passin pass: -nokeys");
    EXPECT_EQ(certs.status, 0) << certs.output;
    EXPECT_NE(certs.output.find("BEGIN CERTIFICATE"), std::string::npos);
    const auto keys = TolvanTest::runCommand("openssl pkcs12 -in '" + p12 + "' -passin pass: -nocerts -nodes");
    EXPECT_EQ(keys.output.find("PRIVATE KEY"), std::string::npos) << keys.output;

    // Another extension is refused.
    exportAs(pane, folder.filePath(QStringLiteral("root.txt")), 0);
    ASSERT_NE(pane->sheet(), nullptr);
    EXPECT_EQ(pane->sheet()->text(), QStringLiteral("Unsupported File Format."));
    EXPECT_FALSE(fs::exists(folder.filePath(QStringLiteral("root.txt")).toStdString()));
    answer(pane->sheet(), QStringLiteral("OK"));

    // A write that fails leaves the file there as it was.
    std::ofstream(pem, std::ios::trunc) << "kept";
    {
        TolvanTest::FileSizeLimit limit(16);
        pane->writeExportedCA(QString::fromStdString(pem));
    }
    EXPECT_EQ(TolvanTest::readFile(pem), "kept");
    ASSERT_NE(pane->sheet(), nullptr);
    EXPECT_EQ(pane->sheet()->text(), QStringLiteral("The certificate could not be exported."));
}

TEST_F(HTTPSPreferencesTest, AFileThatCannotBeReadIsShownAndKept) {
    core = TolvanWindowTest::makeListeningCore();
    // Reading a folder fails for root too.
    fs::remove(rootFile);
    fs::create_directory(rootFile);
    HTTPSPreferenceViewController* pane = openPane();
    TolvanWindowTest::processEvents();
    EXPECT_FALSE(pane->isMakingRoot());
    EXPECT_FALSE(pane->caFile().has_value());
    ASSERT_NE(pane->sheet(), nullptr);
    EXPECT_EQ(pane->sheet()->text(), QStringLiteral("The root certificate file cannot be read."));
    EXPECT_NE(pane->sheet()->informativeText().indexOf(QStringLiteral("Is a directory")), -1)
        << pane->sheet()->informativeText().toStdString();
    EXPECT_FALSE(pane->exportButton()->isEnabled());
    answer(pane->sheet(), QStringLiteral("OK"));
    // Regenerate does not replace it either.
    QTest::mouseClick(pane->regenerateButton(), Qt::LeftButton);
    EXPECT_EQ(pane->sheet()->text(), QStringLiteral("The root certificate file cannot be read."));
    EXPECT_TRUE(fs::is_directory(rootFile));
}

TEST_F(HTTPSPreferencesTest, AFailedCreationKeepsTheLabels) {
    HTTPSPreferenceViewController* pane = openPane();
    ASSERT_TRUE(waitFor([&] { return pane->caFile().has_value(); }));
    const QString name = pane->caCommonNameLabel()->text();
    const QString generated = pane->caGenerationDateLabel()->text();
    // The root's folder becomes a plain file: nothing can be written under it.
    fs::remove_all(RootCertificateAuthority::folderPath());
    std::ofstream(RootCertificateAuthority::folderPath()) << "not a folder";
    QTest::mouseClick(pane->regenerateButton(), Qt::LeftButton);
    answer(pane->sheet(), QStringLiteral("Regenerate"));
    ASSERT_TRUE(waitFor([&] { return !pane->isMakingRoot(); }));
    ASSERT_NE(pane->sheet(), nullptr);
    EXPECT_EQ(pane->sheet()->text(), QStringLiteral("The root certificate could not be created."));
    EXPECT_EQ(pane->caCommonNameLabel()->text(), name);
    EXPECT_EQ(pane->caGenerationDateLabel()->text(), generated);
    EXPECT_TRUE(pane->exportButton()->isEnabled());
}

TEST_F(HTTPSPreferencesTest, DecryptionOffDisablesVerificationAndRestarts) {
    HTTPSPreferenceViewController* pane = openPane();
    int statusChanges = 0;
    QObject::connect(core.get(), &QuorvelCore::proxyStatusChanged, [&] { ++statusChanges; });
    settings().setValue(DefaultsKeys::proxyVerifyUpstreamCert, true);
    EXPECT_TRUE(pane->decryptionButton()->isChecked());
    EXPECT_TRUE(pane->verifyUpstreamButton()->isEnabled());
    QTest::mouseClick(pane->decryptionButton(), Qt::LeftButton);
    EXPECT_TRUE(settings().value(DefaultsKeys::proxyIgnoreTunneling));
    EXPECT_FALSE(pane->verifyUpstreamButton()->isEnabled());
    EXPECT_TRUE(pane->verifyUpstreamButton()->isChecked());
    EXPECT_TRUE(settings().value(DefaultsKeys::proxyVerifyUpstreamCert));
    EXPECT_EQ(statusChanges, 2);
}

} // namespace
