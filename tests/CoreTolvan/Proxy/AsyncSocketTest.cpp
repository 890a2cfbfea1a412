// The asynchronous socket against real peers on loopback.

#include "tests/Support/OriginServer.h"
#include "tests/Support/TestClients.h"

#include "CoreTolvan/Proxy/AsyncSocket.h"
#include "CoreTolvan/Util/DispatchQueue.h"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <future>
#include <mutex>
#include <numeric>
#include <thread>

using namespace CoreTolvan;
using namespace TolvanTest;
using namespace std::chrono_literals;

namespace {

// Records every callback; a test waits for the ones it expects.
class Recorder final : public AsyncSocket::Delegate {
public:
    void socketDidAccept(AsyncSocket&, std::shared_ptr<AsyncSocket> socket) override {
        std::lock_guard lock(mutex);
        accepted.push_back(std::move(socket));
        changed.notify_all();
    }
    void socketDidConnect(AsyncSocket&, const std::string&, std::uint16_t) override { note("connect"); }
    void socketDidRead(AsyncSocket&, AsyncSocket::Bytes data, long tag) override {
        std::lock_guard lock(mutex);
        read.append(data.begin(), data.end());
        lastTag = tag;
        changed.notify_all();
    }
    bool socketShouldTrustPeer(AsyncSocket&, const AsyncSocket::Bytes& der) override {
        note("trust");
        return !der.empty() && trust;
    }
    void socketDidSecure(AsyncSocket&) override { note("secure"); }
    void socketDidDisconnect(AsyncSocket&, std::optional<std::error_code> error) override {
        std::lock_guard lock(mutex);
        disconnected = true;
        disconnectError = error;
        changed.notify_all();
    }

    void note(const std::string& event) {
        std::lock_guard lock(mutex);
        events.push_back(event);
        changed.notify_all();
    }
    bool waitFor(const std::function<bool()>& condition) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, condition);
    }
    bool saw(const std::string& event) {
        return std::find(events.begin(), events.end(), event) != events.end();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<AsyncSocket>> accepted;
    std::vector<std::string> events;
    std::string read;
    long lastTag = 0;
    bool disconnected = false;
    std::optional<std::error_code> disconnectError;
    bool trust = true;
};

struct SocketTest : ::testing::Test {
    // Drops the sockets on their queue before the queue goes.
    void TearDown() override {
        queue.sync([&] {
            socket.reset();
            recorder->accepted.clear();
        });
    }

    // `socket` listens on localhost; answers its port.
    std::uint16_t listenOnLocalhost() {
        std::uint16_t port = 0;
        queue.sync([&] {
            socket = std::make_shared<AsyncSocket>(queue, recorder);
            ASSERT_FALSE(socket->acceptOn("localhost", 0));
            port = socket->localPort();
        });
        return port;
    }

    SerialQueue queue{"socket test"};
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<AsyncSocket> socket;
};

} // namespace

TEST_F(SocketTest, ConnectsWritesAndReadsWithTags) {
    EchoServer echo;
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        recorder = std::make_shared<Recorder>();
        queue.sync([&] {
            socket = std::make_shared<AsyncSocket>(queue, recorder);
            ASSERT_FALSE(socket->connectTo(host, echo.port()));
            socket->writeData({'p', 'i', 'n', 'g'}, 5, 1);
            socket->readData(5, 7);
        });
        EXPECT_TRUE(recorder->waitFor([&] { return recorder->read == "ping"; }));
        EXPECT_TRUE(recorder->saw("connect"));
        EXPECT_EQ(recorder->lastTag, 7);
        queue.sync([&] { socket->disconnect(); });
        EXPECT_TRUE(recorder->waitFor([&] { return recorder->disconnected; }));
        EXPECT_FALSE(recorder->disconnectError);
    }
}

