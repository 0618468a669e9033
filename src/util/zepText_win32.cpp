// Legacy text decoding on Windows: code page 936 (GBK) through the system's converter.
#include <windows.h>

#include "util/zepText.h"

namespace sonavire::detail {

std::string DecodeLegacyText(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int inLen = static_cast<int>(text.size());
    const int wideLen = MultiByteToWideChar(936, 0, text.data(), inLen, nullptr, 0);
    if (wideLen <= 0) {
        return {};
    }
    std::u16string wide(static_cast<std::size_t>(wideLen), u'\0');
    MultiByteToWideChar(936, 0, text.data(), inLen, reinterpret_cast<wchar_t*>(wide.data()),
                        wideLen);
    return Utf16ToUtf8(wide);
}

} // namespace sonavire::detail
