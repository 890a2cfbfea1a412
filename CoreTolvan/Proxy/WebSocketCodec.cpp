#include "CoreTolvan/Proxy/WebSocketCodec.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace CoreTolvan {

namespace {

constexpr std::uint8_t opContinuation = 0x0;
constexpr std::uint8_t opText = 0x1;
constexpr std::uint8_t opBinary = 0x2;
constexpr std::uint8_t opClose = 0x8;
constexpr std::uint8_t opPing = 0x9;
constexpr std::uint8_t opPong = 0xA;

bool isControl(std::uint8_t opcode) {
    return (opcode & 0x8) != 0;
}

// Codes a close frame may carry (RFC 6455 section 7.4); 1004 is reserved, 1005, 1006 and 1015 are
// only ever reported locally.
bool isValidCloseCode(std::uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// For a lead byte: how many continuation bytes follow and the range the first of them must lie in,
// which rules out overlong forms, surrogates and code points above U+10FFFF.
bool utf8Lead(std::uint8_t byte, int& needed, std::uint8_t& lower, std::uint8_t& upper) {
    lower = 0x80;
    upper = 0xBF;
    if (byte >= 0xC2 && byte <= 0xDF) {
        needed = 1;
    } else if (byte == 0xE0) {
        needed = 2;
        lower = 0xA0;
    } else if (byte == 0xED) {
        needed = 2;
        upper = 0x9F;
    } else if (byte >= 0xE1 && byte <= 0xEF) {
        needed = 2;
    } else if (byte == 0xF0) {
        needed = 3;
        lower = 0x90;
    } else if (byte >= 0xF1 && byte <= 0xF3) {
        needed = 3;
    } else if (byte == 0xF4) {
        needed = 3;
        upper = 0x8F;
    } else {
        return false;
    }
    return true;
}

// Replaces each maximal ill-formed subsequence with U+FFFD, as the Unicode standard recommends.
std::string replacingInvalidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        auto byte = static_cast<std::uint8_t>(text[i++]);
        if (byte < 0x80) {
            out.push_back(static_cast<char>(byte));
            continue;
        }
        int needed = 0;
        std::uint8_t lower = 0, upper = 0;
        bool valid = utf8Lead(byte, needed, lower, upper);
        for (; valid && needed > 0; --needed) {
            if (i >= text.size()) {
                valid = false;
                break;
            }
            auto next = static_cast<std::uint8_t>(text[i]);
            if (next < lower || next > upper) {
                valid = false;
                break;
            }
            ++i;
            lower = 0x80;
            upper = 0xBF;
        }
        if (valid) {
            out.append(text.substr(start, i - start));
        } else {
            out.append("\xEF\xBF\xBD");
        }
    }
    return out;
}

// XORs `size` payload bytes with the key, `offset` being the position of the first byte in the payload.
void applyMask(std::uint8_t* data, std::size_t size, const std::array<std::uint8_t, 4>& key, std::uint64_t offset) {
    std::uint8_t k[8];
    for (std::size_t i = 0; i < 8; ++i) k[i] = key[(offset + i) & 3];
    std::size_t i = 0;
    if (size >= 8) {
        std::uint64_t wide;
        std::memcpy(&wide, k, 8);
        for (; i + 8 <= size; i += 8) {
            std::uint64_t chunk;
            std::memcpy(&chunk, data + i, 8);
            chunk ^= wide;
            std::memcpy(data + i, &chunk, 8);
        }
    }
    for (; i < size; ++i) data[i] ^= k[i & 3];
}

const std::uint8_t* asBytes(std::string_view text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

} // namespace

bool WebSocketCodec::Utf8Validator::isValid(std::string_view text) {
    Utf8Validator validator;
    return validator.consume(asBytes(text), text.size()) && validator.atBoundary();
}

bool WebSocketCodec::Utf8Validator::consume(const std::uint8_t* bytes, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
        if (needed_ == 0) {
            // Most text is ASCII: skip it a word at a time.
            while (i + 8 <= size) {
                std::uint64_t chunk;
                std::memcpy(&chunk, bytes + i, 8);
                if (chunk & 0x8080808080808080ULL) break;
                i += 8;
            }
            if (i >= size) break;
            const std::uint8_t byte = bytes[i++];
            if (byte < 0x80) continue;
            if (!utf8Lead(byte, needed_, lower_, upper_)) return false;
        } else {
            const std::uint8_t byte = bytes[i++];
            if (byte < lower_ || byte > upper_) return false;
            lower_ = 0x80;
            upper_ = 0xBF;
            --needed_;
        }
    }
    return true;
}

