// ShellOpen starts the desktop's opener with the target as one argument, through no shell.
#include "TestSupport.h"
#include "util/zepFile.h"
#include "util/zepwindows.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace sonavire {
namespace {

using test::TTempDir;

TEST(ShellOpen, PassesTheTargetAsOneArgumentAndRunsNothingElse) {
    TTempDir dir;
    // A stand-in opener that records its arguments, one a line.
    test::MakeFolder(dir / "bin");
    const std::string opener = dir / "bin/xdg-open";
    test::WriteFile(opener,
                    "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args.tmp\"\n"
                    "mv \"$0.args.tmp\" \"$0.args\"\n");
    chmod(opener.c_str(), 0755);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (dir / "bin" + ":" + path).c_str(), 1);

    const std::string hostile =
        dir / "it's a \"song\"; touch pwned; $(touch pwned2) `touch pwned3`.mp3";
    const bool started = ShellOpen(hostile, "");
    setenv("PATH", path.c_str(), 1);
    ASSERT_TRUE(started);

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!FileExists(opener + ".args") && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(test::ReadFile(opener + ".args"), hostile + "\n");
    for (const char* name : {"pwned", "pwned2", "pwned3"}) {
        EXPECT_FALSE(FileExists(name)) << name;
        EXPECT_FALSE(FileExists(dir / name)) << name;
    }
}

TEST(ShellOpen, FalseWhenNoOpenerCanStart) {
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", "/nonexistent", 1);
    const bool started = ShellOpen("/tmp/x.mp3", "");
    setenv("PATH", path.c_str(), 1);
    EXPECT_FALSE(started);
}

} // namespace
} // namespace sonavire
