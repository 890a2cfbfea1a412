#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace TolvanTest {

// Collects every line the engine logs while it lives.
class LogRecorder {
public:
    LogRecorder();
    ~LogRecorder();
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    std::vector<std::string> lines() const;
    // Every line joined, one per line.
    std::string text() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

} // namespace TolvanTest
