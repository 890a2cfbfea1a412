#include "Quorvel/App/Settings.h"
#include "tests/Support/TestFiles.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLockFile>
#include <QSettings>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

using namespace Quorvel;

namespace {

class SettingsTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString file() const { return dir.filePath(QStringLiteral("Tolvan.conf")); }
    QString lockFile() const { return file() + QStringLiteral(".lock"); }
    // What the file itself holds, read past the settings being tested and past its lock: from a copy.
    QVariant written(const QString& key) const {
        const QString copy = dir.filePath(QStringLiteral("copy.conf"));
        QFile::remove(copy);
        if (!QFile::copy(file(), copy)) return {};
        return QSettings(copy, QSettings::NativeFormat).value(key);
    }
};

std::string plistWith(const std::string& entries) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>)" +
           entries + "</dict></plist>";
}

const std::string validEntries = "<key>jsonViewAutoExpansion</key><integer>1</integer>"
                                 "<key>autosaveSession</key><integer>2</integer>"
                                 "<key>proxyListenPort</key><integer>8888</integer>"
                                 "<key>proxyUpstreamPort</key><integer>0</integer>"
                                 "<key>proxyStreamMB</key><real>1.5</real>";

} // namespace

TEST_F(SettingsTest, BundledDefaultsMeetTheRequirements) {
    QVariantMap defaults = Settings::bundledDefaults();
    Settings settings(file());
    settings.registerDefaults(defaults);

    EXPECT_FALSE(settings.value(DefaultsKeys::proxyAllowRemoteClients));
    EXPECT_TRUE(settings.value(DefaultsKeys::proxyVerifyUpstreamCert));
    EXPECT_FALSE(settings.value(DefaultsKeys::proxyUpstreamEnabled));
    EXPECT_FALSE(settings.value(DefaultsKeys::proxyIgnoreTunneling));
    EXPECT_GE(settings.listenPort(), 1);
    EXPECT_TRUE(settings.value(DefaultsKeys::jsonViewAutoExpansion).has_value());
    EXPECT_TRUE(settings.value(DefaultsKeys::autosaveSession).has_value());
    EXPECT_GE(settings.streamThresholdBytes(), 0);
    EXPECT_FALSE(settings.value(DefaultsKeys::suppressGuideAlert).has_value());
    EXPECT_FALSE(settings.value(DefaultsKeys::filters).has_value());
    // Registration does not write the file.
    EXPECT_FALSE(settings.isStored("proxyListenPort"));
}

