// The main of every test program without a window: the tests, then, as the application does
// before it returns, the end of the threads that nobody else waits for, so that none of them
// runs on into the destruction of the program's globals.

#include "CoreTolvan/Util/ProgramThreads.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    return CoreTolvan::ProgramThreads::finish(result);
}
