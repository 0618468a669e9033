// ReadMp3Tag on arbitrary file content. The file is always readable here, so the result must be
// exactly "the last 128 bytes start with TAG in any letter case".
#include "FuzzSupport.h"
#include "inspect/zepmusic.h"
#include "util/zepText.h"

#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sonavire;
    const std::string& file = fuzz::WriteInputFile(data, size);
    const bool hasTrailer =
        size >= 128 &&
        SameText(std::string_view(reinterpret_cast<const char*>(data + size - 128), 3), "TAG");
    std::string title = "x", artist = "x", album = "x";
    const bool tagged = ReadMp3Tag(file, title, artist, album);
    SONAVIRE_FUZZ_CHECK(tagged == hasTrailer);
    if (tagged) {
        // Fields are decoded to UTF-8 whatever bytes they held.
        SONAVIRE_FUZZ_CHECK(IsValidUtf8(title) && IsValidUtf8(artist) && IsValidUtf8(album));
    } else {
        SONAVIRE_FUZZ_CHECK(title == kUnknownTag && artist == kUnknownTag && album == kUnknownTag);
    }
    return 0;
}
