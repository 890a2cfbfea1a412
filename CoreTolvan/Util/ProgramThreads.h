#pragma once

#include <chrono>
#include <functional>

namespace CoreTolvan {

// The threads that nobody waits for where they are started (a script's, which lets go of its
// context after its rule is gone; one that frees what its owner left behind) are started here,
// so that the program's end can wait for them: main ends them before it returns, and none runs
// on into the destruction of the program's globals.
namespace ProgramThreads {

// Starts `body` on a thread of its own; throws std::system_error when none can be made, as
// std::thread does. `stop`, when given, asks the body to come back soon: it is called once, by
// the end of the program, from the thread that ends it.
void start(std::function<void()> body, std::function<void()> stop = nullptr);

// For main, before it returns: asks the threads to stop, and joins every one that ends within
// `timeout`. False when one did not (a thread left to a step that nothing can stop): the process
// must then end without running the destructors of its globals, which that thread may reach.
bool endAll(std::chrono::milliseconds timeout);

// What main returns: `status`, once every thread has ended; the process ends here with it when
// one has not.
int finish(int status, std::chrono::milliseconds timeout = std::chrono::seconds(2));

} // namespace ProgramThreads

} // namespace CoreTolvan
