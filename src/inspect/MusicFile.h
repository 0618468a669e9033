// What a file holds as music, whether a plain file or a browser's cache entry: the one place
// that tells the window's details, its copies, the capture rule and the command line what a
// file is, what it is called and how its music is taken out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "cache/CacheEntry.h"
#include "inspect/AudioFormat.h"

namespace sonavire {

struct TMusicFacts {
    TCacheEntry Entry;                         // Layout None: a plain file
    TAudioFormat Format = TAudioFormat::None;  // an entry's body format
    std::string Title, Artist, Album;          // UTF-8
    std::int64_t Size = 0; // an entry's body bytes from its start (as far as they run); a plain
                           // file's size

    bool IsEntry() const { return Entry.IsEntry(); }
    bool IsMusicEntry() const { return IsEntry() && Format != TAudioFormat::None; }
    // An entry whose body is all there (a plain file always is).
    bool Complete() const { return !IsEntry() || Entry.State == TEntryState::Complete; }
};

// The facts of a cache entry, read from its body: the format (an audio/* content type first,
// the first bytes second, the content coding undone), and the title, artist and album from its
// tags, with the file name in its URL standing in for a missing title. False when `path` is not
// a cache entry (`facts` then says so too). Never throws.
bool ReadEntryFacts(const std::string& path, TMusicFacts& facts);

// The facts of any file: a cache entry's from its body (ReadEntryFacts); a plain file's tags by
// its extension (ReadTagsByExt) and its size. Never throws.
TMusicFacts ReadMusicFacts(const std::string& path);

// A file name made from tag texts that stays one plain name inside the chosen folder: path
// separators, characters that are invalid in file names and control characters become "_", and
// leading or trailing dots and spaces go (so "../x" cannot climb out and "AC/DC" is one name);
// nothing left gives "_", and a Windows device name (CON, NUL, COM1...) gets a leading "_".
// `ext` is appended as it is. A stem too long for a file name (255 bytes with `ext`) is cut at a
// character boundary.
std::string SafeFileName(const std::string& stem, const std::string& ext);

// The "artist-title" name of a tagged file with `ext`, or empty when the title is empty.
std::string TagFileName(const std::string& artist, const std::string& title,
                        const std::string& ext);

// The "artist-title" name a plain file gets from the tags its extension `ext` reads
// (ReadTagsByExt), with `ext` in lower case; empty when it has no title.
std::string TagDerivedName(const std::string& path, const std::string& ext);

// The name a plain file is copied out under in a batch: "artist-title" from its tags, read by its
// extension or, when that is not in `lowerMask`, by the type its first bytes show (ScanExt);
// else its own name, with that type's extension appended when its own is not in the mask.
std::string PlainCopyName(const std::string& path, const std::string& lowerMask);

// `target`, or when `taken` says that name is taken, the first free "name (2).ext",
// "name (3).ext"... A name longer than file systems take (255 bytes), as it is or once numbered,
// has its stem cut at a character boundary to fit.
std::string FreeName(const std::string& target,
                     const std::function<bool(const std::string&)>& taken);

// The name a music entry's body is copied out under: "artist-title" from its tags with the
// format's extension; else the file name in its URL, given the format's extension when it has
// another; else "music" with the format's extension.
std::string EntryFileName(const TMusicFacts& facts);

// What the capture rule makes of a file the extension mask passed over.
enum class TEntryVerdict {
    Other,  // not a cache entry holding music: the rules for plain files apply
    Music,  // a cache entry whose body is music: list `ListPath`
    NotYet, // a cache entry (or what its name says will be one) not yet there to judge: look
            // again later
};
struct TEntryJudgement {
    TEntryVerdict Verdict = TEntryVerdict::Other;
    // How the resource is named: its Locator (the file that holds the body, for a ranged
    // Chromium entry its "_s"; for a resource inside a file, "container#id").
    std::string ListPath;
};

// Judges a file the way the capture rule needs: quickly (no tags are read) and only by opening
// files whose names the caches use (HasCacheEntryName). Never throws.
TEntryJudgement JudgeCacheFile(const std::string& path);
// The same for an entry already read (a resource a container listed).
TEntryJudgement JudgeCacheEntry(const TCacheEntry& entry);

// Searches `folder` and every folder below it (FindFiles) for the music a user looks for: files
// whose extension is in `mask`, and browser cache entries holding music whatever their names
// (each once, by the file that holds its body, though a ranged entry has two files; the
// resources a container such as a blockfile cache's index holds, by their locators).
// `found` gets each path, `unreadable` each folder that could not be listed. The whole walk ends
// as soon as `stopped` holds (asked before each entry, at every level).
void FindMusic(const std::string& folder, const std::string& mask,
               const std::function<void(std::string path)>& found,
               const std::function<void(const std::string& folder)>& unreadable,
               const std::function<bool()>& stopped);

enum class TExtractStatus {
    Whole,   // the entry's whole body was written
    Partial, // the body runs short of what the entry states: written as far as it runs
    Failed,  // nothing written: ErrorText says why
};
struct TExtractResult {
    TExtractStatus Status = TExtractStatus::Failed;
    std::int64_t Bytes = 0; // bytes written
    std::string ErrorText;
};

// Writes the body of `facts`' entry (its ranges joined, its content coding undone) to `target`:
// with `failIfExists` an existing name of any kind is left alone and the write fails; a write
// that fails leaves no file. A plain file is copied as it is. Never throws.
TExtractResult ExtractBody(const TMusicFacts& facts, const std::string& target,
                           bool failIfExists);

} // namespace sonavire
