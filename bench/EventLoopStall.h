#pragma once

// What the window benchmarks measure of the event loop.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <functional>

namespace TolvanBench {

// Runs the step from the event loop and then lets the loop settle for `settleMs`, so the tick
// that ends the step's stall is counted however long it took; the answer is the longest gap
// between two turns of a 1 ms timer, in milliseconds.
inline double longestStall(const std::function<void()>& step, int settleMs = 300) {
    QElapsedTimer clock;
    double longest = 0;
    qint64 last = 0;
    QTimer watch;
    watch.setInterval(1);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, (now - last) / 1e6);
        last = now;
    });
    bool done = false;
    clock.start();
    watch.start();
    QTimer::singleShot(0, [&] {
        step();
        done = true;
    });
    QElapsedTimer settle;
    while (!done || !settle.isValid() || settle.elapsed() < settleMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (done && !settle.isValid()) settle.start();
    }
    return longest;
}

} // namespace TolvanBench
