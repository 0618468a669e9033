#include "inspect/WMAfile.h"

#include "inspect/AsfObjects.h"
#include "util/zepStream.h"
#include "util/zepText.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>

namespace sonavire {
namespace {

// Text fields longer than this many UTF-16 units are cut.
constexpr std::size_t kMaxFieldUnits = 250;

struct TagData {
    std::u16string Title, Artist, Album, Track, Year, Genre, Comment;
};

struct FileData {
    std::int64_t FileSize = 0; // the whole size: a file of 2 GiB or more keeps a positive size
    std::int32_t MaxBitRate = 0;
    std::uint16_t ChannelCount = 0;
    std::int32_t SampleRate = 0;
    std::int32_t ByteRate = 0;
    TagData Tag;
};

// Extended content descriptor names (upper-cased) and the tag field each fills.
struct TDescriptorName {
    std::string_view Name;
    std::u16string TagData::*Field;
};
constexpr std::array<TDescriptorName, 7> kDescriptorNames{{
    {"WM/TITLE", &TagData::Title},
    {"WM/AUTHOR", &TagData::Artist},
    {"WM/ALBUMTITLE", &TagData::Album},
    {"WM/TRACK", &TagData::Track},
    {"WM/YEAR", &TagData::Year},
    {"WM/GENRE", &TagData::Genre},
    {"WM/DESCRIPTION", &TagData::Comment},
}};

// A header read stops at the first failed read; every routine reports it through its result.
class THeaderReader {
public:
    explicit THeaderReader(TStreamReader& in) : in_(in) {}

    bool ReadHeader(FileData& data);

private:
    bool ReadObject(TAsfObjectKind kind, FileData& data);
    // True when `bytes` more bytes lie inside the current object. The text fields and
    // descriptors of a tag object must: one that would reach past the object's end is damaged
    // and ends that object, so a header costs time in proportion to its size however many
    // fields its objects claim.
    bool Fits(std::int64_t bytes) const { return bytes <= objectEnd_ - in_.Position(); }
    bool ReadContentDescription(TagData& tag);
    bool ReadExtendedContent(TagData& tag);
    bool ReadUtf16Field(std::uint16_t length, std::u16string& text);
    bool ReadI32(std::int32_t& value) {
        std::uint32_t raw = 0;
        const bool ok = in_.ReadU32(raw);
        value = static_cast<std::int32_t>(raw);
        return ok;
    }

