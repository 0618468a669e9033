// The names copies are written under: "artist-title" from tags, a cache entry's name from its
// URL, names made safe for every file system, and numbered names for names already taken.
#pragma once

#include "inspect/MusicFacts.h"

#include <functional>
#include <string>
#include <string_view>

namespace sonavire {

// A file name made from tag texts that stays one plain name inside the chosen folder. Only
// what safety needs is changed: path separators, characters that are invalid in file names and
// control characters become "_"; bidirectional controls (which show a name's letters in another
// order) are dropped; with no `ext` after it, the stem's trailing dots and blanks go
// (Windows would drop them); on Linux a leading dot (a hidden file) gets a leading "_"; nothing
// at all gives "_"; a Windows device name (CON, NUL, COM1...) gets a leading "_"; and a stem too
// long for a file name (255 bytes with `ext`) is cut at a character boundary. Blanks and other
// padding of the tags stay as they are. `ext` is appended as it is.
std::string SafeFileName(const std::string& stem, const std::string& ext);

// `name` without its bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to
// U+2069), which would show its letters in another order: what SafeFileName drops.
std::string WithoutBidiControls(std::string_view name);

// A file's own name as its copy's: as it is, unless it holds bidirectional controls; then
// without them, and made safe as SafeFileName makes names.
std::string OwnCopyName(const std::string& name);

// The "artist-title" name of a tagged file with `ext` ("title" alone without an artist), or
// empty when the title is empty.
std::string TagFileName(const TMusicTags& tags, const std::string& ext);

// The "artist-title" name a plain file gets from its tags, read as ReadPlainTags says with
// `lowerMask`, with the extension of the kind read (lower case): ".mp3" or ".wma", or for a file
// read by its content its format's (".flac", ".m4a"...). Empty when it has no title.
std::string TagDerivedName(const std::string& path, const std::string& lowerMask);

// The name a plain file is copied out under in a batch: "artist-title" from its tags
// (TagDerivedName); else its own name (its bidirectional controls dropped), with the type its first
// bytes show (SniffedExt) appended when its own extension is not in `lowerMask`.
std::string PlainCopyName(const std::string& path, const std::string& lowerMask);

// `target`, or when `taken` says that name is taken, the first free "name (2).ext",
// "name (3).ext"... A name longer than file systems take (255 bytes), as it is or once numbered,
// has its stem cut at a character boundary to fit.
std::string FreeName(const std::string& target,
                     const std::function<bool(const std::string&)>& taken);

// The name a music entry's body is copied out under: "artist-title" from its tags with the
// format's extension; else the file name in its URL, given the format's extension when it has
// another, made safe as SafeFileName makes names (its bidirectional controls dropped); else
// "music" with the format's extension.
std::string EntryFileName(const TMusicFacts& facts);

} // namespace sonavire