TEST(SettingsDefaults, ParseChecksEveryRequirement) {
    struct Case {
        const char* what;
        std::string plist;
    };
    const Case cases[] = {
        {"not a property list", "garbage"},
        {"not a dictionary", R"(<?xml version="1.0"?><plist version="1.0"><array/></plist>)"},
        {"enumeration missing", plistWith("<key>autosaveSession</key><integer>0</integer>"
                                          "<key>proxyListenPort</key><integer>8888</integer>"
                                          "<key>proxyUpstreamPort</key><integer>0</integer>"
                                          "<key>proxyStreamMB</key><real>1</real>")},
        {"enumeration out of range", plistWith("<key>jsonViewAutoExpansion</key><integer>3</integer>"
                                               "<key>autosaveSession</key><integer>0</integer>"
                                               "<key>proxyListenPort</key><integer>8888</integer>"
                                               "<key>proxyUpstreamPort</key><integer>0</integer>"
                                               "<key>proxyStreamMB</key><real>1</real>")},
        {"listen port 0", plistWith("<key>jsonViewAutoExpansion</key><integer>0</integer>"
                                    "<key>autosaveSession</key><integer>0</integer>"
                                    "<key>proxyListenPort</key><integer>0</integer>"
                                    "<key>proxyUpstreamPort</key><integer>0</integer>"
                                    "<key>proxyStreamMB</key><real>1</real>")},
        {"listen port as text", plistWith("<key>jsonViewAutoExpansion</key><integer>0</integer>"
                                          "<key>autosaveSession</key><integer>0</integer>"
                                          "<key>proxyListenPort</key><string>8888</string>"
                                          "<key>proxyUpstreamPort</key><integer>0</integer>"
                                          "<key>proxyStreamMB</key><real>1</real>")},
        {"upstream port negative", plistWith("<key>jsonViewAutoExpansion</key><integer>0</integer>"
                                             "<key>autosaveSession</key><integer>0</integer>"
                                             "<key>proxyListenPort</key><integer>8888</integer>"
                                             "<key>proxyUpstreamPort</key><integer>-1</integer>"
                                             "<key>proxyStreamMB</key><real>1</real>")},
        {"upstream port too large", plistWith("<key>jsonViewAutoExpansion</key><integer>0</integer>"
                                              "<key>autosaveSession</key><integer>0</integer>"
                                              "<key>proxyListenPort</key><integer>8888</integer>"
                                              "<key>proxyUpstreamPort</key><integer>65536</integer>"
                                              "<key>proxyStreamMB</key><real>1</real>")},
        {"negative threshold", plistWith("<key>jsonViewAutoExpansion</key><integer>0</integer>"
                                         "<key>autosaveSession</key><integer>0</integer>"
                                         "<key>proxyListenPort</key><integer>8888</integer>"
                                         "<key>proxyUpstreamPort</key><integer>0</integer>"
                                         "<key>proxyStreamMB</key><real>-1</real>")},
        {"threshold overflows", plistWith("<key>jsonViewAutoExpansion</key><integer>0</integer>"
                                          "<key>autosaveSession</key><integer>0</integer>"
                                          "<key>proxyListenPort</key><integer>8888</integer>"
                                          "<key>proxyUpstreamPort</key><integer>0</integer>"
                                          "<key>proxyStreamMB</key><real>1e13</real>")},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(Settings::parseDefaults(c.plist), std::runtime_error) << c.what;
    }
    QVariantMap ok = Settings::parseDefaults(plistWith(validEntries + "<key>flag</key><true/><key>name</key><string>x</string>"));
    EXPECT_EQ(ok.value("proxyListenPort").toLongLong(), 8888);
    EXPECT_EQ(ok.value("proxyStreamMB").toDouble(), 1.5);
    EXPECT_EQ(ok.value("flag").toBool(), true);
    EXPECT_EQ(ok.value("name").toString(), QStringLiteral("x"));
}

TEST_F(SettingsTest, CheckedReadersFallBackToTheDefault) {
    Settings settings(file());
    settings.registerDefaults(Settings::parseDefaults(plistWith(validEntries)));

    struct PortCase {
        const char* what;
        QVariant stored;
        std::uint16_t listen;
        std::uint16_t upstream;
    };
    const PortCase ports[] = {
        {"nothing stored", QVariant(), 8888, 0},
        {"in range", QVariant(qlonglong(8080)), 8080, 8080},
        {"as text", QVariant(QStringLiteral("4321")), 4321, 4321},
        {"zero lets the system choose", QVariant(qlonglong(0)), 0, 0},
        {"highest", QVariant(qlonglong(65535)), 65535, 65535},
        {"above the range", QVariant(qlonglong(65536)), 8888, 0},
        {"negative", QVariant(qlonglong(-1)), 8888, 0},
        {"not a number", QVariant(QStringLiteral("eighty")), 8888, 0},
    };
    for (const auto& c : ports) {
        settings.setObject("proxyListenPort", c.stored);
        settings.setObject("proxyUpstreamPort", c.stored);
        EXPECT_EQ(settings.listenPort(), c.listen) << c.what;
        EXPECT_EQ(settings.upstreamPort(), c.upstream) << c.what;
    }

    struct ThresholdCase {
        const char* what;
        QVariant stored;
        std::int64_t bytes;
    };
    const ThresholdCase thresholds[] = {
        {"nothing stored", QVariant(), 1572864},
        {"fraction", QVariant(0.5), 524288},
        {"truncated toward zero", QVariant(1.0 / 3.0), 349525},
        {"zero", QVariant(0.0), 0},
        {"negative is kept", QVariant(-1.0), -1048576},
        {"largest that fits", QVariant(8796093022207.0), 8796093022207LL * 1048576},
        {"overflows", QVariant(8796093022208.0), 1572864},
        {"far too large", QVariant(1e300), 1572864},
        {"infinite", QVariant(QStringLiteral("inf")), 1572864},
        {"not a number", QVariant(QStringLiteral("nan")), 1572864},
        {"text", QVariant(QStringLiteral("ten")), 1572864},
    };
    for (const auto& c : thresholds) {
        settings.setObject("proxyStreamMB", c.stored);
        EXPECT_EQ(settings.streamThresholdBytes(), c.bytes) << c.what;
    }
}

