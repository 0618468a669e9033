// sonavire-cli run as a process: output, exit status and messages.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <cstdio>
#include <sstream>

#include "TestSupport.h"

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
    for (const std::string& a : args) {
        command += " " + Quote(a);
    }
    command += " 2>" + Quote(scratch / "err");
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
