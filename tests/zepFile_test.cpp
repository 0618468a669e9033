#include "TestSupport.h"
#include "util/zepError.h"
#include "util/zepFile.h"
#include "util/zepNewFile.h"
#include "util/zepStream.h"
#include "util/zepText.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <utility>

namespace sonavire {
namespace {

using test::TTempDir;

TEST(FileExists, IsTrueForFilesOnly) {
    TTempDir dir;
    test::WriteFile(dir / "a.mp3", "x");
    test::MakeFolder(dir / "folder.mp3");
    EXPECT_TRUE(FileExists(dir / "a.mp3"));
    EXPECT_FALSE(FileExists(dir / "folder.mp3"));
    EXPECT_FALSE(FileExists(dir / "missing.mp3"));
    EXPECT_FALSE(FileExists(""));
}

TEST(RegularFileExists, IsTrueForRegularFilesAndLinksToThemOnly) {
    TTempDir dir;
    test::WriteFile(dir / "a.mp3", "x");
    test::MakeFolder(dir / "folder.mp3");
    EXPECT_TRUE(RegularFileExists(dir / "a.mp3"));
    EXPECT_FALSE(RegularFileExists(dir / "folder.mp3"));
    EXPECT_FALSE(RegularFileExists(dir / "missing.mp3"));
    EXPECT_FALSE(RegularFileExists(""));
#ifndef _WIN32
    test::MakeSpecialFiles(dir.Path(), ".mp3");
    std::filesystem::create_directory_symlink(dir / "folder.mp3", dir / "folderlink.mp3");
    const struct {
        const char* Name;
        bool Regular;
        bool Exists; // what FileExists, which counts everything but a folder, says
    } cases[] = {
        {"link.mp3", true, true},         {"target.mp3", true, true},
        {"fifo.mp3", false, true},        {"socket.mp3", false, true},
        {"zero.mp3", false, true},        {"dangling.mp3", false, false},
        {"folderlink.mp3", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RegularFileExists(dir / c.Name), c.Regular) << c.Name;
        EXPECT_EQ(FileExists(dir / c.Name), c.Exists) << c.Name;
    }
    EXPECT_FALSE(RegularFileExists("/dev/null"));
#endif
}

TEST(GetFileFacts, ReadsSizeAndTimes) {
    TTempDir dir;
    const std::string file = dir / "song.mp3";
    test::WriteFile(file, std::string(3 * 1048576 + 524288, 'x'));
    TDateTime created, modified;
    std::int32_t size = -1;
    ASSERT_TRUE(GetFileFacts(file, created, modified, size));
    EXPECT_EQ(size, 3 * 1048576 + 524288);
    // Just written: the last-write time is this year (in local time).
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    EXPECT_EQ(modified.Year, local.tm_year + 1900);
    EXPECT_GE(created.Year, 1980);
}

#ifndef _WIN32
TEST(GetFileFacts, SizesOfTwoGibibytesAndMore) {
    TTempDir dir;
    const std::string file = dir / "huge.wav";
    test::MakeSparseFile(file, (std::int64_t{3} << 30) + 5);
    TDateTime created, modified;
    std::int64_t whole = 0;
    ASSERT_TRUE(GetFileFacts(file, created, modified, whole));
    EXPECT_EQ(whole, (std::int64_t{3} << 30) + 5);
    // The 32-bit form keeps the low 32 bits, as a signed number.
    std::int32_t low = 0;
    ASSERT_TRUE(GetFileFacts(file, created, modified, low));
    EXPECT_EQ(low, -(1 << 30) + 5);
}
#endif

TEST(GetFileFacts, MissingFileLeavesOutputsUntouched) {
    TTempDir dir;
    TDateTime created{2001, 2, 3, 4, 5, 6};
    TDateTime modified = created;
    std::int32_t size = 12345;
    EXPECT_TRUE(GetFileFacts(dir / "gone.mp3", created, modified, size));
    EXPECT_EQ(size, 12345);
    EXPECT_EQ(created, (TDateTime{2001, 2, 3, 4, 5, 6}));
    EXPECT_EQ(modified, created);
    std::int64_t whole = 12345;
    EXPECT_TRUE(GetFileFacts(dir / "gone.mp3", created, modified, whole));
    EXPECT_EQ(whole, 12345);
}

} // namespace
} // namespace sonavire

