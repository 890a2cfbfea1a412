#include "Quorvel/App/SingleInstance.h"

#include "CoreTolvan/Util/Log.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <optional>

namespace Quorvel {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A message: these four bytes, the payload's length (32 bits, big-endian), and the payload: the
// files' paths as the file system spells them, separated by NUL bytes. The answer is one byte.
constexpr char magic[4] = {'T', 'L', 'V', 'O'};
constexpr qsizetype headerSize = 8;
constexpr char takenAnswer = 'A';
constexpr char refusedAnswer = 'R';
// A connection that has not sent its whole message by then is dropped.
constexpr auto connectionLifetime = 10s;
constexpr int maximumConnections = 8;

int milliseconds(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

std::optional<QStringList> decodePaths(const QByteArray& payload) {
    QStringList files;
    if (payload.isEmpty()) return files;
    for (const QByteArray& path : payload.split('\0')) {
        // Only the program's own peer sends here, and it sends absolute paths.
        if (!path.startsWith('/')) return std::nullopt;
        files.append(QFile::decodeName(path));
    }
    return files;
}

} // namespace

SingleInstance::SingleInstance(std::filesystem::path dataFolder, QObject* parent)
    : QObject(parent), dataFolder_(std::move(dataFolder)), lock_(lockFilePath(dataFolder_)) {
    // A holder is alive as long as its process is, however long it has run. A lock left by a
    // process that ended is taken over: QLockFile checks the process named in it.
    lock_.setStaleLockTime(0);
}

SingleInstance::~SingleInstance() {
    stopListening();
}

QString SingleInstance::serverName(const std::filesystem::path& dataFolder) {
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty()) return {};
    const QFileInfo folder(QString::fromStdString(dataFolder.string()));
    const QString canonical = folder.canonicalFilePath();
    const QByteArray key = (canonical.isEmpty() ? folder.absoluteFilePath() : canonical).toUtf8();
    const QByteArray hash = QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(16);
    return runtime + QStringLiteral("/tolvan-") + QString::fromLatin1(hash) + QStringLiteral(".socket");
}

QString SingleInstance::lockFilePath(const std::filesystem::path& dataFolder) {
    return QString::fromStdString((dataFolder / "tolvan.lock").string());
}

SingleInstance::Outcome SingleInstance::claim(const QStringList& files, std::chrono::milliseconds patience,
                                              std::chrono::milliseconds answerTimeout) {
    const auto deadline = Clock::now() + patience;
    for (;;) {
        if (lock_.tryLock(0)) {
            listen();
            return Outcome::owner;
        }
        const bool held = lock_.error() == QLockFile::LockFailedError;
        switch (handOver(files, answerTimeout)) {
        case Handover::taken: return Outcome::handedOver;
        case Handover::refused:
        case Handover::noAnswer: return Outcome::unreachable;
        case Handover::notTaken: break;
        }
        if (!held) {
            // A data folder where no lock can be made (read-only, say) cannot take a session
            // either: nothing is gained by refusing to run.
            CoreTolvan::log("Cannot make the lock file %s (%s); Tolvan runs without it",
                            qUtf8Printable(lock_.fileName()),
                            lock_.error() == QLockFile::PermissionError ? "permission denied" : "unknown error");
            listen();
            return Outcome::owner;
        }
        // The holder may still be starting, or on its way out and about to let go of the lock.
        if (Clock::now() >= deadline) break;
        QThread::msleep(100);
    }
    qint64 pid = 0;
    QString host;
    QString application;
    const QString holder = lock_.getLockInfo(&pid, &host, &application)
                               ? tr("Process %1 holds the data folder's lock, \"%2\",").arg(pid).arg(lock_.fileName())
                               : tr("Another program holds the data folder's lock, \"%1\",").arg(lock_.fileName());
    problem_ = holder + tr(" but does not answer on \"%1\". The files were not opened and the session was left "
                           "alone; quit that program and start Tolvan again.")
                            .arg(serverName(dataFolder_));
    return Outcome::unreachable;
}

