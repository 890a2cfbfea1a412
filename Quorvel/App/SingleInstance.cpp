#include "Quorvel/App/SingleInstance.h"

#include "CoreTolvan/Util/Log.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QSysInfo>
#include <QTimer>
#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Quorvel {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A start's message: these four bytes, the payload's length (32 bits, big-endian), and the
// payload: the files' paths as the file system spells them, separated by NUL bytes. The program
// answers one byte: taken or refused. Once it has answered "taken" it opens the files and sends
// what became of them, framed the same way after `resultMagic`: one record per file in order,
// separated by NUL bytes, "+" for a file opened and "-" followed by the reason for one that was not.
constexpr char magic[4] = {'T', 'L', 'V', 'O'};
constexpr char resultMagic[4] = {'T', 'L', 'V', 'R'};
constexpr qsizetype headerSize = 8;
constexpr char takenAnswer = 'A';
constexpr char refusedAnswer = 'R';
// A connection that has not sent its whole message by then, or not read its result, is dropped.
constexpr auto connectionLifetime = 10s;
// The lock's description is a few short lines; a larger file is not one.
constexpr qsizetype maximumLockFileSize = 4096;

struct LockInfo {
    qint64 pid = 0;
    QString host;
    QByteArray machineId;
};

// The layout earlier versions wrote, and that they read: id, program, host, machine id, boot id.
std::optional<LockInfo> parseLock(const QByteArray& bytes) {
    const QList<QByteArray> lines = bytes.split('\n');
    if (lines.size() < 3) return std::nullopt;
    bool ok = false;
    LockInfo info;
    info.pid = lines[0].toLongLong(&ok);
    if (!ok || info.pid <= 0) return std::nullopt;
    info.host = QString::fromUtf8(lines[2]);
    if (lines.size() > 3) info.machineId = lines[3].trimmed();
    return info;
}

bool namesAnotherMachine(const LockInfo& info) {
    const QByteArray ours = QSysInfo::machineUniqueId();
    if (!info.machineId.isEmpty() && !ours.isEmpty()) return info.machineId != ours;
    return !info.host.isEmpty() && info.host != QSysInfo::machineHostName();
}

QByteArray lockContents() {
    return QByteArray::number(QCoreApplication::applicationPid()) + '\n' +
           QFileInfo(QCoreApplication::applicationFilePath()).fileName().toUtf8() + '\n' +
           QSysInfo::machineHostName().toUtf8() + '\n' + QSysInfo::machineUniqueId() + '\n' +
           QSysInfo::bootUniqueId() + '\n';
}

std::optional<LockInfo> readLockInfo(QFile& file) {
    return parseLock(file.read(maximumLockFileSize));
}

std::optional<LockInfo> readLockInfo(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return readLockInfo(file);
}

QString heldElsewhereProblem(const QString& lockPath, const LockInfo& info) {
    return SingleInstance::tr("The data folder's lock, \"%1\", was made by Tolvan (process %2) on the machine \"%3\", "
                              "where it may still run. Nothing was opened and the session was left alone. Quit Tolvan "
                              "on \"%3\"; if it does not run there, delete \"%1\" and start Tolvan again.")
        .arg(lockPath)
        .arg(info.pid)
        .arg(info.host.isEmpty() ? SingleInstance::tr("(unnamed)") : info.host);
}

