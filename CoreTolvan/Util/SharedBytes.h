#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

namespace CoreTolvan {

// Bytes held once and read by everyone who has them: a body goes from the engine to the
// recorded flows and back to the client's socket without a copy. They never change while
// shared; a holder that needs other bytes puts new ones in its place.
class SharedBytes {
public:
    using Bytes = std::vector<std::uint8_t>;

    SharedBytes() = default;
    // Takes the bytes without a copy.
    SharedBytes(Bytes bytes)
        : bytes_(bytes.empty() ? nullptr : std::make_shared<Bytes>(std::move(bytes))) {}
    SharedBytes(std::initializer_list<std::uint8_t> bytes) : SharedBytes(Bytes(bytes)) {}

    const Bytes& bytes() const { return bytes_ ? *bytes_ : none(); }
    operator const Bytes&() const { return bytes(); }
    // The bytes to keep past this holder's life; none when empty.
    const std::shared_ptr<const Bytes>& shared() const { return bytes_; }

    const std::uint8_t* data() const { return bytes().data(); }
    std::size_t size() const { return bytes_ ? bytes_->size() : 0; }
    bool empty() const { return size() == 0; }
    const std::uint8_t* begin() const { return data(); }
    const std::uint8_t* end() const { return data() + size(); }

    // The bytes as a vector of the caller's own: moved out when nobody else holds them.
    Bytes take() && {
        if (!bytes_) return {};
        auto held = std::move(bytes_);
        // Made non-const in the constructor: the only holder may have it.
        if (held.use_count() == 1) return std::move(const_cast<Bytes&>(*held));
        return *held;
    }

    friend bool operator==(const SharedBytes& a, const SharedBytes& b) { return a.bytes() == b.bytes(); }
    friend bool operator==(const SharedBytes& a, const Bytes& b) { return a.bytes() == b; }

private:
    static const Bytes& none() {
        static const Bytes empty;
        return empty;
    }

    std::shared_ptr<const Bytes> bytes_;
};

} // namespace CoreTolvan
