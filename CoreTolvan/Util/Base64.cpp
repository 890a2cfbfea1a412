#include "CoreTolvan/Util/Base64.h"

#include <algorithm>
#include <array>

namespace CoreTolvan {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
    std::array<std::int8_t, 256> table {};
    for (auto& entry : table) entry = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr auto kDecode = makeDecodeTable();

} // namespace

std::string base64Encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(kAlphabet[(n >> 6) & 63]);
        out.push_back(kAlphabet[n & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t n = std::uint32_t(bytes[i]) << 16;
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.append("==");
    } else if (rest == 2) {
        const std::uint32_t n = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8);
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(kAlphabet[(n >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::string base64Encode(std::string_view bytes) {
    return base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> base64DecodeStrict(std::string_view text) {
    std::vector<std::uint8_t> out(Base64StrictDecoder::bytesFor(text.size()));
    Base64StrictDecoder decoder;
    const auto fed = decoder.feed(text, out.data());
    if (!fed.ok || !decoder.complete()) return std::nullopt;
    out.resize(fed.written);
    return out;
}

namespace {

// The bytes of one group of four characters, or nothing when it is not strict Base64; a group
// with padding may only be the last.
std::optional<std::size_t> decodeGroup(const char* group, std::uint8_t* out, bool& padded) {
    const int a = kDecode[static_cast<unsigned char>(group[0])];
    const int b = kDecode[static_cast<unsigned char>(group[1])];
    if (a < 0 || b < 0) return std::nullopt;
    if (group[2] == '=' && group[3] == '=') {
        if (b & 0x0f) return std::nullopt;
        out[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
        padded = true;
        return 1;
    }
    const int c = kDecode[static_cast<unsigned char>(group[2])];
    if (c < 0) return std::nullopt;
    if (group[3] == '=') {
        if (c & 0x03) return std::nullopt;
        out[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
        out[1] = static_cast<std::uint8_t>(((b & 0x0f) << 4) | (c >> 2));
        padded = true;
        return 2;
    }
    const int d = kDecode[static_cast<unsigned char>(group[3])];
    if (d < 0) return std::nullopt;
    out[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
    out[1] = static_cast<std::uint8_t>(((b & 0x0f) << 4) | (c >> 2));
    out[2] = static_cast<std::uint8_t>(((c & 0x03) << 6) | d);
    return 3;
}

} // namespace

Base64StrictDecoder::Fed Base64StrictDecoder::feed(std::string_view text, std::uint8_t* out) {
    Fed fed;
    const auto fail = [&] {
        failed_ = true;
        fed.ok = false;
        return fed;
    };
    if (failed_) return fail();
    while (fed.consumed < text.size()) {
        // Nothing may follow the padding.
        if (padded_) return fail();
        if (pendingCount_ == 0) {
            // Whole groups straight from the text, the common case: four characters of the
            // alphabet, without padding, checked at once.
            // Counted apart from `fed`, which the bytes written could otherwise alias.
            const auto* in = reinterpret_cast<const unsigned char*>(text.data());
            const unsigned char* const end = in + text.size();
            const unsigned char* group = in + fed.consumed;
            std::uint8_t* bytes = out + fed.written;
            while (end - group >= 4) {
                const int a = kDecode[group[0]];
                const int b = kDecode[group[1]];
                const int c = kDecode[group[2]];
                const int d = kDecode[group[3]];
                if ((a | b | c | d) < 0) break;
                bytes[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
                bytes[1] = static_cast<std::uint8_t>(((b & 0x0f) << 4) | (c >> 2));
                bytes[2] = static_cast<std::uint8_t>(((c & 0x03) << 6) | d);
                bytes += 3;
                group += 4;
            }
            fed.consumed = static_cast<std::size_t>(group - in);
            fed.written = static_cast<std::size_t>(bytes - out);
            // The rest: padding, a character outside the alphabet, or the last group.
            while (fed.consumed + 4 <= text.size() && !padded_) {
                const auto bytes = decodeGroup(text.data() + fed.consumed, out + fed.written, padded_);
                if (!bytes) {
                    std::copy_n(text.data() + fed.consumed, 4, pending_);
                    pendingCount_ = 4;
                    fed.consumed += 4;
                    return fail();
                }
                fed.written += *bytes;
                fed.consumed += 4;
            }
            if (fed.consumed == text.size() || padded_) continue;
        }
        pending_[pendingCount_++] = text[fed.consumed++];
        if (pendingCount_ < 4) continue;
        const auto bytes = decodeGroup(pending_, out + fed.written, padded_);
        if (!bytes) return fail();
        fed.written += *bytes;
        pendingCount_ = 0;
    }
    return fed;
}

} // namespace CoreTolvan
