// An HLS playlist described as a stream: a media playlist's segments, or a master playlist's
// audio renditions (else its audio-only variants, else all its variants) as the candidates of
// each slot, their keys and initialization segments, the container and the codec. Internal to
// the stream room (DescribeStream).
#pragma once

#include "stream/ResourceLookup.h"
#include "stream/StreamAssembler.h"

#include <string>

namespace sonavire {

// Fills `out` from an HLS playlist; false (`error`) when it does not parse.
bool LoadHls(const TPlaylistResource& playlist, TResourceLookup& lookup, TStreamDescription& out,
             std::string& error);

} // namespace sonavire
