// Title, artist and album from a body, read in place with TagLib through a read-only stream
// over the body's spans (no temporary copy). Built where TagLib is (the SONAVIRE_MEDIA option).
#pragma once

#include "inspect/AudioFormat.h"
#include "inspect/MusicTags.h"

#include <string>

namespace sonavire {

class TBodyReader;

// Reads the tags of a body of the given format (UTF-8, blanks trimmed; empty when not tagged): MP3 (ID3v2, then ID3v1 for the fields ID3v2
// leaves empty; ID3v1 text decoded as the legacy code page when it is not UTF-8), M4A, Ogg
// Vorbis, Ogg Opus, FLAC, WAV and WMA. Returns false when the format has no tag reader here
// (AAC, WebM, None) or TagLib cannot parse the body; true otherwise, even when every field is
// empty. A WMA body is handed to TagLib only when AsfHeaderFits. The body must be stored
// without a content coding. Never throws.
bool ReadBodyTags(TBodyReader& body, TAudioFormat format, TMusicTags& tags);

// Whether the body starts with an ASF header object (GUID, u64 size, u32 object count, two
// reserved bytes) that fits in the body, whose objects (and those inside its header extension)
// each fit in it, and whose record-counted objects (extended content description, metadata,
// metadata library) state no more records than their size can hold. TagLib reads such records
// by their stated count without holding to the object's size: a damaged count would have it
// parse up to 65535 records past the end of the data, about a second of work.
bool AsfHeaderFits(TBodyReader& body);

} // namespace sonavire
