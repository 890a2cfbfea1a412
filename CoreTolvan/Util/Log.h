#pragma once

#include <functional>
#include <string_view>

namespace CoreTolvan {

// Writes one line to the system log at its default level, and to standard error when that is a terminal.
void log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Every line logged from now on is also handed to `observer` (on the logging thread), until it
// is replaced or cleared with an empty one. For tests that check what is logged.
void setLogObserver(std::function<void(std::string_view line)> observer);

} // namespace CoreTolvan
