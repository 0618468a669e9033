#include "inspect/TagBounds.h"

#include "cache/BodyReader.h"
#include "cache/ByteOrder.h"
#include "inspect/AsfObjects.h"
#include "inspect/TagBoundsWalks.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace sonavire {

using namespace tagbounds;

namespace {

constexpr std::uint64_t kMaxAsfObjects = 4096;

// Whether the ASF objects in [begin, end) each fit in it, and the counted ones state no more
// records than their size can hold; `count` gets how many were walked. Header extension objects
// are looked into once.
// Records take at least 6 bytes in the extended content description and 12 in the two metadata
// objects; 0: not a counted object.
std::int64_t MinAsfRecord(TAsfObjectKind kind) {
    switch (kind) {
    case TAsfObjectKind::ExtendedContentDescription:
        return 6;
    case TAsfObjectKind::Metadata:
    case TAsfObjectKind::MetadataLibrary:
        return 12;
    default:
        return 0;
    }
}

bool AsfObjectsFit(TBodyReader& body, std::int64_t begin, std::int64_t end, bool nested,
                   std::uint64_t& count) {
    const TAsfReadAt read = [&body](std::int64_t offset, void* buffer, std::size_t size) {
        return body.ReadAt(offset, buffer, size) == static_cast<std::int64_t>(size);
    };
    count = 0;
    const auto fits = [&](const TAsfObject& object) {
        ++count;
        if (object.Size > end - object.Start) {
            return false;
        }
        unsigned char b[22];
        if (const std::int64_t minRecord = MinAsfRecord(object.Kind); minRecord > 0) {
            if (object.Size < 26 || !read(object.Start + 24, b, 2) ||
                static_cast<std::int64_t>(LoadLE16(b)) * minRecord > object.Size - 26) {
                return false;
            }
        }
        if (!nested && object.Kind == TAsfObjectKind::HeaderExtension) {
            // A reserved GUID and u16, the size of the objects inside, then those objects.
            if (object.Size < 46 || !read(object.Start + 24, b, 22)) {
                return false;
            }
            const auto inside = static_cast<std::int64_t>(LoadLE32(b + 18));
            const std::int64_t first = object.Start + 46;
            std::uint64_t insideCount = 0;
            if (inside > object.Size - 46 ||
                !AsfObjectsFit(body, first, first + inside, true, insideCount)) {
                return false;
            }
        }
        return true;
    };
    return WalkAsfObjects(read, begin, end, kMaxAsfObjects, fits) == TAsfWalkEnd::Done &&
           count < kMaxAsfObjects;
}

} // namespace

std::int64_t TTagView::ReadAt(TBodyReader& body, std::int64_t offset, void* buffer,
                              std::size_t count) const {
    if (offset < 0) {
        return -1;
    }
    if (offset >= Length()) {
        return 0;
    }
    count = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(count), Length() - offset));
    auto* out = static_cast<unsigned char*>(buffer);
    std::int64_t done = 0;
    if (offset < Head) {
        const auto first = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(count), Head - offset));
        const std::int64_t got = body.ReadAt(offset, out, first);
        if (got < 0) {
            return -1;
        }
        done = got;
        if (got < static_cast<std::int64_t>(first)) {
            return done;
        }
    }
    if (static_cast<std::size_t>(done) < count) {
        // View offset Head is body offset Size() - Tail.
        const std::int64_t from = body.Size() - Tail + (offset + done - Head);
        const std::int64_t got =
            body.ReadAt(from, out + done, count - static_cast<std::size_t>(done));
        if (got < 0) {
            return done > 0 ? done : -1;
        }
        done += got;
    }
    return done;
}

std::int64_t TTagViewReader::ReadAt(std::int64_t offset, void* buffer, std::size_t count) {
    if (offset < 0) {
        return -1;
    }
    if (count >= kBlock) {
        return view_.ReadAt(body_, offset, buffer, count);
    }
    if (offset < blockStart_ || offset + static_cast<std::int64_t>(count) > blockEnd_) {
        // A block from here, or, near the end, the view's last block (a trailer and the footer
        // in front of it come from one read).
        const std::int64_t start = std::max<std::int64_t>(
            0, std::min(offset, Length() - static_cast<std::int64_t>(kBlock)));
        const std::int64_t got = view_.ReadAt(body_, start, block_, kBlock);
        if (got < 0) {
            blockStart_ = blockEnd_ = 0;
            return -1;
        }
        blockStart_ = start;
        blockEnd_ = start + got;
    }
    const std::int64_t available =
        std::clamp<std::int64_t>(blockEnd_ - offset, 0, static_cast<std::int64_t>(count));
    if (available > 0) {
        std::memcpy(buffer, block_ + (offset - blockStart_), static_cast<std::size_t>(available));
    }
    return available;
}

bool AsfHeaderFits(TBodyReader& body) {
    unsigned char b[kAsfHeaderObjectSize];
    if (body.ReadAt(0, b, sizeof b) != static_cast<std::int64_t>(sizeof b) ||
        !std::equal(b, b + 16, AsfGuid(TAsfObjectKind::Header).begin())) {
        return false;
    }
    const std::uint64_t size = LoadLE64(b + 16);
    const std::uint32_t stated = LoadLE32(b + 24);
    std::uint64_t count = 0;
    return size >= kAsfHeaderObjectSize && size <= static_cast<std::uint64_t>(body.Size()) &&
           size <= static_cast<std::uint64_t>(kMaxTagBytes) &&
           AsfObjectsFit(body, kAsfHeaderObjectSize, static_cast<std::int64_t>(size), false,
                         count) &&
           stated <= count;
}

TTagView PlanTagRead(TBodyReader& body, TAudioFormat format) {
    TTagView view;
    const std::int64_t size = body.Size();
    // TagLib's offsets are longs: a body past their range is shown as far as they reach.
    const std::int64_t most = std::numeric_limits<long>::max();
    view.Head = std::min(size, most);
    TViewReader whole(body, view);
    switch (format) {
    case TAudioFormat::Mp3:
    case TAudioFormat::Flac: {
        // Their readers scan: shown the tag at the start and what follows it as far as a scan
        // needs, and the end of the body for the trailing tags.
        std::int64_t tagEnd = 0;
        if (!Id3v2TagFits(whole, 0, tagEnd)) {
            return view;
        }
        std::int64_t reach = tagEnd + kTagScanReach;
        if (format == TAudioFormat::Flac) {
            std::int64_t blocksEnd = 0;
            if (!FlacBlocksFit(whole, tagEnd, blocksEnd)) {
                return view;
            }
            reach = blocksEnd + kTagTrailerReach;
        }
        if (size > reach + kTagTrailerReach) {
            view.Head = reach;
            view.Tail = kTagTrailerReach;
        }
        if (format == TAudioFormat::Mp3 && tagEnd == 0 && !MpegTagsFit(TViewReader(body, view))) {
            return view;
        }
        break;
    }
    case TAudioFormat::Mp4: {
        if (!Mp4AtomsFit(whole)) {
            return view;
        }
        break;
    }
    case TAudioFormat::Wav:
        if (!RiffChunksFit(whole)) {
            return view;
        }
        break;
    case TAudioFormat::OggVorbis:
    case TAudioFormat::OggOpus:
        if (!OggHeadersFit(whole)) {
            return view;
        }
        break;
    case TAudioFormat::Wma:
        if (!AsfHeaderFits(body)) {
            return view;
        }
        break;
    case TAudioFormat::Aac:
    case TAudioFormat::WebM:
    case TAudioFormat::None:
        return view;
    }
    view.Readable = true;
    return view;
}

} // namespace sonavire
