#include "inspect/AsfObjects.h"

#include "cache/ByteOrder.h"

#include <algorithm>
#include <limits>

namespace sonavire {
namespace {

struct TKnownObject {
    TAsfObjectKind Kind;
    TAsfGuid Guid;
};

constexpr TKnownObject kKnownObjects[] = {
    {TAsfObjectKind::Header, // 75B22630-668E-11CF-A6D9-00AA0062CE6C
     {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE,
      0x6C}},
    {TAsfObjectKind::FileProperties, // 8CABDCA1-A947-11CF-8EE4-00C00C205365
     {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11, 0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53,
      0x65}},
    {TAsfObjectKind::StreamProperties, // B7DC0791-A9B7-11CF-8EE6-00C00C205365
     {0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11, 0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53,
      0x65}},
    {TAsfObjectKind::ContentDescription, // 75B22633-668E-11CF-A6D9-00AA0062CE6C
     {0x33, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE,
      0x6C}},
    {TAsfObjectKind::ExtendedContentDescription, // D2D0A440-E307-11D2-97F0-00A0C95EA850
     {0x40, 0xA4, 0xD0, 0xD2, 0x07, 0xE3, 0xD2, 0x11, 0x97, 0xF0, 0x00, 0xA0, 0xC9, 0x5E, 0xA8,
      0x50}},
    {TAsfObjectKind::HeaderExtension, // 5FBF03B5-A92E-11CF-8EE3-00C00C205365
     {0xB5, 0x03, 0xBF, 0x5F, 0x2E, 0xA9, 0xCF, 0x11, 0x8E, 0xE3, 0x00, 0xC0, 0x0C, 0x20, 0x53,
      0x65}},
    {TAsfObjectKind::Metadata, // C5F8CBEA-5BAF-4877-8467-AA8C44FA4CCA
     {0xEA, 0xCB, 0xF8, 0xC5, 0xAF, 0x5B, 0x77, 0x48, 0x84, 0x67, 0xAA, 0x8C, 0x44, 0xFA, 0x4C,
      0xCA}},
    {TAsfObjectKind::MetadataLibrary, // 44231C94-9498-49D1-A141-1D134E457054
     {0x94, 0x1C, 0x23, 0x44, 0x98, 0x94, 0xD1, 0x49, 0xA1, 0x41, 0x1D, 0x13, 0x4E, 0x45, 0x70,
      0x54}},
};

} // namespace

const TAsfGuid& AsfGuid(TAsfObjectKind kind) {
    static constexpr TAsfGuid kNone{};
    for (const TKnownObject& known : kKnownObjects) {
        if (known.Kind == kind) {
            return known.Guid;
        }
    }
    return kNone;
}

TAsfObjectKind AsfObjectKindOf(const TAsfGuid& guid) {
    for (const TKnownObject& known : kKnownObjects) {
        if (known.Guid == guid) {
            return known.Kind;
        }
    }
    return TAsfObjectKind::Other;
}

TAsfWalkEnd WalkAsfObjects(const TAsfReadAt& read, std::int64_t begin, std::int64_t end,
                           std::uint64_t maxObjects,
                           const std::function<bool(const TAsfObject&)>& each) {
    std::int64_t at = begin;
    for (std::uint64_t i = 0; i < maxObjects && at < end; ++i) {
        unsigned char b[kAsfObjectHeaderSize];
        if (!read(at, b, sizeof b)) {
            return TAsfWalkEnd::ReadError;
        }
        const std::uint64_t size = LoadLE64(b + 16);
        if (size < static_cast<std::uint64_t>(kAsfObjectHeaderSize) ||
            size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - at)) {
            // A size that cannot cover the object's own header would read it again (or go
            // backwards).
            return TAsfWalkEnd::Damaged;
        }
        TAsfObject object;
        std::copy(b, b + 16, object.Guid.begin());
        object.Kind = AsfObjectKindOf(object.Guid);
        object.Start = at;
        object.Size = static_cast<std::int64_t>(size);
        if (!each(object)) {
            return TAsfWalkEnd::Stopped;
        }
        at = object.End();
    }
    return TAsfWalkEnd::Done;
}

} // namespace sonavire
