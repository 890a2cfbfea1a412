#include "CoreTolvan/Proxy/AsyncSocket.h"

#include "CoreTolvan/Proxy/CloseOnExec.h"
#include "CoreTolvan/Proxy/DescriptorBudget.h"
#include "CoreTolvan/Proxy/LocalhostNames.h"
#include "CoreTolvan/Util/Bundle.h"
#include "CoreTolvan/Util/DispatchQueue.h"
#include "CoreTolvan/Util/Log.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <pthread.h>
#include <string_view>
#include <thread>
#include <utility>

namespace CoreTolvan {

using asio::ip::tcp;

// MARK: - Errors

namespace {

class SocketErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "AsyncSocket"; }
    std::string message(int value) const override {
        switch (static_cast<AsyncSocket::Error>(value)) {
        case AsyncSocket::Error::closedByPeer: return "Socket closed by remote peer";
        case AsyncSocket::Error::readTimeout: return "Read operation timed out";
        case AsyncSocket::Error::writeTimeout: return "Write operation timed out";
        case AsyncSocket::Error::alreadyConnected: return "Attempting to connect while connected or accepting connections";
        case AsyncSocket::Error::badAddress: return "Invalid host or address";
        case AsyncSocket::Error::tlsNotAvailable: return "TLS could not be set up";
        }
        return "Unknown socket error";
    }
};

} // namespace

const std::error_category& AsyncSocket::errorCategory() {
    static const SocketErrorCategory category;
    return category;
}

std::error_code make_error_code(AsyncSocket::Error e) {
    return {static_cast<int>(e), AsyncSocket::errorCategory()};
}

bool AsyncSocket::isPeerGone(std::string_view category, int value) {
    if (category == errorCategory().name()) return value == static_cast<int>(Error::closedByPeer);
    if (category != asio::error::get_system_category().name()) return false;
    return value == ECONNRESET || value == EPIPE;
}

// MARK: - Delegate defaults

void AsyncSocket::Delegate::socketDidAccept(AsyncSocket&, std::shared_ptr<AsyncSocket>) {}
void AsyncSocket::Delegate::socketDidConnect(AsyncSocket&, const std::string&, std::uint16_t) {}
void AsyncSocket::Delegate::socketDidRead(AsyncSocket&, Bytes, long) {}
void AsyncSocket::Delegate::socketDidWrite(AsyncSocket&, long) {}
bool AsyncSocket::Delegate::socketShouldTrustPeer(AsyncSocket&, const Bytes&) { return false; }
void AsyncSocket::Delegate::socketDidSecure(AsyncSocket&) {}
void AsyncSocket::Delegate::socketDidReadEnd(AsyncSocket& socket) {
    socket.disconnectAfterWriting();
}
void AsyncSocket::Delegate::socketDidDisconnect(AsyncSocket&, std::optional<std::error_code>) {}

// MARK: - TLS contexts

namespace {

// Client contexts are shared by every connection: one that checks certificates against the
// bundled CA list and one that leaves the decision to the delegate.
asio::ssl::context* verifyingContext() {
    static asio::ssl::context* context = []() -> asio::ssl::context* {
        try {
            auto* ctx = new asio::ssl::context(asio::ssl::context::tls_client);
            auto pem = Bundle::data("ca_certs", "pem", "libcurl_ca");
            if (pem) {
                ctx->add_certificate_authority(asio::buffer(pem->data(), pem->size()));
            } else {
                log("The bundled CA list is missing: upstream certificates cannot be verified");
            }
            ctx->set_verify_mode(asio::ssl::verify_peer);
            return ctx;
        } catch (const std::exception& e) {
            log("Cannot set up a TLS client context: %s", e.what());
            return nullptr;
        }
    }();
    return context;
}

asio::ssl::context* manualTrustContext() {
    static asio::ssl::context* context = []() -> asio::ssl::context* {
        try {
            auto* ctx = new asio::ssl::context(asio::ssl::context::tls_client);
            ctx->set_verify_mode(asio::ssl::verify_peer);
            return ctx;
        } catch (const std::exception& e) {
            log("Cannot set up a TLS client context: %s", e.what());
            return nullptr;
        }
    }();
    return context;
}

// A command or callback that throws must not take the rest of its batch with it.
template <class Run>
void runLogged(const char* what, Run&& run) {
    try {
        run();
    } catch (const std::exception& e) {
        log("Uncaught exception in a socket %s: %s", what, e.what());
    }
}

std::string addressText(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
}

// Made and freed per connection, a read buffer costs the allocator more than the read itself:
// sockets hand theirs back here for the next. A socket may end on any thread, hence the lock.
class ReadBufferPool {
public:
    static constexpr std::size_t size = 64 * 1024;

    static ReadBufferPool& shared() {
        static auto* pool = new ReadBufferPool;
        return *pool;
    }

    std::unique_ptr<std::uint8_t[]> take() {
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                auto buffer = std::move(free_.back());
                free_.pop_back();
                return buffer;
            }
        }
        return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[size]);
    }
    void give(std::unique_ptr<std::uint8_t[]> buffer) {
        std::lock_guard lock(mutex_);
        if (free_.size() < kept) free_.push_back(std::move(buffer));
    }

private:
    static constexpr std::size_t kept = 256;
    std::mutex mutex_;
    std::vector<std::unique_ptr<std::uint8_t[]>> free_;
};

// Tells a connection accepted only to be refused why, and closes it. What the client sent is read
// off first: closed with unread bytes, the connection would be reset, and the answer could be
// lost with it.
void answerAndClose(int connection, const AsyncSocket::Bytes& answer) {
    char discard[4096];
    for (int i = 0; i < 16 && ::recv(connection, discard, sizeof discard, MSG_DONTWAIT) > 0; ++i) {
    }
    if (!answer.empty()) ::send(connection, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::close(connection);
}

// One descriptor held back for the moment the process has no other: a connection waiting to be
// accepted then takes it just long enough to be told so and closed, rather than waiting unheard
// until descriptors are free. Any I/O thread, hence the lock.
class SpareDescriptor {
public:
    enum class Outcome { refused, noneWaiting, descriptorsFree, failed };

    static SpareDescriptor& shared() {
        static auto* spare = new SpareDescriptor;
        return *spare;
    }

    // Accepts one connection waiting on `listener` in place of the spare, writes `answer` to it
    // and closes it; then takes the spare again. Nothing when descriptors have come free since.
    Outcome refuseOne(int listener, const AsyncSocket::Bytes& answer) {
        // The system wants a free descriptor before it looks for a connection to accept, so a
        // failed accept does not say that one waits. (Listeners are non-blocking, but an accept
        // that could wait must not either.)
        pollfd waiting{listener, POLLIN, 0};
        if (::poll(&waiting, 1, 0) <= 0) return Outcome::noneWaiting;
        std::lock_guard lock(mutex_);
        if (fd_ < 0) fd_ = openSpare();
        if (fd_ < 0) return Outcome::failed;
        if (const int probe = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0); probe >= 0) {
            ::close(probe);
            return Outcome::descriptorsFree;
        }
        ::close(fd_);
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        const int acceptError = errno;
        if (connection >= 0) answerAndClose(connection, answer);
        fd_ = openSpare();
        if (connection >= 0) return Outcome::refused;
        return acceptError == EAGAIN || acceptError == EWOULDBLOCK ? Outcome::noneWaiting : Outcome::failed;
    }

private:
    SpareDescriptor() : fd_(openSpare()) {}
    static int openSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

    std::mutex mutex_;
    int fd_ = -1; // guarded by mutex_
};

