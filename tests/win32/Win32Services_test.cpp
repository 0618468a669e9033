// The Windows services on the real calls: the registry's cache folder, the browsers' caches below
// %LOCALAPPDATA%, file facts, copies and renames with names outside the legacy code page and past
// the classic path limit, a copy onto a full disk, and the shell opener's working folder.
#include "util/zepWin32.h" // windows.h first

#include "TestSupport.h"
#include "Win32TestSupport.h"
#include "inspect/zepmusic.h"
#include "util/BrowserCaches.h"
#include "util/zepFile.h"
#include "util/zepFindFile.h"
#include "util/zepNewFile.h"
#include "util/zepStream.h"
#include "util/zepreg.h"
#include "util/zepwindows.h"
#include "watch/FindMusic.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>
#include <vector>

namespace sonavire {
namespace {

using namespace std::chrono_literals;
using test::TTempDir;

using win32test::kShellFolders;
using win32test::kUserShellFolders;
using win32test::TScratchUserKey;

TEST(GetCacheFolder, ReadsShellFoldersThenUserShellFoldersAsStored) {
    struct TCase {
        const char* What;
        const wchar_t* Shell; // nullptr: no value
        const wchar_t* UserShell;
        const char* Expected;
    } const cases[] = {
        {"neither key holds the value", nullptr, nullptr, ""},
        {"Shell Folders wins", L"D:\\缓存 Ω", L"%USERPROFILE%\\x", "D:\\缓存 Ω"},
        {"an empty value counts as none", L"", L"E:\\cache", "E:\\cache"},
        {"User Shell Folders, unexpanded", nullptr, L"%USERPROFILE%\\Local Settings\\缓存",
         "%USERPROFILE%\\Local Settings\\缓存"},
    };
    for (const TCase& c : cases) {
        TScratchUserKey scratch;
        if (c.Shell != nullptr) {
            ASSERT_TRUE(TScratchUserKey::SetText(kShellFolders, L"Cache", REG_SZ, c.Shell));
        }
        if (c.UserShell != nullptr) {
            ASSERT_TRUE(
                TScratchUserKey::SetText(kUserShellFolders, L"Cache", REG_EXPAND_SZ, c.UserShell));
        }
        EXPECT_EQ(GetCacheFolder(), c.Expected) << c.What;
        // Both keys exist afterwards, made empty when they were missing.
        EXPECT_TRUE(TScratchUserKey::KeyExists(kShellFolders)) << c.What;
        EXPECT_TRUE(TScratchUserKey::KeyExists(kUserShellFolders)) << c.What;
    }
}

TEST(GetCacheFolder, AValueOfAnotherTypeRaisesTheRegistryReadError) {
    TScratchUserKey scratch;
    const DWORD number = 7;
    ASSERT_TRUE(TScratchUserKey::Set(kShellFolders, L"Cache", REG_DWORD, &number, sizeof number));
    try {
        GetCacheFolder();
        ADD_FAILURE() << "no error raised";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "'Cache' 的数据类型是无效的");
    }
}

// Names the legacy code pages cannot spell (Greek, Cyrillic, a character outside the basic
// plane) and paths past the classic 260-character limit.
std::vector<std::string> HardFolders(const TTempDir& dir) {
    std::string deep = dir / "长路径";
    while (deep.size() < 300) {
        deep += "\\" + std::string(60, 'd');
    }
    return {dir / "Ωμέγα Яблоко 🎵", deep};
}

TEST(BrowserCaches, ChromesAndFirefoxsCachesBelowTheUsersLocalAppData) {
    // A user whose %LOCALAPPDATA% holds a Chrome profile and a Firefox profile with real entries
    // in their caches (and whose name is outside the legacy code page).
    TTempDir scratch;
    const std::string local = scratch / "本地 Ω";
    const std::string chrome = local + "\\Google\\Chrome\\User Data\\Default\\Cache\\Cache_Data";
    const std::string firefox = local + "\\Mozilla\\Firefox\\Profiles\\Ab3.default-release\\cache2";
    ASSERT_TRUE(win32test::MakeFolders(local + "\\Google\\Chrome\\User Data\\Default\\Cache"));
    ASSERT_TRUE(
        win32test::MakeFolders(local + "\\Mozilla\\Firefox\\Profiles\\Ab3.default-release"));
    const std::string entries = test::DataFile("browser");
    const auto copyTree = [](const std::string& from, const std::string& to) {
        std::filesystem::copy(std::filesystem::path(std::u8string(from.begin(), from.end())),
                              std::filesystem::path(std::u8string(to.begin(), to.end())),
                              std::filesystem::copy_options::recursive);
    };
    copyTree(entries + "/chromium-whole/Cache_Data", chrome);
    copyTree(entries + "/firefox-whole/cache2", firefox);

    const DWORD saved = GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0);
    std::wstring savedValue(saved, L'\0');
    GetEnvironmentVariableW(L"LOCALAPPDATA", savedValue.data(), saved);
    ASSERT_TRUE(SetEnvironmentVariableW(L"LOCALAPPDATA", WideText(local).c_str()));
    const TUserFolders folders = CurrentUserFolders();
    const std::vector<TBrowserCache> found = FindBrowserCaches();
    SetEnvironmentVariableW(L"LOCALAPPDATA", saved > 0 ? savedValue.c_str() : nullptr);

