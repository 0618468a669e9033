// The media tests' main. Under Wine 8, a process whose Media Foundation has played sound can
// crash in Wine's own media libraries (GStreamer threads) at its exit, after every test has run
// and reported: a fault of Wine's, not of the code under test. There the process ends with the
// tests' verdict without unloading those libraries; elsewhere it ends as usual.
#include <windows.h>

#include "TestSupport.h"

#include <cstdio>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    if (sonavire::test::RunningUnderWine()) {
        std::fflush(stdout);
        std::fflush(stderr);
        TerminateProcess(GetCurrentProcess(), static_cast<UINT>(result));
    }
    return result;
}
