// The key encoding and the structured clone walk of Firefox's IndexedDB (FirefoxPageStorage.h):
// portable, built in every build (the fuzz target and the tests reach them without snappy).
#include "cache/FirefoxPageStorage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sonavire {
namespace {

// A structured clone is a run of 64-bit little-endian words; a word's high half is its tag
// (below kFloatMax: the word is a double), its low half the tag's data.
constexpr std::uint32_t kFloatMax = 0xFFF00000;
constexpr std::uint32_t kHeader = 0xFFF10000;
constexpr std::uint32_t kNull = 0xFFFF0000;
constexpr std::uint32_t kString = 0xFFFF0004;
constexpr std::uint32_t kDate = 0xFFFF0005;
constexpr std::uint32_t kRegExp = 0xFFFF0006;
constexpr std::uint32_t kArrayBufferV2 = 0xFFFF0009;
constexpr std::uint32_t kStringObject = 0xFFFF000B;
constexpr std::uint32_t kNumberObject = 0xFFFF000C;
constexpr std::uint32_t kTypedArrayV2 = 0xFFFF0010;
constexpr std::uint32_t kDataViewV2 = 0xFFFF0015;
constexpr std::uint32_t kBigInt = 0xFFFF001D;
constexpr std::uint32_t kBigIntObject = 0xFFFF001E;
constexpr std::uint32_t kArrayBuffer = 0xFFFF001F;
constexpr std::uint32_t kTypedArray = 0xFFFF0020;
constexpr std::uint32_t kDataView = 0xFFFF0021;
constexpr std::uint32_t kLastPlainTag = 0xFFFF0022; // the tags up to here carry no payload but
                                                    // those handled by name above
constexpr std::uint32_t kDomBlob = 0xFFFF8001;
constexpr std::uint32_t kDomFileNoDate = 0xFFFF8002;
constexpr std::uint32_t kDomFile = 0xFFFF8005;

class TCloneWalk {
public:
    TCloneWalk(const TCloneRead& read, std::uint64_t size) : read_(read), size_(size) {}

    bool Word(std::uint32_t& tag, std::uint32_t& data) {
        unsigned char p[8];
        if (size_ - at_ < 8 || !read_(at_, p, 8)) {
            return false;
        }
        data = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
               std::uint32_t{p[3]} << 24;
        tag = std::uint32_t{p[4]} | std::uint32_t{p[5]} << 8 | std::uint32_t{p[6]} << 16 |
              std::uint32_t{p[7]} << 24;
        at_ += 8;
        return true;
    }
    bool U64(std::uint64_t& value) {
        std::uint32_t high = 0, low = 0;
        if (!Word(high, low)) {
            return false;
        }
        value = std::uint64_t{high} << 32 | low;
        return true;
    }
    // Passes over `bytes` bytes, padded to a whole word (nothing of them is read).
    bool Skip(std::uint64_t bytes) {
        const std::uint64_t padded = (bytes + 7) / 8 * 8;
        if (padded < bytes || padded > size_ - at_) {
            return false;
        }
        at_ += padded;
        return true;
    }
    std::uint64_t At() const { return at_; }
    // The first bytes (at most kMaxText) of `length` at `from`; empty when they do not read.
    std::string Text(std::uint64_t from, std::uint64_t length) const {
        std::string text(static_cast<std::size_t>(std::min<std::uint64_t>(length, kMaxText)), '\0');
        return read_(from, text.data(), text.size()) ? text : std::string();
    }

private:
    static constexpr std::uint64_t kMaxText = 4096;
    const TCloneRead& read_;
    std::uint64_t size_;
    std::uint64_t at_ = 0;
};

// A string's characters after its word: Latin-1 bytes or UTF-16 units by the data's top bit.
bool SkipChars(TCloneWalk& walk, std::uint32_t data) {
    const std::uint64_t length = data & 0x7FFFFFFFu;
    return walk.Skip((data & 0x80000000u) != 0 ? length : 2 * length);
}

// A DOM string (a Blob's type, a File's name): its byte length, a zero, then its UTF-8 bytes.
bool DomString(TCloneWalk& walk, std::string* text) {
    std::uint32_t zero = 0, length = 0;
    if (!walk.Word(zero, length)) {
        return false;
    }
    const std::uint64_t from = walk.At();
    if (!walk.Skip(length)) {
        return false;
    }
    if (text != nullptr) {
        *text = walk.Text(from, length);
    }
    return true;
}

void Keep(TCloneFacts& facts, std::uint64_t offset, std::uint64_t length) {
    if (!facts.HasBuffer || length > facts.BufferLength) {
        facts.HasBuffer = true;
        facts.BufferOffset = offset;
        facts.BufferLength = length;
    }
}

} // namespace

bool WalkStructuredClone(std::string_view clone, TCloneFacts& facts) {
    return WalkStructuredClone(
        [clone](std::uint64_t offset, void* buffer, std::size_t count) {
            if (offset > clone.size() || count > clone.size() - offset) {
                return false;
            }
            std::memcpy(buffer, clone.data() + offset, count);
            return true;
        },
        clone.size(), facts);
}

