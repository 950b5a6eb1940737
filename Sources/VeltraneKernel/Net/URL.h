#pragma once
// URL texts: the RFC 3986 parts of a URI reference (read by uriparser), and the URL value that
// records keep in their URL fields, checked once and kept exactly as written.

#include <optional>
#include <string>
#include <string_view>

#include "VeltraneKernel/JSON/JSONCoding.h"

namespace VeltraneKernel {

// The parts of a URI reference as views into the text it was read from (keep that text alive).
// A part that the reference lacks is nullopt; a part written empty ("http://h?" has an empty query)
// is an empty view. Every part keeps its percent escapes and letter case as written.
struct URIParts {
    std::optional<std::string_view> scheme;
    // Only with an authority ("//…"): the text before "@", the host (an IP literal with its
    // brackets), the digits after ":".
    std::optional<std::string_view> userInfo;
    std::optional<std::string_view> host;
    std::optional<std::string_view> port;
    // Possibly empty; with an authority it is empty or begins with "/".
    std::string_view path;
    std::optional<std::string_view> query;
    std::optional<std::string_view> fragment;
};

// nullopt when the text is not a URI reference: a blank, a raw byte outside ASCII, a malformed
// escape or any other character that would have to be escaped. The empty text is a reference.
std::optional<URIParts> parseURIReference(std::string_view text);

// A non-empty URI reference, kept as read.
class URL {
public:
    // nullopt for the empty text and for a text that is not a URI reference.
    static std::optional<URL> fromString(std::string_view text);

    const std::string& absoluteString() const { return text_; }

    bool operator==(const URL&) const = default;

    // JSON: a string holding a URL; another string fails as data corrupted, another JSON type as a
    // type mismatch.
    static URL decode(const JSONNode& node);
    void encode(JSONWriter& writer) const { writer.string(text_); }

private:
    explicit URL(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

}  // namespace VeltraneKernel

template <>
struct std::hash<VeltraneKernel::URL> {
    std::size_t operator()(const VeltraneKernel::URL& url) const noexcept {
        return std::hash<std::string>{}(url.absoluteString());
    }
};
