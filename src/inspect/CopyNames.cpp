#include "inspect/CopyNames.h"

#include "cache/UrlFileName.h"
#include "util/zepText.h"

#include <algorithm>

namespace sonavire {
namespace {

// The longest file name most file systems take: 255 bytes on Linux's, 255 UTF-16 units on
// Windows' (a name in UTF-8 never has fewer bytes than UTF-16 units).
constexpr std::size_t kMaxNameBytes = 255;

// `stem` + `suffix`, the stem's last name shortened as far as the name must be to fit.
std::string FitName(const std::string& stem, const std::string& suffix) {
    const std::size_t nameStart = stem.size() - ExtractFileName(stem).size();
    const std::size_t nameBytes = stem.size() - nameStart + suffix.size();
    if (nameBytes <= kMaxNameBytes || suffix.size() >= kMaxNameBytes) {
        return stem + suffix;
    }
    const std::string_view name =
        CutUtf8(std::string_view(stem).substr(nameStart), kMaxNameBytes - suffix.size());
    return stem.substr(0, nameStart) + std::string(name) + suffix;
}

// Windows drops a name's trailing dots and blanks: a name that ends in them is not the name
// written.
std::string WithoutTrailingDotsAndBlanks(std::string name) {
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
        name.pop_back();
    }
    return name;
}

// The length of the bidirectional control (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to
// U+2069) that `text` starts with in UTF-8, or 0. Such a control makes a name show in another
// order than its letters ("song\u202e3pm.exe" shows as "songexe.mp3"), so names drop them.
std::size_t BidiControlAt(std::string_view text) {
    const auto byte = [&](std::size_t i) {
        return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
    };
    if (byte(0) == 0xD8 && byte(1) == 0x9C) {
        return 2;
    }
    if (byte(0) == 0xE2 && byte(1) == 0x80 &&
        (byte(2) == 0x8E || byte(2) == 0x8F || (byte(2) >= 0xAA && byte(2) <= 0xAE))) {
        return 3;
    }
    if (byte(0) == 0xE2 && byte(1) == 0x81 && byte(2) >= 0xA6 && byte(2) <= 0xA9) {
        return 3;
    }
    return 0;
}

} // namespace

std::string WithoutBidiControls(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (const std::size_t control = BidiControlAt(name.substr(i))) {
            i += control - 1;
        } else {
            out += name[i];
        }
    }
    return out;
}

std::string SafeFileName(const std::string& stem, const std::string& ext) {
    std::string safe;
    for (const char c : WithoutBidiControls(stem)) {
        safe += IsUnsafeNameChar(static_cast<unsigned char>(c)) ? '_' : c;
    }
    // Long tags make a long name: cut at a character to what a file system takes.
    safe = std::string(CutUtf8(safe, kMaxNameBytes - std::min(ext.size(), kMaxNameBytes - 1)));
    if (ext.empty()) {
        safe = WithoutTrailingDotsAndBlanks(std::move(safe));
    }
    std::string name = (safe.empty() ? std::string("_") : safe) + ext;
    // A leading dot hides the file on Linux, and a device name opens a device on Windows (on
    // every system: the copy may go to a disk Windows reads). A name of dots alone cannot be
    // left: with nothing after them the dots have gone, and an extension has a letter.
    if ((kLeadingDotHides && name.front() == '.') || IsDeviceName(name)) {
        name = "_" + name;
        if (name.size() > kMaxNameBytes) {
            name = FitName(name.substr(0, name.size() - ext.size()), ext);
        }
    }
    return name;
}

std::string OwnCopyName(const std::string& name) {
    const std::string kept = WithoutBidiControls(name);
    if (kept.size() == name.size()) {
        return name;
    }
    const std::string ext = ExtractFileExt(kept);
    return SafeFileName(kept.substr(0, kept.size() - ext.size()), ext);
}

std::string TagFileName(const TMusicTags& tags, const std::string& ext) {
    if (tags.Title.empty()) {
        return {};
    }
    // Without an artist the title alone: a name that starts with "-" reads as an option to
    // every command that is given it.
    return SafeFileName(tags.Artist.empty() ? tags.Title : tags.Artist + "-" + tags.Title, ext);
}

std::string TagDerivedName(const std::string& path, const std::string& lowerMask) {
    std::string kind;
    const TMusicTags tags = ReadPlainTags(path, lowerMask, &kind);
    return TagFileName(tags, LowerCase(kind));
}

std::string PlainCopyName(const std::string& path, const std::string& lowerMask) {
    const std::string tagName = TagDerivedName(path, lowerMask);
    if (!tagName.empty()) {
        return tagName;
    }
    // No music extension: named by what its first bytes say it is.
    const std::string name = OwnCopyName(ExtractFileName(path));
    return ExtensionInMask(name, lowerMask) ? name : name + SniffedExt(path);
}

std::string FreeName(const std::string& target,
                     const std::function<bool(const std::string&)>& taken) {
    // A name too long for the file system (its own, or once numbered) is shortened to fit.
    const std::string ext = ExtractFileExt(target);
    const std::string stem = target.substr(0, target.size() - ext.size());
    std::string first = FitName(stem, ext);
    if (!taken(first)) {
        return first;
    }
    for (int n = 2;; ++n) {
        std::string candidate = FitName(stem, " (" + std::to_string(n) + ")" + ext);
        if (!taken(candidate)) {
            return candidate;
        }
    }
}

std::string EntryFileName(const TMusicFacts& facts) {
    const std::string ext(FormatExtension(facts.Format));
    const std::string urlName = FileNameFromUrl(facts.Entry.Url);
    const std::string urlStem = urlName.substr(0, urlName.size() - ExtractFileExt(urlName).size());
    // A title that is only the URL's stand-in names the file as the URL does.
    const TMusicTags& tags = facts.Tags;
    const bool tagged = !tags.Title.empty() && (tags.Title != urlStem || !tags.Artist.empty());
    if (tagged) {
        return TagFileName(tags, ext);
    }
    if (!urlName.empty()) {
        const std::string urlExt = ExtractFileExt(urlName);
        return SafeFileName(urlStem, ext.empty() || SameText(urlExt, ext) ? urlExt : ext);
    }
    return "music" + ext;
}

} // namespace sonavire
