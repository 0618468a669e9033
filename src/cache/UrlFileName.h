// A file name from a URL, for a body whose tags say nothing.
#pragma once

#include <string>
#include <string_view>

namespace sonavire {

// The longest name FileNameFromUrl gives, in bytes.
inline constexpr std::size_t kMaxUrlFileName = 200;

// The last part of the URL's path (query and fragment left out), percent-decoded and made safe
// as a file name on Linux and Windows: UTF-8 (bytes that are not are decoded as legacy text),
// no path separators, wildcard or control characters (each becomes "_"), no leading dots, no
// trailing dots or blanks, no Windows device name ("con.mp3" becomes "_con.mp3"), at most
// kMaxUrlFileName bytes with the extension kept. Empty when the URL has no such part (a bare
// site, a path ending in "/", a data: URL).
std::string FileNameFromUrl(std::string_view url);

} // namespace sonavire
