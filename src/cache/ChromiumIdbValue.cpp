/*
 * Decodes the bytes an IndexedDB store holds: its keys, its records with their blob lists and
 * names, and the serialized JavaScript values inside the records. TakeIdbPair is given one key and
 * value at a time and files what it recognizes in the contents it is passed, ignoring the rest.
 * For a record's value, ReadIdbEnvelope tells first whether it is plain, compressed or moved to a
 * blob; WalkIdbValue then scans the plain or decoded bytes for binaries, and LargestInlineBinary
 * picks one. The parsing goes through a bounds-checked cursor, and the functions keep no state
 * between calls.
 */
#include "cache/ChromiumIdbValue.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <tuple>

namespace sonavire {
namespace {

// A cursor over bytes whose every read is checked; a failed read leaves it failed.
class TCursor {
public:
    // The cursor only views the bytes, so their owner must outlive it. A failed Byte, Skip or Take
    // does not move it, while a failed Varint stays behind the bytes it has already used.
    explicit TCursor(std::string_view bytes, std::size_t at = 0) : bytes_(bytes), at_(at) {}

    bool AtEnd() const { return at_ >= bytes_.size(); }
    std::size_t At() const { return at_; }
    // The comparison comes first because a start past the end would make the unsigned subtraction
    // wrap to a huge count.
    std::size_t Left() const { return at_ < bytes_.size() ? bytes_.size() - at_ : 0; }
    bool Byte(std::uint8_t& b) {
        if (at_ >= bytes_.size()) {
            return false;
        }
        b = static_cast<std::uint8_t>(bytes_[at_++]);
        return true;
    }
    bool Peek(std::uint8_t& b) const {
        if (at_ >= bytes_.size()) {
            return false;
        }
        b = static_cast<std::uint8_t>(bytes_[at_]);
        return true;
    }
    // A base-128 varint of at most 64 bits.
    bool Varint(std::uint64_t& value) {
        value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            std::uint8_t b = 0;
            if (!Byte(b)) {
                return false;
            }
            // Seven bits a byte, lowest first: ac 02 gives 0x2c + (2 << 7) = 44 + 256 = 300.
            value |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if ((b & 0x80) == 0) {
                // The tenth byte is reached at shift 63, where only its lowest bit still fits in
                // 64; a higher bit set there makes the number too large, and it is refused.
                return shift < 63 || (b & 0x7e) == 0;
            }
        }
        return false;
    }
    bool Skip(std::uint64_t count) {
        // The count is compared with what is left rather than added to the position, since a
        // 64-bit count from the data could make that sum wrap.
        if (count > Left()) {
            return false;
        }
        at_ += static_cast<std::size_t>(count);
        return true;
    }
    bool Take(std::uint64_t count, std::string_view& out) {
        if (count > Left()) {
            return false;
        }
        out = bytes_.substr(at_, static_cast<std::size_t>(count));
        at_ += static_cast<std::size_t>(count);
        return true;
    }

private:
    std::string_view bytes_;
    std::size_t at_;
};

constexpr std::uint8_t kVersionTag = 0xff;
constexpr std::uint8_t kTrailerOffsetTag = 0xfe;
// The version Chromium's IndexedDB puts before a value it had to wrap (one Blink never writes).
constexpr std::uint8_t kWrapperVersion = 0x11;
constexpr std::uint8_t kWrapInBlob = 0x01;
constexpr std::uint8_t kWrapSnappy = 0x02;

// Blink's and V8's version headers, and Blink's trailer offset: where the value's tags begin,
// and V8's version (0 when no V8 header was seen).
bool SkipHeaders(TCursor& in, std::uint64_t& v8Version) {
    v8Version = 0;
    // At most two headers are taken, and the later one sets the version: ff 14 ff 0f leaves 15. A
    // value with no header at all is accepted, its tags beginning at once.
    for (int headers = 0; headers < 2; ++headers) {
        std::uint8_t tag = 0;
        if (!in.Peek(tag) || tag != kVersionTag) {
            return true;
        }
        in.Byte(tag);
        std::uint64_t version = 0;
        if (!in.Varint(version)) {
            return false;
        }
        v8Version = version;
        // The trailer's place is looked for behind either header. Its contents are skipped unread,
        // but they must be passed, or their bytes would be taken for tags.
        if (in.Peek(tag) && tag == kTrailerOffsetTag) {
            in.Byte(tag);
            if (!in.Skip(12)) { // the trailer's offset (8 bytes) and size (4)
                return false;
            }
        }
    }
    return true;
}

std::string StopAt(const TCursor& in, const char* what) {
    // The position is where the cursor stands, which is usually past the tag that caused the stop.
    return std::string(what) + " at byte " + std::to_string(in.At());
}

// UTF-16BE code units as UTF-8 (unpaired surrogates as U+FFFD).
std::string Utf16BeToUtf8(std::string_view bytes) {
    std::string out;
    // Appends one code point in one to four bytes. For example 0xe9 gives c3 a9: 0xc0 | 3, then
    // 0x80 | 0x29.
    auto put = [&](std::uint32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xe0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    };
    // An odd last byte has no partner and is dropped.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        std::uint32_t c =
            (static_cast<std::uint8_t>(bytes[i]) << 8) | static_cast<std::uint8_t>(bytes[i + 1]);
        if (c >= 0xd800 && c < 0xdc00 && i + 3 < bytes.size()) {
            const std::uint32_t low = (static_cast<std::uint8_t>(bytes[i + 2]) << 8) |
                                      static_cast<std::uint8_t>(bytes[i + 3]);
            if (low >= 0xdc00 && low < 0xe000) {
                // The pair d83d de00 gives 0x10000 + (0x3d << 10) + 0x200 = 0x1f600.
                put(0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00));
                // Together with the loop's own step this passes all four bytes of the pair.
                i += 2;
                continue;
            }
        }
        // A high surrogate without its partner becomes one U+FFFD, and the unit after it is then
        // judged on its own.
        put(c >= 0xd800 && c < 0xe000 ? 0xfffd : c);
    }
    return out;
}

