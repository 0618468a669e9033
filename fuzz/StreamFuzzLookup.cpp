#include "StreamFuzzLookup.h"

#include "StreamMediaBuilder.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace sonavire::fuzz {

TStreamFuzzLookup::TStreamFuzzLookup() {
    char pattern[] = "/tmp/sonavire-stream-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::abort();
    }
    folder_ = pattern;
    const std::string es = test::AdtsFrames(12, 0);
    const std::string key(16, 'k');
    const std::pair<std::string, std::string> parts[] = {
        {"s0.ts", test::TransportStream(es, 0x0F)},
        {"s1.ts", test::TransportStream(test::AdtsFrames(12, 12), 0x0F)},
        {"s2.ts", test::TransportStream(test::Mp3Frame(1) + test::Mp3Frame(2), 0x03)},
        {"0.aac", test::Id3Timestamp(1) + es},
        {"1.aac", es},
        {"init.mp4", test::Mp4Init(1, 22050, 1, 22050, std::string("\x13\x88", 2))},
        {"1.m4s", std::string("\0\0\0\x10moofAAAAAAAA", 16)},
        {"k", key},
        {"v.m3u8", "#EXTM3U\n#EXTINF:2,\ns0.ts\n#EXTINF:2,\n../b/s1.ts\n#EXT-X-ENDLIST\n"},
    };
    int n = 0;
    for (const auto& [name, body] : parts) {
        for (const char* base : {"http://h.example/a/b/", "http://d.example/a/"}) {
            TCacheEntry entry;
            entry.Layout = TEntryLayout::ChromiumSimple;
            entry.Url = base + name;
            entry.FilePath = folder_ + "/" + std::to_string(n++);
            std::ofstream(entry.FilePath, std::ios::binary) << body;
            entry.Body.push_back({0, static_cast<std::int64_t>(body.size()), 0});
            entries_[entry.Url] = entry;
            partBytes_ += static_cast<std::int64_t>(body.size());
        }
    }
}

void TStreamFuzzLookup::Compose(const std::string& body, const std::vector<std::string>& urls) {
    composed_.clear();
    const std::string path = folder_ + "/composed";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << body;
    for (const std::string& url : urls) {
        TCacheEntry entry;
        entry.Layout = TEntryLayout::ChromiumSimple;
        entry.Url = url;
        entry.FilePath = path;
        entry.Body.push_back({0, static_cast<std::int64_t>(body.size()), 0});
        composed_[url] = std::move(entry);
    }
}

TStreamFuzzLookup::~TStreamFuzzLookup() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

bool TStreamFuzzLookup::Find(const std::string& url, TCacheEntry& entry) {
    auto it = composed_.find(url);
    if (it == composed_.end()) {
        it = entries_.find(url);
        if (it == entries_.end()) {
            return false;
        }
    }
    entry = it->second;
    return true;
}

TStreamFuzzLookup& StreamFuzzLookup() {
    static TStreamFuzzLookup lookup;
    return lookup;
}

} // namespace sonavire::fuzz