// Asio's system category maps no codes to the portable conditions: its values are compared.
bool isDescriptorShortage(const std::error_code& ec) {
    return ec.category() == asio::error::get_system_category() && (ec.value() == EMFILE || ec.value() == ENFILE);
}

// The threads that make the system calls of every socket. Each socket is bound to one for life,
// so its operations keep their order; only the callbacks go to the socket's queue. A few threads
// serve thousands of sockets: more would only take cores from the queue, the TLS engine and the
// transfers.
class IOThreads {
public:
    static IOThreads& shared() {
        // Never destroyed: sockets may still be going when statics are.
        static auto* threads = new IOThreads;
        return *threads;
    }

    asio::io_context& next() {
        return workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()]->context;
    }

    // From an I/O thread: callbacks made during one turn go to their queue in one post, so a
    // busy queue is woken once for many of them.
    static void deliver(SerialQueue::Link& link, DispatchQueue::Task task) {
        auto* outbox = currentOutbox;
        if (!outbox) {
            link.async(std::move(task));
            return;
        }
        outbox->tasks.emplace_back(&link, std::move(task));
        if (outbox->flushScheduled) return;
        outbox->flushScheduled = true;
        asio::post(*outbox->context, [outbox] { outbox->flush(); });
    }

private:
    struct Outbox {
        // Each task holds the socket that holds its link, so the raw pointer stays good.
        std::vector<std::pair<SerialQueue::Link*, DispatchQueue::Task>> tasks;
        bool flushScheduled = false;
        asio::io_context* context = nullptr;

        void flush() {
            flushScheduled = false;
            auto pending = std::move(tasks);
            tasks.clear();
            for (std::size_t i = 0; i < pending.size();) {
                auto* link = pending[i].first;
                std::size_t end = i + 1;
                while (end < pending.size() && pending[end].first == link) ++end;
                if (end == i + 1) {
                    link->async(std::move(pending[i].second));
                } else {
                    std::vector<DispatchQueue::Task> batch;
                    batch.reserve(end - i);
                    for (std::size_t k = i; k < end; ++k) batch.push_back(std::move(pending[k].second));
                    link->async([batch = std::move(batch)] {
                        for (const auto& task : batch) runLogged("callback", task);
                    });
                }
                i = end;
            }
        }
    };

    struct Worker {
        asio::io_context context{1};
        asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
        Outbox outbox;
        std::thread thread;
    };

    IOThreads() {
        const auto cores = std::max(1u, std::thread::hardware_concurrency());
        const std::size_t count = std::clamp<std::size_t>(cores / 2, 1, 4);
        for (std::size_t i = 0; i < count; ++i) {
            auto worker = std::make_unique<Worker>();
            // The services take descriptors of their own on first use: taken now, an accept
            // that meets a process out of descriptors fails alone instead of throwing.
            tcp::socket warmSocket(worker->context);
            tcp::acceptor warmAcceptor(worker->context);
            asio::steady_timer warmTimer(worker->context);
            worker->thread = std::thread([w = worker.get()] {
                pthread_setname_np(pthread_self(), "tolvan.io");
                w->outbox.context = &w->context;
                currentOutbox = &w->outbox;
                for (;;) {
                    try {
                        w->context.run();
                        break;
                    } catch (const std::exception& e) {
                        log("Uncaught exception on an I/O thread: %s", e.what());
                    }
                }
            });
            worker->thread.detach();
            workers_.push_back(std::move(worker));
        }
    }

    static thread_local Outbox* currentOutbox;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::atomic<std::size_t> next_{0};
};

thread_local IOThreads::Outbox* IOThreads::currentOutbox = nullptr;

std::string stripBrackets(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

} // namespace

// MARK: - Impl

// Two sides share this object. The front is used only on the delegate queue: the handle's calls
// and every callback, with the copies of the state the owner reads at once. The back is used only
// on the socket's I/O thread. They talk by posting: commands one way, callbacks the other, each in
// order.
struct AsyncSocket::Impl : std::enable_shared_from_this<Impl> {
    enum class Phase { idle, listening, connecting, handshaking, connected, closed };

    struct PendingRead {
        double timeout;
        long tag;
    };
    struct PendingWrite {
        Bytes data;
        double timeout;
        long tag;
        // Bytes others hold too, written in place of `data` without a copy.
        std::shared_ptr<const Bytes> shared;

        const Bytes& bytes() const { return shared ? *shared : data; }
    };

    Impl(SerialQueue& q, std::weak_ptr<Delegate> d, asio::io_context& context)
        : queue(q), link(q.link()), io(context), delegate(std::move(d)), socket(io), resolver(io), attemptTimer(io),
          readTimer(io), writeTimer(io) {}

    ~Impl() {
        // Every handler that could still fill it held this object, so it is idle now.
        if (readBuffer) ReadBufferPool::shared().give(std::move(readBuffer));
    }

    SerialQueue& queue;
    const std::shared_ptr<SerialQueue::Link> link;
    asio::io_context& io;

    // MARK: Front (delegate queue)

    AsyncSocket* owner = nullptr; // the handle; null once it is dropped
    std::weak_ptr<Delegate> delegate;

    struct Front {
        Phase phase = Phase::idle; // never handshaking: a handshake counts as connected here
        bool secure = false;
        bool tlsRequested = false;
        bool closeAfterWrites = false;
        bool shutdownAfterWrites = false;
        bool peerEnded = false;
        bool answerInDoubt = false;
        std::size_t asked = 0; // bytes asked to be written
        std::size_t sent = 0;  // of those, bytes the system took
        std::size_t unsentThreshold = 0;
        std::function<void()> whenUnsentLow;
        std::string peerHost;
        std::uint16_t peerPort = 0;
        std::uint16_t localPort = 0;
        std::vector<std::string> localAddresses;
        // What a new connection had sent by the time it was accepted, for its first read.
        Bytes arrived;
        Bytes shortageAnswer; // for the listener, until it listens
    } front;

    std::shared_ptr<Delegate> liveDelegate() const { return owner ? delegate.lock() : nullptr; }
    // The delegate, while callbacks are still due.
    std::shared_ptr<Delegate> activeDelegate() const {
        return front.phase == Phase::closed ? nullptr : liveDelegate();
    }

    // What the delegate queue asks of the I/O side: a command, or a write to queue.
    struct Command {
        std::shared_ptr<Impl> socket;
        std::function<void(Impl&)> run;
        std::optional<PendingWrite> write;

        void operator()() {
            if (write) {
                socket->queueWrite(std::move(*write));
            } else {
                run(*socket);
            }
        }
    };

    // The commands of the delegate queue's running turn, by I/O thread. Each thread is posted to
    // once per turn, with all of its commands in the order they were given: a post can wake an
    // idle thread, and waking it once per command cost the queue more than the commands did.
    struct CommandOutbox {
        std::vector<std::pair<asio::io_context*, std::vector<Command>>> threads;
        bool flushScheduled = false;

