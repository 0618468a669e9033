#include "program/cli/ReadablePath.h"

#include "cache/CacheLayouts.h"
#include "util/zepFile.h"
#include "util/zepStream.h"

namespace sonavire::cli {

bool ReadablePath(const std::string& path, std::int64_t& size, TError& why) {
    if (FileExists(path) && !RegularFileExists(path)) {
        why = MakeError(TErrorCode::NotRegularFile, TErrorStep::Read, path);
        return false;
    }
    TFileStream stream;
    if (stream.Open(path)) {
        size = stream.Size();
        return true;
    }
    TCacheEntry entry;
    const TLayoutRead read = ReadCacheEntry(path, entry);
    if (entry.IsEntry()) {
        size = entry.ContiguousSize();
        return true;
    }
    why = read.Error ? read.Error : stream.Error();
    return false;
}

} // namespace sonavire::cli
