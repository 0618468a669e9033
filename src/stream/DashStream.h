// A DASH manifest described as a stream: of each period, the audio adaptation set the cache
// holds most of, its representations as the candidates of each slot, the periods one after
// another; the container by the representations' MIME types. Internal to the stream room
// (DescribeStream).
#pragma once

#include "stream/ResourceLookup.h"
#include "stream/StreamAssembler.h"

#include <string>

namespace sonavire {

// Fills `out` from a DASH manifest; false (`error`) when it does not parse.
bool LoadDash(const TPlaylistResource& playlist, TResourceLookup& lookup, TStreamDescription& out,
              std::string& error);

} // namespace sonavire
