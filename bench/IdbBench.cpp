// Chromium's IndexedDB: listing the music of a profile whose store holds 1,000 records — half
// of them ArrayBuffers kept in the store itself, half Blobs kept as files of their own — as a
// search does (the store copied and opened through LevelDB, each value walked, each resource
// judged), against reading the first 64 KiB of 1,000 plain files holding the same tracks. The
// store is written with LevelDB as the browser lays it out (keys, values and blob entries).
#include "BenchFiles.h"
#include "Benchmarks.h"
#include "cache/ChromiumIdbStore.h"
#include "util/zepText.h"
#include "watch/FindMusic.h"

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <leveldb/comparator.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace sonavire::bench {
namespace {

constexpr int kRecords = 1000;
constexpr std::size_t kTrack = 80 * 1024;
constexpr std::size_t kHead = 64 * 1024;

// The browser's comparator's name; the order within one run of writes does not matter here.
class TBenchComparator : public leveldb::Comparator {
public:
    int Compare(const leveldb::Slice& a, const leveldb::Slice& b) const override {
        return a.compare(b);
    }
    const char* Name() const override { return "idb_cmp1"; }
    void FindShortestSeparator(std::string*, const leveldb::Slice&) const override {}
    void FindShortSuccessor(std::string*) const override {}
};

std::string Varint(std::uint64_t v) {
    std::string out;
    do {
        const auto b = static_cast<char>(v & 0x7f);
        v >>= 7;
        out += static_cast<char>(b | (v != 0 ? 0x80 : 0));
    } while (v != 0);
    return out;
}

std::string Utf16(std::string_view ascii) {
    std::string out;
    for (const char c : ascii) {
        out += '\0';
        out += c;
    }
    return out;
}

// A record key of object store 1 of database 1: a string key.
std::string RecordKey(std::uint8_t index, const std::string& key) {
    return std::string("\x00\x01\x01", 3) + static_cast<char>(index) + "\x01" + Varint(key.size()) +
           Utf16(key);
}

const std::string kHeaders =
    std::string("\xff\x15\xfe", 3) + std::string(12, '\0') + std::string("\xff\x10", 2);

// A track: an ID3v2 header, then noise.
std::string Track(TRandom& rng) {
    return std::string("ID3\x03\0\0\0\0\0\0", 10) + rng.Bytes(kTrack - 10);
}

struct TIdbProfile {
    std::string Root;
    std::vector<std::string> Plain; // the same tracks as plain files
};

TIdbProfile MakeProfile() {
    TIdbProfile profile;
    profile.Root = Scratch() / "idb";
    const std::string idb = profile.Root + "/Default/IndexedDB";
    const std::string store = idb + "/https_music.example_0.indexeddb.leveldb";
    const std::string blobs = idb + "/https_music.example_0.indexeddb.blob/1";
    const std::string plain = Scratch() / "idb-plain";
    MakeFolder(store);
    MakeFolder(plain);
    static const TBenchComparator comparator;
    leveldb::Options options;
    options.comparator = &comparator;
    options.create_if_missing = true;
    leveldb::DB* raw = nullptr;
    if (!leveldb::DB::Open(options, store, &raw).ok()) {
        throw std::runtime_error("cannot make the store " + store);
    }
    const std::unique_ptr<leveldb::DB> db(raw);
    TRandom rng(20260104);
    for (int i = 0; i < kRecords; ++i) {
        const std::string key = "track-" + std::to_string(i);
        const std::string track = Track(rng);
        leveldb::WriteBatch batch;
        if (i % 2 == 0) {
            batch.Put(RecordKey(1, key), Varint(1) + kHeaders + "B" + Varint(track.size()) + track);
        } else {
            const int number = i + 1;
            char folder[8];
            std::snprintf(folder, sizeof folder, "%02x", (number >> 8) & 0xff);
            char name[16];
            std::snprintf(name, sizeof name, "%x", number);
            MakeFolder(blobs + "/" + folder);
            WriteFile(blobs + "/" + folder + "/" + name, track);
            batch.Put(RecordKey(1, key), Varint(1) + kHeaders + "\\i" + Varint(0));
            batch.Put(RecordKey(3, key), std::string(1, '\0') + Varint(number) + Varint(10) +
                                             Utf16("audio/mpeg") + Varint(track.size()));
        }
        if (!db->Write(leveldb::WriteOptions(), &batch).ok()) {
            throw std::runtime_error("cannot write the store " + store);
        }
        profile.Plain.push_back(plain + "/" + key + ".mp3");
        WriteFile(profile.Plain.back(), track);
    }
    return profile;
}

const TIdbProfile& Profile() {
    static const TIdbProfile profile = [] {
        TIdbProfile made = MakeProfile();
        if (SearchMusic(made.Root) != kRecords) {
            throw std::runtime_error("the search did not list the store's music");
        }
        return made;
    }();
    return profile;
}

void BmListIdbMusic(benchmark::State& state) {
    const TIdbProfile* profile = nullptr;
    try {
        profile = &Profile();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    bool right = true;
    for (auto _ : state) {
        // Each look reads the store anew, as one made after the browser wrote it would.
        ForgetIdbStores();
        right = SearchMusic(profile->Root) == kRecords && right;
    }
    if (!right) {
        state.SkipWithError("the search did not list the store's music");
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

void BmReadHeads(benchmark::State& state) {
    const TIdbProfile* profile = nullptr;
    try {
        profile = &Profile();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    std::int64_t bytes = 0;
    for (auto _ : state) {
        bytes += ReadFirstBytes(profile->Plain, kHead);
    }
    if (bytes != static_cast<std::int64_t>(state.iterations()) * kRecords *
                     static_cast<std::int64_t>(kHead)) {
        state.SkipWithError("a file could not be read");
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

} // namespace

void RegisterIdbBenchmarks(std::vector<TRatioPair>& pairs) {
    benchmark::RegisterBenchmark("ChromiumIdbListMusic/1k_records", BmListIdbMusic)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ChromiumIdbReadHeads/1k_files_64k", BmReadHeads)
        ->Unit(benchmark::kMillisecond);
    pairs.push_back({.Label = "p4",
                     .Subject = "ChromiumIdbListMusic/1k_records",
                     .Baseline = "ChromiumIdbReadHeads/1k_files_64k",
                     .Target = 2.0,
                     .Note = "both sides find their files in the page cache"});
}

} // namespace sonavire::bench
