#include "cache/HttpHeaders.h"

#include "cache/CacheEntry.h"
#include "util/zepText.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace sonavire {
namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

constexpr std::size_t kMaxStatusLine = 8 * 1024;

// "HTTP/" followed by a digit: the start of a status line.
bool IsStatusLine(std::string_view line) {
    return line.size() > 5 && line.substr(0, 5) == "HTTP/" && IsDigit(line[5]);
}

int StatusCodeOf(std::string_view statusLine) {
    const std::size_t space = statusLine.find(' ');
    if (space == std::string_view::npos || statusLine.size() < space + 4) {
        return 0;
    }
    const std::string_view code = statusLine.substr(space + 1, 3);
    if (!IsDigit(code[0]) || !IsDigit(code[1]) || !IsDigit(code[2]) ||
        (statusLine.size() > space + 4 && statusLine[space + 4] != ' ')) {
        return 0;
    }
    return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

} // namespace

std::string_view THttpResponse::Field(std::string_view name) const {
    for (const auto& [key, value] : Fields) {
        if (SameText(key, name)) {
            return value;
        }
    }
    return {};
}

bool ParseHttpResponse(std::string_view block, THttpResponse& response) {
    response = THttpResponse{};
    if (block.size() > kMaxHeaderBlock || !IsStatusLine(block.substr(0, 6))) {
        return false;
    }
    // Responses carry ten to twenty fields: one allocation for the usual case.
    response.Fields.reserve(16);
    bool first = true;
    // Lines end at a NUL (Chromium) or a LF (Firefox). The next NUL is looked for once and
    // reused until passed; once a search has covered the rest of the block in vain, there is
    // none to look for.
    const char* nextNul = nullptr;
    bool noMoreNul = false;
    while (!block.empty()) {
        // A status line is short: one that runs on is not looked at to its end.
        const std::size_t limit = first ? std::min(block.size(), kMaxStatusLine + 1) : block.size();
        if (nextNul != nullptr ? nextNul < block.data() : !noMoreNul) {
            nextNul = static_cast<const char*>(std::memchr(block.data(), '\0', limit));
            noMoreNul = nextNul == nullptr && limit == block.size();
        }
        std::size_t end =
            nextNul != nullptr ? static_cast<std::size_t>(nextNul - block.data()) : limit;
        if (const void* lf = std::memchr(block.data(), '\n', end); lf != nullptr) {
            end = static_cast<std::size_t>(static_cast<const char*>(lf) - block.data());
        }
        if (first && end > kMaxStatusLine) {
            return false;
        }
        std::string_view line = block.substr(0, end);
        block.remove_prefix(end < block.size() ? end + 1 : end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (first) {
            // A status line, as the first bytes of the block said.
            response.StatusLine = TrimBlanks(line);
            response.StatusCode = StatusCodeOf(response.StatusLine);
            first = false;
            continue;
        }
        if (line.empty()) {
            break;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            continue;
        }
        response.Fields.emplace_back(std::string(TrimBlanks(line.substr(0, colon))),
                                     std::string(TrimBlanks(line.substr(colon + 1))));
    }
    return true;
}

std::int64_t ParseDecimal(std::string_view text) {
    text = TrimBlanks(text);
    if (text.empty()) {
        return -1;
    }
    std::int64_t value = 0;
    for (char c : text) {
        if (!IsDigit(c) || value > (std::numeric_limits<std::int64_t>::max() - 9) / 10) {
            return -1;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

bool ParseContentRange(std::string_view text, TContentRange& range) {
    range = TContentRange{};
    text = TrimBlanks(text);
    if (text.size() < 6 || !SameText(text.substr(0, 6), "bytes ")) {
        return false;
    }
    text.remove_prefix(6);
    const std::size_t dash = text.find('-');
    const std::size_t slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
        return false;
    }
    const std::int64_t first = ParseDecimal(text.substr(0, dash));
    const std::int64_t last = ParseDecimal(text.substr(dash + 1, slash - dash - 1));
    const std::string_view totalText = TrimBlanks(text.substr(slash + 1));
    const std::int64_t total = totalText == "*" ? -1 : ParseDecimal(totalText);
    if (first < 0 || last < first || (totalText != "*" && (total < 0 || last >= total))) {
        return false;
    }
    range = TContentRange{first, last, total};
    return true;
}

std::int64_t StatedTotalSize(const THttpResponse& response) {
    TContentRange range;
    if (ParseContentRange(response.Field("Content-Range"), range) && range.Total >= 0) {
        return range.Total;
    }
    if (response.StatusCode == 206) {
        return -1; // Content-Length counts the range only
    }
    return ParseDecimal(response.Field("Content-Length"));
}

std::string MediaType(std::string_view contentType) {
    const std::size_t semicolon = contentType.find(';');
    return LowerCase(TrimBlanks(contentType.substr(0, semicolon)));
}

void TakeResponseFacts(const THttpResponse& response, TCacheEntry& entry) {
    entry.StatusLine = response.StatusLine;
    entry.ContentType = response.Field("Content-Type");
    entry.ContentEncoding = response.Field("Content-Encoding");
    entry.TotalSize = StatedTotalSize(response);
}

} // namespace sonavire
