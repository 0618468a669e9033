// A music file's title, artist and album, read by the kind of file its extension names: the one
// rule the window's details, the tag-derived file names and the command line share.
#pragma once

#include <string>
#include <string_view>

#include "inspect/WMAfile.h"

namespace sonavire {

struct TMusicTags {
    std::string Title, Artist, Album; // UTF-8
};

// Reads the tags of `path` as the extension `ext` says (letter case ignored): ".mp3" from its
// ID3v1 trailer (ReadMp3Tag: "未知" in all three without one), ".wma" from its ASF header
// (TWMAfile; loaded into `wma` when given, for callers that show more of it); any other: none.
// A file that cannot be read gives empty texts. Never throws.
TMusicTags ReadTagsByExt(const std::string& path, std::string_view ext, TWMAfile* wma = nullptr);

} // namespace sonavire