        // A queue that stops before its turn's commands went out takes them along at its end:
        // a socket dropped in its last task is still closed.
        ~CommandOutbox() { flush(); }

        static CommandOutbox& current() {
            static thread_local CommandOutbox outbox;
            return outbox;
        }

        void add(SerialQueue::Link& link, asio::io_context& io, Command command) {
            auto it = std::find_if(threads.begin(), threads.end(), [&](const auto& entry) { return entry.first == &io; });
            if (it == threads.end()) {
                threads.emplace_back(&io, std::vector<Command>{});
                it = std::prev(threads.end());
            }
            it->second.push_back(std::move(command));
            if (flushScheduled) return;
            flushScheduled = true;
            // Runs after the tasks the queue already holds, so that they send with this turn. A
            // queue that is going drops it; the commands then leave with its thread.
            link.async([] { current().flush(); });
        }

        void flush() {
            flushScheduled = false;
            auto pending = std::exchange(threads, {});
            for (auto& [io, commands] : pending) {
                asio::post(*io, [commands = std::move(commands)]() mutable {
                    for (auto& command : commands) runLogged("command", command);
                });
            }
        }
    };

    // Runs `command` on the I/O thread after everything asked for before it.
    void toIO(std::function<void(Impl&)> command) { send({shared_from_this(), std::move(command), std::nullopt}); }

    void send(Command command) {
        // The queue itself may be gone: a handle dropped after it asks its link.
        if (link->isCurrent()) {
            CommandOutbox::current().add(*link, io, std::move(command));
            return;
        }
        asio::post(io, [command = std::move(command)]() mutable { runLogged("command", command); });
    }

    // From the I/O thread: runs `callback` on the delegate queue.
    void toFront(std::function<void(Impl&)> callback) {
        IOThreads::deliver(*link, [self = shared_from_this(), callback = std::move(callback)] { callback(*self); });
    }

    void frontClosed() {
        front.phase = Phase::closed;
        front.whenUnsentLow = nullptr;
    }

    // A listener's port is free once its owner lets it go, not a moment later on the I/O thread:
    // the server listens again on the same port at once when a setting changes or the user
    // switches it off and on, and a port still held then fails that start.
    void closeListenerAndWait() {
        if (io.get_executor().running_in_this_thread()) {
            closeNow();
            return;
        }
        // What this turn asked of the I/O side before (the acceptors handed over) goes first.
        if (link->isCurrent()) CommandOutbox::current().flush();
        auto closed = std::make_shared<std::promise<void>>();
        auto done = closed->get_future();
        asio::post(io, [self = shared_from_this(), closed] {
            self->closeNow();
            closed->set_value();
        });
        // Bounded: an I/O thread that is gone (the process ending) closes nothing any more.
        done.wait_for(std::chrono::seconds(5));
    }

    // The owner ends the connection: the I/O thread closes it, and the report follows here.
    void frontDisconnect() {
        if (front.phase == Phase::closed) return;
        const bool listening = front.phase == Phase::listening;
        frontClosed();
        if (listening) {
            closeListenerAndWait();
        } else {
            toIO([](Impl& self) { self.closeNow(); });
        }
        queue.async([self = shared_from_this()] {
            if (auto d = self->liveDelegate()) d->socketDidDisconnect(*self->owner, std::nullopt);
        });
    }

    void frontDidDisconnect(std::optional<std::error_code> error) {
        if (front.phase == Phase::closed) return;
        frontClosed();
        if (auto d = liveDelegate()) d->socketDidDisconnect(*owner, error);
    }

    std::size_t frontUnsent() const { return front.asked - std::min(front.asked, front.sent); }

    void checkUnsentLow() {
        if (!front.whenUnsentLow || frontUnsent() > front.unsentThreshold) return;
        std::exchange(front.whenUnsentLow, nullptr)();
    }

    void frontDidSend(std::size_t bytes) {
        front.sent += bytes;
        checkUnsentLow();
    }

    // MARK: Back (I/O thread)

    // Each listening address retries on its own after a failed accept.
    struct Acceptor {
        Acceptor(asio::io_context& io, tcp protocol) : acceptor(io), protocol(protocol), retryTimer(io) {}
        tcp::acceptor acceptor;
        tcp protocol; // of the connections it accepts
        asio::steady_timer retryTimer;
    };

    Phase phase = Phase::idle;
    std::vector<std::unique_ptr<Acceptor>> acceptors;
    // Written to a connection that cannot be accepted for want of descriptors, before it is closed.
    std::shared_ptr<const Bytes> shortageAnswer;
    std::chrono::steady_clock::time_point lastAcceptFailureLog;
    tcp::socket socket;
    DescriptorBudget::Held held; // the socket's, while it is open
    tcp::resolver resolver;
    // While connecting: the addresses in the order they are tried, the next to try, the attempts
    // under way (one of which becomes `socket`) and the last one's failure.
    std::vector<tcp::endpoint> candidates;
    std::size_t nextCandidate = 0;
    struct Attempt {
        explicit Attempt(asio::io_context& io) : socket(io) {}
        tcp::socket socket;
        DescriptorBudget::Held held;
    };
    std::vector<std::shared_ptr<Attempt>> attempts;
    std::error_code lastAttemptError;
    asio::steady_timer attemptTimer;
    // The TLS stream runs over `socket`; declared after it so that it goes first.
    std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
    std::optional<TLSSettings> tlsSettings;
    // The delegate's word on the peer's certificate; the handshake waits while it is asked.
    enum class Trust { unasked, asking, trusted, refused } trust = Trust::unasked;
    Bytes peerCertificate;

    std::deque<PendingRead> reads;
    bool reading = false;
    std::deque<PendingWrite> writes;
    std::size_t writesInFlight = 0;
    std::size_t sentInFlight = 0; // of the writes in flight, bytes already sent
    bool pumpScheduled = false;
    bool closeAfterWrites = false;
    bool allowsHalfClose = false;
    bool peerEnded = false;       // the peer will send nothing more
    bool shutdownAfterWrites = false;
    bool sendEnded = false;       // our sending side is shut
    bool watchingForEnd = false;  // a wait for the kernel's word on the connection is armed
    // The peer had ended its sending side when our answer began: it may have gone altogether.
    bool answerInDoubt = false;

    asio::steady_timer readTimer;
    asio::steady_timer writeTimer;
    // Which read and which write a timer was set for: a timer that expired just as its operation
    // finished must not end the next one.
    std::uint64_t readCount = 0;
    std::uint64_t writeCount = 0;
    // Taken on the first read and given back when the socket goes: a connection that only
    // listens or only writes does not pay for it, and short connections reuse each other's.
    static constexpr std::size_t readBufferSize = ReadBufferPool::size;
    std::unique_ptr<std::uint8_t[]> readBuffer;

    std::string requestedHost;
    std::uint16_t requestedPort = 0;

    static std::chrono::steady_clock::duration durationOf(double seconds) {
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    }

    struct Endpoints {
        std::string peerHost;
        std::uint16_t peerPort = 0;
        std::uint16_t localPort = 0;
    };

