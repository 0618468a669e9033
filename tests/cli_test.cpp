// sonavire-cli run as a process: output, exit status and messages.
#include "CacheEntryBuilder.h"
#include "StreamMediaBuilder.h"
#include "TestSupport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#if SONAVIRE_MEDIA_BUILD
#include "GzipBytes.h"
#include "SqlCacheBuilder.h"
#include "StreamMediaBuilder.h"
#endif

#include <filesystem>

namespace sonavire {
namespace {

using test::TTempDir;

struct TRun {
    int Status;
    std::string Out;
    std::string Err;
};

std::string Quote(const std::string& arg) {
    std::string q = "'";
    for (char c : arg) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

TRun RunCli(const std::vector<std::string>& args, const std::string& env = "") {
    TTempDir scratch;
    std::string command = env + " " + Quote(SONAVIRE_CLI_PATH);
    // Appended piece by piece rather than with " " + Quote(a): GCC 12 at -O3 wrongly warns
    // (-Wrestrict) about the copy inside the operator it inlines for the latter.
    for (const std::string& a : args) {
        command.append(" ").append(Quote(a));
    }
    command.append(" 2>").append(Quote(scratch / "err"));
    TRun run{-1, "", ""};
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        run.Out.append(buffer, n);
    }
    const int status = pclose(pipe);
    run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.Err = test::ReadFile(scratch / "err");
    return run;
}

std::string Base64Decode(const std::string& text) {
    static const std::string kDigits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    std::uint32_t group = 0;
    int bits = 0;
    for (char c : text) {
        const auto digit = kDigits.find(c);
        if (digit == std::string::npos) {
            continue; // padding
        }
        group = (group << 6) | static_cast<std::uint32_t>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((group >> bits) & 0xFF);
        }
    }
    return bytes;
}

std::vector<nlohmann::json> JsonLines(const std::string& text) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
}

TEST(CliInspect, JsonOfTheFixtures) {
    TTempDir dir;
    // A WMA whose extension the cache removed is still read, by its content.
    test::WriteFile(dir / "f_0001", test::ReadFile(test::DataFile("tagged.wma")));
    const TRun run = RunCli({"inspect", "--json", test::DataFile("tagged.mp3"),
                             test::DataFile("tone.wav"), dir / "f_0001"});
    ASSERT_EQ(run.Status, 0) << run.Err;
    const auto lines = JsonLines(run.Out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["path"], test::DataFile("tagged.mp3"));
    EXPECT_EQ(lines[0]["size"], 888);
    EXPECT_EQ(lines[0]["sniffed_ext"], ".mp3");
    EXPECT_EQ(lines[0]["title"], "Test Title");
    EXPECT_EQ(lines[0]["artist"], "Test Artist");
    EXPECT_EQ(lines[0]["album"], "Test Album");
    EXPECT_FALSE(lines[0].contains("valid"));
    EXPECT_EQ(lines[1]["sniffed_ext"], ".wav");
    EXPECT_EQ(lines[1]["title"], "");
    EXPECT_EQ(lines[2]["sniffed_ext"], ".wma");
    EXPECT_EQ(lines[2]["title"], "Test Title");
    EXPECT_EQ(lines[2]["valid"], true);
    EXPECT_EQ(lines[2]["channels"], 1);
    EXPECT_EQ(lines[2]["sample_rate"], 22050);
    EXPECT_EQ(lines[2]["bitrate_kbps"], 32);
    EXPECT_EQ(lines[2]["genre"], "Test Genre");
    EXPECT_DOUBLE_EQ(lines[2]["duration_s"].get<double>(), 1.0125);
}

TEST(CliInspect, FilesWithoutAMusicExtensionAreInspectedAndExtractedAsWhatTheyHold) {
    TTempDir dir, out;
    const std::string flac = test::ReadFile(test::DataFile("browser/served/tone.flac"));
    const std::string mp3 = test::ReadFile(test::DataFile("browser/served/chinese.mp3"));
    test::WriteFile(dir / "1", flac);
    test::WriteFile(dir / "2", mp3); // ID3v2 tags, no ID3v1 trailer
    test::WriteFile(dir / "3", test::ReadFile(test::DataFile("bare.mp3")));
    test::WriteFile(dir / "4", "MZ\x90");
    const TRun run = RunCli({"inspect", "--json", dir / "1", dir / "2", dir / "3", dir / "4"});
    ASSERT_EQ(run.Status, 0) << run.Err;
    const auto lines = JsonLines(run.Out);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0]["sniffed_ext"], ".flac");
    EXPECT_EQ(lines[1]["sniffed_ext"], ".mp3");
    EXPECT_EQ(lines[2]["sniffed_ext"], ".mp3"); // MPEG frames from its first byte
    EXPECT_EQ(lines[3]["sniffed_ext"], ".exe");
    EXPECT_TRUE(lines[0]["entry"].is_null());
    if (SONAVIRE_MEDIA_BUILD) {
        EXPECT_EQ(lines[0]["title"], "Flac Chime");
        EXPECT_EQ(lines[0]["artist"], "Lossless");
        EXPECT_EQ(lines[1]["title"], "测试歌曲");
        EXPECT_EQ(lines[1]["album"], "专辑乙");
    }
    EXPECT_EQ(lines[2]["title"], "未知");

    // Extracted under the names their tags give, byte for byte; an executable is no music.
    const TRun extract = RunCli({"extract", "--to", out.Path(), dir / "1", dir / "2", dir / "4"});
    EXPECT_EQ(extract.Status, 1);
    EXPECT_NE(extract.Err.find("not music: " + dir / "4"), std::string::npos) << extract.Err;
    const std::string flacName = SONAVIRE_MEDIA_BUILD ? "Lossless-Flac Chime.flac" : "1.flac";
    const std::string mp3Name = SONAVIRE_MEDIA_BUILD ? "歌手甲-测试歌曲.mp3" : "未知-未知.mp3";
    EXPECT_EQ(extract.Out, out / flacName + "\n" + out / mp3Name + "\n");
    EXPECT_EQ(test::ReadFile(out / flacName), flac);
    EXPECT_EQ(test::ReadFile(out / mp3Name), mp3);
}

TEST(CliInspect, UnreadableFileIsNamedAndTheRestStillShown) {
    TTempDir dir;
    const TRun run = RunCli({"inspect", dir / "missing.mp3", test::DataFile("bare.mp3")});
    EXPECT_EQ(run.Status, 1);
    EXPECT_NE(run.Err.find(dir / "missing.mp3"), std::string::npos) << run.Err;
    EXPECT_EQ(std::count(run.Err.begin(), run.Err.end(), '\n'), 1);
    EXPECT_NE(run.Out.find("title:    未知"), std::string::npos) << run.Out;
}

TEST(CliInspect, PipesAndDevicesAreNamedAtOnce) {
    TTempDir dir;
    ASSERT_EQ(mkfifo((dir / "f.mp3").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/urandom", dir / "u.wma");
    // Killed after 10 s should it block: a hang fails the status check instead of the run.
    const TRun run = RunCli({"inspect", dir / "f.mp3", dir / "u.wma", test::DataFile("bare.mp3")},
                            "timeout -s KILL 10");
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Err, "sonavire-cli: cannot read " + dir / "f.mp3" + ": not a regular file\n" +
                           "sonavire-cli: cannot read " + dir / "u.wma" + ": not a regular file\n");
    EXPECT_NE(run.Out.find(test::DataFile("bare.mp3")), std::string::npos) << run.Out;
}

TEST(CliInspect, OddFileNamesStayValidJson) {
    TTempDir dir;
    const std::string odd = dir / "bad\xFF\"quote\".mp3";
    test::WriteFile(odd, test::Id3v1Trailer("T\"\\\n", "A", "B"));
    const TRun run = RunCli({"inspect", "--json", odd});
    ASSERT_EQ(run.Status, 0) << run.Err;
    const auto lines = JsonLines(run.Out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["title"], "T\"\\\n");
    EXPECT_NE(lines[0]["path"].get<std::string>().find("bad\xEF\xBF\xBD\"quote\""),
              std::string::npos);
    EXPECT_EQ(Base64Decode(lines[0]["path_base64"]), odd);
}

TEST(CliSearch, ListsMatchesAndDefaultsToTheCacheFolder) {
    TTempDir home;
    test::MakeFolder(home / ".cache/browser/x");
    test::WriteFile(home / ".cache/browser/x/a.MP3", "");
    test::WriteFile(home / ".cache/browser/b.txt", "");
    const TRun run = RunCli({"search"}, "env -u XDG_CACHE_HOME HOME=" + Quote(home.Path()));
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out, home / ".cache/browser/x/a.MP3" + "\n");

    const TRun all = RunCli({"search", "--mask", "*.*", home / ".cache"});
    EXPECT_EQ(all.Status, 0);
    EXPECT_EQ(std::count(all.Out.begin(), all.Out.end(), '\n'), 2);

    const TRun xdg = RunCli({"search"}, "XDG_CACHE_HOME=" + Quote(home / ".cache/browser/x"));
    EXPECT_EQ(xdg.Out, home / ".cache/browser/x/a.MP3" + "\n");
}