WebSocketCodec::WebSocketCodec(Options options) : options_(options) {}

WebSocketCodec::~WebSocketCodec() {
    // Masking keys are no secret once sent, but the unused ones are.
    std::fill(randomPool_.begin(), randomPool_.end(), 0);
}

void WebSocketCodec::feed(std::string_view bytes) {
    feed(std::span<const std::uint8_t>(asBytes(bytes), bytes.size()));
}

void WebSocketCodec::feed(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0 && (state_ == State::open || state_ == State::closing)) {
        if (phase_ == Phase::header) {
            const std::size_t want = headerSize_ < 2 ? 2 : headerLength();
            const std::size_t take = std::min(want - headerSize_, left);
            std::memcpy(header_.data() + headerSize_, p, take);
            headerSize_ += take;
            p += take;
            left -= take;
            if (headerSize_ < want) continue;
            if (want == 2) {
                if (!checkFirstBytes()) return;
                if (headerLength() > 2) continue;
            }
            if (!startFrame()) return;
        } else {
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(payloadLength_ - payloadRead_, left));
            if (!takePayload(p, take)) return;
            p += take;
            left -= take;
            if (payloadRead_ == payloadLength_ && !finishFrame()) return;
        }
    }
}

std::size_t WebSocketCodec::headerLength() const {
    const std::uint8_t length7 = header_[1] & 0x7F;
    std::size_t length = 2;
    if (length7 == 126) length += 2;
    if (length7 == 127) length += 8;
    if (header_[1] & 0x80) length += 4;
    return length;
}

bool WebSocketCodec::checkFirstBytes() {
    const std::uint8_t b0 = header_[0];
    const std::uint8_t b1 = header_[1];
    fin_ = (b0 & 0x80) != 0;
    opcode_ = b0 & 0x0F;
    masked_ = (b1 & 0x80) != 0;
    const std::uint8_t length7 = b1 & 0x7F;

    if (b0 & 0x70) {
        fail(protocolError, "Reserved bits set without a negotiated extension");
        return false;
    }
    switch (opcode_) {
    case opContinuation:
    case opText:
    case opBinary:
    case opClose:
    case opPing:
    case opPong:
        break;
    default:
        fail(protocolError, "Unknown opcode");
        return false;
    }
    if (isControl(opcode_)) {
        if (!fin_) {
            fail(protocolError, "Fragmented control frame");
            return false;
        }
        if (length7 > maxControlPayload) {
            fail(protocolError, "Control frame payload longer than 125 bytes");
            return false;
        }
    } else if (opcode_ == opContinuation && messageOpcode_ == 0) {
        fail(protocolError, "Continuation frame without a message to continue");
        return false;
    } else if (opcode_ != opContinuation && messageOpcode_ != 0) {
        fail(protocolError, "New data frame before the fragmented message ended");
        return false;
    }
    if (options_.role == Role::server && !masked_) {
        fail(protocolError, "Unmasked frame from a client");
        return false;
    }
    if (options_.role == Role::client && masked_) {
        fail(protocolError, "Masked frame from a server");
        return false;
    }
    return true;
}

bool WebSocketCodec::startFrame() {
    const std::uint8_t length7 = header_[1] & 0x7F;
    std::size_t offset = 2;
    std::uint64_t length = length7;
    if (length7 == 126) {
        length = (std::uint64_t{header_[2]} << 8) | header_[3];
        offset = 4;
    } else if (length7 == 127) {
        length = 0;
        for (std::size_t i = 0; i < 8; ++i) length = (length << 8) | header_[2 + i];
        offset = 10;
        if (length >> 63) {
            fail(protocolError, "Payload length with the most significant bit set");
            return false;
        }
    }
    if (!isControl(opcode_) && length > options_.maxMessageSize - messageSize_) {
        fail(messageTooBig, "Message exceeds the size limit");
        return false;
    }
    if (masked_) std::memcpy(maskKey_.data(), header_.data() + offset, 4);

    if (isControl(opcode_)) {
        controlPayload_.clear();
    } else if (opcode_ != opContinuation) {
        messageOpcode_ = opcode_;
        messageSize_ = 0;
        textMessage_.clear();
        binaryMessage_.clear();
        utf8_.reset();
    }
    headerSize_ = 0;
    phase_ = Phase::payload;
    payloadLength_ = length;
    payloadRead_ = 0;
    if (length == 0) return finishFrame();
    return true;
}

