#include "media/Codecs.h"

#include "util/zepText.h"

#include <array>
#include <string>

namespace sonavire {
namespace {

struct TFormatRow {
    TAudioFormat Format;
    std::string_view Name;
    std::string_view Extension;
};

constexpr std::array<TFormatRow, 9> kFormats = {{
    {TAudioFormat::Mp3, "mp3", ".mp3"},
    {TAudioFormat::Aac, "aac", ".aac"},
    {TAudioFormat::Mp4, "m4a", ".m4a"},
    {TAudioFormat::OggVorbis, "ogg-vorbis", ".ogg"},
    {TAudioFormat::OggOpus, "ogg-opus", ".opus"},
    {TAudioFormat::Flac, "flac", ".flac"},
    {TAudioFormat::WebM, "webm", ".webm"},
    {TAudioFormat::Wav, "wav", ".wav"},
    {TAudioFormat::Wma, "wma", ".wma"},
}};

const TFormatRow* FormatRow(TAudioFormat format) {
    for (const TFormatRow& row : kFormats) {
        if (row.Format == format) {
            return &row;
        }
    }
    return nullptr;
}

struct TContentType {
    std::string_view Name;
    TAudioFormat Format;
};

constexpr std::array<TContentType, 26> kContentTypes = {{
    {"audio/mpeg", TAudioFormat::Mp3},         {"audio/mp3", TAudioFormat::Mp3},
    {"audio/mpeg3", TAudioFormat::Mp3},        {"audio/x-mpeg", TAudioFormat::Mp3},
    {"audio/x-mp3", TAudioFormat::Mp3},        {"audio/x-mpeg-3", TAudioFormat::Mp3},
    {"audio/aac", TAudioFormat::Aac},          {"audio/aacp", TAudioFormat::Aac},
    {"audio/x-aac", TAudioFormat::Aac},        {"audio/mp4", TAudioFormat::Mp4},
    {"audio/m4a", TAudioFormat::Mp4},          {"audio/x-m4a", TAudioFormat::Mp4},
    {"audio/ogg", TAudioFormat::OggVorbis},    {"audio/x-ogg", TAudioFormat::OggVorbis},
    {"audio/vorbis", TAudioFormat::OggVorbis}, {"audio/opus", TAudioFormat::OggOpus},
    {"audio/flac", TAudioFormat::Flac},        {"audio/x-flac", TAudioFormat::Flac},
    {"audio/webm", TAudioFormat::WebM},        {"audio/x-matroska", TAudioFormat::WebM},
    {"audio/wav", TAudioFormat::Wav},          {"audio/x-wav", TAudioFormat::Wav},
    {"audio/wave", TAudioFormat::Wav},         {"audio/vnd.wave", TAudioFormat::Wav},
    {"audio/x-pn-wav", TAudioFormat::Wav},     {"audio/x-ms-wma", TAudioFormat::Wma},
}};

} // namespace

std::string_view FormatExtension(TAudioFormat format) {
    const TFormatRow* row = FormatRow(format);
    return row != nullptr ? row->Extension : std::string_view();
}

std::string_view FormatName(TAudioFormat format) {
    const TFormatRow* row = FormatRow(format);
    return row != nullptr ? row->Name : std::string_view();
}

TAudioFormat FormatFromContentType(std::string_view contentType) {
    const std::size_t semicolon = contentType.find(';');
    const std::string type = LowerCase(Trim(contentType.substr(0, semicolon)));
    const std::string parameters = semicolon == std::string_view::npos
                                       ? std::string()
                                       : LowerCase(contentType.substr(semicolon));
    for (const TContentType& t : kContentTypes) {
        if (type == t.Name) {
            if (t.Format == TAudioFormat::OggVorbis &&
                parameters.find("opus") != std::string::npos) {
                return TAudioFormat::OggOpus;
            }
            return t.Format;
        }
    }
    return TAudioFormat::None;
}

TAudioFormat FramesFormat(TAudioCodec codec) {
    switch (codec) {
    case TAudioCodec::Aac:
        return TAudioFormat::Aac;
    case TAudioCodec::Mp3:
        return TAudioFormat::Mp3;
    default:
        return TAudioFormat::None;
    }
}

std::string_view CodecName(TAudioCodec codec) {
    switch (codec) {
    case TAudioCodec::Aac:
        return "aac";
    case TAudioCodec::Mp3:
        return "mp3";
    case TAudioCodec::Opus:
        return "opus";
    case TAudioCodec::Vorbis:
        return "vorbis";
    case TAudioCodec::Flac:
        return "flac";
    case TAudioCodec::Other:
        return "other";
    case TAudioCodec::Unknown:
        break;
    }
    return "unknown";
}

} // namespace sonavire
