#include "cache/ChromiumBlockfile.h"

#include "cache/ByteOrder.h"
#include "cache/CacheLayouts.h"
#include "cache/ChromiumBlockfileParts.h"
#include "cache/ChromiumSimple.h"
#include "cache/ChromiumSparse.h"
#include "cache/HttpHeaders.h"
#include "util/zepFile.h"
#include "util/zepStream.h"
#include "util/zepText.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace sonavire {

using namespace blockfile;

namespace {

// ---- Resources ---------------------------------------------------------------------------------

// Gathers a body's spans and the files they are in.
class TBodySpans {
public:
    // Adds a span; false (and nothing added) when the list may not cost more (SpanAffordable).
    bool Add(const std::string& file, std::int64_t fileOffset, std::int64_t length,
             std::int64_t resourceOffset) {
        if (length <= 0) {
            return true;
        }
        if (!SpanAffordable(spans_.size(), bytes_, length)) {
            return false;
        }
        bytes_ += length;
        std::uint32_t index = 0;
        while (index < files_.size() && files_[index] != file) {
            ++index;
        }
        if (index == files_.size()) {
            files_.push_back(file);
        }
        spans_.push_back({fileOffset, length, resourceOffset, index});
        return true;
    }

    // Sorts the spans, trims overlaps, joins spans that continue one another in the same file
    // and hands them to `entry`; a body without spans is in `emptyFile`.
    void Finish(TCacheEntry& entry, const std::string& emptyFile) {
        NormaliseSpans(spans_);
        std::vector<TBodySpan> joined;
        for (const TBodySpan& span : spans_) {
            if (!joined.empty()) {
                TBodySpan& last = joined.back();
                if (last.File == span.File && last.FileOffset + last.Length == span.FileOffset &&
                    last.ResourceOffset + last.Length == span.ResourceOffset) {
                    last.Length += span.Length;
                    continue;
                }
            }
            joined.push_back(span);
        }
        entry.Body = std::move(joined);
        if (files_.empty()) {
            entry.FilePath = emptyFile;
            return;
        }
        entry.FilePath = files_[0];
        entry.SpanFiles.assign(files_.begin() + 1, files_.end());
    }

private:
    std::vector<std::string> files_;
    std::vector<TBodySpan> spans_;
    std::int64_t bytes_ = 0; // described by spans_
};

// The body of a sparse parent: the written blocks of its children of one signature (the
// parent's own, or when the browser has not stored it yet, the newest one: a signature is the
// time the parent was made). Sets `intact` false when bytes a child's map marks are missing,
// or when the spans would cost more than their bytes allow (the children after are not read).
void AddSparseBody(TCacheFiles& files, const TRecordMap& map, const TRecord& parent,
                   const std::vector<TChildRef>& children, TBodySpans& body, bool& intact) {
    std::uint64_t signature = 0;
    bool known = false;
    std::string header;
    if (files.ReadStream(TAddress{parent.Addresses[2]}, parent.Sizes[2], kSparseHeaderSize,
                         header)) {
        const auto* h = reinterpret_cast<const unsigned char*>(header.data());
        if (LoadLE32(h + 8) == kBlockfileIndexMagic && LoadLE32(h + 12) == parent.Key.size()) {
            signature = LoadLE64(h);
            known = true;
        }
    }
    if (!known) {
        for (const TChildRef& child : children) {
            signature = std::max(signature, child.Signature);
        }
    }
    std::vector<TChildRef> chosen;
    for (const TChildRef& child : children) {
        if (child.Signature == signature) {
            chosen.push_back(child);
        }
    }
    std::sort(chosen.begin(), chosen.end(),
              [](const TChildRef& a, const TChildRef& b) { return a.Id < b.Id; });
    std::uint64_t previous = kMaxChildren;
    for (const TChildRef& child : chosen) {
        if (child.Id == previous) {
            continue; // one record per child
        }
        previous = child.Id;
        // Read again: the map may be older than the record.
        TRecord record;
        std::string control;
        if (!files.ReadRecord(map.Records[child.Record].Address, record) ||
            record.Key != map.Records[child.Record].Key ||
            !files.ReadStream(TAddress{record.Addresses[2]}, record.Sizes[2], kChildControlSize,
                              control)) {
            continue; // no map of written blocks (yet): nothing of it is known to be there
        }
        const auto* c = reinterpret_cast<const unsigned char*>(control.data());
        if (LoadLE64(c) != signature || LoadLE32(c + 8) != kBlockfileIndexMagic) {
            continue;
        }
        const auto lastBlock = static_cast<std::int32_t>(LoadLE32(c + 16));
        const auto lastLength = static_cast<std::int32_t>(LoadLE32(c + 20));
        const std::int64_t stated = std::min(record.Sizes[1], kChildSpan);
        const TPlace place = files.Place(TAddress{record.Addresses[1]}, stated, false);
        const auto base = static_cast<std::int64_t>(child.Id) * kChildSpan;
        bool affordable = true;
        auto add = [&](std::int64_t from, std::int64_t to) {
            if (to > place.Length) {
                intact = false;
                to = place.Length;
            }
            if (to > from && affordable &&
                !body.Add(place.File, place.Offset + from, to - from, base + from)) {
                affordable = false;
            }
        };
        std::int64_t runStart = -1;
        for (std::int64_t bit = 0; bit <= kChildMapBits; ++bit) {
            const bool set =
                bit < kChildMapBits && ((c[kSparseHeaderSize + bit / 8] >> (bit % 8)) & 1) != 0;
            if (set) {
                if (runStart < 0) {
                    runStart = bit * kSparseBlock;
                }
                continue;
            }
            // A block written only in part is not marked; its length is kept aside.
            const std::int64_t partial =
                bit == lastBlock && lastLength > 0 && lastLength < kSparseBlock ? lastLength : 0;
            if (runStart >= 0) {
                add(runStart, bit * kSparseBlock + partial);
                runStart = -1;
            } else if (partial > 0) {
                add(bit * kSparseBlock, bit * kSparseBlock + partial);
            }
        }
        if (!affordable) {
            intact = false;
            return;
        }
    }
}

// The resource of a record that is not a sparse child. `bodyFileName`, when given, is the path
// by which the caller names the record's external body file.
TCacheEntry ReadResource(TCacheFiles& files, const TRecordMap& map, const TRecord& record,
                         const std::string* bodyFileName) {
    TCacheEntry entry;
    entry.Layout = TEntryLayout::ChromiumBlockfile;
    entry.Url = UrlFromChromiumKey(record.Key);
    entry.Site = SiteFromChromiumKey(record.Key);
    std::string stream0;
    if (record.Sizes[0] <= kMaxStream0 &&
        files.ReadStream(TAddress{record.Addresses[0]}, record.Sizes[0], record.Sizes[0],
                         stream0)) {
        THttpResponse response;
        if (ParseChromiumResponseInfo(stream0, response)) {
            TakeResponseFacts(response, entry);
        }
    }
    const bool dirty = files.IsDirty(record);
    const std::string recordFile = files.BlockFileName(TAddress{record.Address}.FileNumber());
    const std::string locator = BlockfileLocator(recordFile, record.Address);
    TBodySpans body;
    bool intact = true;
    const auto children = map.Children.empty() || record.Sizes[1] != 0
                              ? map.Children.end()
                              : map.Children.find(record.Key);
    // A parent whose flags and control data the browser has not stored yet is known by its
    // children.
    const bool sparse = record.Sizes[1] == 0 &&
                        ((record.Flags & kParentFlag) != 0 || children != map.Children.end());
    if (sparse) {
        if (children != map.Children.end()) {
            AddSparseBody(files, map, record, children->second, body, intact);
        }
        entry.Locator = locator;
    } else {
        const TAddress address{record.Addresses[1]};
        TPlace place = files.Place(address, record.Sizes[1], dirty);
        intact = !place.Damaged && place.Length >= record.Sizes[1];
        if (address.External() && !place.File.empty()) {
            if (bodyFileName != nullptr) {
                place.File = *bodyFileName;
            }
            entry.Locator = place.File; // the body's own file names the resource
        } else {
            entry.Locator = locator;
        }
        body.Add(place.File, place.Offset, place.Length, 0);
    }
    body.Finish(entry, recordFile);

    const std::int64_t held = entry.ContiguousSize();
    const bool shortOfTotal = entry.TotalSize >= 0 && held < entry.TotalSize;
    if (dirty && (entry.TotalSize < 0 || shortOfTotal)) {
        entry.State = TEntryState::Writing;
    } else if (!intact || shortOfTotal || held < entry.StoredSize() ||
               (sparse && entry.TotalSize < 0)) {
        entry.State = TEntryState::Partial;
    }
    return entry;
}

// The resource a record belongs to: its own, or for a sparse child its parent's. False when a
// child's parent is not in the map.
bool ResourceOf(TCacheFiles& files, const TRecordMap& map, const TRecord& record,
                const std::string* bodyFileName, TCacheEntry& entry) {
    if (!record.Child) {
        entry = ReadResource(files, map, record, bodyFileName);
        return true;
    }
    const auto parent = map.ByKey.find(record.ParentKey());
    TRecord fresh;
    if (parent == map.ByKey.end() ||
        !files.ReadRecord(map.Records[parent->second].Address, fresh) ||
        fresh.Key != map.Records[parent->second].Key) {
        return false;
    }
    entry = ReadResource(files, map, fresh, nullptr);
    return true;
}

} // namespace

