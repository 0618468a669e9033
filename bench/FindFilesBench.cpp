// The recursive search over a cache-sized tree, against the system's `find DIR -type f` over
// the same tree: both list every folder and classify every entry, so the ratio shows what the
// search adds (path building, the mask test, the callbacks) on top of the walk itself.
#include "BenchFiles.h"
#include "Benchmarks.h"
#include "util/zepFindFile.h"
#include "util/zepText.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace sonavire::bench {
namespace {

constexpr int kTopFolders = 10;
constexpr int kFoldersPerTop = 99; // 10 top folders + 10 * 99 below them = 1,000 folders
constexpr int kFilesPerFolder = 100;

// A spread of what a browser cache holds: mostly extension-less entries and media files.
constexpr const char* kExtensions[] = {".mp3", "",     ".wma", ".txt", "",
                                       ".MP3", ".wav", "",     ".js",  ".mp3"};

struct TTree {
    std::string Root;
    int Files = 0;
    int Folders = 0;
    int Matches = 0; // files the default mask matches
};

void CreateEmptyFile(const std::string& path) {
    WriteFile(path, {});
}

// Runs a program with its output thrown away; its exit status, or -1.
int Run(std::vector<std::string> args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawnError = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawnError != 0) {
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunFind(const std::string& root) {
    return Run({"find", root, "-type", "f"});
}

int CountMatches(const std::string& root) {
    int matches = 0;
    FindFiles(root, std::string(kDefaultMask), [&](const std::string&, TFindKind kind, bool&) {
        if (kind == fkMatch) {
            ++matches;
        }
    });
    return matches;
}

const TTree& Tree() {
    static const TTree tree = [] {
        TTree t;
        t.Root = Scratch() / "tree";
        MakeFolder(t.Root);
        const std::string lowerMask = LowerCase(kDefaultMask);
        int serial = 0;
        const auto fill = [&](const std::string& folder) {
            MakeFolder(folder);
            ++t.Folders;
            for (int i = 0; i < kFilesPerFolder; ++i, ++serial) {
                char name[32];
                std::snprintf(name, sizeof name, "f_%06x%s", serial,
                              kExtensions[serial % std::size(kExtensions)]);
                CreateEmptyFile(folder + "/" + name);
                ++t.Files;
                if (ExtensionInMask(name, lowerMask)) {
                    ++t.Matches;
                }
            }
        };
        for (int top = 0; top < kTopFolders; ++top) {
            char topName[32];
            std::snprintf(topName, sizeof topName, "/Cache_%02d", top);
            const std::string topPath = t.Root + topName;
            fill(topPath);
            for (int sub = 0; sub < kFoldersPerTop; ++sub) {
                char subName[32];
                std::snprintf(subName, sizeof subName, "/d_%04x", top * kFoldersPerTop + sub);
                fill(topPath + subName);
            }
        }
        // Warm the page and directory caches so that neither side pays for the first walk.
        for (int pass = 0; pass < 2; ++pass) {
            if (RunFind(t.Root) != 0) {
                throw std::runtime_error("find failed on " + t.Root);
            }
            CountMatches(t.Root);
        }
        return t;
    }();
    return tree;
}

bool SetUp(benchmark::State& state, const TTree*& tree) {
    try {
        tree = &Tree();
        return true;
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return false;
    }
}

void BmFindFiles(benchmark::State& state) {
    const TTree* tree = nullptr;
    if (!SetUp(state, tree)) {
        return;
    }
    const std::string mask(kDefaultMask);
    bool allFound = true;
    for (auto _ : state) {
        int matches = 0;
        const std::int32_t result =
            FindFiles(tree->Root, mask, [&](const std::string& path, TFindKind kind, bool&) {
                if (kind == fkMatch) {
                    ++matches;
                    benchmark::DoNotOptimize(path.data());
                }
            });
        allFound = allFound && matches == tree->Matches && result == tree->Matches;
    }
    if (!allFound) {
        state.SkipWithError("FindFiles did not report every matching file");
    }
    state.counters["files"] = tree->Files;
    state.counters["folders"] = tree->Folders;
    state.counters["matches"] = tree->Matches;
}

void BmFindCommand(benchmark::State& state) {
    const TTree* tree = nullptr;
    if (!SetUp(state, tree)) {
        return;
    }
    bool ok = true;
    for (auto _ : state) {
        ok = ok && RunFind(tree->Root) == 0;
    }
    if (!ok) {
        state.SkipWithError("find failed");
    }
    state.counters["files"] = tree->Files;
}

#ifdef SONAVIRE_CLI_PATH
// The command line's search over the same tree, with the default mask: what a user runs.
void BmCliSearch(benchmark::State& state) {
    const TTree* tree = nullptr;
    if (!SetUp(state, tree)) {
        return;
    }
    bool ok = true;
    for (auto _ : state) {
        ok = ok && Run({SONAVIRE_CLI_PATH, "search", tree->Root}) == 0;
    }
    if (!ok) {
        state.SkipWithError("sonavire-cli search failed");
    }
    state.counters["files"] = tree->Files;
    state.counters["matches"] = tree->Matches;
}
#endif

#ifdef SONAVIRE_SEARCH_FLOOR_PATH
// The floor of the search over the tree: the walk, and each file a browser's cache names so
// opened and its first 64 KiB read (SearchFloor.h), in a process of its own as the search is.
void BmSearchFloor(benchmark::State& state) {
    const TTree* tree = nullptr;
    if (!SetUp(state, tree)) {
        return;
    }
    bool ok = true;
    for (auto _ : state) {
        ok = ok && Run({SONAVIRE_SEARCH_FLOOR_PATH, "tree", tree->Root}) == 0;
    }
    if (!ok) {
        state.SkipWithError("the floor failed");
    }
    state.counters["files"] = tree->Files;
}
#endif

} // namespace

void RegisterFindFilesBenchmarks(std::vector<TRatioPair>& pairs) {
    benchmark::RegisterBenchmark("FindFiles/100k_files", BmFindFiles)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("FindCommand/100k_files", BmFindCommand)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    pairs.push_back({.Label = "b",
                     .Subject = "FindFiles/100k_files",
                     .Baseline = "FindCommand/100k_files",
                     .CpuComparable = false,
                     .Target = 1.3,
                     .Note = "the baseline includes starting the find process"});
#ifdef SONAVIRE_CLI_PATH
    benchmark::RegisterBenchmark("CliSearch/100k_files", BmCliSearch)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
#ifdef SONAVIRE_SEARCH_FLOOR_PATH
    benchmark::RegisterBenchmark("SearchFloor/100k_files", BmSearchFloor)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    pairs.push_back({.Label = "b2",
                     .Subject = "CliSearch/100k_files",
                     .Baseline = "SearchFloor/100k_files",
                     .CpuComparable = false,
                     .Target = 1.3,
                     .Note = "both start a process; the floor opens each cache-named file"});
#else
    pairs.push_back({.Label = "b2",
                     .Subject = "CliSearch/100k_files",
                     .Baseline = "FindCommand/100k_files",
                     .CpuComparable = false,
                     .Note = "both start a process and print what they find to /dev/null"});
#endif
#endif
}

} // namespace sonavire::bench
