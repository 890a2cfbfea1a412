#pragma once

#include "CoreTolvan/Proxy/WholeBody.h"
#include "CoreTolvan/Util/SharedBytes.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

namespace CoreTolvan {

// What passed of a response body that is not held whole for the rules (one streamed to its
// client, one cut short while it was gathered): it grows on the proxy queue as the body arrives,
// while within what its flow may keep, and may be read from any thread meanwhile. Let go, it
// frees what it held and keeps nothing more; its flow then keeps the body as streamed.
class ArrivingBody {
public:
    // Why nothing more is kept: the body grew past what its flow may keep (the stream threshold),
    // memory could not be spared for it, or nobody is left to read it (its flow was dropped).
    enum class LetGoReason { threshold, wantOfMemory, unread };

    explicit ArrivingBody(WholeBody bytes = {});

    // Bytes kept so far; 0 once let go. Any thread.
    std::size_t size() const { return size_.load(std::memory_order_acquire); }
    bool isLetGo() const { return letGoReason().has_value(); }
    // The reason it was first let go for; none while it keeps or once taken.
    std::optional<LetGoReason> letGoReason() const;

    // Proxy queue: the growth of WholeBody, and the bytes. Nothing is kept once let go or taken.
    std::optional<std::size_t> growthFor(std::size_t arriving, std::optional<std::uint64_t> announced) const;
    void reserve(std::size_t capacity);
    void append(std::span<const std::uint8_t> piece);

    // Any thread: nothing more is kept, and what was is freed at once. A later call keeps the
    // first reason.
    void letGo(LetGoReason reason);
    // Any thread: a copy of what has arrived, or once taken the bytes taken, shared: a reader
    // between the take and the end of its flow still has all that arrived. None once let go.
    std::optional<SharedBytes> snapshot() const;
    // Any thread: the bytes, without a copy where the buffer holds little room unused; none when
    // they were let go or taken before. Nothing more is kept afterwards; what was taken stays
    // readable (snapshot, size) until let go.
    std::optional<SharedBytes> take();

private:
    enum class Phase { keeping, letGo, taken };

    mutable std::mutex mutex_;
    WholeBody bytes_;              // guarded by mutex_
    SharedBytes taken_;            // guarded by mutex_
    Phase phase_ = Phase::keeping; // guarded by mutex_
    LetGoReason reason_ = LetGoReason::unread; // guarded by mutex_; read once let go
    std::atomic<std::size_t> size_{0};
};

} // namespace CoreTolvan