bool IsBlockfileBodyName(std::string_view name) {
    if (name.size() != 8 || name.substr(0, 2) != "f_") {
        return false;
    }
    return std::all_of(name.begin() + 2, name.end(), [](char c) { return IsHexDigit(c); });
}

std::string BlockfileLocator(const std::string& blockFile, std::uint32_t address) {
    char id[16];
    std::snprintf(id, sizeof id, "%08x", address);
    return MakeLocator(blockFile, id);
}

bool ReadChromiumBlockfile(const std::string& fileName, std::int64_t size, TCacheEntry& entry) {
    const std::string name = ExtractFileName(fileName);
    if (!IsBlockfileBodyName(name)) {
        return false;
    }
    const std::string folder = ExtractFilePath(fileName);
    if (size < 0 || !FileExists(folder + "index")) {
        return false;
    }
    std::uint64_t number = 0;
    ParseHex64(std::string_view(name).substr(2), number);
    TCacheFiles files(folder);
    std::shared_ptr<const TRecordMap> map = RecordMapOf(files, false);
    for (int attempt = 0; map != nullptr && attempt < 2; ++attempt) {
        const std::uint32_t owner = Find(map->ByBodyFile, static_cast<std::uint32_t>(number));
        if (owner != UINT32_MAX) {
            // The record as it is now: it must still name this file.
            const TRecord& known = map->Records[owner];
            TRecord record;
            if (files.ReadRecord(known.Address, record) && record.Key == known.Key &&
                record.Addresses[1] == known.Addresses[1] &&
                ResourceOf(files, *map, record, &fileName, entry)) {
                return true;
            }
        }
        // The browser writes a record after its file: look again, at most once a second.
        if (map->Age() < kMissRefresh) {
            break;
        }
        map = RecordMapOf(files, true);
    }
    // No record names it (yet): the file as it is, when the block files are there too.
    if (!FileExists(folder + "data_0")) {
        return false;
    }
    TCacheEntry result;
    result.Layout = TEntryLayout::ChromiumBlockfile;
    result.FilePath = fileName;
    if (size > 0) {
        result.Body.push_back({0, size, 0});
    }
    entry = std::move(result);
    return true;
}

