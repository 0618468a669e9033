/*
 * Finds a byte range written into a URL and derives the key shared by the pieces of one resource.
 * ParsePieceUrl walks the path, then the query, counting the ranges it reads and gathering what is
 * left for the key; whether the URL is a piece is settled only after both walks. ReadRange and
 * ReadNumber are strict about digits and limits, and UrlStatedLength walks the query the same way
 * for "clen" alone.
 */
#include "cache/PieceUrl.h"

#include <algorithm>
#include <vector>

namespace sonavire {
namespace {

// A decimal number of at most kMaxPieceOffset; -1 when `text` is anything else.
std::int64_t ReadNumber(std::string_view text) {
    // Sixteen digits are enough for 2^50 (1125899906842624) and keep the value below 10^16, so the
    // loop cannot overflow.
    if (text.empty() || text.size() > 16) {
        return -1;
    }
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return -1;
        }
        value = value * 10 + (c - '0');
    }
    return value <= kMaxPieceOffset ? value : -1;
}

// "A-B" with A <= B.
bool ReadRange(std::string_view text, std::int64_t& first, std::int64_t& last) {
    // Splits at the first dash; ReadNumber then refuses a second one, and also the empty half of
    // an open range such as "500-".
    const std::size_t dash = text.find('-');
    if (dash == std::string_view::npos) {
        return false;
    }
    first = ReadNumber(text.substr(0, dash));
    last = ReadNumber(text.substr(dash + 1));
    return first >= 0 && last >= 0 && first <= last;
}

} // namespace

TPieceUrl ParsePieceUrl(std::string_view url) {
    TPieceUrl out;
    try {
        const std::size_t queryAt = url.find('?');
        const std::string_view path = url.substr(0, queryAt);
        const std::string_view query =
            queryAt == std::string_view::npos ? std::string_view() : url.substr(queryAt + 1);
        int ranges = 0;
        bool unreadable = false;
        std::string key;

        // The path step "/range/A-B".
        constexpr std::string_view kStep = "/range/";
        std::string keyPath(path);
        // Searching on from `at + 1` lets two steps share a slash: in "/range/range/0-9" the first
        // match reads "range" and fails, the second starts at that step's closing slash and reads
        // 0-9.
        for (std::size_t at = path.find(kStep); at != std::string_view::npos;
             at = path.find(kStep, at + 1)) {
            const std::size_t from = at + kStep.size();
            const std::size_t end = std::min(path.find('/', from), path.size());
            std::int64_t first = 0, last = 0;
            if (ReadRange(path.substr(from, end - from), first, last)) {
                ++ranges;
                out.First = first;
                out.Last = last;
                // Cuts from the step's leading slash up to the next one: "/a/range/0-99/b" becomes
                // "/a/b".
                keyPath = std::string(path.substr(0, at)) + std::string(path.substr(end));
            }
        }
        key = keyPath;

        // The query's parameters, the range's left out of the key.
        std::vector<std::string_view> kept;
        std::size_t at = 0;
        // `<=` takes in an empty last parameter, so that "?a=1&" keeps its closing '&' in the key.
        while (queryAt != std::string_view::npos && at <= query.size()) {
            const std::size_t end = std::min(query.find('&', at), query.size());
            const std::string_view param = query.substr(at, end - at);
            const std::size_t eq = param.find('=');
            const std::string_view name = param.substr(0, eq);
            std::string_view value =
                eq == std::string_view::npos ? std::string_view() : param.substr(eq + 1);
            bool isRange = false;
            if (eq != std::string_view::npos && (name == "range" || name == "bytes")) {
                // The name ends at the first '=', so "range=bytes=0-99" arrives here with the
                // value "bytes=0-99".
                if (name == "range" && value.starts_with("bytes=")) {
                    value.remove_prefix(6);
                }
                std::int64_t first = 0, last = 0;
                if (ReadRange(value, first, last)) {
                    isRange = true;
                    ++ranges;
                    out.First = first;
                    out.Last = last;
                } else {
                    unreadable = true; // the URL is then taken as it is
                }
            } else if (eq != std::string_view::npos && name == "clen") {
                out.Total = ReadNumber(value);
            }
            if (!isRange) {
                kept.push_back(param);
            }
            at = end + 1;
        }
        // A range in the path and another in the query count as two. A fresh result is returned,
        // since `out` may already hold a range or a total.
        if (ranges != 1 || unreadable) {
            return {};
        }
        if (queryAt != std::string_view::npos) {
            bool firstParam = true;
            for (const std::string_view param : kept) {
                // The separators are written anew, so "u?range=0-9&a=1" gives "u?a=1", and
                // "u?range=0-9" gives "u" without a '?'.
                key += firstParam ? '?' : '&';
                key += param;
                firstParam = false;
            }
        }
        out.IsPiece = true;
        out.GroupKey = std::move(key);
        return out;
    } catch (...) {
        // Building the key can run out of memory; the URL is then treated as no piece.
        return {};
    }
}

std::int64_t UrlStatedLength(std::string_view url) {
    const std::size_t queryAt = url.find('?');
    if (queryAt == std::string_view::npos) {
        return -1;
    }
    std::int64_t length = -1;
    const std::string_view query = url.substr(queryAt + 1);
    for (std::size_t at = 0; at <= query.size();) {
        const std::size_t end = std::min(query.find('&', at), query.size());
        const std::string_view param = query.substr(at, end - at);
        if (param.starts_with("clen=")) {
            // The last "clen=" counts, even when it cannot be read and gives -1, just as in
            // ParsePieceUrl.
            length = ReadNumber(param.substr(5));
        }
        at = end + 1;
    }
    return length;
}

} // namespace sonavire
