// The codec and the handshake helpers over a real loopback TCP connection with a WebSocket
// implementation that is not ours (npm "ws", see tests/peers/websocket_peer.js), with the codec in
// each role.
#include "CoreTolvan/Proxy/WebSocketCodec.h"
#include "CoreTolvan/Proxy/WebSocketHandshake.h"
#include "tests/CoreTolvan/Proxy/WebSocketTestPeer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>

using namespace CoreTolvan;
using namespace std::chrono_literals;
using Bytes = WebSocketCodec::Bytes;
using Role = WebSocketCodec::Role;
using Handshake = WebSocketHandshake;
using TolvanTest::WebSocketTestPeer;

namespace {

constexpr auto waitLimit = 20s;

std::chrono::milliseconds leftUntil(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
}

int loopbackSocket() {
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

sockaddr_in loopbackAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    while (true) {
        const auto left = leftUntil(deadline);
        if (left.count() <= 0) return false;
        pollfd descriptor{fd, events, 0};
        const int result = poll(&descriptor, 1, static_cast<int>(left.count()));
        if (result > 0) return true;
        if (result < 0 && errno != EINTR) return false;
    }
}

int connectLoopback(std::uint16_t port) {
    const int fd = loopbackSocket();
    const auto address = loopbackAddress(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (!waitFor(fd, POLLOUT, std::chrono::steady_clock::now() + waitLimit) ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, std::string_view bytes) {
    const auto deadline = std::chrono::steady_clock::now() + waitLimit;
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        } else if (errno != EAGAIN || !waitFor(fd, POLLOUT, deadline)) {
            return false;
        }
    }
    return true;
}

// Reads until `complete` says the head is whole (or broken); returns everything read.
std::string readHead(int fd, const std::function<bool(std::string_view)>& complete) {
    const auto deadline = std::chrono::steady_clock::now() + waitLimit;
    std::string buffer;
    while (!complete(buffer)) {
        if (!waitFor(fd, POLLIN, deadline)) break;
        char chunk[4096];
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got == 0 || (got < 0 && errno != EAGAIN)) break;
        if (got > 0) buffer.append(chunk, static_cast<std::size_t>(got));
    }
    return buffer;
}

// One end of a live connection: a loopback socket driven by the codec under test.
class WireEnd {
public:
    WireEnd(int fd, WebSocketCodec::Options options) : fd_(fd), codec_(options) {}
    ~WireEnd() { ::close(fd_); }

    WebSocketCodec& codec() { return codec_; }
    bool ended() const { return ended_; }

    // Writes the codec's output and feeds it what arrives until `done` holds; false when that
    // did not happen in time or can no longer happen. Ends the sending side once the codec is done.
    bool pumpUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + waitLimit;
        while (true) {
            while (auto event = codec_.nextEvent()) events_.push_back(std::move(*event));
            if (codec_.hasOutput()) {
                const Bytes out = codec_.takeOutput();
                pending_.insert(pending_.end(), out.begin(), out.end());
            }
            // Once the codec is done and its last bytes are out, the transport ends from our side.
            if (codec_.isDone() && pending_.empty() && !shutDown_) {
                ::shutdown(fd_, SHUT_WR);
                shutDown_ = true;
            }
            if (done()) return true;
            short wanted = 0;
            if (!ended_) wanted |= POLLIN;
            if (written_ < pending_.size()) wanted |= POLLOUT;
            const auto left = leftUntil(deadline);
            if (wanted == 0 || left.count() <= 0) return false;
            pollfd descriptor{fd_, wanted, 0};
            if (poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) continue;
            if (descriptor.revents & POLLOUT) write();
            if (descriptor.revents & (POLLIN | POLLHUP | POLLERR)) read();
        }
    }

    std::optional<WebSocketCodec::Event> nextEvent() {
        if (!pumpUntil([&] { return !events_.empty(); })) return std::nullopt;
        auto event = std::move(events_.front());
        events_.pop_front();
        return event;
    }

    // Until everything the codec produced is written.
    bool flush() {
        return pumpUntil([&] { return pending_.empty(); });
    }

    // Until the peer has ended the TCP connection.
    bool waitForEnd() {
        return pumpUntil([&] { return ended_; });
    }

