#include <nlohmann/json.hpp>

#include <cstdint>
#include <iomanip>
#include <ostream>

#include "inspect/MusicFile.h"
#include "inspect/MusicTags.h"
#include "inspect/zepScanext.h"
#include "program/cli/Commands.h"
#include "util/zepStream.h"
#include "util/zepText.h"

namespace sonavire::cli {
namespace {

struct TInspection {
    std::string Path;
    std::int64_t Size = 0;
    std::string SniffedExt;
    std::string Title, Artist, Album;
    bool IsWma = false;
    TWMAfile Wma;
    TMusicFacts Entry; // a browser's cache entry: what its body holds
};

// The tag reader follows the file's extension; a file whose extension is not one the default
// mask watches is judged by its content instead.
void ReadTags(TInspection& result) {
    if (ReadEntryFacts(result.Path, result.Entry)) {
        result.Title = result.Entry.Title;
        result.Artist = result.Entry.Artist;
        result.Album = result.Entry.Album;
        return;
    }
    std::string kind = ExtractFileExt(result.Path);
    if (!ExtensionInMask(result.Path, LowerCase(kDefaultMask))) {
        kind = result.SniffedExt;
    }
    result.IsWma = SameText(kind, ".wma");
    const TMusicTags tags = ReadTagsByExt(result.Path, kind, &result.Wma);
    result.Title = tags.Title;
    result.Artist = tags.Artist;
    result.Album = tags.Album;
}

void WriteJson(const TInspection& r, std::ostream& out) {
    nlohmann::ordered_json line;
    AddJsonPath(line, r.Path);
    line["size"] = r.Size;
    line["sniffed_ext"] = r.SniffedExt;
    line["title"] = r.Title;
    line["artist"] = r.Artist;
    line["album"] = r.Album;
    const TMusicFacts& e = r.Entry;
    line["entry"] = e.IsEntry() ? nlohmann::json(LayoutName(e.Entry.Layout)) : nlohmann::json();
    if (e.IsEntry()) {
        line["url"] = e.Entry.Url;
        line["content_type"] = e.Entry.ContentType;
        line["format"] = e.Format == TAudioFormat::None ? nlohmann::json()
                                                        : nlohmann::json(FormatName(e.Format));
        line["body_size"] = e.Size;
        line["complete"] = e.Complete();
    }
    if (r.IsWma) {
        line["valid"] = r.Wma.Valid;
        line["channels"] = r.Wma.ChannelCount;
        line["sample_rate"] = r.Wma.SampleRate;
        line["bitrate_kbps"] = r.Wma.BitRateKbps;
        line["duration_s"] = r.Wma.DurationSeconds;
        line["track"] = r.Wma.Track;
        line["year"] = Utf16ToUtf8(r.Wma.Year);
        line["genre"] = Utf16ToUtf8(r.Wma.Genre);
        line["comment"] = Utf16ToUtf8(r.Wma.Comment);
    }
    // File names need not be valid UTF-8 on Linux: such bytes are shown as U+FFFD, and the
    // exact name is in "path_base64".
    out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

void WriteText(const TInspection& r, std::ostream& out) {
    out << r.Path << '\n'
        << "  size:     " << r.Size << " bytes\n"
        << "  sniffed:  " << (r.SniffedExt.empty() ? "-" : r.SniffedExt) << '\n'
        << "  title:    " << r.Title << '\n'
        << "  artist:   " << r.Artist << '\n'
        << "  album:    " << r.Album << '\n';
    if (const TMusicFacts& e = r.Entry; e.IsEntry()) {
        out << "  entry:    " << LayoutName(e.Entry.Layout) << '\n'
            << "  url:      " << e.Entry.Url << '\n'
            << "  type:     " << (e.Entry.ContentType.empty() ? "-" : e.Entry.ContentType) << '\n'
            << "  format:   " << (e.Format == TAudioFormat::None ? "-" : FormatName(e.Format))
            << '\n'
            << "  body:     " << e.Size << " bytes" << (e.Complete() ? "" : ", partial") << '\n';
    }
    if (r.IsWma) {
        out << "  valid:    " << (r.Wma.Valid ? "yes" : "no") << '\n'
            << "  stream:   " << int{r.Wma.ChannelCount} << " ch, " << r.Wma.SampleRate
            << " Hz, " << r.Wma.BitRateKbps << " kbit/s\n"
            << "  duration: " << std::fixed << std::setprecision(1) << r.Wma.DurationSeconds
            << " s\n"
            << "  track:    " << r.Wma.Track << '\n'
            << "  year:     " << Utf16ToUtf8(r.Wma.Year) << '\n'
            << "  genre:    " << Utf16ToUtf8(r.Wma.Genre) << '\n'
            << "  comment:  " << Utf16ToUtf8(r.Wma.Comment) << '\n';
    }
}

} // namespace

int Inspect(const std::vector<std::string>& files, bool json, std::ostream& out,
            std::ostream& err) {
    int status = kExitOk;
    for (const std::string& path : files) {
        TInspection result;
        result.Path = path;
        TFileStream stream;
        if (stream.Open(path)) {
            result.Size = stream.Size();
            stream.Close();
            result.SniffedExt = ScanExt(path);
            ReadTags(result);
        } else if (ReadEntryFacts(path, result.Entry)) {
            // A resource inside a file ("container#id"): its size is the body bytes it holds.
            result.Size = result.Entry.Entry.StoredSize();
            result.Title = result.Entry.Title;
            result.Artist = result.Entry.Artist;
            result.Album = result.Entry.Album;
        } else {
            err << "sonavire-cli: cannot read " << path << ": " << stream.ErrorText() << '\n';
            status = kExitUnreadable;
            continue;
        }
        if (json) {
            WriteJson(result, out);
        } else {
            WriteText(result, out);
        }
    }
    out.flush();
    return status;
}

} // namespace sonavire::cli