// A string the store keeps with its length (in code units) first.
bool StringWithLength(TCursor& in, std::string& out) {
    std::uint64_t units = 0;
    std::string_view bytes;
    // The count is held against half of what is left before it is doubled, so the multiplication
    // cannot overflow. On failure `out` is untouched.
    if (!in.Varint(units) || units > in.Left() / 2 || !in.Take(units * 2, bytes)) {
        return false;
    }
    out = Utf16BeToUtf8(bytes);
    return true;
}

// A key prefix: database, object store and index ids, each of 1 to 8 (4 for the index)
// little-endian bytes, their lengths in the first byte.
struct TKeyPrefix {
    std::int64_t Database = 0;
    std::int64_t Store = 0;
    std::int64_t Index = 0;
};

// At most 8 bytes may be asked for, as the shift would otherwise pass 63. The bytes 2c 01 read as
// 300; an 8-byte number with its top bit set would turn negative and is refused.
bool ReadInt(TCursor& in, std::size_t bytes, std::int64_t& value) {
    std::string_view raw;
    if (!in.Take(bytes, raw)) {
        return false;
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(raw[i])) << (8 * i);
    }
    value = static_cast<std::int64_t>(v);
    return value >= 0;
}

bool ReadPrefix(TCursor& in, TKeyPrefix& prefix) {
    std::uint8_t lengths = 0;
    if (!in.Byte(lengths)) {
        return false;
    }
    // Three bits, three bits and two bits, each one less than the length it stands for. A first
    // byte of 0 means three one-byte ids, so 00 01 02 01 is database 1, store 2, index 1; 0x25
    // gives two bytes to each.
    const std::size_t db = ((lengths >> 5) & 7) + 1;
    const std::size_t store = ((lengths >> 2) & 7) + 1;
    const std::size_t index = (lengths & 3) + 1;
    // The ids lie one behind the other, so these reads must keep this order.
    return ReadInt(in, db, prefix.Database) && ReadInt(in, store, prefix.Store) &&
           ReadInt(in, index, prefix.Index);
}

