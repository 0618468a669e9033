#include "stream/XmlReader.h"

#include "util/zepText.h"

#include <cstdint>

namespace sonavire {
namespace {

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsNameChar(char c) {
    return !IsSpace(c) && c != '>' && c != '/' && c != '=' && c != '<' && c != '"' && c != '\'' &&
           c != '\0';
}

std::string_view LocalName(std::string_view name) {
    const std::size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

void AppendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Appends `raw` with its references decoded; an unknown or damaged reference stays as written.
void AppendDecoded(std::string& out, std::string_view raw) {
    std::size_t pos = 0;
    while (pos < raw.size()) {
        const std::size_t amp = raw.find('&', pos);
        if (amp == std::string_view::npos) {
            out.append(raw.substr(pos));
            return;
        }
        out.append(raw.substr(pos, amp - pos));
        const std::size_t semi = raw.find(';', amp);
        if (semi == std::string_view::npos || semi - amp > 12) {
            out.push_back('&');
            pos = amp + 1;
            continue;
        }
        const std::string_view name = raw.substr(amp + 1, semi - amp - 1);
        bool done = true;
        if (name == "amp") {
            out.push_back('&');
        } else if (name == "lt") {
            out.push_back('<');
        } else if (name == "gt") {
            out.push_back('>');
        } else if (name == "quot") {
            out.push_back('"');
        } else if (name == "apos") {
            out.push_back('\'');
        } else if (name.size() >= 2 && name[0] == '#') {
            const bool hex = name[1] == 'x' || name[1] == 'X';
            std::uint32_t cp = 0;
            const std::string_view digits = name.substr(hex ? 2 : 1);
            done = !digits.empty();
            for (const char c : digits) {
                const int d = hex ? HexDigitValue(c) : c >= '0' && c <= '9' ? c - '0' : -1;
                if (d < 0 || cp > 0x10FFFF) {
                    done = false;
                    break;
                }
                cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
            }
            done = done && cp != 0 && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
            if (done) {
                AppendUtf8(out, cp);
            }
        } else {
            done = false;
        }
        if (done) {
            pos = semi + 1;
        } else {
            out.push_back('&');
            pos = amp + 1;
        }
    }
}

class TParser {
public:
    TParser(std::string_view text, const TXmlLimits& limits) : text_(text), limits_(limits) {}

    bool Run(TXmlElement& root, std::string& error) {
        std::vector<TXmlElement*> stack;
        bool haveRoot = false;
        while (pos_ < text_.size()) {
            if (text_[pos_] != '<') {
                const std::size_t lt = text_.find('<', pos_);
                const std::string_view raw =
                    text_.substr(pos_, (lt == std::string_view::npos ? text_.size() : lt) - pos_);
                if (!stack.empty()) {
                    AppendDecoded(stack.back()->Text, raw);
                } else if (!AllSpace(raw)) {
                    return Fail(error, "text outside the document's element");
                }
                pos_ += raw.size();
                continue;
            }
            const std::string_view rest = text_.substr(pos_);
            if (rest.substr(0, 4) == "<!--") {
                if (!SkipPast("-->")) {
                    return Fail(error, "an unclosed comment");
                }
            } else if (rest.substr(0, 9) == "<![CDATA[") {
                const std::size_t end = text_.find("]]>", pos_ + 9);
                if (end == std::string_view::npos || stack.empty()) {
                    return Fail(error, "a CDATA section outside an element or unclosed");
                }
                stack.back()->Text.append(text_.substr(pos_ + 9, end - pos_ - 9));
                pos_ = end + 3;
            } else if (rest.substr(0, 2) == "<?") {
                if (!SkipPast("?>")) {
                    return Fail(error, "an unclosed processing instruction");
                }
            } else if (rest.substr(0, 2) == "<!") {
                // A DOCTYPE: skipped whole, an internal subset in brackets included; nothing in
                // it is read, so no entity it declares is ever expanded.
                if (!SkipDeclaration()) {
                    return Fail(error, "an unclosed declaration");
                }
            } else if (rest.substr(0, 2) == "</") {
                pos_ += 2;
                const std::string_view name = ReadName();
                SkipSpace();
                if (pos_ >= text_.size() || text_[pos_] != '>') {
                    return Fail(error, "a damaged end tag");
                }
                ++pos_;
                if (stack.empty() || stack.back()->Name != LocalName(name)) {
                    return Fail(error, "an end tag that closes no open element: " +
                                           std::string(name.substr(0, 64)));
                }
                stack.pop_back();
            } else {
                ++pos_;
                const std::string_view name = ReadName();
                if (name.empty()) {
                    return Fail(error, "a '<' that starts no tag");
                }
                if (++elements_ > limits_.MaxElements) {
                    return Fail(error,
                                "more than " + std::to_string(limits_.MaxElements) + " elements");
                }
                TXmlElement* element;
                if (stack.empty()) {
                    if (haveRoot) {
                        return Fail(error, "a second top element");
                    }
                    haveRoot = true;
                    root = {};
                    element = &root;
                } else {
                    if (stack.size() >= limits_.MaxDepth) {
                        return Fail(error, "elements nested deeper than " +
                                               std::to_string(limits_.MaxDepth));
                    }
                    stack.back()->Children.emplace_back();
                    element = &stack.back()->Children.back();
                }
                element->Name = std::string(LocalName(name));
                bool selfClosing = false;
                if (!ReadAttributes(*element, selfClosing, error)) {
                    return false;
                }
                if (!selfClosing) {
                    stack.push_back(element);
                }
            }
        }
        if (!stack.empty()) {
            return Fail(error, "the document ends inside <" + stack.back()->Name + ">");
        }
        if (!haveRoot) {
            return Fail(error, "no element");
        }
        return true;
    }

private:
    static bool AllSpace(std::string_view text) {
        for (const char c : text) {
            if (!IsSpace(c)) {
                return false;
            }
        }
        return true;
    }

    bool Fail(std::string& error, const std::string& what) const {
        error = what + " (at byte " + std::to_string(pos_) + ")";
        return false;
    }

    bool SkipPast(std::string_view marker) {
        const std::size_t end = text_.find(marker, pos_);
        if (end == std::string_view::npos) {
            return false;
        }
        pos_ = end + marker.size();
        return true;
    }

    bool SkipDeclaration() {
        int brackets = 0;
        char quote = 0;
        for (std::size_t i = pos_ + 2; i < text_.size(); ++i) {
            const char c = text_[i];
            if (quote != 0) {
                if (c == quote) {
                    quote = 0;
                }
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '[') {
                ++brackets;
            } else if (c == ']') {
                --brackets;
            } else if (c == '>' && brackets <= 0) {
                pos_ = i + 1;
                return true;
            }
        }
        return false;
    }

    void SkipSpace() {
        while (pos_ < text_.size() && IsSpace(text_[pos_])) {
            ++pos_;
        }
    }

    std::string_view ReadName() {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && IsNameChar(text_[pos_])) {
            ++pos_;
        }
        return text_.substr(start, pos_ - start);
    }

    bool ReadAttributes(TXmlElement& element, bool& selfClosing, std::string& error) {
        while (true) {
            SkipSpace();
            if (pos_ >= text_.size()) {
                return Fail(error, "a tag runs to the end of the document");
            }
            if (text_[pos_] == '>') {
                ++pos_;
                return true;
            }
            if (text_.substr(pos_, 2) == "/>") {
                pos_ += 2;
                selfClosing = true;
                return true;
            }
            const std::string_view name = ReadName();
            SkipSpace();
            if (name.empty() || pos_ >= text_.size() || text_[pos_] != '=') {
                return Fail(error, "a damaged attribute in <" + element.Name + ">");
            }
            ++pos_;
            SkipSpace();
            if (pos_ >= text_.size() || (text_[pos_] != '"' && text_[pos_] != '\'')) {
                return Fail(error, "an attribute value without quotes in <" + element.Name + ">");
            }
            const char quote = text_[pos_++];
            const std::size_t close = text_.find(quote, pos_);
            if (close == std::string_view::npos) {
                return Fail(error, "an unclosed attribute value in <" + element.Name + ">");
            }
            const std::string_view raw = text_.substr(pos_, close - pos_);
            if (raw.find('<') != std::string_view::npos) {
                return Fail(error, "a '<' inside an attribute value of <" + element.Name + ">");
            }
            pos_ = close + 1;
            if (element.Attributes.size() >= limits_.MaxAttributes) {
                return Fail(error, "too many attributes in <" + element.Name + ">");
            }
            std::string value;
            AppendDecoded(value, raw);
            element.Attributes.emplace_back(std::string(LocalName(name)), std::move(value));
        }
    }

    std::string_view text_;
    const TXmlLimits& limits_;
    std::size_t pos_ = 0;
    std::size_t elements_ = 0;
};

} // namespace

const std::string* TXmlElement::Attribute(std::string_view name) const {
    for (const auto& [key, value] : Attributes) {
        if (key == name) {
            return &value;
        }
    }
    return nullptr;
}

const TXmlElement* TXmlElement::Child(std::string_view name) const {
    for (const TXmlElement& child : Children) {
        if (child.Name == name) {
            return &child;
        }
    }
    return nullptr;
}

bool ReadXml(std::string_view text, TXmlElement& root, std::string& error,
             const TXmlLimits& limits) {
    root = {};
    error.clear();
    if (text.size() > limits.MaxBytes) {
        error = "the document is larger than " + std::to_string(limits.MaxBytes) + " bytes";
        return false;
    }
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);
    }
    TParser parser(text, limits);
    if (!parser.Run(root, error)) {
        root = {};
        return false;
    }
    return true;
}

} // namespace sonavire