TEST_F(SocketTest, ReportsFailuresAsDisconnectsWithAnError) {
    std::uint16_t deadPort;
    {
        EchoServer closed;
        deadPort = closed.port();
    }
    // A name's addresses are tried in turn; the last one's refusal is what is reported.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        recorder = std::make_shared<Recorder>();
        queue.sync([&] {
            socket = std::make_shared<AsyncSocket>(queue, recorder);
            ASSERT_FALSE(socket->connectTo(host, deadPort));
        });
        ASSERT_TRUE(recorder->waitFor([&] { return recorder->disconnected; }));
        ASSERT_TRUE(recorder->disconnectError);
        EXPECT_EQ(recorder->disconnectError->value(), ECONNREFUSED);
    }

    // Refused at once: nothing to connect to.
    queue.sync([&] {
        AsyncSocket empty(queue, recorder);
        EXPECT_EQ(empty.connectTo("", 80), AsyncSocket::Error::badAddress);
    });
}

TEST_F(SocketTest, ReadTimeoutEndsTheConnection) {
    EchoServer echo;
    queue.sync([&] {
        socket = std::make_shared<AsyncSocket>(queue, recorder);
        socket->connectTo("127.0.0.1", echo.port());
        socket->readData(0.05, 0);
    });
    ASSERT_TRUE(recorder->waitFor([&] { return recorder->disconnected; }));
    EXPECT_EQ(recorder->disconnectError, std::make_optional(make_error_code(AsyncSocket::Error::readTimeout)));
    EXPECT_TRUE(echo.waitForNoOpenConnections());
}

TEST_F(SocketTest, WhatAClientSentBeforeItWasAcceptedIsReadFirstAndItsEndAfter) {
    std::unique_ptr<RawClient> client;
    queue.sync([&] {
        socket = std::make_shared<AsyncSocket>(queue, recorder);
        ASSERT_FALSE(socket->acceptOn("localhost", 0));
        // Accepting starts once this task is over: the bytes are waiting by then.
        client = std::make_unique<RawClient>(socket->localPort());
        ASSERT_TRUE(client->send("first;"));
    });
    ASSERT_TRUE(recorder->waitFor([&] { return !recorder->accepted.empty(); }));
    queue.sync([&] { recorder->accepted.front()->readData(10, 1); });
    ASSERT_TRUE(recorder->waitFor([&] { return recorder->read == "first;"; }));
    EXPECT_EQ(recorder->lastTag, 1);
    ASSERT_TRUE(client->send("second;"));
    client->shutdownWrite();
    queue.sync([&] { recorder->accepted.front()->readData(10, 2); });
    ASSERT_TRUE(recorder->waitFor([&] { return recorder->read == "first;second;"; }));
    EXPECT_EQ(recorder->lastTag, 2);
    queue.sync([&] { recorder->accepted.front()->readData(10, 3); });
    ASSERT_TRUE(recorder->waitFor([&] { return recorder->disconnected; }));
    EXPECT_EQ(recorder->disconnectError, std::make_optional(make_error_code(AsyncSocket::Error::closedByPeer)));
}

TEST_F(SocketTest, DisconnectAfterWritingSendsEverythingFirst) {
    const std::string payload(3 * 1024 * 1024, 'x');
    RawClient client(listenOnLocalhost());
    ASSERT_TRUE(recorder->waitFor([&] { return !recorder->accepted.empty(); }));
    queue.sync([&] {
        auto& accepted = recorder->accepted.front();
        EXPECT_EQ(accepted->connectedHost(), "127.0.0.1");
        accepted->writeData(AsyncSocket::Bytes(payload.begin(), payload.end()), 10, 0);
        accepted->disconnectAfterWriting();
    });
    EXPECT_EQ(client.readUntilClosed(), payload);
    EXPECT_TRUE(client.closedByPeer());
}

TEST_F(SocketTest, DroppingTheSocketClosesItAtOnceWithoutCallbacks) {
    RawClient client(listenOnLocalhost());
    ASSERT_TRUE(recorder->waitFor([&] { return !recorder->accepted.empty(); }));
    queue.sync([&] {
        recorder->accepted.front()->writeData(AsyncSocket::Bytes(1024, 'y'), 10, 0);
        recorder->accepted.front()->readData(-1, 0);
        recorder->accepted.clear();
    });
    client.readUntilClosed();
    EXPECT_TRUE(client.closedByPeer());
    queue.sync([] {});
    EXPECT_FALSE(recorder->disconnected);
}

