// The socket through which a later start hands its files over: a peer that does not speak as the
// program does is refused and nothing is opened; a start that gave up is never served; idle peers
// do not keep a start out.

#include "Quorvel/App/ApplicationStartup.h"
#include "Quorvel/App/SingleInstance.h"
#include "tests/Support/TestFiles.h"
#include "tests/Support/Window/WindowTesting.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <future>

#include <sys/stat.h>

namespace {

using namespace Quorvel;
using TolvanWindowTest::waitFor;
using namespace std::chrono_literals;

QByteArray message(const QByteArray& payload, quint32 length) {
    char size[4];
    qToBigEndian(length, size);
    return QByteArray("TLVO") + QByteArray(size, 4) + payload;
}

QByteArray message(const QByteArray& payload) {
    return message(payload, static_cast<quint32>(payload.size()));
}

// Sends the bytes and answers what comes back before the owner closes the connection.
QByteArray exchange(const QString& name, const QByteArray& bytes) {
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(1000)) return "(no connection)";
    socket.write(bytes);
    QByteArray answer;
    waitFor([&] {
        answer += socket.readAll();
        return socket.state() == QLocalSocket::UnconnectedState;
    });
    return answer + socket.readAll();
}

QByteArray result(const QByteArray& payload) {
    char size[4];
    qToBigEndian(static_cast<quint32>(payload.size()), size);
    return QByteArray("TLVR") + QByteArray(size, 4) + payload;
}

TEST(SingleInstance, TheOwnerTakesOnlyWellFormedMessagesOfAbsolutePaths) {
    QTemporaryDir folder;
    SingleInstance owner(folder.path().toStdString());
    ASSERT_EQ(owner.claim({}), SingleInstance::Outcome::owner);
    const QString name = SingleInstance::socketPath(folder.path().toStdString());
    struct stat socketFile {};
    ASSERT_EQ(::stat(QFile::encodeName(name).constData(), &socketFile), 0);
    EXPECT_TRUE(S_ISSOCK(socketFile.st_mode));
    struct stat socketFolder {};
    ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(name).path()).constData(), &socketFolder), 0);
    EXPECT_EQ(socketFolder.st_mode & 077, 0u) << "the owner's user alone may connect";

    bool taking = true;
    owner.setTakesFiles([&] { return taking; });
    std::vector<QStringList> handed;
    owner.setFileOpener([&](const QStringList& files) {
        handed.push_back(files);
        std::vector<std::optional<QString>> problems(static_cast<std::size_t>(files.size()));
        if (!problems.empty()) problems.back() = QStringLiteral("Cannot read it");
        return problems;
    });

    const struct {
        const char* what;
        QByteArray bytes;
    } refused[] = {
        {"another program's bytes", QByteArray("GET / HTTP/1.1\r\n\r\n")},
        {"a length past the bound", message("/a.har", quint32(SingleInstance::maximumMessageSize) + 1)},
        {"a relative path", message("a.har")},
        {"an empty path between two", message(QByteArray::fromRawData("/a.har\0\0/b.har", 14))},
        {"bytes past the message", message("/a.har") + "/b.har"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(exchange(name, c.bytes), QByteArray("R"));
    }
    EXPECT_TRUE(handed.empty());

    // Taken, then what became of each file.
    const char twoFiles[] = "/tmp/a b.har\0/tmp/\xc3\xa9t\xc3\xa9.tlvs";
    EXPECT_EQ(exchange(name, message(QByteArray(twoFiles, sizeof twoFiles - 1))),
              "A" + result(QByteArray("+\0-Cannot read it", 17)));
    EXPECT_EQ(exchange(name, message({})), "A" + result({})) << "no files: the window alone";
    // On its way out it leaves the files to the sender, without an answer.
    taking = false;
    EXPECT_EQ(exchange(name, message("/tmp/late.har")), QByteArray());
    EXPECT_EQ(handed, (std::vector<QStringList>{{QStringLiteral("/tmp/a b.har"), QStringLiteral("/tmp/été.tlvs")}, {}}));

    // Once it stops listening a start meets no one, and waits for the lock.
    owner.stopListening();
    EXPECT_EQ(exchange(name, message({})), QByteArray("(no connection)"));
}

