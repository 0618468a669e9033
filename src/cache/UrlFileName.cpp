#include "cache/UrlFileName.h"

#include "util/zepText.h"

namespace sonavire {
namespace {

std::string PercentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 &&
            HexDigitValue(text[i + 2]) >= 0) {
            out.push_back(
                static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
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
        if (IsUnsafeNameChar(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    name = TrimDotsAndSpaces(name);
    if (name.empty()) {
        return {};
    }
    if (IsDeviceName(name)) {
        name = "_" + name;
    }
    if (name.size() > kMaxUrlFileName) {
        const std::size_t dot = name.rfind('.');
        const std::string_view ext = dot != std::string::npos && name.size() - dot <= 16
                                         ? std::string_view(name).substr(dot)
                                         : std::string_view{};
        std::string cut(CutUtf8(std::string_view(name).substr(0, name.size() - ext.size()),
                                kMaxUrlFileName - ext.size()));
        cut += ext;
        name = std::move(cut);
    }
    return name;
}

} // namespace sonavire
