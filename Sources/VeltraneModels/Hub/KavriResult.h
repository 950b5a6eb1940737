#pragma once
// Results the hub publishes per episode: when to fetch one again, from the version text of its
// descriptive fields, and the lenient reading of its cues and words into transcript cues.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "VeltraneKernel/JSON/JSONValue.h"
#include "VeltraneKernel/Time/Date.h"
#include "VeltraneModels/Transcripts/TranscriptCue.h"

namespace VeltraneModels {

namespace KavriResultFetchPolicy {

// Seconds after an import when an unchanged result is fetched again (seven days).
inline constexpr double revalidateAfter = 604800;

// What was imported last time.
struct Imported {
    std::string version;
    bool hadCues;
    VeltraneKernel::Date importedAt;

    bool operator==(const Imported&) const = default;
};

// The descriptive fields of a result, each optional.
struct Description {
    std::optional<std::string> audioSha256{};
    std::optional<std::string> classifierVersion{};
    std::optional<std::string> source{};
    std::optional<std::string> createdAt{};
    std::optional<std::string> updatedAt{};
    std::optional<std::int64_t> revision{};
    std::optional<std::string> contentHash{};
};

// The seven fields joined with "|" (an absent one as the empty text, the revision in decimal); no
// field is trimmed or escaped.
std::string version(const Description& of);

struct Question {
    std::string indexVersion;                      // the version the hub's index gives now
    std::optional<std::string> seenThisProcess{};  // a version already handled in this run
    std::optional<Imported> imported{};
    bool installed = false;     // the imported result is in place
    bool needsRefetch = false;  // a fetch was asked for
    VeltraneKernel::Date now{};
};

// A requested refetch; else not a version seen in this run; else a new version, or cues imported
// but not in place; else the seven-day revalidation.
bool shouldFetch(const Question& question);

}  // namespace KavriResultFetchPolicy

namespace KavriResultWire {

using VeltraneKernel::JSONValue;

// A finite JSON number as a double; nothing for any other value.
std::optional<double> number(const JSONValue* value);
// The usable words of an array ("text" or "word"; "start" or "startTime"; "end" or "endTime", else
// the start; never ending before the start); nothing when there is no array or no usable word.
std::optional<std::vector<TranscriptCue::Word>> words(const JSONValue* value);
// A cue needs a text and a start; its end defaults to the start and may lie before it.
std::optional<TranscriptCue> cue(const JSONValue::Object& object);
// The usable cues, in order.
std::vector<TranscriptCue> cues(std::span<const JSONValue::Object> objects);

}  // namespace KavriResultWire

}  // namespace VeltraneModels