    Endpoints markConnected() {
        phase = Phase::connected;
        Endpoints out;
        std::error_code ec;
        socket.set_option(tcp::no_delay(true), ec);
        auto remote = socket.remote_endpoint(ec);
        if (!ec) {
            out.peerHost = addressText(remote.address());
            out.peerPort = remote.port();
        }
        auto local = socket.local_endpoint(ec);
        if (!ec) out.localPort = local.port();
        return out;
    }

    // Ends everything without telling anyone.
    void closeNow() {
        if (phase == Phase::closed) return;
        phase = Phase::closed;
        std::error_code ignored;
        readTimer.cancel();
        writeTimer.cancel();
        resolver.cancel();
        dropAttempts();
        for (auto& entry : acceptors) {
            entry->retryTimer.cancel();
            entry->acceptor.close(ignored);
        }
        socket.close(ignored);
        held.release();
        reads.clear();
        writes.clear();
    }

    void closeAndNotify(std::optional<std::error_code> error) {
        if (phase == Phase::closed) return;
        closeNow();
        toFront([error](Impl& self) { self.frontDidDisconnect(error); });
    }

    // MARK: Listening

    // On the caller's thread, so that a failure is reported at once; accepting starts on the
    // I/O thread.
    std::error_code listen(const std::optional<std::string>& interface, std::uint16_t port) {
        if (front.phase != Phase::idle) return Error::alreadyConnected;
        std::vector<tcp::endpoint> primary;
        std::vector<tcp::endpoint> optionalEndpoints;
        if (!interface) {
            primary.emplace_back(asio::ip::address_v6::any(), port);
        } else if (*interface == "localhost") {
            primary.emplace_back(asio::ip::address_v4::loopback(), port);
            optionalEndpoints.emplace_back(asio::ip::address_v6::loopback(), port);
        } else {
            std::error_code ec;
            auto address = asio::ip::make_address(stripBrackets(*interface), ec);
            if (ec) return Error::badAddress;
            primary.emplace_back(address, port);
        }

        std::vector<std::unique_ptr<Acceptor>> opened;
        auto open = [&](tcp::endpoint endpoint, bool dualStack) -> std::error_code {
            auto entry = std::make_unique<Acceptor>(io, endpoint.protocol());
            auto* acceptor = &entry->acceptor;
            std::error_code ec = openCloseOnExec(*acceptor, endpoint.protocol());
            if (ec) return ec;
            acceptor->set_option(asio::socket_base::reuse_address(true), ec);
            if (endpoint.protocol() == tcp::v6()) acceptor->set_option(asio::ip::v6_only(!dualStack), ec);
            acceptor->bind(endpoint, ec);
            if (ec) return ec;
            acceptor->listen(asio::socket_base::max_listen_connections, ec);
            if (ec) return ec;
            opened.push_back(std::move(entry));
            return {};
        };

        std::error_code ec = open(primary.front(), !interface.has_value());
        if (ec && !interface) {
            // No IPv6 on this machine: every IPv4 interface will do.
            ec = open(tcp::endpoint(asio::ip::address_v4::any(), port), false);
        }
        if (ec) return ec;
        const auto chosenPort = opened.front()->acceptor.local_endpoint(ec).port();
        for (auto endpoint : optionalEndpoints) {
            endpoint.port(chosenPort);
            open(endpoint, false); // the IPv6 loopback may be missing; IPv4 serves alone then
        }
        // Taken now, while descriptors are to be had.
        SpareDescriptor::shared();
        front.phase = Phase::listening;
        front.localPort = chosenPort;
        for (const auto& entry : opened) {
            auto endpoint = entry->acceptor.local_endpoint(ec);
            if (!ec) front.localAddresses.push_back(endpoint.address().to_string());
        }
        auto shared = std::make_shared<std::vector<std::unique_ptr<Acceptor>>>(std::move(opened));
        toIO([shared, answer = std::make_shared<const Bytes>(front.shortageAnswer)](Impl& self) {
            if (self.phase != Phase::idle) return; // closed first; the acceptors go with `shared`
            self.phase = Phase::listening;
            self.shortageAnswer = answer;
            self.acceptors = std::move(*shared);
            for (auto& acceptor : self.acceptors) self.accept(acceptor.get());
        });
        return {};
    }

    // Once a second at most: a failure that lasts would otherwise fill the log.
    void logAcceptFailure(const std::error_code& ec, const char* consequence) {
        const auto now = std::chrono::steady_clock::now();
        if (now - lastAcceptFailureLog < std::chrono::seconds(1)) return;
        lastAcceptFailureLog = now;
        log("Accepting a connection failed: %s%s", ec.message().c_str(), consequence);
    }

    // Any other failure, or one refusing could not meet: try again shortly instead of spinning.
    void retryAccept(Acceptor* entry, const std::error_code& ec) {
        logAcceptFailure(ec, "");
        entry->retryTimer.expires_after(std::chrono::milliseconds(100));
        entry->retryTimer.async_wait([self = shared_from_this(), entry](std::error_code timerError) {
            if (!timerError && self->phase == Phase::listening) self->accept(entry);
        });
    }

    // Takes the connections waiting, a bounded round of them: the thread serves other sockets too.
    void accept(Acceptor* entry) {
        for (int taken = 0; taken < 16; ++taken) {
            switch (DescriptorBudget::shared().admitClient()) {
            case DescriptorBudget::Admission::admit: break;
            case DescriptorBudget::Admission::wait: acceptSoon(entry); return;
            case DescriptorBudget::Admission::refuse:
                if (!refuseOne(entry)) return;
                continue;
            }
            std::error_code ec;
            const int fd = acceptCloseOnExec(entry->acceptor, ec);
            if (ec == asio::error::would_block) {
                acceptOnceOneWaits(entry);
                return;
            }
            if (ec) {
                if (isDescriptorShortage(ec)) {
                    refuseWaiting(entry, ec);
                } else {
                    retryAccept(entry, ec);
                }
                return;
            }
            adopt(*entry, fd);
        }
        asio::post(io, [self = shared_from_this(), entry] {
            if (self->phase == Phase::listening) self->accept(entry);
        });
    }

    // Idle upstream connections are giving way: the connections waiting wait for them, unaccepted.
    void acceptSoon(Acceptor* entry) {
        entry->retryTimer.expires_after(std::chrono::milliseconds(20));
        entry->retryTimer.async_wait([self = shared_from_this(), entry](std::error_code timerError) {
            if (!timerError && self->phase == Phase::listening) self->accept(entry);
        });
    }

    // Taking one more would leave the rest of the program short: the next connection waiting is
    // answered and closed. False when accepting goes on later.
    bool refuseOne(Acceptor* entry) {
        std::error_code ec;
        const int fd = acceptCloseOnExec(entry->acceptor, ec);
        if (fd >= 0) {
            answerAndClose(fd, *shortageAnswer);
            return true;
        }
        if (ec == asio::error::would_block) {
            acceptOnceOneWaits(entry);
        } else if (isDescriptorShortage(ec)) {
            refuseWaiting(entry, ec);
        } else {
            retryAccept(entry, ec);
        }
        return false;
    }

