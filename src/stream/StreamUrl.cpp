#include "stream/StreamUrl.h"

#include <cctype>

namespace sonavire {
namespace {

struct TUrlParts {
    std::string_view Scheme; // without ':'
    bool HasAuthority = false;
    std::string_view Authority;
    std::string_view Path;
    bool HasQuery = false;
    std::string_view Query; // without '?'
};

bool IsSchemeChar(char c, bool first) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u) != 0) {
        return true;
    }
    return !first && (std::isdigit(u) != 0 || c == '+' || c == '-' || c == '.');
}

// Splits a URL reference (fragment already removed) into its parts (RFC 3986, appendix B).
TUrlParts Split(std::string_view text) {
    TUrlParts parts;
    const std::size_t colon = text.find_first_of(":/?#");
    if (colon != std::string_view::npos && colon > 0 && text[colon] == ':') {
        bool valid = true;
        for (std::size_t i = 0; i < colon; ++i) {
            valid = valid && IsSchemeChar(text[i], i == 0);
        }
        if (valid) {
            parts.Scheme = text.substr(0, colon);
            text.remove_prefix(colon + 1);
        }
    }
    if (text.substr(0, 2) == "//") {
        text.remove_prefix(2);
        const std::size_t end = text.find_first_of("/?");
        parts.HasAuthority = true;
        parts.Authority = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    }
    const std::size_t query = text.find('?');
    parts.Path = text.substr(0, query);
    if (query != std::string_view::npos) {
        parts.HasQuery = true;
        parts.Query = text.substr(query + 1);
    }
    return parts;
}

// RFC 3986, 5.2.4.
std::string RemoveDotSegments(std::string_view input) {
    std::string output;
    while (!input.empty()) {
        if (input.substr(0, 3) == "../") {
            input.remove_prefix(3);
        } else if (input.substr(0, 2) == "./") {
            input.remove_prefix(2);
        } else if (input.substr(0, 3) == "/./") {
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.substr(0, 4) == "/../" || input == "/..") {
            input = input.size() == 3 ? std::string_view("/") : input.substr(3);
            const std::size_t slash = output.rfind('/');
            output.resize(slash == std::string::npos ? 0 : slash);
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            const std::size_t next = input.find('/', input[0] == '/' ? 1 : 0);
            const std::size_t take = next == std::string_view::npos ? input.size() : next;
            output.append(input.substr(0, take));
            input.remove_prefix(take);
        }
    }
    return output;
}

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// The authority with its host lower-cased (user information left as it is).
std::string NormalAuthority(std::string_view authority) {
    const std::size_t at = authority.rfind('@');
    const std::size_t hostStart = at == std::string_view::npos ? 0 : at + 1;
    return std::string(authority.substr(0, hostStart)) + Lower(authority.substr(hostStart));
}

void AppendEscaped(std::string& out, std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == '"' || c == '<' || c == '>') {
            out.push_back('%');
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 15]);
        } else {
            out.push_back(c);
        }
    }
}

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) {
        text.remove_prefix(1);
    }
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) {
        text.remove_suffix(1);
    }
    return text;
}

} // namespace

std::string_view UrlWithoutFragment(std::string_view url) {
    return url.substr(0, url.find('#'));
}

std::string ResolveUrl(std::string_view base, std::string_view reference) {
    const TUrlParts b = Split(UrlWithoutFragment(TrimBlanks(base)));
    const TUrlParts r = Split(UrlWithoutFragment(TrimBlanks(reference)));
    // RFC 3986, 5.2.2 (strict: a reference with a scheme stands alone).
    std::string_view scheme;
    std::string_view authority;
    bool hasAuthority = false;
    std::string path;
    std::string_view query;
    bool hasQuery = false;
    if (!r.Scheme.empty()) {
        scheme = r.Scheme;
        hasAuthority = r.HasAuthority;
        authority = r.Authority;
        path = RemoveDotSegments(r.Path);
        hasQuery = r.HasQuery;
        query = r.Query;
    } else {
        scheme = b.Scheme;
        if (r.HasAuthority) {
            hasAuthority = true;
            authority = r.Authority;
            path = RemoveDotSegments(r.Path);
            hasQuery = r.HasQuery;
            query = r.Query;
        } else {
            hasAuthority = b.HasAuthority;
            authority = b.Authority;
            if (r.Path.empty()) {
                path = std::string(b.Path);
                hasQuery = r.HasQuery || b.HasQuery;
                query = r.HasQuery ? r.Query : b.Query;
            } else {
                if (r.Path.front() == '/') {
                    path = RemoveDotSegments(r.Path);
                } else {
                    // Merge (5.2.3): the base path up to its last "/", then the reference.
                    std::string merged;
                    if (b.HasAuthority && b.Path.empty()) {
                        merged = "/";
                    } else {
                        const std::size_t slash = b.Path.rfind('/');
                        if (slash != std::string_view::npos) {
                            merged = std::string(b.Path.substr(0, slash + 1));
                        }
                    }
                    merged.append(r.Path);
                    path = RemoveDotSegments(merged);
                }
                hasQuery = r.HasQuery;
                query = r.Query;
            }
        }
    }
    if (scheme.empty()) {
        return {};
    }
    std::string out = Lower(scheme) + ":";
    if (hasAuthority) {
        out += "//";
        out += NormalAuthority(authority);
        if (path.empty()) {
            path.push_back('/'); // a browser requests "/" for a bare authority
        }
    }
    AppendEscaped(out, path);
    if (hasQuery) {
        out.push_back('?');
        AppendEscaped(out, query);
    }
    return out;
}

} // namespace sonavire