bool IsBlockfileLocator(const std::string& container, const std::string& id) {
    const std::string name = ExtractFileName(container);
    std::uint64_t address = 0;
    return id.size() == 8 && ParseHex64(id, address) && name.size() >= 6 && name.size() <= 8 &&
           name.starts_with("data_") &&
           std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           std::to_string(TAddress{static_cast<std::uint32_t>(address)}.FileNumber()) ==
               name.substr(5);
}

bool ReadBlockfileResource(const std::string& container, const std::string& id,
                           TCacheEntry& entry) {
    std::uint64_t address = 0;
    if (!IsBlockfileLocator(container, id) || !ParseHex64(id, address)) {
        return false;
    }
    TCacheFiles files(ExtractFilePath(container));
    std::shared_ptr<const TRecordMap> map = RecordMapOf(files, false);
    for (int attempt = 0; map != nullptr && attempt < 2; ++attempt) {
        // Only records the index reaches: a freed block keeps its old record.
        const std::uint32_t known = Find(map->ByAddress, static_cast<std::uint32_t>(address));
        if (known != UINT32_MAX) {
            TRecord record;
            return files.ReadRecord(static_cast<std::uint32_t>(address), record) &&
                   record.Key == map->Records[known].Key &&
                   ResourceOf(files, *map, record, nullptr, entry);
        }
        if (map->Age() < kMissRefresh) {
            break;
        }
        map = RecordMapOf(files, true);
    }
    return false;
}