private:
    void write() {
        const ssize_t sent = ::send(fd_, pending_.data() + written_, pending_.size() - written_, MSG_NOSIGNAL);
        if (sent > 0) written_ += static_cast<std::size_t>(sent);
        if ((sent < 0 && errno != EAGAIN) || written_ == pending_.size()) {
            pending_.clear();
            written_ = 0;
        }
    }

    void read() {
        std::uint8_t chunk[65536];
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got > 0) {
            codec_.feed(std::span<const std::uint8_t>(chunk, static_cast<std::size_t>(got)));
        } else if (got == 0 || errno != EAGAIN) {
            ended_ = true;
            codec_.transportEnded();
        }
    }

    int fd_;
    WebSocketCodec codec_;
    std::deque<WebSocketCodec::Event> events_;
    Bytes pending_;
    std::size_t written_ = 0;
    bool ended_ = false;
    bool shutDown_ = false;
};

std::string describe(const WebSocketCodec::Event& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, WebSocketCodec::TextMessage>) {
                return "text of " + std::to_string(e.text.size()) + " bytes: " + e.text.substr(0, 80);
            } else if constexpr (std::is_same_v<T, WebSocketCodec::Close>) {
                return "close " + std::to_string(e.code) + " " + e.reason;
            } else if constexpr (std::is_same_v<T, WebSocketCodec::ProtocolError>) {
                return "protocol error " + std::to_string(e.code) + ": " + e.description;
            } else {
                return "event " + std::to_string(e.data.size()) + " bytes";
            }
        },
        event);
}

// The next event, which must be a `T`.
template <class T>
std::optional<T> next(WireEnd& end) {
    auto event = end.nextEvent();
    if (!event) {
        ADD_FAILURE() << "no event within the time limit";
        return std::nullopt;
    }
    if (auto* wanted = std::get_if<T>(&*event)) return std::move(*wanted);
    ADD_FAILURE() << "unexpected " << describe(*event);
    return std::nullopt;
}

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

