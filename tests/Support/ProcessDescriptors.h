#pragma once

#include <cstddef>

#include <sys/types.h>

namespace TolvanTest {

// The descriptors a process holds open (this process when `pid` is 0).
std::size_t openDescriptorCount(pid_t pid = 0);
// Of those, the TCP connections that their peer has closed and the process still holds (CLOSE-WAIT).
std::size_t closeWaitCount(pid_t pid = 0);

} // namespace TolvanTest
