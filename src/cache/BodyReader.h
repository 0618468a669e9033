// A body as a stream of its own: the resource's bytes read at any offset across the spans of a
// cache entry (a plain file is a one-span body).
#pragma once

#include "cache/CacheEntry.h"
#include "util/zepStream.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sonavire {

class TBodyReader {
public:
    TBodyReader() = default;
    TBodyReader(const TBodyReader&) = delete;
    TBodyReader& operator=(const TBodyReader&) = delete;

    // Opens the entry's file read-only (the browser may go on using it). The readable body is
    // the run of bytes from resource offset 0 up to the first hole. Returns false, with
    // ErrorText() saying why, when the file cannot be opened or the entry has no file.
    bool Open(const TCacheEntry& entry);
    // A plain file: the whole file is the body.
    bool OpenFile(const std::string& fileName);
    void Close();
    bool IsOpen() const { return file_.IsOpen(); }

    // The readable body's size in bytes (0 when not open).
    std::int64_t Size() const { return size_; }
    // Reads up to `count` bytes from body offset `offset`; returns the bytes read (fewer at the
    // end of the body, or when the file has shrunk since it was read), or -1 on a read error or
    // a negative offset.
    std::int64_t ReadAt(std::int64_t offset, void* buffer, std::size_t count);
    const std::string& ErrorText() const { return error_; }

private:
    TFileStream file_;
    std::vector<TBodySpan> spans_; // the contiguous run from offset 0
    std::int64_t size_ = 0;
    std::string error_;
};

} // namespace sonavire