std::string textOf(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

struct PeerSetup {
    std::vector<std::string> peerArguments;
    Handshake::Fields requestFields;   // when our codec is the client
    Handshake::Fields responseFields;  // when our codec is the server
    std::size_t maxMessageSize = 0;
};

class WebSocketWire : public ::testing::TestWithParam<Role> {
protected:
    bool ourClient() const { return GetParam() == Role::client; }

    // Connects the codec in the role under test with the peer in the other, through the real
    // handshake; the peer's greeting is the first message.
    void open() { open(PeerSetup()); }
    void open(const PeerSetup& setup) {
        WebSocketCodec::Options options;
        options.role = GetParam();
        if (setup.maxMessageSize) options.maxMessageSize = setup.maxMessageSize;
        int fd = -1;
        std::string leftover;
        if (ourClient()) {
            std::vector<std::string> arguments = {"server"};
            arguments.insert(arguments.end(), setup.peerArguments.begin(), setup.peerArguments.end());
            peer = std::make_unique<WebSocketTestPeer>(arguments);
            ASSERT_TRUE(peer->running()) << "cannot start node";
            const auto port = peer->waitForPort();
            ASSERT_NE(port, 0) << "the peer did not report its port";
            fd = connectLoopback(port);
            ASSERT_GE(fd, 0);
            const auto key = Handshake::generateKey();
            ASSERT_TRUE(key);
            const auto request =
                Handshake::clientRequest("/echo?x=1", "127.0.0.1:" + std::to_string(port), setup.requestFields, *key);
            ASSERT_TRUE(request);
            ASSERT_TRUE(sendAll(fd, *request));
            const auto head = readHead(fd, [](std::string_view b) {
                return Handshake::parseResponse(b).status != Handshake::Parsed<Handshake::Response>::Status::incomplete;
            });
            const auto parsed = Handshake::parseResponse(head);
            ASSERT_EQ(parsed.status, Handshake::Parsed<Handshake::Response>::Status::complete) << head;
            const auto error = Handshake::validateResponse(parsed.head, *key, setup.requestFields);
            ASSERT_FALSE(error) << Handshake::description(*error) << "\n" << head;
            response = parsed.head;
            leftover = head.substr(parsed.length);
        } else {
            const int listener = loopbackSocket();
            auto address = loopbackAddress(0);
            socklen_t length = sizeof address;
            ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            ASSERT_EQ(::listen(listener, 1), 0);
            ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
            std::vector<std::string> arguments = {"client", std::to_string(ntohs(address.sin_port))};
            arguments.insert(arguments.end(), setup.peerArguments.begin(), setup.peerArguments.end());
            peer = std::make_unique<WebSocketTestPeer>(arguments);
            ASSERT_TRUE(peer->running()) << "cannot start node";
            if (waitFor(listener, POLLIN, std::chrono::steady_clock::now() + waitLimit)) {
                fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            }
            ::close(listener);
            ASSERT_GE(fd, 0) << "the peer did not connect";
            const auto head = readHead(fd, [](std::string_view b) {
                return Handshake::parseRequest(b).status != Handshake::Parsed<Handshake::Request>::Status::incomplete;
            });
            const auto parsed = Handshake::parseRequest(head);
            if (parsed.status != Handshake::Parsed<Handshake::Request>::Status::complete) ::close(fd);
            ASSERT_EQ(parsed.status, Handshake::Parsed<Handshake::Request>::Status::complete) << head;
            const auto error = Handshake::validateRequest(parsed.head);
            if (error) ::close(fd);
            ASSERT_FALSE(error) << Handshake::description(*error) << "\n" << head;
            request = parsed.head;
            const auto key = Handshake::field(request.fields, "Sec-WebSocket-Key");
            ASSERT_TRUE(sendAll(fd, Handshake::serverResponse(*key, setup.responseFields)));
            leftover = head.substr(parsed.length);
        }
        end = std::make_unique<WireEnd>(fd, options);
        end->codec().feed(leftover);
        const auto greeting = next<WebSocketCodec::TextMessage>(*end);
        ASSERT_TRUE(greeting);
        ASSERT_EQ(greeting->text, "welcome");
    }

    std::unique_ptr<WebSocketTestPeer> peer;
    std::unique_ptr<WireEnd> end;
    Handshake::Request request;    // as the peer sent it, when it is the client
    Handshake::Response response;  // as the peer sent it, when it is the server
};

TEST_P(WebSocketWire, EchoesTextAndBinaryMessages) {
    ASSERT_NO_FATAL_FAILURE(open());
    using namespace std::string_literals;
    const std::vector<std::string> texts = {"hello", "", "grüße 🌍 ✓", "nul\0inside"s};
    Bytes everyByte;
    for (int i = 0; i < 256; ++i) everyByte.push_back(static_cast<std::uint8_t>(i));

    for (const auto& text : texts) ASSERT_TRUE(end->codec().sendText(text));
    ASSERT_TRUE(end->codec().sendBinary(everyByte));
    ASSERT_TRUE(end->codec().sendBinary({}));
    for (const auto& text : texts) {
        const auto echo = next<WebSocketCodec::TextMessage>(*end);
        ASSERT_TRUE(echo);
        EXPECT_EQ(echo->text, text);
    }
    auto binary = next<WebSocketCodec::BinaryMessage>(*end);
    ASSERT_TRUE(binary);
    EXPECT_EQ(binary->data, everyByte);
    binary = next<WebSocketCodec::BinaryMessage>(*end);
    ASSERT_TRUE(binary);
    EXPECT_TRUE(binary->data.empty());
}

TEST_P(WebSocketWire, FragmentedMessagesBothWays) {
    ASSERT_NO_FATAL_FAILURE(open());
    const std::string text = "fragmented grüße 🌍 over several frames";
    Bytes data;
    for (int i = 0; i < 1000; ++i) data.push_back(static_cast<std::uint8_t>(i * 7));

    // Ours, cut inside characters: the peer reassembles them and echoes whole messages.
    ASSERT_TRUE(end->codec().sendText(text, 5));
    ASSERT_TRUE(end->codec().sendBinary(data, 100));
    auto echo = next<WebSocketCodec::TextMessage>(*end);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->text, text);
    const auto binaryEcho = next<WebSocketCodec::BinaryMessage>(*end);
    ASSERT_TRUE(binaryEcho);
    EXPECT_EQ(binaryEcho->data, data);

    // The peer's, with a ping between the first and second frame, which we answer at once.
    ASSERT_TRUE(end->codec().sendText("cmd:fragment text 4 " + text));
    auto ping = next<WebSocketCodec::Ping>(*end);
    ASSERT_TRUE(ping);
    EXPECT_EQ(textOf(ping->data), "between");
    echo = next<WebSocketCodec::TextMessage>(*end);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->text, text);
    echo = next<WebSocketCodec::TextMessage>(*end);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->text, "pong:between");

    ASSERT_TRUE(end->codec().sendText("cmd:fragment binary 3 abcdefghij"));
    ASSERT_TRUE(next<WebSocketCodec::Ping>(*end));
    const auto binary = next<WebSocketCodec::BinaryMessage>(*end);
    ASSERT_TRUE(binary);
    EXPECT_EQ(textOf(binary->data), "abcdefghij");
    echo = next<WebSocketCodec::TextMessage>(*end);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->text, "pong:between");
}