    EXPECT_EQ(folders.LocalAppData, local);
    EXPECT_EQ(folders.Home, "");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].Name, "Chrome（默认）缓存");
    EXPECT_EQ(found[0].Path, chrome);
    EXPECT_EQ(found[1].Name, "Firefox（default-release）缓存");
    EXPECT_EQ(found[1].Path, firefox);
    // Each is a folder whose music the search finds.
    for (const TBrowserCache& cache : found) {
        std::vector<std::string> music;
        FindMusic(
            cache.Path, std::string(kDefaultMask), [&](std::string path) { music.push_back(path); },
            [](const std::string&) {}, [] { return false; });
        EXPECT_FALSE(music.empty()) << cache.Path;
    }
}

TEST(WindowsFiles, NamesOutsideTheCodePageAndLongPathsWork) {
    TTempDir dir;
    const std::string content = std::string(1000, 'x') + test::Id3v1Trailer("标题 Ω", "Я", "");
    for (const std::string& folder : HardFolders(dir)) {
        ASSERT_TRUE(win32test::MakeFolders(folder)) << folder;
        const std::string source = folder + "\\源 Ω 🎵.mp3";
        ASSERT_TRUE(win32test::WriteFile(source, content)) << source;
        EXPECT_TRUE(FileExists(source)) << source;

        TDateTime created, modified;
        std::int32_t size = -1;
        ASSERT_TRUE(GetFileFacts(source, created, modified, size));
        EXPECT_EQ(size, static_cast<std::int32_t>(content.size())) << source;
        std::string title, artist, album;
        ReadMp3Tag(source, title, artist, album);
        EXPECT_EQ(title, "标题 Ω");
        EXPECT_EQ(artist, "Я");

        const std::string copy = folder + "\\副本 ω.mp3";
        EXPECT_TRUE(CopyFileTo(source, copy, true)) << copy;
        EXPECT_EQ(win32test::ReadFile(copy), content);
        EXPECT_FALSE(CopyFileTo(source, copy, true)); // never over an existing file
        EXPECT_TRUE(CopyFileTo(source, copy, false)); // unless asked to replace it

        const std::string renamed = folder + "\\改名 ж.mp3";
        EXPECT_FALSE(RenameFile(source, copy)); // the target exists: nothing changes
        EXPECT_TRUE(RenameFile(source, renamed));
        EXPECT_FALSE(FileExists(source));
        EXPECT_TRUE(FileExists(renamed));

        std::vector<std::string> found;
        FindFiles(folder, "*.mp3", [&](const std::string& path, TFindKind kind, bool&) {
            if (kind == fkMatch) {
                found.push_back(path);
            }
        });
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, (std::vector<std::string>{copy, renamed}));
        EXPECT_EQ(win32test::NamesIn(folder),
                  (std::vector<std::string>{"副本 ω.mp3", "改名 ж.mp3"}));
    }
    EXPECT_TRUE(win32test::RemoveTree(dir.Path()));
}

