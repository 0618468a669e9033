// Copying a body out of its entry: the readable run from offset 0, with the content coding
// (Content-Encoding) undone and the decoded size capped, so that a small body cannot expand
// into gigabytes, and checked against the CRC-32s the entry stores for its bytes.
#pragma once

#include "cache/BodyReader.h"
#include "util/zepError.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sonavire {

// Where copied bytes go.
class TByteSink {
public:
    virtual ~TByteSink() = default;
    // Takes the next bytes; returns false to stop the copy (a full disk, enough bytes, ...).
    virtual bool Write(const void* data, std::size_t size) = 0;
    // The most bytes the sink will still take, so that a copy reads no more than that.
    virtual std::size_t Room() const { return static_cast<std::size_t>(-1); }
};

// A sink that appends to a string, up to a limit (it then stops the copy).
class TStringSink final : public TByteSink {
public:
    explicit TStringSink(std::string& text, std::size_t limit = static_cast<std::size_t>(-1))
        : text_(text), limit_(limit) {}
    bool Write(const void* data, std::size_t size) override;
    std::size_t Room() const override { return limit_ - std::min(limit_, text_.size()); }

private:
    std::string& text_;
    std::size_t limit_;
};

// The decoded size a copy may reach: never more than MaxOutput, nor more than MaxRatio times the
// encoded size plus RatioAllowance (small bodies legitimately expand by more than any ratio).
// With several codings the limit holds for what every stage puts out (what the next stage takes
// in), not only for what reaches the sink.
struct TDecodeLimits {
    std::int64_t MaxOutput = std::int64_t{1} << 30;
    std::int64_t MaxRatio = 100;
    std::int64_t RatioAllowance = 1 << 20;
};

// What a copy came to; Error says why for every status but Complete and Stopped.
enum class TCopyStatus {
    Complete,  // every byte of the readable body went to the sink, its coding undone
    Stopped,   // the sink stopped the copy
    Truncated, // the coded body ends before its coded stream does (a partial body): Other
    Failed,    // the body cannot be read (Io: step Read, or none when its file is short), or a
               // coding is unknown, damaged or one too many (Undecodable)
    TooLarge,  // a decoding stage went past the decoded size limit: TooLarge
    Damaged,   // the bytes read differ from a CRC-32 the entry stores for them (the browser
               // changed the entry while it was read, or it is damaged): Damaged
};

struct TCopyResult {
    TCopyStatus Status = TCopyStatus::Failed;
    std::int64_t BytesRead = 0;    // body bytes read
    std::int64_t BytesWritten = 0; // bytes handed to the sink
    TError Error;
};

// The codings of a Content-Encoding value in the order they were applied, lower-cased, with
// "identity" left out ("gzip, br" gives {"gzip", "br"}).
std::vector<std::string> ContentCodings(std::string_view contentEncoding);

// Whether CopyBody can undo this Content-Encoding in this build.
bool CanDecode(std::string_view contentEncoding);

// Copies body bytes [0, body.Size()) to `sink`, undoing `contentEncoding`. The decoded body ends
// where the innermost coding's stream ends: what follows it is not decoded (Complete). When a
// limit is hit the copy stops with TooLarge, and when the bytes read differ from a stored CRC-32
// (TBodyReader::Checks) with Damaged, as soon as the checked bytes are read: the sink has then
// received a cut or mixed body, which the caller discards. Never reads a byte more than the
// body holds, nor decodes more than the limits allow at any stage.
TCopyResult CopyBody(TBodyReader& body, std::string_view contentEncoding, TByteSink& sink,
                     const TDecodeLimits& limits = {});

// The first `count` decoded bytes of the body (fewer when it is shorter), for sniffing, read and
// decoded no further than the limits allow, and not checked against the stored CRC-32s. Returns
// false, with `error` saying why, when nothing usable could be read.
bool ReadBodyHead(TBodyReader& body, std::string_view contentEncoding, std::size_t count,
                  std::string& head, TError* error = nullptr);

} // namespace sonavire
