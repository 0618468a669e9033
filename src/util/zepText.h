// Text and path helpers shared by every layer.
//
// Every string inside the program is UTF-8. Path rules follow the platform's separators: on
// Windows a path part ends at "\", "/" or ":", on Linux at "/". The routines take the delimiter
// set as a parameter (defaulting to the platform's) so both rule sets stay testable anywhere.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sonavire {

// The value of a hexadecimal digit (0-9, a-f, A-F), or -1 for any other character.
constexpr int HexDigitValue(char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}
constexpr bool IsHexDigit(char c) {
    return HexDigitValue(c) >= 0;
}

// The platform's name rules, all in this one place. Windows: paths compare without regard to the
// case of the letters A-Z, and names from change records are trimmed (the file system keeps no
// trailing spaces). Linux: names are bytes, compared and used exactly as the system gives them,
// and a leading dot hides a file.
#ifdef _WIN32
inline constexpr std::string_view kPathDelimiters = "\\/:";
inline constexpr char kPathSeparator = '\\';
inline constexpr bool kPathsIgnoreCase = true;
inline constexpr bool kTrimRecordNames = true;
inline constexpr bool kLeadingDotHides = false;
#else
inline constexpr std::string_view kPathDelimiters = "/";
inline constexpr char kPathSeparator = '/';
inline constexpr bool kPathsIgnoreCase = false;
inline constexpr bool kTrimRecordNames = false;
inline constexpr bool kLeadingDotHides = true; // a name starting with "." is a hidden file
#endif

// The mask a new window starts with and the CLI defaults to.
inline constexpr std::string_view kDefaultMask = "*.wav;*.mp3;*.wma";

// The text from the last "." that stands after the last delimiter, up to the end, including the
// dot; empty when there is no such dot.
std::string ExtractFileExt(std::string_view path, std::string_view delims = kPathDelimiters);
// The text after the last delimiter.
std::string ExtractFileName(std::string_view path, std::string_view delims = kPathDelimiters);
// The text up to and including the last delimiter.
std::string ExtractFilePath(std::string_view path, std::string_view delims = kPathDelimiters);
// `path` with the platform separator appended unless it already ends in a delimiter.
std::string IncludeTrailingPathDelimiter(std::string_view path);

// ASCII-only case mapping: letters a-z / A-Z are folded, every other byte is kept.
std::string LowerCase(std::string_view text);
std::string UpperCase(std::string_view text);
// Equal after folding the ASCII letters; other characters compare exactly.
bool SameText(std::string_view a, std::string_view b);

// Whether two paths are the same by the platform's rule (`ignoreCase`): equal after folding the
// ASCII letters, or exactly equal.
bool SamePath(std::string_view a, std::string_view b, bool ignoreCase = kPathsIgnoreCase);
// A hash of a path that agrees with SamePath under the same rule.
std::size_t PathHash(std::string_view path, bool ignoreCase = kPathsIgnoreCase);

// Removes leading and trailing characters whose code is 32 or below.
std::string Trim(std::string_view text);
std::u16string Trim(std::u16string_view text);
// The same, as a view into `text`.
std::string_view TrimView(std::string_view text);

// The extension rule of the capture mask: the path's extension, lower-cased, is non-empty and
// occurs in `lowerMask` as a substring. There is no pattern matching. `lowerMask` must already be
// lower-cased (callers lower-case the mask once per use).
bool ExtensionInMask(std::string_view path, std::string_view lowerMask);

// File names made from outside text (tags, URLs), safe on Linux and Windows alike:
// A character no file name may hold on either system: a control character, a path separator or
// one of Windows' reserved characters (* ? " < > | :).
bool IsUnsafeNameChar(unsigned char c);
// Windows opens a device, not a file, for these names, whatever extension follows and with
// trailing spaces ignored ("CON.x-T.mp3", "nul .mp3"); "¹", "²", "³" count as digits.
bool IsDeviceName(std::string_view name);
// `text` without its leading and trailing dots and spaces (Windows drops the trailing ones, and
// a name of those alone is no name).
std::string TrimDotsAndSpaces(std::string_view text);
// `text` cut to at most `bytes` bytes, before a UTF-8 character that would not fit whole.
std::string_view CutUtf8(std::string_view text, std::size_t bytes);

// UTF-16 (as found in change records and ASF headers) to UTF-8. Lone surrogates U+DC80..U+DCFF
// become the raw bytes 0x80..0xFF, so a Linux file name that is not valid UTF-8 survives a trip
// through a UTF-16 change record; other unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);
// The inverse: bytes that are not part of valid UTF-8 become U+DC80..U+DCFF.
std::u16string Utf8ToUtf16(std::string_view text);

bool IsValidUtf8(std::string_view text);
// Legacy 8-bit text (ID3v1 fields): kept when it is valid UTF-8, otherwise decoded from the
// Chinese legacy code page (GBK / GB18030). Undecodable bytes become U+FFFD. Never throws.
std::string AnsiToUtf8(std::string_view text);

namespace detail {
// The operating system's legacy decoder, given text that is not valid UTF-8.
std::string DecodeLegacyText(std::string_view text);
} // namespace detail

} // namespace sonavire