// A start that gave up waiting reports its files as not opened, and the owner, once it runs again,
// does not open them; one that waits hears what became of each.
TEST(SingleInstance, FilesOfAStartThatGaveUpAreNeverOpened) {
    QTemporaryDir folder;
    SingleInstance owner(folder.path().toStdString());
    ASSERT_EQ(owner.claim({}), SingleInstance::Outcome::owner);
    owner.setTakesFiles([] { return true; });
    std::vector<QStringList> opened;
    owner.setFileOpener([&](const QStringList& files) {
        opened.push_back(files);
        return std::vector<std::optional<QString>>{std::nullopt, QStringLiteral("The given data was not valid JSON.")};
    });

    // The owner's event loop does not run while this start waits: as a stopped or busy program.
    SingleInstance late(folder.path().toStdString());
    EXPECT_EQ(late.claim({QStringLiteral("/tmp/a.har"), QStringLiteral("/tmp/b.har")}, 0ms, 1s),
              SingleInstance::Outcome::unreachable);
    EXPECT_EQ(late.problem(), QStringLiteral("The Tolvan that is running did not take the files within 1 seconds. "
                                             "They were not opened; start Tolvan again with them once it answers."));
    QTest::qWait(500);
    EXPECT_TRUE(opened.empty()) << "the owner read the message after the start had left";

    SingleInstance patient(folder.path().toStdString());
    auto claim = std::async(std::launch::async, [&] {
        return patient.claim({QStringLiteral("/tmp/a.har"), QStringLiteral("/tmp/b.har")}, 0ms, 20s);
    });
    ASSERT_TRUE(waitFor([&] { return claim.wait_for(0ms) == std::future_status::ready; }));
    EXPECT_EQ(claim.get(), SingleInstance::Outcome::handedOver);
    EXPECT_EQ(opened, (std::vector<QStringList>{{QStringLiteral("/tmp/a.har"), QStringLiteral("/tmp/b.har")}}));
    EXPECT_EQ(patient.handedOverFiles(),
              (std::vector<SingleInstance::FileOutcome>{
                  {QStringLiteral("/tmp/a.har"), std::nullopt},
                  {QStringLiteral("/tmp/b.har"), QStringLiteral("The given data was not valid JSON.")}}));
}

// Connections that never send a thing, more than the owner keeps waiting, do not keep the real
// program's start from handing its file over and hearing that it was opened.
TEST(SingleInstance, IdlePeersDoNotKeepAStartOut) {
    const QString program = QString::fromStdString((std::filesystem::path(TOLVAN_BINARY_DIR) / "tolvan").string());
    if (!QFileInfo::exists(program)) GTEST_SKIP() << "this build has no tolvan program";
    const std::filesystem::path dataFolder = ApplicationStartup::dataFolderPath();
    SingleInstance owner(dataFolder);
    ASSERT_EQ(owner.claim({}), SingleInstance::Outcome::owner);
    owner.setTakesFiles([] { return true; });
    std::vector<QStringList> opened;
    owner.setFileOpener([&](const QStringList& files) {
        opened.push_back(files);
        return std::vector<std::optional<QString>>(static_cast<std::size_t>(files.size()));
    });

    std::vector<std::unique_ptr<QLocalSocket>> idle;
    for (std::size_t i = 0; i < 2 * SingleInstance::maximumPendingConnections; ++i) {
        idle.push_back(std::make_unique<QLocalSocket>());
        idle.back()->connectToServer(SingleInstance::socketPath(dataFolder));
        ASSERT_TRUE(idle.back()->waitForConnected(1000)) << i;
    }
    QTest::qWait(200);

    const std::filesystem::path file = TolvanWindowTest::homeFolder() / "idle" / "capture.har";
    TolvanTest::writeFile(file, TolvanTest::oneExchangeHar("https://example.test/idle"));
    QProcess start;
    start.start(program, {QString::fromStdString(file.string())});
    ASSERT_TRUE(waitFor([&] { return start.state() == QProcess::NotRunning; }, 15s));
    const QString errors = QString::fromUtf8(start.readAllStandardError());
    EXPECT_EQ(start.exitCode(), 0) << errors.toStdString();
    EXPECT_EQ(opened, (std::vector<QStringList>{{QString::fromStdString(file.string())}}));
    EXPECT_TRUE(errors.contains(QString::fromStdString(file.string()) +
                                QStringLiteral(" was opened in the Tolvan that is running.")))
        << errors.toStdString();
}

} // namespace