TEST(CliSearch, AnUnreadableFolderIsNamedAndTheRestListed) {
    TTempDir dir;
    test::MakeFolder(dir / "locked");
    test::WriteFile(dir / "locked/hidden.mp3", "");
    test::WriteFile(dir / "seen.mp3", "");
    std::filesystem::permissions(dir / "locked", std::filesystem::perms::none);
    // Root reads any folder: the search then runs without that privilege.
    std::string unprivileged;
    if (geteuid() == 0) {
        if (std::system("setpriv --help >/dev/null 2>&1") != 0) {
            std::filesystem::permissions(dir / "locked", std::filesystem::perms::owner_all);
            GTEST_SKIP()
                << "running as root and setpriv, to give up reading any folder, is missing";
        }
        unprivileged = "setpriv --bounding-set=-dac_override,-dac_read_search";
    }
    const TRun run = RunCli({"search", dir.Path()}, unprivileged);
    std::filesystem::permissions(dir / "locked", std::filesystem::perms::owner_all);
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Out, dir / "seen.mp3" + "\n");
    EXPECT_EQ(run.Err, "sonavire-cli: cannot read folder " + dir / "locked" + "\n");
}

TEST(CliSearch, MissingFolderOrCacheIsAnError) {
    TTempDir dir;
    const TRun missing = RunCli({"search", dir / "nope"});
    EXPECT_EQ(missing.Status, 1);
    EXPECT_NE(missing.Err.find(dir / "nope"), std::string::npos);
    const TRun noCache = RunCli({"search"}, "env -u XDG_CACHE_HOME -u HOME");
    EXPECT_EQ(noCache.Status, 1);
    EXPECT_FALSE(noCache.Err.empty());
}

