#include "cache/CacheEntry.h"

#include "cache/CacheLayouts.h"
#include "util/zepFile.h"
#include "util/zepStream.h"
#include "util/zepText.h"

#include <algorithm>

namespace sonavire {
namespace {

// Why a file that does not open is no entry.
TLayoutRead OpenFailure(const std::string& fileName, const TFileStream& file) {
    TErrorCode code = TErrorCode::Io;
    if (file.HeldByAnother()) {
        code = TErrorCode::Held;
    } else if (file.Error().Code == TErrorCode::OutOfResources) {
        code = TErrorCode::OutOfResources;
    } else if (!FileExists(fileName)) {
        code = TErrorCode::NotFound;
    } else if (!RegularFileExists(fileName)) {
        code = TErrorCode::NotRegularFile;
    }
    return {TLayoutRead::Unreadable, MakeError(code, TErrorStep::Open, fileName, file.ErrorText())};
}

// Reads `fileName` as an entry file (see ReadCacheEntry): the layouts bidding for it read it in
// the order of their bids until one reads it. When none does, the result is the first thing
// more than "not mine" that a bidder said (the highest bidder's damage, say).
TLayoutRead ReadEntryFile(const std::string& fileName, TFileStream& stream, std::int64_t* fileSize,
                          TCacheEntry& entry) {
    // The size is taken once for all layouts, as the file was opened: recognising a folder of
    // entries is mostly system calls.
    TEntryFile file(fileName, stream);
    if (fileSize != nullptr) {
        *fileSize = file.Size();
    }
    TLayoutRead failure;
    TBidOrder bids(file);
    while (const TCacheLayout* layout = bids.Next()) {
        TCacheEntry read;
        TLayoutRead result = layout->ReadFile(file, read);
        if (result.IsRead()) {
            entry = std::move(read);
            return result;
        }
        if (failure.Status == TLayoutRead::NotThisLayout &&
            result.Status != TLayoutRead::NotThisLayout) {
            failure = std::move(result);
        }
    }
    if (failure.Status == TLayoutRead::NotThisLayout && file.HeadUnreadable()) {
        failure = LayoutReadFailure(TLayoutRead::Unreadable, TErrorCode::Io, fileName,
                                    stream.ErrorText());
    }
    return failure;
}

// A resource named by a locator: read by the layout whose container it names.
TLayoutRead ReadLocatedResource(const std::string& container, const std::string& id,
                                TCacheEntry& entry) {
    // A layout whose form the locator has but for one part (its id, or a container that is no
    // such file) says why; the first such word is kept when no layout reads it.
    TLayoutRead why;
    for (const TCacheLayout* layout : CacheLayouts()) {
        if (layout->ReadLocated == nullptr) {
            continue;
        }
        TCacheEntry read;
        TLayoutRead result = layout->ReadLocated(container, id, read);
        if (result.IsRead()) {
            entry = std::move(read);
        }
        if (result.Status != TLayoutRead::NotThisLayout) {
            return result;
        }
        if (!why.Error && result.Error) {
            why = std::move(result);
        }
    }
    return why;
}

} // namespace

std::string_view LayoutName(TEntryLayout layout) {
    const TCacheLayout* row = FindCacheLayout(layout);
    return row != nullptr ? row->Name : std::string_view();
}

std::int64_t TCacheEntry::StoredSize() const {
    std::int64_t total = 0;
    for (const TBodySpan& span : Body) {
        total += span.Length;
    }
    return total;
}

std::int64_t TCacheEntry::ContiguousSize() const {
    std::int64_t end = 0;
    for (const TBodySpan& span : Body) {
        if (span.ResourceOffset > end) {
            break;
        }
        end = std::max(end, span.ResourceOffset + span.Length);
    }
    return end;
}

bool HasCacheEntryName(std::string_view path) {
    const std::string name = ExtractFileName(path);
    for (const TCacheLayout* layout : CacheLayouts()) {
        if (layout->HasEntryName != nullptr && layout->HasEntryName(name)) {
            return true;
        }
    }
    return false;
}

std::string MakeLocator(std::string_view container, std::string_view id) {
    std::string locator(container);
    locator += '#';
    locator += id;
    return locator;
}

bool SplitLocator(std::string_view path, std::string& container, std::string& id) {
    const std::size_t hash = path.rfind('#');
    if (hash == std::string_view::npos || hash == 0 || hash + 1 == path.size()) {
        return false;
    }
    container.assign(path.substr(0, hash));
    id.assign(path.substr(hash + 1));
    return true;
}

bool MayHoldResources(std::string_view path) {
    return ContainerLayoutOf(path) != nullptr;
}

TContainerStamp ReadContainerStamp(const std::string& path) {
    TContainerStamp stamp;
    const TCacheLayout* layout = ContainerLayoutOf(path);
    if (layout == nullptr || layout->ReadStamp == nullptr) {
        return stamp;
    }
    std::string counters;
    const TLayoutRead read = layout->ReadStamp(path, counters);
    stamp.ErrorText = read.Error.SystemText;
    if (read.IsRead()) {
        stamp.State = TContainerStamp::Readable;
        stamp.Stamp = std::move(counters);
    } else if (read.Error.Code == TErrorCode::Held) {
        stamp.State = TContainerStamp::Held;
    } else if (read.Error.Code == TErrorCode::OutOfResources) {
        stamp.State = TContainerStamp::Short;
    }
    return stamp;
}

TLayoutRead ListContainer(const std::string& path, const TEachEntry& each) {
    // The layouts whose files hold many resources each answer for their own containers.
    const std::string name = ExtractFileName(path);
    for (const TCacheLayout* layout : CacheLayouts()) {
        if (layout->ListContained != nullptr && layout->MayHoldResources != nullptr &&
            layout->MayHoldResources(name)) {
            TLayoutRead read = layout->ListContained(path, each);
            if (read.Status != TLayoutRead::NotThisLayout) {
                return read;
            }
        }
    }
    return {};
}

bool ListContainedResources(const std::string& path,
                            const std::function<bool(TCacheEntry&& entry)>& each) {
    return ListContainer(path, each).Status != TLayoutRead::NotThisLayout;
}

bool MayBeCacheEntry(std::string_view path) {
    std::string container, id;
    return HasCacheEntryName(path) || SplitLocator(path, container, id);
}

bool IsEntryFileToBeFilled(std::string_view path) {
    const std::string name = ExtractFileName(path);
    for (const TCacheLayout* layout : CacheLayouts()) {
        if (layout->HasEntryName != nullptr && layout->HasEntryName(name)) {
            return layout->EmptyFilesFill;
        }
    }
    return false;
}

TLayoutRead ReadCacheEntry(const std::string& fileName, TCacheEntry& entry,
                           std::int64_t* fileSize) {
    if (fileSize != nullptr) {
        *fileSize = -1;
    }
    entry = {};
    TLayoutRead result;
    TFileStream file;
    if (file.Open(fileName, TFileStream::TShare::DenyNone)) {
        result = ReadEntryFile(fileName, file, fileSize, entry);
    } else {
        // Not a file: perhaps a resource inside one ("container#id"). Anything of that name
        // (a pipe, a device, a link leading nowhere) is what the name means, never a locator.
        std::string container, id;
        if (!NameTaken(fileName) && SplitLocator(fileName, container, id)) {
            result = ReadLocatedResource(container, id, entry);
        }
        if (result.Status == TLayoutRead::NotThisLayout) {
            // Named nothing, or a locator of a layout's form that it cannot read (an id of the
            // wrong form, a container that is not the layout's): say which.
            result = result.Error ? TLayoutRead{TLayoutRead::Unreadable, std::move(result.Error)}
                                  : OpenFailure(fileName, file);
        }
    }
    if (entry.IsEntry() && entry.Locator.empty()) {
        entry.Locator = entry.FilePath;
    }
    return result;
}

TLayoutRead ReadOpenCacheEntry(const std::string& fileName, TFileStream& file, TCacheEntry& entry,
                               std::int64_t* fileSize) {
    if (fileSize != nullptr) {
        *fileSize = -1;
    }
    entry = {};
    TLayoutRead result = ReadEntryFile(fileName, file, fileSize, entry);
    if (entry.IsEntry() && entry.Locator.empty()) {
        entry.Locator = entry.FilePath;
    }
    return result;
}

TCacheEntry ReadCacheEntry(const std::string& fileName, std::int64_t* fileSize) {
    TCacheEntry entry;
    ReadCacheEntry(fileName, entry, fileSize);
    return entry;
}

} // namespace sonavire
