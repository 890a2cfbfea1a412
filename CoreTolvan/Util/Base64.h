#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace CoreTolvan {

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64Encode(std::span<const std::uint8_t> bytes);
std::string base64Encode(std::string_view bytes);

// Strict decoding: the standard alphabet only, the length a multiple of four, padding only at the
// end and unused bits zero. Whitespace, line breaks, the URL-safe alphabet or a missing "=" give
// nothing, as the session and HAR readers require.
std::optional<std::vector<std::uint8_t>> base64DecodeStrict(std::string_view text);

// The same strict decoding a piece of text at a time, so that a long text is never held whole:
// the text it takes as a whole and the bytes it gives are those of base64DecodeStrict.
class Base64StrictDecoder {
public:
    // The most bytes `feed` writes for `characters` more characters.
    static constexpr std::size_t bytesFor(std::size_t characters) { return (characters + 3) / 4 * 3; }

    struct Fed {
        std::size_t written = 0;  // bytes written
        std::size_t consumed = 0; // characters taken
        bool ok = true;
    };
    // Writes the bytes of every group of four characters the text completes at `out`. Once the
    // text can no longer be strict Base64 the answer is not `ok`: `pending()` then holds the group
    // that failed and `consumed` counts the characters taken up to and with it, so that the text
    // fed so far is the Base64 of every byte written, then `pending()`, then the text from
    // `consumed` on. The decoder takes nothing more after that.
    Fed feed(std::string_view text, std::uint8_t* out);
    // Whether the text fed so far is strict Base64 as a whole.
    bool complete() const { return !failed_ && pendingCount_ == 0; }
    // The characters of a group begun and not completed (or of the group that failed).
    std::string_view pending() const { return {pending_, pendingCount_}; }

private:
    char pending_[4] = {};
    std::size_t pendingCount_ = 0;
    bool padded_ = false; // a group with padding was the last the text may hold
    bool failed_ = false;
};

} // namespace CoreTolvan