// sonavire-cli running in the background, its standard output read line by line with a bounded
// wait.
class TChildCli {
public:
    // `errFile`, when given, receives its standard error.
    explicit TChildCli(const std::vector<std::string>& args, const std::string& errFile = "") {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        if (!errFile.empty()) {
            posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<std::string> all{SONAVIRE_CLI_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, SONAVIRE_CLI_PATH, &actions, nullptr, argv.data(), environ),
                  0);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fds[0];
    }
    ~TChildCli() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
    }
    // The next line of output, or "" when none came within `patience`.
    std::string ReadLine(std::chrono::milliseconds patience = std::chrono::seconds(10)) {
        return ReadUntil('\n', patience);
    }
    // The output up to the next `end` (which is dropped), or "" when none came in time.
    std::string ReadUntil(char end, std::chrono::milliseconds patience = std::chrono::seconds(10)) {
        const auto until = std::chrono::steady_clock::now() + patience;
        for (;;) {
            const auto newline = pending_.find(end);
            if (newline != std::string::npos) {
                std::string line = pending_.substr(0, newline);
                pending_.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd fd{out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
                return {};
            }
            char buffer[4096];
            const ssize_t got = read(out_, buffer, sizeof buffer);
            if (got <= 0) {
                return {};
            }
            pending_.append(buffer, static_cast<std::size_t>(got));
        }
    }
    // Sends `signal` (for SIGSTOP and SIGCONT, the process carries on).
    void Signal(int signal) { kill(pid_, signal); }
    // Sends `signal` and returns the exit status (-1 when it did not exit normally, -2 when it
    // had not exited after `patience`; it is then killed).
    int Stop(int signal, std::chrono::milliseconds patience = std::chrono::seconds(10)) {
        kill(pid_, signal);
        return WaitExit(patience);
    }
    int WaitExit(std::chrono::milliseconds patience = std::chrono::seconds(10)) {
        const auto until = std::chrono::steady_clock::now() + patience;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                return -2; // the destructor kills it
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Bytes written to standard output and not read yet.
    int Unread() const {
        int count = 0;
        ioctl(out_, FIONREAD, &count);
        return count;
    }
    // The reading end goes: the program's next write finds its output closed.
    void CloseOutput() {
        close(out_);
        out_ = -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
};

// Creates `probe` again and again until the watcher, which starts in the background, reports it;
// returns the line it printed.
std::string WaitUntilWatching(TChildCli& watch, const std::string& probe) {
    for (int i = 0; i < 100; ++i) {
        test::RemoveFile(probe);
        test::WriteFile(probe, "");
        std::string line = watch.ReadLine(std::chrono::milliseconds(100));
        if (!line.empty()) {
            return line;
        }
    }
    return {};
}

TEST(CliWatch, PrintsEachCapturedFileAndStopsCleanlyOnSignals) {
    for (const int signal : {SIGINT, SIGTERM}) {
        TTempDir dir;
        TChildCli watch({"watch", dir.Path()});
        ASSERT_EQ(WaitUntilWatching(watch, dir / "probe.mp3"), dir / "probe.mp3");
        test::MakeFolder(dir / "a/b");
        test::WriteFile(dir / "a/b/skip.txt", "");
        test::WriteFile(dir / "a/b/song.WMA", "");
        EXPECT_EQ(watch.ReadLine(), dir / "a/b/song.WMA");
        std::filesystem::rename(dir / "a/b/skip.txt", dir / "a/b/done.mp3");
        EXPECT_EQ(watch.ReadLine(), dir / "a/b/done.mp3");
        EXPECT_EQ(watch.Stop(signal), 0);
    }
}

TEST(CliWatch, EndsPromptlyWhenItsOutputIsStuckOrClosed) {
    // Nobody reads its output: once the pipe is full it waits in a write, and a signal still
    // ends it at once.
    {
        TTempDir dir;
        TChildCli watch({"watch", dir.Path()});
        ASSERT_EQ(WaitUntilWatching(watch, dir / "probe.mp3"), dir / "probe.mp3");
        // Files keep coming until what it wrote stops growing: it is stuck in a write.
        const std::string stem(200, 'n');
        int unread = -1;
        int still = 0;
        for (int i = 0; i < 3000 && still < 3; ++i) {
            test::WriteFile(dir / (stem + std::to_string(i) + ".mp3"), "");
            if (i % 100 == 99) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                still = watch.Unread() == unread ? still + 1 : 0;
                unread = watch.Unread();
            }
        }
        ASSERT_EQ(still, 3) << "the output never filled up";
        EXPECT_EQ(watch.Stop(SIGTERM), 0);
    }
    // Its reader goes away: it stops quietly, not killed by SIGPIPE.
    {
        TTempDir dir;
        TChildCli watch({"watch", dir.Path()});
        ASSERT_EQ(WaitUntilWatching(watch, dir / "probe.mp3"), dir / "probe.mp3");
        watch.CloseOutput();
        test::WriteFile(dir / "after.mp3", "");
        EXPECT_EQ(watch.WaitExit(), 0);
    }
}

TEST(CliSearchAndWatch, NullAndJsonOutputKeepEveryName) {
    TTempDir dir;
    const std::string newline = dir / "two\nlines.mp3";
    const std::string notUtf8 = dir / "bad\xFF.mp3";
    test::WriteFile(newline, "");
    const TRun nul = RunCli({"search", "-0", dir.Path()});
    EXPECT_EQ(nul.Status, 0) << nul.Err;
    EXPECT_EQ(nul.Out, newline + std::string(1, '\0'));

    test::WriteFile(notUtf8, "");
    const TRun json = RunCli({"search", "--json", dir.Path()});
    EXPECT_EQ(json.Status, 0) << json.Err;
    std::map<std::string, nlohmann::json> byPath;
    for (const nlohmann::json& line : JsonLines(json.Out)) {
        const std::string exact = line.contains("path_base64")
                                      ? Base64Decode(line["path_base64"].get<std::string>())
                                      : line["path"].get<std::string>();
        byPath[exact] = line;
    }
    ASSERT_EQ(byPath.size(), 2u) << json.Out;
    EXPECT_FALSE(byPath.at(newline).contains("path_base64"));
    EXPECT_EQ(byPath.at(notUtf8)["path"], dir / "bad\xEF\xBF\xBD.mp3");

    TChildCli watch({"watch", "--null", dir.Path()});
    test::RemoveFile(newline);
    for (int i = 0; i < 100 && watch.Unread() == 0; ++i) { // the watcher starts in the background
        test::RemoveFile(newline);
        test::WriteFile(newline, "");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(watch.ReadUntil('\0'), newline);
    EXPECT_EQ(watch.Stop(SIGINT), 0);
}

TEST(CliWatch, AllFlagAndMask) {
    TTempDir dir;
    TChildCli watch({"watch", "--all", "--mask", "*.ogg", dir.Path()});
    ASSERT_EQ(WaitUntilWatching(watch, dir / "probe"), dir / "probe");
    test::WriteFile(dir / "x.ogg", "");
    EXPECT_EQ(watch.ReadLine(), dir / "x.ogg");
    EXPECT_EQ(watch.Stop(SIGINT), 0);
}

TEST(CliWatch, PrintsRegularFilesAndLinksToThemOnly) {
    TTempDir dir;
    TChildCli watch({"watch", "--all", dir.Path()});
    ASSERT_EQ(WaitUntilWatching(watch, dir / "probe.mp3"), dir / "probe.mp3");
    // A pipe, a socket, links to /dev/zero and to nowhere, all named as music; the link to a
    // regular file and its target are printed. Events arrive in order: anything printed before
    // the last file was taken for a file.
    test::MakeSpecialFiles(dir.Path(), ".mp3");
    test::WriteFile(dir / "last.mp3", "");
    std::set<std::string> printed;
    for (std::string line = watch.ReadLine(); !line.empty(); line = watch.ReadLine()) {
        printed.insert(line);
        if (line == dir / "last.mp3") {
            break;
        }
    }
    EXPECT_EQ(printed,
              (std::set<std::string>{dir / "target.mp3", dir / "link.mp3", dir / "last.mp3"}));
    EXPECT_EQ(watch.Stop(SIGTERM), 0);
}

TEST(CliWatch, AFileRemovedAndMadeAgainIsPrintedAgain) {
    TTempDir dir;
    TChildCli watch({"watch", dir.Path()});
    const std::string probe = dir / "probe.mp3";
    ASSERT_EQ(WaitUntilWatching(watch, probe), probe);
    // Its removal is seen at once; the list lets the name go at its next prune (about a
    // second). Made again only after a pause each time, so that a prune finds it gone.
    std::string again;
    for (int i = 0; i < 50 && again.empty(); ++i) {
        test::RemoveFile(probe);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        test::WriteFile(probe, "");
        again = watch.ReadLine(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(again, probe);
    EXPECT_EQ(watch.Stop(SIGTERM), 0);
}

TEST(CliWatch, TheWatchedFolderGoingAwayEndsItWithStatusOne) {
    for (const bool deleted : {true, false}) {
        SCOPED_TRACE(deleted ? "deleted" : "moved");
        TTempDir dir;
        const std::string watched = dir / "w";
        test::MakeFolder(watched);
        TChildCli watch({"watch", watched}, dir / "err");
        ASSERT_EQ(WaitUntilWatching(watch, watched + "/probe.mp3"), watched + "/probe.mp3");
        if (deleted) {
            test::RemoveTree(watched);
        } else {
            std::filesystem::rename(watched, dir / "moved");
            test::WriteFile(dir / "moved/after.mp3", "");
        }
        EXPECT_EQ(watch.WaitExit(), 1);
        EXPECT_EQ(watch.ReadLine(std::chrono::milliseconds(0)), ""); // nothing after it
        const std::string err = test::ReadFile(dir / "err");
        EXPECT_NE(err.find(deleted ? "no longer exists" : "was moved"), std::string::npos) << err;
    }
}

TEST(CliWatch, NothingIsLostWhileItIsStopped) {
    TTempDir dir;
    test::MakeFolder(dir / "a");
    TChildCli watch({"watch", dir.Path()}, dir / "err");
    ASSERT_EQ(WaitUntilWatching(watch, dir / "a/probe.mp3"), dir / "a/probe.mp3");
    // More changes than the system's queue holds arrive while the process is stopped.
    int queued = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
    std::set<std::string> made;
    watch.Signal(SIGSTOP);
    for (int i = 0; i < queued + 2000; ++i) {
        std::string name = std::to_string(i);
        const std::string path = dir / name.insert(0, "a/f").append(".mp3");
        made.insert(path);
        test::WriteFile(path, "");
    }
    watch.Signal(SIGCONT);
    std::set<std::string> printed;
    while (printed.size() < made.size()) {
        const std::string line = watch.ReadLine();
        if (line.empty()) {
            break;
        }
        EXPECT_TRUE(printed.insert(line).second) << "printed twice: " << line;
    }
    EXPECT_EQ(printed, made);
    EXPECT_EQ(watch.Stop(SIGTERM), 0);
    EXPECT_NE(test::ReadFile(dir / "err").find("were lost"), std::string::npos);
}

TEST(CliWatch, AFolderThatCannotBeWatchedIsAnError) {
    TTempDir dir;
    const TRun run = RunCli({"watch", dir / "missing"});
    EXPECT_EQ(run.Status, 1);
    EXPECT_NE(run.Err.find(dir / "missing"), std::string::npos) << run.Err;
}

TEST(CliEntries, PiecesNamedByTheirUrlsAreInspectedAndExtractedJoinedAndAlonePartial) {
    // A track fetched in three pieces whose URLs name their ranges; the middle one is missing
    // from the second cache.
    const std::string track = test::ReadFile(test::DataFile("browser/served/aac.m4a"));
    const std::size_t size = track.size() / 3 + 1;
    TTempDir whole;
    TTempDir gap;
    std::string first;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string url =
            "https://rr5.example/videoplayback?itag=140&clen=" + std::to_string(track.size()) +
            "&range=" + std::to_string(i * size) + "-" + std::to_string(i * size + size - 1);
        const std::string name = "00000000000000f" + std::to_string(i) + "_0";
        const std::string bytes =
            test::ChromiumEntryFile(url, "video/mp4", track.substr(i * size, size));
        test::WriteFile(whole / name, bytes);
        if (i != 1) {
            test::WriteFile(gap / name, bytes);
        }
        first = i == 0 ? name : first;
    }
    const TRun inspect = RunCli({"inspect", "--json", whole / first, gap / first});
    ASSERT_EQ(inspect.Status, 0) << inspect.Err;
    const auto lines = JsonLines(inspect.Out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["stream"], "pieces");
    EXPECT_EQ(lines[0]["complete"], true);
    EXPECT_EQ(lines[0]["body_size"], track.size());
    EXPECT_EQ(lines[0]["pieces"], 3);
    EXPECT_EQ(lines[0]["pieces_present"], 3);
    EXPECT_EQ(lines[1]["complete"], false);
    EXPECT_EQ(lines[1]["body_size"], size);
    EXPECT_EQ(lines[1]["pieces"], 3); // the first, the gap, the last
    EXPECT_EQ(lines[1]["pieces_present"], 2);

    const TRun search = RunCli({"search", whole.Path()});
    EXPECT_EQ(search.Out, whole / first + "\n");
    TTempDir out;
    const TRun extract = RunCli({"extract", "--to", out.Path(), whole / first});
    EXPECT_EQ(extract.Status, 0) << extract.Err;
    EXPECT_EQ(extract.Out, out / "M4A Player-Square Dance.m4a\n");
    EXPECT_TRUE(test::ReadFile(out / "M4A Player-Square Dance.m4a") == track);
    EXPECT_EQ(extract.Err.find("partial"), std::string::npos) << extract.Err;
    const TRun cut = RunCli({"extract", "--to", out.Path(), gap / first});
    EXPECT_NE(cut.Err.find("partial: " + gap / first), std::string::npos) << cut.Err;
    EXPECT_TRUE(test::ReadFile(out / "M4A Player-Square Dance (2).m4a") == track.substr(0, size));
}

TEST(CliEntries, InspectSearchWatchAndExtractTheMusicOfBrowserCaches) {
    const std::string entries = test::DataFile("browser");
    const std::string ranged = entries + "/chromium-ranged/Cache_Data/19d3ba243e7923bd_s";
    const std::string partial = entries + "/chromium-partial/Cache_Data/aebb5adcf5a267cf_s";
    const TRun inspect = RunCli({"inspect", "--json", ranged, test::DataFile("tone.wav")});
    ASSERT_EQ(inspect.Status, 0) << inspect.Err;
    const auto lines = JsonLines(inspect.Out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["entry"], "chromium-sparse");
    EXPECT_EQ(lines[0]["url"], "http://127.0.0.1:47802/ranged/id3v24.mp3");
    EXPECT_EQ(lines[0]["content_type"], "audio/mpeg");
    EXPECT_EQ(lines[0]["format"], "mp3");
    EXPECT_EQ(lines[0]["body_size"], 8653);
    EXPECT_EQ(lines[0]["complete"], true);
    EXPECT_EQ(lines[0]["title"], "Morning Tone");
    EXPECT_TRUE(lines[1]["entry"].is_null());

    // search lists each music entry once (a ranged one by its "_s" only).
    const TRun search = RunCli({"search", entries + "/chromium-ranged"});
    EXPECT_EQ(search.Status, 0) << search.Err;
    EXPECT_EQ(std::count(search.Out.begin(), search.Out.end(), '\n'), 7);
    EXPECT_NE(search.Out.find(ranged + "\n"), std::string::npos);

    // extract writes each body under its tag name, byte for byte what was served; a partial
    // body as far as it runs, said to be partial; what is not music is named, status 1.
    TTempDir out;
    const std::string notMusic = out / "notes.txt";
    test::WriteFile(notMusic, "plain words");
    const TRun extract = RunCli({"extract", "--to", out / "", ranged, partial, notMusic});
    EXPECT_EQ(extract.Status, 1);
    EXPECT_EQ(extract.Out,
              out / "Test Band-Morning Tone.mp3\n" + out / "Slow Server-Long Song.mp3\n");
    EXPECT_TRUE(test::ReadFile(out / "Test Band-Morning Tone.mp3") ==
                test::ReadFile(entries + "/served/id3v24.mp3"));
    EXPECT_NE(extract.Err.find("partial: " + partial), std::string::npos) << extract.Err;
    EXPECT_NE(extract.Err.find("not music: " + notMusic), std::string::npos) << extract.Err;
    // Never over an existing name.
    const TRun again = RunCli({"extract", "--to", out.Path(), ranged});
    EXPECT_EQ(again.Out, out / "Test Band-Morning Tone (2).mp3\n");

    // watch catches an entry whatever the mask, once.
    TTempDir cache;
    TChildCli watch({"watch", cache.Path()});
    ASSERT_EQ(WaitUntilWatching(watch, cache / "probe.mp3"), cache / "probe.mp3");
    test::WriteFile(cache / "19d3ba243e7923bd_0",
                    test::ReadFile(entries + "/chromium-ranged/Cache_Data/19d3ba243e7923bd_0"));
    test::WriteFile(cache / "19d3ba243e7923bd_s", test::ReadFile(ranged));
    EXPECT_EQ(watch.ReadLine(), cache / "19d3ba243e7923bd_s");
    EXPECT_EQ(watch.ReadLine(std::chrono::milliseconds(1500)), "");
    // A browser makes an entry's file empty and fills it later: the entry is printed once it is
    // finished, not while it is written (what is printed can be read whole).
    const std::string whole = entries + "/chromium-whole/Cache_Data/fdf78aedebc521bc_0";
    test::WriteFile(cache / "fdf78aedebc521bc_0", "");
    EXPECT_EQ(watch.ReadLine(std::chrono::milliseconds(1500)), "");
    test::WriteFile(cache / "fdf78aedebc521bc_0",
                    test::ReadFile(entries + "/chromium-writing/Cache_Data/b4cd654579c7a9a1_0"));
    EXPECT_EQ(watch.ReadLine(std::chrono::milliseconds(1500)), "");
    test::WriteFile(cache / "fdf78aedebc521bc_0", test::ReadFile(whole));
    EXPECT_EQ(watch.ReadLine(), cache / "fdf78aedebc521bc_0");
    EXPECT_EQ(watch.Stop(SIGINT), 0);
}

// watch --save-to saves each track it prints as extract writes it, once the track is whole (a
// cache entry the browser is still writing once it has finished it), the same bytes not twice,
// says each on stderr, and goes on watching when a save fails. A folder to save into that is not
// there is refused at once.
TEST(CliWatch, SaveToSavesEachTrackOnceWholeAndTheSameBytesOnce) {
    TTempDir dir, out, scratch;
    for (const std::string& notThere : {dir / "missing", dir / "file"}) {
        test::WriteFile(dir / "file", "");
        const TRun run = RunCli({"watch", "--save-to", notThere, dir.Path()});
        EXPECT_EQ(run.Status, 1);
        EXPECT_NE(run.Err.find("cannot save to " + notThere + ": "), std::string::npos) << run.Err;
        EXPECT_EQ(run.Out, "");
    }
    test::RemoveFile(dir / "file");

    const std::string err = scratch / "err";
    const auto said = [&](const std::string& text) {
        for (int i = 0; i < 100; ++i) {
            if (test::ReadFile(err).find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };
    const auto saved = [&] {
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(out.Path(), ec)) {
            names.insert(e.path().filename().string());
        }
        return names;
    };
    TChildCli watch({"watch", "--mask", "*.mp3", "--save-to", out.Path(), dir.Path()}, err);
    ASSERT_EQ(WaitUntilWatching(watch, dir / "probe.mp3"), dir / "probe.mp3");
    ASSERT_TRUE(said("saved " + out / "")); // the probe is a track too

    const std::string song = std::string(400, '\xFF') + test::Id3v1Trailer("晴天", "周杰伦", "");
    test::WriteFile(dir / "a.mp3", song);
    EXPECT_EQ(watch.ReadLine(), dir / "a.mp3");
    ASSERT_TRUE(said("saved " + out / "周杰伦-晴天.mp3\n"));
    EXPECT_TRUE(test::ReadFile(out / "周杰伦-晴天.mp3") == song);
    test::WriteFile(dir / "b.mp3", song);
    EXPECT_EQ(watch.ReadLine(), dir / "b.mp3");
    ASSERT_TRUE(said("already saved: " + dir / "b.mp3: " + out / "周杰伦-晴天.mp3"));

    // An entry the browser is still writing is saved once it is finished, as it is printed.
    const std::string entries = test::DataFile("browser");
    test::WriteFile(dir / "fdf78aedebc521bc_0",
                    test::ReadFile(entries + "/chromium-writing/Cache_Data/b4cd654579c7a9a1_0"));
    EXPECT_EQ(watch.ReadLine(std::chrono::milliseconds(1500)), "");
    EXPECT_EQ(saved().size(), 2u); // the probe's and the song
    const std::string whole = entries + "/chromium-whole/Cache_Data/fdf78aedebc521bc_0";
    test::WriteFile(dir / "fdf78aedebc521bc_0", test::ReadFile(whole));
    EXPECT_EQ(watch.ReadLine(), dir / "fdf78aedebc521bc_0");
    ASSERT_TRUE(said("saved " + out / "Test Band-Morning Tone.mp3"));
    EXPECT_TRUE(test::ReadFile(out / "Test Band-Morning Tone.mp3") ==
                test::ReadFile(entries + "/served/id3v24.mp3"));

    // The folder gone: each save that fails is said, and watching goes on.
    std::filesystem::remove_all(out.Path());
    test::WriteFile(dir / "c.mp3", "c");
    EXPECT_EQ(watch.ReadLine(), dir / "c.mp3");
    ASSERT_TRUE(said("cannot extract " + dir / "c.mp3: "));
    test::WriteFile(dir / "d.mp3", "d");
    EXPECT_EQ(watch.ReadLine(), dir / "d.mp3");
    EXPECT_EQ(watch.Stop(SIGINT), 0);
}

TEST(CliEntries, APlaylistThatDoesNotJoinATrackHidesItFromNeitherSearchNorWatch) {
    // Two playlists name a cached MP3: one as its key, one as its segment after a missing first
    // one. Neither joins it (nor anything), so the MP3 stays a track of its own.
    const std::string base = "https://x.example/music/";
    const std::map<std::string, std::string> files = {
        {"00000000000000a1_0",
         test::ChromiumEntryFile(base + "key.m3u8", "application/vnd.apple.mpegurl",
                                 "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"song.mp3\"\n"
                                 "#EXTINF:10,\nseg1.aac\n#EXT-X-ENDLIST\n")},
        {"00000000000000a2_0",
         test::ChromiumEntryFile(base + "gap.m3u8", "application/vnd.apple.mpegurl",
                                 "#EXTM3U\n#EXTINF:10,\nseg1.aac\n#EXTINF:10,\nsong.mp3\n"
                                 "#EXT-X-ENDLIST\n")},
        {"00000000000000b0_0",
         test::ChromiumEntryFile(base + "song.mp3", "audio/mpeg",
                                 test::ReadFile(test::DataFile("tagged.mp3")))}};
    TTempDir cache;
    for (const auto& [name, bytes] : files) {
        test::WriteFile(cache / name, bytes);
    }
    const TRun search = RunCli({"search", cache.Path()});
    EXPECT_EQ(search.Status, 0) << search.Err;
    EXPECT_EQ(search.Out, cache / "00000000000000b0_0\n");

    TTempDir watched;
    TChildCli watch({"watch", watched.Path()});
    ASSERT_EQ(WaitUntilWatching(watch, watched / "probe.mp3"), watched / "probe.mp3");
    for (const auto& [name, bytes] : files) {
        test::WriteFile(watched / name, bytes); // the playlists first
    }
    EXPECT_EQ(watch.ReadLine(), watched / "00000000000000b0_0");
    EXPECT_EQ(watch.Stop(SIGINT), 0);
}

#if SONAVIRE_MEDIA_BUILD
TEST(CliEntries, SearchInspectAndExtractTheResourcesOfAnSqlCache) {
    // The SQL cache Chromium wrote (its shards kept compressed), every track from both servers.
    const std::string browser = test::DataFile("browser");
    const nlohmann::json manifest =
        nlohmann::json::parse(test::ReadFile(browser + "/manifest.json"));
    TTempDir cache;
    test::ExpandSqlFixture(browser + "/chromium-sql/Cache_Data", cache / "Cache_Data");
    std::map<std::string, nlohmann::json> tracks; // by locator
    for (const nlohmann::json& e : manifest["entries"]) {
        const std::string path = e["path"].get<std::string>();
        if (path.starts_with("chromium-sql/")) {
            tracks[cache / path.substr(std::string("chromium-sql/").size())] = e;
        }
    }
    ASSERT_EQ(tracks.size(), 14u);

    // search lists each music resource once, by its locator, and nothing else (not the page).
    const TRun search = RunCli({"search", cache.Path()});
    EXPECT_EQ(search.Status, 0) << search.Err;
    std::set<std::string> listed;
    std::istringstream lines(search.Out);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(listed.insert(line).second) << line;
    }
    std::set<std::string> expected;
    for (const auto& [locator, e] : tracks) {
        expected.insert(locator);
    }
    EXPECT_EQ(listed, expected);

    // inspect --json of locators: the layout, URL, format and tags.
    std::vector<std::string> locators(expected.begin(), expected.end());
    std::vector<std::string> args = {"inspect", "--json"};
    args.insert(args.end(), locators.begin(), locators.end());
    const TRun inspect = RunCli(args);
    ASSERT_EQ(inspect.Status, 0) << inspect.Err;
    const auto json = JsonLines(inspect.Out);
    ASSERT_EQ(json.size(), locators.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        const nlohmann::json& e = tracks[locators[i]];
        SCOPED_TRACE(locators[i]);
        EXPECT_EQ(json[i]["path"], locators[i]);
        EXPECT_EQ(json[i]["entry"], "chromium-sql");
        EXPECT_EQ(json[i]["url"], e["url"]);
        EXPECT_EQ(json[i]["body_size"], e["size"]);
        EXPECT_EQ(json[i]["size"], e["size"]);
        EXPECT_EQ(json[i]["complete"], true);
        const std::string format = json[i]["format"].get<std::string>();
        const std::string served = e["served"].get<std::string>();
        EXPECT_EQ(format == "ogg-opus" ? std::string(".opus") : "." + format,
                  served == "stream" ? std::string(".mp3") : served.substr(served.rfind('.')));
        EXPECT_EQ(json[i]["title"], e["tags"].value("title", "stream"));
        EXPECT_EQ(json[i]["artist"], e["tags"].value("artist", ""));
        EXPECT_EQ(json[i]["album"], e["tags"].value("album", ""));
    }

    // extract writes each body byte for byte as served (the same track from both servers
    // under a numbered second name); a locator naming nothing is an error.
    TTempDir out;
    args = {"extract", "--to", out.Path()};
    args.insert(args.end(), locators.begin(), locators.end());
    args.push_back(cache / "Cache_Data/sqldb0#999");
    const TRun extract = RunCli(args);
    EXPECT_EQ(extract.Status, 1);
    EXPECT_NE(extract.Err.find("cannot read " + cache / "Cache_Data/sqldb0#999"), std::string::npos)
        << extract.Err;
    std::istringstream written(extract.Out);
    std::size_t count = 0;
    for (std::string line; std::getline(written, line); ++count) {
        ASSERT_LT(count, locators.size());
        const std::string served = tracks[locators[count]]["served"].get<std::string>();
        EXPECT_TRUE(test::ReadFile(line) == test::ReadFile(browser + "/served/" + served)) << line;
    }
    EXPECT_EQ(count, locators.size());
}

TEST(CliEntries, ExtractWritesNothingButMusicAndSaysWhyNot) {
    TTempDir cache, out;
    const auto entry = [&](const std::string& name, std::string_view body,
                           const test::THeaderFields& fields,
                           const test::TChromiumStreamOptions& options = {}) {
        const std::string path = cache / (name + "_0");
        test::WriteFile(path, test::ChromiumStreamFile(
                                  test::ChromiumKey("https://x.example/" + name + ".mp3"), body,
                                  test::ChromiumResponseInfo("HTTP/1.1 200 OK", fields), options));
        return path;
    };
    const test::THeaderFields mpeg = {{"Content-Type", "audio/mpeg"}};
    const std::string mp3 = test::ReadFile(test::DataFile("browser/served/id3v24.mp3"));
    const std::string empty = entry("00000000000000c1", "", mpeg);
    const std::string page = entry("00000000000000c2", "<html><body>Not here</body></html>", mpeg);
    // Music's first bytes, then 64 MiB of zeros, coded twice over: a few hundred bytes.
    std::string frames = mp3.substr(mp3.find("\xFF\xFB"));
    frames.resize(64 << 20, '\0');
    const std::string bomb =
        entry("00000000000000c3", test::Gzip(test::Gzip(frames)),
              {{"Content-Type", "audio/mpeg"}, {"Content-Encoding", "gzip, gzip"}});
    const std::string damaged = entry("00000000000000c4", mp3, mpeg, {.CrcFlip = 1});
    const std::string good = entry("00000000000000c5", mp3, mpeg);
    const TRun run = RunCli({"extract", "--to", out.Path(), empty, page, bomb, damaged, good});
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Out, out / "Test Band-Morning Tone.mp3\n");
    EXPECT_NE(run.Err.find("not music: " + empty + "\n"), std::string::npos) << run.Err;
    EXPECT_NE(run.Err.find("not music: " + page + "\n"), std::string::npos) << run.Err;
    EXPECT_NE(run.Err.find("too large: " + bomb + ": the decoded body exceeds"), std::string::npos)
        << run.Err;
    EXPECT_NE(run.Err.find("damaged copy, not written: " + damaged + ": "), std::string::npos)
        << run.Err;
    // Only the good one's file is there.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.Path()), {}), 1);
}

TEST(CliSearch, WhatCannotBeReadForWantOfDescriptorsIsNamedAndTheStatusIsOne) {
    // 40 shards, a track in each, searched with a few descriptors to spare: a few connections are
    // kept open at a time (and given up when another is needed), so all are listed; with none to
    // spare, each shard not read is named.
    TTempDir cache;
    test::WriteSqlIndex(cache.Path());
    const std::string mp3 = test::ReadFile(test::DataFile("browser/served/id3v24.mp3"));
    const std::string head =
        test::ChromiumResponseInfo("HTTP/1.1 200 OK", {{"Content-Type", "audio/mpeg"}});
    for (int i = 0; i < 40; ++i) {
        const std::string n = std::to_string(i);
        test::TSqlResource track;
        track.Key = test::ChromiumKey("https://x.example/" + n + ".mp3");
        track.Head = head;
        track.Blobs.push_back({0, mp3});
        test::WriteSqlShard(cache / ("sqldb" + n), {track}, 512);
    }
    const auto lines = [](const std::string& text) {
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    };
    // The limit is set by a shell of its own, so that the outer one still opens the error file;
    // the descriptors a test runner may pass on below it are closed first.
    const auto limited = [](int descriptors) {
        return "sh -c 'exec 3>&- 4>&-; ulimit -n " + std::to_string(descriptors) +
               "; exec \"$0\" \"$@\"'";
    };
    const TRun enough = RunCli({"search", cache.Path()}, limited(24));
    EXPECT_EQ(enough.Status, 0) << enough.Err;
    EXPECT_EQ(lines(enough.Out), 40) << enough.Err;

    // (Not under the sanitizers: their own checks need descriptors too, and fail without.)
    if (test::UnderAddressSanitizer()) {
        return;
    }
    // Five: the standard three, the walk's and the folder listing's; none left to read a file.
    const TRun starved = RunCli({"search", cache.Path()}, limited(5));
    EXPECT_EQ(starved.Status, 1);
    int shards = 0;
    std::istringstream said(starved.Err);
    for (std::string line; std::getline(said, line);) {
        EXPECT_TRUE(line.starts_with("sonavire-cli: cannot read " + cache.Path()) &&
                    line.ends_with(": Too many open files"))
            << line;
        shards += line.find("/sqldb") != std::string::npos ? 1 : 0;
    }
    EXPECT_GT(shards, 0) << starved.Err;
    EXPECT_EQ(lines(starved.Out) + shards, 40) << starved.Err;
}

// An SQL resource of many pages, each a piece of one track or the other.
test::TSqlResource SqlTrack(const std::string& name, const std::string& body) {
    test::TSqlResource r;
    r.Key = test::ChromiumKey("https://x.example/" + name);
    r.Head = test::ChromiumResponseInfo("HTTP/1.1 200 OK", {{"Content-Type", "audio/mpeg"}});
    r.Blobs.push_back({0, body});
    return r;
}

// A shard whose first track's chain of overflow pages leads into the second's: the first is not
// written (it would be the second's bytes from the damage on), the second is written whole.
TEST(CliEntries, ADamagedShardGivesNoTrackMixedWithAnother) {
    TTempDir cache, out;
    const std::string folder = cache / "Cache_Data";
    std::filesystem::create_directories(folder);
    test::WriteSqlIndex(folder);
    const std::string a = test::Mp3Frames(100, 1), b = test::Mp3Frames(100, 2);
    const std::string shard = folder + "/sqldb0";
    test::WriteSqlShard(shard, {SqlTrack("a.mp3", a), SqlTrack("b.mp3", b)}, 1024);
    std::string bytes = test::ReadFile(shard);
    const std::vector<std::uint32_t> pagesA = test::OverflowPagesOf(bytes, a);
    const std::vector<std::uint32_t> pagesB = test::OverflowPagesOf(bytes, b);
    ASSERT_GT(pagesA.size(), 30u);
    ASSERT_GT(pagesB.size(), 30u);
    test::LinkOverflowPage(bytes, pagesA[10], pagesB[11]);
    test::WriteFile(shard, bytes);
    const TRun run =
        RunCli({"extract", "--to", out.Path(), shard + "#1", shard + "#2"}, "timeout -s KILL 10");
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Out, out / "b.mp3\n");
    EXPECT_NE(run.Err.find("damaged copy, not written: " + shard + "#1: "), std::string::npos)
        << run.Err;
    EXPECT_NE(run.Err.find("the database is damaged: "), std::string::npos) << run.Err;
    EXPECT_EQ(std::count(run.Err.begin(), run.Err.end(), '\n'), 1) << run.Err;
    EXPECT_TRUE(test::ReadFile(out / "b.mp3") == b);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.Path()), {}), 1);
}

