// URLs of a stream's parts: a playlist names its segments, keys and variants by references that
// are resolved against the playlist's own URL, and the cache finds them under the URL the
// browser requested.
#pragma once

#include <string>
#include <string_view>

namespace sonavire {

// Resolves `reference` against the absolute URL `base` as a browser does (RFC 3986, section 5:
// an absolute reference stands alone, "//host/p" takes the base's scheme, "/p" its authority,
// "p", "./p" and "../p" merge with its path, "?q" keeps its path, an empty reference is the
// base), removes "." and ".." segments and drops the fragment (a browser never sends it). The
// scheme and host are lower-cased; blanks, control bytes, bytes past 0x7E and `"<>` in the
// reference are percent-encoded, as browsers do before requesting. Blanks around the
// reference are ignored. Returns an empty string when neither gives an absolute URL (no
// scheme).
std::string ResolveUrl(std::string_view base, std::string_view reference);

// The URL without its fragment ("#..."); the form a cache keys a resource by.
std::string_view UrlWithoutFragment(std::string_view url);

} // namespace sonavire
