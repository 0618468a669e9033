#include "cache/ChromiumBlockfile.h"

#include "util/zepFile.h"
#include "util/zepText.h"

namespace sonavire {
namespace {

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

bool IsBlockfileBodyName(std::string_view name) {
    if (name.size() != 8 || name.substr(0, 2) != "f_") {
        return false;
    }
    for (char c : name.substr(2)) {
        if (!IsHexDigit(c)) {
            return false;
        }
    }
    return true;
}

bool ReadChromiumBlockfile(const std::string& fileName, std::int64_t size, TCacheEntry& entry) {
    if (!IsBlockfileBodyName(ExtractFileName(fileName))) {
        return false;
    }
    const std::string folder = ExtractFilePath(fileName);
    if (!FileExists(folder + "index") || !FileExists(folder + "data_0")) {
        return false;
    }
    if (size < 0) {
        return false;
    }
    TCacheEntry result;
    result.Layout = TEntryLayout::ChromiumBlockfile;
    if (size > 0) {
        result.Body.push_back({0, size, 0});
    }
    entry = std::move(result);
    return true;
}

} // namespace sonavire