// Every locator that cannot be read says why, inspect and extract alike; search names the shards
// it cannot read through and lists only locators that inspect can read.
TEST(CliEntries, AnUnreadableLocatorSaysWhy) {
    TTempDir cache, out;
    const std::string folder = cache / "Cache_Data";
    std::filesystem::create_directories(folder);
    test::WriteSqlIndex(folder);
    const std::string a = test::Mp3Frames(20, 1), b = test::Mp3Frames(20, 2);
    const std::string shard = folder + "/";
    // sqldb0 is sound, with a pipe named like its second resource's locator beside it.
    test::WriteSqlShard(shard + "sqldb0", {SqlTrack("a.mp3", a), SqlTrack("b.mp3", b)});
    ASSERT_EQ(mkfifo((shard + "sqldb0#2").c_str(), 0600), 0);
    // sqldb1 is damaged: its resources table's page is garbage.
    test::WriteSqlShard(shard + "sqldb1", {SqlTrack("a.mp3", a)});
    std::string damaged = test::ReadFile(shard + "sqldb1");
    std::fill(damaged.begin() + 4096, damaged.begin() + 8192, '\xff');
    test::WriteFile(shard + "sqldb1", damaged);
    // sqldb2's journal holds a transaction the browser never ended (killed while writing).
    test::WriteSqlShard(shard + "sqldb2", {SqlTrack("a.mp3", a)});
    test::WriteFile(shard + "sqldb2-journal",
                    std::string("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8) + std::string(504, '\0'));
    // sqldb3's second resource has a res_id no locator can name (a table of another making).
    {
        test::TSqlShardWriter writer(shard + "sqldb3");
        writer.Add(SqlTrack("a.mp3", a));
        writer.Add(SqlTrack("b.mp3", b));
        writer.Exec("ALTER TABLE resources RENAME TO r0;"
                    "CREATE TABLE resources AS SELECT * FROM r0;"
                    "UPDATE resources SET res_id = 2.5 WHERE res_id = 2;"
                    "UPDATE blobs SET res_id = 2.5 WHERE res_id = 2");
    }
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"sqldb0#5", "no live resource 5"},
        {"sqldb0#02", "\"02\" is no resource id"},
        {"sqldb0#+2", "\"+2\" is no resource id"},
        {"sqldb0#-2", "\"-2\" is no resource id"},
        {"sqldb0#9223372036854775808", "\"9223372036854775808\" is no resource id"},
        {"sqldb0#2", "not a regular file"},
        {"sqldb1#1", "the shard is damaged: "},
        {"sqldb2#1", "its journal holds a transaction not yet ended"},
        {"sqldb3#2", "no live resource 2"},
        {"sqldb9#1", "No such file or directory"},
    };
    for (const char* command : {"inspect", "extract"}) {
        std::vector<std::string> args = {command};
        if (std::string(command) == "extract") {
            args.insert(args.end(), {"--to", out.Path()});
        }
        for (const auto& [locator, why] : cases) {
            args.push_back(shard + locator);
        }
        // Bounded: a pipe opened for reading would wait for a writer.
        const TRun run = RunCli(args, "timeout -s KILL 10");
        EXPECT_EQ(run.Status, 1) << command;
        EXPECT_EQ(run.Out, "") << command;
        std::istringstream lines(run.Err);
        for (const auto& [locator, why] : cases) {
            std::string line;
            std::getline(lines, line);
            EXPECT_EQ(line.rfind("sonavire-cli: cannot read " + shard + locator + ": ", 0), 0u)
                << command << ": " << line;
            EXPECT_NE(line.find(why), std::string::npos) << command << ": " << line;
        }
        EXPECT_FALSE(std::getline(lines, *std::make_unique<std::string>()))
            << command << ": " << run.Err;
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.Path()), {}), 0);

    const TRun search = RunCli({"search", cache.Path()}, "timeout -s KILL 20");
    EXPECT_EQ(search.Status, 1);
    std::set<std::string> listed;
    std::istringstream found(search.Out);
    for (std::string line; std::getline(found, line);) {
        listed.insert(line);
    }
    EXPECT_EQ(listed, (std::set<std::string>{shard + "sqldb0#1", shard + "sqldb3#1"}))
        << search.Out;
    for (const std::string& named :
         {"cannot read " + shard + "sqldb0#2: a file of that name stands for it",
          "cannot read " + shard + "sqldb1: the shard is damaged: ",
          "cannot read " + shard + "sqldb2: its journal holds a transaction not yet ended"}) {
        EXPECT_NE(search.Err.find(named), std::string::npos) << search.Err;
    }
    EXPECT_EQ(std::count(search.Err.begin(), search.Err.end(), '\n'), 3) << search.Err;
}
#endif