bool WalkStructuredClone(const TCloneRead& read, std::uint64_t size, TCloneFacts& facts) {
    facts = {};
    TCloneWalk walk(read, size);
    std::uint32_t tag = 0, data = 0;
    if (!walk.Word(tag, data) || tag != kHeader) {
        return false;
    }
    // Every word is looked at once: the walk's work is linear in the clone's size.
    while (walk.Word(tag, data)) {
        if (tag < kFloatMax) {
            continue; // a double
        }
        bool sound = true;
        std::uint64_t value = 0;
        switch (tag) {
        case kString:
        case kStringObject:
            sound = SkipChars(walk, data);
            break;
        case kDate:
        case kNumberObject:
            sound = walk.U64(value);
            break;
        case kRegExp: // flags, then the source as a string
            sound = walk.Word(tag, data) && tag == kString && SkipChars(walk, data);
            break;
        case kBigInt:
        case kBigIntObject:
            sound = walk.Skip(std::uint64_t{data & 0x7FFFFFFFu} * 8);
            break;
        case kArrayBufferV2: {
            const std::uint64_t from = walk.At();
            sound = walk.Skip(data);
            if (sound) {
                Keep(facts, from, data);
            }
            break;
        }
        case kArrayBuffer: {
            sound = walk.U64(value);
            const std::uint64_t from = walk.At();
            sound = sound && walk.Skip(value);
            if (sound) {
                Keep(facts, from, value);
            }
            break;
        }
        case kTypedArray:
        case kTypedArrayV2:
        case kDataView:
        case kDataViewV2:
            // Its length, then its buffer (an ArrayBuffer's words, or a reference to one
            // already given), then its offset in the buffer: the words of the buffer are
            // walked as any value is, the offset passed over after them. The view is taken as
            // its whole buffer.
            sound = walk.U64(value);
            if (sound && walk.Word(tag, data)) {
                if (tag == kArrayBuffer) {
                    sound = walk.U64(value);
                    const std::uint64_t from = walk.At();
                    sound = sound && walk.Skip(value);
                    if (sound) {
                        Keep(facts, from, value);
                    }
                } else if (tag == kArrayBufferV2) {
                    const std::uint64_t from = walk.At();
                    sound = walk.Skip(data);
                    if (sound) {
                        Keep(facts, from, data);
                    }
                }
                sound = sound && walk.U64(value);
            }
            break;
        case kDomBlob:
        case kDomFile:
        case kDomFileNoDate: {
            std::string name;
            sound = walk.U64(value) && DomString(walk, nullptr);
            if (sound && tag == kDomFile) {
                sound = walk.U64(value);
            }
            if (sound && tag != kDomBlob) {
                sound = DomString(walk, &name);
                if (sound && facts.FileName.empty()) {
                    facts.FileName = name;
                }
            }
            break;
        }
        default:
            // The tags without payload (null, booleans, int32, objects, arrays, maps, sets,
            // the end of keys, back references); any other ends what can be walked.
            sound = tag >= kNull && tag <= kLastPlainTag;
            break;
        }
        if (!sound) {
            break;
        }
    }
    return facts.HasBuffer;
}

bool DecodeFirefoxIdbKey(std::string_view key, std::string& text) {
    text.clear();
    if (key.empty()) {
        return false;
    }
    const auto type = static_cast<unsigned char>(key[0]);
    if (type == 0x30) {
        // A string: each UTF-16 unit below 0x7F as the unit + 1, up to 0x3FFF + 0x7F as two
        // bytes with the top bit set, above as three bytes with the top two bits set; UTF-8 out.
        for (std::size_t i = 1; i < key.size();) {
            const auto b = static_cast<unsigned char>(key[i]);
            std::uint32_t unit = 0;
            if (b == 0) {
                break; // the string's end (in an array key)
            }
            if ((b & 0x80) == 0) {
                unit = b - 1u;
                i += 1;
            } else if ((b & 0x40) == 0) {
                if (i + 2 > key.size()) {
                    return false;
                }
                unit = ((std::uint32_t{b} << 8 | static_cast<unsigned char>(key[i + 1])) & 0x3FFF) +
                       0x7F;
                i += 2;
            } else {
                if (i + 3 > key.size()) {
                    return false;
                }
                unit = (std::uint32_t{b} << 10 |
                        std::uint32_t{static_cast<unsigned char>(key[i + 1])} << 2 |
                        static_cast<unsigned char>(key[i + 2]) >> 6) &
                       0xFFFF;
                i += 3;
            }
            // Surrogates are kept as the replacement character: a key names, it is not used.
            if (unit >= 0xD800 && unit <= 0xDFFF) {
                unit = 0xFFFD;
            }
            if (unit < 0x80) {
                text += static_cast<char>(unit);
            } else if (unit < 0x800) {
                text += static_cast<char>(0xC0 | unit >> 6);
                text += static_cast<char>(0x80 | (unit & 0x3F));
            } else {
                text += static_cast<char>(0xE0 | unit >> 12);
                text += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
                text += static_cast<char>(0x80 | (unit & 0x3F));
            }
        }
        return true;
    }
    if (type == 0x10 && key.size() >= 2) {
        // A number: the double's bits big-endian (trailing zero bytes dropped), the sign bit
        // flipped for positives and every bit for negatives, so that bytes sort as numbers.
        std::uint64_t bits = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            bits = bits << 8 | (i + 1 < key.size() ? static_cast<unsigned char>(key[i + 1]) : 0);
        }
        bits = (bits & 0x8000000000000000ull) != 0 ? bits & 0x7FFFFFFFFFFFFFFFull : ~bits;
        double number = 0;
        std::memcpy(&number, &bits, sizeof number);
        char buffer[32];
        // Integers in the range a double holds exactly print as integers (the range checked
        // before the conversion, which is undefined for a double beyond it).
        if (number > -1e15 && number < 1e15 &&
            number == static_cast<double>(static_cast<long long>(number))) {
            std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(number));
        } else {
            std::snprintf(buffer, sizeof buffer, "%.17g", number);
        }
        text = buffer;
        return true;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char c : key) {
        text += kHex[static_cast<unsigned char>(c) >> 4];
        text += kHex[static_cast<unsigned char>(c) & 15];
    }
    return true;
}

} // namespace sonavire
