#include "stream/DashManifest.h"

#include "cache/HttpHeaders.h"
#include "stream/StreamUrl.h"
#include "stream/XmlReader.h"
#include "util/zepText.h"

#include <charconv>
#include <cmath>

namespace sonavire {
namespace {

std::string Attr(const TXmlElement* element, std::string_view name) {
    if (element == nullptr) {
        return {};
    }
    const std::string* value = element->Attribute(name);
    return value != nullptr ? *value : std::string();
}

// A non-negative integer attribute, or `fallback` when absent or damaged.
std::int64_t IntAttr(const TXmlElement* element, std::string_view name, std::int64_t fallback) {
    const std::string* value = element != nullptr ? element->Attribute(name) : nullptr;
    if (value == nullptr) {
        return fallback;
    }
    const std::int64_t parsed = ParseDecimal(*value);
    return parsed >= 0 ? parsed : fallback;
}

// "first-last" (a byte range of DASH's @range / @mediaRange).
bool ParseDashRange(std::string_view text, TByteRange& range) {
    const std::size_t dash = text.find('-');
    if (dash == std::string_view::npos) {
        return false;
    }
    const std::int64_t first = ParseDecimal(text.substr(0, dash));
    const std::int64_t last = ParseDecimal(text.substr(dash + 1));
    if (first < 0 || last < first) {
        return false;
    }
    range = {first, last - first + 1};
    return true;
}

// The first BaseURL child of `element` resolved against `base`, else `base`.
std::string BaseOf(const TXmlElement& element, const std::string& base) {
    const TXmlElement* child = element.Child("BaseURL");
    if (child == nullptr) {
        return base;
    }
    const std::string resolved = ResolveUrl(base, TrimView(child->Text));
    return resolved.empty() ? base : resolved;
}

// The segment description in force for a representation: the elements of each level, inner
// levels overriding outer ones attribute by attribute.
struct TSegmentInfo {
    std::vector<const TXmlElement*> Templates; // outermost first
    std::vector<const TXmlElement*> Lists;
    std::vector<const TXmlElement*> Bases;

    void Take(const TXmlElement& level) {
        if (const TXmlElement* e = level.Child("SegmentTemplate")) {
            Templates.push_back(e);
        }
        if (const TXmlElement* e = level.Child("SegmentList")) {
            Lists.push_back(e);
        }
        if (const TXmlElement* e = level.Child("SegmentBase")) {
            Bases.push_back(e);
        }
    }

    // The innermost value of an attribute among `levels`, or nullptr.
    static const std::string* Find(const std::vector<const TXmlElement*>& levels,
                                   std::string_view name) {
        for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
            if (const std::string* value = (*it)->Attribute(name)) {
                return value;
            }
        }
        return nullptr;
    }
    static const TXmlElement* FindChild(const std::vector<const TXmlElement*>& levels,
                                        std::string_view name) {
        for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
            if (const TXmlElement* child = (*it)->Child(name)) {
                return child;
            }
        }
        return nullptr;
    }
    static std::int64_t FindInt(const std::vector<const TXmlElement*>& levels,
                                std::string_view name, std::int64_t fallback) {
        const std::string* value = Find(levels, name);
        if (value == nullptr) {
            return fallback;
        }
        const std::int64_t parsed = ParseDecimal(*value);
        return parsed >= 0 ? parsed : fallback;
    }
};

class TBuilder {
public:
    TBuilder(TDashManifest& manifest) : manifest_(manifest) {}

    void Warn(const std::string& what) {
        if (manifest_.Warning.size() < 1000) {
            if (!manifest_.Warning.empty()) {
                manifest_.Warning += "; ";
            }
            manifest_.Warning += what;
        }
    }

    // Room for one more segment; false (and the manifest cut) past the caps: the segments, and
    // the bytes of their URLs (however long a template makes each, one manifest's description
    // stays within kMaxStreamUrlBytes of them).
    bool Room() {
        if (segments_ >= kMaxPlaylistSegments || urlBytes_ >= kMaxStreamUrlBytes) {
            manifest_.Cut = true;
            return false;
        }
        ++segments_;
        return true;
    }

