/*
 * Runs HTTP/1.1 and echo servers on loopback, each with one io_context on one thread, and serves
 * plain and TLS streams with the same coroutine templates. The accept loop starts a coroutine for
 * each connection. For HTTP it reads a request, consults the cutter, the early answer and the
 * handler in that order, plays the reply's steps and goes round again until something ends the
 * connection. Tests call in from other threads, so hooks, records and counters sit behind one
 * mutex and `changed` wakes whoever waits for them.
 */
#include "tests/Support/OriginServer.h"

#include "tests/Support/TestCertificates.h"

#include "CoreTolvan/Proxy/CloseOnExec.h"

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace TolvanTest {

using asio::ip::tcp;

// MARK: - ReceivedRequest

namespace {

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts are needed because tolower is undefined for negative values, which
               // bytes above 127 are where char is signed.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string headerBlock(const Headers& headers) {
    std::string out;
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    return out;
}

bool hasHeader(const Headers& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return sameName(h.first, name); });
}

std::string gzipped(const std::string& body) {
    z_stream stream{};
    // The 31 is 15 window bits plus 16, which makes zlib write a gzip header and trailer instead
    // of its own format.
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // With room for the largest possible output, a single deflate call with Z_FINISH completes the
    // stream; the string is cut to the real size afterwards.
    std::string out(deflateBound(&stream, body.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    stream.avail_in = static_cast<uInt>(body.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

} // namespace

// Answers the first field of that name; headerCount shows whether there were more.
std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
    for (const auto& [field, value] : headers) {
        if (sameName(field, name)) return value;
    }
    return std::nullopt;
}

std::size_t ReceivedRequest::headerCount(std::string_view name) const {
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return sameName(h.first, name); }));
}

// MARK: - Reply

Reply Reply::fixed(int status, std::string body, Headers headers, std::string reason) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + headerBlock(headers);
    // A length given by the caller stands, even when it differs from the body's size, so a test
    // can declare a wrong one.
    if (!hasHeader(headers, "Content-Length")) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head += "\r\n";
    return Reply{{{head + body, {}}}, End::keepAlive};
}

Reply Reply::chunked(int status, std::vector<std::string> pieces, Headers headers, std::string trailer) {
    std::string bytes = "HTTP/1.1 " + std::to_string(status) + " OK\r\n" + headerBlock(headers) +
                        "Transfer-Encoding: chunked\r\n\r\n";
    Reply reply;
    reply.steps.push_back({bytes, {}});
    for (auto& piece : pieces) {
        char size[32];
        // Sizes are hexadecimal: a piece of 26 bytes is sent as `1A`, a line end, the bytes and
        // another line end. Pieces must not be empty, since a size of 0 tells the reader that the
        // body is over.
        std::snprintf(size, sizeof size, "%zX\r\n", piece.size());
        reply.steps.push_back({size + piece + "\r\n", {}});
    }
    // A trailer must bring a line end for each of its lines, because the one added here is the
    // blank line that closes the message.
    reply.steps.push_back({"0\r\n" + trailer + "\r\n", {}});
    return reply;
}

Reply Reply::gzip(int status, const std::string& body, Headers headers) {
    headers.emplace_back("Content-Encoding", "gzip");
    return fixed(status, gzipped(body), std::move(headers));
}

Reply Reply::raw(std::string bytes, End end) {
    return Reply{{{std::move(bytes), {}}}, end};
}

Reply Reply::closeWithoutAnswer() {
    return Reply{{}, End::close};
}

Reply Reply::resetWithoutAnswer() {
    return Reply{{}, End::reset};
}

Reply Reply::noAnswer() {
    return Reply{{}, End::hold};
}

Reply Reply::withInterim(std::string interimHead) && {
    // Stands as a step of its own, so the interim head is written before the answer and separately
    // from it. The caller supplies its closing blank line.
    steps.insert(steps.begin(), Step{std::move(interimHead), {}});
    return std::move(*this);
}

Reply Reply::slowly(std::size_t pieceSize, std::chrono::milliseconds pause) && {
    // Joins the steps and cuts them anew, which loses their old delays and gates. Ten bytes with a
    // pieceSize of 4 become pieces of 4, 4 and 2, the first sent at once and the others after
    // `pause` each. pieceSize must be above 0, or the offset would never advance.
    std::string all;
    for (auto& step : steps) all += step.bytes;
    steps.clear();
    for (std::size_t offset = 0; offset < all.size(); offset += pieceSize) {
        steps.push_back({all.substr(offset, pieceSize), offset == 0 ? std::chrono::milliseconds(0) : pause});
    }
    return std::move(*this);
}

