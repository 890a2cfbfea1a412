// The codec fed with hand-made frames: the RFC's own examples and malformed input. Its traffic
// with a real WebSocket implementation is in WebSocketCodecWireTest.cpp.
#include "CoreTolvan/Proxy/WebSocketCodec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

using namespace CoreTolvan;
using Bytes = WebSocketCodec::Bytes;
using Role = WebSocketCodec::Role;
using State = WebSocketCodec::State;

namespace {

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A frame as a peer sends it: `first` is the FIN, RSV and opcode byte; a client's frame is masked.
Bytes frame(std::uint8_t first, std::string_view payload, bool masked) {
    Bytes out = {first};
    const std::uint8_t maskBit = masked ? 0x80 : 0;
    if (payload.size() < 126) {
        out.push_back(static_cast<std::uint8_t>(maskBit | payload.size()));
    } else if (payload.size() <= 0xFFFF) {
        out.push_back(maskBit | 126);
        out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
    } else {
        out.push_back(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>((payload.size() >> shift) & 0xFF));
    }
    const std::uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
    if (masked) out.insert(out.end(), key, key + 4);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        out.push_back(static_cast<std::uint8_t>(payload[i]) ^ (masked ? key[i % 4] : 0));
    }
    return out;
}

struct WrittenFrame {
    std::uint8_t first = 0;
    bool masked = false;
    std::array<std::uint8_t, 4> key{};
    std::string payload;
};

// Splits what a codec wrote into frames and unmasks them, independently of the codec.
std::vector<WrittenFrame> splitFrames(const Bytes& bytes) {
    std::vector<WrittenFrame> frames;
    std::size_t i = 0;
    while (i + 2 <= bytes.size()) {
        WrittenFrame f;
        f.first = bytes[i];
        f.masked = (bytes[i + 1] & 0x80) != 0;
        std::uint64_t length = bytes[i + 1] & 0x7F;
        i += 2;
        const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (extra) {
            length = 0;
            for (std::size_t k = 0; k < extra; ++k) length = (length << 8) | bytes[i + k];
            i += extra;
        }
        if (f.masked) {
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(i), 4, f.key.begin());
            i += 4;
        }
        if (i + length > bytes.size()) {
            ADD_FAILURE() << "truncated frame";
            break;
        }
        for (std::uint64_t k = 0; k < length; ++k) {
            f.payload.push_back(static_cast<char>(bytes[i + k] ^ (f.masked ? f.key[k % 4] : 0)));
        }
        i += length;
        frames.push_back(std::move(f));
    }
    EXPECT_EQ(i, bytes.size()) << "bytes left after the last frame";
    return frames;
}

std::string printable(const std::string& data) {
    std::string out;
    for (unsigned char c : data) {
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            char buffer[5];
            std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
            out += buffer;
        }
    }
    return out;
}

std::string describe(const WebSocketCodec::Event& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, WebSocketCodec::TextMessage>) {
                return "text:" + printable(e.text);
            } else if constexpr (std::is_same_v<T, WebSocketCodec::BinaryMessage>) {
                return "binary:" + printable(std::string(e.data.begin(), e.data.end()));
            } else if constexpr (std::is_same_v<T, WebSocketCodec::Ping>) {
                return "ping:" + printable(std::string(e.data.begin(), e.data.end()));
            } else if constexpr (std::is_same_v<T, WebSocketCodec::Pong>) {
                return "pong:" + printable(std::string(e.data.begin(), e.data.end()));
            } else if constexpr (std::is_same_v<T, WebSocketCodec::Close>) {
                return "close:" + std::to_string(e.code) + ":" + printable(e.reason);
            } else {
                return "error:" + std::to_string(e.code);
            }
        },
        event);
}

std::vector<std::string> drain(WebSocketCodec& codec) {
    std::vector<std::string> events;
    while (auto event = codec.nextEvent()) events.push_back(describe(*event));
    return events;
}