TEST_F(SettingsTest, TypedKeysReadStoredThenRegisteredThenEmpty) {
    {
        Settings settings(file());
        // Nothing stored or registered: the type's empty value.
        EXPECT_FALSE(settings.value(DefaultsKeys::highlightCode));
        EXPECT_EQ(settings.value(DefaultsKeys::exporterChoice), 0);
        EXPECT_EQ(settings.value(DefaultsKeys::proxyStreamMB), 0.0);
        EXPECT_EQ(settings.value(DefaultsKeys::proxyUpstreamHost), "");
        EXPECT_FALSE(settings.value(DefaultsKeys::autosaveSession).has_value());
        EXPECT_FALSE(settings.value(DefaultsKeys::suppressGuideAlert).has_value());

        settings.registerDefaults({{"highlightCode", true}, {"proxyUpstreamHost", QStringLiteral("upstream.test")}});
        EXPECT_TRUE(settings.value(DefaultsKeys::highlightCode));
        EXPECT_EQ(settings.value(DefaultsKeys::proxyUpstreamHost), "upstream.test");

        settings.setValue(DefaultsKeys::highlightCode, false);
        settings.setValue(DefaultsKeys::proxyUpstreamHost, std::string("a, b = \"c\""));
        settings.setValue(DefaultsKeys::autosaveSession, AutosaveSession::always);
        settings.setValue(DefaultsKeys::suppressGuideAlert, false);
        settings.setValue(DefaultsKeys::proxyStreamMB, 2.25);
        settings.setValue(DefaultsKeys::filters, std::vector<std::uint8_t>{0, 1, 0xff});
        EXPECT_FALSE(settings.value(DefaultsKeys::highlightCode));
    }
    // A new reader of the same file sees what was written, read back from text.
    Settings settings(file());
    EXPECT_FALSE(settings.value(DefaultsKeys::highlightCode));
    EXPECT_EQ(settings.value(DefaultsKeys::proxyUpstreamHost), "a, b = \"c\"");
    EXPECT_EQ(settings.value(DefaultsKeys::autosaveSession), AutosaveSession::always);
    EXPECT_EQ(settings.value(DefaultsKeys::suppressGuideAlert), false);
    EXPECT_EQ(settings.value(DefaultsKeys::proxyStreamMB), 2.25);
    EXPECT_EQ(settings.value(DefaultsKeys::filters), (std::vector<std::uint8_t>{0, 1, 0xff}));

    // An enumeration value outside its raw values reads as no value.
    settings.setObject("autosaveSession", qlonglong(5));
    EXPECT_FALSE(settings.value(DefaultsKeys::autosaveSession).has_value());
    settings.setObject("jsonViewAutoExpansion", qlonglong(2));
    EXPECT_EQ(settings.value(DefaultsKeys::jsonViewAutoExpansion), JsonViewAutoExpansion::none);

    settings.remove("filters");
    EXPECT_FALSE(settings.value(DefaultsKeys::filters).has_value());
    settings.setValue(DefaultsKeys::suppressGuideAlert, std::nullopt);
    EXPECT_FALSE(settings.isStored("suppressGuideAlert"));
}