TEST(WindowsFiles, FailedCopiesLeaveNoPartialFileAndKeepTheOldTarget) {
    TTempDir dir;
    const std::string source = dir / "source.mp3";
    test::WriteFile(source, "new");
    test::WriteFile(dir / "old.mp3", "old");
    // A read-only target is not replaced, and stays whole.
    SetFileAttributesW(WidePath(dir / "old.mp3").c_str(), FILE_ATTRIBUTE_READONLY);
    EXPECT_FALSE(CopyFileTo(source, dir / "old.mp3", false));
    SetFileAttributesW(WidePath(dir / "old.mp3").c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(test::ReadFile(dir / "old.mp3"), "old");
    // A vanished source and a missing target folder fail cleanly.
    EXPECT_FALSE(CopyFileTo(dir / "gone.mp3", dir / "x.mp3", false));
    EXPECT_FALSE(CopyFileTo(source, dir / "no\\folder\\x.mp3", true));
    EXPECT_EQ(win32test::NamesIn(dir.Path()), (std::vector<std::string>{"old.mp3", "source.mp3"}));
}

// As the system's own copy: the copy keeps the source's last-write time; and a name relative to
// the current folder is made there.
TEST(WindowsFiles, CopiesKeepTheLastWriteTimeAndTakeRelativeNames) {
    TTempDir dir;
    const std::string source = dir / "source.mp3";
    test::WriteFile(source, "music");
    const HANDLE file = CreateFileW(WidePath(source).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    SYSTEMTIME then{2001, 2, 0, 3, 4, 5, 6, 0};
    FILETIME old{};
    SystemTimeToFileTime(&then, &old);
    ASSERT_TRUE(SetFileTime(file, nullptr, nullptr, &old));
    CloseHandle(file);

    wchar_t current[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, current);
    ASSERT_TRUE(SetCurrentDirectoryW(WidePath(dir.Path()).c_str()));
    const bool copied = CopyFileTo(source, "relative.mp3", true);
    SetCurrentDirectoryW(current);
    ASSERT_TRUE(copied);
    EXPECT_EQ(test::ReadFile(dir / "relative.mp3"), "music");
    WIN32_FILE_ATTRIBUTE_DATA facts{};
    ASSERT_TRUE(GetFileAttributesExW(WidePath(dir / "relative.mp3").c_str(), GetFileExInfoStandard,
                                     &facts));
    EXPECT_EQ(CompareFileTime(&facts.ftLastWriteTime, &old), 0);
    EXPECT_EQ(facts.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN, 0u); // shown like any file
    EXPECT_EQ(win32test::NamesIn(dir.Path()),
              (std::vector<std::string>{"relative.mp3", "source.mp3"}));
}

// A copy killed half way: its process ends without a chance to clean up, and the system deletes
// the hidden file it was writing, so nothing is left in the folder (no hour-long leftover).
TEST(WindowsFiles, AKilledCopyLeavesNothingBehind) {
    TTempDir dir;
    const std::string out = dir / "out Ω";
    ASSERT_TRUE(win32test::MakeFolders(out));
    wchar_t self[MAX_PATH] = {};
    ASSERT_NE(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    const std::string child = ExtractFilePath(NarrowText(self)) + SONAVIRE_NEW_FILE_CHILD;

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 0));
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    std::wstring commandLine =
        L"\"" + WideText(child) + L"\" \"" + WideText(out + "\\曲.mp3") + L"\"";
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                               nullptr, &startup, &process))
        << child;
    CloseHandle(writeEnd);
    std::string said;
    char buffer[64];
    DWORD got = 0;
    while (said.find('\n') == std::string::npos &&
           ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        said.append(buffer, got);
    }
    CloseHandle(readEnd);
    ASSERT_EQ(said, "half\n");
    // Half way: the hidden file is there, under a name of this program's own.
    const std::vector<std::string> during = win32test::NamesIn(out);
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during[0].rfind(std::string(kTemporaryPrefix), 0), 0u) << during[0];

    ASSERT_TRUE(TerminateProcess(process.hProcess, 9));
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 30000), WAIT_OBJECT_0);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // The system removes it as it closes the dead process's handles.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!win32test::NamesIn(out).empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(win32test::NamesIn(out), std::vector<std::string>{});
}