TEST_F(SocketTest, TLSWithManualTrustAsksTheDelegate) {
    EchoServer secureEcho(true);
    for (bool trust : {true, false}) {
        SCOPED_TRACE(trust ? "trusted" : "not trusted");
        auto r = std::make_shared<Recorder>();
        r->trust = trust;
        std::shared_ptr<AsyncSocket> tlsSocket;
        queue.sync([&] {
            tlsSocket = std::make_shared<AsyncSocket>(queue, r);
            tlsSocket->connectTo("127.0.0.1", secureEcho.port());
            tlsSocket->startTLS({true, "localhost"});
            tlsSocket->writeData({'s', 'e', 'c'}, 5, 0);
            tlsSocket->readData(5, 0);
        });
        if (trust) {
            EXPECT_TRUE(r->waitFor([&] { return r->read == "sec"; }));
            EXPECT_TRUE(r->saw("secure"));
        } else {
            EXPECT_TRUE(r->waitFor([&] { return r->disconnected; }));
            EXPECT_TRUE(r->disconnectError);
            EXPECT_EQ(r->read, "");
        }
        EXPECT_TRUE(r->saw("trust"));
        queue.sync([&] { tlsSocket.reset(); });
    }
}

TEST_F(SocketTest, TLSWithVerificationRefusesAnUntrustedPeer) {
    EchoServer secureEcho(true);
    queue.sync([&] {
        socket = std::make_shared<AsyncSocket>(queue, recorder);
        socket->connectTo("127.0.0.1", secureEcho.port());
        socket->startTLS({false, "localhost"});
        socket->writeData({'n', 'o'}, 5, 0);
    });
    ASSERT_TRUE(recorder->waitFor([&] { return recorder->disconnected; }));
    EXPECT_TRUE(recorder->disconnectError);
    EXPECT_FALSE(recorder->saw("trust"));
    EXPECT_FALSE(recorder->saw("secure"));
    EXPECT_EQ(secureEcho.received(), "");
}

namespace {

// Reads on, with a long time limit, as soon as each read arrives.
class ReadingOn final : public AsyncSocket::Delegate {
public:
    void socketDidConnect(AsyncSocket&, const std::string&, std::uint16_t) override {
        std::lock_guard lock(mutex);
        connected = true;
        changed.notify_all();
    }
    void socketDidRead(AsyncSocket& socket, AsyncSocket::Bytes data, long) override {
        {
            std::lock_guard lock(mutex);
            read.append(data.begin(), data.end());
        }
        changed.notify_all();
        socket.readData(30, 0);
    }
    void socketDidDisconnect(AsyncSocket&, std::optional<std::error_code> error) override {
        std::lock_guard lock(mutex);
        disconnected = true;
        disconnectError = error;
        changed.notify_all();
    }
    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, condition);
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::string read;
    bool connected = false;
    bool disconnected = false;
    std::optional<std::error_code> disconnectError;
};

} // namespace

TEST_F(SocketTest, ATimerThatRanOutAsItsReadArrivedLeavesTheNextReadAlone) {
    EchoServer echo;
    auto reader = std::make_shared<ReadingOn>();
    queue.sync([&] {
        socket = std::make_shared<AsyncSocket>(queue, reader);
        ASSERT_FALSE(socket->connectTo("127.0.0.1", echo.port()));
    });
    ASSERT_TRUE(reader->waitFor([&] { return reader->connected; }));
    // The answer arrives in time, but the queue is busy until the read's time limit has passed
    // too: both are handled in the same turn, the read first.
    queue.sync([&] {
        socket->readData(0.2, 0);
        socket->writeData({'a'}, 5, 0);
        queue.async([] { std::this_thread::sleep_for(600ms); });
    });
    ASSERT_TRUE(reader->waitFor([&] { return reader->read == "a"; }));
    EXPECT_FALSE(reader->waitFor([&] { return reader->disconnected; }, 500ms))
        << "the next read was ended by the earlier read's timer";
    queue.sync([&] { socket->writeData({'b'}, 5, 0); });
    EXPECT_TRUE(reader->waitFor([&] { return reader->read == "ab"; }));
}