Reply Reply::thenTimeOutWhenIdle(std::chrono::milliseconds idle) && {
    // Takes effect only in a handler's reply that ends with keepAlive: the other ends leave the
    // connection before it is looked at, and early answers do not use it.
    timeOutWhenIdle = idle;
    return std::move(*this);
}

// MARK: - Shared server plumbing

namespace {

// An io_context on its own thread with a listening socket on 127.0.0.1:0.
struct ServerBase {
    explicit ServerBase(bool tls) : acceptor(io) {
        // Close-on-exec, as the proxy's: the programs that tests start must not keep it.
        const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
        if (const auto ec = CoreTolvan::openCloseOnExec(acceptor, endpoint.protocol())) throw std::system_error(ec);
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
        if (tls) {
            sslContext = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
            const auto& identity = selfSignedIdentity();
            // The context takes references of its own to the certificate and the key, so the
            // identity keeps its ownership.
            SSL_CTX_use_certificate(sslContext->native_handle(), identity.certificate.get());
            SSL_CTX_use_PrivateKey(sslContext->native_handle(), identity.key.get());
        }
    }

    // To be called after the accept loop has been spawned, because io.run() returns at once when
    // it finds no work.
    void run() {
        thread = std::thread([this] { io.run(); });
    }

    // Whether what the server writes goes out at once (TCP_NODELAY), or may wait while earlier
    // bytes are unacknowledged, as the system does by default.
    std::atomic<bool> noDelay{false};

    // Stops the thread; the connections and pending handlers go with the io_context.
    void shutdown() {
        // Stopping only makes run() return soon; after the join no handler is running, and the
        // owner may let go of the state they use.
        io.stop();
        if (thread.joinable()) thread.join();
    }

    // Accepts until the acceptor closes; `handle` gets each connection as a shared stream, TLS
    // when the server has a context, with its number (from 0, in the order accepted), and answers
    // the coroutine that serves it.
    template <typename Handle>
    asio::awaitable<void> acceptConnections(Handle handle) {
        for (;;) {
            std::error_code ec;
            // Takes what is already queued and waits only when nothing is left, so connections
            // that arrive together are accepted without a wait in between.
            const int fd = CoreTolvan::acceptCloseOnExec(acceptor, ec);
            if (ec == asio::error::would_block) {
                co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
                if (ec) co_return;
                continue;
            }
            if (ec) co_return;
            // The socket owns the descriptor from here on and closes it. The protocol matches the
            // IPv4 listener.
            tcp::socket socket(io, tcp::v4(), fd);
            if (noDelay) socket.set_option(tcp::no_delay(true), ec);
            std::size_t number;
            {
                std::lock_guard lock(mutex);
                // Counted before the TLS handshake, so a connection whose handshake fails has a
                // number too. The coroutine that serves it takes openConnections down again.
                number = connections++;
                ++openConnections;
            }
            changed.notify_all();
            if (sslContext) {
                auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), *sslContext);
                asio::co_spawn(io, handle(stream, number), asio::detached);
            } else {
                auto stream = std::make_shared<tcp::socket>(std::move(socket));
                asio::co_spawn(io, handle(stream, number), asio::detached);
            }
        }
    }

    std::size_t connectionCount() const {
        std::lock_guard lock(mutex);
        return connections;
    }

    std::size_t openConnectionCount() const {
        std::lock_guard lock(mutex);
        return openConnections;
    }

    bool waitForNoOpenConnections(std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex);
        // Also true at once when no connection has been made yet, so a test that expects one has
        // to wait for its request first.
        return changed.wait_for(lock, timeout, [&] { return openConnections == 0; });
    }

    // Comes before the acceptor, which is built from it and must be destroyed before it.
    asio::io_context io;
    tcp::acceptor acceptor;
    std::unique_ptr<asio::ssl::context> sslContext;
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::size_t connections = 0;
    std::size_t openConnections = 0;
};

// Plain connections have nothing to negotiate; this lets the serving templates make the same call
// for both kinds of stream, with the specialization below for TLS.
template <typename Stream>
asio::awaitable<bool> handshake(Stream&) {
    co_return true;
}

