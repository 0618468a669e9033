// What the desktop is never asked to open: files and addresses that would run a program.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "TestSupport.h"
#include "util/zepwindows.h"

namespace sonavire {
namespace {

TEST(ShellGuard, ProgramsAndOtherSchemesAreRefusedButPagesAndMusicOpen) {
    struct TCase {
        const char* Target;
        bool Program;
    } const cases[] = {
        {"C:\\cache\\f_000123.exe", true},    {"C:\\cache\\setup.MSI", true},
        {"C:\\cache\\run.bat", true},         {"C:\\cache\\x.js", true},
        {"C:\\cache\\link.lnk", true},        {"/cache/app.desktop", true},
        {"/cache/install.sh", true},          {"/cache/x.AppImage", true},
        {"C:\\cache\\song.mp3", false},       {"/cache/song.wma", false},
        {"C:\\cache\\f_000123", false},       {"/cache/3291a7ef2ec7c576_0", false},
        {"https://www.sonavire.net/", false}, {"http://example.org/a.exe", false},
        {"file:///C:/cache/x.mp3", true},     {"ms-settings:privacy", true},
        {"javascript:alert(1)", true},        {"/home/a:b/song.mp3", false},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(RunsAsProgram(c.Target), c.Program) << c.Target;
    }
}

#ifndef _WIN32
TEST(ShellGuard, ExecutableProgramsAndScriptsWhateverTheirNameAreRefused) {
    test::TTempDir dir;
    struct TCase {
        const char* Name;
        const char* Content;
        mode_t Mode;
        bool Program;
    } const cases[] = {
        {"f_000001", "#!/bin/sh\necho hi\n", 0755, true},
        {"f_000002",
         "\x7f"
         "ELF\x02\x01\x01",
         0700, true},
        {"f_000003", "#!/bin/sh\n", 0644, false},       // not executable: opened as a document
        {"song.mp3", "ID3\x04\x00 music", 0777, false}, // a FAT disk marks everything runnable
    };
    for (const TCase& c : cases) {
        const std::string path = dir / c.Name;
        test::WriteFile(path, c.Content);
        ASSERT_EQ(chmod(path.c_str(), c.Mode), 0);
        EXPECT_EQ(RunsAsProgram(path), c.Program) << c.Name;
    }
    // The opener is not even started for them.
    EXPECT_FALSE(ShellOpen(dir / "f_000001", ""));
    EXPECT_FALSE(ShellOpen("file:///etc/passwd", ""));
}
#endif

} // namespace
} // namespace sonavire
