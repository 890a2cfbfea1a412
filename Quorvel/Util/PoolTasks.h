#pragma once

#include <functional>

class QThreadPool;

namespace Quorvel {

// Starts `task` on the pool. A pool thread it may start makes its own wake-up (an eventfd for its
// event loop), and the event loop library ends the program when it cannot: while the process has
// no descriptor to spare, the task runs here, on the calling thread, instead.
void startOnPool(QThreadPool& pool, std::function<void()> task);

} // namespace Quorvel
