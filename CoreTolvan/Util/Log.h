#pragma once

namespace CoreTolvan {

// Writes one line to the system log at its default level, and to standard error when that is a terminal.
void log(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace CoreTolvan
