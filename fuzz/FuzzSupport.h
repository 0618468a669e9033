// Shared by the fuzz targets: the input file for routines that take a file name, and a check
// that stays on in release builds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sonavire::fuzz {

// The path of this process's private input file (created on first use in /dev/shm, or the
// temporary folder when /dev/shm is not writable, and removed at exit), after replacing its
// content with `data`. Aborts when the file cannot be written: a fuzz run on stale content
// would prove nothing.
const std::string& WriteInputFile(const std::uint8_t* data, std::size_t size);

// Reports the broken property and aborts, which libFuzzer records as a crash with its input.
[[noreturn]] void CheckFailed(const char* condition, const char* file, int line);

} // namespace sonavire::fuzz

#define SONAVIRE_FUZZ_CHECK(condition)                                                             \
    ((condition) ? void(0) : ::sonavire::fuzz::CheckFailed(#condition, __FILE__, __LINE__))
