// What the cache benchmarks share for copying bodies out: a sink writing to a new file, the
// program's extraction, and the page-cache warm-up and output removal around the measured loops.
#pragma once

#include "cache/BodyCopy.h"
#include "cache/CacheEntry.h"

#include <benchmark/benchmark.h>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sonavire::bench {

// Writes the copied bytes to a new file as they come (CopyBody hands over its read blocks); an
// existing file is never touched.
class TFileSink final : public TByteSink {
public:
    explicit TFileSink(const std::string& path);
    TFileSink(const TFileSink&) = delete;
    TFileSink& operator=(const TFileSink&) = delete;
    ~TFileSink() override { Close(); }

    bool IsOpen() const { return fd_ >= 0; }
    bool Write(const void* data, std::size_t size) override;
    // Closes the file; false when it was not open, or a write or the close failed.
    bool Close();

private:
    int fd_;
    bool failed_ = false;
};

// The whole extraction as the program does it: read the entry (a file or a locator), open its
// body, copy it into a new file `output`. True when all `size` bytes were copied.
bool ExtractBodyTo(const std::string& entry, const std::string& output, std::int64_t size);

// Reads every byte of the file, so that both sides of a pair find it in the page cache.
void ReadWhole(const std::string& path);

// Removes the output outside the measured time.
bool RemoveOutput(benchmark::State& state, const std::string& output);
// Checks the output's size and removes it, both outside the measured time: true when it held
// `size` bytes and is gone.
bool CheckAndRemove(benchmark::State& state, const std::string& output, std::int64_t size);

// `cat` of the entries' bodies, in order, into a new file `output`: each entry file opened, its
// body's spans read in 256 KiB blocks and written out. False when anything failed.
bool CatBodies(const std::vector<TCacheEntry>& bodies, const std::string& output);

} // namespace sonavire::bench
