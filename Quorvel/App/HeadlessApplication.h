#pragma once

namespace Quorvel {

// The application without its window: it launches like the windowed one, turns recording on,
// starts the proxy and prints its status line, records flows on the Qt event loop, and on SIGINT
// or SIGTERM stops the proxy, cancels unfinished flows and returns 0. A proxy that cannot start
// returns 1, as does a launch without its default settings.
class HeadlessApplication {
public:
    static int run(int argc, char** argv);
};

} // namespace Quorvel