std::vector<std::string> feedWhole(WebSocketCodec& codec, const Bytes& bytes) {
    codec.feed(bytes);
    return drain(codec);
}

std::vector<std::string> feedByteByByte(WebSocketCodec& codec, const Bytes& bytes) {
    for (std::uint8_t byte : bytes) codec.feed(std::span<const std::uint8_t>(&byte, 1));
    return drain(codec);
}

WebSocketCodec::Options options(Role role, std::size_t maxMessageSize = 0) {
    WebSocketCodec::Options o;
    o.role = role;
    if (maxMessageSize) o.maxMessageSize = maxMessageSize;
    return o;
}

} // namespace

// RFC 6455 section 5.7: frames and what they carry.
TEST(WebSocketCodec, DecodesTheRfcExamplesInAnySplit) {
    const std::string bytes256(256, '\x5a');
    const std::string bytes64k(65536, '\xa5');
    struct Row {
        const char* what;
        Role role;
        Bytes input;
        std::vector<std::string> events;
    };
    const std::vector<Row> rows = {
        {"unmasked text from a server", Role::client, hex("81 05 48 65 6c 6c 6f"), {"text:Hello"}},
        {"masked text from a client", Role::server, hex("81 85 37 fa 21 3d 7f 9f 4d 51 58"), {"text:Hello"}},
        {"fragmented text", Role::client, hex("01 03 48 65 6c 80 02 6c 6f"), {"text:Hello"}},
        {"unmasked ping", Role::client, hex("89 05 48 65 6c 6c 6f"), {"ping:Hello"}},
        {"masked pong", Role::server, hex("8a 85 37 fa 21 3d 7f 9f 4d 51 58"), {"pong:Hello"}},
        {"256-byte binary, 16-bit length", Role::client, concat({hex("82 7e 01 00"), bytesOf(bytes256)}),
         {"binary:" + printable(bytes256)}},
        {"64 KiB binary, 64-bit length", Role::client,
         concat({hex("82 7f 00 00 00 00 00 01 00 00"), bytesOf(bytes64k)}), {"binary:" + printable(bytes64k)}},
        {"empty text, then empty binary", Role::client, hex("81 00 82 00"), {"text:", "binary:"}},
        {"ping between fragments", Role::server,
         concat({frame(0x01, "Hel", true), frame(0x89, "p", true), frame(0x80, "lo", true)}), {"ping:p", "text:Hello"}},
        {"character cut across fragments", Role::server,
         concat({frame(0x01, "\xe2\x82", true), frame(0x00, "", true), frame(0x80, "\xac!", true)}),
         {"text:\\xe2\\x82\\xac!"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        WebSocketCodec whole(options(row.role));
        EXPECT_EQ(feedWhole(whole, row.input), row.events);
        WebSocketCodec split(options(row.role));
        EXPECT_EQ(feedByteByByte(split, row.input), row.events);
        EXPECT_EQ(split.state(), State::open);
    }
}

TEST(WebSocketCodec, AnswersPingsWithTheSameData) {
    WebSocketCodec server(options(Role::server));
    server.feed(hex("89 85 37 fa 21 3d 7f 9f 4d 51 58"));
    // The RFC's unmasked pong of "Hello".
    EXPECT_EQ(server.takeOutput(), hex("8a 05 48 65 6c 6c 6f"));

    WebSocketCodec client(options(Role::client));
    client.feed(hex("89 05 48 65 6c 6c 6f"));
    const auto frames = splitFrames(client.takeOutput());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].first, 0x8a);
    EXPECT_TRUE(frames[0].masked);
    EXPECT_EQ(frames[0].payload, "Hello");
}

