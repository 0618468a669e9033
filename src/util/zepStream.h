// Read-only file access: a thin handle over the operating system's file (TFileStream) and a
// buffered sequential reader over it (TStreamReader) for parsers that read many small fields.
#pragma once

#include "util/zepError.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace sonavire {

class TFileStream {
public:
    enum class TShare { DenyNone, DenyWrite };

    // What tells a file's writes apart: its size and when it was last written (the system's
    // clock in its own units, only for comparing two looks at one file); -1 when not told.
    struct TWrites {
        std::int64_t Size = -1;
        std::int64_t Written = -1;
        friend bool operator==(const TWrites&, const TWrites&) = default;
    };

    TFileStream() = default;
    ~TFileStream();
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;

    // Opens an existing regular file (after links) for reading. Anything else (a folder, a pipe,
    // a device) fails at once without waiting; Error() then says why, as for any failure.
    bool Open(const std::string& fileName, TShare share = TShare::DenyNone);
    void Close();
    bool IsOpen() const { return handle_ != kNoHandle; }
    // The name it was opened by.
    const std::string& FileName() const { return fileName_; }
    // The file's size in bytes, or -1 when it cannot be told.
    std::int64_t Size() const;
    // The size the file had when it was opened (the system tells it there anyway): for a reader
    // that looks at a file once, one system call fewer than Size().
    std::int64_t SizeAtOpen() const { return writesAtOpen_.Size; }
    // The file's size and last write as they were when it was opened, and as they are now (one
    // system call; -1s when they cannot be told).
    TWrites WritesAtOpen() const { return writesAtOpen_; }
    // When the file last changed in any way, as it was when opened and as TFolderListing's
    // ChangeTime tells it, where the opening tells it for nothing (Linux); -1 otherwise.
    std::int64_t ChangedAtOpen() const { return changedAtOpen_; }
    TWrites Writes() const;
    // Reads up to `count` bytes from the absolute `offset`; returns the bytes read (fewer at the
    // end of the file) or -1 on error.
    std::int64_t ReadAt(std::int64_t offset, void* buffer, std::size_t count);

    // One piece of a scattered read: `Count` bytes into `Buffer`, or passed over when `Buffer` is
    // null.
    struct TPiece {
        void* Buffer = nullptr;
        std::size_t Count = 0;
    };
    // Reads the pieces one after another from `offset`, in one system call where the system has
    // one for it (Linux), so that runs of data with small gaps between them (ranges behind their
    // headers) cost one read. Returns the bytes of the run read, passed-over ones included
    // (fewer at the end of the file), or -1 on error.
    std::int64_t ReadPiecesAt(std::int64_t offset, std::span<const TPiece> pieces);
    // Reads the file's first `count` bytes now, in one read, and from then on serves the reads
    // that lie within them from memory, as they were at this read: a file whose start several
    // parsers look at (an entry's header and key, its records, its body's first bytes) is read
    // once. A read reaching past them goes to the file, as any; when the file ended within them,
    // a read past its end gives what a read at this moment would have. False when the read
    // failed (Error() says why; nothing is kept). The bytes go into `buffer`, the caller's, which
    // must outlive the reads (a reader of many files reuses one).
    bool ReadAhead(std::span<char> buffer);
    // The last failure of Open, ReadAt or ReadPiecesAt: step Read, the file's name as subject.
    const TError& Error() const { return error_; }
    // Its words alone, for a caller that names the file itself ("No such file or directory").
    std::string ErrorText() const { return error_.Why(); }
    // Whether the last Open or ReadAt failed because another program holds the file exclusively
    // (Windows: a sharing or lock violation; never on Linux, which has no such holds). Such a
    // file can be read once it is released.
    bool HeldByAnother() const { return held_; }

private:
    // Serves a read of `count` bytes at `offset` from what ReadAhead kept, when it holds them:
    // true with `got` set.
    bool ReadKept(std::int64_t offset, void* buffer, std::size_t count, std::int64_t& got) const;
    bool ReadKept(std::int64_t offset, std::span<const TPiece> pieces, std::int64_t& got) const;

    static constexpr std::intptr_t kNoHandle = -1;
    std::intptr_t handle_ = kNoHandle;
    TWrites writesAtOpen_;
    std::int64_t changedAtOpen_ = -1;
    const char* kept_ = nullptr; // the first bytes ReadAhead read, in the caller's buffer
    std::size_t keptLength_ = 0;
    bool keptWhole_ = false; // the file ended within them
    std::string fileName_;
    TError error_;
    bool held_ = false;
};

// Sequential reads with a position, served from a block buffer so that a parser reading
// two-byte fields does not make a system call for each. Every read is exact: a read that would
// run past the end of the file fails, as does any read after a failure.
class TStreamReader {
public:
    explicit TStreamReader(TFileStream& stream, std::size_t blockSize = 16 * 1024);

    std::int64_t Position() const { return position_; }
    std::int64_t Size() const { return size_; }
    void Seek(std::int64_t position) { position_ = position; }
    void Skip(std::int64_t count) { position_ += count; }
    bool Read(void* buffer, std::size_t count);
    bool ReadU16(std::uint16_t& value);
    bool ReadU32(std::uint32_t& value);

private:
    TFileStream& stream_;
    std::int64_t size_;
    std::int64_t position_ = 0;
    std::unique_ptr<unsigned char[]> block_; // filled by reads only: never initialised
    std::size_t blockSize_;
    std::int64_t blockStart_ = 0;
    std::size_t blockLength_ = 0;
};

} // namespace sonavire
