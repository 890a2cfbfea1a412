#include "CoreTolvan/Proxy/AsyncSocket.h"

#include "CoreTolvan/Util/Bundle.h"
#include "CoreTolvan/Util/DispatchQueue.h"
#include "CoreTolvan/Util/Log.h"

#include <asio/connect.hpp>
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

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <deque>
#include <functional>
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

std::string addressText(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
}

// Made and freed per connection, a read buffer costs the allocator more than the read itself:
// the sockets of one queue hand theirs back here for the next. Used only from the queue's own
// thread, or from the thread ending the queue once that thread has stopped.
class ReadBufferPool final : public asio::execution_context::service {
public:
    static constexpr std::size_t size = 64 * 1024;
    static asio::execution_context::id id;

    explicit ReadBufferPool(asio::execution_context& context) : service(context) {}

    std::unique_ptr<std::uint8_t[]> take() {
        if (free_.empty()) return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[size]);
        auto buffer = std::move(free_.back());
        free_.pop_back();
        return buffer;
    }
    void give(std::unique_ptr<std::uint8_t[]> buffer) {
        if (free_.size() < kept) free_.push_back(std::move(buffer));
    }

private:
    static constexpr std::size_t kept = 64;
    void shutdown() override {}
    std::vector<std::unique_ptr<std::uint8_t[]>> free_;
};

asio::execution_context::id ReadBufferPool::id;

std::string stripBrackets(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

} // namespace