TEST(WebSocketCodec, MalformedFramesFailWithTheRfcCloseCode) {
    struct Row {
        const char* what;
        Role role;
        Bytes input;
        std::uint16_t code;
        std::size_t maxMessageSize = 0;
        std::vector<std::string> before = {};
    };
    const bool m = true;  // masked, as a client sends
    std::vector<Row> rows = {
        {"RSV1 without extension", Role::server, frame(0xC1, "Hi", m), 1002},
        {"RSV2", Role::server, frame(0xA1, "Hi", m), 1002},
        {"RSV3", Role::server, frame(0x91, "Hi", m), 1002},
        {"RSV1 on a frame from a server", Role::client, frame(0xC2, "Hi", false), 1002},
        {"reserved data opcode 3", Role::server, frame(0x83, "", m), 1002},
        {"reserved control opcode 0xB", Role::server, frame(0x8B, "", m), 1002},
        {"fragmented ping", Role::server, frame(0x09, "p", m), 1002},
        {"fragmented close", Role::server, frame(0x08, "", m), 1002},
        {"ping of 126 bytes", Role::server, frame(0x89, std::string(126, 'p'), m), 1002},
        {"close with a one-byte payload", Role::server, frame(0x88, "\x03", m), 1002},
        {"close reason not UTF-8", Role::server, frame(0x88, "\x03\xe8\xff", m), 1007},
        {"unmasked frame from a client", Role::server, frame(0x81, "Hi", false), 1002},
        {"masked frame from a server", Role::client, frame(0x81, "Hi", true), 1002},
        {"continuation without a message", Role::server, frame(0x80, "x", m), 1002},
        {"continuation after a complete message", Role::server, concat({frame(0x81, "a", m), frame(0x80, "b", m)}),
         1002, 0, {"text:a"}},
        {"text inside a fragmented message", Role::server, concat({frame(0x01, "a", m), frame(0x81, "b", m)}), 1002},
        {"binary inside a fragmented text", Role::server, concat({frame(0x01, "a", m), frame(0x82, "b", m)}), 1002},
        {"byte 0xFF in text", Role::server, frame(0x81, "ok\xff", m), 1007},
        {"overlong NUL in text", Role::server, frame(0x81, "\xc0\x80", m), 1007},
        {"surrogate in text", Role::server, frame(0x81, "\xed\xa0\x80", m), 1007},
        {"code point above U+10FFFF", Role::server, frame(0x81, "\xf4\x90\x80\x80", m), 1007},
        {"text ending inside a character", Role::client, frame(0x81, "ok\xe2\x82", false), 1007},
        {"bad continuation byte across fragments", Role::server,
         concat({frame(0x01, "\xe2\x82", m), frame(0x80, "(", m)}), 1007},
        {"message ending inside a character across fragments", Role::server,
         concat({frame(0x01, "ok", m), frame(0x80, "\xe2", m)}), 1007},
        {"64-bit length with the top bit set", Role::server, hex("82 ff 80 00 00 00 00 00 00 00 01 02 03 04"), 1002},
        {"64-bit length beyond the limit", Role::client, hex("82 7f 00 00 00 01 00 00 00 00"), 1009},
        {"frame beyond a small limit", Role::server, frame(0x82, std::string(17, 'x'), m), 1009, 16},
        {"fragments adding up beyond a small limit", Role::server,
         concat({frame(0x02, std::string(10, 'x'), m), frame(0x80, std::string(10, 'x'), m)}), 1009, 16},
    };
    for (int code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000, 65535}) {
        const std::string payload = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
        rows.push_back({"close code not allowed on the wire", Role::server, frame(0x88, payload, m),
                        1002});
    }

    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        for (bool byteByByte : {false, true}) {
            SCOPED_TRACE(byteByByte ? "byte by byte" : "in one piece");
            WebSocketCodec codec(options(row.role, row.maxMessageSize));
            auto events = byteByByte ? feedByteByByte(codec, row.input) : feedWhole(codec, row.input);
            auto expected = row.before;
            expected.push_back("error:" + std::to_string(row.code));
            EXPECT_EQ(events, expected);
            EXPECT_EQ(codec.state(), State::failed);
            EXPECT_TRUE(codec.isDone());

            // The peer is told why, in a close frame masked as the role requires.
            const auto frames = splitFrames(codec.takeOutput());
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].first, 0x88);
            EXPECT_EQ(frames[0].masked, row.role == Role::client);
            ASSERT_GE(frames[0].payload.size(), 2u);
            EXPECT_EQ((static_cast<std::uint8_t>(frames[0].payload[0]) << 8) | static_cast<std::uint8_t>(frames[0].payload[1]),
                      row.code);
            EXPECT_LE(frames[0].payload.size(), 125u);

            // Nothing after the failure is read or answered.
            codec.feed(row.role == Role::server ? frame(0x89, "late", true) : frame(0x89, "late", false));
            EXPECT_TRUE(drain(codec).empty());
            EXPECT_FALSE(codec.hasOutput());
            EXPECT_FALSE(codec.sendText("more"));
        }
    }
}

