// sonavire-cli run as a process: output, exit status and messages.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "TestSupport.h"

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

TEST(CliInspect, UnreadableFileIsNamedAndTheRestStillShown) {
    TTempDir dir;
    const TRun run = RunCli({"inspect", dir / "missing.mp3", test::DataFile("bare.mp3")});
    EXPECT_EQ(run.Status, 1);
    EXPECT_NE(run.Err.find(dir / "missing.mp3"), std::string::npos) << run.Err;
    EXPECT_EQ(std::count(run.Err.begin(), run.Err.end(), '\n'), 1);
    EXPECT_NE(run.Out.find("title:    未知"), std::string::npos) << run.Out;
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
        const auto until = std::chrono::steady_clock::now() + patience;
        for (;;) {
            const auto newline = pending_.find('\n');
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
    // The exit status once it has ended by itself within `patience` (-1 when it did not end,
    // or not normally).
    int WaitForExit(std::chrono::milliseconds patience = std::chrono::seconds(10)) {
        const auto until = std::chrono::steady_clock::now() + patience;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= until) {
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Sends `signal` and returns the exit status (-1 when it did not exit normally).
    int Stop(int signal) {
        kill(pid_, signal);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

TEST(CliWatch, AllFlagAndMask) {
    TTempDir dir;
    TChildCli watch({"watch", "--all", "--mask", "*.ogg", dir.Path()});
    ASSERT_EQ(WaitUntilWatching(watch, dir / "probe"), dir / "probe");
    test::WriteFile(dir / "x.ogg", "");
    EXPECT_EQ(watch.ReadLine(), dir / "x.ogg");
    EXPECT_EQ(watch.Stop(SIGINT), 0);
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
        EXPECT_EQ(watch.WaitForExit(), 1);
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

TEST(CliUsage, BadUsageGivesStatusTwoAndTheUsage) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"inspect"}, {"frobnicate"}, {"search", "--bogus"}}) {
        const TRun run = RunCli(args);
        EXPECT_EQ(run.Status, 2);
        EXPECT_NE(run.Err.find("Usage"), std::string::npos) << run.Err;
    }
    EXPECT_EQ(RunCli({"--help"}).Status, 0);
}

} // namespace
} // namespace sonavire
