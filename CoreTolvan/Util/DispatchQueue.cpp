#include "CoreTolvan/Util/DispatchQueue.h"

#include "CoreTolvan/Util/Log.h"
#include "CoreTolvan/Util/ProgramThreads.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace CoreTolvan {

namespace {

void nameThread(const std::string& label) {
    // Linux limits thread names to 15 bytes.
    pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
}

void runGuarded(const DispatchQueue::Task& task, const std::string& label) {
    try {
        task();
    } catch (const std::exception& e) {
        log("Uncaught exception on queue %s: %s", label.c_str(), e.what());
    } catch (...) {
        log("Uncaught exception on queue %s", label.c_str());
    }
}

// A task run for `sync` hands its exception to the waiting caller, as an inline call would.
void runCapturing(const DispatchQueue::Task& task, std::promise<void>& done) {
    try {
        task();
        done.set_value();
    } catch (...) {
        done.set_exception(std::current_exception());
    }
}

} // namespace

// MARK: - SerialQueue

namespace {
thread_local const SerialQueue::Link* currentSerialLink = nullptr;
} // namespace

struct SerialQueue::Impl {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread;
    std::thread::id threadId;
    // Read by tasks that throw; lives as long as the thread, even when the queue is gone first.
    std::string label;
};

SerialQueue::SerialQueue(std::string label) : DispatchQueue(std::move(label)), impl_(std::make_unique<Impl>()) {
    impl_->label = this->label();
    // The timers' wake-up (the reactor's descriptors) is made with the queue: made at its first
    // timer, it could meet a process out of descriptors, and the timer would be lost.
    { asio::steady_timer warm(impl_->context); }
    link_ = std::make_shared<Link>();
    link_->queue_ = this;
    std::promise<void> started;
    auto ready = started.get_future();
    impl_->thread = std::thread([impl = impl_.get(), name = this->label(), link = link_.get(), &started] {
        nameThread(name);
        impl->threadId = std::this_thread::get_id();
        currentSerialLink = link;
        started.set_value();
        for (;;) {
            try {
                impl->context.run();
                break;
            } catch (const std::exception& e) {
                log("Uncaught exception on queue %s: %s", name.c_str(), e.what());
            }
        }
    });
    ready.wait();
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(link_->mutex_);
        link_->queue_ = nullptr;
    }
    impl_->work.reset();
    impl_->context.stop();
    if (isCurrent()) {
        // Destroyed by one of its own tasks: the thread cannot join itself. Let it finish that
        // task, and another thread join it, before the program ends, and let go of the rest.
        log("Serial queue %s destroyed from its own thread", label().c_str());
        auto* impl = impl_.release();
        try {
            ProgramThreads::start([impl] {
                impl->thread.join();
                delete impl;
            });
        } catch (const std::system_error&) {
            impl->thread.detach(); // and the rest kept for it
        }
        return;
    }
    impl_->thread.join();
}

void SerialQueue::async(Task task) {
    // One allocation per task (Asio's own operation); the label is not copied into every task.
    asio::post(impl_->context, [task = std::move(task), name = &impl_->label] { runGuarded(task, *name); });
}

