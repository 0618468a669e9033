// The watcher's tree walk on real folders, with a port of its own that records what it is asked
// to watch: what each kind of walk reports, and how a listing and the changes that come while it
// runs report each name once. No system notification is involved.
#include "TestSupport.h"
#include "util/zepText.h"
#include "watch/TreeWalk.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace sonavire {
namespace {

using test::TTempDir;

constexpr std::int64_t kHour = 3600LL * 1'000'000'000;
constexpr std::int64_t kMillisecond = 1'000'000;

// A relative path written with "/" in the platform's form.
std::string Rel(std::string path) {
    std::replace(path.begin(), path.end(), '/', kPathSeparator);
    return path;
}

// Writes an empty file, making its folders first.
void MakeFile(const std::string& path) {
    test::MakeFolder(ExtractFilePath(path));
    test::WriteFile(path, "");
}

// Watches every folder it is asked to; the folders in Watched before the walk count as known.
class TRecordingHost : public TTreeWalk::THost {
public:
    TFolderWatch WatchFolder(TFolderListing& listing, const std::string& path) override {
        EXPECT_NE(listing.Handle(), -1) << path;
        return Watched.insert(path).second ? TFolderWatch::Added : TFolderWatch::Known;
    }
    void WalkProblem(const TWatchProblem& problem) override { Problems.push_back(problem); }

    std::set<std::string> Watched{""}; // the watched folder is watched before any walk
    std::vector<TWatchProblem> Problems;
};

// A walk of `root` with the file-name filter, and what it reported.
struct TWalkRig {
    explicit TWalkRig(const std::string& root, std::uint32_t filter = kNotifyFileName)
        : walk(host, queue, IncludeTrailingPathDelimiter(root), true) {
        walk.Configure(true, filter);
    }
    void Finish() {
        for (int steps = 0; walk.Walking() && steps < 100000; ++steps) {
            walk.Step();
        }
        ASSERT_FALSE(walk.Walking());
    }
    // The names reported as added, in order; a loss shows as "<lost>".
    std::vector<std::string> Reported() {
        std::vector<std::string> names;
        for (;;) {
            std::array<std::uint8_t, kChangeBatchSize> batch{};
            std::vector<std::uint8_t> oversized;
            std::size_t bytes = 0;
            if (!queue.TakeBatch(batch, bytes, oversized)) {
                return names;
            }
            if (bytes == 0) {
                names.push_back("<lost>");
            }
            DispatchChanges(batch, "", true,
                            [&](TFileOperation op, const std::string& a, const std::string&) {
                                EXPECT_EQ(op, opAdded) << a;
                                names.push_back(a);
                            });
        }
    }
    std::vector<std::string> SortedReported() {
        std::vector<std::string> names = Reported();
        std::sort(names.begin(), names.end());
        return names;
    }

