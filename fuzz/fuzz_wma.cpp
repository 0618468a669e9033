// TWMAfile::Load on arbitrary file content.
#include "FuzzSupport.h"
#include "inspect/WMAfile.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sonavire;
    const std::string& file = fuzz::WriteInputFile(data, size);
    TWMAfile wma;
    const bool ok = wma.Load(file);
    if (wma.Valid) {
        SONAVIRE_FUZZ_CHECK(ok);
        SONAVIRE_FUZZ_CHECK(wma.FileSize == static_cast<std::int64_t>(size));
    } else {
        // A file that is not valid leaves every field in the reset state.
        SONAVIRE_FUZZ_CHECK(wma.FileSize == 0 && wma.ChannelCount == 0 && wma.SampleRate == 0 &&
                            wma.DurationSeconds == 0 && wma.BitRateKbps == 0 && wma.Track == 0);
        SONAVIRE_FUZZ_CHECK(wma.Title.empty() && wma.Artist.empty() && wma.Album.empty() &&
                            wma.Year.empty() && wma.Genre.empty() && wma.Comment.empty());
    }
    // Loading again into a used object gives the same answer.
    const bool okAgain = wma.Load(file);
    SONAVIRE_FUZZ_CHECK(okAgain == ok);
    return 0;
}
