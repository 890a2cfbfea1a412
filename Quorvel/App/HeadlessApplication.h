#pragma once

namespace Quorvel {

// The application without its window: it launches like the windowed one, restores the autosaved
// session, turns recording on, starts the proxy and prints its status line, records flows on the
// Qt event loop, and on SIGINT or SIGTERM stops the proxy, cancels unfinished flows, saves the
// session (with the flows unless "autosaveSession" is never: there is no one to ask) and returns
// 0. A proxy that cannot start returns 1, as do a failed save and a launch without its default
// settings. What the window would show in an alert goes to standard error.
class HeadlessApplication {
public:
    static int run(int argc, char** argv);
};

} // namespace Quorvel