TEST_F(SocketTest, ATLSPeerThatNeverAnswersTheHandshakeIsLeftWithinTheReadsTimeLimit) {
    // Takes the connection, then waits for an HTTP head that a TLS hello never completes.
    OriginServer silent([](const ReceivedRequest&) { return Reply::noAnswer(); });
    queue.sync([&] {
        socket = std::make_shared<AsyncSocket>(queue, recorder);
        ASSERT_FALSE(socket->connectTo("127.0.0.1", silent.port()));
        socket->startTLS({true, "localhost"});
        socket->readData(0.3, 0);
    });
    ASSERT_TRUE(recorder->waitFor([&] { return recorder->disconnected; }));
    EXPECT_EQ(recorder->disconnectError, std::make_optional(make_error_code(AsyncSocket::Error::readTimeout)));
    EXPECT_FALSE(recorder->saw("secure"));
}

TEST_F(SocketTest, AWriteTimesOutWhenTheReaderStopsNotWhileItReadsSlowly) {
    constexpr std::size_t size = 16 * 1024 * 1024;
    constexpr double limit = 0.75;
    const int fd = connectTcp(listenOnLocalhost());
    ASSERT_GE(fd, 0);
    const int small = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(recorder->waitFor([&] { return !recorder->accepted.empty(); }));
    std::atomic<bool> drained{false};
    queue.sync([&] {
        auto& accepted = recorder->accepted.front();
        accepted->writeData(AsyncSocket::Bytes(size, 'z'), limit, 0);
        EXPECT_EQ(accepted->unsentBytes(), size);
        accepted->whenUnsentAtMost(0, [&] { drained = true; });
    });

    // About 8 MiB/s: the whole write takes far longer than its time limit, yet every few
    // milliseconds some of it goes.
    std::size_t total = 0;
    std::vector<char> buffer(64 * 1024);
    const auto start = std::chrono::steady_clock::now();
    while (total < size) {
        const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
        std::this_thread::sleep_until(start + std::chrono::microseconds(total / 8));
    }
    EXPECT_EQ(total, size);
    EXPECT_TRUE(recorder->waitFor([&] { return drained.load(); }));
    queue.sync([&] {
        EXPECT_FALSE(recorder->disconnected);
        EXPECT_EQ(recorder->accepted.front()->unsentBytes(), 0u);
        // A reader that stops altogether is left once the limit has passed without progress.
        recorder->accepted.front()->writeData(AsyncSocket::Bytes(size, 'z'), limit, 0);
    });
    ASSERT_TRUE(recorder->waitFor([&] { return recorder->disconnected; }));
    EXPECT_EQ(recorder->disconnectError, std::make_optional(make_error_code(AsyncSocket::Error::writeTimeout)));
    ::close(fd);
}

namespace {

// Per socket: the write tags in the order they were reported, and every byte read; reads on.
class PerSocket final : public AsyncSocket::Delegate {
public:
    void socketDidRead(AsyncSocket& socket, AsyncSocket::Bytes data, long) override {
        {
            std::lock_guard lock(mutex);
            read[&socket].append(data.begin(), data.end());
        }
        changed.notify_all();
        socket.readData(30, 0);
    }
    void socketDidWrite(AsyncSocket& socket, long tag) override {
        std::lock_guard lock(mutex);
        writeTags[&socket].push_back(tag);
    }
    void socketDidDisconnect(AsyncSocket&, std::optional<std::error_code>) override {
        std::lock_guard lock(mutex);
        ++disconnects;
        changed.notify_all();
    }
    bool waitFor(const std::function<bool()>& condition) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, condition);
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::map<const AsyncSocket*, std::string> read;
    std::map<const AsyncSocket*, std::vector<long>> writeTags;
    int disconnects = 0;
};

} // namespace

