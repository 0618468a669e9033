// The ID3v1 trailer of MP3 files: title, artist and album.
#pragma once

#include <string>

namespace sonavire {

// The text given for each field of a file without a trailer.
inline constexpr const char* kUnknownTag = "未知";

// Reads the 128-byte ID3v1 trailer at the end of the file. With a trailer ("TAG" in any letter
// case), stores its title, artist and album (each cut at its first zero byte, trailing spaces
// kept, legacy text decoded to UTF-8) and returns true. Without one, stores "未知" in all three
// and returns false. When the file cannot be opened or read, returns false and leaves the
// outputs as they were. Never throws.
bool ReadMp3Tag(const std::string& fileName, std::string& title, std::string& artist,
                std::string& album);

} // namespace sonavire