// These values decide which keys TakeIdbPair keeps; a key with other ones is passed over.
constexpr std::int64_t kObjectStoreDataIndex = 1;
constexpr std::int64_t kBlobEntryIndex = 3;
constexpr std::uint8_t kDatabaseNameType = 201;
constexpr std::uint8_t kObjectStoreMetaType = 50;
constexpr std::uint8_t kObjectStoreNameField = 0;

// An encoded key's bytes: where it ends. Arrays nest; their depth is bounded so that a hostile
// key cannot make the walk deep.
bool SkipKey(TCursor& in, int depth = 0) {
    std::uint8_t type = 0;
    if (depth > 64 || !in.Byte(type)) {
        return false;
    }
    std::uint64_t n = 0;
    switch (type) {
    case 0: // null (a key of no value)
    case 5: // the lowest key
        return true;
    case 1: // string: code units
        return in.Varint(n) && n <= in.Left() / 2 && in.Skip(n * 2);
    case 2: // date
    case 3: // number
        return in.Skip(8);
    case 4: // array
        // Each element takes at least its type byte, so a count above the bytes left cannot be
        // true. This also bounds the loop before it starts.
        if (!in.Varint(n) || n > in.Left()) {
            return false;
        }
        for (std::uint64_t i = 0; i < n; ++i) {
            if (!SkipKey(in, depth + 1)) {
                return false;
            }
        }
        return true;
    case 6: // binary
        return in.Varint(n) && in.Skip(n);
    default:
        // The length of an unknown type cannot be known, so where the key ends cannot be told
        // either.
        return false;
    }
}

// `raw` must hold at least 8 bytes, which KeyText makes sure of. They are put together by shifts,
// so the result does not depend on the machine's byte order.
std::string NumberText(std::string_view raw) {
    double d = 0;
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        bits |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(raw[i])) << (8 * i);
    }
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) {
        // NaN fails both comparisons and so comes out last.
        return d > 0 ? "Infinity" : d < 0 ? "-Infinity" : "NaN";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", d);
    // The shortest form that reads back as the same number.
    for (int precision = 1; precision < 17; ++precision) {
        char shorter[32];
        std::snprintf(shorter, sizeof shorter, "%.*g", precision, d);
        // Precision grows until the text reads back exactly: 0.1 is done at one digit, 12 needs
        // two, and 100 gives "1e+02" at the first try. If no shorter form fits, the 17-digit one
        // is returned.
        if (std::strtod(shorter, nullptr) == d) {
            return shorter;
        }
    }
    return text;
}

// Appends to `out`, so an array's elements build up one text. Inner arrays leave no brackets:
// [1,[2,3]] reads "1,2,3". A failure leaves what was written so far, which IdbKeyText discards.
bool KeyText(TCursor& in, std::string& out, int depth) {
    std::uint8_t type = 0;
    if (depth > 64 || !in.Byte(type)) {
        return false;
    }
    std::uint64_t n = 0;
    std::string_view raw;
    switch (type) {
    case 0:
    case 5:
        // These keys add no text, so as an array element they show only as the comma beside them.
        return true;
    case 1:
        if (!in.Varint(n) || n > in.Left() / 2 || !in.Take(n * 2, raw)) {
            return false;
        }
        out += Utf16BeToUtf8(raw);
        return true;
    case 2:
    case 3:
        if (!in.Take(8, raw)) {
            return false;
        }
        out += NumberText(raw);
        return true;
    case 4:
        if (!in.Varint(n) || n > in.Left()) {
            return false;
        }
        for (std::uint64_t i = 0; i < n; ++i) {
            if (i > 0) {
                out += ',';
            }
            if (!KeyText(in, out, depth + 1)) {
                return false;
            }
        }
        return true;
    case 6: {
        if (!in.Varint(n) || !in.Take(n, raw)) {
            return false;
        }
        static const char kHex[] = "0123456789abcdef";
        for (const char c : raw) {
            out += kHex[static_cast<std::uint8_t>(c) >> 4];
            out += kHex[static_cast<std::uint8_t>(c) & 15];
        }
        return true;
    }
    default:
        return false;
    }
}