bool WebSocketCodec::takePayload(const std::uint8_t* bytes, std::size_t size) {
    std::uint8_t* target = nullptr;
    if (isControl(opcode_)) {
        controlPayload_.insert(controlPayload_.end(), bytes, bytes + size);
        target = controlPayload_.data() + controlPayload_.size() - size;
    } else if (messageOpcode_ == opText) {
        textMessage_.append(reinterpret_cast<const char*>(bytes), size);
        target = reinterpret_cast<std::uint8_t*>(textMessage_.data()) + textMessage_.size() - size;
    } else {
        binaryMessage_.insert(binaryMessage_.end(), bytes, bytes + size);
        target = binaryMessage_.data() + binaryMessage_.size() - size;
    }
    if (masked_) applyMask(target, size, maskKey_, payloadRead_);
    payloadRead_ += size;
    if (isControl(opcode_)) return true;
    messageSize_ += size;
    // Fail as soon as the text goes wrong rather than after the whole message arrived.
    if (messageOpcode_ == opText && !utf8_.consume(target, size)) {
        fail(invalidPayload, "Invalid UTF-8 in a text message");
        return false;
    }
    return true;
}

bool WebSocketCodec::finishFrame() {
    phase_ = Phase::header;
    switch (opcode_) {
    case opPing: {
        if (options_.answerPings && state_ == State::open &&
            !writeFrame(opPong, true, controlPayload_.data(), controlPayload_.size())) {
            return false;
        }
        events_.push_back(Ping{std::move(controlPayload_)});
        controlPayload_ = {};
        return true;
    }
    case opPong:
        events_.push_back(Pong{std::move(controlPayload_)});
        controlPayload_ = {};
        return true;
    case opClose:
        return finishCloseFrame();
    default:
        break;
    }
    if (!fin_) return true;
    if (messageOpcode_ == opText) {
        if (!utf8_.atBoundary()) {
            fail(invalidPayload, "Invalid UTF-8 in a text message");
            return false;
        }
        events_.push_back(TextMessage{std::move(textMessage_)});
        textMessage_ = {};
    } else {
        events_.push_back(BinaryMessage{std::move(binaryMessage_)});
        binaryMessage_ = {};
    }
    messageOpcode_ = 0;
    messageSize_ = 0;
    return true;
}

bool WebSocketCodec::finishCloseFrame() {
    Close received;
    if (controlPayload_.size() == 1) {
        fail(protocolError, "Close frame with a one-byte payload");
        return false;
    }
    if (controlPayload_.size() >= 2) {
        received.code = static_cast<std::uint16_t>((controlPayload_[0] << 8) | controlPayload_[1]);
        if (!isValidCloseCode(received.code)) {
            fail(protocolError, "Invalid close code");
            return false;
        }
        received.reason.assign(controlPayload_.begin() + 2, controlPayload_.end());
        if (!Utf8Validator::isValid(received.reason)) {
            fail(invalidPayload, "Invalid UTF-8 in a close reason");
            return false;
        }
    }
    if (state_ == State::open) {
        // Answer with the peer's code, as RFC 6455 section 5.5.1 suggests.
        std::uint8_t echo[2] = {static_cast<std::uint8_t>(received.code >> 8),
                                static_cast<std::uint8_t>(received.code & 0xFF)};
        const std::size_t echoSize = received.code == noStatusReceived ? 0 : 2;
        if (!writeFrame(opClose, true, echo, echoSize)) return false;
    }
    state_ = State::closed;
    events_.push_back(std::move(received));
    return false;
}

void WebSocketCodec::fail(std::uint16_t code, std::string description) {
    if (state_ == State::open) {
        Bytes payload = {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code & 0xFF)};
        payload.insert(payload.end(), description.begin(), description.end());
        if (payload.size() > maxControlPayload) payload.resize(maxControlPayload);
        // Writing fails only without a masking key; the codec has then failed and said why.
        if (!writeFrame(opClose, true, payload.data(), payload.size())) return;
    }
    state_ = State::failed;
    events_.push_back(ProtocolError{code, std::move(description)});
}

void WebSocketCodec::transportEnded() {
    if (state_ != State::open && state_ != State::closing) return;
    state_ = State::failed;
    events_.push_back(Close{abnormalClosure, {}});
}

std::optional<WebSocketCodec::Event> WebSocketCodec::nextEvent() {
    if (events_.empty()) return std::nullopt;
    Event event = std::move(events_.front());
    events_.pop_front();
    return event;
}

WebSocketCodec::Bytes WebSocketCodec::takeOutput() {
    Bytes out;
    out.swap(output_);
    return out;
}

