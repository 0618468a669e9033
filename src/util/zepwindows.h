// Opening documents, programs and web pages with the desktop.
#pragma once

#include <string>

namespace sonavire {

// Opens `target` (a file or a web address) with the program the desktop associates with it,
// without waiting for it. True when the opener started.
// Linux: runs xdg-open with `target` as its one argument, never through a shell, so no
// character of a file name can run anything else; `params` is not used (xdg-open takes none).
// Windows: the shell's default action, with `params`, working in the folder part of `target`.
bool ShellOpen(const std::string& target, const std::string& params);

} // namespace sonavire
