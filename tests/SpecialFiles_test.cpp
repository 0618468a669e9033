// Pipes and devices met where a file is expected: every reader, the copy and the rename refuse
// them at once, as they refuse a file they cannot read. Each probe runs in a child process with a
// time and file-size limit, so a reader that blocks or a copy that streams a device fails the
// test instead of hanging it or filling the disk.
#include <gtest/gtest.h>

#ifndef _WIN32
#include "TestSupport.h"
#include "inspect/WMAfile.h"
#include "inspect/zepScanext.h"
#include "inspect/zepmusic.h"
#include "util/zepFile.h"
#include "util/zepStream.h"

#include <filesystem>
#include <sys/stat.h>

namespace sonavire {
namespace {

using test::TTempDir;

// What every reader, the copy and the rename make of `path`, in one line.
std::string Probe(const std::string& path, const std::string& folder) {
    std::string line;
    TFileStream stream;
    line += "open=" + (stream.Open(path) ? std::string("1") : "0:" + stream.ErrorText());
    line += " scan=" + ScanExt(path);
    std::string title = "kept", artist = "kept", album = "kept";
    line += " mp3=" + std::to_string(ReadMp3Tag(path, title, artist, album)) + ":" + title;
    TWMAfile wma;
    line += " wma=" + std::to_string(wma.Load(path));
    line += " copy=" + std::to_string(CopyFileTo(path, folder + "/copy.mp3", false));
    line += " copyNew=" + std::to_string(CopyFileTo(path, folder + "/new.mp3", true));
    line += " rename=" + std::to_string(RenameFile(path, path + ".mp3"));
    return line;
}

TEST(SpecialFiles, ReadersCopyAndRenameRefuseThemAtOnce) {
    TTempDir dir;
    test::MakeFolder(dir / "out");
    test::WriteFile(dir / "song.bin", "ID3\x03" + std::string(200, '\0') +
                                          test::Id3v1Trailer("Title", "Artist", "Album"));
    ASSERT_EQ(::mkfifo((dir / "fifo.mp3").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/urandom", dir / "urandom.mp3");
    std::filesystem::create_symlink("/dev/zero", dir / "zero.mp3");
    std::filesystem::create_symlink(dir / "song.bin", dir / "link.mp3");

    const std::string refused =
        "open=0:not a regular file scan=.mp3 mp3=0:kept wma=0 copy=0 copyNew=0 rename=0";
    struct TCase {
        const char* Name;
        std::string Expected;
    } const cases[] = {
        {"fifo.mp3", refused},
        {"urandom.mp3", refused},
        {"zero.mp3", refused},
        // A link to a regular file is that file.
        {"link.mp3", "open=1 scan=.mp3 mp3=1:Title wma=1 copy=1 copyNew=1 rename=1"},
    };
    for (const TCase& c : cases) {
        const std::string path = dir / c.Name;
        EXPECT_EQ(test::RunBounded([&] { return Probe(path, dir / "out"); }), c.Expected) << c.Name;
    }
    // Nothing was made from the refused ones, and their names stay.
    EXPECT_TRUE(std::filesystem::is_fifo(dir / "fifo.mp3"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "zero.mp3"));
    EXPECT_EQ(test::ReadFile(dir / "out/copy.mp3"), test::ReadFile(dir / "song.bin"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.mp3.mp3"));
}

} // namespace
} // namespace sonavire
#endif
