// ScanExt on arbitrary file content. The file exists and is readable, so the answer is one of
// the known extensions or empty, and it depends on the first 50 bytes only. SniffedExt on the
// same: an audio format's extension, else ScanExt's answer, from the first 64 KiB only.
#include "FuzzSupport.h"
#include "inspect/MusicTags.h"
#include "inspect/zepScanext.h"

#include <algorithm>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sonavire;
    const std::string ext = ScanExt(fuzz::WriteInputFile(data, size));
    SONAVIRE_FUZZ_CHECK(ext.empty() || ext == ".wav" || ext == ".mp3" || ext == ".wma" ||
                        ext == ".exe");
    if (size > 50) {
        const std::string headOnly = ScanExt(fuzz::WriteInputFile(data, 50));
        SONAVIRE_FUZZ_CHECK(headOnly == ext);
    }
    const std::string file = fuzz::WriteInputFile(data, size);
    TAudioFormat format = TAudioFormat::None;
    const std::string sniffed = SniffedExt(file, &format);
    if (format == TAudioFormat::None) {
        SONAVIRE_FUZZ_CHECK(sniffed == ScanExt(file));
    } else {
        SONAVIRE_FUZZ_CHECK(sniffed == FormatExtension(format));
    }
    if (size > kSniffHeadSize) {
        SONAVIRE_FUZZ_CHECK(SniffedExt(fuzz::WriteInputFile(data, kSniffHeadSize)) == sniffed);
    }
    return 0;
}
