#pragma once
// String identifiers typed by the kind of record they name: an episode identifier cannot be passed
// where a transcript identifier is wanted. At run time an identifier is only its string.

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "VeltraneKernel/JSON/JSONCoding.h"

namespace VeltraneKernel {

template <class Tag>
struct TypedID {
    std::string rawValue;

    TypedID() = default;
    explicit TypedID(std::string raw) : rawValue(std::move(raw)) {}
    // A literal may be written wherever an identifier is expected.
    TypedID(const char* literal) : rawValue(literal) {}

    // Exactly rawValue.
    const std::string& description() const { return rawValue; }

    bool operator==(const TypedID&) const = default;

    // JSON: one bare string; any other JSON type, null included, fails.
    static TypedID decode(const JSONNode& node) { return TypedID(node.string()); }
    void encode(JSONWriter& writer) const { writer.string(rawValue); }
};

template <class Tag>
std::ostream& operator<<(std::ostream& out, const TypedID<Tag>& id) {
    return out << id.rawValue;
}

// Tags: compile-time markers only; they have no members and cannot be made.
#define VELTRANE_ID_TAG(Name) \
    struct Name {             \
        Name() = delete;      \
    }
VELTRANE_ID_TAG(PodcastIDTag);
VELTRANE_ID_TAG(EpisodeIDTag);
VELTRANE_ID_TAG(ChapterIDTag);
VELTRANE_ID_TAG(SegmentIDTag);
VELTRANE_ID_TAG(TranscriptIDTag);
VELTRANE_ID_TAG(SubscriptionIDTag);
VELTRANE_ID_TAG(DownloadIDTag);
VELTRANE_ID_TAG(DeviceIDTag);
#undef VELTRANE_ID_TAG

}  // namespace VeltraneKernel

template <class Tag>
struct std::hash<VeltraneKernel::TypedID<Tag>> {
    std::size_t operator()(const VeltraneKernel::TypedID<Tag>& id) const noexcept {
        return std::hash<std::string>{}(id.rawValue);
    }
};