TEST_P(WebSocketWire, LargeMessagesBothWays) {
    ASSERT_NO_FATAL_FAILURE(open());
    Bytes data(5 * 1024 * 1024 + 3);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 31) ^ (i >> 13));
    std::string text;
    while (text.size() < 3 * 1024 * 1024) text += "grüße 🌍 " + std::to_string(text.size()) + " ";

    ASSERT_TRUE(end->codec().sendBinary(data));
    ASSERT_TRUE(end->codec().sendText(text, 256 * 1024));
    const auto binary = next<WebSocketCodec::BinaryMessage>(*end);
    ASSERT_TRUE(binary);
    EXPECT_EQ(binary->data.size(), data.size());
    EXPECT_TRUE(binary->data == data);
    const auto echo = next<WebSocketCodec::TextMessage>(*end);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->text.size(), text.size());
    EXPECT_TRUE(echo->text == text);
}

TEST_P(WebSocketWire, PingsAreAnsweredBothWays) {
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(end->codec().sendPing(bytesOf("are you there")));
    const auto pong = next<WebSocketCodec::Pong>(*end);
    ASSERT_TRUE(pong);
    EXPECT_EQ(textOf(pong->data), "are you there");

    ASSERT_TRUE(end->codec().sendText("cmd:ping hello"));
    const auto ping = next<WebSocketCodec::Ping>(*end);
    ASSERT_TRUE(ping);
    EXPECT_EQ(textOf(ping->data), "hello");
    const auto reply = next<WebSocketCodec::TextMessage>(*end);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->text, "pong:hello");
}

TEST_P(WebSocketWire, WeStartTheCloseHandshake) {
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(end->codec().close(4001, "done here"));
    EXPECT_EQ(end->codec().state(), WebSocketCodec::State::closing);
    const auto close = next<WebSocketCodec::Close>(*end);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->code, 4001);
    EXPECT_EQ(close->reason, "done here");
    EXPECT_EQ(end->codec().state(), WebSocketCodec::State::closed);
    EXPECT_EQ(peer->waitForLine("\"close\""), R"({"event":"close","code":4001,"reason":"done here"})");
    EXPECT_TRUE(end->waitForEnd());
}

TEST_P(WebSocketWire, PeerStartsTheCloseHandshake) {
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(end->codec().sendText("cmd:close 4002 bye now"));
    const auto close = next<WebSocketCodec::Close>(*end);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->code, 4002);
    EXPECT_EQ(close->reason, "bye now");
    EXPECT_EQ(end->codec().state(), WebSocketCodec::State::closed);
    // Our answer carried the code back.
    EXPECT_TRUE(end->waitForEnd());
    EXPECT_EQ(peer->waitForLine("\"close\""), R"({"event":"close","code":4002,"reason":""})");
    EXPECT_TRUE(end->codec().isDone());
}