SingleInstance::Handover SingleInstance::handOver(const QStringList& files, std::chrono::milliseconds answerTimeout) {
    const QString name = serverName(dataFolder_);
    if (name.isEmpty()) return Handover::notTaken;
    QByteArray payload;
    for (const QString& file : files) {
        if (!payload.isEmpty()) payload.append('\0');
        payload.append(QFile::encodeName(file));
    }
    if (payload.size() > maximumMessageSize) {
        problem_ = tr("Too many files to hand over at once to the Tolvan that is running.");
        return Handover::refused;
    }
    QByteArray message(magic, sizeof magic);
    char length[4];
    qToBigEndian(static_cast<quint32>(payload.size()), length);
    message.append(length, sizeof length);
    message.append(payload);

    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(1000)) return Handover::notTaken;
    const auto deadline = Clock::now() + answerTimeout;
    socket.write(message);
    while (socket.bytesToWrite() > 0 && socket.state() == QLocalSocket::ConnectedState) {
        if (!socket.waitForBytesWritten(milliseconds(deadline))) break;
    }
    while (socket.bytesAvailable() < 1 && socket.state() == QLocalSocket::ConnectedState && milliseconds(deadline) > 0) {
        socket.waitForReadyRead(milliseconds(deadline));
    }
    char answer = 0;
    if (socket.bytesAvailable() < 1 || socket.read(&answer, 1) != 1) {
        // Closed without an answer: it is on its way out, or the connection came before it was ready.
        if (socket.state() != QLocalSocket::ConnectedState) return Handover::notTaken;
        problem_ = tr("The Tolvan that is running did not take the files within %1 seconds.")
                       .arg(std::chrono::duration_cast<std::chrono::seconds>(answerTimeout).count());
        return Handover::noAnswer;
    }
    if (answer == takenAnswer) return Handover::taken;
    problem_ = tr("The Tolvan that is running refused the files.");
    return Handover::refused;
}

void SingleInstance::listen() {
    const QString name = serverName(dataFolder_);
    if (name.isEmpty()) {
        CoreTolvan::log("No runtime folder: a later start of Tolvan will not reach this one");
        return;
    }
    // The lock is ours: a socket there was left by a program that ended without removing it.
    QLocalServer::removeServer(name);
    auto server = std::make_unique<QLocalServer>();
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(name)) {
        CoreTolvan::log("Cannot listen on %s (%s): a later start of Tolvan will not reach this one", qUtf8Printable(name),
                        qUtf8Printable(server->errorString()));
        return;
    }
    connect(server.get(), &QLocalServer::newConnection, this, &SingleInstance::accept);
    server_ = std::move(server);
}

void SingleInstance::stopListening() {
    if (!server_) return;
    server_->close();
    // Open connections are children of the server and go with it, unanswered.
    server_.reset();
}

void SingleInstance::accept() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        if (openConnections_ >= maximumConnections) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        ++openConnections_;
        connect(socket, &QObject::destroyed, this, [this] { --openConnections_; });
        socket->setReadBufferSize(headerSize + maximumMessageSize);
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
        QTimer::singleShot(connectionLifetime, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        read(socket);
    }
}

void SingleInstance::read(QLocalSocket* socket) {
    if (socket->bytesAvailable() < headerSize) return;
    const QByteArray header = socket->peek(headerSize);
    const auto refuse = [socket] {
        socket->write(&refusedAnswer, 1);
        socket->disconnectFromServer();
    };
    if (!header.startsWith(QByteArray(magic, sizeof magic))) return refuse();
    const quint32 length = qFromBigEndian<quint32>(header.constData() + sizeof magic);
    if (length > static_cast<quint32>(maximumMessageSize)) return refuse();
    if (socket->bytesAvailable() < headerSize + static_cast<qsizetype>(length)) return;
    socket->skip(headerSize);
    const std::optional<QStringList> files = decodePaths(socket->read(length));
    // One message per connection.
    disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
    if (!files) {
        CoreTolvan::log("A message on %s was refused: it named a file without its absolute path",
                        qUtf8Printable(server_->fullServerName()));
        return refuse();
    }
    if (!takesFiles_ || !takesFiles_()) {
        // The sender tries again, and meets the next holder of the lock.
        socket->abort();
        socket->deleteLater();
        return;
    }
    // Answered before the files are read: a large file must not make the sender give up.
    socket->write(&takenAnswer, 1);
    socket->flush();
    socket->disconnectFromServer();
    emit filesHandedOver(*files);
}

} // namespace Quorvel