template <>
asio::awaitable<bool> handshake(asio::ssl::stream<tcp::socket>& stream) {
    std::error_code ec;
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

// The TCP socket beneath either kind of stream. Closing or cancelling it acts at once, without the
// closing exchange of TLS.
tcp::socket& lowest(tcp::socket& socket) {
    return socket;
}
tcp::socket& lowest(asio::ssl::stream<tcp::socket>& stream) {
    return stream.next_layer();
}

// The last words of a server that ends an idle connection: none in plain HTTP, a close_notify
// over TLS (waited for no longer than a second).
asio::awaitable<void> sayGoodbye(std::shared_ptr<tcp::socket>) {
    co_return;
}
asio::awaitable<void> sayGoodbye(std::shared_ptr<asio::ssl::stream<tcp::socket>> stream) {
    // A peer that never answers the close_notify would keep async_shutdown waiting, and closing
    // the socket beneath ends that wait. When the shutdown finishes first, the timer goes with
    // this coroutine, its wait ends with an error and the socket is left alone.
    asio::steady_timer guard(stream->get_executor(), std::chrono::seconds(1));
    guard.async_wait([stream](std::error_code ec) {
        std::error_code ignored;
        if (!ec) stream->next_layer().close(ignored);
    });
    std::error_code ec;
    co_await stream->async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
}

} // namespace

// MARK: - OriginServer

struct OriginServer::Impl : ServerBase {
    Impl(Handler h, bool tls) : ServerBase(tls), handler(std::move(h)), tls(tls) {}

    Handler handler; // guarded by mutex
    Cutter cut;      // guarded by mutex
    EarlyAnswer early; // guarded by mutex
    bool tls;
    std::vector<ReceivedRequest> received; // guarded by mutex
    bool keepsBodies = true;               // guarded by mutex
    std::size_t idleTimeouts = 0;          // guarded by mutex
    // Connections waiting for their next request, by a number of their own; on the io thread.
    std::map<std::size_t, std::function<void()>> idleClosers;
    std::size_t lastIdleCloser = 0;

    void startAccepting() {
        asio::co_spawn(io, acceptLoop(), asio::detached);
    }

    asio::awaitable<void> acceptLoop() {
        return acceptConnections([this](auto stream, std::size_t number) { return serve(std::move(stream), number); });
    }

    void record(const ReceivedRequest& request) {
        {
            std::lock_guard lock(mutex);
            received.push_back(request);
            // The swap frees the body's memory, where clear() would keep the capacity. Only the
            // recorded copy is emptied: the handler still gets the whole body.
            if (!keepsBodies) std::string().swap(received.back().body);
        }
        changed.notify_all();
    }

    template <typename Stream>
    asio::awaitable<void> serve(std::shared_ptr<Stream> stream, std::size_t number) {
        const bool reset = co_await serveRequests(stream, number);
        std::error_code ignored;
        // A linger time of zero makes the close send a reset and drop unsent data instead of
        // ending the connection in order.
        if (reset) lowest(*stream).set_option(asio::socket_base::linger(true, 0), ignored);
        lowest(*stream).close(ignored);
        {
            std::lock_guard lock(mutex);
            // Comes after the close, so whoever sees the count reach 0 knows that the server's
            // sockets are closed.
            --openConnections;
        }
        changed.notify_all();
    }

