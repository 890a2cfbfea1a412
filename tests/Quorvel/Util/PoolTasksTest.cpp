// Work handed to a thread pool while the process has no descriptor to spare: a new pool thread
// would need one for its event loop's wake-up, and the event loop library ends the program when
// it cannot have it.

#include "Quorvel/Util/PoolTasks.h"

#include "tests/Support/ProcessDescriptors.h"

#include <gtest/gtest.h>

#include <QThread>
#include <QThreadPool>

#include <atomic>

TEST(PoolTasks, WithoutADescriptorToSpareTheTaskRunsOnTheCallersThreadAndOnAPoolThreadOnceSomeAreFree) {
    QThreadPool pool;
    pool.setMaxThreadCount(1);
    TolvanTest::DescriptorExhaustion exhaustion;
    std::atomic<QThread*> ranOn{nullptr};
    Quorvel::startOnPool(pool, [&] { ranOn = QThread::currentThread(); });
    EXPECT_EQ(ranOn.load(), QThread::currentThread());

    exhaustion.release();
    ranOn = nullptr;
    Quorvel::startOnPool(pool, [&] { ranOn = QThread::currentThread(); });
    ASSERT_TRUE(pool.waitForDone(10000));
    EXPECT_NE(ranOn.load(), nullptr);
    EXPECT_NE(ranOn.load(), QThread::currentThread());
}
