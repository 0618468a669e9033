// ASF (Windows Media) headers as objects: the one table of the object GUIDs this program knows,
// and the one walk over a run of objects that both the WMA header reader and the tag reader of
// bodies use. Every object starts with its 16-byte GUID and its 64-bit little-endian size,
// which counts those 24 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace sonavire {

using TAsfGuid = std::array<unsigned char, 16>;

// The objects known here; Other for any GUID not in the table.
enum class TAsfObjectKind {
    Other,
    Header,
    FileProperties,
    StreamProperties,
    ContentDescription,
    ExtendedContentDescription,
    HeaderExtension,
    Metadata,
    MetadataLibrary,
};

// The GUID of a known object, as stored in the file (first three groups little-endian).
const TAsfGuid& AsfGuid(TAsfObjectKind kind);
TAsfObjectKind AsfObjectKindOf(const TAsfGuid& guid);

inline constexpr std::int64_t kAsfObjectHeaderSize = 24;
// The header object's own fields: GUID, size, a u32 object count and two reserved bytes.
inline constexpr std::int64_t kAsfHeaderObjectSize = 30;

struct TAsfObject {
    TAsfObjectKind Kind = TAsfObjectKind::Other;
    TAsfGuid Guid{};
    std::int64_t Start = 0; // offset of its GUID
    std::int64_t Size = 0;  // as stated, at least kAsfObjectHeaderSize
    std::int64_t End() const { return Start + Size; }
};

// Reads exactly `count` bytes at `offset`; false when they are not all there.
using TAsfReadAt = std::function<bool(std::int64_t offset, void* buffer, std::size_t count)>;

enum class TAsfWalkEnd {
    Done,      // every object was handed over
    Damaged,   // an object's size cannot cover its own header (or overflows the offsets)
    ReadError, // an object's header could not be read
    Stopped,   // the caller stopped the walk
};

// Walks the objects from `begin`: at most `maxObjects` of them, and none starting at or after
// `end`. Each object's header is read and handed to `each` (false stops the walk); the next
// object starts where its size says this one ends. A walk's cost follows the objects handed
// over, never a stated size.
TAsfWalkEnd WalkAsfObjects(const TAsfReadAt& read, std::int64_t begin, std::int64_t end,
                           std::uint64_t maxObjects,
                           const std::function<bool(const TAsfObject&)>& each);

} // namespace sonavire
