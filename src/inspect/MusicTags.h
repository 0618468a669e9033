// A music file's title, artist and album: the one tag record every reader fills (the seed's
// ID3v1 and WMA readers, and TagLib's over bodies), and the rules that pick the reader for a
// plain file.
#pragma once

#include "inspect/WMAfile.h"

#include <string>
#include <string_view>

namespace sonavire {

struct TMusicTags {
    std::string Title, Artist, Album; // UTF-8

    bool Empty() const { return Title.empty() && Artist.empty() && Album.empty(); }
};

// Reads the tags of `path` as the extension `ext` says (letter case ignored): ".mp3" from its
// ID3v1 trailer (ReadMp3Tag: "未知" in all three without one), ".wma" from its ASF header
// (TWMAfile; loaded into `wma` when given, for callers that show more of it); any other: none.
// A file that cannot be read gives empty texts. Never throws.
TMusicTags ReadTagsByExt(const std::string& path, std::string_view ext, TWMAfile* wma = nullptr);

// The kind of file a plain file is read as: its own extension when that is in `lowerMask`
// (ExtensionInMask), else the type its first bytes show (ScanExt; empty when they show none).
std::string PlainKind(const std::string& path, const std::string& lowerMask);

// The tags of a plain file read as its kind says (PlainKind, then ReadTagsByExt); `kind`, when
// given, gets that kind. Never throws.
TMusicTags ReadPlainTags(const std::string& path, const std::string& lowerMask,
                         std::string* kind = nullptr, TWMAfile* wma = nullptr);

} // namespace sonavire
