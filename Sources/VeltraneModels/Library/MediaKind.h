#pragma once
// What kind of audio a thing is. Stored and written as its raw text; a missing or unknown stored
// value reads as podcast, but JSON with another text fails. Kinds order by their raw texts
// (audiobook < music < other < podcast), and hash by them.

#include <functional>
#include <optional>
#include <string_view>

#include "VeltraneKernel/Core/EnumTable.h"

namespace VeltraneModels {

enum class MediaKind { podcast, music, audiobook, other };

inline constexpr auto mediaKindTexts =
    VeltraneKernel::enumTable<MediaKind>("MediaKind", {{MediaKind::podcast, "podcast"},
                                                       {MediaKind::music, "music"},
                                                       {MediaKind::audiobook, "audiobook"},
                                                       {MediaKind::other, "other"}});
constexpr decltype(mediaKindTexts)& rawTextTable(MediaKind) { return mediaKindTexts; }

inline constexpr MediaKind defaultMediaKind = MediaKind::podcast;
// podcast, music, audiobook, other.
inline constexpr auto allMediaKinds = mediaKindTexts.cases();

// The kind of a stored text: podcast for an absent or unrecognised one.
constexpr MediaKind mediaKindFromStoredValue(std::optional<std::string_view> storedValue) {
    if (!storedValue) return defaultMediaKind;
    return mediaKindTexts.fromRawValue(*storedValue).value_or(defaultMediaKind);
}

// By raw text, not declaration order.
constexpr bool operator<(MediaKind a, MediaKind b) { return mediaKindTexts.compare(a, b) < 0; }
constexpr bool operator>(MediaKind a, MediaKind b) { return b < a; }
constexpr bool operator<=(MediaKind a, MediaKind b) { return !(b < a); }
constexpr bool operator>=(MediaKind a, MediaKind b) { return !(a < b); }

}  // namespace VeltraneModels

template <>
struct std::hash<VeltraneModels::MediaKind> {
    std::size_t operator()(VeltraneModels::MediaKind kind) const noexcept {
        return std::hash<std::string_view>{}(VeltraneModels::mediaKindTexts.rawValue(kind));
    }
};