// Streams that name their cached bytes again, or change codec: inspect says they are not
// complete, extract refuses the first as too large and writes the second as far as it joins.
TEST(CliEntries, StreamsThatRepeatTheirPartsOrChangeCodec) {
    TTempDir cache, out;
    int count = 0;
    const auto entry = [&](const std::string& url, std::string_view body, const std::string& type) {
        const std::string path = cache / ("00000000000000f" + std::to_string(count++) + "_0");
        test::WriteFile(
            path, test::ChromiumStreamFile(
                      test::ChromiumKey("https://x.example/s/" + url), body,
                      test::ChromiumResponseInfo("HTTP/1.1 200 OK", {{"Content-Type", type}})));
        return path;
    };
    const std::string aac = test::AdtsFrames(8, 0);
    std::string mp3;
    for (int i = 0; i < 8; ++i) {
        mp3 += test::Mp3Frame(static_cast<unsigned char>(i));
    }
    entry("a.aac", aac, "audio/aac");
    entry("b.aac", mp3, "audio/aac");
    entry("c.aac", test::AdtsFrames(8, 8), "audio/aac");
    std::string repeated = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
    for (int i = 0; i < 1000; ++i) {
        repeated += "#EXTINF:2,\na.aac\n";
    }
    const std::string m3u8 = "application/vnd.apple.mpegurl";
    const std::string again = entry("r.m3u8", repeated + "#EXT-X-ENDLIST\n", m3u8);
    const std::string change = entry(
        "c.m3u8",
        "#EXTM3U\n#EXTINF:2,\na.aac\n#EXTINF:2,\nb.aac\n#EXTINF:2,\nc.aac\n#EXT-X-ENDLIST\n", m3u8);
    const TRun inspect = RunCli({"inspect", "--json", again, change});
    ASSERT_EQ(inspect.Status, 0) << inspect.Err;
    std::istringstream lines(inspect.Out);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    const nlohmann::json first = nlohmann::json::parse(line);
    EXPECT_EQ(first["complete"], false);
    EXPECT_EQ(first["body_size"], 0) << "not 1,000 times the segment";
    ASSERT_TRUE(std::getline(lines, line));
    const nlohmann::json second = nlohmann::json::parse(line);
    EXPECT_EQ(second["complete"], false);
    EXPECT_EQ(second["segments_present"], 3);
    EXPECT_EQ(second["body_size"], aac.size());

    const TRun extract = RunCli({"extract", "--to", out.Path(), again, change});
    EXPECT_EQ(extract.Status, 1);
    EXPECT_NE(extract.Err.find("too large: " + again + ": "), std::string::npos) << extract.Err;
    EXPECT_NE(extract.Err.find("partial: " + change + ": "), std::string::npos) << extract.Err;
    EXPECT_EQ(extract.Out, out / "c.aac\n");
    EXPECT_EQ(test::ReadFile(out / "c.aac"), aac);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.Path()), {}), 1);
}

