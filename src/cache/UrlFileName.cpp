#include "cache/UrlFileName.h"

#include "util/zepText.h"

#include <array>

namespace sonavire {
namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string PercentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
            HexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

bool IsUnsafe(unsigned char c) {
    return c < 0x20 || c == 0x7f || c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' ||
           c == '"' || c == '<' || c == '>' || c == '|';
}

bool IsDeviceName(std::string_view name) {
    const std::string stem = UpperCase(name.substr(0, name.find('.')));
    static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
    for (std::string_view device : kPlain) {
        if (stem == device) {
            return true;
        }
    }
    return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
           stem[3] >= '1' && stem[3] <= '9';
}

// Cuts `text` to at most `bytes` bytes without splitting a UTF-8 sequence.
std::string_view CutUtf8(std::string_view text, std::size_t bytes) {
    if (text.size() <= bytes) {
        return text;
    }
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

} // namespace

std::string FileNameFromUrl(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) {
        return {};
    }
    const std::size_t pathStart = url.find('/', schemeEnd + 3);
    if (pathStart == std::string_view::npos) {
        return {};
    }
    const std::string_view path = url.substr(pathStart);
    std::string name = AnsiToUtf8(PercentDecode(path.substr(path.rfind('/') + 1)));
    for (char& c : name) {
        if (IsUnsafe(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    const std::size_t first = name.find_first_not_of(". ");
    if (first == std::string::npos) {
        return {};
    }
    name.erase(0, first);
    const std::size_t last = name.find_last_not_of(". ");
    name.erase(last + 1);
    if (IsDeviceName(name)) {
        name = "_" + name;
    }
    if (name.size() > kMaxUrlFileName) {
        const std::size_t dot = name.rfind('.');
        const std::string_view ext =
            dot != std::string::npos && name.size() - dot <= 16 ? std::string_view(name).substr(dot)
                                                                : std::string_view{};
        std::string cut(CutUtf8(std::string_view(name).substr(0, name.size() - ext.size()),
                                kMaxUrlFileName - ext.size()));
        cut += ext;
        name = std::move(cut);
    }
    return name;
}

} // namespace sonavire
