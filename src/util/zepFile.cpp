#include "util/zepFile.h"

#include <filesystem>
#include <system_error>

namespace sonavire {

// The 32-bit size is the 64-bit one's low 32 bits, on every system.
bool GetFileFacts(const std::string& fileName, TDateTime& created, TDateTime& modified,
                  std::int32_t& size) {
    std::int64_t wide = size;
    const bool ok = GetFileFacts(fileName, created, modified, wide);
    size = static_cast<std::int32_t>(static_cast<std::uint32_t>(wide));
    return ok;
}

bool NameTaken(const std::string& name) {
    std::error_code ec;
    // UTF-8 on every system (a plain string would be read in the legacy code page on Windows).
    const std::u8string text(name.begin(), name.end());
    const auto status = std::filesystem::symlink_status(std::filesystem::path(text), ec);
    // A name that cannot be looked up (too long, in a folder that cannot be read) is not known
    // to be taken: whatever is done with it next fails and says why.
    return !ec && status.type() != std::filesystem::file_type::not_found;
}

bool CopyFileTo(const std::string& source, const std::string& target, bool failIfExists) {
    TError ignored;
    return CopyFileTo(source, target, failIfExists, ignored);
}

} // namespace sonavire
