// The socket through which a later start hands its files over, met by a peer that does not speak
// as the program does: what it sends is refused and nothing is opened.

#include "Quorvel/App/SingleInstance.h"
#include "tests/Support/Window/WindowTesting.h"

#include <gtest/gtest.h>

#include <QLocalSocket>
#include <QTemporaryDir>
#include <QtEndian>

#include <sys/stat.h>

namespace {

using namespace Quorvel;
using TolvanWindowTest::waitFor;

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

TEST(SingleInstance, TheOwnerTakesOnlyWellFormedMessagesOfAbsolutePaths) {
    QTemporaryDir folder;
    SingleInstance owner(folder.path().toStdString());
    ASSERT_EQ(owner.claim({}), SingleInstance::Outcome::owner);
    const QString name = SingleInstance::serverName(folder.path().toStdString());
    struct stat socketFile {};
    ASSERT_EQ(::stat(QFile::encodeName(name).constData(), &socketFile), 0);
    EXPECT_TRUE(S_ISSOCK(socketFile.st_mode));
    EXPECT_EQ(socketFile.st_mode & 077, 0u) << "the owner's user alone may connect";

    bool taking = true;
    owner.setTakesFiles([&] { return taking; });
    std::vector<QStringList> handed;
    QObject::connect(&owner, &SingleInstance::filesHandedOver, [&](const QStringList& files) { handed.push_back(files); });

    const struct {
        const char* what;
        QByteArray bytes;
    } refused[] = {
        {"another program's bytes", QByteArray("GET / HTTP/1.1\r\n\r\n")},
        {"a length past the bound", message("/a.har", quint32(SingleInstance::maximumMessageSize) + 1)},
        {"a relative path", message("a.har")},
        {"an empty path between two", message(QByteArray::fromRawData("/a.har\0\0/b.har", 14))},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(exchange(name, c.bytes), QByteArray("R"));
    }
    EXPECT_TRUE(handed.empty());

    const char twoFiles[] = "/tmp/a b.har\0/tmp/\xc3\xa9t\xc3\xa9.tlvs";
    EXPECT_EQ(exchange(name, message(QByteArray(twoFiles, sizeof twoFiles - 1))), QByteArray("A"));
    EXPECT_EQ(exchange(name, message({})), QByteArray("A")) << "no files: the window alone";
    // On its way out it leaves the files to the sender, without an answer.
    taking = false;
    EXPECT_EQ(exchange(name, message("/tmp/late.har")), QByteArray());
    EXPECT_EQ(handed, (std::vector<QStringList>{{QStringLiteral("/tmp/a b.har"), QStringLiteral("/tmp/été.tlvs")}, {}}));

    // Once it stops listening a start meets no one, and waits for the lock.
    owner.stopListening();
    EXPECT_EQ(exchange(name, message({})), QByteArray("(no connection)"));
}

} // namespace