void TakeBlobInfos(std::string_view value, std::vector<TIdbBlobInfo>& infos) {
    TCursor in(value);
    // Entries follow one another without a count. A malformed one ends the list, since the start
    // of the next cannot be found, and those before it are kept.
    while (!in.AtEnd()) {
        TIdbBlobInfo info;
        std::uint8_t isFile = 0;
        std::uint64_t number = 0;
        std::uint64_t size = 0;
        // The reads follow the stored order: kind, number, type, size. Numbers above INT64_MAX are
        // refused before the casts below could make them negative.
        if (!in.Byte(isFile) || isFile > 1 || !in.Varint(number) ||
            number > static_cast<std::uint64_t>(INT64_MAX) || !StringWithLength(in, info.Type) ||
            !in.Varint(size) || size > static_cast<std::uint64_t>(INT64_MAX)) {
            return;
        }
        info.IsFile = isFile != 0;
        info.Number = static_cast<std::int64_t>(number);
        info.Size = static_cast<std::int64_t>(size);
        if (info.IsFile) {
            std::uint64_t modified = 0;
            // The time is read only to move past it to the next entry, and then dropped.
            if (!StringWithLength(in, info.FileName) || !in.Varint(modified)) {
                return;
            }
        }
        // The order must be kept: an object in the record's value names its blob by position in
        // this list.
        infos.push_back(std::move(info));
    }
}

} // namespace

