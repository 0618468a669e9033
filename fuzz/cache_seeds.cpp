// Writes the seed inputs of the cache fuzz targets: entries of every layout built in code (the
// tests' builder) and the real entries the browsers wrote, in each target's input form.
// Usage: fuzz_cache_seeds TARGET CORPUS_FOLDER TEST_DATA_FOLDER
#include "CacheEntryBuilder.h"
#include "CacheStorageBuilder.h"
#include "GzipBytes.h"
#include "SqlCacheBuilder.h"

#include <brotli/encode.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <zlib.h>
#include <zstd.h>

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace sonavire::test;

namespace {

std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void Write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<fs::path> Files(const fs::path& folder, const std::string& suffix) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& item : fs::recursive_directory_iterator(folder, ec)) {
        const std::string name = item.path().filename().string();
        if (item.is_regular_file() && name.ends_with(suffix) &&
            name.find('.') == std::string::npos) {
            files.push_back(item.path());
        }
    }
    return files;
}

// The seeds' level, which the stored seed files were made with.
std::string Gzip(const std::string& bytes) {
    return sonavire::test::Gzip(bytes, 6);
}

std::string Deflate(const std::string& bytes) {
    uLongf size = compressBound(bytes.size());
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size,
              reinterpret_cast<const Bytef*>(bytes.data()), bytes.size(), 6);
    out.resize(size);
    return out;
}

