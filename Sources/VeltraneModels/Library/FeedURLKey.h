#pragma once
// The canonical key of a feed URL: two spellings of one feed (letter case of scheme or host, a
// default port written out, a fragment, trailing slashes, surrounding blanks) give the same text.
// The key is itself a URL text, compared and stored as a plain string. Pure; safe from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace VeltraneModels::FeedURLKey {

// Longest input and key, in user-perceived characters.
inline constexpr std::size_t maxInputCharacters = 2048;
inline constexpr std::size_t maxKeyCharacters = 1024;

// The key, or nullopt for a text that is not an http or https URL with a host, or is too long
// before trimming or as a key. Scheme and host are lower-cased, the default port of the scheme and
// the fragment dropped, a lone "/" path dropped unless a query follows, trailing slashes of any other
// path dropped; user information, path and query keep their spelling and escapes.
std::optional<std::string> normalize(std::string_view text);

}  // namespace VeltraneModels::FeedURLKey