// A flat scan: an object's members are simply the tags that follow, so nesting needs no recursion
// and no stack. It can only go on while it knows how long each tag's data is, and therefore stops
// at the first unknown one, with `Why` set and the parts found so far kept.
TIdbValueWalk WalkIdbValue(std::string_view value) {
    TIdbValueWalk walk;
    TCursor in(value);
    std::uint64_t v8Version = 0;
    if (!SkipHeaders(in, v8Version)) {
        walk.Why = StopAt(in, "a version header cut short");
        return walk;
    }
    // The buffer the next view would show (the one written just before it).
    std::size_t lastBuffer = SIZE_MAX;
    auto fail = [&](const char* what) {
        walk.Why = StopAt(in, what);
        return walk;
    };
    while (!in.AtEnd()) {
        // Kept for the messages about unknown tags, which point at the tag itself.
        const std::size_t tagAt = in.At();
        std::uint8_t tag = 0;
        in.Byte(tag);
        std::uint64_t a = 0;
        std::uint64_t b = 0;
        // True while the newest part is a buffer no view has claimed yet. The first test is needed
        // because SIZE_MAX + 1 wraps to 0, which would equal the size of an empty list. Tags that
        // add no part may stand between the buffer and its view.
        const bool afterBuffer = lastBuffer != SIZE_MAX && lastBuffer + 1 == walk.Parts.size();
        switch (tag) {
        case 0x00: // padding
        case '_':  // undefined
        case '0':  // null
        case 'T':
        case 'F':
        case 'y': // Boolean objects
        case 'x':
        case 'o':  // an object begins
        case ';':  // a Map begins
        case '\'': // a Set begins
        case 's':  // a String object: its string follows
            break;
        case kVersionTag: // a nested header (V8 writes none, but Blink may)
            // This version is only passed over; how views are read still depends on the one from
            // SkipHeaders.
            if (!in.Varint(a)) {
                return fail("a version cut short");
            }
            break;
        case 'I': // int32 (zig-zag)
        case 'U': // uint32
        case '^': // a reference to an earlier object
        case '{': // an object ends: its property count
        case ':': // a Map ends
        case ',': // a Set ends
        case 't': // a transferred ArrayBuffer
        case 'u': // a SharedArrayBuffer
        case 'A': // a dense array begins: its length
        case 'a': // a sparse array begins
            // Only the number's length matters to the scan, so it is neither decoded further nor
            // kept.
            if (!in.Varint(a)) {
                return fail("a number cut short");
            }
            break;
        case '$': // an array ends: properties and length
        case '@':
            if (!in.Varint(a) || !in.Varint(b)) {
                return fail("an array's end cut short");
            }
            break;
        case 'N': // double
        case 'D': // Date
        case 'n': // Number object
            if (!in.Skip(8)) {
                return fail("a number cut short");
            }
            break;
        case 'Z': // BigInt: a bit field whose upper bits are the digits' byte count
        case 'z':
            // The lowest bit is not part of the byte count: a field of 16 or 17 means 8 bytes of
            // digits.
            if (!in.Varint(a) || !in.Skip(a >> 1)) {
                return fail("a BigInt cut short");
            }
            break;
        case '"': // Latin-1 string
        case 'S': // UTF-8 string
        case 'c': // two-byte string
            // The length counts bytes for all three kinds, the two-byte string included, unlike
            // the strings StringWithLength reads, which count code units.
            if (!in.Varint(a) || !in.Skip(a)) {
                return fail("a string longer than the value");
            }
            break;
        case 'R': { // RegExp: its source string, then its flags
            std::uint8_t stringTag = 0;
            // The source string's tag is taken here, not by the main loop, because the flags
            // follow directly behind the string.
            if (!in.Byte(stringTag) || (stringTag != '"' && stringTag != 'S' && stringTag != 'c') ||
                !in.Varint(a) || !in.Skip(a) || !in.Varint(b)) {
                return fail("a RegExp cut short");
            }
            break;
        }
        case 'B': // ArrayBuffer: its length, then its bytes
            if (!in.Varint(a) || a > in.Left()) {
                return fail("an ArrayBuffer longer than the value");
            }
            // The offset is noted before the bytes are skipped, and it counts from the start of
            // `value`. Nothing is copied.
            walk.Parts.push_back({TIdbBinary::ArrayBuffer, in.At(), static_cast<std::size_t>(a)});
            lastBuffer = walk.Parts.size() - 1;
            in.Skip(a);
            break;
        case '~': // resizable ArrayBuffer: length, greatest length, bytes
            // The greatest length says nothing about the bytes present, so only the first number
            // is checked and skipped.
            if (!in.Varint(a) || !in.Varint(b) || a > in.Left()) {
                return fail("an ArrayBuffer longer than the value");
            }
            walk.Parts.push_back({TIdbBinary::ArrayBuffer, in.At(), static_cast<std::size_t>(a)});
            lastBuffer = walk.Parts.size() - 1;
            in.Skip(a);
            break;
        case 'V': { // a view of the buffer just written: kind, offset, length (and flags)
            std::uint8_t kind = 0;
            if (!in.Byte(kind) || !in.Varint(a) || !in.Varint(b)) {
                return fail("a view cut short");
            }
            std::uint64_t flags = 0;
            // From version 14 on a view has one more number. Left unread, it would be taken for
            // the next tag.
            if (v8Version >= 14 && !in.Varint(flags)) {
                return fail("a view cut short");
            }
            if (!afterBuffer) {
                return fail("a view of no buffer");
            }
            TIdbBinary& buffer = walk.Parts[lastBuffer];
            // The offset is tested first so that the subtraction cannot wrap, and no sum is formed
            // that could overflow.
            if (a > buffer.Length || b > buffer.Length - a) {
                return fail("a view past its buffer");
            }
            // The buffer's part is narrowed, not joined by a second one: a buffer at 10 of length
            // 100 with a view of offset 20 and length 50 becomes a part at 30 of length 50.
            buffer.Kind = TIdbBinary::View;
            buffer.Offset += static_cast<std::size_t>(a);
            buffer.Length = static_cast<std::size_t>(b);
            // The part has been used up, so a further view without a new buffer is refused; its
            // offset would otherwise be applied to the range already narrowed.
            lastBuffer = SIZE_MAX;
            break;
        }
        case '\\': { // an object of Blink's: a Blob or File by its index in the record's list
            std::uint8_t kind = 0;
            if (!in.Byte(kind)) {
                return fail("a host object cut short");
            }
            if (kind == 'i' || kind == 'e') {
                if (!in.Varint(a)) {
                    return fail("a blob index cut short");
                }
                // The bytes lie elsewhere, so offset and length are 0 and only the index into the
                // record's blob list is kept.
                walk.Parts.push_back(
                    {kind == 'i' ? TIdbBinary::BlobRef : TIdbBinary::FileRef, 0, 0, a});
            } else if (kind == 'L') { // a FileList: its length, then each file's index
                // An index takes at least one byte, which limits the count and so the number of
                // parts added.
                if (!in.Varint(a) || a > in.Left()) {
                    return fail("a file list cut short");
                }
                for (std::uint64_t i = 0; i < a; ++i) {
                    if (!in.Varint(b)) {
                        return fail("a file list cut short");
                    }
                    walk.Parts.push_back({TIdbBinary::FileRef, 0, 0, b});
                }
            } else {
                // How much data such an object carries is unknown, so the scan cannot find the
                // next tag.
                walk.Why = "an object of Blink's kind " + std::to_string(kind) + " at byte " +
                           std::to_string(tagAt);
                return walk;
            }
            break;
        }
        default:
            walk.Why = "tag " + std::to_string(tag) + " at byte " + std::to_string(tagAt);
            return walk;
        }
    }
    // Reached only when the last tag ended exactly at the value's end.
    walk.Complete = true;
    return walk;
}