TEST(CliEntries, BlockfileResourcesByLocatorAndByFile) {
    // The real blockfile caches, unpacked; the manifest says where each track is.
    TTempDir root;
    const std::string data = test::DataFile("browser");
    const nlohmann::json manifest =
        nlohmann::json::parse(test::ReadFile(data + "/manifest.json"))["blockfile"];
    ASSERT_EQ(
        std::system(("tar -xzf " + Quote(data + "/" + manifest["archive"].get<std::string>()) +
                     " -C " + Quote(root.Path()))
                        .c_str()),
        0);
    std::map<std::string, std::string> paths; // "whole big.wav" -> path
    for (const nlohmann::json& e : manifest["entries"]) {
        const std::string folder = e["path"].get<std::string>();
        if (e["state"] == "complete") {
            const std::string mode =
                folder.find("-ranged/") != std::string::npos ? "ranged" : "whole";
            paths[mode + " " + e["served"].get<std::string>()] = root / folder;
        }
    }
    const std::string ranged = root / "chromium-blockfile-ranged/Cache_Data/";
    const std::string whole = root / "chromium-blockfile-whole/Cache_Data/";
    ASSERT_EQ(paths["whole big.wav"], whole + "f_000001") << "a body over 16 KiB is its own file";

    // inspect: a resource in blocks, a sparse one by its locator and by a child's file, a whole
    // one by its file.
    const std::vector<std::string> asked = {paths["whole id3v24.mp3"], paths["ranged big.wav"],
                                            ranged + "f_000002", paths["whole big.wav"]};
    const TRun inspect = RunCli({"inspect", "--json", asked[0], asked[1], asked[2], asked[3]});
    ASSERT_EQ(inspect.Status, 0) << inspect.Err;
    const auto lines = JsonLines(inspect.Out);
    ASSERT_EQ(lines.size(), 4U);
    const char* titles[] = {"Morning Tone", "Big Wave", "Big Wave", "Big Wave"};
    const char* formats[] = {"mp3", "wav", "wav", "wav"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(asked[i]);
        EXPECT_EQ(lines[i]["path"], asked[i]);
        EXPECT_EQ(lines[i]["entry"], "chromium-blockfile");
        EXPECT_EQ(lines[i]["format"], formats[i]);
        EXPECT_EQ(lines[i]["title"], titles[i]);
        EXPECT_EQ(lines[i]["complete"], true);
    }
    EXPECT_EQ(lines[0]["url"], "http://127.0.0.1:47801/whole/id3v24.mp3");
    EXPECT_EQ(lines[0]["size"], 8653) << "a resource inside a file: its body's bytes";
    EXPECT_EQ(lines[1]["url"], "http://127.0.0.1:47802/ranged/big.wav");
    EXPECT_EQ(lines[1]["body_size"], 2400112);
    EXPECT_EQ(lines[2]["url"], lines[1]["url"]) << "a child's file is its parent's resource";
    EXPECT_EQ(lines[3]["url"], "http://127.0.0.1:47801/whole/big.wav");

    // extract writes each byte for byte; a locator that names nothing cannot be read.
    TTempDir out;
    const std::string nothing = whole + "data_1#a001ffff";
    const TRun extract = RunCli({"extract", "--to", out.Path(), paths["ranged big.wav"],
                                 paths["ranged stream"], paths["whole tone.flac"], nothing});
    EXPECT_EQ(extract.Status, 1);
    EXPECT_EQ(extract.Out, out / "Riff Maker-Big Wave.wav\n" + out / "stream.mp3\n" +
                               out / "Lossless-Flac Chime.flac\n");
    EXPECT_TRUE(test::ReadFile(out / "Riff Maker-Big Wave.wav") ==
                test::ReadFile(root / "served/big.wav"));
    EXPECT_TRUE(test::ReadFile(out / "stream.mp3") == test::ReadFile(root / "served/stream"));
    EXPECT_TRUE(test::ReadFile(out / "Lossless-Flac Chime.flac") ==
                test::ReadFile(root / "served/tone.flac"));
    EXPECT_NE(extract.Err.find("cannot read " + nothing), std::string::npos) << extract.Err;

    // search lists each music resource once: by its locator, or by its body's own file.
    for (const std::string& folder : {ranged, whole}) {
        const TRun search = RunCli({"search", folder});
        EXPECT_EQ(search.Status, 0) << search.Err;
        std::set<std::string> listed;
        std::istringstream in(search.Out);
        for (std::string line; std::getline(in, line);) {
            EXPECT_TRUE(listed.insert(line).second) << line << " listed twice";
        }
        const std::string mode = folder == ranged ? "ranged " : "whole ";
        std::set<std::string> expected;
        for (const char* track : {"id3v24.mp3", "chinese.mp3", "aac.m4a", "tone.opus", "tone.flac",
                                  "tone.wav", "stream", "big.wav"}) {
            expected.insert(paths[mode + track]);
        }
        EXPECT_EQ(listed, expected);
    }
}