    // Fills the representation's segments; false when they cannot be worked out.
    bool Segments(TDashRepresentation& rep, const TSegmentInfo& info, const std::string& base,
                  double periodDuration) {
        if (!info.Templates.empty()) {
            return FromTemplate(rep, info.Templates, base, periodDuration);
        }
        if (!info.Lists.empty()) {
            return FromList(rep, info.Lists, base);
        }
        // SegmentBase or nothing: the whole file is one segment, its header included.
        if (!Room()) {
            return true;
        }
        rep.Segments.push_back({base, {}, 0, periodDuration});
        urlBytes_ += base.size();
        return true;
    }

private:
    bool FromTemplate(TDashRepresentation& rep, const std::vector<const TXmlElement*>& levels,
                      const std::string& base, double periodDuration) {
        const std::int64_t timescale =
            std::max<std::int64_t>(TSegmentInfo::FindInt(levels, "timescale", 1), 1);
        const std::int64_t startNumber = TSegmentInfo::FindInt(levels, "startNumber", 1);
        const std::int64_t offset = TSegmentInfo::FindInt(levels, "presentationTimeOffset", 0);
        const std::string* media = TSegmentInfo::Find(levels, "media");
        if (media == nullptr) {
            Warn("representation " + rep.Id + ": a SegmentTemplate without media");
            return false;
        }
        std::string filled;
        if (const std::string* init = TSegmentInfo::Find(levels, "initialization")) {
            if (!FillDashTemplate(*init, rep.Id, 0, 0, rep.Bandwidth, filled)) {
                Warn("representation " + rep.Id + ": a damaged initialization template");
                return false;
            }
            rep.HasInit = true;
            rep.Init.Url = ResolveUrl(base, filled);
        }
        auto add = [&](std::int64_t number, std::int64_t time, std::int64_t duration) {
            if (!FillDashTemplate(*media, rep.Id, number, time, rep.Bandwidth, filled)) {
                Warn("representation " + rep.Id + ": a damaged media template");
                return false;
            }
            TDashSegment segment;
            segment.Url = ResolveUrl(base, filled);
            segment.Start = static_cast<double>(time - offset) / static_cast<double>(timescale);
            segment.Duration = static_cast<double>(duration) / static_cast<double>(timescale);
            urlBytes_ += segment.Url.size();
            rep.Segments.push_back(std::move(segment));
            return true;
        };
        // The end of the period in the template's time units.
        const bool knownEnd = periodDuration > 0;
        const double endTime =
            static_cast<double>(offset) + periodDuration * static_cast<double>(timescale);

        if (const TXmlElement* timeline = TSegmentInfo::FindChild(levels, "SegmentTimeline")) {
            std::int64_t time = offset;
            std::int64_t number = startNumber;
            const auto& entries = timeline->Children;
            for (std::size_t i = 0; i < entries.size(); ++i) {
                const TXmlElement& s = entries[i];
                if (s.Name != "S") {
                    continue;
                }
                time = IntAttr(&s, "t", time);
                const std::int64_t d = IntAttr(&s, "d", -1);
                if (d <= 0) {
                    Warn("representation " + rep.Id + ": an S without a duration");
                    return false;
                }
                std::int64_t repeat = 0;
                bool untilNext = false;
                if (const std::string* r = s.Attribute("r")) {
                    if (TrimView(*r) == "-1") {
                        untilNext = true;
                    } else {
                        repeat = ParseDecimal(*r);
                        if (repeat < 0) {
                            Warn("representation " + rep.Id + ": a damaged S@r read as 0");
                            repeat = 0;
                        }
                    }
                }
                // An r of -1 repeats up to the next S's start, else up to the period's end.
                std::int64_t limit = -1;
                if (untilNext) {
                    for (std::size_t j = i + 1; j < entries.size() && limit < 0; ++j) {
                        if (entries[j].Name == "S") {
                            limit = IntAttr(&entries[j], "t", -1);
                        }
                    }
                    if (limit < 0 && knownEnd) {
                        limit = endTime >= 9e18
                                    ? INT64_MAX
                                    : static_cast<std::int64_t>(std::ceil(endTime - 1e-6));
                    }
                    if (limit < 0) {
                        Warn("representation " + rep.Id +
                             ": S@r=-1 with no end known: one segment taken");
                        repeat = 0;
                        untilNext = false;
                    }
                }
                for (std::int64_t k = 0; untilNext ? time < limit : k <= repeat; ++k) {
                    if (!Room()) {
                        return true;
                    }
                    if (!add(number, time, d)) {
                        return false;
                    }
                    ++number;
                    if (time > INT64_MAX - d || number == INT64_MAX) {
                        return false;
                    }
                    time += d;
                }
            }
            return true;
        }

        const std::int64_t duration = TSegmentInfo::FindInt(levels, "duration", -1);
        if (duration <= 0) {
            Warn("representation " + rep.Id +
                 ": a SegmentTemplate with neither a duration "
                 "nor a SegmentTimeline");
            return false;
        }
        if (!knownEnd) {
            Warn("representation " + rep.Id + ": a SegmentTemplate of unknown length (live)");
            return false;
        }
        const double count = std::ceil(
            periodDuration * static_cast<double>(timescale) / static_cast<double>(duration) - 1e-9);
        for (std::int64_t k = 0; static_cast<double>(k) < count; ++k) {
            if (k > (INT64_MAX - offset) / duration - 1 || startNumber > INT64_MAX - k) {
                break; // times past what 63 bits hold: nothing real
            }
            if (!Room()) {
                return true;
            }
            if (!add(startNumber + k, offset + k * duration, duration)) {
                return false;
            }
        }
        return true;
    }

