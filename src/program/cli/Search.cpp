#include <filesystem>
#include <ostream>

#include "program/cli/Commands.h"
#include "program/cli/Platform.h"
#include "util/zepFindFile.h"

namespace sonavire::cli {

int Search(const std::string& folder, const std::string& mask, std::ostream& out,
           std::ostream& err) {
    if (folder.empty()) {
        err << "sonavire-cli: no cache folder is known (" << NoCacheFolderReason()
            << "); name a folder\n";
        return kExitUnreadable;
    }
    std::error_code ec;
    // The folder is UTF-8 on every system (a plain string would be read in the legacy code page
    // on Windows).
    const std::u8string utf8(folder.begin(), folder.end());
    if (!std::filesystem::is_directory(std::filesystem::path(utf8), ec)) {
        err << "sonavire-cli: cannot read folder " << folder << ": "
            << (ec ? ec.message() : std::string("not a folder")) << '\n';
        return kExitUnreadable;
    }
    FindFiles(folder, mask, [&out](const std::string& path, TFindKind kind, bool&) {
        if (kind == fkMatch) {
            out << path << '\n';
        }
    });
    out.flush();
    return kExitOk;
}

} // namespace sonavire::cli
