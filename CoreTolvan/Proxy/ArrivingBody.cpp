/*
 * Collects body bytes under one mutex and moves through phases: keeping, then taken or let go,
 * with letting go also possible after a take. Only the keeping phase accepts bytes. The size is
 * mirrored in an atomic, so it can be read without the lock.
 */
#include "CoreTolvan/Proxy/ArrivingBody.h"

#include <utility>

namespace CoreTolvan {

// size_ may read bytes_ because bytes_ is declared, and so initialized, before it.
ArrivingBody::ArrivingBody(WholeBody bytes) : bytes_(std::move(bytes)), size_(bytes_.size()) {}

std::optional<ArrivingBody::LetGoReason> ArrivingBody::letGoReason() const {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::letGo) return std::nullopt;
    return reason_;
}

std::optional<std::size_t> ArrivingBody::growthFor(std::size_t arriving, std::optional<std::uint64_t> announced) const {
    std::lock_guard lock(mutex_);
    return bytes_.growthFor(arriving, announced);
}

void ArrivingBody::reserve(std::size_t capacity) {
    std::lock_guard lock(mutex_);
    // Without the phase check, a late call would allocate again for bytes that append then drops.
    if (phase_ == Phase::keeping) bytes_.reserve(capacity);
}

void ArrivingBody::append(std::span<const std::uint8_t> piece) {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::keeping) return;
    bytes_.append(piece);
    size_.store(bytes_.size(), std::memory_order_release);
}

void ArrivingBody::letGo(LetGoReason reason) {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::letGo) return;
    phase_ = Phase::letGo;
    reason_ = reason;
    bytes_ = WholeBody();
    taken_ = SharedBytes();
    size_.store(0, std::memory_order_release);
}

std::optional<SharedBytes> ArrivingBody::snapshot() const {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::taken) return taken_;
    if (phase_ != Phase::keeping) return std::nullopt;
    // Copied under the lock, as a later append may move the buffer.
    SharedBytes::Bytes copy = bytes_.bytes();
    return SharedBytes(std::move(copy));
}

std::optional<SharedBytes> ArrivingBody::take() {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::keeping) return std::nullopt;
    // size_ is left alone, so size() still reports the bytes taken.
    phase_ = Phase::taken;
    auto bytes = bytes_.take();
    // A buffer grown by doubling may hold as much room again as bytes: kept for good with its
    // flow, that room would be held for nothing.
    if (bytes.capacity() - bytes.size() > bytes.size() / 8 + 4096) bytes.shrink_to_fit();
    taken_ = SharedBytes(std::move(bytes));
    return taken_;
}

} // namespace CoreTolvan
