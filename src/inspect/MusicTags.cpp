#include "inspect/MusicTags.h"

#include "cache/BodyReader.h"
#include "inspect/BodyTags.h"
#include "inspect/zepScanext.h"
#include "inspect/zepmusic.h"
#include "util/zepStream.h"
#include "util/zepText.h"

#include <cstdint>

namespace sonavire {
namespace {

// The extension's own readers: an MP3's ID3v1 trailer, a WMA's ASF header; none for other kinds.
// Returns whether they found tags (a trailer; any field of the header).
bool ReadId3v1OrWmaTags(const std::string& path, std::string_view ext, TWMAfile* wma,
                        TMusicTags& tags) {
    if (SameText(ext, ".wma")) {
        TWMAfile local;
        TWMAfile& file = wma != nullptr ? *wma : local;
        file.Load(path);
        tags.Title = Utf16ToUtf8(file.Title);
        tags.Artist = Utf16ToUtf8(file.Artist);
        tags.Album = Utf16ToUtf8(file.Album);
        return !tags.Empty();
    }
    if (SameText(ext, ".mp3")) {
        return ReadMp3Tag(path, tags.Title, tags.Artist, tags.Album);
    }
    return false;
}

} // namespace

TMusicTags ReadTagsByExt(const std::string& path, std::string_view ext, TWMAfile* wma) {
    TMusicTags tags;
    ReadId3v1OrWmaTags(path, ext, wma, tags);
    return tags;
}

std::string SniffedExt(const std::string& path, TAudioFormat* format) {
    TAudioFormat found = TAudioFormat::None;
    try {
        TFileStream stream;
        std::string head(kSniffHeadSize, '\0');
        const std::int64_t got =
            stream.Open(path) ? stream.ReadAt(0, head.data(), head.size()) : -1;
        if (got >= 0) {
            head.resize(static_cast<std::size_t>(got));
            // A file is judged as a cache body without a content type is.
            found = DetectAudioFormat({}, head);
        }
    } catch (...) {
        found = TAudioFormat::None;
    }
    if (format != nullptr) {
        *format = found;
    }
    // What the older signatures say of the rest: an executable, a file that cannot be read.
    return found != TAudioFormat::None ? std::string(FormatExtension(found)) : ScanExt(path);
}

std::string PlainKind(const std::string& path, const std::string& lowerMask) {
    return ExtensionInMask(path, lowerMask) ? ExtractFileExt(path) : SniffedExt(path);
}

TMusicTags ReadPlainTags(const std::string& path, const std::string& lowerMask, std::string* kind,
                         TWMAfile* wma) {
    const bool named = ExtensionInMask(path, lowerMask);
    TAudioFormat format = TAudioFormat::None;
    const std::string readAs = named ? ExtractFileExt(path) : SniffedExt(path, &format);
    if (kind != nullptr) {
        *kind = readAs;
    }
    TMusicTags tags;
    if (ReadId3v1OrWmaTags(path, readAs, wma, tags) || named || format == TAudioFormat::None) {
        return tags;
    }
    // Read by its content: where those readers find nothing, the format's own tags.
    TBodyReader body;
    TMusicTags found;
    if (body.OpenFile(path) && ReadBodyTags(body, format, found) && !found.Empty()) {
        tags = std::move(found);
    }
    return tags;
}

} // namespace sonavire
