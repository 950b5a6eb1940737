/*
 * Decides whether a feed URL carries a signed, time-limited query and whether a redirect's final
 * URL may replace the old one. The query is judged by its item names alone: they are decoded,
 * lower-cased and gathered in a set, in which expiringQuery looks for telling combinations.
 * adoptableMove applies that same test to the final URL before it looks at the hops.
 */
#include "VeltraneModels/Library/FeedRedirectPolicy.h"

#include <algorithm>
#include <set>
#include <string>

#include "VeltraneKernel/Text/Unicode.h"

namespace VeltraneModels::FeedRedirectPolicy {

using VeltraneKernel::URL;

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%41" becomes "A"; "+" and an escape that is not two hex digits stay as written.
std::string percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Needs two characters after the sign, so a closing "%4" stays as written.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                // With the loop's own step this passes the whole escape, so output is not decoded
                // again: "%2541" gives "%41".
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// The distinct names of the query's items.
std::set<std::string, std::less<>> queryNames(std::string_view query) {
    std::set<std::string, std::less<>> names;
    std::size_t start = 0;
    // With `<=`, an empty query or a closing "&" adds an empty name, which no rule asks for.
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view item = query.substr(start, end - start);
        // Splitting comes before decoding, so an encoded "&" or "=" stays part of its name; an
        // item without "=" is all name.
        names.insert(VeltraneKernel::Unicode::lowercased(percentDecoded(item.substr(0, item.find('=')))));
        start = end + 1;
    }
    return names;
}

// One name is never enough: "sig=1&se=2" without sv does not count.
bool expiringQuery(std::string_view query) {
    const auto names = queryNames(query);
    const auto has = [&](std::string_view name) { return names.contains(name); };
    if (has("x-amz-signature") && (has("x-amz-expires") || has("x-amz-date"))) return true;
    if (has("x-goog-signature") && (has("x-goog-expires") || has("x-goog-date"))) return true;
    if (has("sig") && has("se") && has("sv")) return true;
    return has("signature") && has("expires") && (has("key-pair-id") || has("awsaccesskeyid") || has("googleaccessid"));
}

bool expiringText(std::string_view text) {
    const auto parts = VeltraneKernel::parseURIReference(text);
    return parts && parts->query && expiringQuery(*parts->query);
}

}  // namespace

bool isExpiringSigned(const URL& url) { return expiringText(url.absoluteString()); }

// Text that does not parse as a URL counts as not expiring, so a caller that needs a usable URL
// must check that separately.
bool isExpiringSigned(std::string_view text) {
    const auto url = URL::fromString(VeltraneKernel::Unicode::trimmingWhitespaceAndNewlines(text));
    return url && isExpiringSigned(*url);
}

std::optional<URL> adoptableMove(const URL& from, const std::vector<int>& hopStatuses, const URL& final) {
    if (final.absoluteString() == from.absoluteString()) return std::nullopt;
    if (isExpiringSigned(final)) return std::nullopt;
    // A single hop other than 301 or 308, the permanent redirects, refuses the move: 301, 302, 301
    // gives nullopt. An empty list passes.
    if (!std::all_of(hopStatuses.begin(), hopStatuses.end(), [](int status) { return status == 301 || status == 308; }))
        return std::nullopt;
    return final;
}

}  // namespace VeltraneModels::FeedRedirectPolicy
