#include "util/zepwindows.h"

#include "util/zepText.h"

#include <algorithm>
#include <iterator>

namespace sonavire {
namespace {

// Extensions a desktop runs (programs, scripts, installers, shortcuts, control-panel items,
// registry files, packages...) rather than opens in a program. Windows' programs are listed on
// Linux too: a desktop with Wine runs them.
constexpr std::string_view kProgramExtensions[] = {".exe",
                                                   ".com",
                                                   ".bat",
                                                   ".cmd",
                                                   ".scr",
                                                   ".pif",
                                                   ".msi",
                                                   ".msp",
                                                   ".mst",
                                                   ".cpl",
                                                   ".lnk",
                                                   ".url",
                                                   ".hta",
                                                   ".js",
                                                   ".jse",
                                                   ".vbs",
                                                   ".vbe",
                                                   ".wsf",
                                                   ".wsh",
                                                   ".ws",
                                                   ".ps1",
                                                   ".psm1",
                                                   ".reg",
                                                   ".inf",
                                                   ".jar",
                                                   ".msc",
                                                   ".scf",
                                                   ".application",
                                                   ".appref-ms",
                                                   ".gadget",
                                                   ".settingcontent-ms",
                                                   ".library-ms",
                                                   ".search-ms",
                                                   ".diagcab",
                                                   ".appx",
                                                   ".appxbundle",
                                                   ".msix",
                                                   ".msixbundle",
                                                   ".sys",
                                                   ".dll",
                                                   ".ocx",
                                                   ".desktop",
                                                   ".sh",
                                                   ".run",
                                                   ".appimage",
                                                   ".deb",
                                                   ".rpm",
                                                   ".flatpakref",
                                                   ".snap"};

} // namespace

bool HasScheme(std::string_view target) {
    const auto colon = target.find(':');
    return colon != std::string_view::npos && colon > 1 && target.find_first_of("\\/") > colon;
}

bool RunsAsProgram(const std::string& target) {
    if (HasScheme(target)) {
        // An address: web pages go to the browser; any other scheme could start anything.
        const std::string scheme = LowerCase(target.substr(0, target.find(':')));
        return scheme != "http" && scheme != "https";
    }
    const std::string ext = LowerCase(ExtractFileExt(Trim(target)));
    if (std::find(std::begin(kProgramExtensions), std::end(kProgramExtensions), ext) !=
        std::end(kProgramExtensions)) {
        return true;
    }
    return detail::SystemRunsAsProgram(target, ext);
}

} // namespace sonavire