void SerialQueue::sync(Task task) {
    if (isCurrent()) {
        task();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    asio::post(impl_->context, [&] { runCapturing(task, done); });
    finished.get();
}

void SerialQueue::after(std::chrono::milliseconds delay, Task task) {
    auto timer = std::make_shared<asio::steady_timer>(impl_->context, delay);
    timer->async_wait([timer, task = std::move(task), name = label()](const std::error_code& ec) {
        if (!ec) runGuarded(task, name);
    });
}

bool SerialQueue::isCurrent() const {
    return std::this_thread::get_id() == impl_->threadId;
}

asio::io_context& SerialQueue::context() {
    return impl_->context;
}

bool SerialQueue::Link::isCurrent() const {
    return currentSerialLink == this;
}

void SerialQueue::Link::async(Task task) {
    std::unique_lock lock(mutex_);
    if (queue_) {
        queue_->async(std::move(task));
        return;
    }
    lock.unlock();
    // Dropped outside the lock: what it holds may post again as it goes.
    task = nullptr;
}

// MARK: - ConcurrentQueue

namespace {
thread_local const void* currentConcurrentQueue = nullptr;

SerialQueue& timerQueue() {
    static auto* queue = new SerialQueue("tolvan.timers");
    return *queue;
}
} // namespace

struct ConcurrentQueue::Impl : std::enable_shared_from_this<ConcurrentQueue::Impl> {
    std::string label;
    std::size_t minThreads = 0;
    std::size_t maxThreads = 0;
    std::chrono::milliseconds idleTimeout{30000};
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> tasks;
    std::vector<std::thread> threads;
    std::size_t idle = 0;
    bool stopping = false;

    void spawnLocked() {
        // A thread that retires outlives its entry in `threads`: it keeps the state alive itself.
        threads.emplace_back([self = shared_from_this()] { self->work(); });
    }

    // Threads above the starting count leave after sitting idle, so a burst of transfers does
    // not keep its threads for the life of the queue.
    bool retireLocked() {
        if (stopping || threads.size() <= minThreads) return false;
        const auto me = std::this_thread::get_id();
        for (auto it = threads.begin(); it != threads.end(); ++it) {
            if (it->get_id() == me) {
                it->detach();
                threads.erase(it);
                return true;
            }
        }
        return false;
    }

    void work() {
        nameThread(label);
        currentConcurrentQueue = this;
        std::unique_lock lock(mutex);
        for (;;) {
            ++idle;
            const bool woken = wake.wait_for(lock, idleTimeout, [this] { return stopping || !tasks.empty(); });
            --idle;
            if (!woken) {
                if (retireLocked()) return;
                continue;
            }
            if (tasks.empty()) return; // stopping
            Task task = std::move(tasks.front());
            tasks.pop_front();
            lock.unlock();
            runGuarded(task, label);
            task = nullptr;
            lock.lock();
        }
    }

    void enqueue(Task task) {
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
            tasks.push_back(std::move(task));
            // Tasks here block (a libcurl transfer each): never let one wait behind busy threads.
            if (idle < tasks.size() && threads.size() < maxThreads) spawnLocked();
        }
        // Woken after the unlock, the thread does not go straight back to sleep on the mutex.
        wake.notify_one();
    }
};

ConcurrentQueue::ConcurrentQueue(std::string label, std::size_t initialThreads, std::size_t maxThreads)
    : DispatchQueue(std::move(label)), impl_(std::make_shared<Impl>()) {
    impl_->label = this->label();
    impl_->maxThreads = std::max<std::size_t>(maxThreads, 1);
    impl_->minThreads = std::min(initialThreads, impl_->maxThreads);
    std::lock_guard lock(impl_->mutex);
    for (std::size_t i = 0; i < std::min(initialThreads, impl_->maxThreads); ++i) impl_->spawnLocked();
}

ConcurrentQueue::~ConcurrentQueue() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        threads.swap(impl_->threads);
    }
    impl_->wake.notify_all();
    for (auto& t : threads) {
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
        } else {
            t.join();
        }
    }
}

void ConcurrentQueue::async(Task task) {
    impl_->enqueue(std::move(task));
}

void ConcurrentQueue::sync(Task task) {
    if (isCurrent()) {
        task();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    impl_->enqueue([&] { runCapturing(task, done); });
    finished.get();
}

void ConcurrentQueue::after(std::chrono::milliseconds delay, Task task) {
    std::weak_ptr<Impl> weak = impl_;
    timerQueue().after(delay, [weak, task = std::move(task)]() mutable {
        if (auto impl = weak.lock()) impl->enqueue(std::move(task));
    });
}

bool ConcurrentQueue::isCurrent() const {
    return currentConcurrentQueue == impl_.get();
}

void ConcurrentQueue::setIdleTimeout(std::chrono::milliseconds timeout) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->idleTimeout = timeout;
    }
    impl_->wake.notify_all();
}

std::size_t ConcurrentQueue::threadCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->threads.size();
}

// MARK: - MainQueue

namespace {
std::mutex posterMutex;
std::shared_ptr<MainQueue::Poster> installedPoster;
} // namespace

void MainQueue::install(std::shared_ptr<Poster> poster) {
    std::lock_guard lock(posterMutex);
    installedPoster = std::move(poster);
}

std::shared_ptr<MainQueue::Poster> MainQueue::poster() {
    std::lock_guard lock(posterMutex);
    return installedPoster;
}

void MainQueue::Poster::postAfter(std::chrono::milliseconds, DispatchQueue::Task task) {
    post(std::move(task));
}

namespace {
void drainMainBatch();
}

void MainQueue::async(DispatchQueue::Task task) {
    if (auto p = poster()) {
        // A batch may be waiting out its interval: what was posted before still runs first.
        p->post([task = std::move(task)] {
            runGuarded(drainMainBatch, "main");
            task();
        });
    } else {
        log("No main queue installed; a main-thread task was dropped");
    }
}

