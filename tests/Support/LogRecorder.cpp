/*
 * Registers an observer that appends each log line under a mutex, so that one thread can log while
 * another copies the lines out, and clears the observer on destruction.
 */
#include "tests/Support/LogRecorder.h"

#include "CoreTolvan/Util/Log.h"

namespace TolvanTest {

LogRecorder::LogRecorder() {
    CoreTolvan::setLogObserver([this](std::string_view line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    });
}

LogRecorder::~LogRecorder() {
    CoreTolvan::setLogObserver({});
}

std::vector<std::string> LogRecorder::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::string LogRecorder::text() const {
    std::string all;
    for (const auto& line : lines()) all.append(line).append("\n");
    return all;
}

} // namespace TolvanTest