#if SONAVIRE_PAGE_STORAGE_BUILD
TEST(CliEntries, FirefoxPageStorageByLocator) {
    // The real Firefox page storage, unpacked: the DOM cache's entries and IndexedDB's records
    // are listed by their locators, inspected and extracted byte for byte.
    TTempDir root;
    const std::string data = test::DataFile("browser/firefox-storage");
    const nlohmann::json manifest = nlohmann::json::parse(test::ReadFile(data + "/manifest.json"));
    ASSERT_EQ(
        std::system(
            ("tar -xzf " + Quote(data + "/storage.tar.gz") + " -C " + Quote(root.Path())).c_str()),
        0);
    const std::string origin = root / manifest["origin"].get<std::string>();
    const std::string cache = origin + "/cache/caches.sqlite";
    const std::string idb = origin + "/idb/1300839805tsrkac.sqlite";
    // A record's locator names its key as Firefox encodes it (a string: 0x30, each letter + 1).
    const auto record = [&](std::string_view key) {
        std::string hex = "30";
        for (const char c : key) {
            char digits[3];
            std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(c + 1));
            hex += digits;
        }
        return idb + "#v1." + hex;
    };
    const TRun search = RunCli({"search", origin});
    EXPECT_EQ(search.Status, 0) << search.Err;
    std::set<std::string> listed;
    std::istringstream in(search.Out);
    for (std::string line; std::getline(in, line);) {
        EXPECT_TRUE(listed.insert(line).second) << line << " listed twice";
    }
    EXPECT_EQ(listed, (std::set<std::string>{cache + "#1", cache + "#2", idb + "#f1",
                                             record("buffer-small"), record("buffer-large")}));

    const TRun inspect =
        RunCli({"inspect", "--json", cache + "#1", idb + "#f1", record("buffer-small")});
    ASSERT_EQ(inspect.Status, 0) << inspect.Err;
    const auto lines = JsonLines(inspect.Out);
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0]["entry"], "firefox-dom-cache");
    EXPECT_EQ(lines[0]["url"], "http://127.0.0.1:47860/id3v24.mp3");
    EXPECT_EQ(lines[0]["content_type"], "audio/mpeg");
    EXPECT_EQ(lines[0]["format"], "mp3");
    EXPECT_EQ(lines[0]["title"], "Morning Tone");
    EXPECT_EQ(lines[1]["entry"], "firefox-idb");
    EXPECT_EQ(lines[1]["url"], "http://127.0.0.1:47860/tracks/songs/blob-flac");
    EXPECT_EQ(lines[1]["format"], "flac");
    EXPECT_EQ(lines[2]["format"], "m4a");
    EXPECT_EQ(lines[2]["size"], 7326);

    TTempDir out;
    const TRun extract =
        RunCli({"extract", "--to", out.Path(), cache + "#2", record("buffer-large"), cache + "#9"});
    EXPECT_EQ(extract.Status, 1);
    EXPECT_EQ(extract.Out,
              out / "Riff Maker-Big Wave.wav\n" + out / "Riff Maker-Big Wave (2).wav\n");
    const std::string big = test::ReadFile(out / "Riff Maker-Big Wave.wav");
    EXPECT_EQ(big.size(), manifest["tracks"]["big.wav"]["size"].get<std::size_t>());
    EXPECT_TRUE(test::ReadFile(out / "Riff Maker-Big Wave (2).wav") == big);
    EXPECT_NE(extract.Err.find("cannot read " + cache + "#9"), std::string::npos) << extract.Err;
}
#endif

