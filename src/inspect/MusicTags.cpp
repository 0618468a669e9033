#include "inspect/MusicTags.h"

#include "inspect/zepScanext.h"
#include "inspect/zepmusic.h"
#include "util/zepText.h"

namespace sonavire {

TMusicTags ReadTagsByExt(const std::string& path, std::string_view ext, TWMAfile* wma) {
    TMusicTags tags;
    if (SameText(ext, ".wma")) {
        TWMAfile local;
        TWMAfile& file = wma != nullptr ? *wma : local;
        file.Load(path);
        tags.Title = Utf16ToUtf8(file.Title);
        tags.Artist = Utf16ToUtf8(file.Artist);
        tags.Album = Utf16ToUtf8(file.Album);
    } else if (SameText(ext, ".mp3")) {
        ReadMp3Tag(path, tags.Title, tags.Artist, tags.Album);
    }
    return tags;
}

std::string PlainKind(const std::string& path, const std::string& lowerMask) {
    return ExtensionInMask(path, lowerMask) ? ExtractFileExt(path) : ScanExt(path);
}

TMusicTags ReadPlainTags(const std::string& path, const std::string& lowerMask, std::string* kind,
                         TWMAfile* wma) {
    const std::string readAs = PlainKind(path, lowerMask);
    if (kind != nullptr) {
        *kind = readAs;
    }
    return ReadTagsByExt(path, readAs, wma);
}

} // namespace sonavire
