// A small, bounded, non-validating XML reader for manifests: elements, attributes and text.
// It expands no entities but the five predefined ones and numeric character references, reads
// no DTD (a DOCTYPE is passed over whole, its internal subset unread) and fetches nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonavire {

struct TXmlLimits {
    std::size_t MaxBytes = 16 * 1024 * 1024;
    std::size_t MaxDepth = 64;
    std::size_t MaxElements = 500000;
    std::size_t MaxAttributes = 64; // per element
};

struct TXmlElement {
    std::string Name; // the local name: a namespace prefix ("mpd:") is dropped
    std::vector<std::pair<std::string, std::string>> Attributes; // local names, values decoded
    std::vector<TXmlElement> Children;
    std::string Text; // the element's own character data (CDATA included), concatenated

    // The value of an attribute by local name, or nullptr.
    const std::string* Attribute(std::string_view name) const;
    // The first child of that name, or nullptr.
    const TXmlElement* Child(std::string_view name) const;
};

// Reads the document `text` into `root` (its one top element). Returns false with `error` saying
// where and why when the text is not well-formed as far as this reader checks (unclosed or
// mismatched tags, a damaged attribute, a second top element), or goes past a limit. Never
// throws; the work is linear in the text's size.
bool ReadXml(std::string_view text, TXmlElement& root, std::string& error,
             const TXmlLimits& limits = {});

} // namespace sonavire
