// Opening documents, programs and web pages with the desktop, and what must never be opened.
#pragma once

#include <string>
#include <string_view>

namespace sonavire {

// A web address or other "scheme:" target, as opposed to a path ("C:\..." has a one-letter
// drive where a scheme would be; "/a:b" is a path).
bool HasScheme(std::string_view target);

// Whether opening `target` with the desktop would run a program rather than show a web page or
// a document: an address of any scheme but http and https (other schemes can start anything),
// a file whose extension the system runs (programs, scripts, installers, shortcuts and links,
// on Linux also desktop entries and packages; on Windows also what PATHEXT lists), and on
// Linux an executable file that is a program (ELF) or a script ("#!").
bool RunsAsProgram(const std::string& target);

// Opens `target` (a file or a web address) with the program the desktop associates with it,
// without waiting for it. True when the opener started. What RunsAsProgram names is never
// opened (false): files in a browser's cache come from any web site.
// Linux: runs xdg-open with `target` as its one argument, never through a shell, so no
// character of a file name can run anything else; `params` is not used (xdg-open takes none).
// Windows: the shell's default action, with `params`, working in the folder part of `target`.
bool ShellOpen(const std::string& target, const std::string& params);

namespace detail {
// This system's own part of RunsAsProgram, for a file with the lower-case extension `ext`.
bool SystemRunsAsProgram(const std::string& target, const std::string& ext);
} // namespace detail

} // namespace sonavire
