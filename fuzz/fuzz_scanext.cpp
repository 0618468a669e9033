// ScanExt on arbitrary file content. The file exists and is readable, so the answer is one of
// the known extensions or empty, and it depends on the first 50 bytes only.
#include "FuzzSupport.h"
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
    return 0;
}
