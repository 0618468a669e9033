#include "TestSupport.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <stdexcept>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <functional>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#endif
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
        const auto it =
            std::find(Calls.begin() + static_cast<std::ptrdiff_t>(from), Calls.end(), call);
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
    EXPECT_EQ(rec.Paths(fkFile),
              Sorted({dir / "cache/a.mp3", dir / "cache/readme.txt", dir / "cache/sub/b.WMA"}));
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
    } const cases[] = {
        {"*.*", 3}, {"*.wav;*.mp3;*.wma", 1}, {"*.TXT", 1}, {"", 0}, {"*.mp3;*.*", 3}};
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
    const int count =
        FindFiles(dir.Path(), "*.mp3", [&](const std::string& path, TFindKind kind, bool& stop) {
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
    const int count =
        FindFiles(dir.Path(), "*.mp3", [&](const std::string& path, TFindKind kind, bool&) {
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
    EXPECT_EQ(missing.Calls,
              (std::vector<TCall>{{dir / "nope", fkFolder}, {dir / "nope", fkUnreadable}}));
    EXPECT_EQ(FindFiles("", "*.*", empty.Callback()), 0);
    EXPECT_TRUE(empty.Calls.empty());
}

#ifndef _WIN32
TEST(FindFiles, ListsRegularFilesAndLinksToThemOnly) {
    TTempDir dir;
    test::MakeFolder(dir / "real");
    test::WriteFile(dir / "real/a.mp3", "");
    test::WriteFile(dir / "real/target.mp3", "");
    std::filesystem::create_directory_symlink(dir.Path(), dir / "real/loop");
    std::filesystem::create_symlink(dir / "real/target.mp3", dir / "real/link.mp3");
    // Not files to read: a dangling link, a pipe and links to devices.
    std::filesystem::create_symlink(dir / "real/gone", dir / "real/dangling.mp3");
    ASSERT_EQ(::mkfifo((dir / "real/pipe.mp3").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir / "real/zero.mp3");
    std::filesystem::create_symlink("/dev/urandom", dir / "real/urandom.mp3");
    TRecorder rec;
    // The loop is not followed.
    EXPECT_EQ(FindFiles(dir.Path(), "*.*", rec.Callback()), 3);
    const std::vector<std::string> files =
        Sorted({dir / "real/a.mp3", dir / "real/link.mp3", dir / "real/target.mp3"});
    EXPECT_EQ(rec.Paths(fkFile), files);
    EXPECT_EQ(rec.Paths(fkMatch), files);
}

// A chain of `depth` folders with long names below `root`, made and removed through folder
// handles: its paths are longer than the system takes in one call.
class TDeepChain {
public:
    TDeepChain(const std::string& root, int depth) : root_(root) {
        for (int i = 0; i < depth; ++i) {
            names_.push_back("level" + std::to_string(i) + "_" + std::string(54, 'x'));
        }
        int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
        for (const std::string& name : names_) {
            if (::mkdirat(fd, name.c_str(), 0700) != 0) {
                throw std::runtime_error("cannot make " + name);
            }
            const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
            ::close(fd);
            fd = next;
        }
        ::close(::openat(fd, "deep.mp3", O_WRONLY | O_CREAT, 0600));
        ::close(fd);
    }
    ~TDeepChain() {
        std::vector<int> fds{::open(root_.c_str(), O_RDONLY | O_DIRECTORY)};
        for (const std::string& name : names_) {
            fds.push_back(::openat(fds.back(), name.c_str(), O_RDONLY | O_DIRECTORY));
        }
        ::unlinkat(fds.back(), "deep.mp3", 0);
        for (std::size_t i = names_.size(); i-- > 0;) {
            ::close(fds[i + 1]);
            ::unlinkat(fds[i], names_[i].c_str(), AT_REMOVEDIR);
        }
        ::close(fds[0]);
    }
    // The path of the folder `level` folders down (0: the root).
    std::string Folder(std::size_t level) const {
        std::string path = root_;
        for (std::size_t i = 0; i < level; ++i) {
            path += "/" + names_[i];
        }
        return path;
    }
    std::size_t Depth() const { return names_.size(); }

private:
    std::string root_;
    std::vector<std::string> names_;
};

// Lowers the limit of open files to `spare` more than are open now, for as long as it lives.
class TFewHandles {
public:
    explicit TFewHandles(rlim_t spare) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlim_t open = 0;
        for ([[maybe_unused]] const auto& e :
             std::filesystem::directory_iterator("/proc/self/fd")) {
            ++open;
        }
        rlimit lowered = saved_;
        lowered.rlim_cur = open + spare;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~TFewHandles() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

TEST(FindFiles, SearchesToTheBottomOfATreeDeeperThanAnyPath) {
    TTempDir dir;
    const TDeepChain chain(dir.Path(), 100);
    const std::string deepFile = chain.Folder(chain.Depth()) + "/deep.mp3";
    ASSERT_GT(deepFile.size(), 6000u);

    // One open folder for each of the 100 levels would pass this limit.
    TRecorder rec;
    std::int32_t count = 0;
    {
        const TFewHandles fewHandles(48);
        count = FindFiles(dir.Path(), "*.mp3", rec.Callback());
    }
    EXPECT_EQ(count, 1);
    // Depth-first: every folder on the way down, the file, then every folder on the way up.
    std::vector<TCall> expected;
    for (std::size_t level = 0; level <= chain.Depth(); ++level) {
        expected.emplace_back(chain.Folder(level), fkFolder);
    }
    expected.emplace_back(deepFile, fkFile);
    expected.emplace_back(deepFile, fkMatch);
    for (std::size_t level = chain.Depth(); level-- > 0;) {
        expected.emplace_back(chain.Folder(level), fkFolder);
    }
    EXPECT_EQ(rec.Calls, expected);
}

// Runs `body` on a thread of its own. As root, that thread first gives up the capabilities that
// let root read any folder (capabilities belong to a thread), so that a folder of mode 000 is as
// unreadable to it as to anyone. False when they could not be given up.
bool RunUnprivileged(const std::function<void()>& body) {
    bool dropped = true;
    std::thread([&] {
        if (::geteuid() == 0) {
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
            const unsigned readAnything = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
            dropped = ::syscall(SYS_capget, &header, data) == 0;
            data[0].effective &= ~readAnything;
            dropped = dropped && ::syscall(SYS_capset, &header, data) == 0;
        }
        if (dropped) {
            body();
        }
    }).join();
    return dropped;
}

TEST(FindFiles, ReportsAFolderItCannotListAndSearchesTheRest) {
    TTempDir dir;
    test::MakeFolder(dir / "open");
    test::MakeFolder(dir / "locked");
    test::WriteFile(dir / "open/a.mp3", "");
    test::WriteFile(dir / "locked/b.mp3", "");
    test::WriteFile(dir / "z.mp3", "");
    std::filesystem::permissions(dir / "locked", std::filesystem::perms::none);
    TRecorder rec;
    std::int32_t count = -1;
    const bool ran =
        RunUnprivileged([&] { count = FindFiles(dir.Path(), "*.mp3", rec.Callback()); });
    std::filesystem::permissions(dir / "locked", std::filesystem::perms::owner_all);
    if (!ran) {
        GTEST_SKIP() << "running as root without the right to give up reading any folder";
    }
    EXPECT_EQ(count, 2);
    EXPECT_EQ(rec.Paths(fkMatch), Sorted({dir / "open/a.mp3", dir / "z.mp3"}));
    EXPECT_EQ(rec.Paths(fkUnreadable), std::vector<std::string>{dir / "locked"});
    // Announced, found unreadable, and its parent reported again after it.
    const auto entered = rec.IndexOf({dir / "locked", fkFolder});
    ASSERT_GE(entered, 0);
    EXPECT_EQ(rec.Calls[static_cast<std::size_t>(entered) + 1],
              TCall(dir / "locked", fkUnreadable));
    EXPECT_EQ(rec.Calls[static_cast<std::size_t>(entered) + 2], TCall(dir.Path(), fkFolder));
}
#endif

#ifdef _WIN32
TEST(FindFiles, SearchesPathsPastTheClassicLengthLimit) {
    TTempDir dir;
    // Made and removed in the "\\?\" form, which takes paths of any length.
    std::string folder = dir.Path();
    for (int i = 0; i < 6; ++i) {
        folder += "\\level" + std::to_string(i) + "_" + std::string(50, 'x');
    }
    const std::filesystem::path longForm = std::filesystem::path("\\\\?\\" + folder);
    std::filesystem::create_directories(longForm);
    std::ofstream(longForm / "deep.mp3").put('x');
    const std::string deepFile = folder + "\\deep.mp3";
    ASSERT_GT(deepFile.size(), 300u);
    TRecorder rec;
    EXPECT_EQ(FindFiles(dir.Path(), "*.mp3", rec.Callback()), 1);
    EXPECT_EQ(rec.Paths(fkMatch), std::vector<std::string>{deepFile});
    EXPECT_TRUE(rec.Paths(fkUnreadable).empty());
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path("\\\\?\\" + dir.Path()), ignored);
}
#endif

} // namespace
} // namespace sonavire