    // True when the connection is to end with a reset.
    template <typename Stream>
    asio::awaitable<bool> serveRequests(std::shared_ptr<Stream> shared, std::size_t number) {
        Stream& stream = *shared;
        if (!co_await handshake(stream)) co_return false;
        std::string buffer;
        char chunk[16 * 1024];
        // Appends whatever has arrived, at most 16 KiB at a time, and answers false on the end of
        // the stream, an error or a cancelled read. The buffer can therefore hold more than the
        // current request; the surplus stays for the next one.
        auto fill = [&]() -> asio::awaitable<bool> {
            std::error_code ec;
            const auto n = co_await stream.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
            if (ec || n == 0) co_return false;
            buffer.append(chunk, n);
            co_return true;
        };
        // The wait for a request after the last; closeIdleConnections may end it.
        auto fillIdle = [&]() -> asio::awaitable<bool> {
            // Part of the next request is here already, so the connection is not idle and
            // closeIdleConnections must not end it.
            if (!buffer.empty()) co_return co_await fill();
            const auto id = ++lastIdleCloser;
            auto closed = std::make_shared<bool>(false);
            // The closer just cancels the pending read. The flag tells that failure apart from one
            // the peer caused, since only a close by the server is to be preceded by a goodbye.
            idleClosers[id] = [shared, closed] {
                *closed = true;
                std::error_code ignored;
                lowest(*shared).cancel(ignored);
            };
            const bool more = co_await fill();
            // Finds nothing to erase when closeIdleConnections has already emptied the map.
            idleClosers.erase(id);
            if (!more && *closed) co_await sayGoodbye(shared);
            co_return more;
        };
        auto write = [&](const std::string& bytes) -> asio::awaitable<bool> {
            std::error_code ec;
            co_await asio::async_write(stream, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
            co_return !ec;
        };
        auto play = [&](const Reply& reply) -> asio::awaitable<bool> {
            for (const auto& step : reply.steps) {
                // The delay passes first and the gate is asked after it, so gateLimit counts from
                // the end of the delay.
                if (step.delay.count() > 0) {
                    asio::steady_timer timer(io, step.delay);
                    std::error_code ec;
                    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                }
                const auto gateEnd = std::chrono::steady_clock::now() + step.gateLimit;
                // Asks every 5 ms. Once gateLimit has passed the step is written even though the
                // gate is still shut. The gate runs on the io thread, so one that blocks would
                // hold up the other connections of this server.
                while (step.gate && !step.gate() && std::chrono::steady_clock::now() < gateEnd) {
                    asio::steady_timer timer(io, std::chrono::milliseconds(5));
                    std::error_code ec;
                    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                    if (ec) co_return false;
                }
                if (!co_await write(step.bytes)) co_return false;
            }
            co_return true;
        };

        for (std::size_t order = 0;; ++order) {
            std::size_t headEnd;
            // The buffer is searched before anything is read, because a client may have sent this
            // head together with the previous request.
            while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
                bool more;
                // Only waits after a first request count as idle, so closeIdleConnections leaves a
                // connection alone that has not sent one yet.
                if (order > 0) {
                    more = co_await fillIdle();
                } else {
                    more = co_await fill();
                }
                if (!more) co_return false;
            }
            ReceivedRequest request;
            request.orderOnConnection = order;
            request.connection = number;
            request.rawHead = buffer.substr(0, headEnd + 4);
            buffer.erase(0, headEnd + 4);
            if (!parseHead(request)) co_return false;
            Cutter cutter;
            {
                std::lock_guard lock(mutex);
                // Copied so that it runs without the mutex: a hook that calls back into the
                // server, say for requests(), would otherwise lock it twice.
                cutter = cut;
            }
            if (const auto where = cutter ? cutter(request) : Cut::none; where != Cut::none) {
                const auto length = request.header("Content-Length");
                // Half the declared length, rounded down: 101 gives 50. A chunked request or one
                // without a length gives 0, and the reset then comes right after the head.
                const std::size_t half = length && !request.header("Transfer-Encoding") ? std::stoul(*length) / 2 : 0;
                if (where == Cut::resetHalfwayThroughBody && half > 0) {
                    while (buffer.size() < half) {
                        // When the peer stops sending earlier, what did arrive is recorded.
                        if (!co_await fill()) break;
                    }
                    request.body = buffer.substr(0, half);
                }
                request.whole = false;
                record(request);
                co_return true;
            }

            EarlyAnswer answerEarly;
            {
                std::lock_guard lock(mutex);
                answerEarly = early;
            }
            const auto earlyReply = answerEarly ? answerEarly(request) : std::nullopt;
            if (earlyReply) {
                // Played before the rest of the body is read. If the reply keeps the connection
                // alive, the body is still read below, as the next request's head begins only
                // after it.
                if (!co_await play(*earlyReply)) co_return false;
                if (earlyReply->end != Reply::End::keepAlive) {
                    request.whole = false;
                    // What of the body came with the head: the rest is left unread at the close.
                    request.body = buffer;
                    record(request);
                    co_return earlyReply->end == Reply::End::reset;
                }
            } else if (auto expect = request.header("Expect"); expect && sameName(*expect, "100-continue")) {
                // The client may hold its body back until this line comes. An early answer takes
                // its place, so none is sent then.
                if (!co_await write("HTTP/1.1 100 Continue\r\n\r\n")) co_return false;
            }
            // Takes precedence over Content-Length, and whatever its value the body is read as
            // chunked.
            if (request.header("Transfer-Encoding")) {
                request.chunked = true;
                for (;;) {
                    std::size_t lineEnd;
                    while ((lineEnd = buffer.find("\r\n")) == std::string::npos) {
                        if (!co_await fill()) co_return false;
                    }
                    // stoul stops at the first character that is not a hexadecimal digit, so a
                    // chunk extension is ignored: `1A;x=1` gives 26.
                    const auto size = std::stoul(buffer.substr(0, lineEnd), nullptr, 16);
                    buffer.erase(0, lineEnd + 2);
                    if (size == 0) {
                        // Trailer lines up to the blank line.
                        std::size_t end;
                        // A line end at position 0 is the blank line that closes the message.
                        // Trailer lines before it are dropped without being recorded.
                        while ((end = buffer.find("\r\n")) != 0) {
                            if (end == std::string::npos) {
                                if (!co_await fill()) co_return false;
                                continue;
                            }
                            buffer.erase(0, end + 2);
                        }
                        buffer.erase(0, 2);
                        break;
                    }
                    // The 2 is for the line end after the data: a chunk of 5 bytes needs 7 in the
                    // buffer, of which 5 are kept and all 7 erased.
                    while (buffer.size() < size + 2) {
                        if (!co_await fill()) co_return false;
                    }
                    request.body += buffer.substr(0, size);
                    buffer.erase(0, size + 2);
                }
            } else if (auto length = request.header("Content-Length")) {
                const auto size = std::stoul(*length);
                while (buffer.size() < size) {
                    if (!co_await fill()) co_return false;
                }
                request.body = buffer.substr(0, size);
                // Removes the body alone; bytes beyond it belong to the next request.
                buffer.erase(0, size);
            }

            if (earlyReply) {
                record(request); // the body was read and dropped
                continue;
            }
            Handler h;
            {
                std::lock_guard lock(mutex);
                h = handler;
            }
            // Recorded before the handler is asked, so a client that has received the handler's
            // answer can rely on finding its request in requests().
            record(request);
            // Runs on the io thread with the mutex released; while it blocks, no other connection
            // is served.
            Reply reply = h ? h(request) : Reply::fixed(200, "");
            if (!co_await play(reply)) co_return false;
            if (reply.end == Reply::End::close) co_return false;
            if (reply.end == Reply::End::reset) co_return true;
            if (reply.end == Reply::End::hold) {
                // Reads and discards until the peer gives up, which keeps the connection open
                // without sending anything more.
                while (co_await fill()) {
                }
                co_return false;
            }
            if (reply.timeOutWhenIdle) {
                asio::steady_timer timer(io, *reply.timeOutWhenIdle);
                std::error_code ec;
                // Nothing is read during this wait, so a request that arrives meanwhile does not
                // stop the 408 from going out.
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                if (!co_await write("HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n")) {
                    co_return false;
                }
                {
                    std::lock_guard lock(mutex);
                    ++idleTimeouts;
                }
                changed.notify_all();
                // Closed for sending; the peer reads the answer and ends the connection.
                lowest(stream).shutdown(tcp::socket::shutdown_send, ec);
                while (co_await fill()) {
                }
                co_return false;
            }
        }
    }

