// Arming a tree of 10,000 folders: the watcher setting up its watches against `inotifywait -r`
// doing the same, and stopping against arming; and the main thread's longest stall while a tree
// of 50,000 folders is armed (on the worker), against that arming and against an idle queue.
#include "Benchmarks.h"
#include "WatchRig.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace sonavire::bench {
namespace {

constexpr int kArmTops = 100;
constexpr int kArmSubs = 100; // per top folder: 10,000 folders below the root
constexpr int kArmIterations = 10;

struct TArmTree {
    std::string Root;
    std::string DeepestFolder;
};

const TArmTree& ArmTree() {
    static const TArmTree tree = [] {
        TArmTree t;
        t.Root = Scratch() / "arm_tree";
        MakeFolder(t.Root);
        for (int top = 0; top < kArmTops; ++top) {
            const std::string topPath = t.Root + "/d" + std::to_string(top);
            MakeFolder(topPath);
            for (int sub = 0; sub < kArmSubs; ++sub) {
                t.DeepestFolder = topPath + "/e" + std::to_string(sub);
                MakeFolder(t.DeepestFolder);
            }
        }
        // Warm the directory cache so that neither side pays for the first walk.
        std::size_t folders = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(t.Root)) {
            folders += entry.is_directory() ? 1 : 0;
        }
        if (folders != static_cast<std::size_t>(kArmTops) * (1 + kArmSubs)) {
            throw std::runtime_error("the folder tree is incomplete");
        }
        return t;
    }();
    return tree;
}

void BmWatchArm(benchmark::State& state) {
    const TArmTree* tree = &ArmTree(); // a tree that cannot be made throws: the run says why
    constexpr std::size_t kFolders = static_cast<std::size_t>(kArmTops) * (1 + kArmSubs);
    std::vector<double> armMs;
    std::vector<double> disarmMs;
    int probe = 0;
    for (auto _ : state) {
        std::string failure;
        const std::string probePath =
            tree->DeepestFolder + "/probe_" + std::to_string(++probe) + ".mp3";
        {
            TWatchRig rig;
            const std::size_t watches = CountWatches() + WatchesOfArmedTree(tree->Root, kFolders);
            const std::vector<int> threads = ThreadIds();
            const TClock::time_point start = TClock::now();
            rig.Start(tree->Root);
            // SetActived returns at once; the worker sets the watches up: wait for the last,
            // looked for once the worker rests.
            const bool armed = WaitForArming(threads, watches, kPatience);
            const TClock::duration took = TClock::now() - start;
            state.SetIterationTime(Seconds(took));
            armMs.push_back(Milliseconds(took));
            // Armed: a file two levels down is reported.
            CreateEmptyFile(probePath);
            if (!rig.Problems.empty()) {
                failure = "watching the tree: " + rig.Problems.front();
            } else if (!armed) {
                failure = "the tree was not armed";
            } else if (!rig.WaitForCount(1)) {
                failure = "a file in the last folder of the armed tree was not captured";
            }
            TClock::duration stopTook{};
            if (!rig.StopAndSettle(&stopTook) && failure.empty()) {
                failure = "the worker did not end";
            }
            disarmMs.push_back(Milliseconds(stopTook));
        }
        ::unlink(probePath.c_str());
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
    }
    state.counters["folders"] = static_cast<double>(kFolders + 1);
    SetMedianCounter(state, "arm_ms", std::move(armMs));
    SetMedianCounter(state, "disarm_ms", std::move(disarmMs));
}

constexpr int kStallTops = 250;
constexpr int kStallSubs = 199; // per top folder: 50,000 folders below the root
constexpr std::chrono::milliseconds kHeartbeat{1};
constexpr std::chrono::milliseconds kIdleStallWindow{500};
constexpr int kStallIterations = 3;

const std::string& StallTree() {
    static const std::string root = [] {
        const std::string r = Scratch() / "stall_tree";
        MakeFolder(r);
        for (int top = 0; top < kStallTops; ++top) {
            const std::string topPath = r + "/d" + std::to_string(top);
            MakeFolder(topPath);
            for (int sub = 0; sub < kStallSubs; ++sub) {
                MakeFolder(topPath + "/e" + std::to_string(sub));
            }
        }
        std::size_t folders = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(r)) {
            folders += entry.is_directory() ? 1 : 0;
        }
        if (folders != static_cast<std::size_t>(kStallTops) * (1 + kStallSubs)) {
            throw std::runtime_error("the 50,000-folder tree is incomplete");
        }
        return r;
    }();
    return root;
}