    // Out of descriptors: the connections waiting are answered and closed, one at a time through
    // the spare descriptor, and accepting goes on; a connection that arrives while none is free
    // meets the same. Only when even that fails does accepting wait and try again.
    void refuseWaiting(Acceptor* entry, const std::error_code& ec) {
        logAcceptFailure(ec, "; connections are answered and closed until descriptors are free");
        // A bounded round: the I/O thread has other sockets to serve meanwhile.
        for (int i = 0; i < 64; ++i) {
            switch (SpareDescriptor::shared().refuseOne(entry->acceptor.native_handle(), *shortageAnswer)) {
            case SpareDescriptor::Outcome::refused: continue;
            case SpareDescriptor::Outcome::noneWaiting: acceptOnceOneWaits(entry); return;
            case SpareDescriptor::Outcome::descriptorsFree: accept(entry); return;
            case SpareDescriptor::Outcome::failed: retryAccept(entry, ec); return;
            }
        }
        accept(entry);
    }

    // None waits; or an accept tried now would fail again at once, wanting a descriptor before it
    // looks for a connection.
    void acceptOnceOneWaits(Acceptor* entry) {
        entry->acceptor.async_wait(tcp::acceptor::wait_read, [self = shared_from_this(), entry](std::error_code ec) {
            if (self->phase != Phase::listening || ec == asio::error::operation_aborted) return;
            if (ec) {
                self->retryAccept(entry, ec);
            } else {
                self->accept(entry);
            }
        });
    }

    // A new connection, on the next I/O thread: accepted connections spread over them. Not yet
    // known to anyone else, so set up here before its own thread sees it.
    void adopt(const Acceptor& entry, int fd) {
        auto accepted = std::make_shared<Impl>(queue, std::weak_ptr<Delegate>(), IOThreads::shared().next());
        std::error_code ec;
        accepted->socket.assign(entry.protocol, fd, ec);
        if (ec) {
            ::close(fd);
            logAcceptFailure(ec, "");
            return;
        }
        accepted->held = DescriptorBudget::Held(DescriptorBudget::Kind::client);
        const auto endpoints = accepted->markConnected();
        accepted->front.phase = Phase::connected;
        accepted->front.peerHost = endpoints.peerHost;
        accepted->front.peerPort = endpoints.peerPort;
        accepted->front.localPort = endpoints.localPort;
        accepted->takeWhatArrived();
        toFront([accepted](Impl& listening) {
            auto d = listening.activeDelegate();
            if (!d) return; // dropping `accepted` closes the connection
            accepted->delegate = listening.delegate;
            auto socket = std::shared_ptr<AsyncSocket>(new AsyncSocket(accepted));
            d->socketDidAccept(*listening.owner, std::move(socket));
        });
    }

    // A client sends its request as soon as it connects: read here, it saves the first read a
    // trip to the I/O thread and back. Only bytes are taken; an end or an error is left for the
    // reads to find.
    void takeWhatArrived() {
        auto buffer = ReadBufferPool::shared().take();
        const auto n = ::recv(socket.native_handle(), buffer.get(), ReadBufferPool::size, MSG_DONTWAIT);
        if (n > 0) front.arrived.assign(buffer.get(), buffer.get() + n);
        ReadBufferPool::shared().give(std::move(buffer));
    }

    // MARK: Connecting

    void connect() {
        if (phase != Phase::idle) return;
        phase = Phase::connecting;
        const auto name = stripBrackets(requestedHost);
        std::error_code ec;
        auto address = asio::ip::make_address(name, ec);
        if (!ec) {
            connectTo({tcp::endpoint(address, requestedPort)});
            return;
        }
        // Loopback without asking the resolver, which may not know the names under "localhost"
        // or may send them elsewhere; the HTTP road's libcurl answers them the same way.
        if (isLocalhostName(name)) {
            connectTo({tcp::endpoint(asio::ip::address_v6::loopback(), requestedPort),
                       tcp::endpoint(asio::ip::address_v4::loopback(), requestedPort)});
            return;
        }
        resolver.async_resolve(name, std::to_string(requestedPort),
                               [self = shared_from_this()](std::error_code e, tcp::resolver::results_type results) {
                                   if (self->phase != Phase::connecting) return;
                                   if (e) {
                                       self->closeAndNotify(e);
                                       return;
                                   }
                                   std::vector<tcp::endpoint> endpoints;
                                   for (const auto& entry : results) endpoints.push_back(entry.endpoint());
                                   self->connectTo(endpoints);
                               });
    }

    // A name's addresses are tried as RFC 8305 has it: the families take turns, starting with
    // the resolver's first choice, and the next attempt starts when the one before it fails or
    // has not connected within `attemptDelay`, while the earlier ones go on. The first attempt
    // that connects is the connection and the others are dropped; when every one fails, the last
    // failure is the reason. An address that silently drops connection attempts (a broken IPv6
    // path) so costs a fraction of a second, not the minutes the system waits for it.
    static constexpr auto attemptDelay = std::chrono::milliseconds(250);

    static std::vector<tcp::endpoint> interleaved(const std::vector<tcp::endpoint>& sorted) {
        std::vector<tcp::endpoint> first, other;
        for (const auto& endpoint : sorted) {
            (endpoint.protocol() == sorted.front().protocol() ? first : other).push_back(endpoint);
        }
        std::vector<tcp::endpoint> order;
        order.reserve(sorted.size());
        for (std::size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
            if (i < first.size()) order.push_back(first[i]);
            if (i < other.size()) order.push_back(other[i]);
        }
        return order;
    }

    void connectTo(const std::vector<tcp::endpoint>& endpoints) {
        if (phase != Phase::connecting) return;
        candidates = interleaved(endpoints);
        nextCandidate = 0;
        startNextAttempt();
    }

    void startNextAttempt() {
        if (phase != Phase::connecting) return;
        attemptTimer.cancel();
        while (nextCandidate < candidates.size()) {
            const auto endpoint = candidates[nextCandidate++];
            auto attempt = std::make_shared<Attempt>(io);
            if (const auto ec = openCloseOnExec(attempt->socket, endpoint.protocol())) {
                lastAttemptError = ec;
                continue;
            }
            attempt->held = DescriptorBudget::Held(DescriptorBudget::Kind::outgoing);
            attempts.push_back(attempt);
            attempt->socket.async_connect(endpoint, [self = shared_from_this(), attempt](std::error_code e) {
                self->attemptEnded(attempt, e);
            });
            if (nextCandidate < candidates.size()) {
                attemptTimer.expires_after(attemptDelay);
                attemptTimer.async_wait([self = shared_from_this()](std::error_code e) {
                    if (!e) self->startNextAttempt();
                });
            }
            return;
        }
        // Nothing left to start: the attempts under way decide, or the last failure when none is.
        if (attempts.empty()) {
            closeAndNotify(lastAttemptError ? lastAttemptError : make_error_code(asio::error::not_found));
        }
    }

    void attemptEnded(const std::shared_ptr<Attempt>& attempt, std::error_code ec) {
        if (phase != Phase::connecting) return;
        std::erase(attempts, attempt);
        if (ec) {
            lastAttemptError = ec;
            startNextAttempt();
            return;
        }
        dropAttempts();
        socket = std::move(attempt->socket);
        held = std::move(attempt->held);
        didConnect();
    }