    static bool parseHead(ReceivedRequest& request) {
        std::string_view head = request.rawHead;
        const auto lineEnd = head.find("\r\n");
        const auto line = head.substr(0, lineEnd);
        // The first and the last space bound the target, so `GET /a b HTTP/1.1` gives the target
        // `/a b`. A line with fewer than two spaces is refused, which ends the connection.
        const auto s1 = line.find(' ');
        const auto s2 = line.rfind(' ');
        if (s1 == std::string_view::npos || s2 == s1) return false;
        request.method = std::string(line.substr(0, s1));
        request.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
        request.version = std::string(line.substr(s2 + 1));
        head.remove_prefix(lineEnd + 2);
        // rawHead ends with a blank line, so each search in this loop finds a line end. Repeated
        // fields are all kept, in the order sent.
        while (!head.empty() && !head.starts_with("\r\n")) {
            const auto end = head.find("\r\n");
            const auto field = head.substr(0, end);
            const auto colon = field.find(':');
            if (colon == std::string_view::npos) return false;
            auto value = field.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            request.headers.emplace_back(std::string(field.substr(0, colon)), std::string(value));
            head.remove_prefix(end + 2);
        }
        return true;
    }
};

OriginServer::OriginServer(Handler handler, bool tls) : impl_(std::make_shared<Impl>(std::move(handler), tls)) {
    impl_->startAccepting();
    impl_->run();
}

OriginServer::~OriginServer() {
    impl_->shutdown();
}

std::uint16_t OriginServer::port() const {
    return impl_->acceptor.local_endpoint().port();
}

