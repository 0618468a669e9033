#include "inspect/zepScanext.h"

#include "util/zepFile.h"
#include "util/zepStream.h"
#include "util/zepText.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace sonavire {
namespace {

constexpr std::size_t kSniffLength = 50;

struct TSignature {
    std::size_t Offset;
    std::string_view Bytes;
    std::string_view Ext;
};

// In the order they are tested; the first that holds wins.
constexpr std::array<TSignature, 4> kSignatures{{
    {8, "WAV", ".wav"},          // form type WAVE of a RIFF file
    {0, "ID3", ".mp3"},          // ID3v2 tag
    {0, "\x30\x26\xB2", ".wma"}, // start of the ASF header object's GUID
    {0, "MZ", ".exe"},           // executable
}};

} // namespace

std::string ScanExt(const std::string& fileName) {
    try {
        if (!FileExists(fileName)) {
            return {};
        }
        TFileStream stream;
        std::array<char, kSniffLength> head{};
        const std::int64_t got =
            stream.Open(fileName) ? stream.ReadAt(0, head.data(), head.size()) : -1;
        if (got < 0) {
            return ExtractFileExt(fileName);
        }
        const std::string_view bytes(head.data(), static_cast<std::size_t>(got));
        for (const TSignature& sig : kSignatures) {
            if (bytes.size() >= sig.Offset + sig.Bytes.size() &&
                bytes.substr(sig.Offset, sig.Bytes.size()) == sig.Bytes) {
                return std::string(sig.Ext);
            }
        }
        return {};
    } catch (...) {
        return {};
    }
}

} // namespace sonavire