    void dropAttempts() {
        attemptTimer.cancel();
        std::error_code ignored;
        for (const auto& attempt : attempts) {
            attempt->socket.close(ignored);
            attempt->held.release();
        }
        attempts.clear();
        candidates.clear();
    }

    void didConnect() {
        const auto endpoints = markConnected();
        if (tlsSettings) phase = Phase::handshaking;
        toFront([endpoints](Impl& self) {
            if (self.front.phase != Phase::connecting) return;
            self.front.phase = Phase::connected;
            self.front.peerHost = endpoints.peerHost;
            self.front.peerPort = endpoints.peerPort;
            self.front.localPort = endpoints.localPort;
            if (auto d = self.liveDelegate()) d->socketDidConnect(*self.owner, self.requestedHostFront, self.requestedPortFront);
        });
        if (phase == Phase::handshaking) {
            beginHandshake();
        } else {
            pump();
        }
    }

    std::string requestedHostFront;
    std::uint16_t requestedPortFront = 0;

    // MARK: TLS

    void startTLS(TLSSettings settings) {
        if (tlsSettings || phase == Phase::closed) return;
        tlsSettings = std::move(settings);
        if (phase == Phase::connected) {
            phase = Phase::handshaking;
            beginHandshake();
        }
    }

    void beginHandshake() {
        auto* context = tlsSettings->manualTrust ? manualTrustContext() : verifyingContext();
        if (!context) {
            closeAndNotify(make_error_code(Error::tlsNotAvailable));
            return;
        }
        tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(socket, *context);
        SSL* ssl = tls->native_handle();
        // The name a server is told and its certificate is checked for goes without the final dot
        // of a fully qualified name, as TLS has it (RFC 6066) and as the HTTP road sends it.
        std::string name = tlsSettings->peerName;
        if (name.size() > 1 && name.ends_with('.')) name.pop_back();
        std::error_code ec;
        (void)asio::ip::make_address(stripBrackets(name), ec);
        const bool isAddress = !ec;
        if (tlsSettings->manualTrust) {
            // Runs inside the handshake on this thread. The delegate answers on its own queue,
            // so the handshake is suspended meanwhile and asks again once the answer is here.
            std::weak_ptr<Impl> weak = weak_from_this();
            tls->set_verify_callback([weak, ssl](bool, asio::ssl::verify_context& vc) {
                auto self = weak.lock();
                if (!self) return false;
                X509_STORE_CTX* store = vc.native_handle();
                // Only the peer's own certificate is put to the delegate; the chain above it is its business.
                if (X509_STORE_CTX_get_error_depth(store) > 0) return true;
                switch (self->trust) {
                case Trust::trusted: return true;
                case Trust::refused: return false;
                case Trust::asking: return true;
                case Trust::unasked: break;
                }
                self->peerCertificate.clear();
                if (X509* cert = X509_STORE_CTX_get_current_cert(store)) {
                    int length = i2d_X509(cert, nullptr);
                    if (length > 0) {
                        self->peerCertificate.resize(static_cast<std::size_t>(length));
                        unsigned char* out = self->peerCertificate.data();
                        i2d_X509(cert, &out);
                    }
                }
                self->trust = Trust::asking;
                return SSL_set_retry_verify(ssl) == 1;
            });
        } else if (isAddress) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), stripBrackets(name).c_str());
        } else if (!name.empty()) {
            SSL_set1_host(ssl, name.c_str());
        }
        if (!name.empty() && !isAddress) SSL_set_tlsext_host_name(ssl, name.c_str());
        boundHandshake();
        handshake();
    }

    void handshake() {
        tls->async_handshake(asio::ssl::stream_base::client, [self = shared_from_this()](std::error_code e) {
            if (self->phase != Phase::handshaking) return;
            if (e && self->trust == Trust::asking) {
                self->askTrust();
                return;
            }
            if (e) {
                self->closeAndNotify(e);
                return;
            }
            if (self->tlsSettings->manualTrust && self->trust != Trust::trusted) {
                // Never secure without the delegate's yes.
                self->closeAndNotify(make_error_code(Error::tlsNotAvailable));
                return;
            }
            self->phase = Phase::connected;
            self->toFront([](Impl& front) {
                front.front.secure = true;
                if (auto d = front.activeDelegate()) d->socketDidSecure(*front.owner);
            });
            self->pump();
        });
    }

    void askTrust() {
        toFront([certificate = peerCertificate](Impl& self) {
            bool trusted = false;
            if (auto d = self.activeDelegate()) trusted = d->socketShouldTrustPeer(*self.owner, certificate);
            self.toIO([trusted](Impl& s) {
                if (s.phase != Phase::handshaking || s.trust != Trust::asking) return;
                s.trust = trusted ? Trust::trusted : Trust::refused;
                s.handshake();
            });
        });
    }

    // A peer that takes the connection but never answers the handshake would hold it forever:
    // the longest time limit of the reads and writes waiting for the handshake bounds it.
    void boundHandshake() {
        double limit = -1;
        for (const auto& r : reads) limit = std::max(limit, r.timeout);
        for (const auto& w : writes) limit = std::max(limit, w.timeout);
        if (limit < 0) return;
        readTimer.expires_after(durationOf(limit));
        readTimer.async_wait([self = shared_from_this()](std::error_code e) {
            if (!e && self->phase == Phase::handshaking) self->closeAndNotify(make_error_code(Error::readTimeout));
        });
    }

    // MARK: Reading and writing

    void pump() {
        pumpReads();
        pumpWrites();
    }

    void queueRead(PendingRead read) {
        if (phase == Phase::closed || closeAfterWrites || peerEnded) return;
        reads.push_back(read);
        pumpReads();
    }

    void pumpReads() {
        if (phase != Phase::connected || reading || reads.empty()) return;
        reading = true;
        const auto read = ++readCount;
        const auto timeout = reads.front().timeout;
        if (timeout >= 0) {
            readTimer.expires_after(durationOf(timeout));
            readTimer.async_wait([self = shared_from_this(), read](std::error_code e) {
                if (!e && self->reading && self->readCount == read) {
                    self->closeAndNotify(make_error_code(Error::readTimeout));
                }
            });
        }
        if (!readBuffer) readBuffer = ReadBufferPool::shared().take();
        auto handler = [self = shared_from_this()](std::error_code e, std::size_t n) { self->didRead(e, n); };
        if (tls) {
            tls->async_read_some(asio::buffer(readBuffer.get(), readBufferSize), handler);
        } else {
            socket.async_read_some(asio::buffer(readBuffer.get(), readBufferSize), handler);
        }
    }

    void didRead(std::error_code ec, std::size_t n) {
        reading = false;
        readTimer.cancel();
        if (phase != Phase::connected) return;
        if (ec) {
            // A TLS peer ends its side with a close-notify (eof); a cut connection is a failure.
            if (ec == asio::error::eof && allowsHalfClose) {
                readEnded();
            } else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
                closeAndNotify(make_error_code(Error::closedByPeer));
            } else {
                closeAndNotify(ec);
            }
            return;
        }
        // The reads were given up (the connection ends after its writes) while this one ran.
        if (reads.empty()) return;
        const auto tag = reads.front().tag;
        reads.pop_front();
        toFront([data = Bytes(readBuffer.get(), readBuffer.get() + n), tag](Impl& self) mutable {
            if (self.front.closeAfterWrites) return;
            if (auto d = self.activeDelegate()) d->socketDidRead(*self.owner, std::move(data), tag);
        });
        pumpReads();
    }

    void readEnded() {
        if (peerEnded) return;
        peerEnded = true;
        reads.clear();
        // A peer that has ended its sending side can still go for good (a reset). With no read
        // outstanding nothing would notice, and whatever it waits for would go on for no one.
        watchForEnd();
        if (sendEnded) {
            endBothSides();
            return;
        }
        toFront([](Impl& self) {
            self.front.peerEnded = true;
            if (auto d = self.activeDelegate()) d->socketDidReadEnd(*self.owner);
        });
    }

    void watchForEnd() {
        if (watchingForEnd || phase != Phase::connected) return;
        watchingForEnd = true;
        socket.async_wait(tcp::socket::wait_error, [self = shared_from_this()](std::error_code e) {
            self->watchingForEnd = false;
            if (e || self->phase != Phase::connected) return;
            // Armed again before looking, so that a change right after the look is not missed.
            self->watchForEnd();
            self->lookForEnd();
        });
    }

    // The kernel's view of the connection: its TCP state, and the error a reset left, if any.
    struct KernelView {
        int state = 0;
        int error = 0;
    };
    std::optional<KernelView> kernelView() {
        tcp_info info{};
        socklen_t length = sizeof info;
        const int fd = socket.native_handle();
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
        KernelView view{info.tcpi_state, 0};
        if (view.state == TCP_CLOSE) {
            length = sizeof view.error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &view.error, &length);
        }
        return view;
    }

    // A connection whose peer has ended its side is over once the kernel has closed it.
    void lookForEnd() {
        if (phase != Phase::connected) return;
        const auto view = kernelView();
        if (!view || view->state != TCP_CLOSE) return;
        if (view->error) {
            closeAndNotify(std::error_code(view->error, asio::error::get_system_category()));
        } else {
            closeAndNotify(sendEnded ? std::nullopt : std::optional(make_error_code(Error::closedByPeer)));
        }
    }

    // Both sides have ended. An answer in doubt is settled first: the connection is over when the
    // peer has acknowledged all we sent and our end, or has reset it instead, as a peer does that
    // had gone before our bytes reached it: a failure the delegate hears of. A peer that does
    // neither in time is let go without one.
    void endBothSides() {
        if (phase != Phase::connected) return;
        if (!answerInDoubt) {
            closeAndNotify(std::nullopt);
            return;
        }
        writeTimer.expires_after(endWaitLimit);
        writeTimer.async_wait([self = shared_from_this()](std::error_code e) {
            if (!e && self->phase == Phase::connected) self->closeAndNotify(std::nullopt);
        });
        watchForEnd();
        lookForEnd();
    }

    static constexpr std::chrono::seconds endWaitLimit{10};

    void queueWrite(PendingWrite write) {
        if (phase == Phase::closed) return;
        writes.push_back(std::move(write));
        schedulePump();
    }

    // Writes that arrive together leave together, in one system call (a head comes as several
    // writes).
    void schedulePump() {
        if (pumpScheduled || writesInFlight > 0) return;
        pumpScheduled = true;
        asio::post(io, [self = shared_from_this()] {
            self->pumpScheduled = false;
            self->pumpWrites();
        });
    }

    void pumpWrites() {
        if (phase != Phase::connected || writesInFlight > 0) return;
        if (writes.empty()) {
            if (closeAfterWrites && answerInDoubt) {
                peerEnded = true; // its end had arrived, read or not
                endSending();
            } else if (closeAfterWrites) {
                closeAndNotify(std::nullopt);
            } else if (shutdownAfterWrites && !sendEnded) {
                endSending();
            }
            return;
        }
        // Everything queued so far goes out in one gathered write.
        std::vector<asio::const_buffer> buffers;
        double timeout = -1;
        for (const auto& w : writes) {
            buffers.emplace_back(asio::buffer(w.bytes()));
            if (w.timeout >= 0) timeout = timeout < 0 ? w.timeout : std::max(timeout, w.timeout);
        }
        writesInFlight = writes.size();
        sentInFlight = 0;
        const auto write = ++writeCount;
        if (timeout >= 0) armWriteTimer(write, timeout);
        // Called before the first step and after each: every step that sends something starts
        // the time limit again, and tells the owner how much is left.
        auto progress = [self = shared_from_this(), write, timeout](const std::error_code& e, std::size_t sent) -> std::size_t {
            if (e) return 0;
            if (sent > self->sentInFlight) {
                const auto step = sent - self->sentInFlight;
                self->sentInFlight = sent;
                if (timeout >= 0) self->armWriteTimer(write, timeout);
                self->toFront([step](Impl& front) { front.frontDidSend(step); });
            }
            return writeStepSize;
        };
        auto handler = [self = shared_from_this()](std::error_code e, std::size_t) { self->didWrite(e); };
        if (tls) {
            asio::async_write(*tls, buffers, progress, handler);
        } else {
            asio::async_write(socket, buffers, progress, handler);
        }
    }

    static constexpr std::size_t writeStepSize = 512 * 1024;

    void armWriteTimer(std::uint64_t write, double timeout) {
        writeTimer.expires_after(durationOf(timeout));
        writeTimer.async_wait([self = shared_from_this(), write](std::error_code e) {
            if (!e && self->writesInFlight > 0 && self->writeCount == write) {
                self->closeAndNotify(make_error_code(Error::writeTimeout));
            }
        });
    }

    void endSending() {
        if (tls) {
            closeAndNotify(std::nullopt);
            return;
        }
        sendEnded = true;
        std::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        if (peerEnded) endBothSides();
    }

    void answerFollows() {
        if (phase != Phase::connected || tls || !allowsHalfClose) return;
        // Its end may have arrived without a read having taken it yet.
        const auto view = peerEnded ? std::nullopt : kernelView();
        answerInDoubt = peerEnded || (view && view->state == TCP_CLOSE_WAIT);
        toFront([doubt = answerInDoubt](Impl& self) { self.front.answerInDoubt = doubt; });
    }

    void didWrite(std::error_code ec) {
        const auto count = writesInFlight;
        writesInFlight = 0;
        writeTimer.cancel();
        if (phase != Phase::connected) return;
        if (ec) {
            closeAndNotify(ec);
            return;
        }
        std::vector<long> tags;
        tags.reserve(count);
        std::size_t total = 0;
        for (std::size_t i = 0; i < count; ++i) {
            tags.push_back(writes.front().tag);
            total += writes.front().bytes().size();
            writes.pop_front();
        }
        const auto rest = total - std::min(total, sentInFlight);
        sentInFlight = 0;
        toFront([tags = std::move(tags), rest](Impl& self) {
            self.front.sent += rest;
            for (auto tag : tags) {
                auto d = self.activeDelegate();
                if (!d) return;
                d->socketDidWrite(*self.owner, tag);
            }
            self.checkUnsentLow();
        });
        pumpWrites();
    }

    void disconnectAfterWriting() {
        if (phase == Phase::closed || closeAfterWrites) return;
        closeAfterWrites = true;
        reads.clear();
        switch (phase) {
        case Phase::connected:
            pumpWrites();
            break;
        case Phase::connecting:
        case Phase::handshaking:
            if (writes.empty()) closeAndNotify(std::nullopt);
            break;
        default:
            closeAndNotify(std::nullopt);
            break;
        }
    }

    void shutdownAfterWriting() {
        if (phase == Phase::closed || closeAfterWrites || shutdownAfterWrites) return;
        shutdownAfterWrites = true;
        if (phase == Phase::connected) pumpWrites();
    }
};