    bool FromList(TDashRepresentation& rep, const std::vector<const TXmlElement*>& levels,
                  const std::string& base) {
        const std::int64_t timescale =
            std::max<std::int64_t>(TSegmentInfo::FindInt(levels, "timescale", 1), 1);
        const std::int64_t duration = TSegmentInfo::FindInt(levels, "duration", 0);
        if (const TXmlElement* init = TSegmentInfo::FindChild(levels, "Initialization")) {
            rep.HasInit = true;
            const std::string source = Attr(init, "sourceURL");
            rep.Init.Url = source.empty() ? base : ResolveUrl(base, source);
            const std::string range = Attr(init, "range");
            if (!range.empty() && !ParseDashRange(range, rep.Init.Range)) {
                Warn("representation " + rep.Id + ": a damaged Initialization@range");
                return false;
            }
        }
        // The SegmentURLs of the innermost list that has any.
        const TXmlElement* list = nullptr;
        for (auto it = levels.rbegin(); it != levels.rend() && list == nullptr; ++it) {
            if ((*it)->Child("SegmentURL") != nullptr) {
                list = *it;
            }
        }
        if (list == nullptr) {
            Warn("representation " + rep.Id + ": a SegmentList without SegmentURL");
            return false;
        }
        double start = 0;
        const double seconds = static_cast<double>(duration) / static_cast<double>(timescale);
        for (const TXmlElement& child : list->Children) {
            if (child.Name != "SegmentURL") {
                continue;
            }
            if (!Room()) {
                return true;
            }
            TDashSegment segment;
            const std::string media = Attr(&child, "media");
            segment.Url = media.empty() ? base : ResolveUrl(base, media);
            const std::string range = Attr(&child, "mediaRange");
            if (!range.empty() && !ParseDashRange(range, segment.Range)) {
                Warn("representation " + rep.Id + ": a damaged SegmentURL@mediaRange");
                return false;
            }
            segment.Start = start;
            segment.Duration = seconds;
            start += seconds;
            urlBytes_ += segment.Url.size();
            rep.Segments.push_back(std::move(segment));
        }
        return true;
    }

    TDashManifest& manifest_;
    std::size_t segments_ = 0;
    std::size_t urlBytes_ = 0;
};

