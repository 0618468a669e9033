// Firefox's page storage. Listing the music of an IndexedDB database of 1,000 records, each a
// 256 KiB track put in as a Blob, as a search does (the database copied and read, each
// record's value decoded and walked, each Blob's file judged), against reading the first 64 KiB
// of each of those files. The database is built with SQLite and snappy as the browser lays it
// out.
#include "BenchFiles.h"
#include "Benchmarks.h"
#include "TestSupport.h"
#include "util/zepStream.h"
#include "watch/FindMusic.h"

#include <snappy.h>
#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace sonavire::bench {
namespace {

// Builds one browser profile folder on first use and times two ways of reading it. MakeIdbFolder
// writes, for each record, a database row and a file named by the id in that row's file_ids
// column. IdbFolder keeps the folder for the whole process and checks it with a search, so both
// benchmarks read the same files. SetUp turns a failed build into a skipped benchmark. The pair
// registered at the end refers to the two benchmarks by name, so the names there have to match the
// registered ones.
constexpr int kRecords = 1000;
constexpr std::size_t kTrack = 256 * 1024;

std::string Le32(std::uint32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
    return bytes;
}
// The data half goes first because the pair is one little-endian 64-bit word with the tag in its
// upper half: Word(0xFFF10000, 3) gives the bytes 03 00 00 00 00 00 F1 FF.
std::string Word(std::uint32_t tag, std::uint32_t data) {
    return Le32(data) + Le32(tag);
}
std::string Padded(std::string bytes) {
    // Rounds up to a multiple of eight, so that the next word starts on an 8-byte boundary: 10
    // bytes become 16, while 8 stay 8 and none stay none.
    bytes.resize((bytes.size() + 7) / 8 * 8, '\0');
    return bytes;
}

// The value `{name, blob}` as Firefox keeps it: a structured clone naming Blob 0, compressed.
std::string BlobValue(const std::string& name, std::size_t size) {
    const auto string = [](const std::string& text) {
        // The word holds the length before padding, which is how a reader tells text from fill;
        // "name" gives 0x80000004.
        return Word(0xFFFF0004, static_cast<std::uint32_t>(text.size()) | 0x80000000u) +
               Padded(text);
    };
    // The Blob's size takes eight bytes, low half first, with the upper half fixed at zero, so it
    // has to fit in 32 bits. The 10 is the length of "audio/mpeg" before it is padded to 16, and
    // has to change with that text.
    const std::string clone = Word(0xFFF10000, 3) + Word(0xFFFF0008, 0) + string("name") +
                              string(name) + string("blob") + Word(0xFFFF8001, 0) +
                              Le32(static_cast<std::uint32_t>(size)) + Le32(0) + Word(0, 10) +
                              Padded("audio/mpeg") + Word(0xFFFF0013, 0);
    std::string compressed;
    snappy::Compress(clone.data(), clone.size(), &compressed);
    return compressed;
}

struct TIdbFolder {
    std::string Root;
    std::vector<std::string> Files;
};

TIdbFolder MakeIdbFolder() {
    TIdbFolder folder;
    folder.Root = Scratch() / "firefox-page-storage";
    const std::string idb = folder.Root + "/storage/default/https+++music.example/idb";
    const std::string files = idb + "/3150427864mdisv.files";
    MakeFolder(files);
    const std::string track = test::ReadFile(test::DataFile("browser/served/id3v24.mp3"));
    TRandom rng(20270104);
    sqlite3* db = nullptr;
    if (sqlite3_open((idb + "/3150427864mdisv.sqlite").c_str(), &db) != SQLITE_OK) {
        throw std::runtime_error("cannot make the database");
    }
    const auto exec = [&](const char* sql) {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db));
        }
    };
    // The journal mode is set before BEGIN because SQLite cannot switch to or from WAL inside a
    // transaction. The transaction stays open over all the inserts until the COMMIT below, so they
    // are committed once, not a thousand times.
    exec("PRAGMA journal_mode = WAL; BEGIN;"
         "CREATE TABLE database (name TEXT NOT NULL, origin TEXT NOT NULL);"
         "INSERT INTO database VALUES ('music', 'https://music.example');"
         "CREATE TABLE object_store (id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
         "INSERT INTO object_store VALUES (1, 'tracks');"
         "CREATE TABLE object_data (object_store_id INTEGER NOT NULL, key BLOB NOT NULL,"
         " index_data_values BLOB DEFAULT NULL, file_ids TEXT, data BLOB NOT NULL,"
         " PRIMARY KEY (object_store_id, key)) WITHOUT ROWID;");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO object_data VALUES (1, ?1, NULL, ?2, ?3)", -1, &insert,
                       nullptr);
    for (int id = 1; id <= kRecords; ++id) {
        const std::string name = "track-" + std::to_string(id);
        // After the leading byte each character is stored plus one: "track-1" becomes 0x30
        // followed by "usbdl.2".
        std::string key = "\x30";
        for (const char c : name) {
            key += static_cast<char>(c + 1);
        }
        const std::string value = BlobValue(name + ".mp3", kTrack);
        const std::string fileIds = std::to_string(id);
        // A statement that has been stepped takes no new bindings until it is reset.
        sqlite3_reset(insert);
        sqlite3_bind_blob(insert, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, fileIds.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_blob(insert, 3, value.data(), static_cast<int>(value.size()),
                          SQLITE_TRANSIENT);
        if (sqlite3_step(insert) != SQLITE_DONE) {
            throw std::runtime_error(sqlite3_errmsg(db));
        }
        folder.Files.push_back(files + "/" + fileIds);
        // The real track comes first and noise fills the file to exactly kTrack, the size stated
        // in the record's value. The track must not be longer than kTrack, or the unsigned
        // subtraction would wrap.
        WriteFile(folder.Files.back(), track + rng.Bytes(kTrack - track.size()));
    }
    // sqlite3_close refuses a connection that still has statements, so this one is finalized
    // first.
    sqlite3_finalize(insert);
    exec("COMMIT");
    sqlite3_close(db);
    return folder;
}