// The result points into `walk`, which must outlive it, and is null when no part lies in the
// value. Of equally long parts the first wins. A part of length 0 can be returned, so callers have
// to test for it.
const TIdbBinary* LargestInlineBinary(const TIdbValueWalk& walk) {
    const TIdbBinary* best = nullptr;
    for (const TIdbBinary& part : walk.Parts) {
        if (part.InValue() && (best == nullptr || part.Length > best->Length)) {
            best = &part;
        }
    }
    return best;
}

// Looks only at the first bytes and decodes nothing. Anything too short, or not starting with a
// version tag, keeps the default Kind.
TIdbEnvelope ReadIdbEnvelope(std::string_view value) {
    TIdbEnvelope envelope;
    TCursor in(value);
    std::uint8_t tag = 0;
    std::uint8_t version = 0;
    if (!in.Byte(tag) || tag != kVersionTag || !in.Byte(version)) {
        return envelope;
    }
    // Any other version belongs to an ordinary value, to be walked from its very first byte, as
    // Start is left alone.
    if (version != kWrapperVersion) {
        envelope.Kind = TIdbEnvelope::Plain;
        return envelope;
    }
    std::uint8_t wrap = 0;
    if (!in.Byte(wrap)) {
        return envelope;
    }
    if (wrap == kWrapInBlob) {
        // Kind is set only once both numbers have been read, so a header cut short is not taken
        // for a blob reference.
        if (in.Varint(envelope.Size) && in.Varint(envelope.Index)) {
            envelope.Kind = TIdbEnvelope::InBlob;
        }
    } else if (wrap == kWrapSnappy) {
        envelope.Kind = TIdbEnvelope::Snappy;
        // For ff 11 02 the compressed bytes start at 3.
        envelope.Start = in.At();
    }
    return envelope;
}

// A quick test on a file's first bytes: a version tag, then a version that fits in one varint
// byte. Wrapped values pass too, their version being 0x11.
bool LooksLikeIdbValue(std::string_view head) {
    return head.size() >= 3 && static_cast<std::uint8_t>(head[0]) == kVersionTag &&
           static_cast<std::uint8_t>(head[1]) < 0x80;
}

void TakeIdbPair(std::string_view key, std::string_view value, TIdbStoreContents& contents) {
    // The temporary string selects the overload below, which can then move it into the record;
    // passing the view on would call this function again.
    TakeIdbPair(key, std::string(value), contents);
}

