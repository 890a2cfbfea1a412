#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace CoreTolvan {

// One end of a WebSocket connection (RFC 6455 framing, no extensions) without any I/O: the owner
// feeds it the bytes that arrive, takes the events it yields and writes out the bytes it produces
// (`takeOutput`) after every call that may have produced some.
class WebSocketCodec {
public:
    using Bytes = std::vector<std::uint8_t>;

    // A server expects masked frames and sends unmasked ones; a client masks every frame it sends
    // with a fresh random key and expects unmasked frames.
    enum class Role { client, server };

    enum class State {
        open,     // messages flow both ways
        closing,  // our close frame is queued; waiting for the peer's
        closed,   // both close frames crossed: end the transport once the output is written
        failed,   // protocol error or transport lost; the output holds at most our close frame
    };

    struct Options {
        Role role = Role::server;
        // Largest data message accepted, fragments added up; a longer one fails with 1009.
        std::size_t maxMessageSize = 64 * 1024 * 1024;
        // Answer each ping with a pong carrying the same data.
        bool answerPings = true;
    };

    // Close codes (RFC 6455 section 7.4.1) the codec itself uses.
    static constexpr std::uint16_t normalClosure = 1000;
    static constexpr std::uint16_t protocolError = 1002;
    static constexpr std::uint16_t noStatusReceived = 1005;
    static constexpr std::uint16_t abnormalClosure = 1006;
    static constexpr std::uint16_t invalidPayload = 1007;
    static constexpr std::uint16_t messageTooBig = 1009;
    static constexpr std::uint16_t internalError = 1011;

    static constexpr std::size_t maxControlPayload = 125;
    static constexpr std::size_t maxCloseReason = 123;

    struct TextMessage {
        std::string text;  // valid UTF-8
    };
    struct BinaryMessage {
        Bytes data;
    };
    struct Ping {
        Bytes data;
    };
    struct Pong {
        Bytes data;
    };
    // The peer's close frame, or the end of the transport before one (`abnormalClosure`).
    // `code` is `noStatusReceived` when the frame carried none.
    struct Close {
        std::uint16_t code = noStatusReceived;
        std::string reason;
    };
    // The peer broke the protocol: the codec queued a close frame with `code` (unless its own close
    // was already out) and failed; later input is ignored.
    struct ProtocolError {
        std::uint16_t code = protocolError;
        std::string description;
    };
    using Event = std::variant<TextMessage, BinaryMessage, Ping, Pong, Close, ProtocolError>;

    explicit WebSocketCodec(Options options);
    ~WebSocketCodec();
    WebSocketCodec(const WebSocketCodec&) = delete;
    WebSocketCodec& operator=(const WebSocketCodec&) = delete;
    WebSocketCodec(WebSocketCodec&&) = default;
    WebSocketCodec& operator=(WebSocketCodec&&) = default;

    // Takes bytes from the peer in any split. Ignored once the codec is closed or failed.
    void feed(std::span<const std::uint8_t> bytes);
    void feed(std::string_view bytes);
    // The transport ended: unless the close handshake completed, yields a `Close` with
    // `abnormalClosure` and fails.
    void transportEnded();

    // The oldest event not yet taken.
    std::optional<Event> nextEvent();

    // Queue a message, in frames of at most `fragmentSize` payload bytes when that is not 0.
    // Text that is not valid UTF-8 has each bad sequence replaced with U+FFFD, since the peer must
    // fail a connection that carries it. False (nothing queued) unless the codec is open.
    bool sendText(std::string_view text, std::size_t fragmentSize = 0);
    bool sendBinary(std::span<const std::uint8_t> data, std::size_t fragmentSize = 0);
    // False when not open or the data is longer than `maxControlPayload`.
    bool sendPing(std::span<const std::uint8_t> data = {});
    bool sendPong(std::span<const std::uint8_t> data = {});
    // Starts the close handshake. A code that may not travel in a close frame (absent, 1005, 1006,
    // 1015, reserved or out of range) sends a close frame without a code and reason; the reason is
    // cut to `maxCloseReason` bytes at a character boundary. False unless the codec is open.
    bool close(std::optional<std::uint16_t> code = normalClosure, std::string_view reason = {});

    bool hasOutput() const { return !output_.empty(); }
    // The bytes to write to the peer, in order; the codec forgets them.
    Bytes takeOutput();

    State state() const { return state_; }
    Role role() const { return options_.role; }
    // Closed or failed: nothing more will be read or sent; end the transport after writing the output.
    bool isDone() const { return state_ == State::closed || state_ == State::failed; }

private:
    enum class Phase { header, payload };

    // Incremental UTF-8 check of a text message that may arrive in pieces.
    class Utf8Validator {
    public:
        static bool isValid(std::string_view text);
        bool consume(const std::uint8_t* bytes, std::size_t size);
        bool atBoundary() const { return needed_ == 0; }
        void reset() { needed_ = 0; }

    private:
        int needed_ = 0;
        std::uint8_t lower_ = 0x80;
        std::uint8_t upper_ = 0xBF;
    };

    std::size_t headerLength() const;
    bool checkFirstBytes();
    bool startFrame();
    bool takePayload(const std::uint8_t* bytes, std::size_t size);
    bool finishFrame();
    bool finishCloseFrame();
    void fail(std::uint16_t code, std::string description);

    bool writeFrame(std::uint8_t opcode, bool fin, const std::uint8_t* payload, std::size_t size);
    bool writeMessage(std::uint8_t opcode, const std::uint8_t* data, std::size_t size, std::size_t fragmentSize);
    bool nextMaskKey(std::array<std::uint8_t, 4>& key);

    Options options_;
    State state_ = State::open;
    std::deque<Event> events_;
    Bytes output_;

    // The frame being read.
    Phase phase_ = Phase::header;
    std::array<std::uint8_t, 14> header_{};
    std::size_t headerSize_ = 0;
    bool fin_ = false;
    std::uint8_t opcode_ = 0;
    bool masked_ = false;
    std::array<std::uint8_t, 4> maskKey_{};
    std::uint64_t payloadLength_ = 0;
    std::uint64_t payloadRead_ = 0;
    Bytes controlPayload_;

    // The data message being read, possibly over several frames; its opcode is 0 between messages.
    std::uint8_t messageOpcode_ = 0;
    std::size_t messageSize_ = 0;
    std::string textMessage_;
    Bytes binaryMessage_;
    Utf8Validator utf8_;

    // Random bytes for client masking keys, drawn from the CSPRNG in batches.
    std::array<std::uint8_t, 256> randomPool_{};
    std::size_t randomUsed_ = 256;
};

} // namespace CoreTolvan