// MARK: - AsyncSocket

AsyncSocket::AsyncSocket(SerialQueue& queue, std::weak_ptr<Delegate> delegate)
    : impl_(std::make_shared<Impl>(queue, std::move(delegate), IOThreads::shared().next())) {
    impl_->owner = this;
}

AsyncSocket::AsyncSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {
    impl_->owner = this;
}

AsyncSocket::~AsyncSocket() {
    impl_->owner = nullptr;
    impl_->delegate.reset();
    const bool listening = impl_->front.phase == Impl::Phase::listening;
    impl_->frontClosed();
    if (listening) {
        impl_->closeListenerAndWait();
        return;
    }
    // Handlers still pending on the I/O thread keep the shared state until they have run.
    impl_->toIO([](Impl& self) { self.closeNow(); });
}

void AsyncSocket::setDelegate(std::weak_ptr<Delegate> delegate) {
    impl_->delegate = std::move(delegate);
}

SerialQueue& AsyncSocket::queue() const {
    return impl_->queue;
}

std::error_code AsyncSocket::acceptOn(const std::optional<std::string>& interface, std::uint16_t port) {
    return impl_->listen(interface, port);
}

void AsyncSocket::setAnswerWhenOutOfDescriptors(Bytes answer) {
    impl_->front.shortageAnswer = std::move(answer);
}