// `value` is moved from only when a record is kept; in the other cases it is just read.
void TakeIdbPair(std::string_view key, std::string&& value, TIdbStoreContents& contents) {
    TCursor in(key);
    TKeyPrefix prefix;
    if (!ReadPrefix(in, prefix)) {
        return;
    }
    if (prefix.Database > 0 && prefix.Store > 0 &&
        (prefix.Index == kObjectStoreDataIndex || prefix.Index == kBlobEntryIndex)) {
        const std::size_t keyAt = in.At();
        // The encoded key must fill the rest of the bytes exactly; a key with something left over
        // is not kept.
        if (!SkipKey(in) || !in.AtEnd()) {
            return;
        }
        std::string recordKey(key.substr(keyAt));
        if (prefix.Index == kBlobEntryIndex) {
            auto where = std::make_tuple(prefix.Database, prefix.Store, recordKey);
            std::vector<TIdbBlobInfo>& infos = contents.Blobs[where];
            // The list may already hold blobs from an earlier call for the same record, so only
            // those added now are entered in BlobNamed, with their positions in the whole list.
            const std::size_t before = infos.size();
            TakeBlobInfos(value, infos);
            for (std::size_t i = before; i < infos.size(); ++i) {
                contents.BlobNamed[{prefix.Database, infos[i].Number}] = {where, i};
            }
            return;
        }
        TCursor v(value);
        std::uint64_t version = 0;
        // A record's version number precedes the serialized value. Its length becomes ValueAt: in
        // 05 ff 14 the version is 5 and the value begins at 1.
        if (!v.Varint(version)) {
            return;
        }
        // The index is taken before the record is added, and the key copied here before it is
        // moved below. If the same key came twice, the map would lead to the later record while
        // the earlier one stayed in the list.
        contents.RecordAt[{prefix.Database, prefix.Store, recordKey}] = contents.Records.size();
        // After the move `v` may only be asked for its position, since its view is of the string
        // moved from.
        contents.Records.push_back(
            {prefix.Database, prefix.Store, std::move(recordKey), std::move(value), v.At()});
        return;
    }
    std::uint8_t type = 0;
    if (prefix.Database == 0 && prefix.Store == 0 && prefix.Index == 0) {
        // A database's name: origin, name -> id.
        std::string origin, name;
        std::uint64_t id = 0;
        TCursor v(value);
        // The origin is read only because the name lies behind it. The id stands in the value, not
        // in the key.
        if (in.Byte(type) && type == kDatabaseNameType && StringWithLength(in, origin) &&
            StringWithLength(in, name) && v.Varint(id) && id <= INT64_MAX) {
            contents.Databases[static_cast<std::int64_t>(id)] = name;
        }
        return;
    }
    if (prefix.Database > 0 && prefix.Store == 0 && prefix.Index == 0) {
        std::uint64_t store = 0;
        std::uint8_t field = 0;
        // A store has further fields under the same type; only the one for its name is taken. That
        // name fills the whole value, with no length before it, so it is converted directly.
        if (in.Byte(type) && type == kObjectStoreMetaType && in.Varint(store) &&
            store <= INT64_MAX && in.Byte(field) && field == kObjectStoreNameField && in.AtEnd()) {
            contents.Stores[{prefix.Database, static_cast<std::int64_t>(store)}] =
                Utf16BeToUtf8(value);
        }
    }
}

// An empty result means either a key that could not be read to its end or one whose text is empty,
// such as null; callers cannot tell the two apart.
std::string IdbKeyText(std::string_view key) {
    TCursor in(key);
    std::string text;
    if (!KeyText(in, text, 0) || !in.AtEnd()) {
        return {};
    }
    return text;
}

std::string IdbOriginUrl(std::string_view folderName) {
    for (const std::string_view suffix : {".indexeddb.leveldb", ".indexeddb.blob"}) {
        if (folderName.size() > suffix.size() &&
            folderName.substr(folderName.size() - suffix.size()) == suffix) {
            const std::string_view origin = folderName.substr(0, folderName.size() - suffix.size());
            // The first underscore ends the scheme and the last begins the port, so a host may
            // contain underscores: "https_a_b_8443" has the host "a_b".
            const std::size_t scheme = origin.find('_');
            const std::size_t port = origin.rfind('_');
            // Refuses a name with fewer than two underscores, with nothing between them, or with
            // nothing after the last.
            if (scheme == std::string_view::npos || port <= scheme + 1 ||
                port + 1 >= origin.size()) {
                return {};
            }
            const std::string_view portText = origin.substr(port + 1);
            if (!std::all_of(portText.begin(), portText.end(),
                             [](char c) { return c >= '0' && c <= '9'; })) {
                return {};
            }
            std::string url = std::string(origin.substr(0, scheme)) + "://" +
                              std::string(origin.substr(scheme + 1, port - scheme - 1));
            // Port 0 stands for the scheme's default and is left out of the URL.
            if (portText != "0") {
                url += ":" + std::string(portText);
            }
            return url;
        }
    }
    return {};
}

} // namespace sonavire