bool IsAudioCodec(std::string_view codecs) {
    for (const std::string_view prefix :
         {"mp4a", "opus", "vorbis", "flac", "ac-3", "ec-3", "mp3"}) {
        if (codecs.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

} // namespace

bool IsDashManifest(std::string_view contentType, std::string_view head) {
    if (MediaType(contentType) == "application/dash+xml") {
        return true;
    }
    if (head.substr(0, 3) == "\xEF\xBB\xBF") {
        head.remove_prefix(3);
    }
    // Skip blanks, the XML declaration, comments and other declarations.
    while (true) {
        head = TrimView(head);
        if (head.starts_with("<?") || head.starts_with("<!")) {
            const bool comment = head.starts_with("<!--");
            const std::size_t end = comment ? head.find("-->") : head.find('>');
            if (end == std::string_view::npos) {
                return false;
            }
            head.remove_prefix(end + (comment ? 3 : 1));
            continue;
        }
        break;
    }
    if (!head.starts_with("<")) {
        return false;
    }
    head.remove_prefix(1);
    const std::size_t end = head.find_first_of(" \t\r\n>/");
    std::string_view name = head.substr(0, end);
    const std::size_t colon = name.rfind(':');
    if (colon != std::string_view::npos) {
        name.remove_prefix(colon + 1);
    }
    return name == "MPD";
}

double ParseIsoDuration(std::string_view text) {
    text = TrimView(text);
    if (text.empty() || text.front() != 'P') {
        return -1;
    }
    text.remove_prefix(1);
    double total = 0;
    bool inTime = false;
    bool any = false;
    while (!text.empty()) {
        if (text.front() == 'T') {
            if (inTime) {
                return -1;
            }
            inTime = true;
            text.remove_prefix(1);
            continue;
        }
        double value = 0;
        const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
        if (result.ec != std::errc() || result.ptr == text.data() + text.size() || value < 0 ||
            !std::isfinite(value)) {
            return -1;
        }
        const char unit = *result.ptr;
        text.remove_prefix(static_cast<std::size_t>(result.ptr - text.data()) + 1);
        double scale = 0;
        if (!inTime) {
            scale = unit == 'Y'   ? 365.0 * 86400
                    : unit == 'M' ? 30.0 * 86400
                    : unit == 'W' ? 7.0 * 86400
                    : unit == 'D' ? 86400.0
                                  : 0;
        } else {
            scale = unit == 'H' ? 3600.0 : unit == 'M' ? 60.0 : unit == 'S' ? 1.0 : 0;
        }
        if (scale == 0) {
            return -1;
        }
        total += value * scale;
        any = true;
    }
    return any && total < 1e12 ? total : -1;
}

bool FillDashTemplate(std::string_view pattern, std::string_view representationId,
                      std::int64_t number, std::int64_t time, std::int64_t bandwidth,
                      std::string& out) {
    out.clear();
    std::size_t pos = 0;
    while (pos < pattern.size()) {
        const std::size_t dollar = pattern.find('$', pos);
        if (dollar == std::string_view::npos) {
            out.append(pattern.substr(pos));
            break;
        }
        out.append(pattern.substr(pos, dollar - pos));
        const std::size_t close = pattern.find('$', dollar + 1);
        if (close == std::string_view::npos) {
            return false;
        }
        const std::string_view id = pattern.substr(dollar + 1, close - dollar - 1);
        pos = close + 1;
        if (id.empty()) {
            out.push_back('$');
            continue;
        }
        const std::size_t percent = id.find('%');
        const std::string_view name = id.substr(0, percent);
        int width = 0;
        if (percent != std::string_view::npos) {
            std::string_view format = id.substr(percent + 1);
            if (format.size() < 2 || format.back() != 'd') {
                return false;
            }
            format.remove_suffix(1);
            const std::int64_t parsed = ParseDecimal(format);
            if (parsed < 0 || parsed > 32) {
                return false;
            }
            width = static_cast<int>(parsed);
        }
        if (name == "RepresentationID") {
            if (percent != std::string_view::npos) {
                return false;
            }
            out.append(representationId);
            continue;
        }
        std::int64_t value;
        if (name == "Number") {
            value = number;
        } else if (name == "Time") {
            value = time;
        } else if (name == "Bandwidth") {
            value = bandwidth;
        } else {
            return false;
        }
        std::string digits = std::to_string(value);
        if (static_cast<int>(digits.size()) < width) {
            digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
        }
        out += digits;
    }
    return true;
}

bool ParseDashManifest(std::string_view text, std::string_view url, TDashManifest& manifest,
                       std::string& error) {
    manifest = {};
    TXmlElement root;
    if (!ReadXml(text, root, error)) {
        error = "not a readable MPD: " + error;
        return false;
    }
    if (root.Name != "MPD") {
        error = "not an MPD: the document's element is <" + root.Name.substr(0, 64) + ">";
        return false;
    }
    TBuilder builder(manifest);
    manifest.Dynamic = Attr(&root, "type") == "dynamic";
    const std::string presentation = Attr(&root, "mediaPresentationDuration");
    if (!presentation.empty()) {
        manifest.Duration = std::max(ParseIsoDuration(presentation), 0.0);
    }
    const std::string mpdBase = BaseOf(root, std::string(url));

    std::vector<const TXmlElement*> periods;
    for (const TXmlElement& child : root.Children) {
        if (child.Name == "Period") {
            periods.push_back(&child);
        }
    }
    double previousEnd = 0;
    for (std::size_t p = 0; p < periods.size(); ++p) {
        const TXmlElement& periodElement = *periods[p];
        TDashPeriod period;
        const double start = ParseIsoDuration(Attr(&periodElement, "start"));
        period.Start = start >= 0 ? start : previousEnd;
        const double duration = ParseIsoDuration(Attr(&periodElement, "duration"));
        if (duration > 0) {
            period.Duration = duration;
        } else if (p + 1 < periods.size() &&
                   ParseIsoDuration(Attr(periods[p + 1], "start")) > period.Start) {
            period.Duration = ParseIsoDuration(Attr(periods[p + 1], "start")) - period.Start;
        } else if (manifest.Duration > period.Start) {
            period.Duration = manifest.Duration - period.Start;
        }
        previousEnd = period.Start + period.Duration;
        const std::string periodBase = BaseOf(periodElement, mpdBase);

        for (const TXmlElement& set : periodElement.Children) {
            if (set.Name != "AdaptationSet") {
                continue;
            }
            const std::string contentType = Attr(&set, "contentType");
            const std::string setMime = Attr(&set, "mimeType");
            const std::string setCodecs = Attr(&set, "codecs");
            const std::string setBase = BaseOf(set, periodBase);
            const bool setProtected = set.Child("ContentProtection") != nullptr;
            TDashAdaptationSet audio;
            audio.Language = Attr(&set, "lang");
            for (const TXmlElement& repElement : set.Children) {
                if (repElement.Name != "Representation") {
                    continue;
                }
                TDashRepresentation rep;
                rep.Id = Attr(&repElement, "id");
                rep.Bandwidth = IntAttr(&repElement, "bandwidth", 0);
                rep.MimeType = Attr(&repElement, "mimeType");
                if (rep.MimeType.empty()) {
                    rep.MimeType = setMime;
                }
                rep.Codecs = Attr(&repElement, "codecs");
                if (rep.Codecs.empty()) {
                    rep.Codecs = setCodecs;
                }
                rep.SampleRate = IntAttr(&repElement, "audioSamplingRate",
                                         IntAttr(&set, "audioSamplingRate", 0));
                const bool isAudio =
                    contentType == "audio" || rep.MimeType.starts_with("audio/") ||
                    (contentType.empty() && rep.MimeType.empty() && IsAudioCodec(rep.Codecs));
                if (!isAudio) {
                    continue;
                }
                rep.Protected = setProtected || repElement.Child("ContentProtection") != nullptr;
                TSegmentInfo info;
                info.Take(periodElement);
                info.Take(set);
                info.Take(repElement);
                const std::string repBase = BaseOf(repElement, setBase);
                if (!builder.Segments(rep, info, repBase, period.Duration)) {
                    continue;
                }
                if (!rep.Segments.empty()) {
                    audio.Representations.push_back(std::move(rep));
                }
            }
            if (!audio.Representations.empty()) {
                period.AudioSets.push_back(std::move(audio));
            }
        }
        manifest.Periods.push_back(std::move(period));
    }
    if (manifest.Cut) {
        builder.Warn("more segments than " + std::to_string(kMaxPlaylistSegments) + " (or " +
                     std::to_string(kMaxStreamUrlBytes) +
                     " bytes of their URLs): the rest were left out");
    }
    return true;
}

} // namespace sonavire