namespace sonavire {
namespace {

TEST(CopyFileTo, ReplacesOnlyWhenAskedAndLeavesNoPartialFile) {
    TTempDir dir;
    const std::string source = dir / "source.mp3";
    const std::string target = dir / "target.mp3";
    test::WriteFile(source, "new");
    test::WriteFile(target, "old");
    EXPECT_FALSE(CopyFileTo(source, target, true));
    EXPECT_EQ(test::ReadFile(target), "old");
    EXPECT_TRUE(CopyFileTo(source, target, false));
    EXPECT_EQ(test::ReadFile(target), "new");
    EXPECT_TRUE(CopyFileTo(source, dir / "fresh.mp3", true));
    EXPECT_EQ(test::ReadFile(dir / "fresh.mp3"), "new");
    // Onto itself: whether the system allows it or not, the file stays whole.
    CopyFileTo(source, source, false);
    EXPECT_EQ(test::ReadFile(source), "new");
    // A missing source or target folder fails and leaves nothing behind.
    EXPECT_FALSE(CopyFileTo(dir / "missing.mp3", dir / "x.mp3", false));
    EXPECT_FALSE(FileExists(dir / "x.mp3"));
    EXPECT_FALSE(CopyFileTo(source, dir / "no/folder/x.mp3", false));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 3u);
}

#ifndef _WIN32
// A copy runs into the child's file-size limit (1 MiB) half-way through a 3 MiB file: killed by
// the limit's signal, or failing on it when the signal is ignored.
TEST(CopyFileTo, NeitherAKilledNorAFailedCopyLeavesAFileAndAFailureSaysWhy) {
    TTempDir dir;
    const std::string source = dir / "big.mp3";
    test::WriteFile(source, std::string(3 << 20, 'x'));
    test::WriteFile(dir / "old.mp3", "old");
    std::filesystem::create_symlink(dir / "nowhere", std::filesystem::path(dir / "link.mp3"));
    const std::string killed = "killed by signal " + std::to_string(SIGXFSZ);
    for (const bool failIfExists : {true, false}) {
        const std::string target = dir / (failIfExists ? "new.mp3" : "old.mp3");
        EXPECT_EQ(test::RunBounded([&] {
                      CopyFileTo(source, target, failIfExists);
                      return std::string("copied");
                  }),
                  killed);
        EXPECT_EQ(test::RunBounded([&] {
                      std::signal(SIGXFSZ, SIG_IGN);
                      TError why;
                      return CopyFileTo(source, target, failIfExists, why) ? "copied" : why.Text();
                  }),
                  "cannot write " + target + ": " + std::strerror(EFBIG));
    }
    // A name taken by a link that leads nowhere is taken: the link is not followed.
    TError why;
    EXPECT_FALSE(CopyFileTo(dir / "old.mp3", dir / "link.mp3", true, why));
    EXPECT_EQ(why.Text(), "cannot create " + dir / "link.mp3" + ": " + std::strerror(EEXIST));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir / "nowhere")));
    // Nothing else in the folder: no partial target, no temporary file.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"big.mp3", "link.mp3", "old.mp3"}));
    EXPECT_EQ(test::ReadFile(dir / "old.mp3"), "old");
}
#endif

