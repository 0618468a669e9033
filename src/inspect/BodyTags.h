// Title, artist and album from a body, read in place with TagLib through a read-only stream
// over the body's spans (no temporary copy). Built where TagLib is (the SONAVIRE_MEDIA option).
#pragma once

#include "inspect/AudioFormat.h"
#include "inspect/MusicTags.h"
#include "inspect/TagBounds.h"

#include <string>

namespace sonavire {

class TBodyReader;

// Reads the tags of a body of the given format (UTF-8, blanks trimmed; empty when not tagged):
// MP3 (ID3v2, then ID3v1 for the fields ID3v2 leaves empty; ID3v1 text decoded as the legacy code
// page when it is not UTF-8), M4A, Ogg Vorbis, Ogg Opus, FLAC, WAV and WMA. Returns false when
// the format has no tag reader here (AAC, WebM, None), when the body's tag structures are over
// the limits PlanTagRead holds them to (the URL then names the body), or when TagLib cannot
// parse the body; true otherwise, even when every field is empty. TagLib is shown the body
// through PlanTagRead's view, so that its work stays bounded whatever the body's size. The body
// must be stored without a content coding. Never throws.
bool ReadBodyTags(TBodyReader& body, TAudioFormat format, TMusicTags& tags);

} // namespace sonavire
