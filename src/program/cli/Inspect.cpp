#include "inspect/MusicFacts.h"
#include "inspect/MusicTags.h"
#include "program/cli/Commands.h"
#include "program/cli/ReadablePath.h"
#include "util/zepText.h"

#include <cstdint>
#include <iomanip>
#include <nlohmann/json.hpp>
#include <ostream>

namespace sonavire::cli {
namespace {

struct TInspection {
    std::string Path;
    std::int64_t Size = 0;
    std::string SniffedExt;
    TMusicTags Tags;
    bool IsWma = false;
    TWMAfile Wma;
    TMusicFacts Entry; // a browser's cache entry: what its body holds
};

// The tag reader follows the file's extension; a file whose extension is not one the default
// mask watches is judged by its content instead.
void ReadTags(TInspection& result) {
    if (ReadEntryFacts(result.Path, result.Entry)) {
        result.Tags = result.Entry.Tags;
        return;
    }
    std::string kind;
    result.Tags = ReadPlainTags(result.Path, LowerCase(kDefaultMask), &kind, &result.Wma);
    result.IsWma = SameText(kind, ".wma");
}

void WriteJson(const TInspection& r, std::ostream& out) {
    nlohmann::ordered_json line;
    AddJsonPath(line, r.Path);
    line["size"] = r.Size;
    line["sniffed_ext"] = r.SniffedExt;
    line["title"] = r.Tags.Title;
    line["artist"] = r.Tags.Artist;
    line["album"] = r.Tags.Album;
    const TMusicFacts& e = r.Entry;
    line["entry"] = e.IsEntry() ? nlohmann::json(LayoutName(e.Entry.Layout)) : nlohmann::json();
    if (e.IsEntry()) {
        line["url"] = e.Entry.Url;
        line["content_type"] = e.Entry.ContentType;
        line["format"] = e.Format == TAudioFormat::None ? nlohmann::json()
                                                        : nlohmann::json(FormatName(e.Format));
        line["body_size"] = e.Size;
        line["complete"] = e.Complete();
        if (e.IsStream()) {
            line["stream"] = StreamKindName(e.Stream.Kind);
            if (e.Stream.Kind == TStreamKind::Pieces) {
                // Slots: the cached pieces joined, and one for each gap and a missing tail.
                line["pieces"] = e.Stream.Segments.size();
                line["pieces_present"] = e.Stream.SegmentsPresent;
            } else {
                line["segments"] = e.Stream.Segments.size();
                line["segments_present"] = e.Stream.SegmentsPresent;
                line["encrypted"] = e.Stream.Encrypted;
            }
        }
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
        << "  title:    " << r.Tags.Title << '\n'
        << "  artist:   " << r.Tags.Artist << '\n'
        << "  album:    " << r.Tags.Album << '\n';
    if (const TMusicFacts& e = r.Entry; e.IsEntry()) {
        out << "  entry:    " << LayoutName(e.Entry.Layout) << '\n'
            << "  url:      " << e.Entry.Url << '\n'
            << "  type:     " << (e.Entry.ContentType.empty() ? "-" : e.Entry.ContentType) << '\n'
            << "  format:   " << (e.Format == TAudioFormat::None ? "-" : FormatName(e.Format))
            << '\n'
            << "  body:     " << e.Size << " bytes" << (e.Complete() ? "" : ", partial") << '\n';
        if (e.IsStream()) {
            out << "  stream:   " << StreamKindName(e.Stream.Kind) << ", "
                << e.Stream.SegmentsPresent << " of " << e.Stream.Segments.size()
                << (e.Stream.Kind == TStreamKind::Pieces ? " pieces cached" : " segments cached")
                << (e.Stream.Encrypted ? ", encrypted" : "") << '\n';
        }
    }
    if (r.IsWma) {
        out << "  valid:    " << (r.Wma.Valid ? "yes" : "no") << '\n'
            << "  stream:   " << int{r.Wma.ChannelCount} << " ch, " << r.Wma.SampleRate << " Hz, "
            << r.Wma.BitRateKbps << " kbit/s\n"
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
        // A resource inside a file ("container#id") has its body's size.
        if (TError why; !ReadablePath(path, result.Size, why)) {
            err << "sonavire-cli: cannot read " << path << ": " << why.Why() << '\n';
            status = kExitUnreadable;
            continue;
        }
        result.SniffedExt = SniffedExt(path);
        ReadTags(result);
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