// A folder only this user can enter: a directory, not a link, owned by the user, with no access
// for anyone else.
bool isPrivateFolder(const QByteArray& path) {
    struct stat status {};
    return ::lstat(path.constData(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
           (status.st_mode & 077) == 0;
}

std::optional<QString> runtimeFolder() {
    const QString folder = QStringLiteral("/run/user/") + QString::number(::geteuid());
    if (!isPrivateFolder(QFile::encodeName(folder))) return std::nullopt;
    return folder;
}

QString dataFolderSocketPath(const std::filesystem::path& dataFolder) {
    return QString::fromStdString((dataFolder / "run" / "tolvan.socket").string());
}

std::optional<sockaddr_un> socketAddress(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (name.isEmpty() || static_cast<std::size_t>(name.size()) >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, name.constData(), static_cast<std::size_t>(name.size()));
    return address;
}

bool sameUser(int fd) {
    ucred credentials {};
    socklen_t size = sizeof credentials;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.uid == ::geteuid();
}

int millisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
}

// Whether `fd` becomes ready for `events` before the deadline.
bool waitUntil(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, millisecondsLeft(deadline));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

// A connection to the holder's socket at `path`, or -1. Does not wait for a holder that does not
// accept: its backlog being full is the same as not answering.
int connectTo(const QString& path) {
    const std::optional<sockaddr_un> address = socketAddress(path);
    if (!address) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 || !sameUser(fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

QByteArray frame(const char (&kind)[4], const QByteArray& payload) {
    QByteArray bytes(kind, 4);
    char length[4];
    qToBigEndian(static_cast<quint32>(payload.size()), length);
    bytes.append(length, sizeof length);
    bytes.append(payload);
    return bytes;
}

// The payload length that the header `bytes` begin with announces: none when the header is not
// of `kind` or announces more than a message may hold.
std::optional<qsizetype> payloadLength(const QByteArray& bytes, const char (&kind)[4]) {
    if (!bytes.startsWith(QByteArrayView(kind, 4))) return std::nullopt;
    const quint32 length = qFromBigEndian<quint32>(bytes.constData() + 4);
    if (length > static_cast<quint32>(SingleInstance::maximumMessageSize)) return std::nullopt;
    return static_cast<qsizetype>(length);
}

enum class Received { all, closed, timedOut };

// Reads from `fd` until `bytes` holds `size` bytes, waiting at most until the deadline.
Received receive(int fd, QByteArray& bytes, qsizetype size, Clock::time_point deadline) {
    while (bytes.size() < size) {
        char chunk[16384];
        const ssize_t n = ::recv(fd, chunk, static_cast<std::size_t>(std::min<qsizetype>(sizeof chunk, size - bytes.size())), 0);
        if (n > 0) {
            bytes.append(chunk, static_cast<qsizetype>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            if (!waitUntil(fd, POLLIN, deadline)) return Received::timedOut;
        } else {
            return Received::closed;
        }
    }
    return Received::all;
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

std::optional<std::vector<SingleInstance::FileOutcome>> decodeResult(const QByteArray& payload,
                                                                     const QStringList& files) {
    std::vector<SingleInstance::FileOutcome> outcomes;
    if (files.isEmpty()) return payload.isEmpty() ? std::optional(outcomes) : std::nullopt;
    const QList<QByteArray> records = payload.split('\0');
    if (records.size() != files.size()) return std::nullopt;
    for (qsizetype i = 0; i < files.size(); ++i) {
        const QByteArray& record = records[i];
        if (record == "+") {
            outcomes.push_back({files[i], std::nullopt});
        } else if (record.startsWith('-')) {
            outcomes.push_back({files[i], QString::fromUtf8(record.mid(1))});
        } else {
            return std::nullopt;
        }
    }
    return outcomes;
}

} // namespace

struct SingleInstance::Peer {
    // When it is dropped. Until it is answered, a lifetime after it was accepted: the earliest is
    // the peer that waited longest.
    Clock::time_point expiry;
    QByteArray input;
    QByteArray output;
    // It has had its answer: what is left is sending it the result.
    bool answered = false;
    std::unique_ptr<QSocketNotifier> readable;
    std::unique_ptr<QSocketNotifier> writable;
};

SingleInstance::SingleInstance(std::filesystem::path dataFolder, QObject* parent)
    : QObject(parent), dataFolder_(std::move(dataFolder)) {}

SingleInstance::~SingleInstance() {
    stopListening();
    if (lockFd_ < 0) return;
    // Removed while still held, and only when it is still ours: a start that opened it meanwhile
    // finds the name gone, or naming another file, and tries again.
    const QByteArray path = QFile::encodeName(lockFilePath(dataFolder_));
    struct stat held {}, named {};
    if (::fstat(lockFd_, &held) == 0 && ::stat(path.constData(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
        ::unlink(path.constData());
    }
    ::close(lockFd_);
}

QString SingleInstance::socketPath(const std::filesystem::path& dataFolder) {
    return socketPaths(dataFolder).constFirst();
}

QStringList SingleInstance::socketPaths(const std::filesystem::path& dataFolder) {
    QStringList paths;
    if (const std::optional<QString> runtime = runtimeFolder()) {
        const QFileInfo folder(QString::fromStdString(dataFolder.string()));
        const QString canonical = folder.canonicalFilePath();
        const QByteArray key = (canonical.isEmpty() ? folder.absoluteFilePath() : canonical).toUtf8();
        const QByteArray hash = QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(16);
        paths.append(*runtime + QStringLiteral("/tolvan-") + QString::fromLatin1(hash) + QStringLiteral(".socket"));
    }
    paths.append(dataFolderSocketPath(dataFolder));
    return paths;
}

QString SingleInstance::lockFilePath(const std::filesystem::path& dataFolder) {
    return QString::fromStdString((dataFolder / "tolvan.lock").string());
}

SingleInstance::Lock SingleInstance::takeLock() {
    const QByteArray path = QFile::encodeName(lockFilePath(dataFolder_));
    // Each turn meets a holder that left and removed the file between our open and our flock.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            CoreTolvan::log("Cannot open the lock file %s: %s", path.constData(), std::strerror(errno));
            return Lock::unusable;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK || error == EINTR) return Lock::held;
            CoreTolvan::log("Cannot lock %s: %s", path.constData(), std::strerror(error));
            return Lock::unusable;
        }
        struct stat locked {}, named {};
        if (::fstat(fd, &locked) != 0 || ::stat(path.constData(), &named) != 0 || locked.st_dev != named.st_dev ||
            locked.st_ino != named.st_ino) {
            ::close(fd);
            continue;
        }
        // Another machine's program holds no lock we could see: it may be running.
        QFile held;
        held.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle);
        if (const std::optional<LockInfo> info = readLockInfo(held); info && namesAnotherMachine(*info)) {
            ::close(fd);
            problem_ = heldElsewhereProblem(lockFilePath(dataFolder_), *info);
            return Lock::elsewhere;
        }
        // Nobody here holds it: it is empty, holds bytes that are not a lock, or its holder ended.
        const QByteArray contents = lockContents();
        if (::ftruncate(fd, 0) != 0 ||
            ::pwrite(fd, contents.constData(), static_cast<std::size_t>(contents.size()), 0) != contents.size()) {
            // The flock is what holds it; only the description for people is missing.
            CoreTolvan::log("Cannot write the lock file %s: %s", path.constData(), std::strerror(errno));
        }
        lockFd_ = fd;
        return Lock::taken;
    }
    return Lock::held;
}

SingleInstance::Outcome SingleInstance::claim(const QStringList& files, std::chrono::milliseconds patience,
                                              std::chrono::milliseconds answerTimeout,
                                              std::chrono::milliseconds resultTimeout) {
    const QString lockPath = lockFilePath(dataFolder_);
    const auto deadline = Clock::now() + patience;
    for (;;) {
        const Lock lock = takeLock();
        if (lock == Lock::taken) {
            listen();
            return Outcome::owner;
        }
        if (lock == Lock::elsewhere) return Outcome::heldElsewhere;
        switch (handOver(files, answerTimeout, resultTimeout)) {
        case Handover::taken: return Outcome::handedOver;
        case Handover::refused:
        case Handover::noAnswer: return Outcome::unreachable;
        case Handover::notTaken: break;
        }
        if (lock == Lock::unusable) {
            // A data folder where no lock can be held (read-only, say) cannot take a session
            // either: nothing is gained by refusing to run.
            CoreTolvan::log("Tolvan runs without the data folder's lock %s", qUtf8Printable(lockPath));
            listen();
            return Outcome::owner;
        }
        // The holder may still be starting, or on its way out and about to let go of the lock.
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(100ms);
    }
    const std::optional<LockInfo> info = readLockInfo(lockPath);
    // Held, over a network file system, by a program on the machine the lock names.
    if (info && namesAnotherMachine(*info)) {
        problem_ = heldElsewhereProblem(lockPath, *info);
        return Outcome::heldElsewhere;
    }
    const QString holder = info ? tr("Process %1 holds the data folder's lock, \"%2\",").arg(info->pid).arg(lockPath)
                                : tr("Another program holds the data folder's lock, \"%1\",").arg(lockPath);
    problem_ = holder + tr(" but does not answer on \"%1\". Nothing was opened and the session was left alone; "
                           "quit that program and start Tolvan again.")
                            .arg(socketPath(dataFolder_));
    return Outcome::unreachable;
}

SingleInstance::Handover SingleInstance::handOver(const QStringList& files, std::chrono::milliseconds answerTimeout,
                                                  std::chrono::milliseconds resultTimeout) {
    QByteArray payload;
    for (const QString& file : files) {
        if (!payload.isEmpty()) payload.append('\0');
        payload.append(QFile::encodeName(file));
    }
    if (payload.size() > maximumMessageSize) {
        problem_ = tr("Too many files to hand over at once to the Tolvan that is running. None was opened.");
        return Handover::refused;
    }
    const QByteArray message = frame(magic, payload);

    int fd = -1;
    for (const QString& path : socketPaths(dataFolder_)) {
        if ((fd = connectTo(path)) >= 0) break;
    }
    if (fd < 0) return Handover::notTaken;
    const auto closing = qScopeGuard([fd] { ::close(fd); });
    const auto deadline = Clock::now() + answerTimeout;
    // Giving up: once our side no longer reads, the program's "taken" cannot reach us any more, so
    // it opens nothing. An answer that came before is still here to be read.
    const auto giveUp = [&] {
        ::shutdown(fd, SHUT_RD);
        char answer = 0;
        if (::recv(fd, &answer, 1, MSG_DONTWAIT) == 1 && answer == takenAnswer) {
            handedOverFiles_.reset();
            return Handover::taken;
        }
        problem_ = tr("The Tolvan that is running did not take the files within %1 seconds. They were not opened; "
                      "start Tolvan again with them once it answers.")
                       .arg(std::chrono::duration_cast<std::chrono::seconds>(answerTimeout).count());
        return Handover::noAnswer;
    };

    for (qsizetype sent = 0; sent < message.size();) {
        const ssize_t n = ::send(fd, message.constData() + sent, static_cast<std::size_t>(message.size() - sent),
                                 MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            if (!waitUntil(fd, POLLOUT, deadline)) return giveUp();
        } else {
            // It closed: on its way out, or the connection came before it was ready.
            return Handover::notTaken;
        }
    }
    QByteArray answer;
    switch (receive(fd, answer, 1, deadline)) {
    case Received::all: break;
    case Received::closed: return Handover::notTaken;
    case Received::timedOut: return giveUp();
    }
    if (answer[0] != takenAnswer) {
        problem_ = tr("The Tolvan that is running refused the files. None was opened.");
        return Handover::refused;
    }

    // Taken: it is opening them, and says what became of each.
    handedOverFiles_.reset();
    const auto resultDeadline = Clock::now() + resultTimeout;
    QByteArray result;
    if (receive(fd, result, headerSize, resultDeadline) != Received::all) return Handover::taken;
    const std::optional<qsizetype> length = payloadLength(result, resultMagic);
    if (!length || receive(fd, result, headerSize + *length, resultDeadline) != Received::all) return Handover::taken;
    handedOverFiles_ = decodeResult(result.mid(headerSize), files);
    return Handover::taken;
}

void SingleInstance::listen() {
    const QString path = socketPath(dataFolder_);
    if (path == dataFolderSocketPath(dataFolder_)) {
        const QByteArray folder = QFile::encodeName(QFileInfo(path).path());
        if (::mkdir(folder.constData(), 0700) != 0 && errno != EEXIST) {
            CoreTolvan::log("Cannot create %s (%s): a later start of Tolvan will not reach this one", folder.constData(),
                            std::strerror(errno));
            return;
        }
        if (!isPrivateFolder(folder)) {
            CoreTolvan::log("%s is not a folder of this user's alone: a later start of Tolvan will not reach this one",
                            folder.constData());
            return;
        }
    }
    const std::optional<sockaddr_un> address = socketAddress(path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The lock is ours: a socket there was left by a program that ended without removing it.
    ::unlink(QFile::encodeName(path).constData());
    if (!address || fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        CoreTolvan::log("Cannot listen on %s (%s): a later start of Tolvan will not reach this one",
                        qUtf8Printable(path), address ? std::strerror(errno) : "the path is too long");
        if (fd >= 0) ::close(fd);
        return;
    }
    listenFd_ = fd;
    listenPath_ = path;
    listenNotifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(listenNotifier_.get(), &QSocketNotifier::activated, this, &SingleInstance::accept);
    auto* sweeper = new QTimer(listenNotifier_.get());
    sweeper->setInterval(1s);
    connect(sweeper, &QTimer::timeout, this, &SingleInstance::closeExpired);
    sweeper->start();
}

void SingleInstance::stopListening() {
    while (!peers_.empty()) close(peers_.begin()->first);
    if (listenFd_ < 0) return;
    listenNotifier_->setEnabled(false);
    listenNotifier_.release()->deleteLater();
    ::close(listenFd_);
    listenFd_ = -1;
    ::unlink(QFile::encodeName(listenPath_).constData());
}

void SingleInstance::accept() {
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            // Nothing more waits, or no descriptor is left: the rest wait for the next turn.
            return;
        }
        if (!sameUser(fd)) {
            ::close(fd);
            continue;
        }
        // Idle peers never fill the place of a start: the one that waited longest makes room.
        std::size_t pending = 0;
        int oldest = -1;
        Clock::time_point oldestExpiry;
        for (const auto& [peerFd, peer] : peers_) {
            if (peer->answered) continue;
            ++pending;
            if (oldest < 0 || peer->expiry < oldestExpiry) {
                oldest = peerFd;
                oldestExpiry = peer->expiry;
            }
        }
        if (pending >= maximumPendingConnections) close(oldest);

        auto peer = std::make_unique<Peer>();
        peer->expiry = Clock::now() + connectionLifetime;
        peer->readable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        connect(peer->readable.get(), &QSocketNotifier::activated, this, [this, fd] { read(fd); });
        peers_.emplace(fd, std::move(peer));
        read(fd);
    }
}

void SingleInstance::read(int fd) {
    const auto found = peers_.find(fd);
    if (found == peers_.end() || found->second->answered) return;
    Peer& peer = *found->second;
    const auto refuse = [this, fd] {
        ::send(fd, &refusedAnswer, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        close(fd);
    };
    bool ended = false;
    for (;;) {
        char chunk[16384];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            peer.input.append(chunk, static_cast<qsizetype>(n));
            if (peer.input.size() > headerSize + maximumMessageSize) return refuse();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        ended = true;
        break;
    }
    if (peer.input.size() >= headerSize) {
        const std::optional<qsizetype> length = payloadLength(peer.input, magic);
        if (!length || peer.input.size() > headerSize + *length) return refuse();
        if (peer.input.size() == headerSize + *length) {
            const std::optional<QStringList> files = decodePaths(peer.input.mid(headerSize));
            if (!files) {
                CoreTolvan::log("A message on %s was refused: it named a file without its absolute path",
                                qUtf8Printable(listenPath_));
                return refuse();
            }
            if (!takesFiles_ || !takesFiles_()) {
                // The sender tries again, and meets the next holder of the lock.
                return close(fd);
            }
            // The one moment the files change hands. A start that gave up shut its reading side
            // first, and then this fails: what it reported as not taken is never opened.
            if (::send(fd, &takenAnswer, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
                CoreTolvan::log("A start gave up before its %lld files were taken; they were not opened",
                                static_cast<long long>(files->size()));
                return close(fd);
            }
            peer.answered = true;
            peer.input.clear();
            peer.readable->setEnabled(false);
            std::vector<std::optional<QString>> problems;
            if (opener_) problems = opener_(*files);
            problems.resize(static_cast<std::size_t>(files->size()));
            QByteArray payload;
            for (std::size_t i = 0; i < problems.size(); ++i) {
                if (i > 0) payload.append('\0');
                payload.append(problems[i] ? '-' + problems[i]->toUtf8().replace('\0', ' ') : QByteArray("+"));
            }
            // Opening may have run the event loop and closed the connection meanwhile.
            const auto still = peers_.find(fd);
            if (still == peers_.end()) return;
            // A large import took its time: the start gets the whole lifetime to read its result.
            still->second->expiry = Clock::now() + connectionLifetime;
            still->second->output = frame(resultMagic, payload.left(maximumMessageSize));
            return write(fd);
        }
    }
    // It went away before its whole message came: nothing is taken.
    if (ended) close(fd);
}

void SingleInstance::write(int fd) {
    const auto found = peers_.find(fd);
    if (found == peers_.end()) return;
    Peer& peer = *found->second;
    while (!peer.output.isEmpty()) {
        const ssize_t n = ::send(fd, peer.output.constData(), static_cast<std::size_t>(peer.output.size()),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            peer.output.remove(0, n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            if (!peer.writable) {
                peer.writable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
                connect(peer.writable.get(), &QSocketNotifier::activated, this, [this, fd] { write(fd); });
            }
            return;
        }
        // It stopped listening for the result: the files are open all the same.
        break;
    }
    close(fd);
}

void SingleInstance::close(int fd) {
    const auto found = peers_.find(fd);
    if (found == peers_.end()) return;
    std::unique_ptr<Peer> peer = std::move(found->second);
    peers_.erase(found);
    // Their signal may be what brought us here.
    for (auto* notifier : {peer->readable.release(), peer->writable.release()}) {
        if (!notifier) continue;
        notifier->setEnabled(false);
        notifier->deleteLater();
    }
    ::close(fd);
}

void SingleInstance::closeExpired() {
    const auto now = Clock::now();
    std::vector<int> expired;
    for (const auto& [fd, peer] : peers_) {
        if (peer->expiry <= now) expired.push_back(fd);
    }
    for (const int fd : expired) close(fd);
}

} // namespace Quorvel