std::string OriginServer::url(std::string_view path) const {
    return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

void OriginServer::setHandler(Handler handler) {
    // Takes effect with the next request for which the handler is copied, on connections already
    // open too.
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(handler);
}

void OriginServer::setKeepsBodies(bool keeps) {
    std::lock_guard lock(impl_->mutex);
    impl_->keepsBodies = keeps;
}

void OriginServer::setNoDelay(bool noDelay) {
    // Read when a connection is accepted, so those already open keep their setting.
    impl_->noDelay = noDelay;
}

void OriginServer::setCut(Cutter cut) {
    std::lock_guard lock(impl_->mutex);
    impl_->cut = std::move(cut);
}

void OriginServer::setEarlyAnswer(EarlyAnswer answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->early = std::move(answer);
}

std::vector<ReceivedRequest> OriginServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

bool OriginServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // Records are never removed, so `count` is the total since the server started and not the
    // number of new requests.
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->received.size() >= count; });
}

std::size_t OriginServer::connectionCount() const {
    return impl_->connectionCount();
}

std::size_t OriginServer::openConnectionCount() const {
    return impl_->openConnectionCount();
}

std::size_t OriginServer::idleTimeoutCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->idleTimeouts;
}

bool OriginServer::waitForNoOpenConnections(std::chrono::milliseconds timeout) const {
    return impl_->waitForNoOpenConnections(timeout);
}

void OriginServer::closeIdleConnections() {
    // The closers run on the io thread, which alone uses the map. The wait ends when the reads
    // have been cancelled, not when the connections are closed; waitForNoOpenConnections covers
    // that. Called from a handler it would block the very thread that has to run the posted work.
    std::promise<void> done;
    asio::post(impl_->io, [&] {
        for (auto& [id, close] : std::exchange(impl_->idleClosers, {})) close();
        done.set_value();
    });
    done.get_future().wait();
}

// MARK: - EchoServer

struct EchoServer::Impl : ServerBase {
    using ServerBase::ServerBase;
    std::string all; // guarded by mutex
    std::vector<std::string> names; // guarded by mutex

    void noteServerName(tcp::socket&) {}
    void noteServerName(asio::ssl::stream<tcp::socket>& stream) {
        const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
        std::lock_guard lock(mutex);
        // A client that names no server is noted as an empty string, so there is one entry for
        // each completed TLS handshake.
        names.emplace_back(name ? name : "");
    }

    asio::awaitable<void> acceptLoop() {
        return acceptConnections([this](auto stream, std::size_t) { return echo(std::move(stream)); });
    }

    template <typename Stream>
    asio::awaitable<void> echo(std::shared_ptr<Stream> stream) {
        if (co_await handshake(*stream)) {
            noteServerName(*stream);
            char chunk[16 * 1024];
            for (;;) {
                std::error_code ec;
                const auto n = co_await stream->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
                if (ec || n == 0) break;
                {
                    std::lock_guard lock(mutex);
                    // Noted before it is sent back, so a client that has its echo finds the bytes
                    // in received(). All connections append to the same string, in the order their
                    // data is read.
                    all.append(chunk, n);
                }
                // Waits for the whole write, as the next read reuses the same chunk.
                co_await asio::async_write(*stream, asio::buffer(chunk, n), asio::redirect_error(asio::use_awaitable, ec));
                if (ec) break;
            }
        }
        // A failed handshake ends up here too, so each accepted connection is closed and counted
        // down once.
        std::error_code ignored;
        lowest(*stream).close(ignored);
        {
            std::lock_guard lock(mutex);
            --openConnections;
        }
        changed.notify_all();
    }
};

EchoServer::EchoServer(bool tls) : impl_(std::make_shared<Impl>(tls)) {
    asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
    impl_->run();
}

EchoServer::~EchoServer() {
    impl_->shutdown();
}

std::uint16_t EchoServer::port() const {
    return impl_->acceptor.local_endpoint().port();
}

std::size_t EchoServer::connectionCount() const {
    return impl_->connectionCount();
}

std::size_t EchoServer::openConnectionCount() const {
    return impl_->openConnectionCount();
}

bool EchoServer::waitForNoOpenConnections(std::chrono::milliseconds timeout) const {
    return impl_->waitForNoOpenConnections(timeout);
}

std::string EchoServer::received() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->all;
}

std::vector<std::string> EchoServer::serverNames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->names;
}

} // namespace TolvanTest
