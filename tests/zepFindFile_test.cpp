#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "util/zepFindFile.h"
#include "util/zepText.h"

namespace sonavire {
namespace {

using test::TTempDir;
using TCall = std::pair<std::string, TFindKind>;

struct TRecorder {
    std::vector<TCall> Calls;
    TFindCallback Callback() {
        return [this](const std::string& path, TFindKind kind, bool&) {
            Calls.emplace_back(path, kind);
        };
    }
    std::vector<std::string> Paths(TFindKind kind) const {
        std::vector<std::string> paths;
        for (const auto& [path, k] : Calls) {
            if (k == kind) {
                paths.push_back(path);
            }
        }
        std::sort(paths.begin(), paths.end());
        return paths;
    }
    std::ptrdiff_t IndexOf(const TCall& call, std::size_t from = 0) const {
        const auto it = std::find(Calls.begin() + static_cast<std::ptrdiff_t>(from), Calls.end(), call);
        return it == Calls.end() ? -1 : it - Calls.begin();
    }
};

std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(FindFiles, ReportsFoldersFilesAndMatchesInWalkOrder) {
    TTempDir dir;
    const std::string root = dir / "cache";
    const std::string sub = dir / "cache/sub";
    test::MakeFolder(sub);
    test::WriteFile(dir / "cache/a.mp3", "a");
    test::WriteFile(dir / "cache/readme.txt", "t");
    test::WriteFile(dir / "cache/sub/b.WMA", "b");

    TRecorder rec;
    EXPECT_EQ(FindFiles(root, "*.wav;*.mp3;*.wma", rec.Callback()), 2);

    EXPECT_EQ(rec.Calls.front(), TCall(root, fkFolder));
    EXPECT_EQ(rec.Paths(fkFile), Sorted({dir / "cache/a.mp3", dir / "cache/readme.txt",
                                         dir / "cache/sub/b.WMA"}));
    EXPECT_EQ(rec.Paths(fkMatch), Sorted({dir / "cache/a.mp3", dir / "cache/sub/b.WMA"}));
    // Each match comes right after its own fkFile call.
    for (std::size_t i = 0; i < rec.Calls.size(); ++i) {
        if (rec.Calls[i].second == fkMatch) {
            ASSERT_GT(i, 0u);
            EXPECT_EQ(rec.Calls[i - 1], TCall(rec.Calls[i].first, fkFile));
        }
    }
    // The sub-folder is announced when entered, its file follows, and the folder itself is
    // reported again once the sub-folder has been searched.
    const auto entered = rec.IndexOf({sub, fkFolder});
    const auto subFile = rec.IndexOf({dir / "cache/sub/b.WMA", fkFile});
    const auto back = rec.IndexOf({root, fkFolder}, 1);
    ASSERT_GE(entered, 1);
    EXPECT_EQ(subFile, entered + 1);
    EXPECT_EQ(back, subFile + 2); // after the sub-folder's fkFile and fkMatch
}

TEST(FindFiles, MaskRules) {
    TTempDir dir;
    test::WriteFile(dir / "noext", "");
    test::WriteFile(dir / "x.MP3", "");
    test::WriteFile(dir / "y.txt", "");
    struct TCase {
        const char* Mask;
        int Count;
    } const cases[] = {{"*.*", 3}, {"*.wav;*.mp3;*.wma", 1}, {"*.TXT", 1}, {"", 0}, {"*.mp3;*.*", 3}};
    for (const TCase& c : cases) {
        EXPECT_EQ(FindFiles(dir.Path(), c.Mask, nullptr), c.Count) << c.Mask;
    }
}

TEST(FindFiles, ATrailingSeparatorIsRemovedOnce) {
    TTempDir dir;
    test::WriteFile(dir / "x.mp3", "");
    TRecorder plain, trailed;
    EXPECT_EQ(FindFiles(dir.Path(), "*.mp3", plain.Callback()), 1);
    EXPECT_EQ(FindFiles(dir.Path() + kPathSeparator, "*.mp3", trailed.Callback()), 1);
    EXPECT_EQ(plain.Calls, trailed.Calls);
}

TEST(FindFiles, StopEndsOnlyTheCurrentFolderLevel) {
    TTempDir dir;
    for (const char* name : {"a/1.mp3", "a/2.mp3", "a/3.mp3", "b/1.mp3", "b/2.mp3", "top.mp3"}) {
        test::MakeFolder(dir / (std::string(name).substr(0, 1)));
        test::WriteFile(dir / name, "");
    }
    const std::string folderA = dir / "a";
    int filesSeenInA = 0;
    const int count = FindFiles(dir.Path(), "*.mp3", [&](const std::string& path, TFindKind kind, bool& stop) {
        if (kind == fkFile && path.rfind(folderA, 0) == 0) {
            ++filesSeenInA;
            stop = true; // the current entry is still handled: its match counts
        }
    });
    EXPECT_EQ(filesSeenInA, 1);
    EXPECT_EQ(count, 1 + 2 + 1);
}

TEST(FindFiles, AnExceptionFromTheCallbackSkipsOnlyThatEntry) {
    TTempDir dir;
    test::WriteFile(dir / "bad.mp3", "");
    test::WriteFile(dir / "good.mp3", "");
    test::WriteFile(dir / "worse.mp3", "");
    std::vector<std::string> matched;
    const int count = FindFiles(dir.Path(), "*.mp3", [&](const std::string& path, TFindKind kind, bool&) {
        if (kind == fkMatch && path.find("good") == std::string::npos) {
            throw std::runtime_error("refused");
        }
        if (kind == fkMatch) {
            matched.push_back(path);
        }
    });
    EXPECT_EQ(count, 1);
    EXPECT_EQ(matched, std::vector<std::string>{dir / "good.mp3"});
}

TEST(FindFiles, MissingOrEmptyFolderFindsNothing) {
    TTempDir dir;
    TRecorder missing, empty;
    EXPECT_EQ(FindFiles(dir / "nope", "*.*", missing.Callback()), 0);
    EXPECT_EQ(missing.Calls, (std::vector<TCall>{{dir / "nope", fkFolder}}));
    EXPECT_EQ(FindFiles("", "*.*", empty.Callback()), 0);
    EXPECT_TRUE(empty.Calls.empty());
}

#ifndef _WIN32
TEST(FindFiles, DoesNotFollowLinksToFolders) {
    TTempDir dir;
    test::MakeFolder(dir / "real");
    test::WriteFile(dir / "real/a.mp3", "");
    test::WriteFile(dir / "real/target.mp3", "");
    std::filesystem::create_directory_symlink(dir.Path(), dir / "real/loop");
    std::filesystem::create_symlink(dir / "real/target.mp3", dir / "real/link.mp3");
    std::filesystem::create_symlink(dir / "real/gone", dir / "real/dangling.mp3");
    TRecorder rec;
    // The loop is skipped; links to files (even dangling ones) are files.
    EXPECT_EQ(FindFiles(dir.Path(), "*.mp3", rec.Callback()), 4);
    EXPECT_EQ(rec.Paths(fkMatch), Sorted({dir / "real/a.mp3", dir / "real/dangling.mp3",
                                          dir / "real/link.mp3", dir / "real/target.mp3"}));
}
#endif

} // namespace
} // namespace sonavire
