// What inspect and extract read: a file, or a resource inside one named by a locator.
#pragma once

#include "util/zepError.h"

#include <cstdint>
#include <string>

namespace sonavire::cli {

// Whether `path` names something to read: a regular file (or a link to one), with `size` its
// size, or a resource inside a file ("container#id"), with `size` its body's bytes. When not,
// `why` says why: a pipe, a socket or a device (or a link to one) is refused before it is
// opened, and never stands for a locator; a locator is refused for what its layout found (a
// damaged shard, a journal in progress, a resource gone, an id of the wrong form).
bool ReadablePath(const std::string& path, std::int64_t& size, TError& why);

} // namespace sonavire::cli
