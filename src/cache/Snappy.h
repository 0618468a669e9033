// Snappy's raw format: one block, as Firefox compresses a record's value and each chunk of its
// framed bodies (SnappyFrames.h), and as Chromium's IndexedDB compresses a large value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sonavire {

// Whether this build decodes snappy (it does when built with libsnappy).
bool SnappyAvailable();

// Decodes one raw snappy block into `out`, refusing one whose stated length is over `maxSize`
// or more than its own size could give. False, with `error` saying why, when it is no sound
// block (or the build has no snappy). Nothing is allocated for a block found damaged.
bool SnappyUncompress(std::string_view block, std::string& out, std::size_t maxSize,
                      std::string& error);

} // namespace sonavire
