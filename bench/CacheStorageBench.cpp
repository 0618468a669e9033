// Pages' own storage. Listing the music of a Chromium profile's page storage holding 1,000
// stored records (CacheStorage entries of four origins, two caches each) as a search does —
// every entry file read and judged — against opening each of those files and reading its first
// 64 KiB, the least a search that sniffs bodies must read.
#include "BenchFiles.h"
#include "Benchmarks.h"
#include "CacheStorageBuilder.h"
#include "inspect/AudioFormat.h"
#include "watch/FindMusic.h"

#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace sonavire::bench {
namespace {

constexpr int kRecords = 1000;
constexpr std::size_t kFirstBytes = 64 * 1024;

constexpr const char* kTypes[] = {
    "image/png",  "image/webp",       "text/css",  "application/javascript",
    "font/woff2", "application/json", "text/html", "audio/mpeg",
    "audio/mp4",  "video/mp2t"};

struct TProfile {
    std::string Root;               // the profile folder, as page storage is offered
    std::vector<std::string> Files; // every entry file
    std::int64_t Music = 0;         // records a search must list
};

TProfile MakeProfile() {
    TProfile profile;
    profile.Root = Scratch() / "chromium-page-storage/Default";
    const std::string storage = profile.Root + "/Service Worker/CacheStorage";
    const std::string track = ReadFile(DataFile("browser/served/id3v24.mp3"));
    TRandom rng(20270104);
    std::vector<std::string> caches;
    for (int origin = 0; origin < 4; ++origin) {
        const std::string folder = storage + "/" + rng.Hex(40, false);
        std::vector<std::pair<std::string, std::string>> named;
        for (int cache = 0; cache < 2; ++cache) {
            const std::string id = rng.Hex(8, false) + "-" + rng.Hex(4, false) + "-" +
                                   rng.Hex(4, false) + "-" + rng.Hex(12, false);
            MakeFolder(folder + "/" + id);
            caches.push_back(folder + "/" + id + "/");
            named.emplace_back("cache-" + std::to_string(cache), id);
        }
        WriteFile(folder + "/index.txt",
                  test::CacheStorageIndexFile("https://app" + std::to_string(origin) + ".example/",
                                              named));
    }
    for (int record = 0; record < kRecords; ++record) {
        const char* type = kTypes[rng.Next() % std::size(kTypes)];
        // A tenth are tracks: an MP3 with its tags; the others bytes of the browser's sizes.
        const bool music = record % 10 == 0;
        const std::string body = music ? track : rng.Bytes(static_cast<std::size_t>(BodySize(rng)));
        test::TStoredResponse response;
        response.Headers = {{"content-type", music ? "audio/mpeg" : type},
                            {"content-length", std::to_string(body.size())},
                            {"date", "Mon, 04 Jan 2027 14:31:51 GMT"},
                            {"cache-control", "public, max-age=86400"}};
        const std::string url =
            "https://app.example/offline/" + std::to_string(record) + (music ? ".mp3" : "");
        const std::string path = caches[rng.Next() % caches.size()] + rng.Hex(16, false) + "_0";
        WriteFile(path, test::CacheStorageEntryFile(url, body, response));
        profile.Files.push_back(path);
        if (DetectAudioFormat(music ? "audio/mpeg" : type,
                              std::string_view(body).substr(0, kSniffHeadSize)) !=
            TAudioFormat::None) {
            ++profile.Music;
        }
    }
    return profile;
}

// Opens each file, reads up to its first 64 KiB and closes it; the bytes read.
const TProfile& Profile() {
    static const TProfile profile = [] {
        TProfile made = MakeProfile();
        ReadFirstBytes(made.Files, kFirstBytes); // both sides find the files in the page cache
        if (SearchMusic(made.Root) != made.Music) {
            throw std::runtime_error("the search did not list the stored music");
        }
        return made;
    }();
    return profile;
}

const TProfile* SetUp(benchmark::State& state) {
    try {
        return &Profile();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return nullptr;
    }
}

void BmListPageStorage(benchmark::State& state) {
    const TProfile* profile = SetUp(state);
    if (profile == nullptr) {
        return;
    }
    bool right = true;
    for (auto _ : state) {
        right = SearchMusic(profile->Root) == profile->Music && right;
    }
    if (!right) {
        state.SkipWithError("the search did not list the stored music");
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

void BmReadFirstBytes(benchmark::State& state) {
    const TProfile* profile = SetUp(state);
    if (profile == nullptr) {
        return;
    }
    bool ok = true;
    for (auto _ : state) {
        ok = ReadFirstBytes(profile->Files, kFirstBytes) > 0 && ok;
    }
    if (!ok) {
        state.SkipWithError("a file could not be read");
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

} // namespace

void RegisterCacheStorageBenchmarks(std::vector<TRatioPair>& pairs) {
    benchmark::RegisterBenchmark("PageStorageList/1k_records", BmListPageStorage)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("PageStorageFirst64k/1k_records", BmReadFirstBytes)
        ->Unit(benchmark::kMillisecond);
    pairs.push_back({.Label = "p2",
                     .Subject = "PageStorageList/1k_records",
                     .Baseline = "PageStorageFirst64k/1k_records",
                     .Target = 2.0,
                     .Note = "both sides find the files in the page cache"});
}

} // namespace sonavire::bench
