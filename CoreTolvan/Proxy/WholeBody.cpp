#include "CoreTolvan/Proxy/WholeBody.h"

#include "CoreTolvan/Util/MemoryHeadroom.h"

#include <sys/mman.h>

#include <algorithm>
#include <utility>

namespace CoreTolvan {

namespace {

constexpr std::size_t firstReservation = 1024 * 1024;
constexpr std::size_t reservationGrowth = 16;

// A large body is touched page by page as it fills; on big pages that is a few faults instead
// of thousands. Only advice: where the system does not follow it nothing changes.
void adviseHugePages(void* data, std::size_t size) {
    constexpr std::size_t hugePage = 2 * 1024 * 1024;
    if (size < 2 * hugePage) return;
    const auto start = (reinterpret_cast<std::uintptr_t>(data) + hugePage - 1) & ~(hugePage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(hugePage - 1);
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

} // namespace

WholeBody::WholeBody(WholeBody&& other) noexcept
    : bytes_(std::move(other.bytes_)), setAside_(std::exchange(other.setAside_, 0)) {
    other.bytes_.clear();
}

WholeBody& WholeBody::operator=(WholeBody&& other) noexcept {
    if (this == &other) return *this;
    takeBackSetAsideMemory(setAside_);
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
    setAside_ = std::exchange(other.setAside_, 0);
    return *this;
}

WholeBody::~WholeBody() {
    takeBackSetAsideMemory(setAside_);
}

std::optional<std::size_t> WholeBody::growthFor(std::size_t arriving, std::optional<std::uint64_t> announced) const {
    const std::size_t size = bytes_.size();
    const std::size_t needed = size + arriving;
    if (needed <= bytes_.capacity()) return std::nullopt;
    if (announced && *announced >= needed && !(size == 0 && *announced == needed)) {
        const std::size_t grown = size == 0 ? std::max(needed, firstReservation) : std::max(needed, reservationGrowth * size);
        return static_cast<std::size_t>(std::min<std::uint64_t>(*announced, grown));
    }
    // A first piece that is the whole body, or of a body of unknown length, is kept as it came.
    if (size == 0) return std::nullopt;
    return std::max(needed, 2 * bytes_.capacity());
}

void WholeBody::reserve(std::size_t capacity) {
    bytes_.reserve(capacity);
    adviseHugePages(bytes_.data(), bytes_.capacity());
    account();
}

void WholeBody::append(std::vector<std::uint8_t> piece) {
    if (bytes_.empty() && bytes_.capacity() < piece.size()) {
        bytes_ = std::move(piece);
    } else {
        bytes_.insert(bytes_.end(), piece.begin(), piece.end());
    }
    account();
}

void WholeBody::append(std::span<const std::uint8_t> piece) {
    if (bytes_.empty() && bytes_.capacity() < piece.size()) {
        bytes_.assign(piece.begin(), piece.end());
    } else {
        bytes_.insert(bytes_.end(), piece.begin(), piece.end());
    }
    account();
}

std::vector<std::uint8_t> WholeBody::take() {
    takeBackSetAsideMemory(std::exchange(setAside_, 0));
    auto bytes = std::move(bytes_);
    bytes_.clear();
    return bytes;
}

void WholeBody::account() {
    const std::size_t unwritten = bytes_.capacity() - bytes_.size();
    if (unwritten > setAside_) {
        setAsideMemory(unwritten - setAside_);
    } else if (unwritten < setAside_) {
        takeBackSetAsideMemory(setAside_ - unwritten);
    }
    setAside_ = unwritten;
}

} // namespace CoreTolvan
