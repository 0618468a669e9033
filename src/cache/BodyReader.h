// A body as a stream of its own: the resource's bytes read at any offset, wherever the cache
// keeps them — byte spans of one or more files (a plain file is a one-span body), or a source of
// a layout's own (rows of a database). The sniffer, the tag reader and the copy read every body
// through this one class.
#pragma once

#include "cache/CacheEntry.h"
#include "util/zepError.h"
#include "util/zepStream.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sonavire {

// Where a body's bytes come from when they are not byte spans of files.
class TBodySource {
public:
    virtual ~TBodySource() = default;
    // The readable body's size in bytes.
    virtual std::int64_t Size() const = 0;
    // As TBodyReader::ReadAt: the bytes read (fewer at the end), or -1 with ErrorText().
    virtual std::int64_t ReadAt(std::int64_t offset, void* buffer, std::size_t count) = 0;
    const std::string& ErrorText() const { return error_; }
    // What is wrong, once the bytes read were found to differ from a check value the cache
    // stores for them (`found` says which): a source that can look further (a database checks
    // its own structure) says what it finds; others keep `found`. Costs a look at the whole
    // source at most, and is asked only after a check failed.
    virtual TError ExplainDamage(const TError& found) { return found; }

protected:
    std::string error_;
};

// While a TContainerReadScope (CacheEntry.h) lives on the thread, the files that hold the bodies
// of resources inside a container (a blockfile cache's block files) are opened once for all the
// bodies read from them there, a few at a time, and closed when the last scope ends. Called by
// the scope.
void EnterSharedBodyFiles();
void LeaveSharedBodyFiles();

class TBodyReader {
public:
    TBodyReader() = default;
    ~TBodyReader();
    TBodyReader(const TBodyReader&) = delete;
    TBodyReader& operator=(const TBodyReader&) = delete;

    // Opens the entry's body read-only (the browser may go on using its files). The readable
    // body is the run of bytes from resource offset 0 up to the first hole. Files other than
    // the first are opened when a read first reaches them. Returns false, with ErrorText()
    // saying why, when the body cannot be opened.
    bool Open(const TCacheEntry& entry);
    // The same, the entry's own file (its FilePath) read through `opened`, which the caller
    // opened (and may have read ahead in), when that is the file; otherwise opened as above.
    bool Open(const TCacheEntry& entry, std::shared_ptr<TFileStream> opened);
    // A plain file: the whole file is the body.
    bool OpenFile(const std::string& fileName);
    // A body from a source of its own (null: fails).
    bool Open(std::unique_ptr<TBodySource> source);
    void Close();
    bool IsOpen() const { return open_; }

    // The readable body's size in bytes (0 when not open).
    std::int64_t Size() const { return size_; }
    // The entry's stored CRC-32s of bytes inside the readable body (sorted, no overlaps), for a
    // reader of the whole body to check what it read against. Empty for a plain file.
    const std::vector<TBodyCheck>& Checks() const { return checks_; }
    // Reads up to `count` bytes from body offset `offset`; returns the bytes read (fewer at the
    // end of the body, or when a file has shrunk since it was read), or -1 on a read error or
    // a negative offset.
    std::int64_t ReadAt(std::int64_t offset, void* buffer, std::size_t count);
    const std::string& ErrorText() const { return error_; }
    // The code of the last failure to open: OutOfResources when the system had no descriptor or
    // memory left (the body may open later), None when none failed.
    TErrorCode ErrorCode() const { return errorCode_; }
    // What is wrong with a body whose bytes differ from a stored check value (`found`), as its
    // source tells it (TBodySource::ExplainDamage); `found` for file spans.
    TError ExplainDamage(const TError& found);

private:
    // Keeps the checks of `entry` that lie inside the readable body.
    void KeepChecks(const TCacheEntry& entry);
    // Spans of one file at most this far apart are read together, the bytes between them
    // passed over.
    static constexpr std::int64_t kMaxReadGap = 4096;

    TFileStream* FileOf(const TBodySpan& span);
    // Opens span file `index`: through the thread's shared files while a TContainerReadScope
    // lives and the body is a resource inside a container's files.
    bool OpenSpanFile(std::size_t index);

    bool open_ = false;
    std::unique_ptr<TBodySource> source_; // when the body is not file spans
    std::vector<std::string> fileNames_;  // [0] the entry's FilePath, then its SpanFiles
    std::vector<std::shared_ptr<TFileStream>> files_; // opened as reads reach them
    bool shared_ = false;          // its files are a container's, opened once for all its resources
    std::vector<TBodySpan> spans_; // the contiguous run from offset 0
    std::vector<TBodyCheck> checks_;          // those inside the run
    std::vector<TFileStream::TPiece> pieces_; // of the read under way
    std::int64_t size_ = 0;
    std::string error_;
    TErrorCode errorCode_ = TErrorCode::None;
};

} // namespace sonavire