// A failure of the file routines carries the system's error as this program's code (mapped once
// per system), the step, the file, and the system's own words, which the command line prints.
TEST(FileErrors, CarryTheSystemsErrorAsACodeBesideItsWords) {
    TTempDir dir;
    test::WriteFile(dir / "a.mp3", "a");
    test::MakeFolder(dir / "folder.mp3");
    const auto expect = [](const TError& error, TErrorCode code, TErrorStep step,
                           const std::string& subject) {
        EXPECT_EQ(error.Code, code) << error.Text();
        EXPECT_EQ(error.Step, step) << error.Text();
        EXPECT_EQ(error.Subject, subject);
        EXPECT_FALSE(error.SystemText.empty()) << error.Text();
    };
    TFileStream gone;
    EXPECT_FALSE(gone.Open(dir / "gone.mp3"));
    expect(gone.Error(), TErrorCode::NotFound, TErrorStep::Read, dir / "gone.mp3");
    EXPECT_EQ(gone.ErrorText(),
              gone.Error().SystemText); // the words alone, as callers name the file
    TNewFile taken;
    EXPECT_FALSE(taken.Create(dir / "a.mp3", true));
    expect(taken.Error(), TErrorCode::Exists, TErrorStep::Create, dir / "a.mp3");
    EXPECT_EQ(taken.ErrorText(),
              "cannot create " + dir / "a.mp3" + ": " + taken.Error().SystemText);
    TNewFile nowhere;
    EXPECT_FALSE(nowhere.Create(dir / "no/folder/x.mp3", false));
    expect(nowhere.Error(), TErrorCode::NotFound, TErrorStep::Create, dir / "no/folder/x.mp3");
    TError copy;
    EXPECT_FALSE(CopyFileTo(dir / "gone.mp3", dir / "x.mp3", false, copy));
    expect(copy, TErrorCode::NotFound, TErrorStep::Read, dir / "gone.mp3");
    EXPECT_FALSE(CopyFileTo(dir / "a.mp3", dir / "folder.mp3", true, copy));
    expect(copy, TErrorCode::Exists, TErrorStep::Create, dir / "folder.mp3");
#ifndef _WIN32
    // A folder in the system's words; a pipe in this program's own, which have no system text.
    TFileStream folder;
    EXPECT_FALSE(folder.Open(dir / "folder.mp3"));
    expect(folder.Error(), TErrorCode::NotRegularFile, TErrorStep::Read, dir / "folder.mp3");
    EXPECT_EQ(folder.ErrorText(), std::strerror(EISDIR));
    test::MakeSpecialFiles(dir.Path(), ".mp3");
    TFileStream fifo;
    EXPECT_FALSE(fifo.Open(dir / "fifo.mp3"));
    EXPECT_EQ(fifo.Error().Code, TErrorCode::NotRegularFile);
    EXPECT_EQ(fifo.Error().SystemText, "");
    EXPECT_EQ(fifo.Error().Text(), "cannot read " + dir / "fifo.mp3" + ": not a regular file");
    const std::pair<int, TErrorCode> numbers[] = {
        {0, TErrorCode::None},
        {ENOENT, TErrorCode::NotFound},
        {ENOTDIR, TErrorCode::NotFound},
        {EACCES, TErrorCode::AccessDenied},
        {EPERM, TErrorCode::AccessDenied},
        {EROFS, TErrorCode::AccessDenied},
        {EISDIR, TErrorCode::NotRegularFile},
        {EEXIST, TErrorCode::Exists},
        {ENOSPC, TErrorCode::DiskFull},
        {EDQUOT, TErrorCode::DiskFull},
        {EMFILE, TErrorCode::OutOfResources},
        {ENOMEM, TErrorCode::OutOfResources},
        {EIO, TErrorCode::Io},
        {EFBIG, TErrorCode::Io},
    };
    for (const auto& [number, code] : numbers) {
        EXPECT_EQ(SystemErrorCode(static_cast<unsigned long>(number)), code) << number;
    }
#endif
}

// What copies killed half-way left where temporary files have names: removed once they are an
// hour old; nothing else is touched.
TEST(RemoveStaleTemporaries, RemovesOnlyThisProgramsOldTemporaryFiles) {
    TTempDir dir;
    const auto twoHoursAgo = std::filesystem::file_time_type::clock::now() - std::chrono::hours(2);
    const auto old = [&](const std::string& path) {
        std::filesystem::last_write_time(std::filesystem::path(path), twoHoursAgo);
    };
    for (const char* name : {".sonavire-old", ".sonavire-new", "song.mp3"}) {
        test::WriteFile(dir / name, "x");
    }
    for (const char* name : {".sonavire-old", "song.mp3"}) {
        old(dir / name);
    }
    test::MakeFolder(dir / ".sonavire-folder");
    std::error_code ec; // Wine does not set a folder's times: that folder is then a new one
    std::filesystem::last_write_time(std::filesystem::path(dir / ".sonavire-folder"), twoHoursAgo,
                                     ec);
    const auto names = [&] {
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
            found.push_back(e.path().filename().string());
        }
        std::sort(found.begin(), found.end());
        return found;
    };
    RemoveStaleTemporaries(IncludeTrailingPathDelimiter(dir.Path()));
    EXPECT_EQ(names(), (std::vector<std::string>{".sonavire-folder", ".sonavire-new", "song.mp3"}));
#ifdef _WIN32
    // Windows' copies write to named temporary files: a copy into a folder first clears it.
    test::MakeFolder(dir / "out");
    test::WriteFile(dir / "out/.sonavire-copy-1-2-3", "left by a killed copy");
    old(dir / "out/.sonavire-copy-1-2-3");
    EXPECT_TRUE(CopyFileTo(dir / "song.mp3", dir / "out/song.mp3", true));
    EXPECT_FALSE(FileExists(dir / "out/.sonavire-copy-1-2-3"));
#endif
}

TEST(RenameFile, NeverReplacesAnExistingFile) {
    TTempDir dir;
    test::WriteFile(dir / "a", "a");
    test::WriteFile(dir / "b", "b");
    EXPECT_FALSE(RenameFile(dir / "a", dir / "b"));
    EXPECT_EQ(test::ReadFile(dir / "a"), "a");
    EXPECT_EQ(test::ReadFile(dir / "b"), "b");
    EXPECT_TRUE(RenameFile(dir / "a", dir / "a.mp3"));
    EXPECT_FALSE(FileExists(dir / "a"));
    EXPECT_FALSE(RenameFile(dir / "gone", dir / "gone.mp3"));
}

} // namespace
} // namespace sonavire