TEST(WebSocketCodec, AllowedCloseCodesAreAcceptedAndEchoed) {
    for (int code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 3000, 4999}) {
        SCOPED_TRACE(code);
        WebSocketCodec codec(options(Role::server));
        const std::string payload = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
        EXPECT_EQ(feedWhole(codec, frame(0x88, payload + "why", true)),
                  std::vector<std::string>{"close:" + std::to_string(code) + ":why"});
        const auto frames = splitFrames(codec.takeOutput());
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].payload, payload);
        EXPECT_EQ(codec.state(), State::closed);
    }
}

TEST(WebSocketCodec, PeerStartsTheCloseHandshake) {
    WebSocketCodec codec(options(Role::server));
    // A frame after the close is ignored, even in the same read.
    const Bytes input = concat({frame(0x81, "last", true), frame(0x88, "\x03\xe8" "bye", true), frame(0x81, "x", true)});
    EXPECT_EQ(feedWhole(codec, input), (std::vector<std::string>{"text:last", "close:1000:bye"}));
    EXPECT_EQ(codec.state(), State::closed);
    EXPECT_TRUE(codec.isDone());
    EXPECT_EQ(codec.takeOutput(), hex("88 02 03 e8"));
    EXPECT_FALSE(codec.sendText("too late"));
    EXPECT_FALSE(codec.close());
    EXPECT_FALSE(codec.hasOutput());
    codec.transportEnded();
    EXPECT_TRUE(drain(codec).empty());

    // A close without a code is reported as 1005 and answered without one.
    WebSocketCodec bare(options(Role::client));
    EXPECT_EQ(feedWhole(bare, hex("88 00")), std::vector<std::string>{"close:1005:"});
    const auto frames = splitFrames(bare.takeOutput());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].first, 0x88);
    EXPECT_EQ(frames[0].payload, "");
}

TEST(WebSocketCodec, WeStartTheCloseHandshake) {
    WebSocketCodec codec(options(Role::server));
    ASSERT_TRUE(codec.close(4000, "done"));
    EXPECT_EQ(codec.takeOutput(), concat({hex("88 06 0f a0"), bytesOf("done")}));
    EXPECT_EQ(codec.state(), State::closing);
    EXPECT_FALSE(codec.isDone());
    EXPECT_FALSE(codec.sendText("after close"));
    EXPECT_FALSE(codec.sendPing());
    EXPECT_FALSE(codec.close());

    // Until the peer's close arrives its messages still count, but pings get no answer.
    EXPECT_EQ(feedWhole(codec, concat({frame(0x81, "in flight", true), frame(0x89, "p", true)})),
              (std::vector<std::string>{"text:in flight", "ping:p"}));
    EXPECT_FALSE(codec.hasOutput());
    EXPECT_EQ(feedWhole(codec, frame(0x88, "\x0f\xa0", true)), std::vector<std::string>{"close:4000:"});
    EXPECT_EQ(codec.state(), State::closed);
    EXPECT_FALSE(codec.hasOutput());

    // A protocol error after our close sends no second close frame.
    WebSocketCodec failing(options(Role::server));
    failing.close();
    failing.takeOutput();
    EXPECT_EQ(feedWhole(failing, frame(0x83, "", true)), std::vector<std::string>{"error:1002"});
    EXPECT_FALSE(failing.hasOutput());
}