TEST_F(SocketTest, ManySocketsEachKeepTheOrderOfTheirWritesAndReads) {
    EchoServer echo;
    auto delegate = std::make_shared<PerSocket>();
    constexpr int socketCount = 16;
    constexpr int chunks = 40;
    std::vector<std::shared_ptr<AsyncSocket>> sockets;
    queue.sync([&] {
        for (int i = 0; i < socketCount; ++i) {
            sockets.push_back(std::make_shared<AsyncSocket>(queue, delegate));
            ASSERT_FALSE(sockets.back()->connectTo("127.0.0.1", echo.port()));
            sockets.back()->readData(30, 0);
        }
    });
    std::map<const AsyncSocket*, std::string> expected;
    // One task per chunk, so the chunks of a socket cross to its thread separately.
    for (int c = 0; c < chunks; ++c) {
        for (int i = 0; i < socketCount; ++i) {
            const auto text = std::to_string(i) + ":" + std::to_string(c) + std::string(static_cast<std::size_t>(c * 97), '.') + ";";
            expected[sockets[i].get()] += text;
            queue.async([&, i, c, text] { sockets[i]->writeData(AsyncSocket::Bytes(text.begin(), text.end()), 10, c); });
        }
    }
    ASSERT_TRUE(delegate->waitFor([&] { return delegate->read == expected; }));
    std::vector<long> inOrder(chunks);
    std::iota(inOrder.begin(), inOrder.end(), 0);
    queue.sync([&] {
        for (const auto& socket : sockets) {
            EXPECT_EQ(delegate->writeTags[socket.get()], inOrder);
            EXPECT_EQ(socket->unsentBytes(), 0u);
            EXPECT_TRUE(socket->isConnected());
            EXPECT_EQ(socket->connectedPort(), echo.port());
        }
        sockets.clear();
    });
    EXPECT_TRUE(echo.waitForNoOpenConnections());
    EXPECT_EQ(delegate->disconnects, 0);
}

namespace {

// A socket echoing through a queue that a test ends before it.
struct SocketLifetime : ::testing::Test {
    // Connects, sends `payload` and waits until some of it has come back.
    void connectAndEcho(AsyncSocket::Bytes payload) {
        queue->sync([&] {
            socket = std::make_shared<AsyncSocket>(*queue, delegate);
            ASSERT_FALSE(socket->connectTo("127.0.0.1", echo.port()));
            socket->readData(30, 0);
            socket->writeData(std::move(payload), 30, 0);
        });
        ASSERT_TRUE(delegate->waitFor([&] { return !delegate->read.empty(); }));
    }

    EchoServer echo;
    std::shared_ptr<PerSocket> delegate = std::make_shared<PerSocket>();
    std::unique_ptr<SerialQueue> queue = std::make_unique<SerialQueue>("short-lived queue");
    std::shared_ptr<AsyncSocket> socket;
};

} // namespace

TEST_F(SocketLifetime, ASocketThatOutlivesItsQueueEndsQuietly) {
    connectAndEcho(AsyncSocket::Bytes(4 * 1024 * 1024, 'q'));
    // The echo is still coming back when the queue goes: what its thread reports from now on
    // has nowhere to go and must not reach the freed queue.
    queue.reset();
    socket.reset();
    EXPECT_TRUE(echo.waitForNoOpenConnections());
}

TEST_F(SocketLifetime, ASocketDroppedInItsQueuesLastTaskIsClosed) {
    connectAndEcho({'x'});
    // The queue stops while the dropping task still runs: nothing posted after it runs there.
    std::promise<void> dropped;
    queue->async([&socket = socket, &dropped, &context = queue->context()] {
        socket.reset();
        dropped.set_value();
        while (!context.stopped()) std::this_thread::yield();
    });
    dropped.get_future().wait();
    queue.reset();
    EXPECT_TRUE(echo.waitForNoOpenConnections());
}
