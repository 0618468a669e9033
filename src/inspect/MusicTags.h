// A music file's title, artist and album: the one tag record every reader fills (the
// ID3v1 and WMA readers, and TagLib's over bodies), and the rules that pick the reader for a
// plain file.
#pragma once

#include "inspect/AudioFormat.h"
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

// The extension a plain file's first bytes call for, judged by the rule cache bodies are judged
// by (DetectAudioFormat without a content type, over its first kSniffHeadSize bytes): the
// format's extension (".mp3", ".aac", ".m4a", ".ogg", ".opus", ".flac", ".webm", ".wav",
// ".wma"); where they show no audio format, what ScanExt says (".exe" for an executable, the
// older signatures, the file's own extension when it cannot be read, empty when it is
// missing). `format`, when given, gets the audio format shown (None for ScanExt's answers).
// Never throws.
std::string SniffedExt(const std::string& path, TAudioFormat* format = nullptr);

// The kind of file a plain file is read as: its own extension when that is in `lowerMask`
// (ExtensionInMask), else the type its first bytes show (SniffedExt).
std::string PlainKind(const std::string& path, const std::string& lowerMask);

// The tags of a plain file read as its kind says (PlainKind, then ReadTagsByExt); `kind`, when
// given, gets that kind. A file read by its content whose ID3v1 or WMA reader finds nothing (an MP3
// without an ID3v1 trailer, a WMA without a tag, any other format) has the tags of its format
// read with TagLib (ReadBodyTags over the whole file) where that finds any; an MP3's trailer
// still comes first, and "未知" stays where neither finds one. Never throws.
TMusicTags ReadPlainTags(const std::string& path, const std::string& lowerMask,
                         std::string* kind = nullptr, TWMAfile* wma = nullptr);

} // namespace sonavire
