// Builds ASF (WMA) headers byte by byte, for tests that need tags or crafted objects.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace sonavire::test {

inline constexpr unsigned char kHeader[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                              0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
inline constexpr unsigned char kFileProps[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                                 0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
inline constexpr unsigned char kStreamProps[16] = {0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11,
                                                   0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
inline constexpr unsigned char kContentDesc[16] = {0x33, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                                   0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
inline constexpr unsigned char kExtContentDesc[16] = {
    0x40, 0xA4, 0xD0, 0xD2, 0x07, 0xE3, 0xD2, 0x11, 0x97, 0xF0, 0x00, 0xA0, 0xC9, 0x5E, 0xA8, 0x50};

inline std::string Le(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) {
        out += static_cast<char>(value >> (8 * i));
    }
    return out;
}

inline std::string Guid(const unsigned char (&guid)[16]) {
    return std::string(reinterpret_cast<const char*>(guid), 16);
}

// UTF-16LE text with a terminating zero unit, as ASF writers store it.
inline std::string Utf16z(std::u16string_view text) {
    std::string out;
    for (char16_t unit : text) {
        out += Le(unit, 2);
    }
    return out + Le(0, 2);
}

// Builds an ASF header from objects; the stated object count can be overridden.
class TAsf {
public:
    TAsf& Object(const unsigned char (&guid)[16], const std::string& body,
                 std::int64_t statedSize = -1) {
        const std::uint64_t size =
            statedSize >= 0 ? static_cast<std::uint64_t>(statedSize) : 24 + body.size();
        objects_ += Guid(guid) + Le(size, 8) + body;
        ++count_;
        return *this;
    }
    TAsf& FileProps(std::uint32_t maxBitRate) {
        return Object(kFileProps, std::string(76, '\0') + Le(maxBitRate, 4));
    }
    TAsf& StreamProps(std::uint16_t channels, std::uint32_t sampleRate, std::uint32_t byteRate) {
        return Object(kStreamProps, std::string(54, '\0') + Le(0x161, 2) + Le(channels, 2) +
                                        Le(sampleRate, 4) + Le(byteRate, 4) + Le(0, 6));
    }
    TAsf& Audio() { return FileProps(128000).StreamProps(2, 44100, 16000); }
    static std::string ContentBody(std::u16string_view title, std::u16string_view author,
                                   std::u16string_view description = u"") {
        const std::string fields[5] = {Utf16z(title), Utf16z(author), "", Utf16z(description), ""};
        std::string body;
        for (const std::string& f : fields) {
            body += Le(f.size(), 2);
        }
        for (const std::string& f : fields) {
            body += f;
        }
        return body;
    }
    TAsf& Content(std::u16string_view title, std::u16string_view author,
                  std::u16string_view description = u"") {
        return Object(kContentDesc, ContentBody(title, author, description));
    }
    struct TDescriptor {
        std::u16string Name;
        std::uint16_t Type;
        std::string Value;
    };
    static std::string ExtendedBody(std::initializer_list<TDescriptor> descriptors) {
        std::string body = Le(descriptors.size(), 2);
        for (const TDescriptor& d : descriptors) {
            const std::string name = Utf16z(d.Name);
            body += Le(name.size(), 2) + name + Le(d.Type, 2) + Le(d.Value.size(), 2) + d.Value;
        }
        return body;
    }
    TAsf& Extended(std::initializer_list<TDescriptor> descriptors) {
        return Object(kExtContentDesc, ExtendedBody(descriptors));
    }
    std::string Bytes(std::int64_t statedCount = -1) const {
        const std::uint32_t n = statedCount >= 0 ? static_cast<std::uint32_t>(statedCount) : count_;
        return Guid(kHeader) + Le(30 + objects_.size(), 8) + Le(n, 4) + "\x01\x02" + objects_;
    }

private:
    std::string objects_;
    std::uint32_t count_ = 0;
};

} // namespace sonavire::test