bool ListBlockfileResources(const std::string& indexPath,
                            const std::function<bool(TCacheEntry&& entry)>& each) {
    if (ExtractFileName(indexPath) != "index") {
        return false;
    }
    TCacheFiles files(ExtractFilePath(indexPath));
    const std::shared_ptr<const TRecordMap> map = RecordMapOf(files, true);
    if (map == nullptr) {
        return false;
    }
    for (const TRecord& record : map->Records) {
        if (record.Child) {
            continue;
        }
        if (!each(ReadResource(files, *map, record, nullptr))) {
            break;
        }
    }
    return true;
}

bool AwaitsItsRecord(const TCacheEntry& entry) {
    return entry.Layout == TEntryLayout::ChromiumBlockfile && entry.Url.empty() &&
           IsBlockfileBodyName(ExtractFileName(entry.FilePath));
}

// ---- The layout's row ------------------------------------------------------------------------

namespace {

// A body file: the name says so, whatever its bytes (what the server sent) look like. Whether
// the cache's index is beside it is the reading's to find out (one look at the folder).
int BidForBodyFile(TEntryFile& file) {
    return IsBlockfileBodyName(file.Name()) ? kBidName : kBidNone;
}

TLayoutRead ReadBodyFile(TEntryFile& file, TCacheEntry& entry) {
    return ReadChromiumBlockfile(file.Path(), file.Size(), entry) ? LayoutReadDone()
                                                                  : TLayoutRead();
}

bool IsIndexName(std::string_view name) {
    return name == "index";
}

TLayoutRead ListIndex(const std::string& path, const TEachEntry& each) {
    return ListBlockfileResources(path, each) ? LayoutReadDone() : TLayoutRead();
}

TLayoutRead ReadIndexStamp(const std::string& path, std::string& stamp) {
    stamp = BlockfileIndexStamp(ExtractFilePath(path));
    return stamp.empty() ? TLayoutRead() : LayoutReadDone();
}

TLayoutRead ReadRecordLocator(const std::string& container, const std::string& id,
                              TCacheEntry& entry) {
    if (!IsBlockfileLocator(container, id)) {
        return {};
    }
    if (ReadBlockfileResource(container, id, entry)) {
        return LayoutReadDone();
    }
    return LayoutReadFailure(TLayoutRead::Unreadable, TErrorCode::NotFound,
                             MakeLocator(container, id),
                             "no record of the cache's index is at that address");
}

} // namespace

const TCacheLayout& ChromiumBlockfileLayout() {
    static const TCacheLayout layout{
        .Id = TEntryLayout::ChromiumBlockfile,
        .Name = "chromium-blockfile",
        .HasEntryName = IsBlockfileBodyName,
        // An empty body file is one whose record already says what it holds, or that will be
        // judged once its record appears (AwaitsItsRecord).
        .EmptyFilesFill = false,
        .Bid = BidForBodyFile,
        .ReadFile = ReadBodyFile,
        .MayHoldResources = IsIndexName,
        // The entry count and the serial of the index header.
        .ContainerHeadBytes = 128,
        .ListContained = ListIndex,
        .ReadStamp = ReadIndexStamp,
        .ReadLocated = ReadRecordLocator,
    };
    return layout;
}

} // namespace sonavire