// A lock whose holder is gone, made just now: left empty by a start killed as it made it, naming a
// process that does not run, or holding anything else. The settings library would wait 30 s for
// the first; no write waits for any of them, and none is left behind.
TEST_F(SettingsTest, ALockWhoseHolderIsGoneHoldsNoWrite) {
    const struct {
        const char* what;
        QByteArray content;
    } cases[] = {
        {"empty", ""},
        {"a process that does not run", "2147483646\nTolvan\n" + QSysInfo::machineHostName().toUtf8() + "\n"},
        {"not a lock's content", "\xff\xfe\n\n\n\n"},
    };
    int files = 0;
    for (const auto& c : cases) {
        // Left before the settings are opened, as at a start, and while they are open. A file of
        // its own each time: the library keeps what it read of a file for the whole process.
        for (const bool beforeOpening : {true, false}) {
            const QString path = dir.filePath(QStringLiteral("settings-%1.conf").arg(++files));
            QFile settingsFile(path);
            ASSERT_TRUE(settingsFile.open(QIODevice::WriteOnly));
            settingsFile.write("[General]\nold=1\n");
            settingsFile.close();
            auto leaveLock = [&] {
                QFile lock(path + QStringLiteral(".lock"));
                ASSERT_TRUE(lock.open(QIODevice::WriteOnly | QIODevice::Truncate));
                lock.write(c.content);
            };
            if (beforeOpening) leaveLock();
            QElapsedTimer took;
            took.start();
            {
                Settings settings(path);
                if (!beforeOpening) leaveLock();
                EXPECT_EQ(settings.object("old").toString(), QStringLiteral("1")) << c.what;
                settings.setObject("key", QString::fromLatin1(c.what));
            }
            EXPECT_LT(took.elapsed(), 15000) << c.what << (beforeOpening ? ", before opening" : ", while open");
            QFile::copy(path, dir.filePath(QStringLiteral("copy-%1.conf").arg(files)));
            const QSettings copy(dir.filePath(QStringLiteral("copy-%1.conf").arg(files)), QSettings::NativeFormat);
            EXPECT_EQ(copy.value(QStringLiteral("key")).toString(), QString::fromLatin1(c.what)) << c.what;
            EXPECT_EQ(copy.value(QStringLiteral("old")).toString(), QStringLiteral("1")) << c.what;
            EXPECT_FALSE(QFile::exists(path + QStringLiteral(".lock"))) << c.what;
        }
    }
}

// A running program holds the lock: the write keeps the change, the settings read it at once, and
// it reaches the file once the lock is let go. Before, the write waited for as long as the lock
// was held. Changes come in runs (a divider dragged, a key pressed again and again): once one
// waits for the lock, the rest join it and do not wait again. Before, each waited its while.
TEST_F(SettingsTest, ALockARunningProgramHoldsKeepsTheChangeUntilItIsFree) {
    int argc = 1;
    char name[] = "settings-test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    auto settings = std::make_unique<Settings>(file());
    settings->setObject("before", QStringLiteral("a"));

    QLockFile held(lockFile());
    ASSERT_TRUE(held.tryLock());
    // Lets the lock go after a while if the write waits for it, so that the test ends.
    std::mutex mutex;
    std::condition_variable wake;
    bool written = false;
    std::atomic<bool> letGo = false;
    std::thread holder([&] {
        std::unique_lock lock(mutex);
        if (!wake.wait_for(lock, std::chrono::seconds(10), [&] { return written; })) {
            letGo = true;
            held.unlock();
        }
    });
    // A write that waits for the lock takes the whole patience, 250 ms, at the least.
    int waited = 0;
    for (int i = 0; i < 10; ++i) {
        QElapsedTimer took;
        took.start();
        settings->setObject("during" + std::to_string(i), QString::number(i));
        if (took.elapsed() >= 250) ++waited;
    }
    {
        std::lock_guard lock(mutex);
        written = true;
    }
    wake.notify_all();
    holder.join();
    ASSERT_FALSE(letGo) << "the writes waited for the lock";
    EXPECT_LE(waited, 1) << "writes that waited for the lock";
    EXPECT_EQ(settings->object("during9").toString(), QStringLiteral("9"));
    EXPECT_FALSE(this->written(QStringLiteral("during0")).isValid());

    held.unlock();
    QElapsedTimer waitedForFile;
    waitedForFile.start();
    while (!this->written(QStringLiteral("during9")).isValid() && waitedForFile.elapsed() < 20000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(20);
    }
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(this->written(QStringLiteral("during%1").arg(i)).toString(), QString::number(i));
    }
    EXPECT_EQ(this->written(QStringLiteral("before")).toString(), QStringLiteral("a"));

    // One written while the lock is held at the end is kept in no file, but the end does not wait
    // for it without bound either.
    ASSERT_TRUE(held.tryLock());
    settings->setObject("atTheEnd", QStringLiteral("c"));
    settings.reset();
    EXPECT_FALSE(this->written(QStringLiteral("atTheEnd")).isValid());
    held.unlock();
}

