#include "program/cli/Commands.h"
#include "program/cli/PathOutput.h"
#include "program/cli/Platform.h"
#include "watch/FindMusic.h"

#include <chrono>
#include <filesystem>
#include <ostream>

namespace sonavire::cli {

int Search(const std::string& folder, const std::string& mask, TPathFormat format,
           std::ostream& out, std::ostream& err) {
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
    // A folder below that cannot be listed, a file of many resources that cannot be read
    // through, or a resource that cannot be read for want of the system's resources, is named on
    // stderr; the rest is still listed.
    bool unreadable = false;
    // When the output is gone (its reader closed the pipe), the search ends quietly.
    bool outputGone = false;
    // Lines are written in blocks, and what is written goes out once a little while has passed
    // since it last did, whether the next line comes then or the walk is still looking (it asks
    // whether to stop before each entry): a reader sees each line soon after it is found, and a
    // search of thousands of lines costs few writes.
    constexpr auto kFlushEvery = std::chrono::milliseconds(10);
    auto lastFlush = std::chrono::steady_clock::now() - kFlushEvery;
    bool pending = false; // lines written since the last flush
    const auto flushIfDue = [&] {
        const auto now = std::chrono::steady_clock::now();
        if (pending && now - lastFlush >= kFlushEvery) {
            lastFlush = now;
            pending = false;
            if (!out.flush()) {
                outputGone = true;
            }
        }
    };
    FindMusic(
        folder, mask,
        [&](std::string path) {
            if (!WritePath(out, path, format, false)) {
                outputGone = true;
            }
            pending = true;
            flushIfDue();
        },
        [&](const std::string& path) {
            unreadable = true;
            err << "sonavire-cli: cannot read folder " << path << '\n';
        },
        [&] {
            flushIfDue();
            return outputGone;
        },
        [&](const std::string& path, const TError& why) {
            unreadable = true;
            err << "sonavire-cli: cannot read " << path << ": " << why.Why() << '\n';
        });
    out.flush();
    return unreadable ? kExitUnreadable : kExitOk;
}

} // namespace sonavire::cli