// A thread that posts a call to the main thread's queue every millisecond; each call notes how
// late it ran. The longest delay is the main thread's longest stall meanwhile.
class THeartbeat {
public:
    explicit THeartbeat(TMainQueue& queue) : queue_(queue), thread_([this] { Beat(); }) {}
    ~THeartbeat() {
        stop_.store(true);
        thread_.join();
        queue_.RunPending();
    }
    // Main thread: the longest delay since the last call, which starts a new measure.
    double TakeLongestMs() { return std::exchange(longestMs_, 0.0); }

private:
    void Beat() {
        while (!stop_.load()) {
            const TClock::time_point posted = TClock::now();
            queue_.Post([this, posted] {
                longestMs_ = std::max(longestMs_, Milliseconds(TClock::now() - posted));
            });
            std::this_thread::sleep_for(kHeartbeat);
        }
    }
    TMainQueue& queue_;
    double longestMs_ = 0; // main thread only
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BmArmStall(benchmark::State& state) {
    const std::string& root = StallTree(); // a tree that cannot be made throws: the run says why
    constexpr std::size_t kFolders = static_cast<std::size_t>(kStallTops) * (1 + kStallSubs);
    std::vector<double> idleMs, walkStallMs, walkMs, armStallMs, setActivedMs, armedMs;
    for (auto _ : state) {
        std::string failure;
        {
            TWatchRig rig;
            const std::size_t watches = CountWatches() + WatchesOfArmedTree(root, kFolders);
            THeartbeat beat(rig.Queue);
            rig.RunFor(kIdleStallWindow);
            idleMs.push_back(beat.TakeLongestMs());

            // How long arming takes, told by another thread that looks at the watches (a look
            // at 50,000 watches keeps a processor busy in the kernel for a while, so the main
            // thread's stalls are not measured meanwhile).
            std::atomic<bool> armed{false};
            {
                TWatchRig first;
                const TClock::time_point start = TClock::now();
                first.Start(root);
                armed.store(WaitForWatches(watches, std::chrono::seconds(60),
                                           std::chrono::milliseconds(50)));
                armedMs.push_back(Milliseconds(TClock::now() - start));
                if (!first.Problems.empty()) {
                    failure = "watching the tree: " + first.Problems.front();
                }
                if (!first.StopAndSettle() && failure.empty()) {
                    failure = "the worker did not end";
                }
            }
            const auto window =
                std::chrono::milliseconds(static_cast<long long>(armedMs.back() * 1.5) + 200);
            // Baseline: any thread of ours busy with the tree competes with the main thread for
            // the processors; here one lists every folder of it, again and again, over a window
            // as long as the subject's.
            std::atomic<bool> walked{true};
            std::atomic<bool> walkDone{false};
            rig.Queue.RunPending(); // the beats that waited meanwhile do not count
            beat.TakeLongestMs();
            const TClock::time_point walkStart = TClock::now();
            std::thread walker([&] {
                do {
                    std::size_t seen = 0;
                    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
                        seen += entry.is_directory() ? 1 : 0;
                    }
                    walked.store(walked.load() && seen == kFolders);
                } while (TClock::now() - walkStart < window);
                walkDone.store(true);
            });
            rig.Queue.RunUntil([&] { return walkDone.load(); }, std::chrono::seconds(70));
            walker.join();
            walkStallMs.push_back(beat.TakeLongestMs());
            walkMs.push_back(Milliseconds(TClock::now() - walkStart));

            // The subject: the main thread's longest stall while the tree is armed again, over a
            // window that covers the arming with room to spare.
            rig.Queue.RunPending(); // the beats that waited meanwhile do not count
            beat.TakeLongestMs();
            const TClock::time_point start = TClock::now();
            rig.Start(root);
            setActivedMs.push_back(Milliseconds(TClock::now() - start));
            rig.RunFor(window - (TClock::now() - start));
            armStallMs.push_back(std::max(beat.TakeLongestMs(), setActivedMs.back()));
            if (CountWatches() < watches) {
                armed.store(false); // not armed within the window: the figure would not cover it
            }
            if (!walked.load()) {
                failure = "the baseline walk did not see every folder";
            } else if (!rig.Problems.empty() && failure.empty()) {
                failure = "watching the tree: " + rig.Problems.front();
            } else if (!armed.load() && failure.empty()) {
                failure = "the tree was not armed in time";
            }
            if (!rig.StopAndSettle() && failure.empty()) {
                failure = "the worker did not end";
            }
        }
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
    }
    state.counters["folders"] = static_cast<double>(kFolders + 1);
    SetMedianCounter(state, "idle_stall_ms", std::move(idleMs));
    SetMedianCounter(state, "walk_stall_ms", std::move(walkStallMs));
    SetMedianCounter(state, "walk_ms", std::move(walkMs));
    SetMedianCounter(state, "arm_stall_ms", std::move(armStallMs));
    SetMedianCounter(state, "setactived_ms", std::move(setActivedMs));
    SetMedianCounter(state, "armed_ms", std::move(armedMs));
}

