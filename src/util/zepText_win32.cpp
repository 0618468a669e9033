// Legacy text decoding on Windows: code page 936 (GBK) through the system's converter.
#include <windows.h>

#include "util/zepText.h"

namespace sonavire::detail {

std::string DecodeLegacyText(std::string_view text) {
    constexpr UINT kCodePage = 936;
    // One character (one byte, or a lead byte and its trail byte) at a time, so that a byte the
    // code page cannot decode becomes U+FFFD as it does on Linux, not the system's '?'.
    std::u16string wide;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<BYTE>(text[i]);
        const std::size_t length = IsDBCSLeadByteEx(kCodePage, lead) ? 2 : 1;
        wchar_t unit[2] = {};
        const int got = i + length <= text.size()
                            ? MultiByteToWideChar(kCodePage, MB_ERR_INVALID_CHARS, text.data() + i,
                                                  static_cast<int>(length), unit, 2)
                            : 0;
        if (got > 0) {
            wide.append(unit, unit + got);
            i += length;
        } else {
            wide += u'\xFFFD';
            ++i;
        }
    }
    return Utf16ToUtf8(wide);
}

} // namespace sonavire::detail
