/*
 * Builds the version text of a hub result, decides from it and from the last import whether to
 * fetch again, and reads cues and words out of loosely typed JSON. The functions keep no state;
 * the current time comes in with the question. On the reading side cues calls cue for each object,
 * cue calls words for the nested array, and both take their times through firstNumber. An unusable
 * word or cue is dropped without failing its neighbours.
 */
#include "VeltraneModels/Hub/KavriResult.h"

#include <algorithm>
#include <cmath>

#include "VeltraneKernel/JSON/LenientJSON.h"
#include "VeltraneKernel/Text/Unicode.h"

namespace VeltraneModels {

namespace KavriResultFetchPolicy {

std::string version(const Description& of) {
    std::string out;
    // The field order is part of the format: versions are compared as whole texts, so reordering
    // would make stored versions look new and cause fetches.
    for (const auto* part : {&of.audioSha256, &of.classifierVersion, &of.source, &of.createdAt, &of.updatedAt}) {
        if (*part) out += **part;
        out += '|';
    }
    if (of.revision) out += std::to_string(*of.revision);
    out += '|';
    if (of.contentHash) out += *of.contentHash;
    return out;
}

bool shouldFetch(const Question& q) {
    if (q.needsRefetch) return true;
    // This stands before the import checks, so a version seen in this run is not fetched again
    // even when its cues are not in place or seven days have passed.
    if (q.seenThisProcess && *q.seenThisProcess == q.indexVersion) return false;
    if (!q.imported || q.imported->version != q.indexVersion) return true;
    if (q.imported->hadCues && !q.installed) return true;
    // An import time later than now gives a negative age and so no fetch.
    return q.now - q.imported->importedAt >= revalidateAfter;
}

}  // namespace KavriResultFetchPolicy

namespace KavriResultWire {

using VeltraneKernel::LenientJSON::member;
using VeltraneKernel::LenientJSON::string;

namespace {

// The first of the keys whose member is a finite number.
std::optional<double> firstNumber(const JSONValue::Object& object, std::string_view key, std::string_view otherKey) {
    // The second key is also tried when the first is present but unusable: "start":"1" with
    // "startTime":2 gives 2.
    if (auto value = number(member(object, key))) return value;
    return number(member(object, otherKey));
}

}  // namespace

std::optional<double> number(const JSONValue* value) {
    if (value == nullptr) return std::nullopt;
    std::optional<double> d = value->doubleValue();
    if (!d || !std::isfinite(*d)) return std::nullopt;
    return d;
}

std::optional<std::vector<TranscriptCue::Word>> words(const JSONValue* value) {
    const JSONValue::Array* array = value ? value->arrayValue() : nullptr;
    if (array == nullptr) return std::nullopt;
    std::vector<TranscriptCue::Word> out;
    for (const JSONValue& element : *array) {
        const JSONValue::Object* object = element.objectValue();
        if (object == nullptr) continue;
        const std::string* text = string(*object, "text");
        if (text == nullptr) text = string(*object, "word");
        // Trimming serves only this test; the word is stored with its spaces.
        if (text == nullptr || VeltraneKernel::Unicode::trimmingWhitespaceAndNewlines(*text).empty()) continue;
        std::optional<double> start = firstNumber(*object, "start", "startTime");
        if (!start) continue;
        const double end = firstNumber(*object, "end", "endTime").value_or(*start);
        out.push_back(TranscriptCue::Word{*text, *start, std::max(*start, end)});
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<TranscriptCue> cue(const JSONValue::Object& object) {
    const std::string* text = string(object, "text");
    if (text == nullptr) return std::nullopt;
    std::optional<double> start = firstNumber(object, "start", "startTime");
    if (!start) return std::nullopt;
    const double end = firstNumber(object, "end", "endTime").value_or(*start);
    const std::string* speaker = string(object, "speaker");
    // Unlike in words, the end is not raised to the start and an empty text is accepted.
    return TranscriptCue{*start, end, *text, speaker ? std::optional<std::string>(*speaker) : std::nullopt,
                         words(member(object, "words"))};
}

std::vector<TranscriptCue> cues(std::span<const JSONValue::Object> objects) {
    std::vector<TranscriptCue> out;
    out.reserve(objects.size());
    for (const JSONValue::Object& object : objects)
        if (auto c = cue(object)) out.push_back(std::move(*c));
    return out;
}

}  // namespace KavriResultWire

}  // namespace VeltraneModels
