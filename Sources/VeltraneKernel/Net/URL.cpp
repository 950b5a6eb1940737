/*
 * Splits a URI reference into views over the caller's text and builds the checked URL value on
 * that. uriparser decides whether the text is valid and marks most parts, while the path is cut
 * out by scanning the text. URL::decode goes through fromString, which uses parseURIReference only
 * as a test and then copies the text.
 */
#include "VeltraneKernel/Net/URL.h"

#include <uriparser/Uri.h>

namespace VeltraneKernel {

namespace {

std::optional<std::string_view> view(const UriTextRangeA& range) {
    if (range.first == nullptr) return std::nullopt;
    return std::string_view(range.first, static_cast<std::size_t>(range.afterLast - range.first));
}

// Frees what uriparser allocated for one parse.
struct ParsedURI {
    UriUriA uri{};
    bool ok = false;
    explicit ParsedURI(std::string_view text) {
        const char* error = nullptr;
        ok = uriParseSingleUriExA(&uri, text.data(), text.data() + text.size(), &error) == URI_SUCCESS;
    }
    ~ParsedURI() {
        if (ok) uriFreeUriMembersA(&uri);
    }
    // A copy would free the same uriparser allocations a second time.
    ParsedURI(const ParsedURI&) = delete;
    ParsedURI& operator=(const ParsedURI&) = delete;
};

}  // namespace

std::optional<URIParts> parseURIReference(std::string_view text) {
    // uriparser reads the empty range as no text at all; give it a real pointer.
    if (text.empty()) return URIParts{};
    const ParsedURI parsed(text);
    if (!parsed.ok) return std::nullopt;
    const UriUriA& uri = parsed.uri;
    const char* begin = text.data();
    const char* end = text.data() + text.size();

    URIParts parts;
    parts.scheme = view(uri.scheme);
    // scheme.afterLast points at the ":", so the rest starts one character later.
    const char* pathStart = parts.scheme ? uri.scheme.afterLast + 1 : begin;
    if (uri.hostText.first != nullptr) {
        // The authority follows "//" and runs to the first "/", "?" or "#".
        pathStart += 2;
        while (pathStart < end && *pathStart != '/' && *pathStart != '?' && *pathStart != '#') ++pathStart;
        parts.userInfo = view(uri.userInfo);
        // hostText leaves out the brackets of an IP literal, so "::1" is widened by one character
        // on each side to "[::1]".
        const bool bracketed = uri.hostData.ip6 != nullptr || uri.hostData.ipFuture.first != nullptr;
        if (uri.hostText.first == uri.hostText.afterLast) {
            parts.host = std::string_view{};
        } else {
            const char* hostFirst = uri.hostText.first - (bracketed ? 1 : 0);
            const char* hostAfter = uri.hostText.afterLast + (bracketed ? 1 : 0);
            parts.host = std::string_view(hostFirst, static_cast<std::size_t>(hostAfter - hostFirst));
        }
        parts.port = view(uri.portText);
    }
    // The path runs to the first "?" or "#" (neither can occur inside it).
    const char* pathEnd = pathStart;
    while (pathEnd < end && *pathEnd != '?' && *pathEnd != '#') ++pathEnd;
    parts.path = std::string_view(pathStart, static_cast<std::size_t>(pathEnd - pathStart));
    parts.query = view(uri.query);
    parts.fragment = view(uri.fragment);
    return parts;
}

std::optional<URL> URL::fromString(std::string_view text) {
    // The empty text needs its own test, since parseURIReference accepts it as a reference.
    if (text.empty() || !parseURIReference(text)) return std::nullopt;
    return URL(std::string(text));
}

URL URL::decode(const JSONNode& node) {
    std::string text = node.string();
    if (auto url = fromString(text)) return *url;
    throw DecodingError::dataCorrupted(node.codingPath(), "Invalid URL string.");
}

}  // namespace VeltraneKernel
