// Tags from bodies: ReadBodyTags over 1,000 Chromium stream files that hold a served track,
// against TagLib reading 1,000 plain copies of that track by path. Both open the file, let the
// same TagLib parser read the tags (audio properties not read) and take title, artist and album
// as UTF-8; the ratio is what reading through the body's spans costs over TagLib's own file.
#include "BenchFiles.h"
#include "Benchmarks.h"
#include "CacheEntryBuilder.h"
#include "cache/BodyReader.h"
#include "cache/CacheEntry.h"
#include "inspect/BodyTags.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <taglib/id3v2framefactory.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/tag.h>
#include <vector>

namespace sonavire::bench {
namespace {

constexpr int kTrackCount = 1000;

struct TTrack {
    const char* Served; // the served file in tests/data/browser/served
    const char* ContentType;
    TAudioFormat Format;
    const char* Title; // its tags, as the fixtures' manifest gives them
    const char* Artist;
};

constexpr TTrack kMp3 = {"id3v24.mp3", "audio/mpeg", TAudioFormat::Mp3, "Morning Tone",
                         "Test Band"};
constexpr TTrack kM4a = {"aac.m4a", "audio/mp4", TAudioFormat::Mp4, "Square Dance", "M4A Player"};

struct TTrackFiles {
    std::vector<TCacheEntry> Entries; // read once: recognising them is another pair's subject
    std::vector<std::string> Plain;
};

// TagLib on the plain file, through the same parser ReadBodyTags picks for the format.
std::unique_ptr<TagLib::File> OpenPlain(const std::string& path, TAudioFormat format) {
    if (format == TAudioFormat::Mp3) {
        return std::make_unique<TagLib::MPEG::File>(path.c_str(),
                                                    TagLib::ID3v2::FrameFactory::instance(), false);
    }
    return std::make_unique<TagLib::MP4::File>(path.c_str(), false);
}

bool ReadTagLibFileTags(const std::string& path, TAudioFormat format, TMusicTags& tags) {
    const std::unique_ptr<TagLib::File> file = OpenPlain(path, format);
    if (!file->isValid() || file->tag() == nullptr) {
        return false;
    }
    const TagLib::Tag* tag = file->tag();
    tags.Title = tag->title().to8Bit(true);
    tags.Artist = tag->artist().to8Bit(true);
    tags.Album = tag->album().to8Bit(true);
    return true;
}

bool ReadEntryTags(const TCacheEntry& entry, TAudioFormat format, TMusicTags& tags) {
    TBodyReader body;
    return body.Open(entry) && ReadBodyTags(body, format, tags);
}

TTrackFiles MakeTrackFiles(const TTrack& track) {
    const std::string bytes = ReadFile(DataFile(std::string("browser/served/") + track.Served));
    const std::string dir = Scratch() / (std::string("tags-") + track.Served);
    MakeFolder(dir + "/Cache_Data");
    MakeFolder(dir + "/plain");
    const test::THeaderFields fields = {{"content-type", track.ContentType},
                                        {"content-length", std::to_string(bytes.size())},
                                        {"accept-ranges", "bytes"}};
    TTrackFiles files;
    for (int i = 0; i < kTrackCount; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/Cache_Data/%016x_0", 0x5a5a0000 + i);
        const std::string url =
            "https://media.example.com/" + std::to_string(i) + "/" + track.Served;
        const std::string entryFile = dir + name;
        WriteFile(entryFile,
                  test::ChromiumStreamFile(test::ChromiumKey(url), bytes,
                                           test::ChromiumResponseInfo("HTTP/1.1 200", fields)));
        TCacheEntry entry = ReadCacheEntry(entryFile);
        if (entry.Layout != TEntryLayout::ChromiumSimple ||
            entry.ContiguousSize() != static_cast<std::int64_t>(bytes.size())) {
            throw std::runtime_error(entryFile + " is not read as the entry it was made to be");
        }
        files.Entries.push_back(std::move(entry));
        std::snprintf(name, sizeof name, "/plain/track_%04d", i);
        files.Plain.push_back(dir + name + (track.Format == TAudioFormat::Mp3 ? ".mp3" : ".m4a"));
        WriteFile(files.Plain.back(), bytes);
    }
    // Both ways must give the manifest's tags; this also warms the page cache for both.
    for (int i = 0; i < kTrackCount; ++i) {
        TMusicTags fromEntry, fromPlain;
        if (!ReadEntryTags(files.Entries[i], track.Format, fromEntry) ||
            !ReadTagLibFileTags(files.Plain[i], track.Format, fromPlain) ||
            fromEntry.Title != track.Title || fromEntry.Artist != track.Artist ||
            fromPlain.Title != fromEntry.Title || fromPlain.Artist != fromEntry.Artist ||
            fromPlain.Album != fromEntry.Album) {
            throw std::runtime_error(std::string("the tags of ") + track.Served +
                                     " do not read as the manifest says");
        }
    }
    return files;
}

const TTrackFiles& Mp3Files() {
    static const TTrackFiles files = MakeTrackFiles(kMp3);
    return files;
}

const TTrackFiles& M4aFiles() {
    static const TTrackFiles files = MakeTrackFiles(kM4a);
    return files;
}

const TTrackFiles* SetUp(benchmark::State& state, const TTrackFiles& (*make)()) {
    try {
        return &make();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return nullptr;
    }
}

// Reads the tags of every file of the set `make` gives, `read` taking one file's index: the
// entries' bodies or the plain copies, the same tracks either way.
template <typename TRead>
void BmTags(benchmark::State& state, const TTrackFiles& (*make)(), const TTrack* track, TRead read,
            const char* missed) {
    const TTrackFiles* files = SetUp(state, make);
    if (files == nullptr) {
        return;
    }
    std::int64_t tagged = 0;
    TMusicTags tags;
    for (auto _ : state) {
        for (int i = 0; i < kTrackCount; ++i) {
            if (read(*files, static_cast<std::size_t>(i), track->Format, tags) &&
                tags.Title == track->Title) {
                ++tagged;
            }
        }
    }
    if (tagged != state.iterations() * kTrackCount) {
        state.SkipWithError(missed);
    }
    state.SetItemsProcessed(state.iterations() * kTrackCount);
}

void BmBodyTags(benchmark::State& state, const TTrackFiles& (*make)(), const TTrack* track) {
    BmTags(
        state, make, track,
        [](const TTrackFiles& files, std::size_t i, TAudioFormat format, TMusicTags& tags) {
            return ReadEntryTags(files.Entries[i], format, tags);
        },
        "ReadBodyTags missed a body's tags");
}

void BmPlainTags(benchmark::State& state, const TTrackFiles& (*make)(), const TTrack* track) {
    BmTags(
        state, make, track,
        [](const TTrackFiles& files, std::size_t i, TAudioFormat format, TMusicTags& tags) {
            return ReadTagLibFileTags(files.Plain[i], format, tags);
        },
        "TagLib missed a file's tags");
}

} // namespace

void RegisterCacheTagsBenchmarks(std::vector<TRatioPair>& pairs) {
    benchmark::RegisterBenchmark("BodyTags/1000_mp3_entries", BmBodyTags, Mp3Files, &kMp3)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("TagLibFile/1000_mp3_files", BmPlainTags, Mp3Files, &kMp3)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BodyTags/1000_m4a_entries", BmBodyTags, M4aFiles, &kM4a)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("TagLibFile/1000_m4a_files", BmPlainTags, M4aFiles, &kM4a)
        ->Unit(benchmark::kMillisecond);
    pairs.push_back({.Label = "t1",
                     .Subject = "BodyTags/1000_mp3_entries",
                     .Baseline = "TagLibFile/1000_mp3_files",
                     .Note = "no target: near 1.00 expected"});
    pairs.push_back({.Label = "t2",
                     .Subject = "BodyTags/1000_m4a_entries",
                     .Baseline = "TagLibFile/1000_m4a_files",
                     .Note = "no target: near 1.00 expected"});
}

} // namespace sonavire::bench
