// Snappy's raw format, as Chromium's IndexedDB compresses a large value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sonavire {

// Whether this build decodes snappy (it does when built with libsnappy).
bool IdbSnappyAvailable();

// Decodes one raw snappy block into `out`, refusing one whose stated length is over `maxSize`.
// False, with `error` saying why, when it is no sound block (or the build has no snappy).
bool UncompressIdbSnappy(std::string_view block, std::string& out, std::size_t maxSize,
                         std::string& error);

} // namespace sonavire
