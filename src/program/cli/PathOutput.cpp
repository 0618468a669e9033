#include "program/cli/PathOutput.h"

#include "util/zepText.h"

#include <nlohmann/json.hpp>
#include <ostream>

namespace sonavire::cli {

std::string Base64(std::string_view bytes) {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        }
        for (std::size_t k = 0; k < 4; ++k) {
            text += k <= n ? kDigits[(group >> (18 - 6 * k)) & 0x3F] : '=';
        }
    }
    return text;
}

bool NeedsRawPath(std::string_view path) {
    return !IsValidUtf8(path);
}

bool WritePath(std::ostream& out, const std::string& path, TPathFormat format, bool flush) {
    switch (format) {
    case TPathFormat::Lines:
        out << path << '\n';
        break;
    case TPathFormat::Null:
        out << path << '\0';
        break;
    case TPathFormat::Json: {
        nlohmann::ordered_json line;
        AddJsonPath(line, path);
        out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        break;
    }
    }
    if (flush) {
        out.flush();
    }
    return static_cast<bool>(out);
}

} // namespace sonavire::cli
