// HTTP response headers as browser caches keep them: Chromium stores the raw header block with
// NUL-separated lines, Firefox stores it as text with CRLF-separated lines. One parser serves both.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonavire {

struct TCacheEntry;

// The most header text a cache entry may hold; a longer block means the entry is damaged.
inline constexpr std::size_t kMaxHeaderBlock = 1024 * 1024;

struct THttpResponse {
    std::string StatusLine; // "HTTP/1.1 200 OK"
    int StatusCode = 0;     // 200; 0 when the status line has no three-digit code
    std::vector<std::pair<std::string, std::string>> Fields; // in order, values trimmed

    // The value of the first field with this name (any letter case), or empty.
    std::string_view Field(std::string_view name) const;
};

// Parses a header block whose lines end in NUL, CR LF or LF; the block ends at an empty line or
// at its end. The first line must be a status line ("HTTP/" followed by a version). Lines
// without a colon are skipped. Returns false when there is no status line or the block is
// longer than kMaxHeaderBlock.
bool ParseHttpResponse(std::string_view block, THttpResponse& response);

// "bytes FIRST-LAST/TOTAL": the fields, TOTAL -1 when given as "*". Returns false when the text
// is not a byte range of that form or the numbers are inconsistent (LAST < FIRST, LAST >= TOTAL).
struct TContentRange {
    std::int64_t First = -1, Last = -1, Total = -1;
};
bool ParseContentRange(std::string_view text, TContentRange& range);

// A non-negative decimal number that fits in 63 bits with nothing else around it but blanks;
// -1 otherwise.
std::int64_t ParseDecimal(std::string_view text);

// The whole resource's size the response states: the Content-Range total of a 206 response,
// else Content-Length (200 responses); -1 when unknown.
std::int64_t StatedTotalSize(const THttpResponse& response);

// The media type of a Content-Type value, lower-cased and without its parameters
// ("Audio/MPEG; charset=x" gives "audio/mpeg").
std::string MediaType(std::string_view contentType);

// Copies the status line, Content-Type, Content-Encoding and the stated total size into `entry`.
void TakeResponseFacts(const THttpResponse& response, TCacheEntry& entry);

} // namespace sonavire