TEST_P(WebSocketWire, MessageOverTheLimitClosesWith1009) {
    PeerSetup setup;
    setup.maxMessageSize = 1000;
    ASSERT_NO_FATAL_FAILURE(open(setup));
    ASSERT_TRUE(end->codec().sendBinary(Bytes(1000, 1)));
    const auto fits = next<WebSocketCodec::BinaryMessage>(*end);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->data.size(), 1000u);
    ASSERT_TRUE(end->codec().sendBinary(Bytes(1001, 2)));
    const auto error = next<WebSocketCodec::ProtocolError>(*end);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 1009);
    EXPECT_EQ(end->codec().state(), WebSocketCodec::State::failed);
    EXPECT_TRUE(end->flush());
    const auto line = peer->waitForLine("\"close\"");
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("\"code\":1009"), std::string::npos) << *line;
}

TEST_P(WebSocketWire, PeerDroppingTheConnectionIsAnAbnormalClosure) {
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(end->codec().sendText("cmd:terminate"));
    const auto close = next<WebSocketCodec::Close>(*end);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->code, WebSocketCodec::abnormalClosure);
    EXPECT_EQ(end->codec().state(), WebSocketCodec::State::failed);
}

TEST_P(WebSocketWire, NegotiatesAnOfferedSubprotocol) {
    PeerSetup setup;
    if (ourClient()) {
        setup.peerArguments = {"--protocols", "superchat"};
        setup.requestFields = {{"Sec-WebSocket-Protocol", "chat, superchat"}};
        ASSERT_NO_FATAL_FAILURE(open(setup));
        EXPECT_EQ(Handshake::field(response.fields, "Sec-WebSocket-Protocol"), "superchat");
    } else {
        setup.peerArguments = {"--protocols", "chat"};
        setup.responseFields = {{"Sec-WebSocket-Protocol", "chat"}};
        ASSERT_NO_FATAL_FAILURE(open(setup));
        EXPECT_EQ(Handshake::field(request.fields, "Sec-WebSocket-Protocol"), "chat");
        // The peer would have failed the handshake had the answer lacked it.
        const auto line = peer->waitForLine("\"open\"");
        ASSERT_TRUE(line);
        EXPECT_NE(line->find("\"protocol\":\"chat\""), std::string::npos) << *line;
    }
    ASSERT_TRUE(end->codec().sendText("still talking"));
    const auto echo = next<WebSocketCodec::TextMessage>(*end);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->text, "still talking");
}

// Frames never carry compressed data: a compressed frame sets RSV1, which the codec refuses.
TEST_P(WebSocketWire, NeverNegotiatesCompression) {
    if (ourClient()) {
        // A peer that would compress, and a caller that passes a client's offer along.
        PeerSetup setup;
        setup.peerArguments = {"--deflate"};
        setup.requestFields = {{"Sec-WebSocket-Extensions", "permessage-deflate"}};
        ASSERT_NO_FATAL_FAILURE(open(setup));
        EXPECT_FALSE(Handshake::field(response.fields, "Sec-WebSocket-Extensions"));
    } else {
        // The peer offers compression.
        ASSERT_NO_FATAL_FAILURE(open());
        EXPECT_TRUE(Handshake::field(request.fields, "Sec-WebSocket-Extensions"));
        const auto line = peer->waitForLine("\"open\"");
        ASSERT_TRUE(line);
        EXPECT_NE(line->find("\"extensions\":\"\""), std::string::npos) << *line;
    }
    const std::string compressible(100000, 'a');
    ASSERT_TRUE(end->codec().sendText(compressible));
    const auto echo = next<WebSocketCodec::TextMessage>(*end);
    ASSERT_TRUE(echo);
    EXPECT_TRUE(echo->text == compressible);
}

INSTANTIATE_TEST_SUITE_P(Roles, WebSocketWire, ::testing::Values(Role::client, Role::server),
                         [](const ::testing::TestParamInfo<Role>& info) {
                             return info.param == Role::client ? std::string("OurClient") : std::string("OurServer");
                         });

} // namespace