// A copy larger than the free room of a small volume. The test script mounts one and names a
// folder on it in SONAVIRE_TEST_FULL_DISK; without it the test is skipped.
TEST(WindowsFiles, ACopyOntoAFullDiskFailsAndLeavesNothingBehind) {
    const char* small = std::getenv("SONAVIRE_TEST_FULL_DISK");
    if (small == nullptr || *small == '\0') {
        GTEST_SKIP() << "SONAVIRE_TEST_FULL_DISK names no folder on a small volume";
    }
    const std::string folder = small;
    ULARGE_INTEGER freeBytes{};
    ASSERT_TRUE(GetDiskFreeSpaceExW(WidePath(folder).c_str(), &freeBytes, nullptr, nullptr));
    ASSERT_LT(freeBytes.QuadPart, 64u * 1024 * 1024) << "not a small volume: " << folder;
    TTempDir dir;
    const std::string source = dir / "big.mp3";
    test::WriteFile(source, std::string(static_cast<std::size_t>(freeBytes.QuadPart) + 65536, 'b'));
    const std::string old = IncludeTrailingPathDelimiter(folder) + "kept.mp3";
    test::WriteFile(old, "old");
    const auto before = win32test::NamesIn(folder);

    EXPECT_FALSE(CopyFileTo(source, IncludeTrailingPathDelimiter(folder) + "big.mp3", true));
    EXPECT_FALSE(CopyFileTo(source, old, false));
    EXPECT_EQ(win32test::NamesIn(folder), before); // no half file, no leftover under any name
    EXPECT_EQ(test::ReadFile(old), "old");
    test::RemoveFile(old);
}

TEST(GetFileFacts, AWildcardNameIsNotFoundRatherThanSomeOtherFile) {
    TTempDir dir;
    test::WriteFile(dir / "a.mp3", "12345");
    TDateTime created, modified;
    std::int32_t size = 99;
    EXPECT_TRUE(GetFileFacts(dir / "*.mp3", created, modified, size));
    EXPECT_TRUE(GetFileFacts(dir / "?.mp3", created, modified, size));
    EXPECT_EQ(size, 99);
    EXPECT_TRUE(GetFileFacts(dir / "a.mp3", created, modified, size));
    EXPECT_EQ(size, 5);
}

// A document type of the test's own, opened by a probe script, for as long as it lives. It is
// written through HKEY_CLASSES_ROOT, which the shell reads (Wine's shell does not read the
// user's own classes).
class TProbeDocumentType {
public:
    explicit TProbeDocumentType(const std::string& probe) {
        Set(L".sonaviretest", L"SonavireTest.Document");
        Set(L"SonavireTest.Document\\shell\\open\\command", L"\"" + WideText(probe) + L"\" \"%1\"");
    }
    ~TProbeDocumentType() {
        RegDeleteTreeW(HKEY_CLASSES_ROOT, L".sonaviretest");
        RegDeleteTreeW(HKEY_CLASSES_ROOT, L"SonavireTest.Document");
    }

private:
    static void Set(const wchar_t* keyPath, const std::wstring& value) {
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_CLASSES_ROOT, keyPath, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                            nullptr) == ERROR_SUCCESS) {
            RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
            RegCloseKey(key);
        }
    }
};

TEST(ShellOpen, OpensADocumentInItsOwnFolderAndNeverStartsAProgram) {
    TTempDir dir;
    test::MakeFolder(dir / "work dir");
    const std::string probe = dir / "probe.bat";
    // Writes the folder it runs in and the document it was given, beside that document.
    test::WriteFile(probe, "@echo off\r\ncd > \"%~dpn1.tmp\"\r\necho %~1>> \"%~dpn1.tmp\"\r\n"
                           "move /y \"%~dpn1.tmp\" \"%~dpn1.txt\" > nul\r\n");
    const TProbeDocumentType type(probe);
    const std::string document = dir / "work dir\\song.sonaviretest";
    test::WriteFile(document, "x");
    ASSERT_TRUE(ShellOpen(document, ""));
    const std::string out = dir / "work dir\\song.txt";
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!FileExists(out) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(FileExists(out));
    EXPECT_TRUE(SameText(test::ReadFile(out), dir / "work dir\r\n" + document + "\r\n"))
        << test::ReadFile(out);
    // The probe itself is a program: never started, whatever the parameters.
    test::RemoveFile(out);
    EXPECT_FALSE(ShellOpen(probe, "\"" + document + "\""));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(FileExists(out));
    EXPECT_FALSE(ShellOpen(dir / "missing.mp3", ""));
}

} // namespace
} // namespace sonavire
