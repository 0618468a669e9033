// The header of a Windows Media Audio file (an ASF container): stream facts and text tags.
#pragma once

#include <cstdint>
#include <string>

namespace sonavire {

class TWMAfile {
public:
    TWMAfile() = default; // starts in the reset state

    // Valid false, every number 0, every text empty.
    void Reset();
    // Parses the file's ASF header. The result says whether the file could be read, not whether
    // it is a valid WMA file: a readable file that is not ASF, or whose stream facts are not
    // plausible, gives true with Valid false and every field reset. Never throws.
    bool Load(const std::string& fileName);

    bool Valid = false;
    std::int64_t FileSize = 0; // bytes, the whole size (2 GiB and more too)
    std::uint8_t ChannelCount = 0;
    std::int32_t SampleRate = 0;
    double DurationSeconds = 0;
    std::int32_t BitRateKbps = 0;
    std::u16string Title;
    std::u16string Artist;
    std::u16string Album;
    std::int32_t Track = 0;
    std::u16string Year;
    std::u16string Genre;
    std::u16string Comment;
};

} // namespace sonavire
