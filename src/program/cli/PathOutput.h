// How search and watch print the paths they find: one a line (the default), NUL-terminated (as
// `find -print0`, for names holding a newline), or one JSON object a line.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

namespace sonavire::cli {

enum class TPathFormat { Lines, Null, Json };

// Adds the path fields of a JSON object: "path" holds the name as UTF-8, with bytes that are not
// valid UTF-8 shown as U+FFFD; when there are such bytes, "path_base64" also holds the name's
// exact bytes in base64, so that the file can still be found.
template <typename TJson> void AddJsonPath(TJson& object, const std::string& path);

// The base64 text of `bytes` (RFC 4648, with padding).
std::string Base64(std::string_view bytes);
bool NeedsRawPath(std::string_view path);

// Writes one path, and with `flush` hands it on at once (watch: its readers want each path the
// moment it is captured; a search's output is buffered). False when the output is gone (e.g. the
// reading end of a pipe was closed; with buffering this shows at the next full buffer): the
// caller then stops quietly.
bool WritePath(std::ostream& out, const std::string& path, TPathFormat format, bool flush = true);

template <typename TJson> void AddJsonPath(TJson& object, const std::string& path) {
    object["path"] = path;
    if (NeedsRawPath(path)) {
        object["path_base64"] = Base64(path);
    }
}

} // namespace sonavire::cli