namespace sonavire {
namespace {

TEST(TFileStream, ReadsPiecesPassingOverTheGapsBetweenThem) {
    test::TTempDir dir;
    test::WriteFile(dir / "f", "hhAAAAhhBBhhhCC");
    // The same from the file, and from the whole file read ahead.
    for (const bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "read ahead" : "from the file");
        TFileStream file;
        ASSERT_TRUE(file.Open(dir / "f"));
        EXPECT_EQ(file.SizeAtOpen(), 15);
        char kept[64];
        if (ahead) {
            ASSERT_TRUE(file.ReadAhead(kept));
        }
        std::string a(4, '?'), b(2, '?'), c(2, '?');
        using TPiece = TFileStream::TPiece;
        const TPiece pieces[] = {
            {a.data(), 4}, {nullptr, 2}, {b.data(), 2}, {nullptr, 3}, {c.data(), 2}};
        EXPECT_EQ(file.ReadPiecesAt(2, pieces), 13);
        EXPECT_EQ(a + b + c, "AAAABBCC");
        // The end of the file inside a piece: what is there, and its count.
        c = "??";
        const TPiece past[] = {{nullptr, 3}, {c.data(), 2}, {b.data(), 2}};
        EXPECT_EQ(file.ReadPiecesAt(12, past), 3);
        EXPECT_EQ(c, "??");
        const TPiece partial[] = {{c.data(), 2}, {b.data(), 2}};
        EXPECT_EQ(file.ReadPiecesAt(14, partial), 1);
        EXPECT_EQ(c[0], 'C');
        EXPECT_EQ(file.ReadPiecesAt(-1, partial), -1);
        std::string tail(8, '?');
        EXPECT_EQ(file.ReadAt(11, tail.data(), tail.size()), 4);
        EXPECT_EQ(tail.substr(0, 4), "hhCC");
        EXPECT_EQ(file.ReadAt(20, tail.data(), tail.size()), 0);
    }
    TFileStream file;
    ASSERT_TRUE(file.Open(dir / "f"));
    using TPiece = TFileStream::TPiece;
    // Gaps of growing sizes in one read share one scratch block (found by fuzzing: it moved
    // under the earlier gaps' reads).
    test::WriteFile(dir / "g", std::string(1, 'A') + std::string(32, '.') + "B" +
                                   std::string(3000, '.') + "C");
    TFileStream gaps;
    ASSERT_TRUE(gaps.Open(dir / "g"));
    std::string x(1, '?'), y(1, '?'), z(1, '?');
    const TPiece growing[] = {
        {x.data(), 1}, {nullptr, 32}, {y.data(), 1}, {nullptr, 3000}, {z.data(), 1}};
    EXPECT_EQ(gaps.ReadPiecesAt(0, growing), 3035);
    EXPECT_EQ(x + y + z, "ABC");
    // The size as opened stays; the size now follows the file.
    test::WriteFile(dir / "f", "short");
    EXPECT_EQ(file.SizeAtOpen(), 15);
    EXPECT_EQ(file.Size(), 5);
}

TEST(TFileStream, ReadsWithinWhatItReadAheadFromMemoryAndPastItFromTheFile) {
    test::TTempDir dir;
    test::WriteFile(dir / "f", std::string(100, 'a'));
    TFileStream file;
    ASSERT_TRUE(file.Open(dir / "f"));
    char kept[40];
    ASSERT_TRUE(file.ReadAhead(kept));
    // The file rewritten in place: reads within the first 40 bytes give them as read ahead,
    // reads reaching past them what the file holds now.
    test::WriteFile(dir / "f", std::string(100, 'b'));
    std::string bytes(10, '?');
    EXPECT_EQ(file.ReadAt(30, bytes.data(), 10), 10);
    EXPECT_EQ(bytes, std::string(10, 'a'));
    EXPECT_EQ(file.ReadAt(35, bytes.data(), 10), 10);
    EXPECT_EQ(bytes, std::string(10, 'b'));
    std::string piece(5, '?');
    const TFileStream::TPiece pieces[] = {{nullptr, 10}, {piece.data(), 5}};
    EXPECT_EQ(file.ReadPiecesAt(20, pieces), 15);
    EXPECT_EQ(piece, "aaaaa");
    // Closing forgets them.
    file.Close();
    ASSERT_TRUE(file.Open(dir / "f"));
    EXPECT_EQ(file.ReadAt(0, bytes.data(), 10), 10);
    EXPECT_EQ(bytes, std::string(10, 'b'));
}

} // namespace
} // namespace sonavire