    TStreamReader& in_;
    std::int64_t objectEnd_ = 0; // where the object being read ends, by its stated size
};

bool THeaderReader::ReadHeader(FileData& data) {
    TAsfGuid guid{};
    if (in_.Size() < static_cast<std::int64_t>(guid.size())) {
        return true; // too short to be ASF: nothing parsed
    }
    if (!in_.Read(guid.data(), guid.size())) {
        return false;
    }
    if (AsfObjectKindOf(guid) != TAsfObjectKind::Header) {
        return true;
    }
    std::uint32_t objectCount = 0;
    in_.Skip(8); // the header's 64-bit size
    if (!in_.ReadU32(objectCount)) {
        return false;
    }
    // The objects as many as the header says, each where the one before it ends. A size that
    // cannot even cover an object's own header means the header is damaged: what was read is
    // kept.
    bool readFailed = false;
    const TAsfWalkEnd end = WalkAsfObjects(
        [this](std::int64_t offset, void* buffer, std::size_t count) {
            in_.Seek(offset);
            return in_.Read(buffer, count);
        },
        kAsfHeaderObjectSize, std::numeric_limits<std::int64_t>::max(), objectCount,
        [&](const TAsfObject& object) {
            objectEnd_ = object.End();
            in_.Seek(object.Start + kAsfObjectHeaderSize);
            readFailed = !ReadObject(object.Kind, data);
            return !readFailed;
        });
    return !readFailed && end != TAsfWalkEnd::ReadError;
}

bool THeaderReader::ReadObject(TAsfObjectKind kind, FileData& data) {
    // Entered just after the object's GUID and size (offset 24).
    switch (kind) {
    case TAsfObjectKind::FileProperties:
        in_.Skip(76);
        return ReadI32(data.MaxBitRate); // at offset 100: the maximum bit rate
    case TAsfObjectKind::StreamProperties:
        // At offset 80, in the audio format record: channels, samples and bytes per second.
        in_.Skip(56);
        return in_.ReadU16(data.ChannelCount) && ReadI32(data.SampleRate) && ReadI32(data.ByteRate);
    case TAsfObjectKind::ContentDescription:
        return ReadContentDescription(data.Tag);
    case TAsfObjectKind::ExtendedContentDescription:
        return ReadExtendedContent(data.Tag);
    default:
        return true;
    }
}

bool THeaderReader::ReadContentDescription(TagData& tag) {
    std::array<std::uint16_t, 5> lengths{}; // title, author, copyright, description, rating
    if (!Fits(10)) {                        // the five lengths
        return true;
    }
    for (std::uint16_t& length : lengths) {
        if (!in_.ReadU16(length)) {
            return false;
        }
    }
    std::array<std::u16string*, 5> targets{&tag.Title, &tag.Artist, nullptr, &tag.Comment, nullptr};
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        std::u16string text;
        if (lengths[i] == 0) {
            continue;
        }
        if (!Fits(lengths[i])) {
            return true; // this field and those after it are not inside the object
        }
        if (!ReadUtf16Field(lengths[i], text)) {
            return false;
        }
        if (targets[i] != nullptr) {
            *targets[i] = std::move(text);
        }
    }
    return true;
}

bool THeaderReader::ReadExtendedContent(TagData& tag) {
    std::uint16_t count = 0;
    if (!Fits(2)) {
        return true;
    }
    if (!in_.ReadU16(count)) {
        return false;
    }
    for (std::uint16_t i = 0; i < count; ++i) {
        std::uint16_t nameLength = 0;
        std::uint16_t valueType = 0;
        std::uint16_t valueLength = 0;
        std::u16string name;
        std::u16string value;
        // A descriptor that does not fit inside its object ends the object's list.
        if (!Fits(2)) {
            return true;
        }
        if (!in_.ReadU16(nameLength)) {
            return false;
        }
        if (!Fits(std::int64_t{nameLength} + 4)) {
            return true;
        }
        if (!ReadUtf16Field(nameLength, name) || !in_.ReadU16(valueType) ||
            !in_.ReadU16(valueLength)) {
            return false;
        }
        if (!Fits(valueLength)) {
            return true;
        }
        if (valueType == 0) { // a UTF-16 string
            if (!ReadUtf16Field(valueLength, value)) {
                return false;
            }
        } else {
            in_.Skip(valueLength); // no text value: a matching field receives empty text
        }
        const std::string key = UpperCase(Utf16ToUtf8(Trim(name)));
        for (const TDescriptorName& entry : kDescriptorNames) {
            if (key == entry.Name) {
                tag.*entry.Field = std::move(value);
                break;
            }
        }
    }
    return true;
}

bool THeaderReader::ReadUtf16Field(std::uint16_t length, std::u16string& text) {
    const std::size_t units = std::min<std::size_t>(length / 2, kMaxFieldUnits);
    std::array<unsigned char, kMaxFieldUnits * 2> bytes{};
    if (!in_.Read(bytes.data(), units * 2)) {
        return false;
    }
    text.resize(units);
    for (std::size_t k = 0; k < units; ++k) {
        text[k] = static_cast<char16_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8));
    }
    in_.Skip(static_cast<std::int64_t>(length - units * 2));
    return true;
}

bool IsPlausible(const FileData& data) {
    return data.MaxBitRate > 0 && data.MaxBitRate < 320000 &&
           (data.ChannelCount == 1 || data.ChannelCount == 2) && data.SampleRate >= 8000 &&
           data.SampleRate <= 96000 && data.ByteRate > 0 && data.ByteRate < 40000;
}

// The decimal value of the whole text (an optional sign, then digits), or 0.
std::int32_t TrackNumber(const std::u16string& text) {
    std::string ascii = Utf16ToUtf8(text);
    const char* first = ascii.data();
    const char* last = first + ascii.size();
    if (first != last && *first == '+') {
        ++first;
        if (first != last && *first == '-') {
            return 0;
        }
    }
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    return (error == std::errc() && end == last) ? value : 0;
}

bool ReadHeader(const std::string& fileName, FileData& data) {
    TFileStream stream;
    if (!stream.Open(fileName, TFileStream::TShare::DenyWrite)) {
        return false;
    }
    const std::int64_t size = stream.Size();
    if (size < 0) {
        return false;
    }
    data.FileSize = size;
    TStreamReader in(stream);
    return THeaderReader(in).ReadHeader(data);
}

} // namespace

void TWMAfile::Reset() {
    *this = TWMAfile();
}

bool TWMAfile::Load(const std::string& fileName) {
    try {
        Reset();
        FileData data;
        const bool ok = ReadHeader(fileName, data);
        if (ok && IsPlausible(data)) {
            Valid = true;
            FileSize = data.FileSize;
            ChannelCount = static_cast<std::uint8_t>(data.ChannelCount);
            SampleRate = data.SampleRate;
            // Formed in 64 bits: files of 256 MiB and more would overflow 32.
            DurationSeconds = static_cast<double>(data.FileSize * 8) / data.MaxBitRate;
            BitRateKbps = data.ByteRate * 8 / 1000;
            Title = Trim(data.Tag.Title);
            Artist = Trim(data.Tag.Artist);
            Album = Trim(data.Tag.Album);
            Track = TrackNumber(Trim(data.Tag.Track));
            Year = Trim(data.Tag.Year);
            Genre = Trim(data.Tag.Genre);
            Comment = Trim(data.Tag.Comment);
        }
        return ok;
    } catch (...) {
        Reset();
        return false;
    }
}

} // namespace sonavire
