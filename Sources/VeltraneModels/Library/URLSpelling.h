#pragma once
// The plausible spellings of one URL text and the set of their digests: scheme and host in either
// letter case, the default port written out or not, percent escapes in either hex case, decoded or
// escaped again, the URL hidden inside a measurement-redirect URL, the URL without its scheme. Two
// records name the same file when their digest sets meet. No spelling is corrected; each is only
// another text to digest. Pure functions; the constant tables are built once, safely from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace VeltraneModels::URLSpelling {

inline constexpr std::size_t maxVariants = 400;

// A URL cut into pieces by this module's own reading (not RFC 3986): see `parse`.
struct Parts {
    std::string scheme;                   // as written, never empty
    std::optional<std::string> userinfo;  // before the last "@" of the authority
    std::string host;                     // as written, never empty
    std::optional<std::string> port;      // number characters only
    std::string path;                     // empty or from the first "/"
    std::optional<std::string> query;     // after the first "?"; the fragment is dropped

    bool operator==(const Parts&) const = default;
};

// nullopt without "://", with an empty scheme or one holding anything but ASCII letters, digits,
// "+", "-" and ".", or with an empty host. A port that is not all number characters, and any colon
// of a bracketed host, stay part of the host.
std::optional<Parts> parse(std::string_view text);

// The input as given first, then its trimmed form, then the spellings of the URL and of the URLs
// found inside it, in order of first appearance, distinct, at most maxVariants (the latest ones go).
std::vector<std::string> variants(std::string_view url);

// StableID.digest of every variant (32 lower-case hex digits each).
std::unordered_set<std::string> digests(std::string_view url);

// The same digests as 16 bytes each, in the order of the variants, for indexes.
using DigestKey = std::array<std::uint8_t, 16>;
std::vector<DigestKey> digestKeys(std::string_view url);

struct DigestKeyHash {
    std::size_t operator()(const DigestKey& key) const noexcept;
};

// The measurement-redirect hosts whose paths carry the real URL after a first piece (lower case).
const std::unordered_set<std::string>& trackerHosts();

}  // namespace VeltraneModels::URLSpelling
