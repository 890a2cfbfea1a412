/*
 * Tests the serial, concurrent and main queues: task order, the thread tasks run on, waiting,
 * delays and exceptions. The main queue tests install a loop, post to it from this thread or a
 * worker, and then pump it here, since posted tasks run only while the loop is drained. The
 * installed loop is shared by the whole process, so these tests end by installing null. Tasks
 * capture locals by reference, so a test has to wait for them before it reads the results.
 */
#include "CoreTolvan/Util/DispatchQueue.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace CoreTolvan;
using namespace std::chrono_literals;

TEST(SerialQueue, RunsTasksInOrderOnOneThread) {
    SerialQueue queue("test.serial");
    std::vector<int> order;
    std::set<std::thread::id> threads;
    for (int i = 0; i < 1000; ++i) {
        queue.async([&, i] {
            // The vector and the set need no lock, because the tasks run one after another on a
            // single thread.
            order.push_back(i);
            threads.insert(std::this_thread::get_id());
        });
    }
    // An empty sync serves as a barrier: it returns only after the tasks queued before it have
    // run.
    queue.sync([] {});
    ASSERT_EQ(order.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(threads.size(), 1u);
}

TEST(SerialQueue, IsCurrentOnlyOnItsOwnThread) {
    SerialQueue a("test.a");
    SerialQueue b("test.b");
    EXPECT_FALSE(a.isCurrent());
    // Both flags start at the opposite of the expected value, so a task that never ran would show.
    bool onA = false, bOnA = true;
    a.sync([&] {
        onA = a.isCurrent();
        bOnA = b.isCurrent();
    });
    EXPECT_TRUE(onA);
    EXPECT_FALSE(bOnA);
}

TEST(SerialQueue, SyncFromAnotherThreadWaitsForTheTask) {
    SerialQueue queue("test.sync");
    std::atomic<int> value{0};
    std::thread other([&] {
        queue.sync([&] {
            // The pause makes an early return from sync visible, as value would then still be 0.
            std::this_thread::sleep_for(20ms);
            value = 42;
        });
        EXPECT_EQ(value.load(), 42);
    });
    other.join();
    EXPECT_EQ(value.load(), 42);
}

TEST(SerialQueue, SyncOnItselfRunsInlineWithoutDeadlock) {
    SerialQueue queue("test.reentrant");
    std::vector<int> order;
    queue.sync([&] {
        order.push_back(1);
        // Queueing this call and waiting for it would block the queue's only thread on itself, so
        // it has to run in place, between 1 and 3.
        queue.sync([&] { order.push_back(2); });
        order.push_back(3);
    });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(SerialQueue, AfterRunsLaterAndOnTheQueue) {
    SerialQueue queue("test.after");
    std::promise<bool> ran;
    // Taken before the task is scheduled, so the measured time cannot come out shorter than the
    // delay.
    const auto start = std::chrono::steady_clock::now();
    queue.after(30ms, [&] { ran.set_value(queue.isCurrent()); });
    auto result = ran.get_future();
    // Asserting readiness first keeps get() from blocking forever if the task never runs.
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(result.get());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(SerialQueue, ExceptionInATaskDoesNotStopTheQueue) {
    SerialQueue queue("test.throw");
    // An async task has no waiting caller to receive the exception; the sync below shows that the
    // queue's thread outlived it.
    queue.async([] { throw std::runtime_error("boom"); });
    int after = 0;
    queue.sync([&] { after = 1; });
    EXPECT_EQ(after, 1);
}

TEST(DispatchQueue, SyncHandsTheTasksExceptionToTheCaller) {
    SerialQueue serial("test.sync-throw");
    ConcurrentQueue concurrent("test.sync-throw2");
    EXPECT_THROW(serial.sync([] { throw std::runtime_error("serial"); }), std::runtime_error);
    EXPECT_THROW(concurrent.sync([] { throw std::runtime_error("concurrent"); }), std::runtime_error);
    int after = 0;
    // The serial queue must still work after handing an exception over.
    serial.sync([&] { after = 1; });
    EXPECT_EQ(after, 1);
}

TEST(ConcurrentQueue, RunsMoreBlockingTasksThanItStartedWith) {
    ConcurrentQueue queue("test.concurrent", 2, 64);
    constexpr int tasks = 16;
    // Every task blocks until all of them run at once: only a pool that grows can finish.
    std::latch allRunning(tasks);
    std::atomic<int> finished{0};
    std::promise<void> done;
    for (int i = 0; i < tasks; ++i) {
        queue.async([&] {
            EXPECT_TRUE(queue.isCurrent());
            allRunning.arrive_and_wait();
            // The atomic increment gives the value 16 to exactly one task, so the promise is set
            // once; a second set_value would throw.
            if (++finished == tasks) done.set_value();
        });
    }
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_GE(queue.threadCount(), static_cast<std::size_t>(tasks));
    EXPECT_FALSE(queue.isCurrent());
}

TEST(ConcurrentQueue, ThreadsAddedForABurstLeaveWhenIdle) {
    ConcurrentQueue queue("test.retire", 1, 64);
    // Set before the burst and kept short so that the added threads leave well within the deadline
    // below.
    queue.setIdleTimeout(50ms);
    constexpr int tasks = 8;
    std::latch allRunning(tasks);
    // The first latch shows that all eight tasks run at once; this second one keeps them, and so
    // their threads, busy until the count is taken.
    std::latch release(1);
    for (int i = 0; i < tasks; ++i) queue.async([&] {
        allRunning.arrive_and_wait();
        release.wait();
    });
    allRunning.wait();
    // Held until counted: on a loaded machine the idle timeout could otherwise pass before the count.
    EXPECT_GE(queue.threadCount(), static_cast<std::size_t>(tasks));
    release.count_down();
    // Threads leave at a time the test cannot know, so the count is polled, with a deadline to end
    // the loop if they stay.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (queue.threadCount() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(queue.threadCount(), 1u);
    // The queue still serves work with the threads it kept.
    int value = 0;
    queue.sync([&] { value = 3; });
    EXPECT_EQ(value, 3);
}

TEST(ConcurrentQueue, SyncAndAfter) {
    ConcurrentQueue queue("test.concurrent2");
    int value = 0;
    queue.sync([&] { value = 7; });
    EXPECT_EQ(value, 7);
    std::promise<void> ran;
    queue.after(10ms, [&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

TEST(MainQueue, PumpedLoopRunsPostedTasksOnItsThread) {
    auto loop = std::make_shared<PumpedMainLoop>();
    MainQueue::install(loop);
    EXPECT_TRUE(MainQueue::isCurrent());
    SerialQueue worker("test.worker");
    std::atomic<bool> ranOnMain{false};
    bool workerSawMain = true;
    worker.async([&] {
        workerSawMain = MainQueue::isCurrent();
        MainQueue::async([&] { ranOnMain = MainQueue::isCurrent(); });
    });
    // Pumps the loop on this thread until the task posted by the worker has run, or gives up after
    // five seconds.
    EXPECT_TRUE(loop->runUntil([&] { return ranOnMain.load(); }, 5s));
    // The posted task can run before the worker's own task has returned, so the worker is waited
    // for before its plain bool is read.
    worker.sync([] {});
    EXPECT_FALSE(workerSawMain);
    MainQueue::install(nullptr);
}

TEST(MainQueue, BatchedTasksShareOneWakeUpAndKeepTheirOrder) {
    auto loop = std::make_shared<PumpedMainLoop>();
    MainQueue::install(loop);
    std::vector<int> ran;
    SerialQueue worker("test.batching");
    // This thread owns the loop and is blocked in sync, so all 1000 tasks are queued before any
    // can run.
    worker.sync([&] {
        for (int i = 0; i < 1000; ++i) MainQueue::asyncBatched([&ran, i] { ran.push_back(i); });
    });
    // drain returns the number of loop events it ran, not the number of tasks.
    EXPECT_EQ(loop->drain(), 1u) << "one loop event for the whole burst";
    ASSERT_EQ(ran.size(), 1000u);
    EXPECT_TRUE(std::is_sorted(ran.begin(), ran.end()));

    // A task posted once the batch has been taken wakes the loop again, also from inside a task.
    MainQueue::asyncBatched([&] { MainQueue::asyncBatched([&] { ran.push_back(1000); }); });
    EXPECT_EQ(loop->drain(), 2u) << "the inner task had a loop event of its own";
    EXPECT_EQ(ran.back(), 1000);

    // A batch left waiting on a loop that was replaced is not stranded: the new loop runs it.
    MainQueue::asyncBatched([&] { ran.push_back(1001); });
    auto next = std::make_shared<PumpedMainLoop>();
    MainQueue::install(next);
    MainQueue::asyncBatched([&] { ran.push_back(1002); });
    // One event on the new loop runs both tasks, the one left behind (1001) ahead of the newer
    // (1002).
    EXPECT_EQ(next->drain(), 1u);
    EXPECT_EQ(ran.back(), 1002);
    EXPECT_EQ(ran[ran.size() - 2], 1001);
    // Runs whatever the replaced loop still holds while the captured vector is alive.
    loop->drain();
    MainQueue::install(nullptr);
}

TEST(MainQueue, TasksAfterTheBatchRunOnceItEnds) {
    auto loop = std::make_shared<PumpedMainLoop>();
    MainQueue::install(loop);
    std::vector<std::string> ran;
    SerialQueue worker("test.afterBatch");
    worker.sync([&] {
        MainQueue::asyncBatched([&] {
            ran.push_back("first");
            // Called from the first task, this has to wait for the second one too, yet still run
            // before the separately posted "next event".
            MainQueue::afterCurrentBatch([&] { ran.push_back("after"); });
        });
        MainQueue::asyncBatched([&] { ran.push_back("second"); });
    });
    MainQueue::async([&] { ran.push_back("next event"); });
    loop->drain();
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "after", "next event"}));

    // Outside a batch there is nothing to wait for.
    ran.clear();
    // There is no drain before the check, so the task must run inside this very call.
    MainQueue::afterCurrentBatch([&] { ran.push_back("at once"); });
    EXPECT_EQ(ran, std::vector<std::string>{"at once"});

    // A loop run inside a task drains a batch of its own, which ends before the outer one.
    ran.clear();
    // The outer task registers "outer", queues a second batch and drains the loop itself. That
    // inner batch ends first and runs "inner", then the outer task finishes, and only the end of
    // its own batch releases "outer".
    MainQueue::asyncBatched([&] {
        MainQueue::afterCurrentBatch([&] { ran.push_back("outer"); });
        MainQueue::asyncBatched([&] { MainQueue::afterCurrentBatch([&] { ran.push_back("inner"); }); });
        loop->drain();
        ran.push_back("nested loop done");
    });
    loop->drain();
    EXPECT_EQ(ran, (std::vector<std::string>{"inner", "nested loop done", "outer"}));
    MainQueue::install(nullptr);
}

namespace {

// A pumped loop whose timers never fire on their own: delayed tasks wait until released.
class HeldTimersLoop final : public MainQueue::Poster {
public:
    void post(DispatchQueue::Task task) override { loop.post(std::move(task)); }
    // Keeps the task and notes the delay instead of starting a timer. The lock is needed because
    // workers post as well as the test's thread.
    void postAfter(std::chrono::milliseconds delay, DispatchQueue::Task task) override {
        std::lock_guard lock(mutex);
        delays.push_back(delay);
        held.push_back(std::move(task));
    }
    bool isMainThread() const override { return loop.isMainThread(); }
    // Only hands the held tasks to the loop; they run at the next drain. The recorded delays are
    // kept.
    void releaseHeld() {
        std::lock_guard lock(mutex);
        for (auto& task : held) loop.post(std::move(task));
        held.clear();
    }

    PumpedMainLoop loop;
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> delays;
    std::vector<DispatchQueue::Task> held;
};

} // namespace

TEST(MainQueue, BatchesKeepTheirIntervalAndStillRunBeforeLaterTasks) {
    auto poster = std::make_shared<HeldTimersLoop>();
    MainQueue::install(poster);
    std::vector<std::string> ran;

    // After a quiet spell a batch wakes the loop at once.
    std::this_thread::sleep_for(MainQueue::batchInterval * 2);
    MainQueue::asyncBatched([&] { ran.push_back("first"); });
    EXPECT_EQ(poster->loop.drain(), 1u);
    const auto drained = std::chrono::steady_clock::now();
    // No delay was requested, so the wake-up went through post and not postAfter.
    EXPECT_TRUE(poster->delays.empty());

    // Right behind it, the next batch waits out the rest of the interval...
    MainQueue::asyncBatched([&] { ran.push_back("batched"); });
    // On a slow machine the interval may already be over, in which case no delay is due; the delay
    // is checked only if less than half of it has passed.
    if (std::chrono::steady_clock::now() - drained < MainQueue::batchInterval / 2) {
        ASSERT_EQ(poster->delays.size(), 1u);
        EXPECT_GT(poster->delays[0].count(), 0);
        EXPECT_LE(poster->delays[0], MainQueue::batchInterval);
    }
    // ...but a task posted after it does not overtake it, nor does one a worker waits for.
    MainQueue::async([&] { ran.push_back("posted"); });
    // The delayed wake-up is still held here, so the single event for "posted" must also run the
    // batch waiting ahead of it.
    EXPECT_EQ(poster->loop.drain(), 1u);
    std::atomic<bool> synced{false};
    std::thread worker([&] {
        MainQueue::asyncBatched([&] { ran.push_back("batched by worker"); });
        MainQueue::sync([&] { ran.push_back("synced"); });
        synced = true;
    });
    // The worker is blocked in sync until this thread pumps, so the loop has to run before the
    // join.
    EXPECT_TRUE(poster->loop.runUntil([&] { return synced.load(); }, 10s));
    worker.join();
    // The held wake-up finds nothing left to run.
    poster->releaseHeld();
    poster->loop.drain();
    // Five entries, each once: the released wake-up ran nothing a second time.
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "batched", "posted", "batched by worker", "synced"}));
    MainQueue::install(nullptr);
}

TEST(MainQueue, SyncFromAWorkerWaitsForThePump) {
    auto loop = std::make_shared<PumpedMainLoop>();
    MainQueue::install(loop);
    std::atomic<bool> finished{false};
    int value = 0;
    std::thread worker([&] {
        MainQueue::sync([&] { value = 5; });
        finished = true;
    });
    // Joining before pumping would deadlock, as the worker waits for a task that only this loop
    // can run.
    EXPECT_TRUE(loop->runUntil([&] { return finished.load(); }, 5s));
    worker.join();
    EXPECT_EQ(value, 5);
    MainQueue::install(nullptr);
}