std::string Brotli(const std::string& bytes) {
    std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
    std::string out(size, '\0');
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                          reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                          reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

std::string Zstd(const std::string& bytes) {
    std::string out(ZSTD_compressBound(bytes.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3));
    return out;
}

// A synch-safe big-endian 32-bit number, as ID3v2.4 sizes are written.
std::string Be32Synch(std::size_t v) {
    return {static_cast<char>((v >> 21) & 0x7F), static_cast<char>((v >> 14) & 0x7F),
            static_cast<char>((v >> 7) & 0x7F), static_cast<char>(v & 0x7F)};
}

std::string Le16(std::size_t v) {
    return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}

// A built blockfile cache in fuzz_cache_blockfile's input form: {file, u16 length, bytes} per
// file, a block file's header cut to its 80 bytes of fields.
std::string BlockfileInput(const TBlockfileBuilder& cache) {
    std::string input;
    for (const auto& [name, bytes] : cache.Files()) {
        int file = -1;
        std::string kept = bytes;
        if (name == "index") {
            file = 0;
        } else if (name.starts_with("data_")) {
            file = 1 + std::stoi(name.substr(5));
            kept = bytes.substr(0, 80) + bytes.substr(8192);
        } else if (name.starts_with("f_")) {
            file = 5 + std::stoi(name.substr(2), nullptr, 16);
        }
        if (file < 0 || file > 8 || kept.size() > 0xFFFF) {
            continue;
        }
        input += static_cast<char>(file);
        input += Le16(kept.size());
        input += kept;
    }
    return input;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s TARGET CORPUS_FOLDER TEST_DATA_FOLDER\n", argv[0]);
        return 2;
    }
    const std::string target = argv[1];
    const fs::path corpus = argv[2];
    const fs::path data = argv[3];
    const fs::path browser = data / "browser";
    const std::string url = "https://music.example/a/song.mp3";
    const std::string body = Read(browser / "served" / "tone.opus").substr(0, 1500);
    const std::string stream0 =
        ChromiumResponseInfo("HTTP/1.1 206 Partial Content", {{"Content-Type", "audio/ogg"},
                                                              {"Content-Range", "bytes 0-99/1500"},
                                                              {"Content-Length", "100"}});
    const std::string stream = ChromiumStreamFile(ChromiumKey(url), body, stream0);
    const std::string sparse = ChromiumSparseFile(
        ChromiumKey(url),
        {{1000, body.substr(1000)}, {0, body.substr(0, 600)}, {500, body.substr(500, 600)}});
    const std::string head = FirefoxResponseHead(
        "HTTP/1.1 200 OK", {{"Content-Type", "audio/ogg"}, {"Content-Length", "1500"}});
    const std::string firefox =
        FirefoxEntryFile("a,:" + url, body, {{"response-head", head}, {"alt-data", "1;1200,x"}});
    int written = 0;
    auto seed = [&](const std::string& name, const std::string& bytes) {
        Write(corpus / ("seed-" + name), bytes);
        ++written;
    };

    if (target == "fuzz_cache_simple") {
        seed("stream", stream);
        seed("writing", ChromiumStreamFile(ChromiumKey(url), body, "", {.Ended = false}));
        const std::string tail(312, '\0'); // the room a browser keeps behind the body
        seed("writing-zero-tail",
             ChromiumStreamFile(ChromiumKey(url), body, "", {.Ended = false}) + tail);
        seed("crc-differs", ChromiumStreamFile(ChromiumKey(url), body, stream0, {.CrcFlip = 1}));
        for (const fs::path& f : Files(browser, "_0")) {
            seed("real-" + f.filename().string(), Read(f));
        }
    } else if (target == "fuzz_cache_sparse") {
        seed("sparse", sparse);
        seed("sparse-crc-differs",
             ChromiumSparseFile(ChromiumKey(url),
                                {{0, body.substr(0, 600)}, {600, body.substr(600), -1, 1}}));
        for (const fs::path& f : Files(browser, "_s")) {
            seed("real-" + f.filename().string(), Read(f));
        }
    } else if (target == "fuzz_cache_firefox") {
        // The first byte asks the target to repair the hash (2: over the version 4 end).
        seed("entry", "\x02" + firefox);
        seed("entry-v3", "\x01" + FirefoxEntryFile(":" + url, body, {{"response-head", head}}, 3));
        for (const fs::path& f : Files(browser / "firefox-whole", "")) {
            seed("real-" + f.filename().string(), "\x00" + Read(f));
        }
    } else if (target == "fuzz_cache_dispatch") {
        // Place, the second file's size, then the two files.
        seed("stream-with-sparse", std::string("\x00", 1) + Le16(sparse.size()) +
                                       ChromiumStreamFile(ChromiumKey(url), "", stream0) + sparse);
        seed("sparse-with-stream", "\x01" + Le16(stream.size()) + sparse + stream);
        seed("blockfile", "\x02" + Le16(3) + body + "idx");
        seed("firefox", "\x03" + Le16(0) + firefox);
        seed("firefox-writing", "\x03" + Le16(0) + body);
        seed("plain", "\x04" + Le16(0) + stream);
    } else if (target == "fuzz_cache_blockfile") {
        const std::string head = ChromiumResponseInfo(
            "HTTP/1.1 200 OK", {{"Content-Type", "audio/ogg"}, {"Content-Length", "1500"}});
        const std::string ranged = ChromiumResponseInfo(
            "HTTP/1.1 206 Partial Content",
            {{"Content-Type", "audio/ogg"}, {"Content-Range", "bytes 0-1499/1500"}});
        TBlockfileBuilder small(0x40);
        small.Add(ChromiumKey(url), head, body);
        small.Add(ChromiumKey(url + "?2"), head, body.substr(0, 200), true);
        small.Add(ChromiumKey(url + "?3"), "", "");
        seed("blocks", BlockfileInput(small));
        TBlockfileBuilder external(0x40);
        external.Add(ChromiumKey(url), head, body + std::string(20000, 'x'));
        external.Add(ChromiumKey(url + "?" + std::string(1000, 'k')), head, body.substr(0, 700));
        seed("external-and-long-key", BlockfileInput(external));
        TBlockfileBuilder sparseCache(0x40);
        sparseCache.AddSparse(ChromiumKey(url), ranged,
                              {{0, body.substr(0, 1100), {}, -1}, {1, body.substr(1100), {}, -1}});
        sparseCache.AddSparse(ChromiumKey(url + "?2"), ranged,
                              {{0, body + std::string(20000, 'y'), {2}, -1}}, true);
        seed("sparse", BlockfileInput(sparseCache));
    } else if (target == "fuzz_cache_body") {
        // Coding, format pick (10: sniff), then the body.
        for (const char* name :
             {"id3v24.mp3", "chinese.mp3", "aac.m4a", "tone.opus", "tone.flac", "tone.wav"}) {
            seed(std::string("plain-") + name,
                 std::string("\x00\x0A", 2) + Read(browser / "served" / name));
        }
        seed("wma", std::string("\x00\x0A", 2) + Read(data / "tagged.wma"));
        const std::string mp3 = Read(browser / "served" / "id3v24.mp3");
        seed("gzip", std::string("\x01\x0A", 2) + Gzip(mp3));
        seed("deflate", std::string("\x02\x0A", 2) + Deflate(mp3));
        seed("br", std::string("\x03\x0A", 2) + Brotli(mp3));
        seed("zstd", std::string("\x04\x0A", 2) + Zstd(mp3));
        seed("gzip-br", std::string("\x05\x0A", 2) + Brotli(Gzip(mp3)));
        // An inner stream with data behind it, which is not decoded.
        const std::string zeros(100000, '\0');
        seed("gzip-zstd-br-trailing",
             std::string("\x06\x0A", 2) + Brotli(Zstd(Gzip(mp3)) + Zstd(zeros)));
        // Tags: an ID3v2.4 frame stored compressed (flags 0x09, with its data length).
        const std::string text = Deflate("\x03"
                                         "Compressed Title");
        const std::string frame =
            "TIT2"s + Be32Synch(4 + text.size()) + '\0' + '\x09' + Be32Synch(17) + text;
        seed("id3-compressed-frame", std::string("\x00\x01", 2) + "ID3\x04\x00\x00"s +
                                         Be32Synch(frame.size()) + frame +
                                         mp3.substr(mp3.find("\xFF\xFB")));
    } else if (target == "fuzz_cache_sql") {
        // Shards with small pages (small inputs): a whole, a ranged, a doomed and an unfinished
        // resource, a body over several pages; and the smallest shard the browser wrote.
        const fs::path scratch = corpus / "seed-sql.tmp";
        const std::string mp3 = Read(browser / "served" / "id3v24.mp3");
        std::vector<TSqlResource> resources(4);
        resources[0] = {ChromiumKey(url),
                        ChromiumResponseInfo("HTTP/1.1 200 OK", {{"Content-Type", "audio/mpeg"}}),
                        {{0, mp3.substr(0, 3000)}, {3000, mp3.substr(3000)}}};
        resources[1] = {ChromiumKey(url + "?r"), stream0, {{0, body.substr(0, 100)}}};
        resources[2] = {ChromiumKey(url + "?d"), stream0, {{0, body.substr(0, 50)}}, -1, 1};
        resources[3] = {ChromiumKey(url + "?w"),
                        std::nullopt,
                        {{0, body.substr(0, 200)}, {400, body.substr(400, 10)}}};
        for (const int pageSize : {512, 1024}) {
            fs::remove(scratch);
            WriteSqlShard(scratch.string(), resources, pageSize);
            seed("shard-" + std::to_string(pageSize), Read(scratch));
        }
        fs::remove(scratch);
        seed("real-killed-sqldb0",
             Gunzip(Read(browser / "chromium-sql-killed" / "Cache_Data" / "sqldb0.gz")));
    } else if (target == "fuzz_cache_storage") {
        // Metadata messages as the browser writes them, and the real origin's index.txt.
        TStoredResponse stored;
        stored.Headers = {{"Content-Type", "audio/mpeg"}, {"Content-Length", "3000"}};
        stored.UrlList = {url};
        seed("metadata", CacheStorageMetadata(stored));
        stored.Headers.push_back({"Content-Encoding", "gzip"});
        stored.MimeType = "audio/mpeg";
        seed("metadata-coded", CacheStorageMetadata(stored));
        seed("index", CacheStorageIndexFile("https://m.example/", {{"music", "c"}}));
        std::error_code ec;
        for (const auto& item :
             fs::recursive_directory_iterator(browser / "chromium-cachestorage", ec)) {
            if (item.path().filename() == "index.txt") {
                seed("real-index", Read(item.path()));
            }
        }
    } else {
        std::fprintf(stderr, "no seeds for %s\n", target.c_str());
        return 2;
    }
    std::printf("%d seeds for %s\n", written, target.c_str());
    return 0;
}