std::error_code AsyncSocket::connectTo(const std::string& host, std::uint16_t port) {
    auto& impl = *impl_;
    if (impl.front.phase != Impl::Phase::idle) return Error::alreadyConnected;
    if (stripBrackets(host).empty()) return Error::badAddress;
    impl.front.phase = Impl::Phase::connecting;
    impl.requestedHostFront = host;
    impl.requestedPortFront = port;
    impl.toIO([host, port](Impl& self) {
        self.requestedHost = host;
        self.requestedPort = port;
        self.connect();
    });
    return {};
}

void AsyncSocket::startTLS(TLSSettings settings) {
    auto& impl = *impl_;
    if (impl.front.tlsRequested || impl.front.phase == Impl::Phase::closed) return;
    impl.front.tlsRequested = true;
    impl.toIO([settings = std::move(settings)](Impl& self) mutable { self.startTLS(std::move(settings)); });
}

void AsyncSocket::readData(double timeoutSeconds, long tag) {
    auto& impl = *impl_;
    if (impl.front.phase == Impl::Phase::closed || impl.front.closeAfterWrites || impl.front.peerEnded) return;
    if (!impl.front.arrived.empty()) {
        // Reported from the queue, never from inside the caller's own call.
        impl.queue.async([self = impl_, data = std::exchange(impl.front.arrived, {}), tag]() mutable {
            if (self->front.closeAfterWrites) return;
            if (auto d = self->activeDelegate()) d->socketDidRead(*self->owner, std::move(data), tag);
        });
        return;
    }
    impl.toIO([read = Impl::PendingRead{timeoutSeconds, tag}](Impl& self) { self.queueRead(read); });
}

void AsyncSocket::writeData(Bytes data, double timeoutSeconds, long tag) {
    auto& impl = *impl_;
    if (impl.front.phase == Impl::Phase::closed || impl.front.closeAfterWrites || impl.front.shutdownAfterWrites) return;
    impl.front.asked += data.size();
    impl.send({impl_, nullptr, Impl::PendingWrite{std::move(data), timeoutSeconds, tag, nullptr}});
}

void AsyncSocket::writeShared(std::shared_ptr<const Bytes> data, double timeoutSeconds, long tag) {
    if (!data) {
        writeData({}, timeoutSeconds, tag);
        return;
    }
    auto& impl = *impl_;
    if (impl.front.phase == Impl::Phase::closed || impl.front.closeAfterWrites || impl.front.shutdownAfterWrites) {
        return;
    }
    impl.front.asked += data->size();
    impl.send({impl_, nullptr, Impl::PendingWrite{{}, timeoutSeconds, tag, std::move(data)}});
}

std::size_t AsyncSocket::unsentBytes() const {
    return impl_->frontUnsent();
}

void AsyncSocket::whenUnsentAtMost(std::size_t threshold, std::function<void()> callback) {
    auto& impl = *impl_;
    if (impl.front.phase == Impl::Phase::closed) return;
    impl.front.unsentThreshold = threshold;
    impl.front.whenUnsentLow = std::move(callback);
    impl.checkUnsentLow();
}

void AsyncSocket::disconnect() {
    impl_->frontDisconnect();
}

void AsyncSocket::disconnectAfterWriting() {
    auto& impl = *impl_;
    if (impl.front.phase == Impl::Phase::closed || impl.front.closeAfterWrites) return;
    if (impl.front.phase == Impl::Phase::idle || impl.front.phase == Impl::Phase::listening) {
        impl.frontDisconnect();
        return;
    }
    impl.front.closeAfterWrites = true;
    impl.toIO([](Impl& self) { self.disconnectAfterWriting(); });
}

void AsyncSocket::answerFollows() {
    if (impl_->front.phase == Impl::Phase::closed) return;
    impl_->toIO([](Impl& self) { self.answerFollows(); });
}

bool AsyncSocket::answerInDoubt() const {
    return impl_->front.answerInDoubt;
}

void AsyncSocket::setAllowsHalfClose(bool allows) {
    impl_->toIO([allows](Impl& self) { self.allowsHalfClose = allows; });
}

void AsyncSocket::shutdownAfterWriting() {
    auto& impl = *impl_;
    if (impl.front.phase == Impl::Phase::closed || impl.front.closeAfterWrites || impl.front.shutdownAfterWrites) return;
    impl.front.shutdownAfterWrites = true;
    impl.toIO([](Impl& self) { self.shutdownAfterWriting(); });
}

bool AsyncSocket::isConnected() const {
    return impl_->front.phase == Impl::Phase::connected;
}

bool AsyncSocket::isSecure() const {
    return impl_->front.secure && isConnected();
}

std::string AsyncSocket::connectedHost() const {
    return isConnected() ? impl_->front.peerHost : std::string();
}

std::uint16_t AsyncSocket::connectedPort() const {
    return isConnected() ? impl_->front.peerPort : 0;
}

std::uint16_t AsyncSocket::localPort() const {
    return impl_->front.phase == Impl::Phase::closed ? 0 : impl_->front.localPort;
}

std::vector<std::string> AsyncSocket::localAddresses() const {
    if (impl_->front.phase == Impl::Phase::closed) return {};
    return impl_->front.localAddresses;
}

} // namespace CoreTolvan