// A write the system refuses keeps the change, which reads at once. The first failure is said
// once, with the file and the system's reason, however many writes fail after it, but the quit's
// try is told it again; the first write that can succeed writes every change kept, and a failure
// after it is said again. Before, each change was lost in silence.
TEST_F(SettingsTest, AWriteTheSystemRefusesIsSaidOnceAndItsChangeKept) {
    const QString folder = dir.filePath(QStringLiteral("conf"));
    const QString path = folder + QStringLiteral("/Tolvan.conf");
    const auto clear = [&] {
        QDir(folder).removeRecursively();
        QFile::remove(folder);
    };
    std::optional<TolvanTest::FileSizeLimit> sizeLimit;
    const struct {
        const char* name;
        std::function<void()> refuse;
        std::function<void()> allow;
        QString reason;
    } causes[] = {
        {"its folder's name is a file's", [&] { QFile(folder).open(QIODevice::WriteOnly); }, [&] { QFile::remove(folder); },
         QStringLiteral("Not a directory")},
        {"its name is a folder's", [&] { QDir().mkpath(path); }, [&] { QDir(path).removeRecursively(); },
         QStringLiteral("Is a directory")},
        // The disk allows no file past 16 bytes, as a full one allows none at all.
        {"the disk takes too little", [&] { sizeLimit.emplace(16); }, [&] { sizeLimit.reset(); },
         QStringLiteral("File too large")},
    };
    for (const auto& cause : causes) {
        SCOPED_TRACE(cause.name);
        clear();
        Settings settings(path);
        std::vector<std::pair<QString, QString>> said;
        QObject::connect(&settings, &Settings::writeFailed,
                         [&](const QString& file, const QString& reason) { said.emplace_back(file, reason); });
        settings.setObject("before", 1);
        ASSERT_TRUE(QFile::exists(path));
        clear();
        cause.refuse();
        for (int i = 0; i < 3; ++i) settings.setObject("kept" + std::to_string(i), i);
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(said[0].first, path);
        EXPECT_EQ(said[0].second, cause.reason);
        EXPECT_EQ(settings.writeFailure(), std::optional<QString>(cause.reason));
        EXPECT_EQ(settings.object("kept2").toInt(), 2);
        // The quit's try answers why, said before or not; it is not signalled again.
        EXPECT_EQ(settings.writeKeptChanges(), std::optional<QString>(cause.reason));
        EXPECT_EQ(said.size(), 1u);

        cause.allow();
        settings.setObject("after", 3);
        EXPECT_EQ(settings.writeFailure(), std::nullopt);
        EXPECT_EQ(settings.writeKeptChanges(), std::nullopt);
        EXPECT_EQ(said.size(), 1u);
        const QSettings file(path, QSettings::NativeFormat);
        for (const char* key : {"kept0", "kept1", "kept2", "after"}) EXPECT_TRUE(file.contains(QLatin1String(key))) << key;

        clear();
        cause.refuse();
        settings.setObject("again", 4);
        EXPECT_EQ(said.size(), 2u);
        cause.allow();
    }
}
