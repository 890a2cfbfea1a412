// Work handed to a thread pool while the process has no descriptor to spare: a new pool thread
// would need one for its event loop's wake-up, and the event loop library ends the program when
// it cannot have it.

#include "Quorvel/Util/PoolTasks.h"

#include <gtest/gtest.h>

#include <QThread>
#include <QThreadPool>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <vector>

namespace {

// The number of descriptors the process has open.
int openDescriptors() {
    int count = 0;
    for (int fd = 0; fd < 65536; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) ++count;
    }
    return count;
}

} // namespace

TEST(PoolTasks, WithoutADescriptorToSpareTheTaskRunsOnTheCallersThreadAndOnAPoolThreadOnceSomeAreFree) {
    QThreadPool pool;
    pool.setMaxThreadCount(1);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(openDescriptors() + 16);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);

    std::atomic<QThread*> ranOn{nullptr};
    Quorvel::startOnPool(pool, [&] { ranOn = QThread::currentThread(); });
    EXPECT_EQ(ranOn.load(), QThread::currentThread());

    for (int fd : held) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ranOn = nullptr;
    Quorvel::startOnPool(pool, [&] { ranOn = QThread::currentThread(); });
    ASSERT_TRUE(pool.waitForDone(10000));
    EXPECT_NE(ranOn.load(), nullptr);
    EXPECT_NE(ranOn.load(), QThread::currentThread());
}
