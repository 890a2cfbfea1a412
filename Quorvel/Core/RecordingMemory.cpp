#include "Quorvel/Core/RecordingMemory.h"

#include "CoreTolvan/Util/AtomicFile.h"
#include "CoreTolvan/Util/MemoryHeadroom.h"

#include <algorithm>
#include <limits>

namespace Quorvel {

namespace {

constexpr std::uintmax_t mebibyte = std::uintmax_t(1) << 20;
constexpr std::uintmax_t unknown = std::numeric_limits<std::uintmax_t>::max();

std::uintmax_t share(std::uintmax_t total, std::uintmax_t percent) {
    return total / 100 * percent;
}

} // namespace

RecordingMemory::Reading RecordingMemory::readProcess() {
    // What bodies in flight have reserved is held, though not yet resident.
    return {CoreTolvan::memoryHeadroom(), CoreTolvan::residentBytes() + CoreTolvan::memorySetAside()};
}

RecordingMemory::RecordingMemory(Reader reader) : reader_(std::move(reader)) {}

RecordingMemory::Margins RecordingMemory::margins(const Reading& reading) {
    const std::uintmax_t total =
        reading.headroom > unknown - reading.resident ? unknown : reading.headroom + reading.resident;
    Margins margins;
    // Room for exchanges in flight (their bodies are held whole while they pass), for the flows
    // still recorded below it, and for the session written at quit to be read back in as much:
    // the restore reckons with a tenth more than the flows took, and room for the largest.
    margins.bodies = std::max(share(total, 40), 96 * mebibyte);
    margins.flows = std::max(share(total, 25), 48 * mebibyte);
    margins.resumeBodies = margins.bodies + share(total, 10);
    margins.resumeFlows = margins.flows + share(total, 10);
    return margins;
}

RecordingMemory::Level RecordingMemory::levelAfter(Level current, const Reading& reading) {
    if (reading.headroom == unknown) return Level::everything;
    const Margins m = margins(reading);
    auto below = [&](std::uintmax_t bodies, std::uintmax_t flows) {
        if (reading.headroom < flows) return Level::nothing;
        if (reading.headroom < bodies) return Level::withoutBodies;
        return Level::everything;
    };
    // Down at once; up only as far as the resume margins allow.
    const Level down = below(m.bodies, m.flows);
    const Level up = below(m.resumeBodies, m.resumeFlows);
    return std::max(down, std::min(current, up));
}

RecordingMemory::Level RecordingMemory::readNow(Clock::time_point now) {
    const Reading reading = reader_();
    reading_ = reading;
    level_ = levelAfter(level_, reading);
    lastReading_ = now;
    admitted_ = 0;
    const Margins m = margins(reading);
    // Half the way to the margin below the present level, in case all of it goes at once.
    const std::uintmax_t next = level_ == Level::everything ? m.bodies : level_ == Level::withoutBodies ? m.flows : 0;
    const std::uintmax_t distance = reading.headroom > next ? reading.headroom - next : 0;
    allowance_ = std::max(distance / 2, smallestAllowance);
    return level_;
}

std::uintmax_t RecordingMemory::roomForBody(std::uintmax_t wanted, Clock::time_point now) {
    const std::uintmax_t admittedWith = wanted > unknown - admitted_ ? unknown : admitted_ + wanted;
    if (!lastReading_ || now - *lastReading_ >= readingInterval || admittedWith >= allowance_) readNow(now);
    if (reading_.headroom == unknown) return unknown;
    const std::uintmax_t held = admitted_ + margins(reading_).flows;
    const std::uintmax_t room = reading_.headroom > held ? reading_.headroom - held : 0;
    if (room >= wanted) admitted_ += wanted;
    return room;
}

RecordingMemory::Level RecordingMemory::admit(std::uintmax_t bytes, Clock::time_point now) {
    admitted_ += bytes;
    if (!lastReading_ || now - *lastReading_ >= readingInterval || admitted_ >= allowance_) readNow(now);
    return level_;
}

} // namespace Quorvel