// MARK: - Impl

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
    };

    Impl(SerialQueue& q, std::weak_ptr<Delegate> d)
        : queue(q), io(q.context()), delegate(std::move(d)), socket(io), resolver(io), readTimer(io), writeTimer(io),
          readBuffers(asio::use_service<ReadBufferPool>(io)) {}

    SerialQueue& queue;
    asio::io_context& io;
    AsyncSocket* owner = nullptr; // the handle; null once it is dropped
    std::weak_ptr<Delegate> delegate;

    // Each listening address retries on its own after a failed accept.
    struct Acceptor {
        explicit Acceptor(asio::io_context& io) : acceptor(io), retryTimer(io) {}
        tcp::acceptor acceptor;
        asio::steady_timer retryTimer;
    };

    Phase phase = Phase::idle;
    std::vector<std::unique_ptr<Acceptor>> acceptors;
    tcp::socket socket;
    tcp::resolver resolver;
    // The TLS stream runs over `socket`; declared after it so that it goes first.
    std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
    std::optional<TLSSettings> tlsSettings;
    bool secure = false;

    std::deque<PendingRead> reads;
    bool reading = false;
    std::deque<PendingWrite> writes;
    std::size_t writesInFlight = 0;
    std::size_t unsent = 0;       // bytes of `writes`
    std::size_t sentInFlight = 0; // of the writes in flight, bytes already sent
    std::size_t unsentThreshold = 0;
    std::function<void()> whenUnsentLow;
    bool pumpScheduled = false;
    bool closeAfterWrites = false;
    bool allowsHalfClose = false;
    bool peerEnded = false;       // the peer will send nothing more
    bool shutdownAfterWrites = false;
    bool sendEnded = false;       // our sending side is shut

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

    ReadBufferPool& readBuffers;

    ~Impl() {
        // Every handler that could still fill it held this object, so it is idle now.
        if (readBuffer) readBuffers.give(std::move(readBuffer));
    }

    std::string peerHost;
    std::uint16_t peerPort = 0;
    std::string requestedHost;
    std::uint16_t requestedPort = 0;

    std::shared_ptr<Delegate> liveDelegate() const { return owner ? delegate.lock() : nullptr; }

    static std::chrono::steady_clock::duration durationOf(double seconds) {
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    }

    void adopt(tcp::socket connected) {
        socket = std::move(connected);
        markConnected();
    }

    void markConnected() {
        phase = Phase::connected;
        std::error_code ec;
        socket.set_option(tcp::no_delay(true), ec);
        auto remote = socket.remote_endpoint(ec);
        if (!ec) {
            peerHost = addressText(remote.address());
            peerPort = remote.port();
        }
    }

    // Ends everything without telling anyone.
    void closeNow() {
        if (phase == Phase::closed) return;
        phase = Phase::closed;
        std::error_code ignored;
        readTimer.cancel();
        writeTimer.cancel();
        resolver.cancel();
        for (auto& entry : acceptors) {
            entry->retryTimer.cancel();
            entry->acceptor.close(ignored);
        }
        socket.close(ignored);
        reads.clear();
        whenUnsentLow = nullptr;
    }

    void closeAndNotify(std::optional<std::error_code> error) {
        if (phase == Phase::closed) return;
        closeNow();
        // Reported from the queue, never from inside the caller's own call.
        asio::post(io, [self = shared_from_this(), error] {
            if (auto d = self->liveDelegate()) d->socketDidDisconnect(*self->owner, error);
        });
    }

    // MARK: Listening

    std::error_code listen(const std::optional<std::string>& interface, std::uint16_t port) {
        if (phase != Phase::idle) return Error::alreadyConnected;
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

        auto open = [&](tcp::endpoint endpoint, bool dualStack) -> std::error_code {
            auto entry = std::make_unique<Acceptor>(io);
            auto* acceptor = &entry->acceptor;
            std::error_code ec;
            acceptor->open(endpoint.protocol(), ec);
            if (ec) return ec;
            acceptor->set_option(asio::socket_base::reuse_address(true), ec);
            if (endpoint.protocol() == tcp::v6()) acceptor->set_option(asio::ip::v6_only(!dualStack), ec);
            acceptor->bind(endpoint, ec);
            if (ec) return ec;
            acceptor->listen(asio::socket_base::max_listen_connections, ec);
            if (ec) return ec;
            acceptors.push_back(std::move(entry));
            return {};
        };

        std::error_code ec = open(primary.front(), !interface.has_value());
        if (ec && !interface) {
            // No IPv6 on this machine: every IPv4 interface will do.
            ec = open(tcp::endpoint(asio::ip::address_v4::any(), port), false);
        }
        if (ec) {
            acceptors.clear();
            return ec;
        }
        const auto chosenPort = acceptors.front()->acceptor.local_endpoint(ec).port();
        for (auto endpoint : optionalEndpoints) {
            endpoint.port(chosenPort);
            open(endpoint, false); // the IPv6 loopback may be missing; IPv4 serves alone then
        }
        phase = Phase::listening;
        for (auto& acceptor : acceptors) accept(acceptor.get());
        return {};
    }

    void accept(Acceptor* entry) {
        entry->acceptor.async_accept([self = shared_from_this(), entry](std::error_code ec, tcp::socket peer) {
            if (self->phase != Phase::listening) return;
            if (ec) {
                if (ec == asio::error::operation_aborted) return;
                // Out of descriptors and the like: try again shortly instead of spinning.
                log("Accepting a connection failed: %s", ec.message().c_str());
                entry->retryTimer.expires_after(std::chrono::milliseconds(100));
                entry->retryTimer.async_wait([self, entry](std::error_code timerError) {
                    if (!timerError && self->phase == Phase::listening) self->accept(entry);
                });
                return;
            }
            auto d = self->liveDelegate();
            if (d) {
                auto accepted = std::make_shared<AsyncSocket>(self->queue, self->delegate);
                accepted->impl_->adopt(std::move(peer));
                d->socketDidAccept(*self->owner, std::move(accepted));
            }
            if (self->phase == Phase::listening && self->owner) self->accept(entry);
        });
    }

    // MARK: Connecting

    std::error_code connect(const std::string& host, std::uint16_t port) {
        if (phase != Phase::idle) return Error::alreadyConnected;
        const auto name = stripBrackets(host);
        if (name.empty()) return Error::badAddress;
        requestedHost = host;
        requestedPort = port;
        phase = Phase::connecting;
        std::error_code ec;
        auto address = asio::ip::make_address(name, ec);
        if (!ec) {
            std::array<tcp::endpoint, 1> endpoints{tcp::endpoint(address, port)};
            asio::async_connect(socket, endpoints,
                                [self = shared_from_this()](std::error_code e, const tcp::endpoint&) { self->didConnect(e); });
            return {};
        }
        resolver.async_resolve(name, std::to_string(port),
                               [self = shared_from_this()](std::error_code e, tcp::resolver::results_type results) {
                                   if (self->phase != Phase::connecting) return;
                                   if (e) {
                                       self->closeAndNotify(e);
                                       return;
                                   }
                                   asio::async_connect(self->socket, results,
                                                       [self](std::error_code e2, const tcp::endpoint&) {
                                                           self->didConnect(e2);
                                                       });
                               });
        return {};
    }

    void didConnect(std::error_code ec) {
        if (phase != Phase::connecting) return;
        if (ec) {
            closeAndNotify(ec);
            return;
        }
        markConnected();
        if (tlsSettings) phase = Phase::handshaking;
        if (auto d = liveDelegate()) d->socketDidConnect(*owner, requestedHost, requestedPort);
        if (!owner || phase == Phase::closed) return;
        if (phase == Phase::handshaking) {
            beginHandshake();
        } else {
            pump();
        }
    }

    // MARK: TLS

    void beginHandshake() {
        auto* context = tlsSettings->manualTrust ? manualTrustContext() : verifyingContext();
        if (!context) {
            closeAndNotify(make_error_code(Error::tlsNotAvailable));
            return;
        }
        tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(socket, *context);
        SSL* ssl = tls->native_handle();
        const auto& name = tlsSettings->peerName;
        std::error_code ec;
        (void)asio::ip::make_address(stripBrackets(name), ec);
        const bool isAddress = !ec;
        if (tlsSettings->manualTrust) {
            std::weak_ptr<Impl> weak = weak_from_this();
            tls->set_verify_callback([weak](bool, asio::ssl::verify_context& vc) {
                auto self = weak.lock();
                X509_STORE_CTX* store = vc.native_handle();
                // Only the peer's own certificate is put to the delegate; the chain above it is its business.
                if (X509_STORE_CTX_get_error_depth(store) > 0) return true;
                X509* cert = X509_STORE_CTX_get_current_cert(store);
                Bytes der;
                if (cert) {
                    int length = i2d_X509(cert, nullptr);
                    if (length > 0) {
                        der.resize(static_cast<std::size_t>(length));
                        unsigned char* out = der.data();
                        i2d_X509(cert, &out);
                    }
                }
                auto d = self ? self->liveDelegate() : nullptr;
                return d ? d->socketShouldTrustPeer(*self->owner, der) : false;
            });
        } else if (isAddress) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), stripBrackets(name).c_str());
        } else if (!name.empty()) {
            SSL_set1_host(ssl, name.c_str());
        }
        if (!name.empty() && !isAddress) SSL_set_tlsext_host_name(ssl, name.c_str());
        boundHandshake();
        tls->async_handshake(asio::ssl::stream_base::client, [self = shared_from_this()](std::error_code e) {
            if (self->phase != Phase::handshaking) return;
            if (e) {
                self->closeAndNotify(e);
                return;
            }
            self->secure = true;
            self->phase = Phase::connected;
            if (auto d = self->liveDelegate()) d->socketDidSecure(*self->owner);
            if (self->owner && self->phase == Phase::connected) self->pump();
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
        if (!readBuffer) readBuffer = readBuffers.take();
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
        const auto tag = reads.front().tag;
        reads.pop_front();
        if (auto d = liveDelegate()) d->socketDidRead(*owner, Bytes(readBuffer.get(), readBuffer.get() + n), tag);
        if (owner) pumpReads();
    }

    void readEnded() {
        peerEnded = true;
        reads.clear();
        if (sendEnded) {
            closeAndNotify(std::nullopt);
            return;
        }
        watchForReset();
        if (auto d = liveDelegate()) d->socketDidReadEnd(*owner);
    }

    // A peer that has ended its sending side can still go for good (a reset). With no read
    // outstanding nothing would notice, and whatever it waits for would go on for no one.
    void watchForReset() {
        socket.async_wait(tcp::socket::wait_error, [self = shared_from_this()](std::error_code e) {
            if (e || self->phase != Phase::connected) return;
            pollfd state{self->socket.native_handle(), 0, 0};
            if (::poll(&state, 1, 0) == 1 && (state.revents & (POLLERR | POLLHUP))) {
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(state.fd, SOL_SOCKET, SO_ERROR, &error, &length);
                self->closeAndNotify(error ? std::error_code(error, std::system_category())
                                           : make_error_code(Error::closedByPeer));
                return;
            }
            self->watchForReset();
        });
    }

    // Writes asked for during one task of the queue leave together, in one system call, once
    // the task is over (a head comes as several writes).
    void schedulePump() {
        if (pumpScheduled || writesInFlight > 0) return;
        pumpScheduled = true;
        asio::post(io, [self = shared_from_this()] {
            self->pumpScheduled = false;
            if (self->owner) self->pumpWrites();
        });
    }

    void pumpWrites() {
        if (phase != Phase::connected || writesInFlight > 0) return;
        if (writes.empty()) {
            if (closeAfterWrites) {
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
            buffers.emplace_back(asio::buffer(w.data));
            if (w.timeout >= 0) timeout = timeout < 0 ? w.timeout : std::max(timeout, w.timeout);
        }
        writesInFlight = writes.size();
        sentInFlight = 0;
        const auto write = ++writeCount;
        if (timeout >= 0) armWriteTimer(write, timeout);
        // Called before the first step and after each: every step that sends something starts
        // the time limit again.
        auto progress = [self = shared_from_this(), write, timeout](const std::error_code& e, std::size_t sent) -> std::size_t {
            if (e) return 0;
            if (sent > self->sentInFlight) {
                self->sentInFlight = sent;
                if (timeout >= 0) self->armWriteTimer(write, timeout);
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

    std::size_t unsentBytes() const { return unsent - std::min(unsent, sentInFlight); }

    void checkUnsentLow() {
        if (!whenUnsentLow || unsentBytes() > unsentThreshold) return;
        std::exchange(whenUnsentLow, nullptr)();
    }

    void endSending() {
        if (tls) {
            closeAndNotify(std::nullopt);
            return;
        }
        sendEnded = true;
        std::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        if (peerEnded) closeAndNotify(std::nullopt);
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
        for (std::size_t i = 0; i < count; ++i) {
            tags.push_back(writes.front().tag);
            unsent -= writes.front().data.size();
            writes.pop_front();
        }
        sentInFlight = 0;
        for (auto tag : tags) {
            auto d = liveDelegate();
            if (!d) break;
            d->socketDidWrite(*owner, tag);
            if (!owner || phase != Phase::connected) return;
        }
        checkUnsentLow();
        if (owner && phase == Phase::connected) pumpWrites();
    }
};

// MARK: - AsyncSocket

AsyncSocket::AsyncSocket(SerialQueue& queue, std::weak_ptr<Delegate> delegate)
    : impl_(std::make_shared<Impl>(queue, std::move(delegate))) {
    impl_->owner = this;
}

AsyncSocket::~AsyncSocket() {
    impl_->owner = nullptr;
    impl_->delegate.reset();
    impl_->closeNow();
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

std::error_code AsyncSocket::connectTo(const std::string& host, std::uint16_t port) {
    return impl_->connect(host, port);
}

void AsyncSocket::startTLS(TLSSettings settings) {
    if (impl_->tlsSettings || impl_->phase == Impl::Phase::closed) return;
    impl_->tlsSettings = std::move(settings);
    if (impl_->phase == Impl::Phase::connected) {
        impl_->phase = Impl::Phase::handshaking;
        impl_->beginHandshake();
    }
}

void AsyncSocket::readData(double timeoutSeconds, long tag) {
    if (impl_->phase == Impl::Phase::closed || impl_->closeAfterWrites || impl_->peerEnded) return;
    impl_->reads.push_back({timeoutSeconds, tag});
    impl_->pumpReads();
}

void AsyncSocket::writeData(Bytes data, double timeoutSeconds, long tag) {
    if (impl_->phase == Impl::Phase::closed || impl_->closeAfterWrites || impl_->shutdownAfterWrites) return;
    impl_->unsent += data.size();
    impl_->writes.push_back({std::move(data), timeoutSeconds, tag});
    impl_->schedulePump();
}

std::size_t AsyncSocket::unsentBytes() const {
    return impl_->unsentBytes();
}

void AsyncSocket::whenUnsentAtMost(std::size_t threshold, std::function<void()> callback) {
    if (impl_->phase == Impl::Phase::closed) return;
    impl_->unsentThreshold = threshold;
    impl_->whenUnsentLow = std::move(callback);
    impl_->checkUnsentLow();
}

void AsyncSocket::disconnect() {
    impl_->closeAndNotify(std::nullopt);
}

void AsyncSocket::disconnectAfterWriting() {
    auto& impl = *impl_;
    if (impl.phase == Impl::Phase::closed || impl.closeAfterWrites) return;
    impl.closeAfterWrites = true;
    impl.reads.clear();
    switch (impl.phase) {
    case Impl::Phase::connected:
        impl.pumpWrites();
        break;
    case Impl::Phase::connecting:
    case Impl::Phase::handshaking:
        if (impl.writes.empty()) impl.closeAndNotify(std::nullopt);
        break;
    default:
        impl.closeAndNotify(std::nullopt);
        break;
    }
}

void AsyncSocket::setAllowsHalfClose(bool allows) {
    impl_->allowsHalfClose = allows;
}

void AsyncSocket::shutdownAfterWriting() {
    auto& impl = *impl_;
    if (impl.phase == Impl::Phase::closed || impl.closeAfterWrites || impl.shutdownAfterWrites) return;
    impl.shutdownAfterWrites = true;
    if (impl.phase == Impl::Phase::connected) impl.pumpWrites();
}

bool AsyncSocket::isConnected() const {
    return impl_->phase == Impl::Phase::connected || impl_->phase == Impl::Phase::handshaking;
}

bool AsyncSocket::isSecure() const {
    return impl_->secure && impl_->phase == Impl::Phase::connected;
}

std::string AsyncSocket::connectedHost() const {
    return isConnected() ? impl_->peerHost : std::string();
}

std::uint16_t AsyncSocket::connectedPort() const {
    return isConnected() ? impl_->peerPort : 0;
}

std::uint16_t AsyncSocket::localPort() const {
    std::error_code ec;
    if (!impl_->acceptors.empty()) {
        auto endpoint = impl_->acceptors.front()->acceptor.local_endpoint(ec);
        return ec ? 0 : endpoint.port();
    }
    auto endpoint = impl_->socket.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

std::vector<std::string> AsyncSocket::localAddresses() const {
    std::vector<std::string> out;
    for (const auto& entry : impl_->acceptors) {
        std::error_code ec;
        auto endpoint = entry->acceptor.local_endpoint(ec);
        if (!ec) out.push_back(endpoint.address().to_string());
    }
    return out;
}

} // namespace CoreTolvan