TEST(CliCaches, NamesEachBrowsersCacheAndItsMusicIsFoundThere) {
    TTempDir home;
    const std::string chrome = home / ".cache/google-chrome/Default/Cache/Cache_Data";
    const std::string firefox = home / ".cache/mozilla/firefox/ab12cd34.default-release/cache2";
    test::MakeFolder(home / ".cache/google-chrome/Default/Cache");
    test::MakeFolder(home / ".cache/mozilla/firefox/ab12cd34.default-release");
    // Real entries, as Chromium and Firefox wrote them.
    const std::string entries = test::DataFile("browser");
    std::filesystem::copy(entries + "/chromium-whole/Cache_Data", chrome,
                          std::filesystem::copy_options::recursive);
    std::filesystem::copy(entries + "/firefox-whole/cache2", firefox,
                          std::filesystem::copy_options::recursive);
    const std::string env = "env -u XDG_CACHE_HOME HOME=" + Quote(home.Path());

    const TRun lines = RunCli({"caches"}, env);
    ASSERT_EQ(lines.Status, 0) << lines.Err;
    EXPECT_EQ(lines.Out, "Chrome（默认）缓存\t" + chrome + "\nFirefox（default-release）缓存\t" +
                             firefox + "\n");
    const TRun json = RunCli({"caches", "--json"}, env);
    ASSERT_EQ(json.Status, 0) << json.Err;
    const auto objects = JsonLines(json.Out);
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0], (nlohmann::json{{"browser", "Chrome"},
                                          {"profile", "Default"},
                                          {"name", "Chrome（默认）缓存"},
                                          {"kind", "http"},
                                          {"path", chrome}}));
    EXPECT_EQ(objects[1]["browser"], "Firefox");
    EXPECT_EQ(objects[1]["profile"], "ab12cd34.default-release");
    EXPECT_EQ(objects[1]["path"], firefox);

    // Each folder named holds what the browser cached: search finds its music there.
    for (const auto& [found, fixture] :
         {std::pair{chrome, entries + "/chromium-whole"}, {firefox, entries + "/firefox-whole"}}) {
        const TRun inCache = RunCli({"search", found});
        const TRun inFixture = RunCli({"search", fixture});
        EXPECT_EQ(inCache.Status, 0) << inCache.Err;
        EXPECT_GT(std::count(inCache.Out.begin(), inCache.Out.end(), '\n'), 0) << found;
        EXPECT_EQ(std::count(inCache.Out.begin(), inCache.Out.end(), '\n'),
                  std::count(inFixture.Out.begin(), inFixture.Out.end(), '\n'));
    }

    // No browser: nothing printed, and that is no error.
    TTempDir empty;
    const TRun none = RunCli({"caches"}, "env -u XDG_CACHE_HOME HOME=" + Quote(empty.Path()));
    EXPECT_EQ(none.Status, 0);
    EXPECT_EQ(none.Out, "");
}

// A profile's page storage beside its HTTP cache: what a page stored with the Cache API (the
// real CacheStorage entries) is found there, each track and the stream once.
TEST(CliCaches, OffersEachProfilesPageStorageAndItsMusicIsFoundThere) {
    TTempDir home;
    const std::string cache = home / ".cache/google-chrome/Default/Cache/Cache_Data";
    const std::string profile = home / ".config/google-chrome/Default";
    test::MakeFolder(cache);
    test::MakeFolder(profile + "/Service Worker");
    std::filesystem::copy(test::DataFile("browser/chromium-cachestorage/CacheStorage"),
                          profile + "/Service Worker/CacheStorage",
                          std::filesystem::copy_options::recursive);
    const std::string env = "env -u XDG_CACHE_HOME -u XDG_CONFIG_HOME HOME=" + Quote(home.Path());
    const TRun lines = RunCli({"caches"}, env);
    ASSERT_EQ(lines.Status, 0) << lines.Err;
    EXPECT_EQ(lines.Out,
              "Chrome（默认）缓存\t" + cache + "\nChrome（默认）网页存储\t" + profile + "\n");
    const auto objects = JsonLines(RunCli({"caches", "--json"}, env).Out);
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[1]["kind"], "page-storage");
    EXPECT_EQ(objects[1]["path"], profile);

    const TRun found = RunCli({"search", "--json", profile});
    ASSERT_EQ(found.Status, 0) << found.Err;
    std::multiset<std::string> urls;
    for (const nlohmann::json& line : JsonLines(found.Out)) {
        const auto facts = JsonLines(RunCli({"inspect", "--json", line["path"]}).Out);
        ASSERT_EQ(facts.size(), 1u);
        EXPECT_EQ(facts[0]["entry"], "chromium-cachestorage");
        urls.insert(facts[0]["url"].get<std::string>());
    }
    EXPECT_EQ(urls, (std::multiset<std::string>{"http://127.0.0.1:47840/music/coded.mp3",
                                                "http://127.0.0.1:47840/music/id3v24.mp3",
                                                "http://127.0.0.1:47840/stream/index.m3u8"}));
}

TEST(CliUsage, BadUsageGivesStatusTwoAndTheUsage) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"inspect"}, {"frobnicate"}, {"search", "--bogus"}}) {
        const TRun run = RunCli(args);
        EXPECT_EQ(run.Status, 2);
        EXPECT_NE(run.Err.find("Usage"), std::string::npos) << run.Err;
    }
    EXPECT_EQ(RunCli({"--help"}).Status, 0);
}

// A misspelt subcommand is named, with the one meant, in two lines rather than the whole help;
// a folder that cannot be watched says why; search and watch say that the mask is for plain
// files only.
TEST(CliUsage, MistakesAreNamedWithWhatWasMeant) {
    TTempDir dir;
    const std::string file = dir / "plain.txt";
    test::WriteFile(file, "x");
    const struct {
        std::vector<std::string> Args;
        int Status;
        std::string Err;
    } cases[] = {
        {{"serch"},
         2,
         "sonavire-cli: unknown subcommand 'serch' (did you mean 'search'?)\n"
         "Usage: sonavire-cli SUBCOMMAND ...; 'sonavire-cli --help' lists them\n"},
        {{"extrat", "x"},
         2,
         "sonavire-cli: unknown subcommand 'extrat' (did you mean 'extract'?)\n"
         "Usage: sonavire-cli SUBCOMMAND ...; 'sonavire-cli --help' lists them\n"},
        {{"watch", dir / "nonexistent"},
         1,
         "sonavire-cli: cannot watch " + dir / "nonexistent" + ": no such folder\n"},
        {{"watch", file}, 1, "sonavire-cli: cannot watch " + file + ": not a folder\n"},
    };
    for (const auto& c : cases) {
        const TRun run = RunCli(c.Args);
        EXPECT_EQ(run.Status, c.Status) << c.Args[0];
        EXPECT_EQ(run.Err, c.Err);
    }
    for (const std::string command : {"search", "watch"}) {
        const TRun help = RunCli({command, "--help"});
        EXPECT_EQ(help.Status, 0);
        EXPECT_NE(help.Out.find("listed whatever the mask"), std::string::npos) << command;
    }
}

} // namespace
} // namespace sonavire
