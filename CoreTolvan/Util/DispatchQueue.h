#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace asio {
class io_context;
}

namespace CoreTolvan {

// A queue of closures. Serial queues run one task at a time, in order, on one named thread;
// concurrent queues run tasks on a pool that grows while every thread is busy.
class DispatchQueue {
public:
    using Task = std::function<void()>;

    virtual ~DispatchQueue() = default;
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    virtual void async(Task task) = 0;
    // Runs the task and waits for it; an exception it throws reaches the caller.
    // On a serial queue that is already current the task runs inline.
    virtual void sync(Task task) = 0;
    virtual void after(std::chrono::milliseconds delay, Task task) = 0;
    // True while the calling thread runs a task of this queue.
    virtual bool isCurrent() const = 0;

    const std::string& label() const { return label_; }

protected:
    explicit DispatchQueue(std::string label) : label_(std::move(label)) {}

private:
    std::string label_;
};

class SerialQueue final : public DispatchQueue {
public:
    explicit SerialQueue(std::string label);
    // Waits for the running task, drops the pending ones and joins the thread.
    ~SerialQueue() override;

    void async(Task task) override;
    void sync(Task task) override;
    void after(std::chrono::milliseconds delay, Task task) override;
    bool isCurrent() const override;

    // Sockets and timers that deliver their callbacks on this queue are made on this context.
    asio::io_context& context();

    // Posts to the queue while it lives and drops tasks once it has gone: held by threads that
    // may outlive the queue.
    class Link {
    public:
        void async(Task task);
        // True on the queue's thread; safe to ask after the queue has gone.
        bool isCurrent() const;

    private:
        friend class SerialQueue;
        std::mutex mutex_;
        SerialQueue* queue_ = nullptr;
    };
    std::shared_ptr<Link> link() const { return link_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::shared_ptr<Link> link_;
};

class ConcurrentQueue final : public DispatchQueue {
public:
    // Starts with `initialThreads` and adds a thread whenever a task arrives while all are busy,
    // up to `maxThreads`; past that, tasks wait for a free thread. Threads above the starting
    // count leave after the idle timeout (30 s unless set).
    ConcurrentQueue(std::string label, std::size_t initialThreads = 2, std::size_t maxThreads = 512);
    // Runs the pending tasks, then joins every thread.
    ~ConcurrentQueue() override;

    void async(Task task) override;
    void sync(Task task) override;
    void after(std::chrono::milliseconds delay, Task task) override;
    bool isCurrent() const override;

    void setIdleTimeout(std::chrono::milliseconds timeout);
    std::size_t threadCount() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// The main queue is the window system's event loop: the application installs a poster at start,
// tests install a loop they pump themselves.
class MainQueue {
public:
    class Poster {
    public:
        virtual ~Poster() = default;
        virtual void post(DispatchQueue::Task task) = 0;
        // Runs the task on the loop once the delay has passed; loops without timers run it as
        // soon as they can.
        virtual void postAfter(std::chrono::milliseconds delay, DispatchQueue::Task task);
        virtual bool isMainThread() const = 0;
    };

    // Batches start no closer together than this, so that a stream of changes costs the window
    // one repaint per frame rather than one per wake-up.
    static constexpr std::chrono::milliseconds batchInterval{16};

    static void install(std::shared_ptr<Poster> poster);
    static std::shared_ptr<Poster> poster();
    // Batched tasks posted before it run first.
    static void async(DispatchQueue::Task task);
    // The same for many small tasks from busy threads: tasks posted this way run in order, and
    // together with every other one posted before the main thread got to them, so the window
    // loop is woken only when the batch goes from empty to not empty. A batch that follows the
    // last one within batchInterval waits for the rest of it.
    static void asyncBatched(DispatchQueue::Task task);
    // Main thread. Runs the task once the batch being run now has finished, before the loop goes
    // on to anything else: one announcement for many batched changes, none of them held back
    // past their batch. Outside a batch the task runs at once.
    static void afterCurrentBatch(DispatchQueue::Task task);
    // Main thread. Runs now, in order, the batched tasks posted so far, with what they leave for
    // their batch's end: for a caller whose next step must see every change other queues have
    // already announced.
    static void drainBatched();
    // Runs inline on the main thread, else posts and waits; batched tasks posted before it run first.
    static void sync(DispatchQueue::Task task);
    static bool isCurrent();
};

// A main-queue poster for programs and tests without a window loop: tasks run when the owner pumps.
class PumpedMainLoop final : public MainQueue::Poster {
public:
    PumpedMainLoop();
    ~PumpedMainLoop() override;

    void post(DispatchQueue::Task task) override;
    bool isMainThread() const override;

    // Runs the tasks posted so far and returns how many ran. Call from the owning thread.
    std::size_t drain();
    // Pumps until `done` holds or the timeout passes; returns `done()`.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // Blocks until a task is posted, then runs it. Returns false when stopped or on timeout.
    bool runOne(std::chrono::milliseconds timeout);
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace CoreTolvan
