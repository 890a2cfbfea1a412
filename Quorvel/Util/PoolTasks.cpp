/*
 * Opens and closes a throwaway eventfd to decide whether a task goes to the pool or runs inline.
 */
#include "Quorvel/Util/PoolTasks.h"

#include <QThreadPool>

#include <sys/eventfd.h>
#include <unistd.h>

namespace Quorvel {

void startOnPool(QThreadPool& pool, std::function<void()> task) {
    const int probe = ::eventfd(0, EFD_CLOEXEC);
    if (probe < 0) {
        task();
        return;
    }
    ::close(probe);
    pool.start(std::move(task));
}

} // namespace Quorvel