bool WebSocketCodec::nextMaskKey(std::array<std::uint8_t, 4>& key) {
    if (randomUsed_ + key.size() > randomPool_.size()) {
        if (RAND_bytes(randomPool_.data(), static_cast<int>(randomPool_.size())) != 1) return false;
        randomUsed_ = 0;
    }
    std::memcpy(key.data(), randomPool_.data() + randomUsed_, key.size());
    std::fill_n(randomPool_.begin() + static_cast<std::ptrdiff_t>(randomUsed_), key.size(), 0);
    randomUsed_ += key.size();
    return true;
}

bool WebSocketCodec::writeFrame(std::uint8_t opcode, bool fin, const std::uint8_t* payload, std::size_t size) {
    const bool mask = options_.role == Role::client;
    std::uint8_t head[14];
    std::size_t headSize = 0;
    head[headSize++] = static_cast<std::uint8_t>((fin ? 0x80 : 0) | opcode);
    const std::uint8_t maskBit = mask ? 0x80 : 0;
    if (size < 126) {
        head[headSize++] = static_cast<std::uint8_t>(maskBit | size);
    } else if (size <= 0xFFFF) {
        head[headSize++] = maskBit | 126;
        head[headSize++] = static_cast<std::uint8_t>(size >> 8);
        head[headSize++] = static_cast<std::uint8_t>(size & 0xFF);
    } else {
        head[headSize++] = maskBit | 127;
        for (int shift = 56; shift >= 0; shift -= 8) {
            head[headSize++] = static_cast<std::uint8_t>((static_cast<std::uint64_t>(size) >> shift) & 0xFF);
        }
    }
    std::array<std::uint8_t, 4> key{};
    if (mask) {
        if (!nextMaskKey(key)) {
            state_ = State::failed;
            events_.push_back(ProtocolError{internalError, "Cannot generate a masking key"});
            return false;
        }
        std::memcpy(head + headSize, key.data(), key.size());
        headSize += key.size();
    }
    output_.reserve(output_.size() + headSize + size);
    output_.insert(output_.end(), head, head + headSize);
    if (size > 0) {
        output_.insert(output_.end(), payload, payload + size);
        if (mask) applyMask(output_.data() + output_.size() - size, size, key, 0);
    }
    return true;
}

bool WebSocketCodec::writeMessage(std::uint8_t opcode, const std::uint8_t* data, std::size_t size,
                                  std::size_t fragmentSize) {
    if (state_ != State::open) return false;
    if (fragmentSize == 0 || size <= fragmentSize) return writeFrame(opcode, true, data, size);
    for (std::size_t offset = 0; offset < size; offset += fragmentSize) {
        const std::size_t chunk = std::min(fragmentSize, size - offset);
        const bool last = offset + chunk == size;
        if (!writeFrame(offset == 0 ? opcode : opContinuation, last, data + offset, chunk)) return false;
    }
    return true;
}

bool WebSocketCodec::sendText(std::string_view text, std::size_t fragmentSize) {
    if (Utf8Validator::isValid(text)) return writeMessage(opText, asBytes(text), text.size(), fragmentSize);
    const std::string replaced = replacingInvalidUtf8(text);
    return writeMessage(opText, asBytes(replaced), replaced.size(), fragmentSize);
}

bool WebSocketCodec::sendBinary(std::span<const std::uint8_t> data, std::size_t fragmentSize) {
    return writeMessage(opBinary, data.data(), data.size(), fragmentSize);
}

bool WebSocketCodec::sendPing(std::span<const std::uint8_t> data) {
    if (state_ != State::open || data.size() > maxControlPayload) return false;
    return writeFrame(opPing, true, data.data(), data.size());
}

bool WebSocketCodec::sendPong(std::span<const std::uint8_t> data) {
    if (state_ != State::open || data.size() > maxControlPayload) return false;
    return writeFrame(opPong, true, data.data(), data.size());
}

bool WebSocketCodec::close(std::optional<std::uint16_t> code, std::string_view reason) {
    if (state_ != State::open) return false;
    Bytes payload;
    if (code && isValidCloseCode(*code)) {
        std::string text = Utf8Validator::isValid(reason) ? std::string(reason) : replacingInvalidUtf8(reason);
        if (text.size() > maxCloseReason) {
            std::size_t cut = maxCloseReason;
            while (cut > 0 && (static_cast<std::uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
            text.resize(cut);
        }
        payload.push_back(static_cast<std::uint8_t>(*code >> 8));
        payload.push_back(static_cast<std::uint8_t>(*code & 0xFF));
        payload.insert(payload.end(), text.begin(), text.end());
    }
    if (!writeFrame(opClose, true, payload.data(), payload.size())) return false;
    state_ = State::closing;
    return true;
}

} // namespace CoreTolvan
