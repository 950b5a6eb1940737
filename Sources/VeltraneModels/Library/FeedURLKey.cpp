/*
 * Builds the key by taking the text apart and putting it together again: length check, trimming,
 * URI split, scheme and host checks, then the parts joined without what does not tell feeds apart.
 * Any failed check ends in nullopt.
 */
#include "VeltraneModels/Library/FeedURLKey.h"

#include "VeltraneKernel/Net/URL.h"
#include "VeltraneKernel/Text/Unicode.h"

namespace VeltraneModels::FeedURLKey {

namespace {

// URI parts are ASCII, so ASCII lower-casing is the whole of it.
std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The port's digits without leading zeros, for comparing with a default port.
std::string_view portNumber(std::string_view port) {
    const std::size_t first = port.find_first_not_of('0');
    // A port of zeros only gives "0" rather than an empty text.
    return first == std::string_view::npos ? std::string_view("0") : port.substr(first);
}

}  // namespace

std::optional<std::string> normalize(std::string_view text) {
    using VeltraneKernel::Unicode::characterCount;
    // Counted before trimming, so surrounding blanks use up the limit too.
    if (characterCount(text, maxInputCharacters + 1) > maxInputCharacters) return std::nullopt;
    const std::string_view trimmed = VeltraneKernel::Unicode::trimmingWhitespaceAndNewlines(text);
    const auto parts = VeltraneKernel::parseURIReference(trimmed);
    if (!parts || !parts->scheme) return std::nullopt;
    const std::string scheme = asciiLowercased(*parts->scheme);
    if (scheme != "http" && scheme != "https") return std::nullopt;
    if (!parts->host || parts->host->empty()) return std::nullopt;

    std::optional<std::string_view> port = parts->port;
    if (port && port->empty()) port.reset();  // "host:" names no port
    // Leading zeros are ignored for this comparison only: "0080" is dropped for http, while a port
    // that stays enters the key as written.
    if (port && portNumber(*port) == (scheme == "http" ? "80" : "443")) port.reset();

    std::string_view path = parts->path;
    // "/?a=1" keeps its slash and so differs from "?a=1"; "//" takes the other branch and ends up
    // empty.
    if (path == "/") {
        if (!parts->query) path = {};
    } else {
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    }

    std::string key = scheme + "://";
    if (parts->userInfo) {
        key += *parts->userInfo;
        key += '@';
    }
    key += asciiLowercased(*parts->host);
    if (port) {
        key += ':';
        key += *port;
    }
    key += path;
    // Tests presence, not content: an empty query still writes its "?". The fragment is dropped by
    // never being appended.
    if (parts->query) {
        key += '?';
        key += *parts->query;
    }
    if (characterCount(key, maxKeyCharacters + 1) > maxKeyCharacters) return std::nullopt;
    return key;
}

}  // namespace VeltraneModels::FeedURLKey