namespace {

// Tasks for the main thread that share one wake-up: each one event of the window loop costs more
// than the small task it carries.
struct MainBatch {
    std::mutex mutex;
    std::vector<DispatchQueue::Task> tasks;
    // The poster a drain is waiting on; none once it has started. A newly installed poster gets
    // its own drain, so tasks never wait on a loop that is gone.
    std::weak_ptr<MainQueue::Poster> drainPostedTo;
    std::chrono::steady_clock::time_point lastDrain;
};

MainBatch& mainBatch() {
    static auto* batch = new MainBatch; // outlives every thread that may still post
    return *batch;
}

// The tasks to run when the batch being drained ends; none outside a drain. Main thread only.
std::vector<DispatchQueue::Task>* batchEndTasks = nullptr;

void drainMainBatch() {
    auto& batch = mainBatch();
    std::vector<DispatchQueue::Task> tasks;
    {
        std::lock_guard lock(batch.mutex);
        if (batch.tasks.empty()) return;
        tasks.swap(batch.tasks);
        batch.drainPostedTo.reset();
        batch.lastDrain = std::chrono::steady_clock::now();
    }
    std::vector<DispatchQueue::Task> endTasks;
    {
        // A task may run a nested loop that drains a batch of its own.
        struct Scope {
            std::vector<DispatchQueue::Task>* outer;
            ~Scope() { batchEndTasks = outer; }
        } scope{std::exchange(batchEndTasks, &endTasks)};
        for (auto& task : tasks) task();
    }
    for (auto& task : endTasks) task();
}

} // namespace

void MainQueue::asyncBatched(DispatchQueue::Task task) {
    auto p = poster();
    if (!p) {
        log("No main queue installed; a main-thread task was dropped");
        return;
    }
    auto& batch = mainBatch();
    bool post = false;
    std::chrono::steady_clock::duration wait{};
    {
        std::lock_guard lock(batch.mutex);
        batch.tasks.push_back(std::move(task));
        if (batch.drainPostedTo.lock() != p) {
            batch.drainPostedTo = p;
            post = true;
            wait = batch.lastDrain + batchInterval - std::chrono::steady_clock::now();
        }
    }
    if (!post) return;
    if (wait > std::chrono::steady_clock::duration::zero()) {
        p->postAfter(std::chrono::ceil<std::chrono::milliseconds>(wait), drainMainBatch);
    } else {
        p->post(drainMainBatch);
    }
}

void MainQueue::afterCurrentBatch(DispatchQueue::Task task) {
    if (batchEndTasks) {
        batchEndTasks->push_back(std::move(task));
    } else {
        task();
    }
}

void MainQueue::drainBatched() {
    runGuarded(drainMainBatch, "main");
}

void MainQueue::sync(DispatchQueue::Task task) {
    auto p = poster();
    if (!p) {
        log("No main queue installed; a main-thread task was dropped");
        return;
    }
    if (p->isMainThread()) {
        task();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    p->post([&] {
        runGuarded(drainMainBatch, "main");
        runCapturing(task, done);
    });
    finished.get();
}

bool MainQueue::isCurrent() {
    auto p = poster();
    return p && p->isMainThread();
}

// MARK: - PumpedMainLoop

struct PumpedMainLoop::Impl {
    std::thread::id owner = std::this_thread::get_id();
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<DispatchQueue::Task> tasks;
    bool stopped = false;
};

PumpedMainLoop::PumpedMainLoop() : impl_(std::make_unique<Impl>()) {}
PumpedMainLoop::~PumpedMainLoop() = default;

void PumpedMainLoop::post(DispatchQueue::Task task) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->tasks.push_back(std::move(task));
    }
    impl_->wake.notify_all();
}

bool PumpedMainLoop::isMainThread() const {
    return std::this_thread::get_id() == impl_->owner;
}

std::size_t PumpedMainLoop::drain() {
    std::size_t ran = 0;
    for (;;) {
        DispatchQueue::Task task;
        {
            std::lock_guard lock(impl_->mutex);
            if (impl_->tasks.empty()) return ran;
            task = std::move(impl_->tasks.front());
            impl_->tasks.pop_front();
        }
        runGuarded(task, "main");
        ++ran;
    }
}

bool PumpedMainLoop::runOne(std::chrono::milliseconds timeout) {
    DispatchQueue::Task task;
    {
        std::unique_lock lock(impl_->mutex);
        if (!impl_->wake.wait_for(lock, timeout, [this] { return impl_->stopped || !impl_->tasks.empty(); })) {
            return false;
        }
        if (impl_->tasks.empty()) return false;
        task = std::move(impl_->tasks.front());
        impl_->tasks.pop_front();
    }
    runGuarded(task, "main");
    return true;
}

bool PumpedMainLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    drain();
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return done();
        runOne(std::min<std::chrono::milliseconds>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), std::chrono::milliseconds(20)));
        drain();
    }
    return true;
}

void PumpedMainLoop::stop() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopped = true;
    }
    impl_->wake.notify_all();
}

} // namespace CoreTolvan