TEST(WebSocketCodec, TransportEndingEarlyIsAnAbnormalClosure) {
    for (bool closing : {false, true}) {
        WebSocketCodec codec(options(Role::client));
        if (closing) codec.close();
        codec.feed(hex("81 05 48 65"));  // half a frame
        codec.transportEnded();
        EXPECT_EQ(drain(codec), std::vector<std::string>{"close:1006:"});
        EXPECT_EQ(codec.state(), State::failed);
    }
}

TEST(WebSocketCodec, ClientFramesAreMaskedWithFreshKeys) {
    WebSocketCodec codec(options(Role::client));
    const std::string big(70000, 'b');
    ASSERT_TRUE(codec.sendText("hello"));
    ASSERT_TRUE(codec.sendText("hello"));
    ASSERT_TRUE(codec.sendBinary(bytesOf(big)));
    const Bytes out = codec.takeOutput();
    const auto frames = splitFrames(out);
    ASSERT_EQ(frames.size(), 3u);
    for (const auto& f : frames) EXPECT_TRUE(f.masked);
    EXPECT_EQ(frames[0].payload, "hello");
    EXPECT_EQ(frames[1].payload, "hello");
    EXPECT_NE(frames[0].key, frames[1].key);
    EXPECT_EQ(frames[2].first, 0x82);
    EXPECT_EQ(frames[2].payload, big);
    // The payload on the wire is not the plain text.
    EXPECT_NE(std::string(out.begin() + 6, out.begin() + 11), "hello");

    WebSocketCodec server(options(Role::server));
    server.sendText("hello");
    EXPECT_EQ(server.takeOutput(), hex("81 05 68 65 6c 6c 6f"));
}

TEST(WebSocketCodec, SendsFragmentedMessages) {
    WebSocketCodec codec(options(Role::server));
    ASSERT_TRUE(codec.sendText("abcdefg", 3));
    ASSERT_TRUE(codec.sendBinary(bytesOf("xyz"), 3));
    const auto frames = splitFrames(codec.takeOutput());
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].first, 0x01);
    EXPECT_EQ(frames[0].payload, "abc");
    EXPECT_EQ(frames[1].first, 0x00);
    EXPECT_EQ(frames[1].payload, "def");
    EXPECT_EQ(frames[2].first, 0x80);
    EXPECT_EQ(frames[2].payload, "g");
    EXPECT_EQ(frames[3].first, 0x82);  // no longer than one fragment: one frame
}

TEST(WebSocketCodec, OutgoingTextAndCloseFramesStayValid) {
    WebSocketCodec codec(options(Role::server));
    ASSERT_TRUE(codec.sendText("a\xff" "b\xe2\x82"));
    auto frames = splitFrames(codec.takeOutput());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, "a\xef\xbf\xbd" "b\xef\xbf\xbd");

    EXPECT_FALSE(codec.sendPing(bytesOf(std::string(126, 'p'))));
    EXPECT_TRUE(codec.sendPing(bytesOf(std::string(125, 'p'))));
    codec.takeOutput();

    // 100 three-byte characters: the reason is cut to 123 bytes at a character boundary.
    std::string reason;
    for (int i = 0; i < 100; ++i) reason += "\xe2\x82\xac";
    ASSERT_TRUE(codec.close(1001, reason));
    frames = splitFrames(codec.takeOutput());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, "\x03\xe9" + reason.substr(0, 123));

    for (std::optional<std::uint16_t> code : {std::optional<std::uint16_t>(), std::optional<std::uint16_t>(1005),
                                              std::optional<std::uint16_t>(1006), std::optional<std::uint16_t>(999)}) {
        WebSocketCodec other(options(Role::server));
        ASSERT_TRUE(other.close(code, "ignored"));
        EXPECT_EQ(other.takeOutput(), hex("88 00"));
    }
}