// Starts `inotifywait -r -m` on the tree and returns the time until it reports "Watches
// established." on its standard error, or an error text.
std::string RunInotifywait(const std::string& root, TClock::duration& took) {
    int errPipe[2] = {-1, -1};
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        return "pipe2 failed";
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    // The events the watcher's port asks for on every folder; no -q, which would hide the line
    // waited for.
    std::vector<std::string> args = {"inotifywait", "-r",     "-m", "-e",   "create",
                                     "-e",          "delete", "-e", "move", root};
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const TClock::time_point start = TClock::now();
    const int spawnError =
        ::posix_spawnp(&pid, "inotifywait", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(errPipe[1]);
    if (spawnError != 0) {
        ::close(errPipe[0]);
        return "cannot start inotifywait (install inotify-tools): " +
               std::string(std::strerror(spawnError));
    }
    std::string said;
    bool established = false;
    char block[512];
    while (!established) {
        const ssize_t n = ::read(errPipe[0], block, sizeof block);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        said.append(block, static_cast<std::size_t>(n));
        established = said.find("Watches established.") != std::string::npos;
    }
    took = TClock::now() - start;
    ::kill(pid, SIGTERM);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(errPipe[0]);
    return established ? std::string() : "inotifywait said: " + said;
}

void BmInotifywaitArm(benchmark::State& state) {
    const TArmTree* tree = &ArmTree(); // a tree that cannot be made throws: the run says why
    std::vector<double> armMs;
    for (auto _ : state) {
        TClock::duration took{};
        const std::string failure = RunInotifywait(tree->Root, took);
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
        state.SetIterationTime(Seconds(took));
        armMs.push_back(Milliseconds(took));
    }
    state.counters["folders"] = kArmTops * (1 + kArmSubs) + 1;
    SetMedianCounter(state, "arm_ms", std::move(armMs));
}

const std::string kWatchArm = "WatchArm/10k_folders";
const std::string kInotifywaitArm = "InotifywaitArm/10k_folders";
const std::string kArmStall = "ArmStall/50k_folders";

} // namespace

void RegisterWatchArmBenchmarks(std::vector<TRatioPair>& pairs) {
    // Arming is short: several iterations, each timed by hand without its set-up and teardown.
    RegisterExperiment(kWatchArm.c_str(), BmWatchArm)->UseManualTime()->Iterations(kArmIterations);
    RegisterExperiment(kInotifywaitArm.c_str(), BmInotifywaitArm)
        ->UseManualTime()
        ->Iterations(kArmIterations);
    RegisterExperiment(kArmStall.c_str(), BmArmStall)->Iterations(kStallIterations);
    const TRatioPair table[] = {
        {.Label = "g1",
         .Subject = kWatchArm,
         .Baseline = kInotifywaitArm,
         .Note = "median; the baseline includes starting the inotifywait process",
         .SubjectCounter = "arm_ms",
         .BaselineCounter = "arm_ms"},
        {.Label = "g2",
         .Subject = kWatchArm,
         .Baseline = kWatchArm,
         .Note = "SetActived(false) over arming the same tree: stopping should cost a small "
                 "fraction of arming",
         .SubjectCounter = "disarm_ms",
         .BaselineCounter = "arm_ms"},
        {.Label = "k1",
         .Subject = kArmStall,
         .Baseline = kArmStall,
         .Note = "the main thread's longest stall while 50,000 folders are armed, over the "
                 "arming itself (1.00 when the main thread armed the tree); the stall itself "
                 "must stay under 100 ms",
         .SubjectCounter = "arm_stall_ms",
         .BaselineCounter = "armed_ms"},
        {.Label = "k2",
         .Subject = kArmStall,
         .Baseline = kArmStall,
         .Note = "that stall over the longest stall while a plain thread lists the same tree "
                 "(the cost of sharing the processors with any busy thread): a few at most",
         .SubjectCounter = "arm_stall_ms",
         .BaselineCounter = "walk_stall_ms"},
    };
    pairs.insert(pairs.end(), std::begin(table), std::end(table));
}

} // namespace sonavire::bench
