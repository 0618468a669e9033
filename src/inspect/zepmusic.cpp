#include "inspect/zepmusic.h"

#include "util/zepStream.h"
#include "util/zepText.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace sonavire {
namespace {

constexpr std::int64_t kTrailerSize = 128;
constexpr std::size_t kFieldSize = 30;

std::string Field(const std::array<char, kTrailerSize>& trailer, std::size_t offset) {
    std::string_view text(trailer.data() + offset, kFieldSize);
    text = text.substr(0, text.find('\0'));
    return AnsiToUtf8(text);
}

} // namespace

bool ReadMp3Tag(const std::string& fileName, std::string& title, std::string& artist,
                std::string& album) {
    try {
        TFileStream stream;
        if (!stream.Open(fileName)) {
            return false;
        }
        const std::int64_t size = stream.Size();
        if (size < 0) {
            return false;
        }
        std::array<char, kTrailerSize> trailer{};
        if (size >= kTrailerSize) {
            const std::int64_t got =
                stream.ReadAt(size - kTrailerSize, trailer.data(), trailer.size());
            if (got < 0) {
                return false;
            }
        }
        if (!SameText(std::string_view(trailer.data(), 3), "TAG")) {
            title = artist = album = kUnknownTag;
            return false;
        }
        title = Field(trailer, 3);
        artist = Field(trailer, 33);
        album = Field(trailer, 63);
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace sonavire