    TRecordingHost host;
    TChangeQueue queue;
    TTreeWalk walk;
};

// The change time of `path`'s entry in its folder, as the walk reads it.
std::int64_t ChangeTimeOf(const std::string& folder, const std::string& name) {
    TFolderListing listing;
    EXPECT_TRUE(listing.Open(folder));
    TFolderEntry entry;
    std::int64_t time = 0;
    while (listing.Next(entry)) {
        if (entry.Name == name) {
            EXPECT_TRUE(listing.ChangeTime(time));
        }
    }
    return time;
}

TEST(TTreeWalk, ArmingWatchesEveryFolderAndReportsWhatChangedSinceItBegan) {
    TTempDir dir;
    MakeFile(dir / "top.mp3");
    MakeFile(dir / "a/one.mp3");
    test::MakeFolder(dir / "a/b");
    const std::int64_t changed = ChangeTimeOf(dir / "a", "one.mp3");
    const struct {
        const char* What;
        std::int64_t Since;
        std::uint32_t Filter;
        std::vector<std::string> Reported;
    } kCases[] = {
        // The watched folder's own entries are what it held before: never news at arming.
        {"everything below is newer", changed - kHour, kNotifyFileName, {Rel("a/one.mp3")}},
        {"folders' names", changed - kHour, kNotifyDirName, {Rel("a/b")}},
        {"everything is older", changed + kHour, kNotifyFileName, {}},
        // The file system's clock may stamp a change a little before the moment it follows.
        {"within the clock's slack",
         changed + 40 * kMillisecond,
         kNotifyFileName,
         {Rel("a/one.mp3")}},
        {"past the clock's slack", changed + 60 * kMillisecond, kNotifyFileName, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.What);
        TWalkRig rig(dir.Path(), c.Filter);
        rig.walk.Arm(c.Since);
        rig.Finish();
        EXPECT_EQ(rig.SortedReported(), c.Reported);
        EXPECT_EQ(rig.host.Watched, (std::set<std::string>{"", "a", Rel("a/b")}));
    }
}

TEST(TTreeWalk, ANewFolderReportsEverythingInItOnceWithTheChangesThatCameMeanwhile) {
    TTempDir dir;
    // More files than a step lists, so that the folder is still being listed after its first.
    std::set<std::string> files;
    for (int n = 0; n <= TTreeWalk::kEntriesPerStep; ++n) {
        const std::string name = "f" + std::to_string(n) + ".mp3";
        MakeFile(dir / ("new/" + name));
        files.insert(name);
    }
    MakeFile(dir / "new/y.mp3");
    MakeFile(dir / "new/deeper/z.mp3");
    TWalkRig rig(dir.Path());
    EXPECT_TRUE(rig.walk.Arrived("", "new", true));
    EXPECT_TRUE(rig.walk.Walking());
    rig.walk.Step(); // "new" is open and watched, and its first entries are listed
    EXPECT_TRUE(rig.host.Watched.count("new"));
    const std::vector<std::string> first = rig.Reported();
    // (One of the entries it listed may be the folder "deeper", which is not reported.)
    EXPECT_GE(first.size(), static_cast<std::size_t>(TTreeWalk::kEntriesPerStep - 1));
    EXPECT_LE(first.size(), static_cast<std::size_t>(TTreeWalk::kEntriesPerStep));
    for (const std::string& path : first) {
        files.erase(path.substr(4)); // after "new" and its separator
    }
    // A file not listed yet (other than y.mp3, whose case is below) comes with a change of its
    // own while its folder is listed: it is reported by that, and by the listing no more.
    files.erase("y.mp3");
    ASSERT_FALSE(files.empty());
    const std::string evented = *files.begin();
    EXPECT_TRUE(rig.walk.Arrived("new", evented, false));
    files.erase(evented);
    files.insert("deeper/z.mp3"); // found below
    const bool yListedFirst = std::count(first.begin(), first.end(), Rel("new/y.mp3")) != 0;
    if (!yListedFirst) {
        files.insert("y.mp3");
    }
    rig.Finish();
    std::vector<std::string> rest = rig.SortedReported();
    std::vector<std::string> expected;
    for (const std::string& name : files) {
        expected.push_back(Rel("new/" + name));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rest, expected);
    EXPECT_TRUE(rig.host.Watched.count(Rel("new/deeper")));
    // The change of a name the listing reported, still queued in the system, is not reported
    // again; once the port's queue was seen empty, a change of that name is news.
    EXPECT_FALSE(rig.walk.Arrived("new", "y.mp3", false));
    EXPECT_TRUE(rig.walk.Arrived("new", "y.mp3", false));
    rig.walk.Quiet(FileClockNow());
    EXPECT_TRUE(rig.walk.Arrived(Rel("new/deeper"), "z.mp3", false));
    // Without following new folders (one watch covers the tree) a folder's arrival walks none.
    TChangeQueue queue;
    TRecordingHost host;
    TTreeWalk covered(host, queue, IncludeTrailingPathDelimiter(dir.Path()), false);
    covered.Configure(true, kNotifyFileName);
    EXPECT_TRUE(covered.Arrived("", "new", true));
    EXPECT_FALSE(covered.Walking());
}

TEST(TTreeWalk, LostChangesAreLookedForThroughTheWholeTree) {
    TTempDir dir;
    MakeFile(dir / "top.mp3");
    MakeFile(dir / "known/k.mp3");
    MakeFile(dir / "fresh/f.mp3"); // a folder not watched yet
    const struct {
        const char* What;
        std::int64_t QuietOffset; // when the port's queue was last seen empty, from now
        bool ArmingUnfinished;
        std::vector<std::string> Reported;
    } kCases[] = {
        // Watched folders report what changed since; an unwatched one is new: all of it.
        {"nothing changed since", kHour, false, {"<lost>", Rel("fresh/f.mp3")}},
        {"everything changed since",
         -kHour,
         false,
         {"<lost>", Rel("fresh/f.mp3"), Rel("known/k.mp3"), "top.mp3"}},
        // Before the first arming ended, an unwatched folder is armed: what changed since it
        // began (an hour from now: nothing).
        {"arming unfinished", kHour, true, {"<lost>"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.What);
        TWalkRig rig(dir.Path());
        rig.host.Watched.insert("known");
        if (c.ArmingUnfinished) {
            rig.walk.Arm(FileClockNow() + kHour);
            rig.walk.Step();
        }
        rig.walk.Quiet(FileClockNow() + c.QuietOffset);
        rig.walk.Lost("a test");
        ASSERT_EQ(rig.host.Problems.size(), 1u);
        EXPECT_EQ(rig.host.Problems[0].Kind, TWatchProblemKind::Rescanning);
        EXPECT_TRUE(rig.host.Problems[0].Watching);
        EXPECT_NE(rig.host.Problems[0].Text.find("(a test)"), std::string::npos);
        rig.Finish();
        std::vector<std::string> reported = rig.Reported();
        ASSERT_FALSE(reported.empty());
        EXPECT_EQ(reported[0], "<lost>"); // the reader learns of the loss first
        std::sort(reported.begin(), reported.end());
        EXPECT_EQ(reported, c.Reported);
        EXPECT_TRUE(rig.host.Watched.count("fresh"));
    }
}

TEST(TTreeWalk, ALookAfterLostChangesPassesOverWhatWasReportedAndIsUnchangedSince) {
    TTempDir dir;
    for (const char* name : {"seen.mp3", "back.mp3", "unseen.mp3"}) {
        MakeFile(dir / name);
    }
    TWalkRig rig(dir.Path());
    EXPECT_TRUE(rig.walk.Arrived("", "seen.mp3", false));
    EXPECT_TRUE(rig.walk.Arrived("", "back.mp3", false));
    rig.walk.Departed("back.mp3"); // it went, and came back while the changes were lost
    rig.walk.Quiet(FileClockNow() - kHour);
    rig.walk.Lost("a test");
    rig.Finish();
    EXPECT_EQ(rig.SortedReported(), (std::vector<std::string>{"<lost>", "back.mp3", "unseen.mp3"}));
}

TEST(TTreeWalk, AFolderRenamedOrGoneBeforeItsTurnIsWalkedWhereItIsNow) {
    TTempDir dir;
    MakeFile(dir / "d1/x.mp3");
    MakeFile(dir / "e/y.mp3");
    TWalkRig rig(dir.Path());
    rig.walk.Arrived("", "d1", true);
    rig.walk.Arrived("", "e", true);
    std::filesystem::rename(std::filesystem::u8path(dir / "d1"),
                            std::filesystem::u8path(dir / "d2"));
    rig.walk.RenameTree("d1", "d2");
    rig.walk.ForgetTree("e"); // moved out of the tree
    rig.Finish();
    EXPECT_EQ(rig.SortedReported(), (std::vector<std::string>{Rel("d2/x.mp3")}));
    EXPECT_EQ(rig.host.Watched, (std::set<std::string>{"", "d2"}));
}

#ifndef _WIN32
TEST(TTreeWalk, ALinkToAFolderIsANameAndIsNotFollowed) {
    TTempDir dir;
    MakeFile(dir / "new/x.mp3");
    ASSERT_EQ(::symlink("..", (dir / "new/up").c_str()), 0); // a loop, if it were followed
    TWalkRig rig(dir.Path());
    rig.walk.Arrived("", "new", true);
    rig.Finish();
    EXPECT_EQ(rig.SortedReported(), (std::vector<std::string>{"new/up", "new/x.mp3"}));
    EXPECT_EQ(rig.host.Watched, (std::set<std::string>{"", "new"}));
}
#endif

} // namespace
} // namespace sonavire
