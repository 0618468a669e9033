#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "TestSupport.h"
#include "watch/CaptureList.h"

#include <filesystem>
#include <map>
#include <vector>

namespace sonavire {
namespace {

using test::TTempDir;

struct TRecordingView : TCaptureListener {
    std::vector<std::string> Log;
    void ItemAppended(std::size_t i) override { Log.push_back(Entry('+', i)); }
    void ItemsDeleted(const std::vector<std::size_t>& descending) override {
        for (std::size_t i : descending) {
            Log.push_back(Entry('-', i));
        }
    }
    void Cleared() override { Log.push_back("clear"); }
    void ItemFinished(std::size_t i) override { Log.push_back(Entry('*', i)); }

    // Appended rather than made with "+" + std::to_string(i): GCC 12 at -O3 wrongly warns
    // (-Wrestrict) about the copy inside the operator it inlines for the latter.
    static std::string Entry(char sign, std::size_t index) {
        std::string entry(1, sign);
        entry += std::to_string(index);
        return entry;
    }
};

class CaptureListTest : public ::testing::Test {
protected:
    std::string File(const std::string& name) {
        const std::string path = dir / name;
        test::WriteFile(path, "x");
        return path;
    }
    TTempDir dir;
    TCaptureList list;
};

TEST_F(CaptureListTest, CapturesExistingFilesWhoseExtensionIsInTheMask) {
    const std::string upper = File("A.MP3");
    const std::string partial = File("b.mp");
    const std::string other = File("c.txt");
    const std::string noext = File("d");
    list.Capture(opAdded, upper, "");
    list.Capture(opAdded, partial, "");
    list.Capture(opAdded, other, "");
    list.Capture(opAdded, noext, "");
    list.Capture(opRemoved, dir / "deleted.mp3", "");
    test::MakeFolder(dir / "folder.mp3");
    list.Capture(opAdded, dir / "folder.mp3", "");
    EXPECT_EQ(list.Items(), (std::vector<std::string>{upper, partial}));
}

#ifndef _WIN32
// What `search` lists, the rule captures: regular files and links to them. A pipe, a socket or a
// link to a device is passed over whatever its name and whichever rule would take it, and an
// entry whose name comes to hold one is pruned like a file that went away.
TEST_F(CaptureListTest, CapturesRegularFilesAndLinksToThemOnly) {
    test::MakeSpecialFiles(dir.Path(), ".mp3");
    ASSERT_EQ(::mkfifo((dir / "0123456789abcdef_0").c_str(), 0600), 0); // a cache entry's name
    list.SetAllCreated(true);
    for (const char* name :
         {"fifo.mp3", "socket.mp3", "zero.mp3", "dangling.mp3", "0123456789abcdef_0", "link.mp3"}) {
        list.Capture(opAdded, dir / name, "");
        list.Capture(opRenamed, dir / "old.part", dir / name);
    }
    EXPECT_EQ(list.Items(), std::vector<std::string>{dir / "link.mp3"});
    EXPECT_EQ(list.WaitingCount(), 0u);

    // Listed files whose names come to hold a pipe or a link to a device.
    const std::string a = File("a.mp3");
    const std::string b = File("b.mp3");
    list.Capture(opAdded, a, "");
    list.Capture(opAdded, b, "");
    test::RemoveFile(a);
    ASSERT_EQ(::mkfifo(a.c_str(), 0600), 0);
    test::RemoveFile(b);
    std::filesystem::create_symlink("/dev/zero", b);
    list.NoteGone(opRemoved, a, "");
    EXPECT_EQ(list.PruneWatched(0), 1u); // the removal the watcher reported
    EXPECT_EQ(list.Prune(), 1u);         // the other, found by the walk
    EXPECT_EQ(list.Items(), std::vector<std::string>{dir / "link.mp3"});
}
#endif

TEST_F(CaptureListTest, KeepsDuplicatesOutComparingPathsByThePlatformsRule) {
    const std::string path = File("song.mp3");
    std::string shouted = path;
    shouted.replace(shouted.size() - 8, 8, "SONG.MP3");
    EXPECT_EQ(list.Capture(opAdded, path, ""), 1);
    EXPECT_EQ(list.Capture(opModified, path, ""), 0);
    EXPECT_FALSE(list.IsListed(path + "x"));
    EXPECT_FALSE(list.IsListed(" " + path));
    // Linux names differ by letter case: "SONG.MP3" beside "song.mp3" is another file, and is
    // captured. On Windows they are one file, listed once.
    EXPECT_EQ(list.IsListed(shouted), kPathsIgnoreCase);
    File("SONG.MP3");
    EXPECT_EQ(list.Capture(opAdded, shouted, ""), kPathsIgnoreCase ? 0 : 1);
    EXPECT_EQ(list.Count(), kPathsIgnoreCase ? 1u : 2u);
}

TEST_F(CaptureListTest, RenameCapturesTheNewName) {
    const std::string finished = File("track.mp3"); // the download was renamed to this
    EXPECT_EQ(list.Capture(opRenamed, dir / "track.mp3.part", finished), 1);
    EXPECT_EQ(list.Items(), std::vector<std::string>{finished});
    // Renaming a listed file away to another extension captures nothing.
    const std::string moved = File("track.bak");
    test::RemoveFile(finished);
    EXPECT_EQ(list.Capture(opRenamed, finished, moved), 0);
}

TEST_F(CaptureListTest, AllCreatedFlagTakesAnyFirstNameButOnlyWhenNothingElseWasCaptured) {
    const std::string noext = File("cachefile");
    const std::string renamedTo = File("f_000123");
    list.Capture(opAdded, noext, "");
    EXPECT_EQ(list.Count(), 0u);
    list.SetAllCreated(true);
    EXPECT_EQ(list.Capture(opAdded, noext, ""), 1);
    // A rename's new name is judged by the mask only; its old name is gone.
    EXPECT_EQ(list.Capture(opRenamed, dir / "old", renamedTo), 0);
    EXPECT_EQ(list.Items(), std::vector<std::string>{noext});

    // Names the cache judge is asked about: its music is listed as it says; a file it waits
    // for, or finds not to be music, is still a created file.
    const std::string music = File("0000000000000001_0");
    const std::string waiting = File("0000000000000002_0");
    const std::string page = File("0000000000000003_0");
    list.SetJudge([&](const std::string& path) {
        if (path == music) {
            return TEntryJudgement{TEntryVerdict::Music, music + "-body", "", {}, {}};
        }
        return TEntryJudgement{
            path == waiting ? TEntryVerdict::NotYet : TEntryVerdict::Other, "", "", {}, {}};
    });
    File("0000000000000001_0-body");
    EXPECT_EQ(list.Capture(opAdded, music, ""), 1);
    EXPECT_EQ(list.Capture(opAdded, waiting, ""), 1);
    EXPECT_EQ(list.Capture(opAdded, page, ""), 1);
    EXPECT_EQ(list.Items(), (std::vector<std::string>{noext, music + "-body", waiting, page}));
    EXPECT_EQ(list.WaitingCount(), 1u); // and still judged again later
    list.SetAllCreated(false);
    EXPECT_EQ(list.Capture(opAdded, File("0000000000000004_0"), ""), 0);
}

// A file the judge waits for is judged again at each tick for its first seconds, then after
// waits that double up to a minute; an event naming it judges it at once and makes it quick
// again; once it is music it is listed at its next turn. Ticks come once a second, as the
// window's timer and the CLI's upkeep run, on a clock of the test's own.
TEST_F(CaptureListTest, WaitingFilesAreJudgedAtEveryTickFirstThenLessAndLessOften) {
    using namespace std::chrono_literals;
    auto now = std::chrono::steady_clock::time_point{} + 1000h;
    const auto start = now;
    list.SetClock([&] { return now; });
    const std::string slow = File("0000000000000001_0");
    const std::string late = File("0000000000000002_0");
    std::map<std::string, std::vector<long>> judgedAt; // seconds after the start
    bool lateIsMusic = false;
    list.SetJudge([&](const std::string& path) {
        judgedAt[path].push_back(
            std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
        if (path == late && lateIsMusic) {
            return TEntryJudgement{TEntryVerdict::Music, path, "", {}, {}};
        }
        return TEntryJudgement{TEntryVerdict::NotYet, "", "", {}, {}};
    });
    const auto tickUntil = [&](long second) {
        while (now < start + std::chrono::seconds(second)) {
            now += 1s;
            list.Recheck();
        }
    };
    EXPECT_EQ(list.Capture(opAdded, slow, ""), 0);
    tickUntil(250);
    EXPECT_EQ(judgedAt[slow],
              (std::vector<long>{0, 1, 2, 3, 4, 5, 7, 11, 19, 35, 67, 127, 187, 247}));
    // Named again by an event (say it was made anew): judged then, and at every tick again.
    now += 300ms;
    list.Capture(opAdded, slow, "");
    tickUntil(258);
    EXPECT_EQ(std::vector<long>(judgedAt[slow].begin() + 14, judgedAt[slow].end()),
              (std::vector<long>{250, 251, 252, 253, 254, 255, 257}));

    // Another file, first seen later, has turns of its own; finished while backed off, it is
    // listed at its next turn, and no longer waits.
    list.Capture(opAdded, late, "");
    tickUntil(272);
    EXPECT_EQ(judgedAt[late], (std::vector<long>{258, 259, 260, 261, 262, 263, 265, 269}));
    lateIsMusic = true;
    tickUntil(276);
    EXPECT_TRUE(list.Items().empty());
    tickUntil(277);
    EXPECT_EQ(list.Items(), std::vector<std::string>{late});
    EXPECT_EQ(judgedAt[late].back(), 277);
    EXPECT_EQ(list.WaitingCount(), 1u);
    // Given up once it has waited past the patience, counted from when it was first seen.
    now += 1h;
    list.Recheck(std::chrono::minutes(30));
    EXPECT_EQ(list.WaitingCount(), 0u);
}

// A modified file names nothing new: it lists nothing the rules for names would not. A file the
// judge waits for is judged again at once when it is written to (a browser finishing an entry
// closes the file it wrote), also deep into its backed-off waits, but at most once in
// kChangeLookGap: a modification sooner after a look makes its turns quick again instead. An
// entry judged Writing is listed at once as being downloaded, and finished once it is whole; one
// that turns out to be no track leaves the list.
TEST_F(CaptureListTest, AWaitingFileWrittenToIsJudgedAtOnceAndListedWhileItDownloads) {
    using namespace std::chrono_literals;
    auto now = std::chrono::steady_clock::time_point{} + 1000h;
    const auto start = now;
    list.SetClock([&] { return now; });
    TRecordingView view;
    list.SetListener(&view);
    const std::string plain = File("made-before.mp3");
    const std::string unwaited = File("0000000000000009_0");
    const std::string entry = File("0000000000000001_0");
    const std::string segment = File("0000000000000002_0");
    std::map<std::string, TEntryVerdict> verdicts{{unwaited, TEntryVerdict::Music},
                                                  {entry, TEntryVerdict::NotYet},
                                                  {segment, TEntryVerdict::Writing}};
    std::vector<long> entryJudgedAt; // tenths of a second after the start
    list.SetJudge([&](const std::string& path) {
        if (path == entry) {
            entryJudgedAt.push_back(
                std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count() / 100);
        }
        return TEntryJudgement{verdicts.at(path), path, "", {}};
    });
    const auto tickUntil = [&](long second) {
        while (now < start + std::chrono::seconds(second)) {
            now = start + std::chrono::seconds((now - start) / 1s + 1);
            list.Recheck();
        }
    };

    list.SetAllCreated(true);
    EXPECT_EQ(list.Capture(opModified, plain, ""), 0);
    EXPECT_EQ(list.Capture(opModified, unwaited, ""), 0);
    EXPECT_TRUE(list.Items().empty());
    list.SetAllCreated(false);

    EXPECT_EQ(list.Capture(opAdded, entry, ""), 0);
    tickUntil(67); // judged at 0..5, 7, 11, 19, 35, 67; next at 127
    // Written 0.2 s after a look: not judged then, but at the next tick, its turns quick again.
    now += 200ms;
    EXPECT_EQ(list.Capture(opModified, entry, ""), 0);
    tickUntil(68);
    EXPECT_EQ(std::vector<long>(entryJudgedAt.end() - 3, entryJudgedAt.end()),
              (std::vector<long>{350, 670, 680}));
    tickUntil(100); // quick turns for five seconds, then doubling waits again
    // Written long after its last look: judged at once; music so far is listed as downloading.
    now += 500ms;
    verdicts[entry] = TEntryVerdict::Writing;
    EXPECT_EQ(list.Capture(opModified, entry, ""), 1);
    EXPECT_EQ(entryJudgedAt.back(), 1005);
    EXPECT_EQ(list.Items(), std::vector<std::string>{entry});
    EXPECT_TRUE(list.IsDownloading(entry));
    // Finished and closed at once: whole at the next tick, the same entry.
    verdicts[entry] = TEntryVerdict::Music;
    now += 100ms;
    EXPECT_EQ(list.Capture(opModified, entry, ""), 0);
    EXPECT_TRUE(list.IsDownloading(entry));
    tickUntil(101);
    EXPECT_EQ(entryJudgedAt.back(), 1010);
    EXPECT_FALSE(list.IsDownloading(entry));
    EXPECT_EQ(list.WaitingCount(), 0u);
    const std::size_t judged = entryJudgedAt.size();
    list.Capture(opModified, entry, "");
    EXPECT_EQ(entryJudgedAt.size(), judged) << "no longer waited for";

    // Listed as it downloads, then found to be a stream's part: it goes.
    EXPECT_EQ(list.Capture(opAdded, segment, ""), 1);
    verdicts[segment] = TEntryVerdict::Part;
    now += 1s;
    list.Recheck();
    EXPECT_EQ(list.Items(), std::vector<std::string>{entry});
    EXPECT_EQ(view.Log, (std::vector<std::string>{"+0", "*0", "+1", "-1"}));
    EXPECT_EQ(list.WaitingCount(), 0u);
}

// However many files wait past their quick turns, a tick judges only the few that have waited
// longest; files in their quick turns are judged at every tick all the same.
TEST_F(CaptureListTest, ATickJudgesAFewOfTheFilesWaitingLongAndEveryQuickOne) {
    using namespace std::chrono_literals;
    auto now = std::chrono::steady_clock::time_point{} + 1000h;
    list.SetClock([&] { return now; });
    std::map<std::string, int> judged;
    list.SetJudge([&](const std::string& path) {
        ++judged[path];
        return TEntryJudgement{TEntryVerdict::NotYet, "", "", {}, {}};
    });
    const std::size_t many = 2 * TCaptureList::kBackedOffTurns + 4;
    for (std::size_t i = 0; i < many; ++i) {
        list.Capture(opAdded, File("00000000000000" + std::to_string(10 + i) + "_0"), "");
    }
    const std::string fresh = File("ffffffffffffffff_0");
    std::vector<std::size_t> perTick;
    for (int tick = 1; tick <= 9; ++tick) {
        now += 1s;
        if (tick == 6) {
            list.Capture(opAdded, fresh, "");
        }
        judged.clear();
        list.Recheck();
        perTick.push_back(judged.size() - judged.count(fresh));
        EXPECT_EQ(judged.count(fresh), tick >= 6 ? 1u : 0u) << tick;
    }
    // All quick up to the fifth second; due again at the seventh, taken a few a tick.
    const std::size_t few = TCaptureList::kBackedOffTurns;
    EXPECT_EQ(perTick, (std::vector<std::size_t>{many, many, many, many, many, 0, few, few,
                                                 many - 2 * few}));
    EXPECT_EQ(list.WaitingCount(), many + 1);
}

TEST_F(CaptureListTest, MaskIsReadAtEachEventAndLowerCased) {
    const std::string ogg = File("a.ogg");
    const std::string mp3 = File("b.mp3");
    list.SetMask("*.OGG");
    list.Capture(opAdded, ogg, "");
    list.Capture(opAdded, mp3, "");
    EXPECT_EQ(list.Items(), std::vector<std::string>{ogg});
}

TEST_F(CaptureListTest, PruneDeletesEntriesWhoseFilesHaveGone) {
    TRecordingView view;
    list.SetListener(&view);
    std::vector<std::string> paths;
    for (const char* name : {"0.mp3", "1.mp3", "2.mp3", "3.mp3", "4.mp3"}) {
        paths.push_back(File(name));
        list.Capture(opAdded, paths.back(), "");
    }
    test::RemoveFile(paths[1]);
    test::RemoveFile(paths[3]);
    EXPECT_EQ(list.Prune(), 2u);
    EXPECT_EQ(list.Items(), (std::vector<std::string>{paths[0], paths[2], paths[4]}));
    EXPECT_FALSE(list.IsListed(paths[3]));
    // The view hears of the deletions from the last to the first, so its indexes stay right.
    EXPECT_EQ(view.Log, (std::vector<std::string>{"+0", "+1", "+2", "+3", "+4", "-3", "-1"}));
    EXPECT_EQ(list.Prune(), 0u);
    // A file that comes back can be captured again.
    test::WriteFile(paths[3], "x");
    EXPECT_EQ(list.Capture(opAdded, paths[3], ""), 1);
}

TEST_F(CaptureListTest, ASlicedPruneWalksTheListAcrossCalls) {
    TRecordingView view;
    std::vector<std::string> paths;
    for (int i = 0; i < 7; ++i) {
        paths.push_back(File(std::to_string(i) + ".mp3"));
        list.Capture(opAdded, paths.back(), "");
    }
    list.SetListener(&view);
    for (int gone : {0, 2, 5, 6}) {
        test::RemoveFile(paths[static_cast<std::size_t>(gone)]);
    }
    // No time at all: each call checks its minimum of 3 entries, from the last to the first.
    const auto none = std::chrono::nanoseconds(0);
    EXPECT_EQ(list.PruneSlice(none, 3), 2u);     // entries 6, 5, 4
    EXPECT_EQ(list.PruneSlice(none, 3), 1u);     // entries 3, 2, 1
    list.Capture(opAdded, File("late.mp3"), ""); // appended behind the walk: checked next round
    test::RemoveFile(dir / "late.mp3");
    EXPECT_EQ(list.PruneSlice(none, 3), 1u); // entry 0, the first: the walk starts over next
    EXPECT_EQ(list.PruneSlice(none, 3), 1u); // late.mp3, then 4 and 3
    EXPECT_EQ(list.Items(), (std::vector<std::string>{paths[1], paths[3], paths[4]}));
    EXPECT_EQ(view.Log, (std::vector<std::string>{"-6", "-5", "-2", "+4", "-0", "-3"}));
    // Time enough: a call checks everything it has left.
    test::RemoveFile(paths[1]);
    EXPECT_EQ(list.PruneSlice(std::chrono::seconds(10), 1), 1u);
}

TEST_F(CaptureListTest, WatchedPruningFollowsRemovalEventsAndSweepsAFewOthers) {
    std::vector<std::string> paths;
    for (int i = 0; i < 6; ++i) {
        paths.push_back(File(std::to_string(i) + ".mp3"));
        list.Capture(opAdded, paths.back(), "");
    }
    TRecordingView view;
    list.SetListener(&view);
    // Gone with events: a removal, and a rename away to a name the mask does not take.
    test::RemoveFile(paths[1]);
    list.NoteGone(opRemoved, paths[1], "");
    std::filesystem::rename(paths[4], dir / "4.txt");
    list.NoteGone(opRenamed, paths[4], dir / "4.txt");
    // Reported removed, but made again before the tick: it stays.
    test::RemoveFile(paths[2]);
    list.NoteGone(opRemoved, paths[2], "");
    File("2.mp3");
    // Gone without an event of its own (say its folder moved away): left to the sweep.
    test::RemoveFile(paths[0]);
    // Other events note nothing; names not listed are not kept.
    list.NoteGone(opAdded, paths[3], "");
    list.NoteGone(opRemoved, dir / "never.mp3", "");

    // No sweep: only what the events named.
    EXPECT_EQ(list.PruneWatched(0), 2u);
    EXPECT_EQ(list.Items(), (std::vector<std::string>{paths[0], paths[2], paths[3], paths[5]}));
    EXPECT_EQ(view.Log, (std::vector<std::string>{"-4", "-1"}));
    // A sweep of two entries a tick, from the last, reaches the first entry on its second tick.
    EXPECT_EQ(list.PruneWatched(2), 0u); // 5.mp3, 3.mp3
    EXPECT_EQ(list.PruneWatched(2), 1u); // 2.mp3, 0.mp3
    EXPECT_EQ(list.Items(), (std::vector<std::string>{paths[2], paths[3], paths[5]}));
}

TEST_F(CaptureListTest, DeleteAndClearKeepTheIndexInStep) {
    const std::string a = File("a.mp3");
    list.Append(a);
    list.Append(a); // a search may append without the rule; the index counts both
    list.Delete(0);
    EXPECT_TRUE(list.IsListed(a));
    list.Delete(0);
    EXPECT_FALSE(list.IsListed(a));
    list.Append(a);
    list.Clear();
    EXPECT_FALSE(list.IsListed(a));
    EXPECT_EQ(list.Count(), 0u);
}

} // namespace
} // namespace sonavire