const TIdbFolder& IdbFolder() {
    // If the build or its check throws, the static counts as not initialised and the next call
    // runs the lambda again.
    static const TIdbFolder folder = [] {
        TIdbFolder made = MakeIdbFolder();
        if (SearchMusic(made.Root) != kRecords) {
            throw std::runtime_error("the search did not list every record's track");
        }
        return made;
    }();
    return folder;
}

// Returns null once the error is recorded in the state; the caller then has to return without
// entering its loop.
const TIdbFolder* SetUp(benchmark::State& state) {
    try {
        return &IdbFolder();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return nullptr;
    }
}

void BmListIdbMusic(benchmark::State& state) {
    const TIdbFolder* folder = SetUp(state);
    if (folder == nullptr) {
        return;
    }
    bool right = true;
    for (auto _ : state) {
        // The search stands left of &&, so it still runs after an earlier wrong count and each
        // iteration does the same work.
        right = SearchMusic(folder->Root) == kRecords && right;
    }
    if (!right) {
        state.SkipWithError("the search did not list every record's track");
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

// The files alone: each opened and its first 64 KiB read.
void BmReadFileHeads(benchmark::State& state) {
    const TIdbFolder* folder = SetUp(state);
    if (folder == nullptr) {
        return;
    }
    std::vector<char> buffer(64 * 1024);
    bool ok = true;
    for (auto _ : state) {
        for (const std::string& file : folder->Files) {
            TFileStream stream;
            // As above, the flag comes last so that one failure does not skip the later files. A
            // short read counts as a failure.
            ok = stream.Open(file) &&
                 stream.ReadAt(0, buffer.data(), buffer.size()) ==
                     static_cast<std::int64_t>(buffer.size()) &&
                 ok;
            benchmark::DoNotOptimize(buffer.data());
        }
    }
    if (!ok) {
        state.SkipWithError("a file could not be read");
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

} // namespace

void RegisterPageStorageBenchmarks(std::vector<TRatioPair>& pairs) {
    benchmark::RegisterBenchmark("IdbListMusic/1k_blobs", BmListIdbMusic)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("IdbReadHeads/1k_files_64k", BmReadFileHeads)
        ->Unit(benchmark::kMillisecond);
    pairs.push_back({.Label = "p1",
                     .Subject = "IdbListMusic/1k_blobs",
                     .Baseline = "IdbReadHeads/1k_files_64k",
                     .Target = 2.0,
                     .Note = "both sides find the files in the page cache"});
}

} // namespace sonavire::bench
